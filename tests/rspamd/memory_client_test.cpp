#include "rspamd/memory_client.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <thread>

#include "log/capture.h"
#include "log/log.h"
#include "testing/status.h"

namespace sv::rspamd {
namespace {

using ::testing::HasSubstr;

TEST(MemoryClientTest, KeepsTheSwitchAndAnswersEmptyStatistics) {
    testing::TempDir dir;
    const std::string logPath = dir.File("log");
    auto logger = *log::NewLogger("info", false, {logPath});
    MemoryClient mc(logger.With({log::String("component", "rspamd.MemoryClient")}));
    base::Context ctx;

    auto before = mc.GetFilteringSettings(ctx);
    SV_ASSERT_OK(before);
    EXPECT_FALSE(before->AllowWindowsExecutableAttachments);
    SV_ASSERT_OK(mc.PostExecutableAttachmentsFilteringSettings(ctx, true));
    EXPECT_TRUE(mc.GetFilteringSettings(ctx)->AllowWindowsExecutableAttachments);

    auto reset = mc.StatReset();
    SV_ASSERT_OK(reset);
    EXPECT_TRUE(reset->Empty());
    EXPECT_EQ(reset->Uptime, 0);
    EXPECT_TRUE(mc.GetHistory()->empty());
    EXPECT_TRUE(mc.GetIncomingStats(ctx)->empty());
    // The file is not looked at.
    SV_EXPECT_OK(mc.LearnHam(ctx, dir.File("no-such-file")));

    logger.Sync();
    const auto lines = testing::Lines(testing::ReadFile(logPath));
    const std::vector<std::string> want = {
        R"(GetFilteringSettings	{"component": "rspamd.MemoryClient", "response": {"allow_windows_executable_attachments":false}})",
        R"(GetExecutableFileFilteringSettings	{"component": "rspamd.MemoryClient", "allowWindowsExecutableAttachments": true})",
        R"(GetFilteringSettings	{"component": "rspamd.MemoryClient", "response": {"allow_windows_executable_attachments":true}})",
        R"(StatReset	{"component": "rspamd.MemoryClient"})",
        R"(GetHistory	{"component": "rspamd.MemoryClient"})",
        R"(GetIncomingStats	{"component": "rspamd.MemoryClient"})",
        R"(LearnHam	{"component": "rspamd.MemoryClient", "fullPath": ")" + dir.File("no-such-file") + R"("})",
    };
    ASSERT_EQ(lines.size(), want.size());
    for (size_t i = 0; i < want.size(); ++i) {
        EXPECT_THAT(lines[i], HasSubstr("\tINFO\t" + want[i])) << i;
    }
}

TEST(MemoryClientTest, OneSwitchForEveryCaller) {
    auto a = newMemoryClient();
    auto b = newMemoryClient();
    ASSERT_EQ(a.get(), b.get());
    std::vector<std::thread> threads;
    for (int i = 0; i < 8; ++i) {
        threads.emplace_back([&, i] {
            for (int k = 0; k < 10; ++k) {
                ASSERT_TRUE(a->PostExecutableAttachmentsFilteringSettings(base::Context(), (i + k) % 2 == 0));
                SV_ASSERT_OK(b->GetFilteringSettings(base::Context()));
            }
        });
    }
    for (auto& t : threads) t.join();
    SV_ASSERT_OK(a->PostExecutableAttachmentsFilteringSettings(base::Context(), true));
    EXPECT_TRUE(b->GetFilteringSettings(base::Context())->AllowWindowsExecutableAttachments);
}

}  // namespace
}  // namespace sv::rspamd
