#pragma once
// Env files: NAME=value lines as the common env-file format writes them.
//
//   # comment                     blank lines and comment lines are skipped
//   export NAME=value             "export " in front is allowed; "NAME: value" too
//   NAME=value # comment          unquoted: trimmed, a " #" starts a comment, $NAME / ${NAME} expanded
//   NAME='a $literal'             single quotes: taken as written (may span lines)
//   NAME="a\nb ${OTHER} \$x"      double quotes: \n \r escapes, \<c> gives c, variables expanded
//
// Variable names are [A-Za-z0-9_.]; references expand only upper-case names [A-Z0-9_], from the file's earlier
// lines first, then the environment, else to nothing. What references bring in is at most kMaxEnvExpansion bytes for
// the whole file, so the variables are never much larger than the file.
#include <string>
#include <string_view>
#include <vector>

#include "base/error.h"
#include "config/loader.h"

namespace sv::config {

inline constexpr size_t kMaxEnvExpansion = size_t{1} << 20;

struct EnvVar {
    std::string name;
    std::string value;
    bool operator==(const EnvVar&) const = default;
};

// The variables of the text in order of first appearance; a later line with the same name gives the value.
[[nodiscard]] base::Result<std::vector<EnvVar>> ParseEnvFile(std::string_view text, const EnvLookup& env);

// Sets every variable of the file that the environment does not have yet (a variable already set, even to the
// empty text, keeps its value). Gives false when the file does not exist ("" counts as such). When `names` is given,
// it receives the names of every variable of the file, set or not.
[[nodiscard]] base::Result<bool> LoadEnvFile(const std::string& path, std::vector<std::string>* names = nullptr);

}  // namespace sv::config
