// Writing the merged configuration: each format reads back to the same record.
#include "config/writer.h"

#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <map>
#include <sstream>

#include "config/env_file.h"
#include "config/fields.h"
#include "config/loader.h"
#include "testing/status.h"
#include "testing/temp_dir.h"

namespace sv::config {
namespace {

using namespace std::chrono_literals;

// Every key set, with values whose spelling is easy to get wrong.
QuarantineConfig tricky() {
    QuarantineConfig c;
    c.Logger = {"debug", true, {"stdout", "/var/log/q.log"}};
    // Unquoted in YAML, the texts 123, true and ~ would read as a number, a bool and a null. The
    // last number is 2^53 + 1, the first whole number a double cannot hold: a detour through
    // double would give 9007199254740992.
    c.Storage = {"/var/q", "123", "true", "~", "?mode=rwc&_busy_timeout=5000", 100000000, 9007199254740993};
    // The token mixes both kinds of quote, a $ that could be expanded and a blank before #, which
    // starts a comment in unquoted YAML.
    c.Server = {"v1", ":8080", "/run/q.sock", "tok'en \"with\" $HOME #x"};
    // 90min and 1500ms need more than one whole unit to be spelled: an hour and a half, and a
    // second and a half.
    c.Cleaner = {"/var/q", 0.9, 90min, 1048576, 720, 100, 1500ms};
    c.Stat = {1h, "stat.example:443", true, "http://localhost", "/run/rspamd.sock"};
    c.Environment = {"/lic.json", "/zefa", "/zefa token", "/in.json", 2us};
    c.Sentry = {true, "https://k@host/1", false, "prod"};
    c.Notifications = {true, "/run/n.sock", "/usr/bin/n", 1min};
    // The line break must be escaped or quoted, or the rest of the token would become a line of
    // its own.
    c.Ostrel = {"https://node/x?a=1", "multi\nline"};
    c.Zavozedi = {{"pbl", "spbl", "whitelist"}};
    c.SenderObject = {true};
    c.Runtime = {false, true};
    return c;
}

// A file that names every key, with placeholder values.
Value allKeys() {
    Value settings{Value::Map{}};
    QuarantineConfig c;
    // The names come from the record's own field walk, so a field added there is covered here
    // without a change.
    ForEachSection(c, [&](std::string_view section, auto& s) {
        Value sec{Value::Map{}};
        ForEachField(s, [&](std::string_view field, auto&) {
            std::string key(field);
            // Keys are built in lower case, the form ParseYAML gives them. The cast to unsigned
            // char is needed because std::tolower is undefined for negative values.
            for (auto& ch : key) ch = static_cast<char>(std::tolower(static_cast<unsigned char>(ch)));
            // The 1 only marks the key as present; Effective puts the record's value in its place.
            sec.Set(key, Value(int64_t{1}));
        });
        std::string key(section);
        for (auto& ch : key) ch = static_cast<char>(std::tolower(static_cast<unsigned char>(ch)));
        settings.Set(key, sec);
    });
    return settings;
}

// Effective takes the keys from settings and the values of known keys from c, then Encode spells
// them in the format named by ext. A failure marks the test and yields an empty text, so tests
// that expect a refusal call Encode themselves.
std::string encode(const QuarantineConfig& c, const Value& settings, const std::string& ext) {
    auto text = Encode(Effective(settings, c), ext);
    SV_EXPECT_OK(text);
    return text.value_or("");
}

TEST(Writer, YamlAndJsonReadBack) {
    const QuarantineConfig c = tricky();
    for (std::string ext : {"yaml", "yml", "json"}) {
        SCOPED_TRACE(ext);
        std::string text = encode(c, allKeys(), ext);
        auto back = ext == "json" ? ParseJSON(text) : ParseYAML(text);
        SV_ASSERT_OK(back) << "\n" << text;
        // Goes through MergeEnv without variables, so the text takes the same path as a file at
        // start.
        auto decoded = Decode(MergeEnv(*back, nullptr));
        SV_ASSERT_OK(decoded);
        // Compares the whole record, so a field that was lost or came back changed fails the test,
        // with the written text shown.
        EXPECT_EQ(*decoded, c) << text;
    }
}

TEST(Writer, EnvReadsBackAsOverrides) {
    const QuarantineConfig c = tricky();
    std::string text = encode(c, allKeys(), "env");
    auto vars = ParseEnvFile(text, nullptr);
    SV_ASSERT_OK(vars) << "\n" << text;
    std::map<std::string, std::string> env;
    for (const auto& v : *vars) env[v.name] = v.value;
    // A later start: some file with every key, and the env file's variables.
    auto decoded = Decode(MergeEnv(allKeys(), [&](const std::string& name) -> std::optional<std::string> {
        // A variable missing from the dump leaves the placeholder 1 in the file's tree, so a lost
        // key such as the one holding 9007199254740993 shows up in the comparison below.
        auto it = env.find(name);
        if (it == env.end()) return std::nullopt;
        return it->second;
    }));
    SV_ASSERT_OK(decoded);
    EXPECT_EQ(*decoded, c) << text;
}

TEST(Writer, EnvSpelling) {
    QuarantineConfig c;
    c.Logger = {"info", true, {"stdout", "/tmp/q.log"}};
    c.Storage.MaxConnections = 100000000;
    c.Cleaner.Interval = 1h;
    c.Cleaner.Factor = 0.5;
    c.Server.RspamdToken = "a b";
    // The values 1 and x never reach the output, since the record supplies those of known keys.
    // The record has no extra section, so the file's own list is written for it.
    auto settings = ParseYAML(
        "storage: {maxconnections: 1}\nlogger: {level: x, addcaller: x, outputpaths: x}\n"
        "cleaner: {interval: 1, factor: 1}\nserver: {rspamdtoken: x}\nextra: {deep: {key: [1, 2]}}\n");
    SV_ASSERT_OK(settings);
    // Lines are sorted by variable name, not in the file's order, where storage comes first.
    // Nested keys join with underscores, so extra.deep.key becomes EXTRA_DEEP_KEY. Only the value
    // with a blank gets quotes, and the large number has no exponent.
    EXPECT_EQ(encode(c, *settings, "env"),
              "CLEANER_FACTOR=0.5\n"
              "CLEANER_INTERVAL=1h0m0s\n"
              "EXTRA_DEEP_KEY=1,2\n"
              "LOGGER_ADDCALLER=true\n"
              "LOGGER_LEVEL=info\n"
              "LOGGER_OUTPUTPATHS=stdout,/tmp/q.log\n"
              "SERVER_RSPAMDTOKEN='a b'\n"
              "STORAGE_MAXCONNECTIONS=100000000\n");
}

TEST(Writer, OnlyTheFilesKeysNestedAndInLowerCase) {
    QuarantineConfig c;
    c.Logger.Level = "warn";
    c.Cleaner.TTLHours = 24;
    c.Cleaner.Interval = 30s;
    // The file puts Cleaner before Logger and TTLHours before Interval, and writes the interval as
    // a bare number, so that the output can show what the writer changes.
    auto settings = ParseYAML("Cleaner: {TTLHours: 24, Interval: 30000000000}\nLogger: {Level: warn}\nzz: 1\n");
    SV_ASSERT_OK(settings);
    // Known keys follow the record's order, logger first and interval before ttlhours, and the
    // unknown zz comes last. The interval is spelled from the record as 30s, not as the file's
    // number.
    EXPECT_EQ(encode(c, *settings, "json"),
              "{\n"
              "    \"logger\": {\n"
              "        \"level\": \"warn\"\n"
              "    },\n"
              "    \"cleaner\": {\n"
              "        \"interval\": \"30s\",\n"
              "        \"ttlhours\": 24\n"
              "    },\n"
              "    \"zz\": 1\n"
              "}\n");
    // Texts are always quoted and numbers are not, which keeps a text that looks like a number a
    // text.
    EXPECT_EQ(encode(c, *settings, "yaml"),
              "logger:\n"
              "  level: \"warn\"\n"
              "cleaner:\n"
              "  interval: \"30s\"\n"
              "  ttlhours: 24\n"
              "zz: 1\n");
}

TEST(Writer, JsonRefusesNonFiniteNumbers) {
    QuarantineConfig c;
    c.Cleaner.Factor = std::numeric_limits<double>::infinity();
    auto settings = ParseYAML("cleaner: {factor: .inf}\n");
    SV_ASSERT_OK(settings);
    // Calls Encode directly because JSON has no spelling for infinity and the error itself is
    // wanted.
    auto text = Encode(Effective(*settings, c), "json");
    ASSERT_FALSE(text.has_value());
    EXPECT_EQ(text.error().Text(), "json: unsupported value: +Inf");
    // yaml and env spell it so that it reads back.
    auto yaml = ParseYAML(encode(c, *settings, "yaml"));
    SV_ASSERT_OK(yaml);
    // Infinity equals itself, so a plain comparison is enough here; it would not be for NaN.
    EXPECT_EQ(Decode(*yaml)->Cleaner.Factor, c.Cleaner.Factor);
    EXPECT_EQ(encode(c, *settings, "env"), "CLEANER_FACTOR=+Inf\n");
}

// Whatever the file holds reads back from the env file to the same texts, keys the record does not know included.
TEST(Writer, EnvReadsBackEveryText) {
    const std::vector<std::string> texts = {
        "",           " lead",      "trail ",      "=5m",  ":",
        "${X}",       "$X",         "a'b",         "\"",   "'",
        "\\",         "\\$",        "#x",          "a #b", "a\nb",
        "a'b\nc\rd",  "\ttab",      "caf\xc3\xa9", "\xff", "it's \"$HOME\" \\ # all",
        "export X=1", "NAME=value",
    };
    QuarantineConfig c;
    Value settings{Value::Map{}};
    Value extra{Value::Map{}};
    for (size_t i = 0; i < texts.size(); i++) extra.Set("k" + std::to_string(i), Value(texts[i]));
    // The empty last item must survive as a trailing comma, giving "a b,it's," below.
    extra.Set("list", Value(Value::List{Value("a b"), Value("it's"), Value("")}));
    settings.Set("extra", extra);
    const std::string text = encode(c, settings, "env");
    auto vars = ParseEnvFile(text, nullptr);
    SV_ASSERT_OK(vars) << "\n" << text;
    // One variable for each text and one for the list. A text such as "a\nb" or "NAME=value" that
    // broke out of its quotes could change this count.
    ASSERT_EQ(vars->size(), texts.size() + 1) << text;
    std::map<std::string, std::string> got;
    for (const auto& v : *vars) got[v.name] = v.value;
    for (size_t i = 0; i < texts.size(); i++) EXPECT_EQ(got["EXTRA_K" + std::to_string(i)], texts[i]) << text;
    EXPECT_EQ(got["EXTRA_LIST"], "a b,it's,") << text;
}

// A key whose variable the env-file reader would not take, or would read as another, fails the dump with its name.
TEST(Writer, EnvRefusesWhatWouldNotReadBack) {
    struct Row {
        std::string yaml, error;
    };
    // The rows cover names with characters outside the allowed set, an empty name, two keys with
    // one name, and values the format cannot hold. Dots and nesting both turn into underscores, so
    // a.b and a_b under cleaner meet at CLEANER_A_B, as do cleaner.a.b and cleaner_a.b. A comma
    // inside a list item would read back as two items.
    const std::vector<Row> rows = {
        {"cleaner: {ttl-hours: 48}\n",
         "key \"cleaner.ttl-hours\" has no env-file name: \"CLEANER_TTL-HOURS\" holds other characters than A-Z, 0-9 "
         "and _"},
        {"cleaner: {\"interval:\": 5m}\n",
         "key \"cleaner.interval:\" has no env-file name: \"CLEANER_INTERVAL:\" holds other characters than A-Z, 0-9 "
         "and _"},
        {"\"\": 1\n", "key \"\" has no env-file name: \"\" holds other characters than A-Z, 0-9 and _"},
        {"caf\xc3\xa9: 1\n",
         "key \"caf\xc3\xa9\" has no env-file name: \"CAF\xc3\xa9\" holds other characters than A-Z, 0-9 and _"},
        {"cleaner: {a.b: 1, a_b: 2}\n",
         "keys \"cleaner.a.b\" and \"cleaner.a_b\" both have the env-file name \"CLEANER_A_B\""},
        {"cleaner: {a: {b: 1}}\ncleaner_a: {b: 2}\n",
         "keys \"cleaner.a.b\" and \"cleaner_a.b\" both have the env-file name \"CLEANER_A_B\""},
        {"logger: {outputpaths: [stdout, \"/var/log/a,b.log\"]}\n",
         "key \"logger.outputpaths\" has the list item \"/var/log/a,b.log\", whose \",\" an env file cannot keep"},
        {"extra: \"a\\0b\"\n", "key \"extra\" holds a NUL byte, which an env file cannot"},
    };
    for (const auto& row : rows) {
        SCOPED_TRACE(row.yaml);
        auto settings = ParseYAML(row.yaml);
        SV_ASSERT_OK(settings);
        // Decoding accepts these keys, so the refusal below is the env format's own.
        auto decoded = Decode(*settings);
        SV_ASSERT_OK(decoded);
        auto text = Encode(Effective(*settings, *decoded), "env");
        ASSERT_FALSE(text.has_value()) << *text;
        EXPECT_EQ(text.error().Text(), row.error);
        // The other formats keep such keys as they are.
        SV_EXPECT_OK(Encode(Effective(*settings, *decoded), "yaml"));
    }
}

// YAML and JSON files are UTF-8: a text that is not would be written as another one (U+FFFD in its place).
TEST(Writer, YamlAndJsonRefuseTextsThatAreNotUTF8) {
    // The byte 0xff occurs nowhere in UTF-8, and it sits in the second list item, so items are
    // checked and not just plain texts.
    auto settings = ParseYAML("zavozedi: {plugins: [pbl, \"wh\xff\"]}\n");
    SV_ASSERT_OK(settings);
    auto decoded = Decode(*settings);
    SV_ASSERT_OK(decoded);
    for (std::string ext : {"yaml", "json"}) {
        auto text = Encode(Effective(*settings, *decoded), ext);
        ASSERT_FALSE(text.has_value()) << *text;
        EXPECT_EQ(text.error().Text(),
                  "key \"zavozedi.plugins\" holds a text that is not UTF-8, which a " + ext + " file cannot keep");
    }
    // The env file keeps the bytes as they are.
    auto env = Encode(Effective(*settings, *decoded), "env");
    SV_ASSERT_OK(env);
    auto vars = ParseEnvFile(*env, nullptr);
    SV_ASSERT_OK(vars);
    EXPECT_EQ(vars->at(0), (EnvVar{"ZAVOZEDI_PLUGINS", "pbl,wh\xff"}));

    // The key itself is bad here: 0xc3 opens a two-byte character, but a colon follows instead of
    // its second byte. The valid value beside it is not blamed.
    auto key = ParseYAML("x\xc3: 1\nok: \"caf\xc3\xa9 \xef\xbf\xbd\"\n");
    SV_ASSERT_OK(key);
    auto text = Encode(Effective(*key, QuarantineConfig{}), "yaml");
    ASSERT_FALSE(text.has_value());
    // The message shows the bad byte as the four characters \xc3, so the error text itself stays
    // valid UTF-8.
    EXPECT_EQ(text.error().Text(), "key \"x\\xc3\" holds a text that is not UTF-8, which a yaml file cannot keep");
    auto ok = ParseYAML("ok: \"caf\xc3\xa9 \xef\xbf\xbd\"\n");  // a real U+FFFD is UTF-8
    SV_ASSERT_OK(ok);
    auto back = ParseYAML(encode(QuarantineConfig{}, *ok, "yaml"));
    SV_ASSERT_OK(back);
    EXPECT_EQ(*back, *ok);
}

// The written file holds the token: it is always a new private file put in place by a rename, so that nothing
// standing at the name before is written through or keeps its mode.
TEST(Writer, WriteFileReplacesWhateverStoodAtTheName) {
    // Uses lstat, so for a link it gives the link's own mode and not its target's; -1 means
    // nothing stands at the name.
    auto modeOf = [](const std::string& p) {
        struct stat st {};
        return ::lstat(p.c_str(), &st) == 0 ? static_cast<int>(st.st_mode & 07777) : -1;
    };
    auto read = [](const std::string& p) {
        std::ifstream in(p);
        std::stringstream ss;
        ss << in.rdbuf();
        return ss.str();
    };
    auto isLink = [](const std::string& p) {
        struct stat st {};
        return ::lstat(p.c_str(), &st) == 0 && S_ISLNK(st.st_mode);
    };
    sv::testing::TempDir dir;
    // This file sits behind the link: a write that followed the link would destroy its content.
    const auto victim = dir.Put("victim", "precious\n");
    ASSERT_EQ(::chmod(victim.c_str(), 0644), 0);
    const auto viaLink = dir.File("link.json");
    ASSERT_EQ(::symlink(victim.c_str(), viaLink.c_str()), 0);
    const auto open = dir.Put("open.json", "old");
    // An explicit chmod gives exactly 0666 whatever the umask, so a mode carried over from the old
    // file would be seen.
    ASSERT_EQ(::chmod(open.c_str(), 0666), 0);
    const auto fresh = dir.File("fresh.json");

    // Three starting points: a link to another file, an existing file open to everyone, and no
    // file at all.
    for (const auto& target : {viaLink, open, fresh}) {
        SV_ASSERT_OK(WriteFile(target, "{\"server\": {}}"));
        EXPECT_FALSE(isLink(target)) << target;
        EXPECT_EQ(modeOf(target), 0600) << target;
        EXPECT_EQ(read(target), "{\"server\": {}}") << target;
    }
    EXPECT_EQ(read(victim), "precious\n");
    EXPECT_EQ(modeOf(victim), 0644);
    size_t entries = 0;
    for ([[maybe_unused]] const auto& e : std::filesystem::directory_iterator(dir.Path())) ++entries;
    // The four are victim, link.json, open.json and fresh.json.
    EXPECT_EQ(entries, 4u);  // no temporary file left beside them

    auto missing = WriteFile(dir.File("no/such/dir.json"), "x");
    ASSERT_FALSE(missing);
    // Missing directories are not created, and the error names the path asked for, not a temporary
    // one.
    EXPECT_EQ(missing.error().Text(), "open " + dir.File("no/such/dir.json") + ": no such file or directory");
}

}  // namespace
}  // namespace sv::config
