// The incoming-filtration file: what reads as which state, and the rewrites of the list of disabled accounts.
#include "models/incoming/config_manager.h"

#include <gtest/gtest.h>
#include <signal.h>
#include <stdlib.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <atomic>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "base/json/reader.h"
#include "base/json/writer.h"
#include "log/log.h"
#include "sentry/shutdown.h"
#include "testing/status.h"
#include "testing/temp_dir.h"

namespace sv::models::incoming {
namespace {

namespace fs = std::filesystem;
using Strings = std::vector<std::string>;

// Each test works on its own incoming.json in a scratch directory. A stop requested through sentry
// is counted by a callback, so tests can tell errors that stop the service from those that are
// merely returned.
class IncomingFile : public testing::ScratchDirTest {
protected:
    void SetUp() override {
        path_ = dir_ + "/incoming.json";
        // The log goes to a file beside the configuration, where Log can search it; Names leaves
        // it out for that reason.
        log::InitLogger("debug", false, {dir_ + "/log.txt"});
        mgr_ = NewDefaultConfigManager(path_);
        stops_ = 0;
        sentry::SetCallback([this] { ++stops_; });
    }
    void TearDown() override {
        // The callback holds a pointer to this fixture, so it has to be cleared before the fixture
        // is destroyed.
        sentry::SetCallback(nullptr);
        log::InitLogger("info", false, {});
    }

    // The temporary stream closes at the end of the statement, so the content is on disk before
    // the manager reads it. Earlier content is replaced.
    void Put(const std::string& content) const { std::ofstream(path_, std::ios::binary) << content; }
    // A missing file reads as an empty string, so tests that care about the difference check
    // existence separately.
    static std::string Read(const std::string& p) {
        std::ifstream in(p, std::ios::binary);
        std::stringstream ss;
        ss << in.rdbuf();
        return ss.str();
    }
    std::string Content() const { return Read(path_); }
    std::string Log() const { return Read(dir_ + "/log.txt"); }
    // Lists what lies beside the log, which exposes any temporary file a rewrite left behind.
    // Directory order is unspecified, hence the sort.
    Strings Names() const {
        Strings out;
        for (const auto& e : fs::directory_iterator(dir_)) {
            if (e.path().filename() != "log.txt") out.push_back(e.path().filename().string());
        }
        std::sort(out.begin(), out.end());
        return out;
    }

    std::string path_;
    std::unique_ptr<defaultConfigManager> mgr_;
    std::atomic<int> stops_{0};
};

TEST_F(IncomingFile, WhatTheFileReadsAs) {
    struct Case {
        std::string content;
        Config want;
    };
    // Key names match in any letter case, the last of two equal keys wins, unknown keys are
    // ignored and null leaves a field unset. An empty file gives "disabled", while an empty object
    // gives an empty state.
    const std::vector<Case> cases = {
        {"", {.State = "disabled"}},  // only a file of no bytes is empty
        {R"({"state":"enabled","disabled_accounts":["a","b"]})", {.State = "enabled", .DisabledAccounts = {"a", "b"}}},
        {R"({"STATE":"enabled"})", {.State = "enabled"}},
        {R"({"state":"disabled","state":"enabled"})", {.State = "enabled"}},
        {R"({"state":"enabled","other":{"x":1}})", {.State = "enabled"}},
        {"{}", {}},
        {"null", {}},
        {R"({"state":null,"disabled_accounts":null})", {}},
        {" \n{\"state\": \"on\"}\n", {.State = "on"}},
    };
    for (const auto& c : cases) {
        Put(c.content);
        auto cfg = mgr_->GetIncomingConfig();
        SV_ASSERT_OK(cfg) << c.content;
        EXPECT_EQ(*cfg, c.want) << c.content;
    }
    EXPECT_EQ(stops_.load(), 0);

    // A missing file reads like an empty one, and reading it must not create it.
    fs::remove(path_);
    auto missing = mgr_->GetIncomingConfig();
    SV_ASSERT_OK(missing);
    EXPECT_EQ(*missing, (Config{.State = "disabled"}));
    EXPECT_FALSE(missing->IsEnabled());
    EXPECT_FALSE(fs::exists(path_));
}

TEST_F(IncomingFile, ContentThatDoesNotDecodeStopsTheService) {
    struct Case {
        std::string content;
        std::string err;
    };
    // Each error text is also looked for in the captured output below, followed by the raw content
    // of the file.
    const std::vector<Case> cases = {
        {"garbage\n", "invalid character 'g' looking for beginning of value"},
        {" ", "unexpected end of JSON input"},  // white space is not empty
        {R"({"state":"enabled"} x)", "invalid character 'x' after top-level value"},
        {R"({"state":1})", "json: cannot unmarshal number into field Config.state of type string"},
        {R"({"disabled_accounts":"a"})",
         "json: cannot unmarshal string into field Config.disabled_accounts of type []string"},
        {"[]", "json: cannot unmarshal array into value of type Config"},
    };
    int stops = 0;
    for (const auto& c : cases) {
        Put(c.content);
        // The shutdown handler writes with its own logger, to standard output.
        ::testing::internal::CaptureStdout();
        auto cfg = mgr_->GetIncomingConfig();
        const std::string out = ::testing::internal::GetCapturedStdout();
        ASSERT_FALSE(cfg.has_value()) << c.content;
        EXPECT_EQ(cfg.error().Text(), c.err) << c.content;
        // The expected total grows by one per case, so every failed read must request exactly one
        // stop.
        EXPECT_EQ(stops_.load(), ++stops) << c.content;
        EXPECT_NE(out.find("unmarshal incoming config failed: " + c.err + ", content: " + c.content), std::string::npos)
            << out;
    }
    // A change fails the same way and writes nothing.
    Put("garbage");
    // The list can only be changed after the file has been decoded, so the failure comes before
    // any write and the bad content survives.
    auto st = mgr_->DisableAccount("a");
    ASSERT_FALSE(st.has_value());
    EXPECT_EQ(st.error().Text(), "disable account failed: invalid character 'g' looking for beginning of value");
    EXPECT_EQ(Content(), "garbage");
}

TEST_F(IncomingFile, AFileThatCannotBeReadIsAnError) {
    // A directory in place of the file makes the read itself fail, and does so even for root, whom
    // permission bits would not hold back.
    fs::create_directory(path_);
    auto cfg = mgr_->GetIncomingConfig();
    ASSERT_FALSE(cfg.has_value());
    EXPECT_EQ(cfg.error().Text(), "failed to read file \"" + path_ + "\": read " + path_ + ": is a directory");
    auto st = mgr_->EnableAccount("a");
    ASSERT_FALSE(st.has_value());
    EXPECT_EQ(st.error().Text(), "enable account failed: " + cfg.error().Text());
    // Unlike content that does not decode, a file that cannot be read only returns an error and
    // requests no stop.
    EXPECT_EQ(stops_.load(), 0);
}

TEST_F(IncomingFile, DisableAndEnableRewriteTheList) {
    Put(R"({"state":"enabled"})");
    SV_ASSERT_OK(mgr_->DisableAccount("a"));
    EXPECT_EQ(Content(), "{\n    \"state\": \"enabled\",\n    \"disabled_accounts\": [\n        \"a\"\n    ]\n}");
    SV_ASSERT_OK(mgr_->DisableAccount("b"));
    // A second request for the same account succeeds and adds no duplicate, so the list below is
    // still a, b.
    SV_ASSERT_OK(mgr_->DisableAccount("a"));  // already there
    EXPECT_TRUE(Log().find("account already disabled") != std::string::npos);
    auto cfg = mgr_->GetIncomingConfig();
    EXPECT_EQ(cfg->DisabledAccounts, (Strings{"a", "b"}));

    SV_ASSERT_OK(mgr_->EnableAccount("a"));
    SV_ASSERT_OK(mgr_->EnableAccount("b"));
    // When the last account goes, the key is left out altogether; no empty array is written.
    EXPECT_EQ(Content(), "{\n    \"state\": \"enabled\"\n}");

    // Every equal entry goes; the others keep their order.
    Put(R"({"state":"enabled","disabled_accounts":["x","a","y","a"],"extra":1})");
    // A rewrite holds only the known fields, so "extra" is lost along with both entries of "a".
    SV_ASSERT_OK(mgr_->EnableAccount("a"));
    EXPECT_EQ(Content(),
              "{\n    \"state\": \"enabled\",\n    \"disabled_accounts\": [\n        \"x\",\n        \"y\"\n    ]\n}");

    // Nothing to remove: the file is not touched at all.
    struct stat before {};
    // A rewrite puts a new file in place of the old one, so an unchanged inode number shows that
    // none took place.
    ASSERT_EQ(::stat(path_.c_str(), &before), 0);
    SV_ASSERT_OK(mgr_->EnableAccount("z"));
    EXPECT_TRUE(Log().find("account is not disabled, skip file changes") != std::string::npos);
    struct stat after {};
    ASSERT_EQ(::stat(path_.c_str(), &after), 0);
    EXPECT_EQ(after.st_ino, before.st_ino);
    EXPECT_EQ(Names(), Strings{"incoming.json"});
}

TEST_F(IncomingFile, NothingChangesUnlessTheStateIsExactlyEnabled) {
    // The state's value is compared exactly, unlike key names: "Enabled" counts as not enabled. In
    // each case both calls succeed and leave the bytes as they were.
    for (const std::string content : {"", R"({"state":"disabled","disabled_accounts":["a"]})", "{}",
                                      R"({"state":"Enabled","disabled_accounts":["a"]})"}) {
        Put(content);
        SV_ASSERT_OK(mgr_->DisableAccount("b"));
        SV_ASSERT_OK(mgr_->EnableAccount("a"));
        EXPECT_EQ(Content(), content);
    }
    EXPECT_NE(Log().find("incoming filtration is disabled for server, skip disabling account"), std::string::npos);
    EXPECT_NE(Log().find("incoming filtration is disabled for server, skip enabling account"), std::string::npos);

    fs::remove(path_);
    SV_ASSERT_OK(mgr_->DisableAccount("b"));
    EXPECT_FALSE(fs::exists(path_));
}

TEST_F(IncomingFile, ARewriteKeepsModeOwnerAndLink) {
    fs::create_directory(dir_ + "/shared");
    const std::string real = dir_ + "/shared/real.json";
    std::ofstream(real) << R"({"state":"enabled"})";
    ASSERT_EQ(::chmod(real.c_str(), 0640), 0);
    // Only root may give a file to another owner. Otherwise the file keeps the test's own ids and
    // the owner checks below compare those.
    if (::geteuid() == 0) {
        ASSERT_EQ(::chown(real.c_str(), 65534, 65534), 0);
    }
    struct stat before {};
    ASSERT_EQ(::stat(real.c_str(), &before), 0);
    // The manager's path is now a link into another directory, so the rewrite has to replace the
    // target and not the link.
    fs::create_symlink(real, path_);

    SV_ASSERT_OK(mgr_->DisableAccount("a"));
    EXPECT_TRUE(fs::is_symlink(path_));
    struct stat after {};
    ASSERT_EQ(::stat(real.c_str(), &after), 0);
    // The mask drops the file type bits that st_mode also carries, leaving only the permission
    // bits.
    EXPECT_EQ(after.st_mode & 07777, 0640u);
    EXPECT_EQ(after.st_uid, before.st_uid);
    EXPECT_EQ(after.st_gid, before.st_gid);
    // A different inode shows that the target was replaced by a new file, so its mode and owner
    // had to be carried over, not merely left alone.
    EXPECT_NE(after.st_ino, before.st_ino);
    EXPECT_EQ(mgr_->GetIncomingConfig()->DisabledAccounts, Strings{"a"});
    Strings shared;
    // The target's directory must hold no leftover temporary file either.
    for (const auto& e : fs::directory_iterator(dir_ + "/shared")) shared.push_back(e.path().filename().string());
    EXPECT_EQ(shared, Strings{"real.json"});
}

TEST_F(IncomingFile, AFailedRewriteLeavesTheOriginal) {
    const std::string original = R"({"state":"enabled","disabled_accounts":["a"]})";
    Put(original);
    // In a child, so that the file-size limit binds nothing else: the new text is longer than the limit.
    int fds[2];
    // Assertions made in the child would not reach this process, so the child sends its result
    // back as text through the pipe.
    ASSERT_EQ(::pipe(fds), 0);
    const pid_t pid = ::fork();
    ASSERT_GE(pid, 0);
    // The child ignores SIGXFSZ, whose default action would kill it, so that crossing the limit
    // shows up as a write error. It leaves through _exit to avoid running the test framework's own
    // exit work a second time.
    if (pid == 0) {
        ::close(fds[0]);
        ::signal(SIGXFSZ, SIG_IGN);
        // The limit is 30 bytes. The original is already longer, but it was written before the
        // limit applied and reading it is not restricted.
        const rlimit lim{.rlim_cur = 30, .rlim_max = 30};
        ::setrlimit(RLIMIT_FSIZE, &lim);
        auto st = mgr_->DisableAccount("account-with-a-long-name");
        const std::string text = st ? "ok" : st.error().Text();
        (void)!::write(fds[1], text.data(), text.size());
        ::_exit(0);
    }
    ::close(fds[1]);
    std::string got;
    char buf[512];
    // Reads until end of file, which arrives only once every write end is closed; that is why the
    // parent closes its own copy first.
    for (ssize_t n; (n = ::read(fds[0], buf, sizeof buf)) > 0;) got.append(buf, static_cast<size_t>(n));
    ::close(fds[0]);
    int status = 0;
    ASSERT_EQ(::waitpid(pid, &status, 0), pid);

    // The temporary file lies in the same directory as the target. Only the start of its name is
    // checked, since more may follow.
    EXPECT_TRUE(got.starts_with("failed to write to file \"" + path_ + "\": write " + dir_ + "/.incoming.json.tmp"))
        << got;
    EXPECT_TRUE(got.ends_with(": file too large")) << got;
    // The failed write hit the temporary file alone: the original is intact and the temporary file
    // has been removed.
    EXPECT_EQ(Content(), original);
    EXPECT_EQ(Names(), Strings{"incoming.json"});
}

TEST_F(IncomingFile, ConcurrentChangesAreNotLost) {
    Put(R"({"state":"enabled"})");
    std::vector<std::thread> threads;
    for (int i = 0; i < 20; ++i) {
        // Each change reads the list, adds a name and writes it back. If two of these overlapped,
        // the later write would drop the other's account. The index is captured by value because
        // the loop moves on while the threads run.
        threads.emplace_back([this, i] { SV_ASSERT_OK(mgr_->DisableAccount("u" + std::to_string(i))); });
    }
    for (auto& t : threads) t.join();
    auto cfg = mgr_->GetIncomingConfig();
    SV_ASSERT_OK(cfg);
    // The threads finish in any order, so both lists are sorted as text, where u10 comes before
    // u2.
    Strings got = cfg->DisabledAccounts;
    std::sort(got.begin(), got.end());
    Strings want;
    for (int i = 0; i < 20; ++i) want.push_back("u" + std::to_string(i));
    std::sort(want.begin(), want.end());
    EXPECT_EQ(got, want);
}

}  // namespace
}  // namespace sv::models::incoming
