#pragma once
// Standard Base64 (RFC 4648 alphabet, "=" padding), the form byte fields take in JSON.
#include <string>
#include <string_view>

namespace sv::base {

std::string Base64Encode(std::string_view bytes);

}  // namespace sv::base
