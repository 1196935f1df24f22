// Root's account settings, the server defaults, the incoming-filtration statistics and switch, the spam filter's
// attachment setting and the list of local users; an account reads its own incoming statistics.
#include <charconv>

#include "apiserver/account_settings.h"
#include "apiserver/api_http_server.h"
#include "apiserver/util/parse.h"
#include "base/json/first_value.h"
#include "base/query.h"
#include "base/strings.h"
#include "models/errors.h"
#include "models/incoming/config_manager.h"
#include "sentry/sentry.h"
#include "users/unix_users.h"

namespace sv::apiserver {

namespace {

// Collects the stream in pieces of up to 16384 bytes. The end may show as an EOF error or as a
// read of zero bytes, and both return the text so far; another error discards it.
base::Result<std::string> readAll(base::Reader& in) {
    std::string out;
    char buf[16384];
    for (;;) {
        auto n = in.Read(buf, sizeof buf);
        if (!n) {
            if (n.error().SameAs(base::ErrEOF())) return out;
            return base::Fail(n.error());
        }
        if (*n == 0) return out;
        out.append(buf, *n);
    }
}

Setting settingOf(int64_t value, bool isDefault) { return Setting{value, isDefault}; }

// Upsert, answered as the account PUT and the reset answer it.
StepResult upsertAccount(models::Account account, const models::SentFields& sent) {
    // A copy, so the name in the error text does not depend on what Upsert does to the account.
    const std::string name = account.Name;
    auto stored = account.Upsert(sent);
    if (!stored) {
        sentry::CaptureException(stored.error());
        return Refuse(500, base::Errorf("failed to update account {}: {}", Logged(name), stored.error()));
    }
    // Answers with the record Upsert returned, not the one passed in, so the caller sees the
    // values and default flags as they stand after the write.
    return Respond(200, toNewAccount(*stored));
}

}  // namespace

// ---- records ----

void WriteJSON(base::json::ObjectWriter& w, const Setting& s) { w.Field("value", s.Value).Field("default", s.Default); }

void WriteJSON(base::json::ObjectWriter& w, const AccountSettings& a) {
    // releases_limit is written in every case; the other keys go through OmitEmpty and may be left
    // out.
    w.OmitEmpty("name", a.Name)
        .OmitEmpty("used_bytes_out", a.UsedBytesOut)
        .OmitEmpty("used_bytes_in", a.UsedBytesIn)
        .OmitEmpty("limit_bytes", a.LimitBytes)
        .Field("releases_limit", a.ReleasesLimit)
        .OmitEmpty("incoming_filtration_enabled", a.IncomingFiltrationEnabled);
}

void WriteJSON(base::json::ObjectWriter& w, const AccountSettingsResponse& r) {
    w.Field("items", r.Items).Field("max_count", r.MaxCount);
}

// A key that is not in the body leaves its field empty, which decodeAccountSettingsBody takes as
// "not sent".
void ReadJSON(base::json::Reader& r, putAccountSettingsReq& req) {
    r.Field("limit_bytes", req.LimitBytes)
        .Field("releases_limit", req.ReleasesLimit)
        .Field("incoming_filtration_enabled", req.IncomingFiltrationEnabled);
}

void WriteJSON(base::json::ObjectWriter& w, const AccountIncomingStatsResponse& r) {
    w.Field("account", r.Account).Field("items", r.Items).Field("max_count", r.MaxCount);
}

void WriteJSON(base::json::ObjectWriter& w, const ServerIncomingStatsResponse& r) {
    w.Field("items", r.Items).Field("max_count", r.MaxCount);
}

void WriteJSON(base::json::ObjectWriter& w, const IsIncomingEnabledResponse& r) { w.Field("is_enabled", r.IsEnabled); }

void WriteJSON(base::json::ObjectWriter& w, const UnixUsersResponse& r) { w.Field("items", r.Items); }

// Pairs each of the three settings with the flag saying whether it is the default, so a client can
// tell an account's own limit from an equal one taken from the server defaults.
AccountSettings toNewAccount(const models::Account& a) {
    AccountSettings s;
    s.Name = a.Name;
    s.UsedBytesOut = a.UsedBytesOut;
    s.UsedBytesIn = a.UsedBytesIn;
    s.LimitBytes = settingOf(a.LimitBytes, a.IsDefaultLimitBytes);
    s.ReleasesLimit = settingOf(a.ReleasesLimit, a.IsDefaultReleasesLimit);
    s.IncomingFiltrationEnabled = settingOf(a.IncomingFiltrationEnabled, a.IsDefaultIncomingFiltration);
    return s;
}

// Empty in, empty out. The two handlers that call this pass a result they have already checked,
// which is why they may dereference what comes back.
std::optional<AccountSettingsResponse> toNewAccountResponse(const std::optional<models::AccountResponse>& r) {
    if (!r) return std::nullopt;
    AccountSettingsResponse out;
    out.Items.reserve(r->Items.size());
    for (const auto& a : r->Items) out.Items.push_back(toNewAccount(a));
    out.MaxCount = r->MaxCount;
    return out;
}

// ---- bodies ----

base::Result<AccountUpdate> decodeAccountSettingsBody(std::string_view body, std::string accountName) {
    putAccountSettingsReq req;
    SV_TRY(base::json::Unmarshal(body, req));
    AccountUpdate u;
    // The name comes from the caller, which takes it from the route; the request record has no
    // name key, so a body cannot redirect the update to another account.
    u.account.Name = std::move(accountName);
    // Presence decides, not the value: {"limit_bytes": 0} sets the limit to 0 and puts only that
    // setting's name into `sent`. The other two fields keep what a new Account holds, and `sent`
    // is what tells Upsert that they were not given.
    if (req.LimitBytes) {
        u.account.LimitBytes = *req.LimitBytes;
        u.sent.emplace(models::kSettingLimitBytes);
    }
    if (req.ReleasesLimit) {
        u.account.ReleasesLimit = *req.ReleasesLimit;
        u.sent.emplace(models::kSettingReleasesLimit);
    }
    if (req.IncomingFiltrationEnabled) {
        u.account.IncomingFiltrationEnabled = *req.IncomingFiltrationEnabled;
        u.sent.emplace(models::kSettingIncomingFiltrationEnabled);
    }
    return u;
}

// Checks the whole list before handing it back, so one bad entry refuses the request before
// updateDefaultSettings has changed anything. The first bad entry decides the error.
base::Result<models::AccountDefaultSettings> decodeDefaultSettingsBody(std::string_view body,
                                                                       const log::Logger& logger) {
    models::AccountDefaultSettings req;
    if (auto st = base::json::Unmarshal(body, req); !st) {
        logger.Debug("request data", {log::String("data", std::string(body))});
        return base::Fail(base::Errorf("failed to unmarshal body: {}", st.error()));
    }
    if (req.Settings.empty()) return base::Fail(models::ErrSettingsAreEmpty());
    for (const auto& s : req.Settings) {
        if (!s.IsSupported()) return base::Fail(base::Errorf("undefined setting '{}'", s.Setting));
        // -1 on an account means "take the default"; as the default itself it would put every account over its
        // quota (the cleaner deletes all it holds) or over its release limit.
        const bool noDefault = s.Setting == models::kSettingLimitBytes || s.Setting == models::kSettingReleasesLimit;
        // For the two limits 0 passes and -1 is refused, since -1 < 0. For another supported
        // setting -1 passes, since -1 < -1 is false, and -2 is refused.
        if (s.IntValue < (noDefault ? 0 : -1)) {
            return base::Fail(
                base::Errorf("setting {} has vallue {} (less than zero)", base::Quote(s.Setting), s.IntValue));
        }
    }
    return req;
}

// The caller answers each failure from here with 400, a failed read included, whereas
// createAccountSettings answers a failed read with 500.
base::Result<models::AccountDefaultSettings> validateDefaultSettingsRequest(Request& r, const log::Logger& logger) {
    if (r.body == nullptr) return base::Fail(base::Error("missing body"));
    auto body = readAll(*r.body);
    if (!body) {
        sentry::CaptureException(body.error());
        return base::Fail(base::Errorf("failed to read body: {}", body.error()));
    }
    return decodeDefaultSettingsBody(*body, logger);
}

base::Result<rspamd::stat::FilteringSettings> bindFilteringSettings(std::string_view contentType,
                                                                    std::string_view body) {
    // Drops parameters: "application/json; charset=utf-8" becomes "application/json". Without a
    // ';' find returns npos, and substr then keeps the whole text.
    std::string_view type = contentType.substr(0, contentType.find(';'));
    type = base::TrimSpace(type);
    if (type != "application/json" && type != "text/javascript") {
        return base::Fail(base::Error("code=415, message=Unsupported Media Type"));
    }
    if (body.empty()) return base::Fail(base::Error("code=400, message=Request body can't be empty"));
    rspamd::stat::FilteringSettings fs;
    SV_TRY(base::json::UnmarshalFirst(body, fs));
    // Bind works on the decoded record, so it must follow the decoding; its error refuses the body
    // just as a decoding error does.
    SV_TRY(fs.Bind());
    return fs;
}

// Reads an optional sign and decimal digits into 64 bits, with 7 for an empty text. "+14" gives 14
// and "-3" gives -3, while "7d", " 7" and a lone "-" are invalid syntax.
base::Result<int64_t> parseSinceDays(std::string_view value) {
    if (value.empty()) return 7;
    std::string_view digits = value;
    bool negative = false;
    if (digits.front() == '+' || digits.front() == '-') {
        negative = digits.front() == '-';
        digits.remove_prefix(1);
    }
    bool ok = !digits.empty();
    // Tested ahead of from_chars so that the two errors stay apart: once only digits are left, a
    // failed conversion can only mean a number too large for 64 bits.
    for (char c : digits) ok = ok && c >= '0' && c <= '9';
    if (!ok) return base::Fail(base::Errorf("strconv.Atoi: parsing {}: invalid syntax", base::Quote(Logged(value))));
    uint64_t magnitude = 0;
    auto [ptr, ec] = std::from_chars(digits.data(), digits.data() + digits.size(), magnitude);
    // The negative side reaches one further: -9223372036854775808 is accepted, 9223372036854775808
    // is out of range.
    const uint64_t limit = negative ? uint64_t{1} << 63 : (uint64_t{1} << 63) - 1;
    if (ec != std::errc() || ptr != digits.data() + digits.size() || magnitude > limit) {
        return base::Fail(base::Errorf("strconv.Atoi: parsing {}: value out of range", base::Quote(Logged(value))));
    }
    // The subtraction is unsigned, where wrapping is defined. For a magnitude of 2^63 it yields
    // 2^63 again, which converts to the smallest int64_t; negating that as a signed number would
    // overflow.
    return negative ? static_cast<int64_t>(0 - magnitude) : static_cast<int64_t>(magnitude);
}

// ---- handlers ----

StepResult APIHTTPServer::getAccountSettings(helpers::ResponseWriter&, Request& r) {
    const std::string& name = r.Param("accountName");
    models::AccountParams p;
    p.AccountName = name;
    auto found = p.Select();
    if (!found) {
        sentry::CaptureException(found.error());
        return Refuse(500, base::Errorf("failed to getEmail account {}: {}", Logged(name), found.error()));
    }
    // An account without a record is no error: the answer is 200 without a settings list, not 404.
    if (found->Items.empty()) return Status(200);
    // One name must match one account. A second match is reported and refused instead of answering
    // with either of them.
    if (found->Items.size() > 1) {
        auto err = base::Errorf("there are more then one account with name {}", name);
        sentry::CaptureException(err);
        return Refuse(500, std::move(err));
    }
    return Respond(200, *toNewAccountResponse(std::move(*found)));
}

// Hands the query's filters, order and page to Select. A number that does not parse has no error
// branch here: the helpers get the key's name and the logger, and the search goes on with what
// they return.
StepResult APIHTTPServer::searchAccounts(helpers::ResponseWriter&, Request& r) {
    const auto q = base::ParseQuery(r.rawQuery);
    models::AccountParams p;
    p.IsSearch = true;
    p.AccountName = q.Get("account_name");
    p.State = q.Get("state");
    p.LimitBytes = util::ParseInt64(q.Get("limit_bytes"), "limit_bytes", logger_);
    p.LimitType = q.Get("limit_type");
    p.Used = util::ParseInt64(q.Get("used"), "used", logger_);
    p.UsedIn = util::ParseInt64(q.Get("used_in"), "used_in", logger_);
    p.UsedType = q.Get("used_type");
    p.Limit = util::ParseInt(q.Get("limit"), "limit", logger_);
    p.Offset = util::ParseInt(q.Get("offset"), "offset", logger_);
    p.OrderBy = q.Get("order_by");
    auto found = p.Select();
    if (!found) {
        sentry::CaptureException(found.error());
        return Refuse(500, base::Errorf("failed to select emails: {}", found.error()));
    }
    return Respond(200, *toNewAccountResponse(std::move(*found)));
}

StepResult APIHTTPServer::createAccountSettings(helpers::ResponseWriter&, Request& r) {
    // Must come before the read, which dereferences the body.
    if (r.body == nullptr) return Refuse(400, base::Error("missing body"));
    auto body = readAll(*r.body);
    if (!body) {
        sentry::CaptureException(body.error());
        return Refuse(500, base::Errorf("failed to read body: {}", body.error()));
    }
    auto update = decodeAccountSettingsBody(*body, r.Param("accountName"));
    // A body that does not decode is the client's 400; a failed read above and a failed upsert
    // below are 500.
    if (!update) return Refuse(400, base::Errorf("failed to unmarshal body: {}", update.error()));
    return upsertAccount(std::move(update->account), update->sent);
}

// Resets by writing -1, "take the default", into the three settings instead of deleting the
// record, and answers with the resulting settings as the PUT does.
StepResult APIHTTPServer::resetAccountSettings(helpers::ResponseWriter&, Request& r) {
    models::Account a;
    a.Name = r.Param("accountName");
    a.LimitBytes = -1;
    a.ReleasesLimit = -1;
    a.IncomingFiltrationEnabled = -1;
    // The three names have to be listed, because Upsert learns from this set which fields were
    // given; a setting added to the reset needs both its -1 and its name here.
    const models::SentFields all = {std::string(models::kSettingLimitBytes), std::string(models::kSettingReleasesLimit),
                                    std::string(models::kSettingIncomingFiltrationEnabled)};
    return upsertAccount(std::move(a), all);
}

// Goes through Delete, not through an upsert as the reset does, so there is no record to return
// and success is a bare 200.
StepResult APIHTTPServer::removeAccountSettings(helpers::ResponseWriter&, Request& r) {
    models::Account a;
    a.Name = r.Param("accountName");
    if (auto st = a.Delete(); !st) {
        sentry::CaptureException(st.error());
        return Refuse(500, base::Errorf("failed to delete account {}: {}", a.Name, st.error()));
    }
    return Status(200);
}

StepResult APIHTTPServer::getDefaultSettings(helpers::ResponseWriter&, Request&) {
    models::AccountDefaultSettings out;
    // Taken from the same shared object that updateDefaultSettings updates.
    out.Settings = models::CachedAccountDefaults().GetAll();
    return Respond(200, std::move(out));
}

StepResult APIHTTPServer::updateDefaultSettings(helpers::ResponseWriter&, Request& r) {
    auto req = validateDefaultSettingsRequest(r, logger_);
    if (!req) return Refuse(400, req.error());
    // The answer is the list as it was sent; Update re-reads the table for the cache only.
    if (auto st = models::CachedAccountDefaults().Update(*req); !st) {
        return Refuse(500, base::Errorf("failed to update default settings: {}", st.error()));
    }
    return Respond(200, std::move(*req));
}

StepResult APIHTTPServer::getRspamdIncomingStats(helpers::ResponseWriter&, Request& r) {
    const auto q = base::ParseQuery(r.rawQuery);
    // Only the exact text "true" switches the domains on; "1", "True" or a missing key leave them
    // off.
    const bool withDomains = q.Get("with_domains") == "true";
    // Parsed ahead of the statistics query, so a malformed number costs a 400 and no query.
    auto days = parseSinceDays(q.Get("since_days"));
    if (!days) {
        sentry::CaptureException(days.error());
        return Refuse(400, days.error());
    }
    const std::string& account = r.Param("accountName");
    // The third argument is the split by account, which the server-wide handler takes from its
    // query; it is off here, where one account is named.
    auto stats = models::GetDailyStats(*days, withDomains, false, account);
    if (!stats) {
        sentry::CaptureException(stats.error());
        return Refuse(500, stats.error());
    }
    return Respond(200, AccountIncomingStatsResponse{account, std::move(*stats), *days});
}

StepResult APIHTTPServer::getServerRspamdIncomingStats(helpers::ResponseWriter&, Request& r) {
    const auto q = base::ParseQuery(r.rawQuery);
    const bool withAccounts = q.Get("with_accounts") == "true";
    auto days = parseSinceDays(q.Get("since_days"));
    if (!days) {
        sentry::LogErrorAndCaptureException(logger_, "failed to parse since_days", days.error());
        return Refuse(400, days.error());
    }
    // No account name, so the figures cover the server, with the split by account as asked and the
    // one by domain off.
    auto stats = models::GetDailyStats(*days, false, withAccounts, std::nullopt);
    if (!stats) {
        sentry::LogErrorAndCaptureException(logger_, "failed to get daily stat", stats.error());
        return Refuse(500, stats.error());
    }
    return Respond(200, ServerIncomingStatsResponse{std::move(*stats), *days});
}

StepResult APIHTTPServer::isIncomingEnabled(helpers::ResponseWriter&, Request&) {
    auto cfg = models::incoming::ManagerInstance().GetIncomingConfig();
    if (!cfg) {
        sentry::CaptureException(cfg.error());
        // An unreadable configuration is an error and not "disabled", so the caller cannot mistake
        // it for a filter that is switched off.
        return Refuse(500, base::Errorf("failed to get incoming config {}", cfg.error()));
    }
    return Respond(200, IsIncomingEnabledResponse{cfg->IsEnabled()});
}

StepResult APIHTTPServer::getRspamdFilterSettings(helpers::ResponseWriter&, Request& r) {
    auto got = rspamdClient_->GetFilteringSettings(r.ctx);
    if (!got) return Refuse(500, got.error());
    // Only the attachment setting is copied into a new record; whatever else the client returned
    // stays out of the answer.
    rspamd::stat::FilteringSettings out;
    out.AllowWindowsExecutableAttachments = got->AllowWindowsExecutableAttachments;
    return Respond(200, out);
}

StepResult APIHTTPServer::updateRspamdFilterSettings(helpers::ResponseWriter&, Request& r) {
    auto body = readAll(*r.body);
    if (!body) return Refuse(400, base::Wrap(body.error(), "failed to interpret body"));
    auto fs = bindFilteringSettings(r.headers.Get("Content-Type"), *body);
    if (!fs) return Refuse(400, base::Wrap(fs.error(), "failed to interpret body"));
    // The settings are echoed only once the spam filter has taken them. A refusal by the filter is
    // a 500, a body that does not bind a 400.
    if (auto st =
            rspamdClient_->PostExecutableAttachmentsFilteringSettings(r.ctx, fs->AllowWindowsExecutableAttachments);
        !st) {
        return Refuse(500, st.error());
    }
    return Respond(200, *fs);
}

StepResult APIHTTPServer::getUnixUsers(helpers::ResponseWriter&, Request&) {
    // There is no error branch: whatever list comes back, an empty one too, is answered with 200.
    return Respond(200, UnixUsersResponse{users::NewUnixUsersList().GetUsersList()});
}

}  // namespace sv::apiserver
