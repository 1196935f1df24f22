#include "models/uuid.h"

#include <boost/uuid/random_generator.hpp>
#include <boost/uuid/uuid_io.hpp>

namespace sv::models {

std::string NewUUID() {
    // The generator is not thread-safe: one per thread.
    thread_local boost::uuids::random_generator gen;
    return boost::uuids::to_string(gen());
}

}  // namespace sv::models
