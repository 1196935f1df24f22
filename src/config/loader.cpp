/*
 * Turns a configuration file into a settings tree and lays environment variables over it.
 * ReadConfigFile picks the parser by extension; the JSON and env paths lower-case keys while
 * building maps, because later lookups compare keys exactly. MergeEnv then builds a new tree from
 * the finished one and asks for a variable only where the file holds a key, so a variable alone
 * cannot add a setting.
 */
#include "config/loader.h"

#include <cctype>
#include <cstdlib>
#include <limits>

#include "base/file.h"
#include "base/json/reader.h"
#include "base/strings.h"
#include "config/env_file.h"

namespace sv::config {
namespace {

base::Error parseError(std::string_view text) { return base::Error("While parsing config: " + std::string(text)); }

// The JSON reader takes 10,000 levels; the settings tree takes as many as a YAML file may have.
base::Result<Value> fromJSON(const base::json::Value& j, size_t level) {
    // Scalars count as a level too. The root object is level 1 and its values level 2, so an empty
    // map at level 64 passes while a value inside it would be level 65 and fails. Checking on
    // entry also bounds the recursion.
    if (level > kMaxConfigDepth)
        return base::Fail(parseError("json: nested deeper than " + std::to_string(kMaxConfigDepth) + " levels"));
    switch (j.type()) {
        case base::json::Value::value_t::boolean:
            return Value(j.get<bool>());
        case base::json::Value::value_t::number_integer:
            return Value(j.get<int64_t>());
        // A number tagged unsigned becomes Int whenever it fits, so 5 and -5 end up as the same
        // kind. Only values from 2^63 up stay Uint.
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
            for (const auto& e : j) {
                SV_ASSIGN_OR_RETURN(auto v, fromJSON(e, level + 1));
                l.push_back(std::move(v));
            }
            return Value(std::move(l));
        }
        case base::json::Value::value_t::object: {
            MapBuilder m;
            for (const auto& [k, e] : j.items()) {
                SV_ASSIGN_OR_RETURN(auto v, fromJSON(e, level + 1));
                // Lowering can make two keys equal, such as "Level" and "level". MapBuilder then
                // keeps the later value, so the map's keys stay unique.
                m.Set(base::AsciiLower(k), std::move(v));
            }
            return std::move(m).Done();
        }
        // A JSON null lands here. Its key stays in the tree with a Null value, so a variable can
        // still fill it in merge.
        default:
            return Value();
    }
}

}  // namespace

base::Result<Value> ParseJSON(std::string_view text) {
    auto j = base::json::Parse(text);
    if (!j) return base::Fail(parseError(j.error().Text()));
    // A document that is just null counts as an empty configuration; other roots that are not
    // objects are refused.
    if (j->is_null()) return Value(Value::Map{});
    if (!j->is_object()) {
        std::string kind = j->is_array() ? "array" : j->is_string() ? "string" : j->is_boolean() ? "bool" : "number";
        return base::Fail(
            parseError("json: cannot unmarshal " + kind + " into Go value of type map[string]interface {}"));
    }
    return fromJSON(*j, 1);
}

base::Result<Value> ReadConfigFile(const std::string& path) {
    size_t slash = path.rfind('/');
    size_t dot = path.rfind('.');
    std::string ext;
    // A dot counts only after the last slash: "conf.d/settings" has no extension and is refused
    // with an empty type name.
    if (dot != std::string::npos && (slash == std::string::npos || dot > slash)) ext = path.substr(dot + 1);
    bool yaml = ext == "yaml" || ext == "yml", json = ext == "json", env = ext == "env" || ext == "dotenv";
    // Decided before the file is opened, so an unsupported extension is reported even when the
    // file does not exist.
    if (!yaml && !json && !env) return base::Fail(base::Error("Unsupported Config Type \"" + ext + "\""));
    SV_ASSIGN_OR_RETURN(auto text, base::ReadFile(path));
    if (yaml) return ParseYAML(text);
    if (json) return ParseJSON(text);
    // Env-format files hold flat names only, which match no section.
    auto vars = ParseEnvFile(text, OsEnv);
    if (!vars) return base::Fail(parseError(vars.error().Text()));
    MapBuilder m;
    for (auto& v : *vars) m.Set(base::AsciiLower(v.name), Value(v.value));
    return std::move(m).Done();
}

std::optional<std::string> OsEnv(const std::string& name) {
    // The text is copied out because a later change to the environment may invalidate getenv's
    // pointer.
    const char* v = std::getenv(name.c_str());
    if (v == nullptr) return std::nullopt;
    return std::string(v);
}

std::string EnvName(std::string_view path) {
    std::string out(path);
    // toupper is undefined for negative values other than EOF, so bytes above 127 must pass
    // through unsigned char first.
    for (char& c : out) c = c == '.' ? '_' : static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
    return out;
}

namespace {
// The keys of a map are unique already: each entry is added as it is, not looked up first.
Value merge(const Value& m, const std::string& prefix, const EnvLookup& env) {
    Value::Map out;
    for (const auto& e : m.AsMap()) {
        std::string path = prefix + e.key;
        if (e.value.IsMap()) {
            Value sub = merge(e.value, path + ".", env);
            if (!sub.AsMap().empty()) out.push_back(Value::Entry{e.key, std::move(sub)});
            continue;
        }
        // The variable wins even over a null in the file, and its text is stored as a String
        // whatever kind it replaces. A list is not a map, so it is replaced whole. The test of env
        // matters because calling an empty std::function throws.
        if (auto v = env ? env(EnvName(path)) : std::nullopt; v && !v->empty()) {
            out.push_back(Value::Entry{e.key, Value(*v)});
        } else if (!e.value.IsNull()) {
            out.push_back(Value::Entry{e.key, e.value});
        }
    }
    return Value(std::move(out));
}
}  // namespace

Value MergeEnv(const Value& file, const EnvLookup& env) {
    // AsMap throws on other kinds, so a root that is not a map has to be turned into an empty one
    // here.
    if (!file.IsMap()) return Value(Value::Map{});
    return merge(file, "", env);
}

}  // namespace sv::config
