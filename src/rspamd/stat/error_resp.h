#pragma once
// The body of a failed spam-filter controller request.
#include <string>

#include "base/json/reader.h"
#include "base/json/writer.h"

namespace sv::rspamd::stat {

struct ErrorResp {
    std::string Error;

    // The record as %v prints it: "{text}".
    std::string String() const;
};

void ReadJSON(base::json::Reader& r, ErrorResp& v);
void WriteJSON(base::json::ObjectWriter& w, const ErrorResp& v);

}  // namespace sv::rspamd::stat
