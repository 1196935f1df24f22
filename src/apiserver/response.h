#pragma once
// The answer to one request, held until the handler is done: the connection then sends it whole, with its
// length, so a failure before the end can still change the status. A large body is a source instead, written
// as it is sent.
#include <cstdint>
#include <memory>
#include <string>
#include <string_view>

#include "apiserver/headers.h"
#include "base/error.h"
#include "helpers/json_responder.h"

namespace sv::apiserver {

class Response final : public helpers::ResponseWriter {
public:
    // Header changes after WriteHeader have no effect, as on the wire.
    void SetHeader(std::string_view name, std::string_view value) override;
    void DelHeader(std::string_view name) override;
    void AddHeader(std::string_view name, std::string_view value);
    // The first status wins.
    void WriteHeader(int status) override;
    base::Status Write(std::string_view data) override;
    // Write, taking the text as the body when none was written yet (an answer held once, not twice).
    base::Status WriteOwned(std::string data);
    // The body comes from the source as the connection sends it; none may be written before or after.
    base::Status WriteBody(std::shared_ptr<helpers::BodySource> body) override;

    bool HeaderWritten() const { return status_ != 0; }
    // The status sent: 200 when the handler wrote none.
    int Status() const { return status_ == 0 ? 200 : status_; }
    const Headers& Header() const { return headers_; }
    // The body held (empty with a source).
    const std::string& Body() const { return body_; }
    const std::shared_ptr<helpers::BodySource>& BodySource() const { return source_; }
    uint64_t BodySize() const { return source_ ? source_->Size() : body_.size(); }

    // Ends the exchange without an answer: the connection is closed.
    void Abort() { aborted_ = true; }
    bool Aborted() const { return aborted_; }

private:
    Headers headers_;
    std::string body_;
    std::shared_ptr<helpers::BodySource> source_;
    int status_ = 0;
    bool aborted_ = false;
};

}  // namespace sv::apiserver
