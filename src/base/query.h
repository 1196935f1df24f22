#pragma once
// URL query texts and %-escapes, read the way HTTP clients of the service have always been answered.
#include <map>
#include <string>
#include <string_view>
#include <vector>

#include "base/error.h"

namespace sv::base {

// The values of a query: each name with its values in the order they came.
class QueryValues {
public:
    // The first value of the name, "" when absent.
    const std::string& Get(std::string_view name) const;
    // Every value of the name, empty when absent.
    const std::vector<std::string>& Values(std::string_view name) const;
    bool Has(std::string_view name) const { return values_.find(name) != values_.end(); }
    void Add(std::string name, std::string value);
    bool Empty() const { return values_.empty(); }
    const std::map<std::string, std::vector<std::string>, std::less<>>& All() const { return values_; }

private:
    std::map<std::string, std::vector<std::string>, std::less<>> values_;
};

// Splits on "&" and then on the first "="; a pair that holds ";" or a bad %-escape is left out, and so is an
// empty pair. "+" is a blank. "ids=a,b" is the one value "a,b".
QueryValues ParseQuery(std::string_view rawQuery);

// %XX to its byte and "+" to a blank; a "%" without two hex digits: `invalid URL escape "%zz"`.
[[nodiscard]] Result<std::string> QueryUnescape(std::string_view s);
// %XX to its byte; "+" stays.
[[nodiscard]] Result<std::string> PathUnescape(std::string_view s);
// The query form of a text: unreserved bytes as they are, a blank as "+", everything else %XX (upper case).
std::string QueryEscape(std::string_view s);

}  // namespace sv::base
