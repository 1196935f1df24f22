#pragma once
// What the API and the `release` command see of held messages: store, read, delete, release.
//
//   auto ctrl = controllers::NewDefaultEmailController(cfg.Storage.Root, /*emptySpool=*/true);
//   if (!ctrl) ...                                             // "error initializing email controller"
//   if (auto st = (*ctrl)->Save(body); !st) ...                // base::Is(st.error(), base::ErrUnexpectedEOF())
//   auto res = (*ctrl)->BatchRelease("alice", {id1, id2});     // one ReleaseResult per message found
#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "base/error.h"
#include "base/reader.h"

namespace sv::controllers {

// A stored message read back.
struct EmailContent {
    // Canonical header names ("Content-Type") to their values in message order.
    std::map<std::string, std::vector<std::string>> Headers;
    // Everything after the blank line that ends the header.
    std::string Body;
    // The whole file, only when asked for.
    std::string RawContent;
};

// A stored message opened for reading: its header parsed, its body and whole bytes read again on demand, so that
// an answer can be sent without holding the message in memory. The readers give exactly BodySize and RawSize
// bytes while the message is unchanged.
struct MessageStream {
    std::map<std::string, std::vector<std::string>> Headers;
    uint64_t BodySize = 0;
    uint64_t RawSize = 0;
    std::function<std::unique_ptr<base::Reader>()> OpenBody;
    std::function<std::unique_ptr<base::Reader>()> OpenRaw;
};

// The outcome of one message of a batch; no Err when released or when its release already ran elsewhere.
struct ReleaseResult {
    std::string EmailId;
    std::optional<base::Error> Err;
};

// "nothing to release, check the ids"
const base::Error& ErrNothingToRelease();
// "release blocked due to limit exceeded"
const base::Error& ErrReleaseBlocked();

class EmailController {
public:
    virtual ~EmailController() = default;

    // Releases the held messages among `ids` (only the doer's own unless the doer is "root"). The error is set
    // only when nothing was released at all: the search failed, or nothing was found (ErrNothingToRelease()).
    // No ids: no results, no error. Results come in the order the workers finished them.
    [[nodiscard]] virtual base::Result<std::vector<ReleaseResult>> BatchRelease(
        std::string_view doer, const std::vector<std::string>& ids) = 0;
    // Deletes one held message; a caller other than root only deletes one of `accountName`.
    [[nodiscard]] virtual base::Status Delete(std::string_view id, std::string_view accountName, bool isRoot) = 0;
    // Reads one stored message as headers and body; with `withRaw` also the whole file.
    [[nodiscard]] virtual base::Result<EmailContent> GetMessage(std::string_view id, bool withRaw) = 0;
    // Opens one stored message for reading (RawSize is 0 unless `withRaw`); the errors are GetMessage's. This
    // form holds what GetMessage read in memory; a controller over files reads them as they are asked for.
    [[nodiscard]] virtual base::Result<MessageStream> OpenMessage(std::string_view id, bool withRaw);
    // Stores one held message from an Ostrel stream. Reader errors pass through as causes.
    [[nodiscard]] virtual base::Status Save(base::Reader& stream) = 0;
};

}  // namespace sv::controllers
