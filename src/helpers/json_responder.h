#pragma once
// Writes every JSON answer of the API: four-space indent, no trailing line feed.
#include <exception>
#include <string>
#include <string_view>

#include "base/error.h"
#include "base/json/writer.h"

namespace sv::helpers {

// The part of an HTTP response that the responder needs; the API server's connection implements it.
class ResponseWriter {
public:
    virtual ~ResponseWriter() = default;
    // Header changes after the status went out have no effect.
    virtual void SetHeader(std::string_view name, std::string_view value) = 0;
    virtual void DelHeader(std::string_view name) = 0;
    // Sends the status line and the headers; later calls do nothing.
    virtual void WriteHeader(int status) = 0;
    // Appends to the body, sending status 200 first when no status went out yet.
    virtual base::Status Write(std::string_view data) = 0;
};

class JsonResponder {
public:
    explicit JsonResponder(ResponseWriter& w) : w_(&w) {}

    template <typename T>
    base::Result<std::string> Encode(const T& value) const {
        try {
            return base::json::MarshalIndent(value);
        } catch (const std::exception& e) {
            return base::Fail(base::Error(e.what()));
        }
    }

    // The value's JSON as the body. An encoding failure is reported, logged ("error encoding response") and
    // answered with the plain-text 500 reply; a failed write is logged ("error writing response").
    template <typename T>
    void Write(const T& value) {
        WriteEncoded(Encode(value));
    }
    void WriteEncoded(const base::Result<std::string>& encoded);

private:
    ResponseWriter* w_;
};

inline JsonResponder NewJsonResponder(ResponseWriter& w) { return JsonResponder(w); }

}  // namespace sv::helpers
