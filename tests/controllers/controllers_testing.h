#pragma once
// The controller tests' ground: Ostrel streams built by hand, a controller over a migrated temporary storage root,
// and a recording MTA.
#include <gtest/gtest.h>
#include <sys/stat.h>

#include <cstdint>
#include <filesystem>
#include <mutex>
#include <string>
#include <utility>
#include <vector>

#include "controllers/default_email_controller.h"
#include "log/capture.h"
#include "models/models_testing.h"
#include "testing/status.h"

namespace sv::controllers::testing {

using Containers = std::vector<std::pair<uint8_t, std::string>>;

inline std::string Container(uint8_t code, std::string_view value) {
    std::string out(1, static_cast<char>(code));
    const auto n = static_cast<uint32_t>(value.size());
    for (int shift : {24, 16, 8, 0}) out.push_back(static_cast<char>((n >> shift) & 0xff));
    out.append(value);
    return out;
}

inline std::string StreamOf(uint8_t version, const Containers& containers) {
    std::string out = "\xEA\xFF\xE6";
    out.push_back(static_cast<char>(version));
    for (const auto& [code, value] : containers) out += Container(code, value);
    return out;
}

inline const std::string kS1Message = "Subject: hi\n\nbody\n";

// v2: direction "out", account "alice", sender, two recipients, reasons "a,,b", an ingestion time, the message.
inline Containers S1Containers() {
    return {{0x44, "out"},      {0x55, "alice"}, {0x73, "a@x.test"}, {0x72, "b@y.test"},
            {0x72, "c@y.test"}, {0x52, "a,,b"},  {0x54, "123"},      {0x65, kS1Message}};
}
inline std::string S1() { return StreamOf(2, S1Containers()); }

// An MTA that records what it was asked and answers as told.
class RecordingExim final : public exim::Client {
public:
    struct Call {
        std::string path, sender;
        std::vector<std::string> recipients;
        std::string content;
    };
    base::Status SendEmail(const std::string& filePath, const std::string& sender,
                           const std::vector<std::string>& recipients) const override {
        std::lock_guard lock(mu_);
        calls_.push_back({filePath, sender, recipients, sv::testing::ReadFile(filePath)});
        if (fail_) return base::Fail(*fail_);
        return base::Ok();
    }
    void FailWith(base::Error e) { fail_ = std::move(e); }
    std::vector<Call> Calls() const {
        std::lock_guard lock(mu_);
        return calls_;
    }

private:
    mutable std::mutex mu_;
    mutable std::vector<Call> calls_;
    std::optional<base::Error> fail_;
};

inline std::vector<std::string> FilesUnder(const std::string& dir) {
    std::vector<std::string> out;
    std::error_code ec;
    if (!std::filesystem::exists(dir, ec)) return out;
    for (const auto& e : std::filesystem::recursive_directory_iterator(dir)) {
        if (e.is_regular_file()) out.push_back(e.path().string());
    }
    return out;
}

// The held-message files of a storage root (the database files left out).
inline std::vector<std::string> MessageFiles(const std::string& root) {
    std::vector<std::string> out;
    for (auto& f : FilesUnder(root)) {
        auto name = std::filesystem::path(f).filename().string();
        if (name.size() == 36) out.push_back(f);
    }
    return out;
}

inline int FileMode(const std::string& path) {
    struct stat st {};
    if (::stat(path.c_str(), &st) != 0) return -1;
    return static_cast<int>(st.st_mode & 07777);
}

// A migrated storage root with a controller over it; the spool is "spool" beside the root.
class ControllerTest : public models::testing::ModelsDB {
protected:
    void SetUp() override {
        ModelsDB::SetUp();
        if (HasFatalFailure()) return;
        exim_ = std::make_shared<RecordingExim>();
        auto c = NewDefaultEmailControllerWith(Root(), true, Deps());
        SV_ASSERT_OK(c);
        ctrl_ = *c;
    }

    // The peers of the controller under test; a test may change them before MakeController.
    virtual ControllerDeps Deps() {
        ControllerDeps d;
        d.exim = exim_;
        d.incrSpam = [this](const base::Context&, const activitymonitor::zavozedi::models::ZavozediReq& req) {
            std::lock_guard lock(spamMu_);
            spamRequests_.push_back(req);
            return base::Status{};
        };
        return d;
    }

    std::string Spool() const { return SpoolDirFor(Root()); }

    base::Status SaveStream(const std::string& stream) {
        base::StringReader r(stream);
        return ctrl_->Save(r);
    }

    // The identifier of the one message in eh.
    std::string OnlyID() {
        auto rows = models::testing::Rows("SELECT email_id FROM eh");
        EXPECT_EQ(rows.size(), 1u);
        return rows.empty() ? "" : rows[0];
    }

    std::shared_ptr<RecordingExim> exim_;
    std::shared_ptr<DefaultEmailController> ctrl_;
    std::mutex spamMu_;
    std::vector<activitymonitor::zavozedi::models::ZavozediReq> spamRequests_;
};

}  // namespace sv::controllers::testing
