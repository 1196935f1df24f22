// libFuzzer target for the configuration loader: a file as `run`, `release` and `build-config` read it.
//
// The first byte picks the reader (YAML, JSON or an env file); the rest is the file. What reads is merged, decoded
// and written back in every format `build-config` offers, and each written file must read back to the same settings:
// YAML and JSON to the same tree, an env file to the same texts. libFuzzer's time and memory bounds catch an input
// whose reading blows up (aliases, references, nesting).
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <map>
#include <optional>
#include <string>
#include <string_view>

#include "config/env_file.h"
#include "config/loader.h"
#include "config/writer.h"

namespace {

using sv::config::Value;

[[noreturn]] void fail(const char* what, std::string_view detail) {
    std::fprintf(stderr, "%s\n%.*s\n", what, static_cast<int>(detail.size()), detail.data());
    std::abort();
}

// The texts an env file of these settings holds, as the writer spells them: one per leaf.
void leaves(const Value& m, const std::string& prefix, std::map<std::string, const Value*>& out) {
    for (const auto& e : m.AsMap()) {
        if (e.value.IsMap()) {
            leaves(e.value, prefix + e.key + ".", out);
        } else {
            out[sv::config::EnvName(prefix + e.key)] = &e.value;
        }
    }
}

void checkWritten(const Value& settings) {
    auto record = sv::config::Decode(settings);
    if (!record) return;                // exit status 12: nothing is written
    if (!(*record == *record)) return;  // a NaN factor: no record equals it
    const Value effective = sv::config::Effective(settings, *record);
    for (const char* ext : {"yaml", "json"}) {
        auto text = sv::config::Encode(effective, ext);
        if (!text) continue;  // a dump that fails names its cause (exit status 111)
        auto back = std::string_view(ext) == "json" ? sv::config::ParseJSON(*text) : sv::config::ParseYAML(*text);
        if (!back) fail("a written file does not read back:", back.error().Text() + "\n" + *text);
        // Texts that read as other types in YAML are written quoted, so the tree is the same.
        auto again = sv::config::Decode(sv::config::MergeEnv(*back, nullptr));
        if (!again || !(*again == *record)) fail("a written file reads back to another record:", *text);
    }
    auto env = sv::config::Encode(effective, "env");
    if (!env) return;
    auto vars = sv::config::ParseEnvFile(*env, nullptr);
    if (!vars) fail("a written env file does not read back:", vars.error().Text() + "\n" + *env);
    std::map<std::string, const Value*> want;
    leaves(effective, "", want);
    std::map<std::string, std::string> got;
    for (const auto& v : *vars) got[v.name] = v.value;
    if (got.size() != want.size() || got.size() != vars->size())
        fail("a written env file holds other variables:", *env);
    for (const auto& [name, value] : want) {
        if (!got.contains(name)) fail("a written env file lacks a variable:", name + "\n" + *env);
    }
    // A later start on the same file with the env file beside it.
    auto later = sv::config::Decode(sv::config::MergeEnv(settings, [&](const std::string& name) {
        auto it = got.find(name);
        return it == got.end() ? std::nullopt : std::optional<std::string>(it->second);
    }));
    if (!later || !(*later == *record)) fail("a written env file reads back to another record:", *env);
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    if (size == 0) return 0;
    const std::string_view text(reinterpret_cast<const char*>(data) + 1, size - 1);
    sv::base::Result<Value> settings = Value(Value::Map{});
    switch (data[0] % 3) {
        case 0:
            settings = sv::config::ParseYAML(text);
            break;
        case 1:
            settings = sv::config::ParseJSON(text);
            break;
        default: {
            auto vars = sv::config::ParseEnvFile(text, nullptr);
            if (!vars) return 0;
            Value m{Value::Map{}};
            // An env file's variables as overrides of a file that holds each of them as a key.
            for (const auto& v : *vars) m.Set(v.name, Value(v.value));
            settings = std::move(m);
        }
    }
    if (!settings) return 0;  // exit status 11: one line naming the cause
    checkWritten(sv::config::MergeEnv(*settings, nullptr));
    return 0;
}
