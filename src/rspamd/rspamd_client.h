#pragma once
// The real spam-filter controller client: HTTP over the controller's Unix-domain socket, one connection per
// request, no state between requests.
#include <chrono>
#include <functional>
#include <optional>
#include <string>

#include "base/http_client.h"
#include "log/log.h"
#include "rspamd/client.h"

namespace sv::rspamd {

// The limit of every request but learnham, covering connect, send and the whole answer.
inline constexpr std::chrono::milliseconds kRequestTimeout{5000};
// learnham may make the controller work on a large message.
inline constexpr std::chrono::milliseconds kLearnHamTimeout{60000};
// A "no action" or "reject" count above this in one statreset answer is reported.
inline constexpr int64_t kAbnormalStatValue = 100000;

// Where the abnormal-counter report goes; the error-reporting service by default.
using Reporter = std::function<void(const base::Error&)>;

class client final : public Client {
public:
    // address: the controller's base URL ("http://localhost"), whose host only names the request line and the
    // Host header; socketAddress: the path of the controller's socket.
    client(std::string address, std::string socketAddress);
    client(std::string address, std::string socketAddress, log::Logger logger, Reporter report);

    base::Result<stat::FilteringSettings> GetFilteringSettings(const base::Context& ctx) const override;
    base::Result<std::vector<stat::RspamdHistoryResp>> GetHistory() const override;
    base::Result<std::vector<stat::RspamdIncomingStatResp>> GetIncomingStats(const base::Context& ctx) const override;
    base::Status LearnHam(const base::Context& ctx, const std::string& fullPath) const override;
    base::Status PostExecutableAttachmentsFilteringSettings(const base::Context& ctx, bool allow) const override;
    base::Result<stat::StatResetResp> StatReset() const override;

private:
    // The answer's body of a request with status 299 or below; payload, when set, goes as JSON.
    base::Result<std::string> doRequest(const base::Context& ctx, const std::string& method,
                                        const std::string& endpoint,
                                        const std::optional<std::string>& payload = std::nullopt) const;
    std::string url(const std::string& endpoint) const;

    std::string address_;
    std::string socketAddress_;
    log::Logger logger_;
    Reporter report_;
    base::HttpClient http_;
};

// A client for the controller configured at this moment (Stat.RspamdCtlAddress, Stat.RspamdSocketAddress).
std::shared_ptr<Client> newClient();

}  // namespace sv::rspamd
