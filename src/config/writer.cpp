/*
 * Turns settings into a file in three separate steps that the caller chains: Effective builds the
 * tree to write, Encode renders that tree as YAML, JSON or env text, and WriteFile puts finished
 * bytes in place of a file. The steps share no state; each hands on a plain value. Encode refuses
 * content that its format would not read back the same, and does so before returning any text, so
 * a refused tree never reaches the disk. The helpers between them walk the Value tree recursively,
 * one per output format.
 */
#include "config/writer.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>
#include <yaml-cpp/yaml.h>

#include <algorithm>
#include <cctype>
#include <cerrno>
#include <cmath>
#include <cstdlib>

#include "base/duration.h"
#include "base/json/writer.h"
#include "base/os_error.h"
#include "base/strings.h"
#include "base/utf8.h"
#include "config/fields.h"
#include "config/loader.h"
#include "config/strconv.h"

namespace sv::config {
namespace {

// ForEachField hands over members of differing C++ types, and overload resolution picks the
// conversion. A record field of a new type needs an overload here; a plain int, for one, would be
// ambiguous between bool, int64_t and double.
Value typed(const std::string& v) { return Value(v); }
Value typed(bool v) { return Value(v); }
Value typed(int64_t v) { return Value(v); }
Value typed(double v) { return Value(v); }
Value typed(std::chrono::nanoseconds v) { return Value(base::DurationString(v)); }
Value typed(const std::vector<std::string>& v) {
    Value::List l(v.begin(), v.end());
    return Value(std::move(l));
}

// The pointers refer into m, so m must outlive the result and stay unchanged meanwhile. Keys are
// compared exactly, so taken must be in the same letter case as the keys of m.
std::vector<const Value::Entry*> sortedRest(const Value& m, const std::vector<std::string>& taken) {
    std::vector<const Value::Entry*> rest;
    for (const auto& e : m.AsMap())
        if (std::find(taken.begin(), taken.end(), e.key) == taken.end()) rest.push_back(&e);
    std::sort(rest.begin(), rest.end(), [](auto* a, auto* b) { return a->key < b->key; });
    return rest;
}

}  // namespace

// The settings decide which keys appear, the record decides the value of those it knows. A known
// key that the settings lack is left out, so the record's other values do not leak into the file.
Value Effective(const Value& settings, const QuarantineConfig& c) {
    if (!settings.IsMap()) return Value(Value::Map{});
    MapBuilder out;
    std::vector<std::string> sections;
    ForEachSection(c, [&](std::string_view sectionName, const auto& section) {
        std::string key = base::AsciiLower(sectionName);
        // Noted before the early returns: a known section that is not a map is copied below, and
        // the closing loop over the rest would otherwise set it a second time.
        sections.push_back(key);
        const Value* sv = settings.Find(key);
        if (sv == nullptr) return;
        if (!sv->IsMap()) {
            out.Set(key, *sv);
            return;
        }
        MapBuilder sec;
        std::vector<std::string> fields;
        ForEachField(section, [&](std::string_view fieldName, const auto& member) {
            std::string fkey = base::AsciiLower(fieldName);
            fields.push_back(fkey);
            // Find serves as a presence test here; the value written is the record's member, not
            // the one in the settings.
            if (sv->Find(fkey) != nullptr) sec.Set(fkey, typed(member));
        });
        for (const auto* e : sortedRest(*sv, fields)) sec.Set(e->key, e->value);
        out.Set(key, std::move(sec).Done());
    });
    for (const auto* e : sortedRest(settings, sections)) out.Set(e->key, e->value);
    return std::move(out).Done();
}

namespace {

// Errors are not reported from here: the emitter remembers them, and Encode asks it once after the
// whole walk.
void emitYAML(YAML::Emitter& out, const Value& v) {
    switch (v.kind()) {
        case Value::Kind::Null:
            out << YAML::Null;
            return;
        case Value::Kind::Bool:
            out << v.AsBool();
            return;
        case Value::Kind::Int:
            out << static_cast<long long>(v.AsInt());
            return;
        case Value::Kind::Uint:
            out << static_cast<unsigned long long>(v.AsUint());
            return;
        case Value::Kind::Float: {
            double f = v.AsFloat();
            // These are the spellings that resolvePlain in the YAML reader turns back into floats.
            if (std::isnan(f)) {
                out << ".nan";
            } else if (std::isinf(f)) {
                out << (f > 0 ? ".inf" : "-.inf");
            } else {
                out << FormatFloatShortest(f);
            }
            return;
        }
        case Value::Kind::String:
            // Always quoted, so that "123", "true" or "" read back as texts.
            out << YAML::DoubleQuoted << v.AsString();
            return;
        case Value::Kind::List:
            // With nothing after its key, the value would read back as null, so an empty list is
            // written as []. The Flow setting holds for the next sequence alone; later lists keep
            // block style.
            if (v.AsList().empty()) {
                out << YAML::Flow << YAML::BeginSeq << YAML::EndSeq;
                return;
            }
            out << YAML::BeginSeq;
            for (const auto& e : v.AsList()) emitYAML(out, e);
            out << YAML::EndSeq;
            return;
        case Value::Kind::Map:
            if (v.AsMap().empty()) {
                out << YAML::Flow << YAML::BeginMap << YAML::EndMap;
                return;
            }
            out << YAML::BeginMap;
            for (const auto& e : v.AsMap()) {
                // Keys need no forced quotes, unlike text values: the reader takes a scalar key as
                // the text written, so 123 stays the key "123".
                out << YAML::Key << e.key << YAML::Value;
                emitYAML(out, e.value);
            }
            out << YAML::EndMap;
            return;
    }
}

base::json::Value toJSON(const Value& v) {
    switch (v.kind()) {
        case Value::Kind::Null:
            return nullptr;
        case Value::Kind::Bool:
            return v.AsBool();
        case Value::Kind::Int:
            return v.AsInt();
        // Kept apart from Int so that a value above 9223372036854775807 does not turn negative.
        case Value::Kind::Uint:
            return v.AsUint();
        case Value::Kind::Float:
            return v.AsFloat();
        case Value::Kind::String:
            return v.AsString();
        case Value::Kind::List: {
            base::json::Value a = base::json::Value::array();
            for (const auto& e : v.AsList()) a.push_back(toJSON(e));
            return a;
        }
        case Value::Kind::Map: {
            base::json::Value o = base::json::Value::object();
            for (const auto& e : v.AsMap()) o[e.key] = toJSON(e.value);
            return o;
        }
    }
    return nullptr;
}

// The kind is lost in an env file: null, an empty text and an empty list all give an empty value.
// A list of true and 1.5 becomes true,1.5.
std::string envText(const Value& v) {
    switch (v.kind()) {
        case Value::Kind::Bool:
            return v.AsBool() ? "true" : "false";
        case Value::Kind::Float:
            return FormatFloatShortest(v.AsFloat());
        case Value::Kind::List: {
            std::string out;
            for (size_t i = 0; i < v.AsList().size(); i++) {
                if (i > 0) out += ',';
                out += envText(v.AsList()[i]);
            }
            return out;
        }
        case Value::Kind::Null:
            return {};
        // Integers and texts come here. A map can do so only as a list item, since envLines
        // descends into the others itself.
        default:
            return DisplayText(v);
    }
}

bool plainEnvChar(char c) {
    // The cast matters: isalnum is undefined for the negative values that bytes above 0x7F have
    // where char is signed.
    return std::isalnum(static_cast<unsigned char>(c)) ||
           std::string_view("_./:,@%+=-").find(c) != std::string_view::npos;
}

// Picks the simplest of three forms: a.b stays bare, a b becomes 'a b', and it's $5 becomes "it's
// \$5". An empty text counts as plain and gives NAME= with nothing after it.
std::string envQuote(const std::string& s) {
    if (std::all_of(s.begin(), s.end(), plainEnvChar)) return s;
    if (s.find('\'') == std::string::npos) return "'" + s + "'";
    std::string out = "\"";
    for (char c : s) {
        switch (c) {
            // The backslash itself must be doubled, or a backslash followed by n in the text would
            // look the same as an escaped line break.
            case '\\':
                out += "\\\\";
                break;
            case '"':
                out += "\\\"";
                break;
            case '\n':
                out += "\\n";
                break;
            case '\r':
                out += "\\r";
                break;
            case '$':
                out += "\\$";
                break;
            default:
                out += c;
        }
    }
    return out + "\"";
}

struct EnvLine {
    std::string name;
    // Already quoted by envQuote, so Encode joins it in unchanged.
    std::string value;
    std::string key;  // the key's path, for the errors
};

// What the env-file reader takes as a name: the key must become one, or the line would not read back.
bool envName(std::string_view name) {
    // all_of is true for an empty range, hence the separate test for an empty name.
    return !name.empty() && std::all_of(name.begin(), name.end(), [](char c) {
        return (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '_';
    });
}

// Walks depth first and appends one line per value that is not a map: level inside log has the
// path log.level. An empty map leaves no line. After a failure, lines may hold the entries
// gathered so far.
base::Status envLines(const Value& m, const std::string& prefix, std::vector<EnvLine>& lines) {
    for (const auto& e : m.AsMap()) {
        std::string path = prefix + e.key;
        if (e.value.IsMap()) {
            SV_TRY(envLines(e.value, path + ".", lines));
            continue;
        }
        std::string name = EnvName(path);
        if (!envName(name)) {
            return base::Fail(base::Error("key " + base::Quote(path) + " has no env-file name: " + base::Quote(name) +
                                          " holds other characters than A-Z, 0-9 and _"));
        }
        if (e.value.kind() == Value::Kind::List) {
            // A list is one text split at ",": an item holding one would read back as two.
            for (const auto& item : e.value.AsList()) {
                // The item's text is tested, not its kind, so a nested list of two items is
                // refused too: its own text already holds the joining comma.
                if (envText(item).find(',') != std::string::npos) {
                    return base::Fail(base::Error("key " + base::Quote(path) + " has the list item " +
                                                  base::Quote(envText(item)) +
                                                  ", whose \",\" an env file cannot keep"));
                }
            }
        }
        std::string text = envText(e.value);
        if (text.find('\0') != std::string::npos)
            return base::Fail(base::Error("key " + base::Quote(path) + " holds a NUL byte, which an env file cannot"));
        lines.push_back(EnvLine{std::move(name), envQuote(text), std::move(path)});
    }
    return base::Ok();
}

bool validUTF8(std::string_view s) {
    while (!s.empty()) {
        const auto d = base::utf8::DecodeRune(s);
        // The width tells a bad byte from a genuine U+FFFD in the text, which takes three bytes
        // and is accepted.
        if (d.rune == base::utf8::kRuneError && d.width == 1) return false;
        s.remove_prefix(d.width);
    }
    return true;
}

// YAML and JSON files are UTF-8: their writers would put U+FFFD for a byte that is not, and the text would read back
// as another one.
base::Status checkUTF8(const Value& v, const std::string& path, std::string_view ext) {
    auto refused = [&](const std::string& key) {
        return base::Fail(base::Error("key " + base::Quote(key) + " holds a text that is not UTF-8, which a " +
                                      std::string(ext) + " file cannot keep"));
    };
    switch (v.kind()) {
        case Value::Kind::String:
            if (!validUTF8(v.AsString())) return refused(path);
            return base::Ok();
        case Value::Kind::List:
            // Items get the path of the list itself, so an error names the list and not the
            // position in it.
            for (const auto& e : v.AsList()) SV_TRY(checkUTF8(e, path, ext));
            return base::Ok();
        case Value::Kind::Map:
            for (const auto& e : v.AsMap()) {
                const std::string key = path.empty() ? e.key : path + "." + e.key;
                // Keys are written to the file as well, so they must pass the same test as the
                // values.
                if (!validUTF8(e.key)) return refused(key);
                SV_TRY(checkUTF8(e.value, key, ext));
            }
            return base::Ok();
        default:
            return base::Ok();
    }
}

}  // namespace

// ext is matched exactly, in lower case and without a dot. A tree that is not a map is written as
// an empty one.
base::Result<std::string> Encode(const Value& effective, std::string_view ext) {
    if (ext == "yaml" || ext == "yml" || ext == "json") SV_TRY(checkUTF8(effective, "", ext));
    if (ext == "yaml" || ext == "yml") {
        YAML::Emitter out;
        emitYAML(out, effective.IsMap() ? effective : Value(Value::Map{}));
        if (!out.good()) return base::Fail(base::Error("yaml: " + out.GetLastError()));
        return std::string(out.c_str()) + "\n";
    }
    if (ext == "json") {
        SV_ASSIGN_OR_RETURN(auto text,
                            base::json::EncodeIndent(toJSON(effective.IsMap() ? effective : Value(Value::Map{}))));
        return text + "\n";
    }
    if (ext == "env") {
        std::vector<EnvLine> lines;
        if (effective.IsMap()) SV_TRY(envLines(effective, "", lines));
        // Sorting puts equal names side by side, so comparing neighbours finds every clash. Being
        // stable, it keeps clashing keys in tree order for the message.
        std::stable_sort(lines.begin(), lines.end(), [](const auto& a, const auto& b) { return a.name < b.name; });
        std::string out;
        for (size_t i = 0; i < lines.size(); i++) {
            // "a.b" and "a_b" are one name: the later line would hide the other.
            if (i > 0 && lines[i].name == lines[i - 1].name) {
                return base::Fail(base::Error("keys " + base::Quote(lines[i - 1].key) + " and " +
                                              base::Quote(lines[i].key) + " both have the env-file name " +
                                              base::Quote(lines[i].name)));
            }
            out += lines[i].name + "=" + lines[i].value + "\n";
        }
        return out;
    }
    return base::Fail(base::Error("Unsupported Config Type \"" + std::string(ext) + "\""));
}

// Until the rename, the target keeps its old content whole; a failure up to and including that
// step removes the temporary file and returns an error. Empty data gives an empty file.
base::Status WriteFile(const std::string& path, std::string_view data) {
    // A new private file beside the target, renamed over it: a link or another user's file at the name is
    // replaced, never written through, and the token inside is never readable by others for a moment.
    const auto slash = path.rfind('/');
    // app.yaml gives ".", /app.yaml gives "/", and /etc/sv/app.yaml gives /etc/sv.
    const std::string dir = slash == std::string::npos ? "." : slash == 0 ? "/" : path.substr(0, slash);
    const std::string name = slash == std::string::npos ? path : path.substr(slash + 1);
    // Staying in the target's directory keeps the rename within one directory. mkostemp overwrites
    // the six X in place, so the string must be mutable and holds the real name afterwards.
    std::string tmp =
        (slash == std::string::npos ? std::string() : path.substr(0, slash + 1)) + "." + name + ".tmpXXXXXX";
    const int fd = ::mkostemp(tmp.data(), O_CLOEXEC);
    if (fd < 0) return base::Fail(base::PathError("open", path, errno));
    // err arrives by value, taken from errno before close and unlink can change it.
    auto fail = [&](std::string_view op, const std::string& file, int err) {
        if (fd >= 0) ::close(fd);
        ::unlink(tmp.c_str());
        return base::Fail(base::PathError(op, file, err));
    };
    // Sets the mode exactly, whatever the umask took away at creation.
    if (::fchmod(fd, 0600) != 0) return fail("chmod", tmp, errno);
    size_t done = 0;
    while (done < data.size()) {
        // A write may take less than asked: if 4096 of 10000 bytes go out, the next round starts
        // at offset 4096 with 5904 left.
        ssize_t n = ::write(fd, data.data() + done, data.size() - done);
        if (n < 0) {
            if (errno == EINTR) continue;
            return fail("write", tmp, errno);
        }
        done += static_cast<size_t>(n);
    }
    // The data must be on disk before the name points to it, or a crash after the rename could
    // leave an empty or partial file under the target's name.
    if (::fsync(fd) != 0) return fail("sync", tmp, errno);
    // Does not go through fail, which would close the descriptor again: Linux frees the number
    // even when close reports an error, and another thread may already have it.
    if (::close(fd) != 0) {
        const int err = errno;
        ::unlink(tmp.c_str());
        return base::Fail(base::PathError("close", tmp, err));
    }
    if (::rename(tmp.c_str(), path.c_str()) != 0) {
        const int err = errno;
        ::unlink(tmp.c_str());
        return base::Fail(base::LinkError("rename", tmp, path, err));
    }
    // Syncing the directory makes the rename itself survive a crash. The new file is already in
    // place by now, so a failure here is not reported.
    if (int d = ::open(dir.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC); d >= 0) {
        (void)::fsync(d);
        ::close(d);
    }
    return base::Ok();
}

}  // namespace sv::config
