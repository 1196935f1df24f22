#pragma once
// The answer to one request, held until the handler is done: the connection then sends it whole, with its
// length, so a failure before the end can still change the status.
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

    bool HeaderWritten() const { return status_ != 0; }
    // The status sent: 200 when the handler wrote none.
    int Status() const { return status_ == 0 ? 200 : status_; }
    const Headers& Header() const { return headers_; }
    const std::string& Body() const { return body_; }

    // Ends the exchange without an answer: the connection is closed.
    void Abort() { aborted_ = true; }
    bool Aborted() const { return aborted_; }

private:
    Headers headers_;
    std::string body_;
    int status_ = 0;
    bool aborted_ = false;
};

}  // namespace sv::apiserver
