#pragma once
// The executable-attachment switch of the product's attachment-filter plug-in, as the controller and the API's
// settings route exchange it.
#include "base/error.h"
#include "base/json/reader.h"
#include "base/json/writer.h"

namespace sv::rspamd::stat {

struct FilteringSettings {
    bool AllowWindowsExecutableAttachments = false;  // "allow_windows_executable_attachments"

    // The check the API's body binding runs after decoding: every body is accepted.
    base::Status Bind() const { return base::Ok(); }

    bool operator==(const FilteringSettings&) const = default;
};

void ReadJSON(base::json::Reader& r, FilteringSettings& v);
void WriteJSON(base::json::ObjectWriter& w, const FilteringSettings& v);

}  // namespace sv::rspamd::stat
