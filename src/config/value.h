#pragma once
// The loosely typed settings tree read from a configuration file, before it is decoded into the record.
#include <cstdint>
#include <string>
#include <string_view>
#include <unordered_map>
#include <utility>
#include <variant>
#include <vector>

namespace sv::config {

class Value {
public:
    enum class Kind { Null, Bool, Int, Uint, Float, String, List, Map };
    struct Entry;
    using List = std::vector<Value>;
    // Keys are lower case and unique, in the order the file gave them.
    using Map = std::vector<Entry>;

    // Defined below, where Entry is complete (clang needs it for the variant's members).
    Value();
    Value(bool b);
    Value(int i);
    Value(int64_t i);
    Value(uint64_t u);
    Value(double d);
    Value(std::string s);
    Value(const char* s);
    Value(List l);
    Value(Map m);

    Kind kind() const { return static_cast<Kind>(v_.index()); }
    bool IsNull() const { return kind() == Kind::Null; }
    bool IsMap() const { return kind() == Kind::Map; }

    bool AsBool() const { return std::get<bool>(v_); }
    int64_t AsInt() const { return std::get<int64_t>(v_); }
    uint64_t AsUint() const { return std::get<uint64_t>(v_); }
    double AsFloat() const { return std::get<double>(v_); }
    const std::string& AsString() const { return std::get<std::string>(v_); }
    const List& AsList() const { return std::get<List>(v_); }
    List& AsList() { return std::get<List>(v_); }
    const Map& AsMap() const { return std::get<Map>(v_); }
    Map& AsMap() { return std::get<Map>(v_); }

    // The entry named key (compared as given), or nullptr; only for a map.
    const Value* Find(std::string_view key) const;
    // Adds or replaces the entry named key (a later duplicate wins, keeping the first one's place).
    void Set(std::string key, Value v);

    bool operator==(const Value& o) const;

private:
    std::variant<std::monostate, bool, int64_t, uint64_t, double, std::string, List, Map> v_;
};

struct Value::Entry {
    std::string key;
    Value value;
    bool operator==(const Entry&) const = default;
};

inline Value::Value() = default;
inline Value::Value(bool b) : v_(b) {}
inline Value::Value(int i) : v_(int64_t{i}) {}
inline Value::Value(int64_t i) : v_(i) {}
inline Value::Value(uint64_t u) : v_(u) {}
inline Value::Value(double d) : v_(d) {}
inline Value::Value(std::string s) : v_(std::move(s)) {}
inline Value::Value(const char* s) : v_(std::string(s)) {}
inline Value::Value(List l) : v_(std::move(l)) {}
inline Value::Value(Map m) : v_(std::move(m)) {}

inline bool Value::operator==(const Value& o) const { return v_ == o.v_; }

// A map built entry by entry in linear time: a later duplicate key wins, in the first one's place (as Value::Set).
class MapBuilder {
public:
    void Set(std::string key, Value v);
    Value Done() && { return Value(std::move(entries_)); }

private:
    Value::Map entries_;
    std::unordered_map<std::string, size_t> index_;  // key -> its place in entries_
};

// The value as the loader's error texts print it ("[a b]", "map[k:v]", "1e+06", "<nil>").
std::string DisplayText(const Value& v);
// Type and kind names in those texts ("[]interface {}", "map[string]interface {}"; "slice", "map").
std::string_view TypeName(const Value& v);
std::string_view KindName(const Value& v);

}  // namespace sv::config
