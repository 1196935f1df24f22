#include "rspamd/stat/filtering_settings.h"

namespace sv::rspamd::stat {

void ReadJSON(base::json::Reader& r, FilteringSettings& v) {
    r.Field("allow_windows_executable_attachments", v.AllowWindowsExecutableAttachments);
}

void WriteJSON(base::json::ObjectWriter& w, const FilteringSettings& v) {
    w.Field("allow_windows_executable_attachments", v.AllowWindowsExecutableAttachments);
}

}  // namespace sv::rspamd::stat
