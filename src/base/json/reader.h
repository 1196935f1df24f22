#pragma once
// The one JSON reader of the service (API request bodies, files of other components, peers' answers).
//
// Parse checks the whole text first (errors as "unexpected end of JSON input", "invalid character 'x' looking for
// beginning of value"), replaces invalid UTF-8 and unpaired \u surrogates in strings by U+FFFD, and keeps only the
// last of duplicate keys (at the place of its last occurrence).
//
// Records are read through `void ReadJSON(json::Reader&, R&)`, found by argument-dependent lookup:
//
//   struct SenderInfo { std::optional<std::string> DomainName, MailFrom; };
//   struct AccountInfo { std::string Name; std::vector<SenderInfo> Senders; };
//   struct ZavozediReq { std::vector<AccountInfo> Accounts; std::optional<std::string> AuthName;
//                        bool Forwarded = false; int64_t RcptCount = 0; };
//   void ReadJSON(json::Reader& r, SenderInfo& v) {
//       r.Field("domain_name", v.DomainName).Field("mail_from", v.MailFrom);
//   }
//   void ReadJSON(json::Reader& r, AccountInfo& v) { r.Field("name", v.Name).Field("sender_info", v.Senders); }
//   void ReadJSON(json::Reader& r, ZavozediReq& v) {
//       r.Field("accounts", v.Accounts).Field("auth_name", v.AuthName);
//       r.Field("forwarded", v.Forwarded).Field("rcpt_count", v.RcptCount);
//   }
//   ZavozediReq req;
//   SV_TRY(json::Unmarshal(body, req));
//
// Binding rules:
// - a key matches a field exactly or case-insensitively; when several members match, the last one wins;
//   keys the record does not read are ignored; a missing key leaves the field as it is.
// - null leaves a bool, number, text or record field as it is; it resets a std::optional, and empties a
//   std::vector or std::map (the absent list). A Value field takes any value, null included.
// - a text field takes only a string, a bool field only true/false, a number field only a number; an integer field
//   refuses a fraction or exponent (1.5, 1.0, 1e2) and values outside its range; an unsigned one refuses negatives.
// - a vector takes a list: its length becomes the list's and element i is read into the element i already there;
//   a map takes an object (entries are added or replaced); a record takes an object.
// - a mismatch does not stop the reading: the other fields are still read and the first mismatch is the error,
//   "json: cannot unmarshal string into field ZavozediReq.rcpt_count of type int64" (the innermost record, then
//   the keys from the top); at the top: "json: cannot unmarshal array into value of type ZavozediReq".
// Limits: case-insensitive matching folds ASCII letters (and U+017F, U+212A, which fold to s and k); a record must not
// have two fields whose keys differ only in letter case.
#include <cmath>
#include <limits>
#include <optional>
#include <string>
#include <string_view>
#include <typeinfo>
#include <utility>
#include <vector>

#include "base/json/writer.h"

namespace sv::base::json {

// The text as one JSON value; only white space may surround it.
[[nodiscard]] Result<Value> Parse(std::string_view text);

class Reader;

// A record type: `void ReadJSON(Reader&, R&)` is found by argument-dependent lookup.
template <typename T>
concept ReadableRecord = requires(Reader& r, T& v) {
    ReadJSON(r, v);
};

namespace detail {

struct DecodeState {
    std::optional<Error> err;
    std::vector<std::string_view> path;  // keys from the top record down to the current field
    std::string record;                  // name of the innermost record being read

    void Fail(Error e) {
        if (!err) err = std::move(e);
    }
    // "json: cannot unmarshal <what> into field <record>.<path> of type <type>"
    void Mismatch(std::string_view what, std::string_view type);
};

// What a value is called in a mismatch: "string", "bool", "array", "object", "number"; with number=true the
// number's own text ("number 1.5").
std::string KindText(const Value& v, bool number = false);
// The record's C++ name without namespaces.
std::string ShortTypeName(const std::type_info& t);
// The member a field with this key reads, or nullptr.
const Value* FindMember(const Value& object, std::string_view key);

template <typename T>
std::string TypeName() {
    if constexpr (std::is_same_v<T, std::string>) {
        return "string";
    } else if constexpr (std::is_same_v<T, bool>) {
        return "bool";
    } else if constexpr (std::is_same_v<T, Value>) {
        return "interface {}";
    } else if constexpr (std::is_integral_v<T>) {
        return std::string(std::is_signed_v<T> ? "int" : "uint") + std::to_string(sizeof(T) * 8);
    } else if constexpr (std::is_floating_point_v<T>) {
        return sizeof(T) == 4 ? "float32" : "float64";
    } else if constexpr (IsOptional<T>::value) {
        return TypeName<typename T::value_type>();
    } else if constexpr (IsVector<T>::value) {
        return "[]" + TypeName<typename T::value_type>();
    } else if constexpr (IsStringMap<T>::value) {
        return "map[string]" + TypeName<typename T::mapped_type>();
    } else {
        return ShortTypeName(typeid(T));
    }
}

template <typename T>
void DecodeValue(DecodeState& st, const Value& v, T& out);

}  // namespace detail

// Reads the members of one JSON object into the fields of a record (see the top of this header).
class Reader {
public:
    Reader(const Value& object, detail::DecodeState& state) : obj_(object), st_(state) {}

    // Reads the member for `key` into `field` when there is one.
    template <typename T>
    Reader& Field(std::string_view key, T& field) {
        if (const Value* v = Find(key)) {
            st_.path.push_back(key);
            detail::DecodeValue(st_, *v, field);
            st_.path.pop_back();
        }
        return *this;
    }

    // The member a field with this key would read (exact or case-insensitive match, the last one), or nullptr.
    const Value* Find(std::string_view key) const { return detail::FindMember(obj_, key); }
    const Value& Object() const { return obj_; }

    // For fields read by hand: the standard mismatch error for the member `key` holding `v`, wanted as `type`.
    void Mismatch(std::string_view key, const Value& v, std::string_view type) {
        st_.path.push_back(key);
        st_.Mismatch(detail::KindText(v), type);
        st_.path.pop_back();
    }
    // Any other failure of a record's own checks; the first failure is kept.
    void Fail(Error e) { st_.Fail(std::move(e)); }
    bool Failed() const { return st_.err.has_value(); }

private:
    const Value& obj_;
    detail::DecodeState& st_;
};

namespace detail {

template <typename T>
void DecodeValue(DecodeState& st, const Value& v, T& out) {
    if constexpr (std::is_same_v<T, Value>) {
        out = v;
    } else if constexpr (IsOptional<T>::value) {
        if (v.is_null()) {
            out.reset();
            return;
        }
        if (!out.has_value()) out.emplace();
        DecodeValue(st, v, *out);
    } else if (v.is_null()) {
        if constexpr (IsVector<T>::value || IsStringMap<T>::value) out.clear();
    } else if constexpr (std::is_same_v<T, std::string>) {
        if (v.is_string()) {
            out = v.get_ref<const std::string&>();
        } else {
            st.Mismatch(KindText(v), TypeName<T>());
        }
    } else if constexpr (std::is_same_v<T, bool>) {
        if (v.is_boolean()) {
            out = v.get<bool>();
        } else {
            st.Mismatch(KindText(v), TypeName<T>());
        }
    } else if constexpr (std::is_enum_v<T>) {
        using U = std::underlying_type_t<T>;
        if (v.is_number_unsigned() && std::in_range<U>(v.get<uint64_t>())) {
            out = static_cast<T>(v.get<uint64_t>());
        } else if (v.is_number_integer() && !v.is_number_unsigned() && std::in_range<U>(v.get<int64_t>())) {
            out = static_cast<T>(v.get<int64_t>());
        } else {
            st.Mismatch(KindText(v, true), TypeName<T>());
        }
    } else if constexpr (std::is_integral_v<T>) {
        if (v.is_number_unsigned() && std::in_range<T>(v.get<uint64_t>())) {
            out = static_cast<T>(v.get<uint64_t>());
        } else if (v.is_number_integer() && !v.is_number_unsigned() && std::in_range<T>(v.get<int64_t>())) {
            out = static_cast<T>(v.get<int64_t>());
        } else {
            st.Mismatch(KindText(v, true), TypeName<T>());
        }
    } else if constexpr (std::is_floating_point_v<T>) {
        if (!v.is_number()) {
            st.Mismatch(KindText(v), TypeName<T>());
            return;
        }
        double d = v.get<double>();
        if (!std::isfinite(d) || !std::isfinite(static_cast<T>(d))) {
            st.Mismatch(KindText(v, true), TypeName<T>());
            return;
        }
        out = static_cast<T>(d);
    } else if constexpr (IsVector<T>::value) {
        if (!v.is_array()) {
            st.Mismatch(KindText(v), TypeName<T>());
            return;
        }
        const auto& arr = v.get_ref<const Value::array_t&>();
        out.resize(arr.size());
        for (size_t i = 0; i < arr.size(); ++i) {
            if constexpr (std::is_same_v<typename T::value_type, bool>) {
                bool b = out[i];  // std::vector<bool> hands out proxies
                DecodeValue(st, arr[i], b);
                out[i] = b;
            } else {
                DecodeValue(st, arr[i], out[i]);
            }
        }
    } else if constexpr (IsStringMap<T>::value) {
        if (!v.is_object()) {
            st.Mismatch(KindText(v), TypeName<T>());
            return;
        }
        for (const auto& [key, elem] : v.get_ref<const Value::object_t&>()) {
            typename T::mapped_type fresh{};
            DecodeValue(st, elem, fresh);
            out.insert_or_assign(key, std::move(fresh));
        }
    } else if constexpr (ReadableRecord<T>) {
        if (!v.is_object()) {
            st.Mismatch(KindText(v), TypeName<T>());
            return;
        }
        std::string outer = std::exchange(st.record, TypeName<T>());
        Reader r(v, st);
        ReadJSON(r, out);
        st.record = std::move(outer);
    } else {
        static_assert(sizeof(T) == 0, "no JSON reading for this type: add ReadJSON(Reader&, T&)");
    }
}

}  // namespace detail

// Reads a parsed value into `out` with the rules above (a top-level null leaves `out` as it is).
template <typename T>
[[nodiscard]] Status Decode(const Value& v, T& out) {
    detail::DecodeState st;
    detail::DecodeValue(st, v, out);
    if (st.err) return Fail(std::move(*st.err));
    return Ok();
}

// Parse, then Decode. A syntax error leaves `out` untouched.
template <typename T>
[[nodiscard]] Status Unmarshal(std::string_view text, T& out) {
    SV_ASSIGN_OR_RETURN(auto v, Parse(text));
    return Decode(v, out);
}

}  // namespace sv::base::json
