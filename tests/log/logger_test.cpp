/*
 * Drives real loggers and checks what reaches files, standard output and standard error, including
 * child loggers, held lines, panics, exits and log paths that must be refused. The common path is
 * that mustLogger builds a logger on a file in a TempDir, the test logs, and untimedLines checks
 * and removes the changing times before the text is compared. Tests that use the process-wide
 * logger or end the process do so inside RunInChild, which keeps that state and the exit away from
 * the other tests. Tests of refused outputs call NewLogger directly to see its error.
 */
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cctype>
#include <cstdio>
#include <fstream>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include "base/panic.h"
#include "log/capture.h"
#include "log/log.h"
#include "testing/status.h"

namespace sv::log {
namespace {

using sv::testing::CaptureFd;
using sv::testing::Lines;
using sv::testing::ReadFile;
using sv::testing::RunInChild;
using sv::testing::TempDir;

// "2025-01-16T09:13:27.123Z" or "2025-01-16T11:13:27.123+0200".
bool isTime(std::string_view t) {
    // Here 'd' stands for one digit and every other character for itself, up to the milliseconds.
    // The zone has two forms and is checked separately.
    const std::string_view shape = "dddd-dd-ddTdd:dd:dd.ddd";
    // Must come before the loop, which reads t at every index of shape.
    if (t.size() < shape.size()) return false;
    for (size_t i = 0; i < shape.size(); ++i) {
        // The cast matters because isdigit is undefined for a negative char, which a byte above
        // 0x7f can be.
        if (shape[i] == 'd' ? !std::isdigit(static_cast<unsigned char>(t[i])) : t[i] != shape[i]) return false;
    }
    const auto zone = t.substr(shape.size());
    if (zone == "Z") return true;
    // The size test comes first, so zone[0] is not read from an empty zone. "+0200" has five
    // characters and passes; "+02:00" has six and fails.
    return zone.size() == 5 && (zone[0] == '+' || zone[0] == '-') &&
           std::all_of(zone.begin() + 1, zone.end(),
                       [](char c) { return std::isdigit(static_cast<unsigned char>(c)); });
}

// The line without its time: "INFO\tmsg\t{...}".
std::string dropTime(const std::string& line) {
    // The time contains no tab, so the first one ends it, whatever tabs follow in the message.
    const auto tab = line.find('\t');
    // EXPECT is used because ASSERT needs a function that returns void, so execution goes on.
    // Without a tab, npos + 1 wraps to 0 and the whole line is returned, which then shows up in
    // the caller's comparison.
    EXPECT_NE(tab, std::string::npos) << line;
    EXPECT_TRUE(isTime(line.substr(0, tab))) << line;
    return line.substr(tab + 1);
}

// Keeps the order of the lines, so comparing the vector also catches missing, extra and reordered
// ones.
std::vector<std::string> untimedLines(const std::string& text) {
    std::vector<std::string> out;
    for (const auto& l : Lines(text)) out.push_back(dropTime(l));
    return out;
}

// Throws on failure because ASSERT cannot be used in a function that returns a value; gtest
// reports the exception as a failure of the test.
Logger mustLogger(std::string_view level, bool caller, const std::vector<std::string>& outs) {
    auto l = NewLogger(level, caller, outs);
    if (!l) throw std::runtime_error(l.error().Text());
    return *l;
}

// The threshold itself is included: "warn" still writes WARN. "DEBUG" and "fatal" are not accepted
// names and behave like "info".
TEST(LoggerTest, LevelSelectionDropsLowerEntries) {
    const struct {
        const char* level;
        std::vector<std::string> want;
    } cases[] = {
        {"debug", {"DEBUG\td", "INFO\ti", "WARN\tw", "ERROR\te", "DPANIC\tdp"}},
        {"info", {"INFO\ti", "WARN\tw", "ERROR\te", "DPANIC\tdp"}},
        {"DEBUG", {"INFO\ti", "WARN\tw", "ERROR\te", "DPANIC\tdp"}},
        {"warn", {"WARN\tw", "ERROR\te", "DPANIC\tdp"}},
        {"error", {"ERROR\te", "DPANIC\tdp"}},
        {"dpanic", {"DPANIC\tdp"}},
        {"fatal", {"INFO\ti", "WARN\tw", "ERROR\te", "DPANIC\tdp"}},
    };
    for (const auto& c : cases) {
        // A new directory for each case, since log files are appended to and earlier lines would
        // mix in.
        TempDir dir;
        const auto path = dir.File("log");
        auto l = mustLogger(c.level, false, {path});
        // Only the "debug" case expects five lines, so the size tells whether Debug should be
        // enabled.
        EXPECT_EQ(l.Enabled(Level::Debug), c.want.size() == 5) << c.level;
        l.Debug("d");
        l.Info("i");
        l.Warn("w");
        l.Error("e");
        l.DPanic("dp");  // written, and the program goes on
        EXPECT_EQ(untimedLines(ReadFile(path)), c.want) << c.level;
    }
}

TEST(LoggerTest, CallerIsThePlaceOfTheCall) {
    TempDir dir;
    const auto path = dir.File("log");
    auto on = mustLogger("info", true, {path});
    // The next line must stay the logging call: a line put between the two would make the expected
    // number wrong.
    const unsigned line = __LINE__ + 1;
    on.Info("here", {Int("n", 1)});
    // A second logger on the same file shows that the caller column belongs to the logger, not to
    // the output.
    auto off = mustLogger("info", false, {path});
    off.Info("there");
    EXPECT_EQ(untimedLines(ReadFile(path)),
              (std::vector<std::string>{"INFO\tlog/logger_test.cpp:" + std::to_string(line) + "\there\t{\"n\": 1}",
                                        "INFO\tthere"}));
}

// With leaves the logger it is called on unchanged and gives a new one, which writes inherited
// fields first, then its own, then those of the call. For the grandchild that is component,
// worker, b.
TEST(LoggerTest, ChildrenCarryFixedFieldsAndShareTheOutputs) {
    TempDir dir;
    const auto path = dir.File("log");
    auto root = mustLogger("info", false, {path});
    auto child = root.With({String("component", "Cleaner")});
    auto grandchild = child.With({Int("worker", 2)});
    root.Info("root");
    child.Info("child", {String("k", "v")});
    grandchild.Warn("grandchild", {Bool("b", true)});
    child.Debug("dropped: the child keeps its parent's level");
    EXPECT_EQ(untimedLines(ReadFile(path)),
              (std::vector<std::string>{
                  "INFO\troot",
                  "INFO\tchild\t{\"component\": \"Cleaner\", \"k\": \"v\"}",
                  "WARN\tgrandchild\t{\"component\": \"Cleaner\", \"worker\": 2, \"b\": true}",
              }));
}

// Lines of this thread wait in the Held: written in their order by Write (or at its end), only counted by Drop;
// another thread's lines, a panic and levels below the logger's are not held.
TEST(LoggerTest, HeldLinesAreWrittenOrDroppedTogether) {
    TempDir dir;
    const auto path = dir.File("log");
    auto l = mustLogger("info", false, {path});
    {
        // From here to the end of the block, this thread's lines wait in held, including those of
        // loggers derived with With.
        Held held;
        l.Info("first", {Int("n", 1)});
        l.With({String("c", "x")}).Error("second");
        l.Debug("below the level");
        // Joined at once, so the other thread's line is in the file before it is read; first and
        // second must still be missing from it.
        std::thread([&] { l.Warn("other thread"); }).join();
        EXPECT_EQ(untimedLines(ReadFile(path)), (std::vector<std::string>{"WARN	other thread"}));
        // Write empties held but does not end it: the next line is held again.
        held.Write();
        l.Error("dropped");
        {
            // While it lives, inner takes the lines in place of held, and its end writes them
            // straight to the output. They do not pass to held, which is why the Drop below counts
            // one line, "dropped".
            Held inner;
            l.Error("inner, written at its end");
        }
        EXPECT_EQ(held.Drop(), 1u);
        // Goes three lines past the limit. Drop still reports all kMaxHeld + 3, so lines beyond
        // the limit are counted too, and none of them reaches the file.
        for (size_t i = 0; i < Held::kMaxHeld + 3; ++i) l.Error("many");
        EXPECT_EQ(held.Drop(), Held::kMaxHeld + 3);
        // Written at once, so in the file it precedes "at the end", which waits for the destructor
        // of held.
        EXPECT_THROW(l.Panic("not held"), base::Panic);
        l.Info("at the end");
    }
    l.Info("after");
    EXPECT_EQ(untimedLines(ReadFile(path)),
              (std::vector<std::string>{"WARN	other thread", "INFO	first	{\"n\": 1}",
                                        "ERROR	second	{\"c\": \"x\"}", "ERROR	inner, written at its end",
                                        "PANIC	not held", "INFO	at the end", "INFO	after"}));
}

// The logger has the highest threshold a name can select, and Panic still gets through.
TEST(LoggerTest, PanicLevelWritesThenThrows) {
    TempDir dir;
    const auto path = dir.File("log");
    auto l = mustLogger("dpanic", false, {path});
    // A try block instead of EXPECT_THROW, to look at the exception: its text is the message
    // alone, without the fields.
    try {
        l.Panic("it broke", {String("why", "test")});
        FAIL() << "no panic";
    } catch (const base::Panic& p) {
        EXPECT_STREQ(p.what(), "it broke");
    }
    // The general Log call must throw just as the Panic shortcut does.
    EXPECT_THROW(l.Log(Level::Panic, "again", {}, std::source_location::current()), base::Panic);
    EXPECT_EQ(untimedLines(ReadFile(path)),
              (std::vector<std::string>{"PANIC\tit broke\t{\"why\": \"test\"}", "PANIC\tagain"}));
}

TEST(LoggerTest, FatalLevelWritesFlushesAndExitsOne) {
    TempDir dir;
    const auto path = dir.File("log");
    // Fatal ends the process, so it runs in a child. The directory belongs to the parent, which
    // reads the file after the child is gone.
    const auto r = RunInChild([&] {
        auto l = mustLogger("info", false, {path, "stdout"});
        l.Fatal("wrong config, see error(s) above");
    });
    EXPECT_EQ(r.ExitCode(), 1);
    EXPECT_EQ(untimedLines(r.out), (std::vector<std::string>{"FATAL\twrong config, see error(s) above"}));
    EXPECT_EQ(untimedLines(ReadFile(path)), (std::vector<std::string>{"FATAL\twrong config, see error(s) above"}));
}

TEST(OutputTest, EveryLineGoesToEveryOutput) {
    TempDir dir;
    const auto a = dir.File("a.log");
    const auto b = dir.File("b.log");
    std::string out, err;
    {
        // Both streams are captured before the logger is built and restored before the
        // comparisons, as gtest prints its own reports to standard output.
        CaptureFd capOut(STDOUT_FILENO);
        CaptureFd capErr(STDERR_FILENO);
        auto l = mustLogger("info", false, {"stdout", a, "stderr", b});
        l.Info("one");
        l.Error("two", {Int("n", 2)});
        capOut.Restore();
        capErr.Restore();
        out = capOut.Text();
        err = capErr.Text();
    }
    const std::vector<std::string> want{"INFO\tone", "ERROR\ttwo\t{\"n\": 2}"};
    EXPECT_EQ(untimedLines(out), want);
    EXPECT_EQ(untimedLines(err), want);
    EXPECT_EQ(untimedLines(ReadFile(a)), want);
    EXPECT_EQ(untimedLines(ReadFile(b)), want);
}

TEST(OutputTest, LogFilesAreTheServicesAlone) {
    // Returns the permission bits with setuid, setgid and sticky, or -1 if stat fails, so a
    // missing file cannot match 0600.
    auto modeOf = [](const std::string& p) {
        struct stat st {};
        return ::stat(p.c_str(), &st) == 0 ? static_cast<int>(st.st_mode & 07777) : -1;
    };
    TempDir dir;
    const auto fresh = dir.File("fresh.log");
    const auto open = dir.File("open.log");
    const auto fine = dir.File("fine.log");
    {
        // Each temporary stream closes at the end of its statement, so the text is in the file
        // before the logger opens it.
        std::ofstream(open) << "old line\n";
        std::ofstream(fine) << "";
    }
    // Set explicitly, because the mode ofstream gives a new file depends on the umask of whoever
    // runs the tests.
    ASSERT_EQ(::chmod(open.c_str(), 0644), 0);
    ASSERT_EQ(::chmod(fine.c_str(), 0600), 0);
    // With an empty mask, the 0600 of the new file can only come from the logger. The old mask is
    // put back before the assertion, which may leave the function.
    const mode_t oldMask = ::umask(0);
    auto l = NewLogger("info", false, {fresh, open, fine});
    ::umask(oldMask);
    SV_ASSERT_OK(l);
    EXPECT_EQ(modeOf(fresh), 0600);
    EXPECT_EQ(modeOf(open), 0600);
    EXPECT_EQ(modeOf(fine), 0600);
    // One warning, through the new logger, for the one file that others could read.
    const std::string warn =
        "WARN\tfile was open to other users, its mode is now 0600\t{\"file\": \"" + open + "\", \"oldMode\": \"0644\"}";
    // The new file holds the warning about open.log and nothing else, so neither its own creation
    // nor fine.log caused one.
    EXPECT_EQ(untimedLines(ReadFile(fresh)), (std::vector<std::string>{warn}));
    // The old text is nine characters with its newline; finding it at the start shows that the
    // file was not truncated.
    EXPECT_EQ(ReadFile(open).substr(0, 9), "old line\n");
}

TEST(OutputTest, EmptyListMeansStandardOutput) {
    CaptureFd cap(STDOUT_FILENO);
    // The empty level name counts as info as well.
    mustLogger("", false, {}).Info("to stdout");
    cap.Restore();
    EXPECT_EQ(untimedLines(cap.Text()), (std::vector<std::string>{"INFO\tto stdout"}));
}

TEST(OutputTest, FilesAreAppendedToAndCreated) {
    TempDir dir;
    const auto path = dir.File("service.log");
    {
        std::ofstream f(path);
        f << "earlier line\n";
    }
    ::chmod(path.c_str(), 0600);  // private already: no warning line (LogFilesAreTheServicesAlone)
    mustLogger("info", false, {path}).Info("appended");
    // Lines is used here because the earlier line has no time, and dropTime would report it.
    const auto lines = Lines(ReadFile(path));
    ASSERT_EQ(lines.size(), 2u);
    EXPECT_EQ(lines[0], "earlier line");
    EXPECT_EQ(dropTime(lines[1]), "INFO\tappended");

    const auto fresh = dir.File("new.log");
    mustLogger("info", false, {fresh}).Info("created");
    EXPECT_EQ(untimedLines(ReadFile(fresh)), (std::vector<std::string>{"INFO\tcreated"}));
}

// One bad output fails the whole call even though the one before it can be opened. Missing parent
// directories are not created.
TEST(OutputTest, AnOutputThatCannotBeOpenedFailsTheBuild) {
    TempDir dir;
    const auto good = dir.File("good.log");
    const auto bad = dir.File("missing/dir/x.log");
    auto l = NewLogger("info", false, {good, bad});
    ASSERT_FALSE(l);
    EXPECT_EQ(l.error().Text(), "open sink \"" + bad + "\": open " + bad + ": no such file or directory");
}

// The service runs as root: whatever else stands at a log path is never written to nor has its mode changed.
TEST(OutputTest, OnlyARegularFileAtThePathIsUsed) {
    auto modeOf = [](const std::string& p) {
        struct stat st {};
        return ::stat(p.c_str(), &st) == 0 ? static_cast<int>(st.st_mode & 07777) : -1;
    };
    TempDir dir;
    const auto victim = dir.File("victim");
    { std::ofstream(victim) << "precious\n"; }
    // Readable by others on purpose: if the logger followed the link, it would tighten this mode
    // to 0600 and the check at the end would see it.
    ASSERT_EQ(::chmod(victim.c_str(), 0644), 0);
    const auto link = dir.File("link.log");
    ASSERT_EQ(::symlink(victim.c_str(), link.c_str()), 0);
    const auto dangling = dir.File("dangling.log");
    // The target does not exist, so an open that followed the link while creating would make a new
    // file there.
    ASSERT_EQ(::symlink(dir.File("nothing").c_str(), dangling.c_str()), 0);
    const auto fifo = dir.File("fifo.log");
    ASSERT_EQ(::mkfifo(fifo.c_str(), 0600), 0);
    const auto subdir = dir.File("subdir.log");
    ASSERT_EQ(::mkdir(subdir.c_str(), 0700), 0);
    struct Case {
        std::string path;
        // The rest of the error after the sink's name. The links, the FIFO and the directory fail
        // in open itself, so their texts begin with "open"; /dev/null can be opened and is turned
        // down for its type.
        std::string why;
    };
    const std::vector<Case> cases = {
        {link, "open " + link + ": too many levels of symbolic links"},
        {dangling, "open " + dangling + ": too many levels of symbolic links"},
        {fifo, "open " + fifo + ": no such device or address"},  // no reader: a writer would wait for one
        {"/dev/null", "not a regular file"},
        {subdir, "open " + subdir + ": is a directory"},
    };
    for (const auto& c : cases) {
        auto l = NewLogger("info", false, {c.path});
        ASSERT_FALSE(l) << c.path;
        EXPECT_EQ(l.error().Text(), "open sink \"" + c.path + "\": " + c.why);
    }
    EXPECT_EQ(ReadFile(victim), "precious\n");
    EXPECT_EQ(modeOf(victim), 0644);
    // Run as root, a logger that changed modes without looking at the type would have changed this
    // device for the whole system.
    EXPECT_EQ(modeOf("/dev/null"), 0666);
    // lstat looks at the name itself and does not follow links.
    struct stat st {};
    EXPECT_NE(::lstat(dir.File("nothing").c_str(), &st), 0);  // the dangling link made nothing
}

// A log file another user made (he could loosen its mode again and read every line) is neither written nor tightened.
TEST(OutputTest, AnotherUsersFileIsRefusedUntouched) {
    // Only root may give a file away with chown. Past this line the service's uid in the expected
    // message is therefore 0.
    if (::geteuid() != 0) GTEST_SKIP() << "needs root to give a file to another user";
    TempDir dir;
    const auto theirs = dir.File("theirs.log");
    { std::ofstream(theirs) << "his\n"; }
    ASSERT_EQ(::chown(theirs.c_str(), 65534, 65534), 0);
    ASSERT_EQ(::chmod(theirs.c_str(), 0666), 0);
    const auto mine = dir.File("mine.log");
    // The first output is fine, yet the call as a whole has to fail because of the second.
    auto l = NewLogger("info", false, {mine, theirs});
    ASSERT_FALSE(l);
    EXPECT_EQ(l.error().Text(), "open sink \"" + theirs + "\": owned by uid 65534, not by the service's uid 0");
    struct stat st {};
    ASSERT_EQ(::stat(theirs.c_str(), &st), 0);
    // One of the service's own files this open would be set to 0600; here the loose mode must
    // survive.
    EXPECT_EQ(st.st_mode & 07777, 0666u);
    EXPECT_EQ(st.st_uid, 65534u);
    EXPECT_EQ(ReadFile(theirs), "his\n");
}

TEST(OutputTest, ConcurrentLinesAreNeverInterleaved) {
    TempDir dir;
    const auto path = dir.File("log");
    // Two loggers of their own on one file: each line is still one write.
    auto a = mustLogger("info", false, {path});
    // The extra field marks the lines of this logger, so each line can be traced to the logger
    // that wrote it.
    auto b = mustLogger("info", false, {path}).With({String("component", "B")});
    constexpr int kThreads = 8;
    constexpr int kLines = 200;
    // Long lines give writes made in pieces more chance to overlap.
    const std::string pad(300, 'x');
    std::vector<std::thread> threads;
    for (int t = 0; t < kThreads; ++t) {
        // t is captured by value because the loop changes it while earlier threads run; the rest
        // is captured by reference and outlives the threads, which are joined below.
        threads.emplace_back([&, t] {
            // Even threads use a, odd ones b; the check on fromB relies on this.
            const Logger& l = t % 2 == 0 ? a : b;
            for (int i = 0; i < kLines; ++i) l.Info(pad, {Int("t", t), Int("i", i)});
        });
    }
    for (auto& th : threads) th.join();
    const auto lines = Lines(ReadFile(path));
    ASSERT_EQ(lines.size(), size_t{kThreads * kLines});
    const std::string head = "INFO\t" + pad + "\t{";
    std::set<std::pair<int, int>> seen;
    for (const auto& line : lines) {
        std::string rest = dropTime(line);
        ASSERT_TRUE(rest.starts_with(head)) << line;
        rest = rest.substr(head.size());
        const bool fromB = rest.starts_with("\"component\": \"B\", ");
        if (fromB) rest = rest.substr(std::string_view("\"component\": \"B\", ").size());
        int t = -1, i = -1;
        char end = 0;
        // Three conversions mean that both numbers and one more character were read; that
        // character must be the closing brace. A line cut or mixed inside its fields stops the
        // scan earlier.
        ASSERT_EQ(std::sscanf(rest.c_str(), "\"t\": %d, \"i\": %d%c", &t, &i, &end), 3) << line;
        EXPECT_EQ(end, '}') << line;
        EXPECT_EQ(fromB, t % 2 == 1) << line;
        seen.emplace(t, i);
    }
    // With 8 * 200 = 1600 lines and as many different pairs, no line was lost and none written
    // twice.
    EXPECT_EQ(seen.size(), size_t{kThreads * kLines});
}

TEST(ProcessLoggerTest, DefaultIsInfoWithoutCallerOnStandardOutput) {
    // In a child: the process logger must be fresh.
    const auto r = RunInChild([] {
        Instance().Debug("hidden");
        Instance().Info("visible", {String("k", "v")});
        Instance().With({String("component", "shutdownHandler")}).Warn("child");
    });
    EXPECT_EQ(r.ExitCode(), 0);
    EXPECT_EQ(untimedLines(r.out), (std::vector<std::string>{"INFO\tvisible\t{\"k\": \"v\"}",
                                                             "WARN\tchild\t{\"component\": \"shutdownHandler\"}"}));
    EXPECT_EQ(r.err, "");
}

TEST(ProcessLoggerTest, InitLoggerReplacesItAndKeepsItOnFailure) {
    TempDir dir;
    const auto path = dir.File("service.log");
    const auto bad = dir.File("nope/x.log");
    const auto r = RunInChild([&] {
        // Taken from the default logger before the rebuild, so it keeps that logger's level and
        // its output, standard output.
        auto early = Instance().With({String("component", "early")});
        InitLogger("debug", true, {path});
        Instance().Debug("configured");
        early.Debug("dropped: made before the rebuild");
        early.Info("still on stdout");
        // "stdout" could be opened, but the second output fails, so the current logger stays and
        // reports the error itself. Nothing from this call appears on standard output.
        InitLogger("info", false, {"stdout", bad});
        Instance().Debug("still the configured logger");
    });
    EXPECT_EQ(r.ExitCode(), 0);
    EXPECT_EQ(untimedLines(r.out), (std::vector<std::string>{"INFO\tstill on stdout\t{\"component\": \"early\"}"}));
    const auto lines = untimedLines(ReadFile(path));
    // The caller column is on and its line numbers move with every edit, so the lines are checked
    // by their beginnings and ends.
    ASSERT_EQ(lines.size(), 3u) << ReadFile(path);
    EXPECT_TRUE(lines[0].starts_with("DEBUG\tlog/logger_test.cpp:")) << lines[0];
    EXPECT_TRUE(lines[0].ends_with("\tconfigured")) << lines[0];
    EXPECT_TRUE(lines[1].ends_with("\tfailed to init logger, going to use default\t{\"error\": \"open sink \\\"" + bad +
                                   "\\\": open " + bad + ": no such file or directory\"}"))
        << lines[1];
    EXPECT_TRUE(lines[1].starts_with("ERROR\t")) << lines[1];
    EXPECT_TRUE(lines[2].ends_with("\tstill the configured logger")) << lines[2];
}

// The threads race to make the first call of Instance(). Their order is not fixed, so only the
// number of lines is checked.
TEST(ProcessLoggerTest, FirstUseFromManyThreadsBuildsOneLogger) {
    const auto r = RunInChild([] {
        std::vector<std::thread> threads;
        for (int i = 0; i < 8; ++i) threads.emplace_back([i] { Instance().Info("hello", {Int("i", i)}); });
        for (auto& t : threads) t.join();
    });
    EXPECT_EQ(r.ExitCode(), 0);
    EXPECT_EQ(Lines(r.out).size(), 8u);
    EXPECT_EQ(r.err, "");
}

// Without arguments the text is printed as it is, so braces survive. An empty argument leaves its
// surrounding spaces, hence two after "[INFO]:". The fatal call adds its own newline to the one in
// the format, which gives the blank line at the end.
TEST(PrintTest, StartUpLines) {
    const auto r = RunInChild([] {
        PrintInfo("loading variables from {}", "");
        PrintInfo("{} isn't exists, skip", "");
        PrintInfo("plain {braces} kept");
        PrintFatalAndExit(101, "'{}' is unsupported extension for the config file\n", "xml");
    });
    EXPECT_EQ(r.ExitCode(), 101);
    EXPECT_EQ(r.out,
              "[INFO]: loading variables from \n"
              "[INFO]:  isn't exists, skip\n"
              "[INFO]: plain {braces} kept\n"
              "[FATAL]: 'xml' is unsupported extension for the config file\n\n");
}

// The first argument becomes the exit status, and the text goes to standard output, not standard
// error.
TEST(PrintTest, FatalWithoutArguments) {
    const auto r = RunInChild([] { PrintFatalAndExit(1, "Config file hasn't been provided"); });
    EXPECT_EQ(r.ExitCode(), 1);
    EXPECT_EQ(r.out, "[FATAL]: Config file hasn't been provided\n");
}

}  // namespace
}  // namespace sv::log
