#pragma once
// The activity monitor as the API server sees it: the verdict chain and the administrator's changes.
#include <memory>
#include <string>
#include <vector>

#include "activitymonitor/zavozedi.h"
#include "base/json/reader.h"
#include "base/json/writer.h"
#include "log/log.h"

namespace sv::activitymonitor {

// One item of a white-list list change: "type" is "email" or "domain".
struct WhitelistPostReq {
    std::string Type;
    std::string Value;
};
void ReadJSON(base::json::Reader& r, WhitelistPostReq& v);
void WriteJSON(base::json::ObjectWriter& w, const WhitelistPostReq& v);

// "emails" and "domains", each left out when empty.
struct WhitelistGetResp {
    std::vector<std::string> Emails;
    std::vector<std::string> Domains;
};
void WriteJSON(base::json::ObjectWriter& w, const WhitelistGetResp& v);

// The body of a limit change.
struct SOLimit {
    int64_t Limit = 0;
};
void ReadJSON(base::json::Reader& r, SOLimit& v);

class HTTPAPI {
public:
    explicit HTTPAPI(std::unique_ptr<Zavozedi> analyzer);

    [[nodiscard]] base::Result<zavozedi::models::ZavozediResponse> Analyze(
        const base::Context& ctx, const zavozedi::models::ZavozediReq& req) const {
        return analyzer_->Analyze(ctx, req);
    }
    // The model's errors pass unchanged (ErrUnknownSenderObjectType, ErrSenderObjectDoesNotExist by identity).
    [[nodiscard]] base::Status UpdateLimit(const base::Context& ctx, const std::string& soType, const std::string& id,
                                           const SOLimit& limit) const;
    // "create" or "delete" the white-list entry of kind and name; else "unknown wb operation: %s".
    [[nodiscard]] base::Status WhitelistOperation(const base::Context& ctx, const std::string& operation,
                                                  const std::string& soType, const std::string& name) const;
    [[nodiscard]] base::Result<WhitelistGetResp> GetWhitelisted(const base::Context& ctx) const;
    // "add" or "remove" each item in turn; a failure is logged and the loop goes on; the last failure is returned.
    [[nodiscard]] base::Status PostWhitelist(const base::Context& ctx, const std::string& operation,
                                             const std::vector<WhitelistPostReq>& items) const;

    const Zavozedi& Analyzer() const { return *analyzer_; }

private:
    std::unique_ptr<Zavozedi> analyzer_;
    log::Logger logger_;
};

// How the verdict route answers a failed analysis: 499 with "zavozedi failed: %w" when the request's context was
// cancelled (the spam filter gave up), else 500 with the error as it is, an expired deadline included.
struct VerdictFailure {
    int status;
    base::Error err;
};
VerdictFailure MapVerdictError(const base::Error& err);

// Builds the chain from Zavozedi.Plugins of the configuration; its error is returned unchanged.
[[nodiscard]] base::Result<std::unique_ptr<HTTPAPI>> HewHTTPAPI();

}  // namespace sv::activitymonitor
