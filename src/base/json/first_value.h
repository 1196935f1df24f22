#pragma once
// The first JSON value of a text, the way a stream decoder takes one value off its input: what follows the value
// is not looked at. Used where a peer's body has always been read like that (the API's body binding).
//
//   rspamd::stat::FilteringSettings fs;
//   if (auto st = json::UnmarshalFirst(R"({"allow_windows_executable_attachments": true} trailing)", fs); !st) ...
#include <string_view>

#include "base/json/reader.h"

namespace sv::base::json {

// Leading white space is skipped; a text with nothing else gives ErrEOF(). The value itself follows the rules of
// Parse ("unexpected end of JSON input" when it is cut off).
[[nodiscard]] Result<Value> ParseFirst(std::string_view text);

// ParseFirst, then Decode (a null leaves `out` as it is).
template <typename T>
[[nodiscard]] Status UnmarshalFirst(std::string_view text, T& out) {
    SV_ASSIGN_OR_RETURN(auto v, ParseFirst(text));
    return Decode(v, out);
}

}  // namespace sv::base::json
