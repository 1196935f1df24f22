#pragma once
// Writes every JSON answer of the API: four-space indent, no trailing line feed.
#include <cstdint>
#include <exception>
#include <memory>
#include <string>
#include <string_view>

#include "base/error.h"
#include "base/json/writer.h"
#include "base/reader.h"

namespace sv::helpers {

// A body too large to hold whole: written piece by piece after the head, its length known before.
class BodySource {
public:
    virtual ~BodySource() = default;
    virtual uint64_t Size() const = 0;
    // Writes exactly Size() bytes; a failure may come after part of them went out.
    [[nodiscard]] virtual base::Status WriteTo(base::Writer& w) = 0;
};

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
    // The whole body from the source; this form appends it through Write.
    virtual base::Status WriteBody(std::shared_ptr<BodySource> body);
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
