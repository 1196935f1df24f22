#include "sentry/event.h"

#include <fmt/format.h>

#include <algorithm>
#include <array>
#include <cctype>
#include <ctime>
#include <nlohmann/json.hpp>
#include <random>

#include "base/json/writer.h"
#include "base/strings.h"
#include "base/thread_annotations.h"

namespace sv::sentry {

namespace {

std::string isoTime(std::chrono::system_clock::time_point t) {
    auto us = std::chrono::duration_cast<std::chrono::microseconds>(t.time_since_epoch()).count();
    std::time_t secs = static_cast<std::time_t>(us / 1000000);
    long frac = static_cast<long>(us % 1000000);
    if (frac < 0) {
        frac += 1000000;
        --secs;
    }
    std::tm tm{};
    gmtime_r(&secs, &tm);
    return fmt::format("{:04}-{:02}-{:02}T{:02}:{:02}:{:02}.{:06}Z", tm.tm_year + 1900, tm.tm_mon + 1, tm.tm_mday,
                       tm.tm_hour, tm.tm_min, tm.tm_sec, frac);
}

}  // namespace

bool IsSecretHeader(std::string_view name) {
    static constexpr std::array<std::string_view, 5> kExact = {"authorization", "proxy-authorization", "cookie",
                                                               "set-cookie", "x-api-key"};
    static constexpr std::array<std::string_view, 4> kParts = {"token", "secret", "password", "auth"};
    std::string n = base::AsciiLower(name);
    if (std::ranges::find(kExact, n) != kExact.end()) return true;
    return std::ranges::any_of(kParts, [&](std::string_view p) { return n.find(p) != std::string::npos; });
}

void SanitizeRequest(RequestData& request) {
    std::erase_if(request.headers, [](const auto& h) { return IsSecretHeader(h.first); });
}

std::string NewEventID() {
    static base::Mutex mu;  // guards gen: any thread makes events
    static std::mt19937_64 gen{std::random_device{}()};
    uint64_t a, b;
    {
        base::MutexLock lock(mu);
        a = gen();
        b = gen();
    }
    // A version-4 UUID without its dashes.
    a = (a & 0xffffffffffff0fffULL) | 0x0000000000004000ULL;
    b = (b & 0x3fffffffffffffffULL) | 0x8000000000000000ULL;
    return fmt::format("{:016x}{:016x}", a, b);
}

std::string LevelName(Level level) {
    switch (level) {
        case Level::Debug:
            return "debug";
        case Level::Info:
            return "info";
        case Level::Warning:
            return "warning";
        case Level::Error:
            return "error";
        case Level::Fatal:
            return "fatal";
    }
    return "error";
}

nlohmann::ordered_json EventJSON(const Event& ev) {
    nlohmann::ordered_json j;
    j["event_id"] = ev.eventID;
    j["timestamp"] = isoTime(ev.timestamp);
    j["level"] = LevelName(ev.level);
    j["platform"] = ev.platform;
    if (!ev.serverName.empty()) j["server_name"] = ev.serverName;
    if (!ev.release.empty()) j["release"] = ev.release;
    if (!ev.environment.empty()) j["environment"] = ev.environment;
    if (!ev.message.empty()) j["message"] = {{"formatted", ev.message}};
    if (!ev.exception.empty()) {
        auto values = nlohmann::ordered_json::array();
        for (const auto& e : ev.exception) values.push_back({{"type", e.type}, {"value", e.value}});
        j["exception"] = {{"values", std::move(values)}};
    }
    if (!ev.tags.empty()) {
        auto tags = nlohmann::ordered_json::object();
        for (const auto& [k, v] : ev.tags) tags[k] = v;
        j["tags"] = std::move(tags);
    }
    if (!ev.fingerprint.empty()) j["fingerprint"] = ev.fingerprint;
    if (ev.request) {
        const RequestData& r = *ev.request;
        nlohmann::ordered_json req = nlohmann::ordered_json::object();
        if (!r.url.empty()) req["url"] = r.url;
        if (!r.method.empty()) req["method"] = r.method;
        if (!r.queryString.empty()) req["query_string"] = r.queryString;
        if (!r.data.empty()) req["data"] = r.data;
        if (!r.headers.empty()) {
            auto headers = nlohmann::ordered_json::object();
            for (const auto& [k, v] : r.headers) {
                if (headers.contains(k)) {
                    headers[k] = headers[k].get<std::string>() + ", " + v;
                } else {
                    headers[k] = v;
                }
            }
            req["headers"] = std::move(headers);
        }
        if (!r.env.empty()) {
            auto env = nlohmann::ordered_json::object();
            for (const auto& [k, v] : r.env) env[k] = v;
            req["env"] = std::move(env);
        }
        j["request"] = std::move(req);
    }
    if (!ev.extra.empty()) {
        auto extra = nlohmann::ordered_json::object();
        for (const auto& [k, v] : ev.extra) extra[k] = v;
        j["extra"] = std::move(extra);
    }
    return j;
}

base::Result<std::string> BuildEnvelope(const Event& ev, std::chrono::system_clock::time_point sentAt) {
    SV_ASSIGN_OR_RETURN(auto payload, base::json::Encode(EventJSON(ev)));
    nlohmann::ordered_json head = {{"event_id", ev.eventID}, {"sent_at", isoTime(sentAt)}};
    nlohmann::ordered_json item = {{"type", "event"}, {"length", payload.size()}};
    auto headText = base::json::Encode(head);
    auto itemText = base::json::Encode(item);
    if (!headText) return base::Fail(headText.error());
    if (!itemText) return base::Fail(itemText.error());
    return *headText + "\n" + *itemText + "\n" + payload + "\n";
}

}  // namespace sv::sentry
