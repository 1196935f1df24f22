#include "rspamd/stat/error_resp.h"

namespace sv::rspamd::stat {

std::string ErrorResp::String() const { return "{" + Error + "}"; }

void ReadJSON(base::json::Reader& r, ErrorResp& v) { r.Field("error", v.Error); }

void WriteJSON(base::json::ObjectWriter& w, const ErrorResp& v) { w.Field("error", v.Error); }

}  // namespace sv::rspamd::stat
