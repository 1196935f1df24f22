/*
 * Runs a small stream through FillFrom with a debug logger that writes to a temporary file, then
 * reads the file back to pin which containers leave a line and what it says.
 */
#include "log/log.h"

#include <gtest/gtest.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <sstream>

#include "protocol/stream.h"
#include "protocol/testio.h"
#include "testing/status.h"

namespace sv::protocol {
namespace {

using testing::C;
using testing::Header;

TEST(StreamLog, DebugLinesForReadAndDroppedContainers) {
    // The process id keeps test runs going on at the same time out of each other's file.
    auto path = std::filesystem::temp_directory_path() / ("protocol_log_" + std::to_string(::getpid()));
    // A file left by an earlier process with the same id could add lines and upset the count.
    std::filesystem::remove(path);
    {
        auto logger = log::NewLogger("debug", false, {path.string()});
        SV_ASSERT_OK(logger);
        auto s = NewStreamWithLogger(*logger);
        // Lines are expected in stream order, so the dropped container comes first and the subject
        // second.
        base::StringReader in(Header(2) + C(CType::EmailIngestionTime, "123") + C(CType::EmailSubject, "subj") +
                              C(CType::EmailMessage, "message"));
        base::StringWriter dst;
        SV_ASSERT_OK(
            s.FillFrom(in, NewContainersSet(CType::EmailMessage), NewContainersSet(CType::EmailSubject), &dst));
        // Flushes the log before the file is read, so that no line is still waiting in a buffer.
        logger->Sync();
    }
    std::stringstream text;
    text << std::ifstream(path).rdbuf();
    // Removed before the checks, so a failing one leaves no file behind.
    std::filesystem::remove(path);
    std::vector<std::string> lines;
    for (std::string line; std::getline(text, line);) lines.push_back(line);
    ASSERT_EQ(lines.size(), 2u) << text.str();  // the message copy writes no line
    EXPECT_NE(lines[0].find("DEBUG"), std::string::npos);
    EXPECT_NE(lines[0].find("discard container data"), std::string::npos);
    EXPECT_NE(lines[0].find(R"x("component": "Stream")x"), std::string::npos);
    EXPECT_NE(lines[0].find(R"x("container": "EmailIngestionTime(0x54)")x"), std::string::npos);
    EXPECT_NE(lines[0].find(R"x("size": 3)x"), std::string::npos);
    EXPECT_NE(lines[1].find("read container data"), std::string::npos);
    EXPECT_NE(lines[1].find(R"x("container": "EmailSubject(0x74)")x"), std::string::npos);
    EXPECT_NE(lines[1].find(R"x("size": 4)x"), std::string::npos);
}

}  // namespace
}  // namespace sv::protocol
