#pragma once
// One report as the collection service receives it, and the envelope that carries it.
#include <chrono>
#include <map>
#include <nlohmann/json_fwd.hpp>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "base/error.h"

namespace sv::sentry {

enum class Level { Debug, Info, Warning, Error, Fatal };

// The HTTP request an event happened in.
struct RequestData {
    std::string url;
    std::string method;
    std::string queryString;
    std::string data;  // the body as read, possibly cut
    std::vector<std::pair<std::string, std::string>> headers;
    std::map<std::string, std::string> env;  // e.g. REMOTE_ADDR
};

struct ExceptionValue {
    std::string type;
    std::string value;
};

struct Event {
    std::string eventID;  // 32 lower-case hex digits
    std::chrono::system_clock::time_point timestamp{};
    Level level = Level::Error;
    std::string platform = "native";
    std::string serverName;
    std::string release;
    std::string environment;
    std::string message;
    // Oldest cause first, the reported error last.
    std::vector<ExceptionValue> exception;
    std::map<std::string, std::string> tags;
    std::vector<std::string> fingerprint;
    std::optional<RequestData> request;
    std::map<std::string, std::string> extra;
};

// Headers that never leave the process: credentials and anything named like one.
bool IsSecretHeader(std::string_view name);
// Drops the secret headers; multiple values of one name are kept in order.
void SanitizeRequest(RequestData& request);

std::string NewEventID();
std::string LevelName(Level level);
nlohmann::ordered_json EventJSON(const Event& event);
// The envelope body: its header line, the item header line and the event, each ending in "\n".
base::Result<std::string> BuildEnvelope(const Event& event, std::chrono::system_clock::time_point sentAt);

}  // namespace sv::sentry
