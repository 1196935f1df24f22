/*
 * Parses env files and adds their variables to the process environment. The parser moves once
 * through the text: Run hands each statement to statement(), value() or quoted() cuts out the
 * value, expand() resolves references, and set() stores the result where later lines can refer to
 * it. LoadEnvFile parses the whole file before it touches the environment, so a syntax error adds
 * nothing. The environment array is replaced without a lock, so loading must happen while no other
 * thread uses the environment.
 */
#include "config/env_file.h"

#include <unistd.h>

#include <algorithm>
#include <deque>
#include <memory>
#include <string_view>
#include <unordered_map>
#include <unordered_set>

#include "base/file.h"
#include "base/os_error.h"
#include "base/strings.h"

namespace sv::config {
namespace {

// Newline is left out because it ends a statement: skipBlanks stops at it, so "NAME=" with nothing
// after it gets an empty value instead of taking the next line.
bool isSpace(char c) { return c == ' ' || c == '\t' || c == '\r' || c == '\v' || c == '\f'; }
bool isNameChar(char c) {
    return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '_' || c == '.';
}
// Narrower than isNameChar: lower case ends a reference, so "$HOMEdir" is the value of HOME
// followed by "dir".
bool isRefChar(char c) { return (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '_'; }

// Good for one Run, which moves vars_ out. It keeps a view of the text and a reference to the
// lookup, so both must outlive it.
class Parser {
public:
    Parser(std::string_view text, const EnvLookup& env) : s_(text), env_(env) {}

    base::Result<std::vector<EnvVar>> Run() {
        for (;;) {
            while (pos_ < s_.size() && (isSpace(s_[pos_]) || s_[pos_] == '\n')) pos_++;
            if (pos_ >= s_.size()) break;
            if (s_[pos_] == '#') {
                skipLine();
                continue;
            }
            SV_TRY(statement());
        }
        return std::move(vars_);
    }

private:
    std::string_view restOfLine(size_t from) const {
        size_t end = s_.find('\n', from);
        return s_.substr(from, end == std::string_view::npos ? std::string_view::npos : end - from);
    }
    void skipLine() {
        size_t end = s_.find('\n', pos_);
        pos_ = end == std::string_view::npos ? s_.size() : end + 1;
    }
    void skipBlanks() {
        while (pos_ < s_.size() && isSpace(s_[pos_])) pos_++;
    }

    base::Status statement() {
        const size_t start = pos_;
        start_ = start;
        // The word is a prefix only when a blank follows it, so "export=1" and "exported=1" still
        // define variables of those names.
        if (s_.substr(pos_).starts_with("export") && pos_ + 6 < s_.size() && isSpace(s_[pos_ + 6])) {
            pos_ += 6;
            skipBlanks();
        }
        size_t nameStart = pos_;
        while (pos_ < s_.size() && isNameChar(s_[pos_])) pos_++;
        std::string name(s_.substr(nameStart, pos_ - nameStart));
        skipBlanks();
        // Reached when the text ends before a separator. A name alone on an earlier line fails in
        // the next test instead, with the newline as the unexpected character.
        if (pos_ >= s_.size())
            return base::Fail(base::Error("unexpected end of variable name near " + base::Quote(restOfLine(start))));
        if ((s_[pos_] != '=' && s_[pos_] != ':') || name.empty())
            return base::Fail(base::Error("unexpected character " + base::Quote(std::string(1, s_[pos_])) +
                                          " in variable name near " + base::Quote(restOfLine(start))));
        pos_++;  // '=' or ':'
        skipBlanks();
        // The this-> is needed: the new local hides the method of the same name within its own
        // initializer.
        auto value = this->value();
        if (!value) return base::Fail(value.error());
        set(std::move(name), std::move(*value));
        return base::Ok();
    }

    base::Result<std::string> value() {
        if (pos_ < s_.size() && (s_[pos_] == '\'' || s_[pos_] == '"')) return quoted(s_[pos_]);
        std::string_view line = restOfLine(pos_);
        // Moves past the whole line before it is cut, so a trailing comment is consumed with the
        // value.
        pos_ += line.size();
        // A comment starts at a '#' after a blank.
        for (size_t i = 1; i < line.size(); i++) {
            // The blank before '#' is required: "a#b #c" gives "a#b".
            if (line[i] == '#' && isSpace(line[i - 1])) {
                line = line.substr(0, i);
                break;
            }
        }
        while (!line.empty() && isSpace(line.front())) line.remove_prefix(1);
        while (!line.empty() && isSpace(line.back())) line.remove_suffix(1);
        return expand(line, false);
    }

    base::Result<std::string> quoted(char quote) {
        size_t open = pos_;
        size_t i = pos_ + 1;
        for (; i < s_.size(); i++) {
            // In double quotes the character after a backslash is stepped over, so \" does not
            // close the value. In single quotes a backslash is ordinary. A backslash at the very
            // end of the text takes i past the size, which the >= test below covers.
            if (quote == '"' && s_[i] == '\\') {
                i++;
                continue;
            }
            if (s_[i] == quote) break;
        }
        if (i >= s_.size())
            return base::Fail(base::Error("unterminated quoted value " + std::string(restOfLine(open))));
        std::string_view inner = s_.substr(open + 1, i - open - 1);
        pos_ = i + 1;
        skipBlanks();
        // After the closing quote only blanks and a comment may follow on the line; NAME="a"b is
        // refused.
        if (pos_ < s_.size() && s_[pos_] == '#') {
            skipLine();
        } else if (pos_ < s_.size() && s_[pos_] != '\n') {
            return base::Fail(base::Error("unexpected character " + base::Quote(std::string(1, s_[pos_])) +
                                          " after quoted value near " + base::Quote(restOfLine(open))));
        }
        if (quote == '\'') return std::string(inner);
        return expand(inner, true);
    }

    // Variable references; in double quotes also the escapes. An escaped "$" is kept as it is.
    base::Result<std::string> expand(std::string_view in, bool escapes) {
        std::string out;
        for (size_t i = 0; i < in.size(); i++) {
            char c = in[i];
            if (c == '\\' && i + 1 < in.size()) {
                char n = in[i + 1];
                // Handled before the escapes test, so \$ gives a plain "$" in unquoted values too.
                // Other backslashes there are copied as they stand.
                if (n == '$') {
                    out += '$';
                    i++;
                    continue;
                }
                if (escapes) {
                    out += n == 'n' ? '\n' : n == 'r' ? '\r' : n;
                    i++;
                    continue;
                }
            }
            if (c == '$') {
                size_t j = i + 1;
                bool brace = j < in.size() && in[j] == '{';
                if (brace) j++;
                size_t nameStart = j;
                while (j < in.size() && isRefChar(in[j])) j++;
                // With no reference name after it, the "$" falls through and is copied: "$x" stays
                // "$x".
                if (j > nameStart) {
                    std::string ref(in.substr(nameStart, j - nameStart));
                    if (brace && j < in.size() && in[j] == '}') j++;
                    const std::string& found = lookup(ref);
                    // Each reference copies a value: doubling it line by line would take all memory in 30 lines.
                    if (found.size() > kMaxEnvExpansion - expanded_) {
                        return base::Fail(base::Error("references expand to more than " +
                                                      std::to_string(kMaxEnvExpansion) + " bytes in all near " +
                                                      base::Quote(restOfLine(start_))));
                    }
                    // Counted only after the test above has passed, so expanded_ never exceeds
                    // kMaxEnvExpansion and the subtraction there cannot wrap.
                    expanded_ += found.size();
                    out += found;
                    // The loop's own i++ then lands on the first character after the reference:
                    // for "$HOME/x", j is 5, i becomes 4, and the next character read is "/".
                    i = j - 1;
                    continue;
                }
            }
            out += c;
        }
        return out;
    }

    // The file's value wins here even if the environment has the same name and will keep its own
    // value. The reference returned points into vars_ or fromEnv_, so it must be copied before the
    // next lookup or set, as expand does.
    const std::string& lookup(const std::string& ref) {
        if (auto it = index_.find(ref); it != index_.end()) return vars_[it->second].value;
        fromEnv_.clear();
        if (env_) {
            if (auto v = env_(ref)) fromEnv_ = std::move(*v);
        }
        return fromEnv_;
    }

    void set(std::string name, std::string value) {
        // The size is the place a new entry will take. The name is copied into the index, which
        // leaves it intact for the move into vars_.
        auto [it, added] = index_.try_emplace(name, vars_.size());
        if (added) {
            vars_.push_back(EnvVar{std::move(name), std::move(value)});
        } else {
            vars_[it->second].value = std::move(value);
        }
    }

    std::string_view s_;
    const EnvLookup& env_;
    size_t pos_ = 0;
    size_t start_ = 0;     // where the statement being read starts
    size_t expanded_ = 0;  // bytes that references have brought in so far
    std::vector<EnvVar> vars_;
    std::unordered_map<std::string, size_t> index_;  // name -> its place in vars_
    std::string fromEnv_;
};

}  // namespace

base::Result<std::vector<EnvVar>> ParseEnvFile(std::string_view text, const EnvLookup& env) {
    return Parser(text, env).Run();
}

namespace {

// setenv searches the whole environment and copies its array for each variable it adds, which makes a file of many
// lines quadratic; the file's new variables are added in one step instead. Like setenv's, the texts and the array
// live as long as the process, held here (the library's own setenv and unsetenv go on working on the array).
void addToEnvironment(const std::vector<EnvVar>& vars) {
    static auto* texts = new std::deque<std::string>;
    static auto* arrays = new std::vector<std::unique_ptr<char*[]>>;
    // Views into the current entries. Names added below are not put in, so vars must not repeat a
    // name; set() ensures that by keeping one entry per name.
    std::unordered_set<std::string_view> present;
    size_t n = 0;
    for (; environ != nullptr && environ[n] != nullptr; n++) {
        const std::string_view entry(environ[n]);
        present.insert(entry.substr(0, entry.find('=')));
    }
    std::vector<char*> added;
    for (const auto& v : vars) {
        if (present.contains(v.name)) continue;
        // A deque does not move its elements when it grows at the end, so the pointers stay valid.
        // In a vector, short strings could move together with their characters.
        added.push_back(texts->emplace_back(v.name + "=" + v.value).data());
    }
    if (added.empty()) return;
    // One slot more for the closing null: 3 old and 2 new entries need 6, with the null at index
    // 5.
    auto next = std::make_unique<char*[]>(n + added.size() + 1);
    std::copy(environ, environ + n, next.get());
    std::copy(added.begin(), added.end(), next.get() + n);
    next[n + added.size()] = nullptr;
    // Switched only once the array is complete and terminated. Moving the owner into arrays
    // afterwards does not change the array's address.
    environ = next.get();
    arrays->push_back(std::move(next));
}

}  // namespace

// Only a missing file gives false; any other read failure is an error.
base::Result<bool> LoadEnvFile(const std::string& path, std::vector<std::string>* names) {
    auto text = base::ReadFile(path);
    if (!text) {
        if (base::IsNotExist(text.error())) return false;
        return base::Fail(text.error());
    }
    SV_ASSIGN_OR_RETURN(auto vars, ParseEnvFile(*text, OsEnv));
    if (names != nullptr) {
        // Appended to what the list already holds, and only after the whole file has parsed.
        for (const auto& v : vars) names->push_back(v.name);
    }
    addToEnvironment(vars);
    return true;
}

}  // namespace sv::config
