/*
 * Carries out administrator requests on sender objects and the white list through the models, and
 * owns the verdict chain that answers analysis calls. Each change builds its own model object or
 * record, runs one operation on it under the caller's context and hands back the model's error, so
 * no state passes from one call to the next. HewHTTPAPI has to build the chain first, since the
 * object takes ownership of it.
 */
#include "activitymonitor/http_api.h"

#include "config/config.h"
#include "models/am/constants/constants.h"
#include "models/am/typed_sender_object.h"
#include "models/am/white_black_list.h"

namespace sv::activitymonitor {

namespace am = models::am;
using am::constants::SoType;

void ReadJSON(base::json::Reader& r, WhitelistPostReq& v) { r.Field("type", v.Type).Field("value", v.Value); }
void WriteJSON(base::json::ObjectWriter& w, const WhitelistPostReq& v) {
    w.Field("type", v.Type).Field("value", v.Value);
}
void WriteJSON(base::json::ObjectWriter& w, const WhitelistGetResp& v) {
    w.OmitEmpty("emails", v.Emails).OmitEmpty("domains", v.Domains);
}
void ReadJSON(base::json::Reader& r, SOLimit& v) { r.Field("limit", v.Limit); }

HTTPAPI::HTTPAPI(std::unique_ptr<Zavozedi> analyzer)
    : analyzer_(std::move(analyzer)),
      logger_(log::Instance().With({log::String("component", "activityMonitor.HTTPAPI")})) {}

// A chain that cannot be built yields no HTTPAPI at all, so a caller never holds one without an
// analyzer.
base::Result<std::unique_ptr<HTTPAPI>> HewHTTPAPI() {
    auto z = NewZavozedi(config::Instance().Zavozedi.Plugins);
    if (!z) return base::Fail(z.error());
    return std::make_unique<HTTPAPI>(std::move(*z));
}

VerdictFailure MapVerdictError(const base::Error& err) {
    if (base::Is(err, base::ErrCanceled())) return {499, base::Wrap(err, "zavozedi failed")};
    return {500, err};
}

// The kind and identifier are resolved first, and a failure there returns before any update is
// tried. Errors are not wrapped, which keeps them comparable by identity.
base::Status HTTPAPI::UpdateLimit(const base::Context& ctx, const std::string& soType, const std::string& id,
                                  const SOLimit& limit) const {
    auto so = am::NewTypedSenderObject(soType, id);
    if (!so) return base::Fail(so.error());
    return (*so)->UpdateLimit(ctx, limit.Limit);
}

base::Status HTTPAPI::WhitelistOperation(const base::Context& ctx, const std::string& operation,
                                         const std::string& soType, const std::string& name) const {
    auto rec = am::NewWhitelistRecord(am::constants::SoTypeFromString(soType), name);
    // Fixed for now; from 2030 every new entry would be born expired.
    rec.WithExpirationDate(std::chrono::system_clock::from_time_t(1893456000));
    // The record, expiration date included, is prepared alike for both operations. A word other
    // than these two runs neither Create nor Delete and ends in the error below.
    if (operation == "create") return rec.Create(ctx);
    if (operation == "delete") return rec.Delete(ctx);
    return base::Fail(base::Errorf("unknown wb operation: {}", operation));
}

base::Result<WhitelistGetResp> HTTPAPI::GetWhitelisted(const base::Context& ctx) const {
    auto list = am::GetWhitelistedObjects(ctx);
    if (!list) return base::Fail(list.error());
    WhitelistGetResp resp;
    // Entries of other kinds, such as scripts, are skipped, so the two lists together can be
    // shorter than the white list. Within each list the model's order is kept.
    for (const auto& e : *list) {
        if (e.SoType == SoType::SenderEmail) {
            resp.Emails.push_back(e.SoName);
        } else if (e.SoType == SoType::Domain) {
            resp.Domains.push_back(e.SoName);
        }
    }
    return resp;
}

base::Status HTTPAPI::PostWhitelist(const base::Context& ctx, const std::string& operation,
                                    const std::vector<WhitelistPostReq>& items) const {
    // Holds only the most recent failure. If the first and third of three items fail, both are
    // logged, the second is still applied, and the caller gets the third's error; nothing already
    // applied is undone.
    std::optional<base::Error> last;
    for (const auto& item : items) {
        SoType t{0};
        if (item.Type == "domain") {
            t = SoType::Domain;
        } else if (item.Type == "email") {
            t = SoType::SenderEmail;
        }
        auto rec = am::NewWhitelistRecord(t, item.Value);
        // Starts afresh for each item, so an earlier failure is not logged again against a later
        // one.
        base::Status st = base::Ok();
        if (operation == "add") {
            st = rec.Create(ctx);
        } else if (operation == "remove") {
            st = rec.Delete(ctx);
        }
        if (!st) {
            logger_.Error("whitelist operation failed",
                          {log::String("operation", operation), log::String("objType", item.Type),
                           log::String("value", item.Value), log::Err(st.error())});
            last = st.error();
        }
    }
    if (last) return base::Fail(*last);
    return base::Ok();
}

}  // namespace sv::activitymonitor
