// Weakly typed decoding of the merged settings into the record, with one error line per key that fails.
#include <algorithm>
#include <cctype>

#include "base/duration.h"
#include "base/strings.h"
#include "config/fields.h"
#include "config/loader.h"
#include "config/strconv.h"

namespace sv::config {
namespace {

// The sizes are compared first, so std::equal cannot run past the end of b. The casts are needed
// because tolower is undefined for a negative char.
bool equalFold(std::string_view a, std::string_view b) {
    return a.size() == b.size() && std::equal(a.begin(), a.end(), b.begin(), [](char x, char y) {
               return std::tolower(static_cast<unsigned char>(x)) == std::tolower(static_cast<unsigned char>(y));
           });
}

// The exact key first, then one that differs only in letter case.
const Value* lookup(const Value& m, std::string_view name) {
    // Two passes, so that an exact key wins even when a folded match stands before it: with
    // "level" and then "Level" in the map, "Level" finds the second. If only folded matches exist,
    // the first in map order is taken. The result points into m and is valid only as long as m is.
    for (const auto& e : m.AsMap())
        if (e.key == name) return &e.value;
    for (const auto& e : m.AsMap())
        if (equalFold(e.key, name)) return &e.value;
    return nullptr;
}

// Converts one setting at a time into a member. The type of the member selects the field overload
// at compile time, so a new member type in the record needs an overload here. A failure adds a
// line to errors instead of stopping, which lets one run report every bad key. A null, or a scalar
// that fails, leaves the member as it was.
class Decoder {
public:
    std::vector<std::string> errors;

    void field(const std::string& name, const Value& v, std::string& out) {
        if (!v.IsNull()) toString(name, v, out);
    }

    void field(const std::string& name, const Value& v, bool& out) {
        switch (v.kind()) {
            case Value::Kind::Null:
                return;
            case Value::Kind::Bool:
                out = v.AsBool();
                return;
            case Value::Kind::Int:
                out = v.AsInt() != 0;
                return;
            case Value::Kind::Uint:
                out = v.AsUint() != 0;
                return;
            case Value::Kind::Float:
                out = v.AsFloat() != 0;
                return;
            case Value::Kind::String: {
                // Empty text sets false without reaching ParseBool. This differs from a null,
                // which leaves the member untouched.
                if (v.AsString().empty()) {
                    out = false;
                    return;
                }
                auto b = ParseBool(v.AsString());
                if (b) {
                    out = *b;
                } else {
                    errors.push_back("cannot parse '" + name + "' as bool: " + b.error());
                }
                return;
            }
            default:
                unconvertible(name, "bool", v);
        }
    }

    void field(const std::string& name, const Value& v, int64_t& out) { toInt(name, v, out, "int64"); }

    void field(const std::string& name, const Value& v, double& out) {
        switch (v.kind()) {
            case Value::Kind::Null:
                return;
            case Value::Kind::Bool:
                out = v.AsBool() ? 1 : 0;
                return;
            case Value::Kind::Int:
                out = static_cast<double>(v.AsInt());
                return;
            case Value::Kind::Uint:
                out = static_cast<double>(v.AsUint());
                return;
            case Value::Kind::Float:
                out = v.AsFloat();
                return;
            case Value::Kind::String: {
                auto f = ParseFloat(v.AsString().empty() ? "0" : v.AsString());
                if (f) {
                    out = *f;
                } else {
                    errors.push_back("cannot parse '" + name + "' as float: " + f.error());
                }
                return;
            }
            default:
                unconvertible(name, "float64", v);
        }
    }

    // A duration is a number of nanoseconds, or a duration text.
    void field(const std::string& name, const Value& v, std::chrono::nanoseconds& out) {
        // Text is read only as a duration and a number only as nanoseconds: the number 5000000000
        // is five seconds. Unlike the numeric members, empty text has no shortcut to zero here;
        // ParseDuration decides.
        if (v.kind() == Value::Kind::String) {
            auto d = base::ParseDuration(v.AsString());
            if (d) {
                out = *d;
            } else {
                errors.push_back("error decoding '" + name + "': " + d.error().Text());
            }
            return;
        }
        // Starts from the current value, because toInt leaves n alone on a null or a failure and
        // the line after it writes n back regardless.
        int64_t n = out.count();
        toInt(name, v, n, "time.Duration");
        out = std::chrono::nanoseconds(n);
    }

    void field(const std::string& name, const Value& v, std::vector<std::string>& out) {
        switch (v.kind()) {
            case Value::Kind::Null:
                return;
            case Value::Kind::String: {
                out.clear();
                const std::string& s = v.AsString();
                // Empty text gives an empty list and never reaches Split.
                if (!s.empty()) out = base::Split(s, ',');
                return;
            }
            case Value::Kind::List: {
                // Decoded into a fresh list that replaces the old one whole. Each item goes
                // through the string overload under its own name, such as Logger.OutputPaths[1],
                // so an error points at the item. A null item stays as empty text and keeps its
                // place: "a", null, 3 becomes "a", "", "3".
                std::vector<std::string> items(v.AsList().size());
                for (size_t i = 0; i < items.size(); i++)
                    field(name + "[" + std::to_string(i) + "]", v.AsList()[i], items[i]);
                out = std::move(items);
                return;
            }
            case Value::Kind::Map:
                // An empty map counts as an empty list. One with entries falls through and is
                // refused as item [0] by the string overload; the list of one empty text left
                // behind does no harm, since Decode drops the record on any error.
                if (v.AsMap().empty()) {
                    out.clear();
                    return;
                }
                [[fallthrough]];
            default: {
                // A single value becomes a list of one.
                std::vector<std::string> items(1);
                field(name + "[0]", v, items[0]);
                out = std::move(items);
            }
        }
    }

private:
    void unconvertible(const std::string& name, std::string_view target, const Value& v) {
        errors.push_back("'" + name + "' expected type '" + std::string(target) + "', got unconvertible type '" +
                         std::string(TypeName(v)) + "', value: '" + DisplayText(v) + "'");
    }

    void toString(const std::string& name, const Value& v, std::string& out) {
        switch (v.kind()) {
            case Value::Kind::String:
                out = v.AsString();
                return;
            case Value::Kind::Bool:
                // A boolean becomes "1" or "0" in a string member, not "true" or "false".
                out = v.AsBool() ? "1" : "0";
                return;
            case Value::Kind::Int:
                out = std::to_string(v.AsInt());
                return;
            case Value::Kind::Uint:
                out = std::to_string(v.AsUint());
                return;
            case Value::Kind::Float:
                out = FormatFloatFixed(v.AsFloat());
                return;
            case Value::Kind::Null:
                return;
            default:
                unconvertible(name, "string", v);
        }
    }

    // Shared by the integer and duration members. The target name appears only in the message for
    // values of an unconvertible kind; parse and range failures say "int" for both.
    void toInt(const std::string& name, const Value& v, int64_t& out, std::string_view target) {
        switch (v.kind()) {
            case Value::Kind::Null:
                return;
            case Value::Kind::Bool:
                out = v.AsBool() ? 1 : 0;
                return;
            case Value::Kind::Int:
                out = v.AsInt();
                return;
            case Value::Kind::Uint: {
                // Only a number above the signed range is kept unsigned: refused as the same digits as text are.
                auto i = ParseInt(std::to_string(v.AsUint()));
                if (i) {
                    out = *i;
                } else {
                    errors.push_back("cannot parse '" + name + "' as int: " + i.error());
                }
                return;
            }
            case Value::Kind::Float:
                // The range is tested before the conversion because turning a floating value that
                // does not fit into an integer is undefined in C++.
                if (!FitsInt(v.AsFloat())) {
                    errors.push_back("cannot parse '" + name + "' as int: value " + DisplayText(v) + " out of range");
                    return;
                }
                out = TruncateToInt(v.AsFloat());
                return;
            case Value::Kind::String: {
                // Empty text reads as zero, while a null would keep the value the member already
                // has.
                auto i = ParseInt(v.AsString().empty() ? "0" : v.AsString());
                if (i) {
                    out = *i;
                } else {
                    errors.push_back("cannot parse '" + name + "' as int: " + i.error());
                }
                return;
            }
            default:
                unconvertible(name, target, v);
        }
    }
};

}  // namespace

// Fills a new record by asking the settings for each known section and field, so a key that
// matches no field is ignored without an error. Settings that are not a map give the zero record.
// The caller gets either a record in which every key given was converted, or one error listing all
// failures, never a partly decoded record.
base::Result<QuarantineConfig> Decode(const Value& settings) {
    QuarantineConfig c;
    if (!settings.IsMap()) return c;
    Decoder d;
    ForEachSection(c, [&](std::string_view sectionName, auto& section) {
        const Value* sv = lookup(settings, sectionName);
        // An absent section and a null one are treated alike: its members keep their zero values.
        if (sv == nullptr || sv->IsNull()) return;
        if (!sv->IsMap()) {
            // A section of the wrong kind costs one error line, and its fields are not tried.
            d.errors.push_back("'" + std::string(sectionName) + "' expected a map, got '" + std::string(KindName(*sv)) +
                               "'");
            return;
        }
        ForEachField(section, [&](std::string_view fieldName, auto& member) {
            const Value* fv = lookup(*sv, fieldName);
            // An absent key is skipped here, so the member keeps its default. The full name, such
            // as Cleaner.TTLHours, is built for the error lines.
            if (fv != nullptr) d.field(std::string(sectionName) + "." + std::string(fieldName), *fv, member);
        });
    });
    if (d.errors.empty()) return c;
    std::vector<std::string> points;
    for (const auto& e : d.errors) points.push_back("* " + e);
    // Sorted by text, so the message does not depend on the order in which sections and fields are
    // visited.
    std::sort(points.begin(), points.end());
    std::string text = std::to_string(points.size()) + " error(s) decoding:\n\n";
    for (size_t i = 0; i < points.size(); i++) {
        if (i > 0) text += '\n';
        text += points[i];
    }
    return base::Fail(base::Error(text));
}

// Tests rules that conversion cannot see, within a section or between two. It gathers every broken
// rule rather than stopping at the first, and an empty result means all of them hold. The record
// is only read. The root directories are compared as plain text, so "/data" and "/data/" count as
// different.
std::vector<std::string> Check(const QuarantineConfig& c) {
    std::vector<std::string> failed;
    if (c.Storage.RootDir != c.Cleaner.RootDir)
        failed.emplace_back("storage root dir and cleaner root dir must be the same");
    if (c.Sentry.Enabled && c.Sentry.Dsn.empty()) failed.emplace_back("sentry enabled but 'dsn' is missing");
    if (c.Cleaner.TTLHours < 24) failed.emplace_back("cleaner TTL must be greater than 24 hours");
    return failed;
}

}  // namespace sv::config
