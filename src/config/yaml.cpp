// YAML configuration files: the settings tree built straight from the parser's events.
//
// yaml-cpp's node graph shares the node of an anchor with each of its aliases, so a file of a few hundred bytes can
// stand for a tree of billions of values, and an alias inside its own anchor (`a: &a [*a]`) is a cycle. The tree is
// built here from the events instead, so that every copy an alias makes is counted before it is made and the depth is
// known at every step.
#include <yaml-cpp/eventhandler.h>
#include <yaml-cpp/exceptions.h>
#include <yaml-cpp/mark.h>
#include <yaml-cpp/parser.h>

#include <limits>
#include <optional>
#include <sstream>
#include <unordered_map>
#include <vector>

#include "base/strings.h"
#include "config/loader.h"
#include "config/strconv.h"

namespace sv::config {
namespace {

bool isDigit(char c) { return c >= '0' && c <= '9'; }

// [-+]? ( .digits | digits [. digits?] ) ([eE] [-+]? digits)?
bool yamlStyleFloat(std::string_view s) {
    size_t i = 0;
    if (i < s.size() && (s[i] == '+' || s[i] == '-')) i++;
    size_t intStart = i;
    while (i < s.size() && isDigit(s[i])) i++;
    bool intDigits = i > intStart;
    if (i < s.size() && s[i] == '.') {
        i++;
        size_t fracStart = i;
        while (i < s.size() && isDigit(s[i])) i++;
        if (!intDigits && i == fracStart) return false;
    } else if (!intDigits) {
        return false;
    }
    if (i < s.size() && (s[i] == 'e' || s[i] == 'E')) {
        i++;
        if (i < s.size() && (s[i] == '+' || s[i] == '-')) i++;
        size_t expStart = i;
        while (i < s.size() && isDigit(s[i])) i++;
        if (i == expStart) return false;
    }
    return i == s.size();
}

// A plain (unquoted, untagged) YAML scalar: null, a switch, an integer, a float, or else a text.
Value resolvePlain(const std::string& in) {
    if (in.empty() || in == "~" || in == "null" || in == "Null" || in == "NULL") return Value();
    if (in == "true" || in == "True" || in == "TRUE") return Value(true);
    if (in == "false" || in == "False" || in == "FALSE") return Value(false);
    if (in == ".nan" || in == ".NaN" || in == ".NAN") return Value(std::numeric_limits<double>::quiet_NaN());
    for (const char* inf : {".inf", ".Inf", ".INF", "+.inf", "+.Inf", "+.INF"})
        if (in == inf) return Value(std::numeric_limits<double>::infinity());
    for (const char* inf : {"-.inf", "-.Inf", "-.INF"})
        if (in == inf) return Value(-std::numeric_limits<double>::infinity());
    char c = in[0];
    if (c == '.') {
        if (auto f = ParseFloat(in)) return Value(*f);
        return Value(in);
    }
    if (!(c == '+' || c == '-' || (c >= '0' && c <= '9'))) return Value(in);
    std::string plain;
    for (char ch : in)
        if (ch != '_') plain += ch;
    if (auto i = ParseInt(plain)) return Value(*i);
    if (auto u = ParseUint(plain)) return Value(*u);
    if (yamlStyleFloat(plain)) {
        if (auto f = ParseFloat(plain)) return Value(*f);
    }
    return Value(in);
}

Value scalarValue(const std::string& tag, const std::string& text) {
    // Quoted and block scalars carry "!", explicit text "!!str"; only plain ones are resolved.
    bool plain = tag == "?" || tag == "tag:yaml.org,2002:int" || tag == "tag:yaml.org,2002:float" ||
                 tag == "tag:yaml.org,2002:bool" || tag == "tag:yaml.org,2002:null";
    return plain ? resolvePlain(text) : Value(text);
}

// A failure inside an event: the parser is left at once.
struct Refused {
    YAML::Mark mark;
    std::string msg;
};

// A finished value with what its parent and a later alias need of it.
struct Built {
    Value value;
    std::optional<std::string> scalar;  // the text as written, for a scalar (a map key is that text)
    bool null = false;
    size_t count = 1;   // values in it, itself included
    size_t height = 1;  // levels in it, itself included
    YAML::Mark mark;
};

class Builder final : public YAML::EventHandler {
public:
    explicit Builder(std::string_view text) : text_(text) {}

    bool HasRoot() const { return root_.has_value(); }
    Built& Root() { return *root_; }

    void OnDocumentStart(const YAML::Mark&) override {}
    void OnDocumentEnd() override {}

    void OnNull(const YAML::Mark& mark, YAML::anchor_t anchor) override {
        checkDepth(mark, 1);
        Built b;
        b.null = true;
        b.mark = mark;
        finish(std::move(b), anchor);
    }

    void OnScalar(const YAML::Mark& mark, const std::string& tag, YAML::anchor_t anchor,
                  const std::string& value) override {
        checkDepth(mark, 1);
        Built b;
        b.value = scalarValue(tag, value);
        b.scalar = value;
        b.mark = mark;
        finish(std::move(b), anchor);
    }

    void OnAlias(const YAML::Mark& mark, YAML::anchor_t anchor) override {
        for (const auto& f : open_) {
            if (f.anchor == anchor) throw Refused{mark, "alias " + aliasName(mark) + " refers to a node that holds it"};
        }
        auto it = anchored_.find(anchor);
        if (it == anchored_.end()) throw Refused{mark, "unknown anchor " + aliasName(mark)};
        const Built& a = it->second;
        if (a.count > kMaxAliasValues - aliasValues_)
            throw Refused{mark, "aliases expand to more than " + std::to_string(kMaxAliasValues) + " values (at " +
                                    aliasName(mark) + ")"};
        aliasValues_ += a.count;
        checkDepth(mark, a.height);
        Built copy = a;
        copy.mark = mark;
        finish(std::move(copy), YAML::NullAnchor);
    }

    void OnSequenceStart(const YAML::Mark& mark, const std::string&, YAML::anchor_t anchor,
                         YAML::EmitterStyle::value) override {
        open(mark, anchor, false);
    }
    void OnSequenceEnd() override { close(); }

    void OnMapStart(const YAML::Mark& mark, const std::string&, YAML::anchor_t anchor,
                    YAML::EmitterStyle::value) override {
        open(mark, anchor, true);
    }
    void OnMapEnd() override { close(); }

private:
    struct Frame {
        Built built;
        YAML::anchor_t anchor = YAML::NullAnchor;
        std::optional<MapBuilder> map;   // a map's entries; a list's are in built.value
        std::optional<std::string> key;  // a map's key waiting for its value
    };

    // "*name" as written at the alias.
    std::string aliasName(const YAML::Mark& mark) const {
        if (mark.pos < 0 || static_cast<size_t>(mark.pos) >= text_.size() || text_[mark.pos] != '*') return "*";
        size_t end = mark.pos + 1;
        while (end < text_.size() && end - mark.pos <= 64 &&
               std::string_view(" \t\r\n,[]{}").find(text_[end]) == std::string_view::npos)
            end++;
        return std::string(text_.substr(mark.pos, end - mark.pos));
    }

    // A value of `height` levels placed at the next level.
    void checkDepth(const YAML::Mark& mark, size_t height) const {
        if (open_.size() + height > kMaxConfigDepth)
            throw Refused{mark, "nested deeper than " + std::to_string(kMaxConfigDepth) + " levels"};
    }

    void open(const YAML::Mark& mark, YAML::anchor_t anchor, bool map) {
        checkDepth(mark, 1);
        Frame& f = open_.emplace_back();
        if (map) {
            f.map.emplace();
        } else {
            f.built.value = Value(Value::List{});
        }
        f.built.mark = mark;
        f.anchor = anchor;
    }

    void close() {
        Frame f = std::move(open_.back());
        open_.pop_back();
        if (f.map) f.built.value = std::move(*f.map).Done();
        finish(std::move(f.built), f.anchor);
    }

    void finish(Built&& b, YAML::anchor_t anchor) {
        if (anchor != YAML::NullAnchor) anchored_[anchor] = b;
        if (open_.empty()) {
            root_ = std::move(b);
            return;
        }
        Frame& parent = open_.back();
        parent.built.count += b.count;
        parent.built.height = std::max(parent.built.height, b.height + 1);
        if (!parent.map) {
            parent.built.value.AsList().push_back(std::move(b.value));
            return;
        }
        if (!parent.key) {
            parent.key = b.scalar ? *b.scalar : DisplayText(b.value);
            return;
        }
        parent.map->Set(base::AsciiLower(*parent.key), std::move(b.value));
        parent.key.reset();
    }

    std::string_view text_;
    std::vector<Frame> open_;
    std::unordered_map<YAML::anchor_t, Built> anchored_;
    size_t aliasValues_ = 0;
    std::optional<Built> root_;
};

base::Error parseError(const YAML::Mark& mark, const std::string& msg) {
    return base::Error("While parsing config: yaml: line " + std::to_string(mark.line + 1) + ", column " +
                       std::to_string(mark.column + 1) + ": " + msg);
}

}  // namespace

base::Result<Value> ParseYAML(std::string_view text) {
    std::istringstream in{std::string(text)};
    Builder builder(text);
    try {
        YAML::Parser parser(in);
        parser.HandleNextDocument(builder);
    } catch (const YAML::Exception& e) {
        return base::Fail(parseError(e.mark, e.msg));
    } catch (const Refused& r) {
        return base::Fail(parseError(r.mark, r.msg));
    }
    if (!builder.HasRoot() || builder.Root().null) return Value(Value::Map{});
    Built& root = builder.Root();
    if (!root.value.IsMap()) {
        std::string what = root.scalar ? "!!str `" + *root.scalar + "`"
                                       : std::string(root.value.kind() == Value::Kind::List ? "!!seq" : "!!map");
        return base::Fail(base::Error("While parsing config: yaml: unmarshal errors:\n  line " +
                                      std::to_string(root.mark.line + 1) + ": cannot unmarshal " + what +
                                      " into map[string]interface {}"));
    }
    return std::move(root.value);
}

}  // namespace sv::config
