#pragma once
// Header fields in the order they came; names compare without regard to case.
#include <string>
#include <string_view>
#include <utility>
#include <vector>

namespace sv::apiserver {

bool EqualFold(std::string_view a, std::string_view b);

class Headers {
public:
    using Field = std::pair<std::string, std::string>;

    // The first value of the name, "" when absent.
    const std::string& Get(std::string_view name) const;
    std::vector<std::string> Values(std::string_view name) const;
    bool Has(std::string_view name) const;
    size_t Count(std::string_view name) const;
    // Replaces every value of the name with this one.
    void Set(std::string_view name, std::string value);
    void Add(std::string name, std::string value);
    void Del(std::string_view name);
    const std::vector<Field>& All() const { return fields_; }

private:
    std::vector<Field> fields_;
};

}  // namespace sv::apiserver
