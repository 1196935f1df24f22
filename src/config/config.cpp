/*
 * Holds the process's single configuration record and renders it as text for diagnostics. String()
 * gives each section to block, which walks the fields and prints each through the text overload
 * for its type. The section name passed in is both the printed label and the key that secret
 * matches on, so changing it in one place only would print a token unmasked.
 */
#include "config/config.h"

#include "base/duration.h"
#include "base/strings.h"
#include "config/fields.h"
#include "config/strconv.h"

namespace sv::config {

QuarantineConfig& Instance() {
    static QuarantineConfig record;
    return record;
}

namespace {

// These overloads stand before block because, for such types, the template finds only what is
// declared above it.
std::string text(const std::string& v) { return base::Quote(v); }
std::string text(bool v) { return v ? "true" : "false"; }
std::string text(int64_t v) { return std::to_string(v); }
std::string text(double v) { return FormatFloatG(v); }
std::string text(std::chrono::nanoseconds v) { return base::DurationString(v); }
std::string text(const std::vector<std::string>& v) { return base::FormatList(v); }

bool secret(std::string_view section, std::string_view field) {
    return (section == "Server" && field == "RspamdToken") || (section == "Sentry" && field == "Dsn") ||
           (section == "Ostrel" && field == "Token");
}

template <typename S>
void block(std::string& out, std::string_view name, const S& section) {
    out += name;
    out += ": \n\t";
    bool first = true;
    ForEachField(section, [&](std::string_view field, const auto& v) {
        if (!first) out += ' ';
        first = false;
        out += field;
        out += ':';
        if constexpr (std::is_same_v<std::decay_t<decltype(v)>, std::string>) {
            // An empty secret is printed as empty text, so an unset token can be told from a
            // masked one.
            if (secret(name, field) && !v.empty()) {
                out += "\"******\"";
                return;
            }
        }
        out += text(v);
    });
    out += '\n';
}

}  // namespace

std::string QuarantineConfig::String() const {
    std::string out;
    block(out, "Logger", Logger);
    block(out, "Storage", Storage);
    block(out, "Server", Server);
    block(out, "Cleaner", Cleaner);
    block(out, "Stat", Stat);
    block(out, "Sentry", Sentry);
    block(out, "Notifications", Notifications);
    block(out, "Ostrel", Ostrel);
    block(out, "Zavozedi", Zavozedi);
    block(out, "SenderObject", SenderObject);
    block(out, "Environment", Environment);
    block(out, "Runtime", Runtime);
    return out;
}

}  // namespace sv::config
