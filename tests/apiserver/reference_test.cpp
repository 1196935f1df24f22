// The README's route table is the administrator's reference: every route the router serves is a row of it, and
// every row is a route it serves.
#include <gtest/gtest.h>

#include <algorithm>
#include <map>
#include <set>
#include <string>
#include <utility>
#include <vector>

#include "apiserver/fakes.h"
#include "base/file.h"
#include "base/strings.h"
#include "config/config.h"

namespace sv::apiserver {
namespace {

constexpr std::string_view kHeading = "## The API's routes";
constexpr std::string_view kPrefix = "/quarantine/api/v1";
constexpr std::string_view kNoPrefix = "(no prefix)";

// (method, path as the router has it) of every row; "*" for "any", the prefix put in front where the row has it.
std::set<std::pair<std::string, std::string>> readmeRoutes(const std::string& readme) {
    std::set<std::pair<std::string, std::string>> out;
    const auto lines = base::Split(readme, '\n');
    auto it = std::find(lines.begin(), lines.end(), std::string(kHeading));
    EXPECT_NE(it, lines.end()) << "no section \"" << kHeading << "\" in README.md";
    bool inTable = false;
    for (; it != lines.end(); ++it) {
        const std::string& l = *it;
        if (!l.starts_with("|")) {
            if (inTable) break;
            continue;
        }
        inTable = true;
        std::vector<std::string> cells = base::Split(l, '|');
        if (cells.size() < 4) continue;
        const std::string method(base::TrimSpace(cells[1])), path(cells[2]);
        std::vector<std::string> methods;
        if (method == "any") methods = {"*"};
        for (size_t at = method.find('`'); at != std::string::npos; at = method.find('`', at)) {
            const size_t end = method.find('`', at + 1);
            if (end == std::string::npos) break;
            methods.push_back(method.substr(at + 1, end - at - 1));
            at = end + 1;
        }
        const bool prefixed = path.find(kNoPrefix) == std::string::npos;
        for (size_t at = path.find('`'); at != std::string::npos; at = path.find('`', at)) {
            const size_t end = path.find('`', at + 1);
            if (end == std::string::npos) break;
            const std::string p = path.substr(at + 1, end - at - 1);
            for (const auto& m : methods) out.emplace(m, (prefixed ? std::string(kPrefix) : std::string()) + p);
            at = end + 1;
        }
    }
    return out;
}

TEST(ReferenceTest, TheReadmeTableListsEveryRouteTheRouterServes) {
    auto readme = base::ReadFile(std::string(SV_SOURCE_DIR) + "/README.md");
    SV_ASSERT_OK(readme);
    const auto documented = readmeRoutes(*readme);

    // The profiling routes are served only when switched on: the table has them too.
    config::Instance().Runtime.UseHttpPprof = true;
    testing::Fixture f;
    auto router = SetupRouter(*f.server);
    config::Instance().Runtime.UseHttpPprof = false;
    SV_ASSERT_OK(router);
    std::map<std::string, std::set<std::string>> methodsOf;
    (*router)->Walk([&](std::string_view m, std::string_view p) { methodsOf[std::string(p)].emplace(m); });
    // The walk names a route of any method by each method; the table says "any".
    const std::set<std::string> every = {"CONNECT", "DELETE", "GET", "HEAD", "OPTIONS",
                                         "PATCH",   "POST",   "PUT", "TRACE"};
    std::set<std::pair<std::string, std::string>> served;
    for (const auto& [p, methods] : methodsOf) {
        if (methods == every) {
            served.emplace("*", p);
        } else {
            for (const auto& m : methods) served.emplace(m, p);
        }
    }

    ASSERT_GT(served.size(), 30u);
    for (const auto& [m, p] : served) {
        EXPECT_TRUE(documented.contains({m, p}))
            << (m == "*" ? "any" : m) << " " << p << " is served but not in the README's route table";
    }
    for (const auto& [m, p] : documented) {
        EXPECT_TRUE(served.contains({m, p}))
            << (m == "*" ? "any" : m) << " " << p << " is in the README's route table but not served";
    }
}

}  // namespace
}  // namespace sv::apiserver
