#include "config/loader.h"

#include <yaml-cpp/yaml.h>

#include <cctype>
#include <cstdlib>
#include <limits>

#include "base/file.h"
#include "base/json/reader.h"
#include "base/strings.h"
#include "config/env_file.h"
#include "config/strconv.h"

namespace sv::config {
namespace {

bool isDigit(char c) { return c >= '0' && c <= '9'; }

// [-+]? ( .digits | digits [. digits?] ) ([eE] [-+]? digits)?
bool yamlStyleFloat(std::string_view s) {
    size_t i = 0;
    if (i < s.size() && (s[i] == '+' || s[i] == '-')) i++;
    size_t intStart = i;
    while (i < s.size() && isDigit(s[i])) i++;
    bool intDigits = i > intStart;
    if (i < s.size() && s[i] == '.') {
        i++;
        size_t fracStart = i;
        while (i < s.size() && isDigit(s[i])) i++;
        if (!intDigits && i == fracStart) return false;
    } else if (!intDigits) {
        return false;
    }
    if (i < s.size() && (s[i] == 'e' || s[i] == 'E')) {
        i++;
        if (i < s.size() && (s[i] == '+' || s[i] == '-')) i++;
        size_t expStart = i;
        while (i < s.size() && isDigit(s[i])) i++;
        if (i == expStart) return false;
    }
    return i == s.size();
}

// A plain (unquoted, untagged) YAML scalar: null, a switch, an integer, a float, or else a text.
Value resolvePlain(const std::string& in) {
    if (in.empty() || in == "~" || in == "null" || in == "Null" || in == "NULL") return Value();
    if (in == "true" || in == "True" || in == "TRUE") return Value(true);
    if (in == "false" || in == "False" || in == "FALSE") return Value(false);
    if (in == ".nan" || in == ".NaN" || in == ".NAN") return Value(std::numeric_limits<double>::quiet_NaN());
    for (const char* inf : {".inf", ".Inf", ".INF", "+.inf", "+.Inf", "+.INF"})
        if (in == inf) return Value(std::numeric_limits<double>::infinity());
    for (const char* inf : {"-.inf", "-.Inf", "-.INF"})
        if (in == inf) return Value(-std::numeric_limits<double>::infinity());
    char c = in[0];
    if (c == '.') {
        if (auto f = ParseFloat(in)) return Value(*f);
        return Value(in);
    }
    if (!(c == '+' || c == '-' || (c >= '0' && c <= '9'))) return Value(in);
    std::string plain;
    for (char ch : in)
        if (ch != '_') plain += ch;
    if (auto i = ParseInt(plain)) return Value(*i);
    if (auto u = ParseUint(plain)) return Value(*u);
    if (yamlStyleFloat(plain)) {
        if (auto f = ParseFloat(plain)) return Value(*f);
    }
    return Value(in);
}

Value fromYAML(const YAML::Node& n) {
    switch (n.Type()) {
        case YAML::NodeType::Undefined:
        case YAML::NodeType::Null:
            return Value();
        case YAML::NodeType::Scalar: {
            const std::string& tag = n.Tag();
            // Quoted and block scalars carry "!", explicit text "!!str"; only plain ones are resolved.
            bool plain = tag == "?" || tag == "tag:yaml.org,2002:int" || tag == "tag:yaml.org,2002:float" ||
                         tag == "tag:yaml.org,2002:bool" || tag == "tag:yaml.org,2002:null";
            return plain ? resolvePlain(n.Scalar()) : Value(n.Scalar());
        }
        case YAML::NodeType::Sequence: {
            Value::List l;
            for (const auto& e : n) l.push_back(fromYAML(e));
            return Value(std::move(l));
        }
        case YAML::NodeType::Map: {
            Value m{Value::Map{}};
            for (const auto& e : n) {
                std::string key = e.first.IsScalar() ? e.first.Scalar() : DisplayText(fromYAML(e.first));
                m.Set(base::AsciiLower(key), fromYAML(e.second));
            }
            return m;
        }
    }
    return Value();
}

Value fromJSON(const base::json::Value& j) {
    switch (j.type()) {
        case base::json::Value::value_t::boolean:
            return Value(j.get<bool>());
        case base::json::Value::value_t::number_integer:
            return Value(j.get<int64_t>());
        case base::json::Value::value_t::number_unsigned: {
            uint64_t u = j.get<uint64_t>();
            if (u <= static_cast<uint64_t>(std::numeric_limits<int64_t>::max())) return Value(static_cast<int64_t>(u));
            return Value(u);
        }
        case base::json::Value::value_t::number_float:
            return Value(j.get<double>());
        case base::json::Value::value_t::string:
            return Value(j.get<std::string>());
        case base::json::Value::value_t::array: {
            Value::List l;
            for (const auto& e : j) l.push_back(fromJSON(e));
            return Value(std::move(l));
        }
        case base::json::Value::value_t::object: {
            Value m{Value::Map{}};
            for (const auto& [k, e] : j.items()) m.Set(base::AsciiLower(k), fromJSON(e));
            return m;
        }
        default:
            return Value();
    }
}

base::Error parseError(std::string_view text) { return base::Error("While parsing config: " + std::string(text)); }

}  // namespace

base::Result<Value> ParseYAML(std::string_view text) {
    YAML::Node doc;
    try {
        doc = YAML::Load(std::string(text));
    } catch (const YAML::Exception& e) {
        return base::Fail(parseError("yaml: line " + std::to_string(e.mark.line + 1) + ", column " +
                                     std::to_string(e.mark.column + 1) + ": " + e.msg));
    }
    if (doc.IsNull() || !doc.IsDefined()) return Value(Value::Map{});
    if (!doc.IsMap()) {
        std::string what =
            doc.IsScalar() ? "!!str `" + doc.Scalar() + "`" : std::string(doc.IsSequence() ? "!!seq" : "!!map");
        return base::Fail(parseError("yaml: unmarshal errors:\n  line " + std::to_string(doc.Mark().line + 1) +
                                     ": cannot unmarshal " + what + " into map[string]interface {}"));
    }
    return fromYAML(doc);
}

base::Result<Value> ParseJSON(std::string_view text) {
    auto j = base::json::Parse(text);
    if (!j) return base::Fail(parseError(j.error().Text()));
    if (j->is_null()) return Value(Value::Map{});
    if (!j->is_object()) {
        std::string kind = j->is_array() ? "array" : j->is_string() ? "string" : j->is_boolean() ? "bool" : "number";
        return base::Fail(
            parseError("json: cannot unmarshal " + kind + " into Go value of type map[string]interface {}"));
    }
    return fromJSON(*j);
}

base::Result<Value> ReadConfigFile(const std::string& path) {
    size_t slash = path.rfind('/');
    size_t dot = path.rfind('.');
    std::string ext;
    if (dot != std::string::npos && (slash == std::string::npos || dot > slash)) ext = path.substr(dot + 1);
    bool yaml = ext == "yaml" || ext == "yml", json = ext == "json", env = ext == "env" || ext == "dotenv";
    if (!yaml && !json && !env) return base::Fail(base::Error("Unsupported Config Type \"" + ext + "\""));
    SV_ASSIGN_OR_RETURN(auto text, base::ReadFile(path));
    if (yaml) return ParseYAML(text);
    if (json) return ParseJSON(text);
    // Env-format files hold flat names only, which match no section.
    auto vars = ParseEnvFile(text, OsEnv);
    if (!vars) return base::Fail(parseError(vars.error().Text()));
    Value m{Value::Map{}};
    for (auto& v : *vars) m.Set(base::AsciiLower(v.name), Value(v.value));
    return m;
}

std::optional<std::string> OsEnv(const std::string& name) {
    const char* v = std::getenv(name.c_str());
    if (v == nullptr) return std::nullopt;
    return std::string(v);
}

std::string EnvName(std::string_view path) {
    std::string out(path);
    for (char& c : out) c = c == '.' ? '_' : static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
    return out;
}

namespace {
Value merge(const Value& m, const std::string& prefix, const EnvLookup& env) {
    Value out{Value::Map{}};
    for (const auto& e : m.AsMap()) {
        std::string path = prefix + e.key;
        if (e.value.IsMap()) {
            Value sub = merge(e.value, path + ".", env);
            if (!sub.AsMap().empty()) out.Set(e.key, std::move(sub));
            continue;
        }
        if (auto v = env ? env(EnvName(path)) : std::nullopt; v && !v->empty()) {
            out.Set(e.key, Value(*v));
        } else if (!e.value.IsNull()) {
            out.Set(e.key, e.value);
        }
    }
    return out;
}
}  // namespace

Value MergeEnv(const Value& file, const EnvLookup& env) {
    if (!file.IsMap()) return Value(Value::Map{});
    return merge(file, "", env);
}

}  // namespace sv::config
