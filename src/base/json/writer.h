#pragma once
// The one JSON writer of the service: documents are nlohmann ordered_json values (records keep their declared
// field order), written with the escaping and number rules of escape.h.
//
//   struct Attachment { std::string ContentType; std::string FileName; int64_t Size = 0; };
//   void WriteJSON(json::ObjectWriter& w, const Attachment& a) {   // found by ADL: same namespace as the record
//       w.OmitEmpty("content_type", a.ContentType).OmitEmpty("file_name", a.FileName).OmitEmpty("size", a.Size);
//   }
//   struct Email { std::string Id; std::vector<std::string> Reasons; std::vector<Attachment> Attachments; ... };
//   void WriteJSON(json::ObjectWriter& w, const Email& e) {
//       w.Field("id", e.Id);
//       w.NullIfEmpty("reasons", e.Reasons);       // no reasons: null
//       w.Field("attachments", e.Attachments);     // always a list, [] when empty
//   }
//   base::Result<std::string> text = json::MarshalIndent(email);   // 4-space indent, no trailing line feed
//
// Lists: std::vector is always a list ([] when empty); std::optional<std::vector<T>> is null when absent, and
// NullIfEmpty writes an empty vector as null. Maps (std::map / std::unordered_map with text keys) are objects with
// their keys in byte order. Enums are written as their numbers.
#include <concepts>
#include <cstdint>
#include <map>
#include <nlohmann/json.hpp>
#include <optional>
#include <string>
#include <string_view>
#include <type_traits>
#include <unordered_map>
#include <vector>

#include "base/error.h"
#include "base/json/escape.h"

namespace sv::base::json {

using Value = nlohmann::ordered_json;

// Compact: no blanks at all.
[[nodiscard]] Result<std::string> Encode(const Value& v);
// Each element of an object or list on its own line, starting with prefix and one indent per level; empty objects
// and lists stay "{}" and "[]"; ": " after keys; the first line carries no prefix; no trailing line feed.
[[nodiscard]] Result<std::string> EncodeIndent(const Value& v, std::string_view prefix = "",
                                               std::string_view indent = "    ");
// One line with a blank after each ':' and ',' ({"a": 1, "b": [1, 2]}), the form of log fields.
[[nodiscard]] Result<std::string> EncodeSpaced(const Value& v);
// Appends the compact form; on failure `out` keeps what was written before the failing value.
[[nodiscard]] Status AppendEncoded(std::string& out, const Value& v);

// A copy of an object with its keys in byte order (one level), as maps are written. Non-objects are returned as
// they are.
Value SortKeys(Value v);

class ObjectWriter;

// A record type: `void WriteJSON(ObjectWriter&, const R&)` is found by argument-dependent lookup.
template <typename T>
concept WritableRecord = requires(ObjectWriter& w, const T& v) {
    WriteJSON(w, v);
};

template <typename T>
Value ToValue(const T& v);

namespace detail {
template <typename T>
struct IsOptional : std::false_type {};
template <typename T>
struct IsOptional<std::optional<T>> : std::true_type {};
template <typename T>
struct IsVector : std::false_type {};
template <typename T, typename A>
struct IsVector<std::vector<T, A>> : std::true_type {};
template <typename T>
struct IsStringMap : std::false_type {};
template <typename T, typename C, typename A>
struct IsStringMap<std::map<std::string, T, C, A>> : std::true_type {};
template <typename T, typename H, typename E, typename A>
struct IsStringMap<std::unordered_map<std::string, T, H, E, A>> : std::true_type {};

// What OmitEmpty leaves out: false, 0, "", an empty list or map, an absent optional, a null value.
template <typename T>
bool IsEmpty(const T& v) {
    if constexpr (std::is_same_v<T, Value>) {
        return v.is_null();
    } else if constexpr (std::is_same_v<T, bool>) {
        return !v;
    } else if constexpr (std::is_arithmetic_v<T> || std::is_enum_v<T>) {
        return v == T{};
    } else if constexpr (IsOptional<T>::value) {
        return !v.has_value();
    } else if constexpr (requires { v.empty(); }) {
        return v.empty();
    } else {
        return false;  // records are never left out
    }
}
}  // namespace detail

// Builds one record's object, fields in the order they are put.
class ObjectWriter {
public:
    template <typename T>
    ObjectWriter& Field(std::string_view key, const T& v) {
        obj_[std::string(key)] = ToValue(v);
        return *this;
    }
    // Left out when empty (see detail::IsEmpty); a record is always written.
    template <typename T>
    ObjectWriter& OmitEmpty(std::string_view key, const T& v) {
        if (!detail::IsEmpty(v)) Field(key, v);
        return *this;
    }
    // A list or map that is written as null when it is empty.
    template <typename C>
    ObjectWriter& NullIfEmpty(std::string_view key, const C& v) {
        if (v.empty()) {
            obj_[std::string(key)] = nullptr;
            return *this;
        }
        return Field(key, v);
    }
    // An already built value.
    ObjectWriter& Put(std::string_view key, Value v) {
        obj_[std::string(key)] = std::move(v);
        return *this;
    }

    Value& Object() { return obj_; }
    Value Take() { return std::move(obj_); }

private:
    Value obj_ = Value::object();
};

// The JSON value of a C++ value: Value, bool, integers, floating point, texts, enums (as numbers),
// std::optional (null when absent), std::vector (a list), text-keyed maps (keys sorted), records (WriteJSON).
// A float that is NaN or infinite is kept and fails when encoded.
template <typename T>
Value ToValue(const T& v) {
    if constexpr (std::is_same_v<T, Value>) {
        return v;
    } else if constexpr (std::is_same_v<T, std::nullptr_t>) {
        return nullptr;
    } else if constexpr (std::is_same_v<T, bool>) {
        return v;
    } else if constexpr (std::is_enum_v<T>) {
        return ToValue(static_cast<std::underlying_type_t<T>>(v));
    } else if constexpr (std::is_integral_v<T> && std::is_signed_v<T>) {
        return static_cast<int64_t>(v);
    } else if constexpr (std::is_integral_v<T>) {
        return static_cast<uint64_t>(v);
    } else if constexpr (std::is_floating_point_v<T>) {
        return static_cast<double>(v);
    } else if constexpr (std::is_convertible_v<const T&, std::string_view>) {
        return std::string(std::string_view(v));
    } else if constexpr (detail::IsOptional<T>::value) {
        return v.has_value() ? ToValue(*v) : Value(nullptr);
    } else if constexpr (detail::IsVector<T>::value) {
        Value a = Value::array();
        auto& arr = a.template get_ref<Value::array_t&>();
        arr.reserve(v.size());
        for (const auto& e : v) arr.push_back(ToValue(e));
        return a;
    } else if constexpr (detail::IsStringMap<T>::value) {
        Value o = Value::object();
        auto& obj = o.template get_ref<Value::object_t&>();
        // Keys are unique: append without the ordered map's search, then sort.
        for (const auto& [k, e] : v) obj.emplace_back(k, ToValue(e));
        return SortKeys(std::move(o));
    } else if constexpr (WritableRecord<T>) {
        ObjectWriter w;
        WriteJSON(w, v);
        return w.Take();
    } else {
        static_assert(sizeof(T) == 0, "no JSON form for this type: add WriteJSON(ObjectWriter&, const T&)");
    }
}

// A list or map as null when it is empty (the nil list of record fields that have no "absent" state).
template <typename C>
Value NullIfEmpty(const C& v) {
    return v.empty() ? Value(nullptr) : ToValue(v);
}

template <typename T>
[[nodiscard]] Result<std::string> Marshal(const T& v) {
    return Encode(ToValue(v));
}
template <typename T>
[[nodiscard]] Result<std::string> MarshalIndent(const T& v) {
    return EncodeIndent(ToValue(v));
}

}  // namespace sv::base::json
