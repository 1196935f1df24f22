#pragma once
// The shape of a route step: an access step or the handler. Steps never write the answer; the route chain
// writes the status and, on success, the response value as JSON.
#include <exception>
#include <functional>
#include <memory>
#include <optional>
#include <utility>

#include "apiserver/request.h"
#include "base/error.h"
#include "base/json/writer.h"
#include "helpers/json_responder.h"

namespace sv::apiserver {

// Any record with a JSON form, kept until the chain writes it.
class ResponseValue {
public:
    template <typename T>
    static ResponseValue Of(T value) {
        auto held = std::make_shared<const T>(std::move(value));
        return ResponseValue([held]() -> base::json::Value { return base::json::ToValue(*held); });
    }

    // The JSON value; a record that cannot be turned into one is an error.
    [[nodiscard]] base::Result<base::json::Value> ToJSON() const {
        try {
            return toValue_();
        } catch (const std::exception& e) {
            return base::Fail(base::Error(e.what()));
        }
    }

private:
    explicit ResponseValue(std::function<base::json::Value()> fn) : toValue_(std::move(fn)) {}
    std::function<base::json::Value()> toValue_;
};

struct StepResult {
    std::optional<ResponseValue> resp;
    int status = 200;
    std::optional<base::Error> err;
    // A JSON answer written as it is sent, in place of resp.
    std::shared_ptr<helpers::BodySource> stream;
};

// The request passes to the next step.
inline StepResult Pass() { return {}; }
// The request ends here with the status; the error's text goes to the log.
inline StepResult Refuse(int status, base::Error err) { return {std::nullopt, status, std::move(err), nullptr}; }
// The step's answer.
template <typename T>
StepResult Respond(int status, T value) {
    return {ResponseValue::Of(std::move(value)), status, std::nullopt, nullptr};
}
inline StepResult Status(int status) { return {std::nullopt, status, std::nullopt, nullptr}; }
// The step's answer as JSON text that the source writes.
inline StepResult RespondStream(int status, std::shared_ptr<helpers::BodySource> json) {
    return {std::nullopt, status, std::nullopt, std::move(json)};
}

using Middlewares = std::function<StepResult(helpers::ResponseWriter&, Request&)>;

// The caller's user name, written by the identity step and read by the later steps, handlers and statistics.
inline constexpr std::string_view kCallerHeader = "zq-defined-user-uid";

}  // namespace sv::apiserver
