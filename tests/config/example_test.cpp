// The example configuration is the administrator's reference: every key of the record is in it, with its comment.
#include <gtest/gtest.h>

#include <algorithm>
#include <string>
#include <vector>

#include "base/file.h"
#include "base/strings.h"
#include "config/fields.h"
#include "config/loader.h"
#include "config/unknown_keys.h"
#include "testing/status.h"

namespace sv::config {
namespace {

// SV_SOURCE_DIR has to be defined when this is compiled.
const std::string kExample = std::string(SV_SOURCE_DIR) + "/examples/quarantine.yaml";

std::string trimmed(const std::string& s) { return std::string(base::TrimSpace(s)); }

// Works on the plain lines, because comments do not survive parsing. The walk goes from the record
// to the file, so a field added to the record fails here until the example has it too.
TEST(ExampleConfigTest, EveryKeyOfTheRecordIsThereWithACommentAboveIt) {
    auto text = base::ReadFile(kExample);
    SV_ASSERT_OK(text);
    const std::vector<std::string> lines = base::Split(*text, '\n');

    // section.key -> whether the line above it is a comment
    std::vector<std::pair<std::string, bool>> found;
    std::string section;
    for (size_t i = 0; i < lines.size(); i++) {
        const std::string& l = lines[i];
        const std::string t = trimmed(l);
        if (t.empty() || t.starts_with("#")) continue;
        const size_t colon = t.find(':');
        if (colon == std::string::npos) continue;
        const std::string name = base::AsciiLower(t.substr(0, colon));
        // The trimmed text is not empty, so l[0] exists. A name at the left edge opens a section,
        // and any indented name counts as a key of it, however deep it stands.
        if (l[0] != ' ') {
            section = name;
            continue;
        }
        // The comment must be on the very next line up; a blank line between them breaks the link.
        const bool commented = i > 0 && trimmed(lines[i - 1]).starts_with("#");
        found.emplace_back(section + "." + name, commented);
    }

    const QuarantineConfig c;
    ForEachSection(c, [&](std::string_view s, const auto& sec) {
        ForEachField(sec, [&](std::string_view f, const auto&) {
            const std::string key = base::AsciiLower(s) + "." + base::AsciiLower(f);
            auto it = std::find_if(found.begin(), found.end(), [&](const auto& e) { return e.first == key; });
            if (it == found.end()) {
                // Does not stop the walk, so one run lists all missing keys.
                ADD_FAILURE() << key << " is not in " << kExample;
            } else {
                EXPECT_TRUE(it->second) << key << " has no comment line above it in " << kExample;
            }
        });
    });
}

TEST(ExampleConfigTest, ItHoldsOnlyKnownKeysAndPassesTheChecks) {
    auto file = ReadConfigFile(kExample);
    SV_ASSERT_OK(file);
    // Has to be checked apart from decoding, since Decode ignores unknown keys and would let a
    // misspelt one pass.
    EXPECT_EQ(UnknownKeys(*file), std::vector<UnknownKey>{});
    auto record = Decode(MergeEnv(*file, nullptr));
    SV_ASSERT_OK(record);
    EXPECT_EQ(Check(*record), std::vector<std::string>{});
}

}  // namespace
}  // namespace sv::config
