/*
 * Tells whether the build-time setting is exactly "yes"; undefined counts as empty.
 */
#include "pkg/mock.h"

#ifndef SV_WITH_MOCK
#define SV_WITH_MOCK ""
#endif

namespace sv::pkg {

bool MockEnabled(std::string_view setting) { return setting == "yes"; }

bool WithMock() { return MockEnabled(SV_WITH_MOCK); }

}  // namespace sv::pkg
