/*
 * Turns JSON text into a Value in two passes and supplies the helpers that decoding into C++ types
 * needs. Parse first runs Scanner over the whole text, which finds the first syntax error and
 * words it, and then Builder, which makes the value and checks no syntax itself. The order
 * matters, because Builder indexes the text on the strength of what Scanner accepted. Both keep
 * their open containers on a vector instead of recursing. The functions in detail word type
 * mismatches, shorten type names and look up object members with letter case folded.
 */
#include "base/json/reader.h"

#include <cxxabi.h>
#include <locale.h>

#include <charconv>
#include <cstdlib>
#include <memory>
#include <unordered_map>

#include "base/utf8.h"

namespace sv::base::json {

namespace {

// The limit counts open containers: 10000 nested brackets pass, and the next opening one is
// refused.
constexpr size_t kMaxDepth = 10000;

bool IsSpace(unsigned char c) { return c == ' ' || c == '\t' || c == '\r' || c == '\n'; }
bool IsDigit(unsigned char c) { return c >= '0' && c <= '9'; }
bool IsHex(unsigned char c) { return IsDigit(c) || (c >= 'a' && c <= 'f') || (c >= 'A' && c <= 'F'); }

// A byte as it is shown in a syntax error: 'x', '\n', '\x01', '"', '\''.
std::string QuoteChar(unsigned char c) {
    // The two quote characters are settled before the switch because only the single quote takes a
    // backslash inside single quotes.
    if (c == '\'') return R"('\'')";
    if (c == '"') return R"('"')";
    constexpr char kHex[] = "0123456789abcdef";
    std::string s = "'";
    switch (c) {
        case '\a':
            s += "\\a";
            break;
        case '\b':
            s += "\\b";
            break;
        case '\f':
            s += "\\f";
            break;
        case '\n':
            s += "\\n";
            break;
        case '\r':
            s += "\\r";
            break;
        case '\t':
            s += "\\t";
            break;
        case '\v':
            s += "\\v";
            break;
        case '\\':
            s += "\\\\";
            break;
        default:
            if (c < 0x20 || c == 0x7f) {
                s += "\\x";
                s += kHex[c >> 4];
                s += kHex[c & 0xF];
            } else if (c < 0x80) {
                s += static_cast<char>(c);
            } else if (c < 0xA1 || c == 0xAD) {
                // The byte is shown as the rune of the same number; these are not printable.
                s += "\\u00";
                s += kHex[c >> 4];
                s += kHex[c & 0xF];
            } else {
                // Writes the byte as a two-byte UTF-8 rune, so 0xE9 shows as é and the message
                // stays valid UTF-8 even when the input was not.
                utf8::AppendRune(s, c);
            }
    }
    s += '\'';
    return s;
}

// Checks the syntax byte by byte, as a state machine, so that each error names the byte and what was expected.
class Scanner {
public:
    // Works once per Scanner, since the state is not reset and the error is moved out. Empty or
    // blank text never leaves BeginValue and ends as "unexpected end of JSON input".
    Status Check(std::string_view text) {
        for (unsigned char c : text) {
            if (!Step(c)) return Fail(std::move(*err_));
        }
        // End of input: a number ends here; anything else open is cut off.
        if (!endTop_) Step(' ');
        // The added space can itself be refused, so err_ is looked at before the general message.
        // Text "tru" reports ' ' in literal true (expecting 'e'), while an unclosed string takes
        // the space as content and gets the message below.
        if (err_) return Fail(std::move(*err_));
        if (!endTop_) return Fail(Error("unexpected end of JSON input"));
        return Ok();
    }

private:
    // The state names what has been read or what may come next. The four InStringEscU states must
    // stay adjacent and in this order, because Step reaches the next one by adding 1.
    enum class State {
        BeginValue,
        BeginValueOrEmpty,
        BeginStringOrEmpty,
        BeginString,
        EndValue,
        EndTop,
        InString,
        InStringEsc,
        InStringEscU,
        InStringEscU1,
        InStringEscU12,
        InStringEscU123,
        Neg,
        One,
        Zero,
        Dot,
        Dot0,
        E,
        ESign,
        E0,
        T,
        Tr,
        Tru,
        F,
        Fa,
        Fal,
        Fals,
        N,
        Nu,
        Nul,
    };
    // What the innermost open container is in the middle of. The top of the stack decides which
    // punctuation EndValue accepts after a finished string, number, literal or container.
    enum class Parse { ObjectKey, ObjectValue, ArrayValue };

    // Records the error and returns false, so that callers can return its result directly. Check
    // stops at the first false, which is why the state need not be left consistent.
    bool Bad(unsigned char c, std::string_view context) {
        err_ = base::Errorf("invalid character {} {}", QuoteChar(c), context);
        return false;
    }
    bool Push(unsigned char c, Parse p, State next) {
        stack_.push_back(p);
        // The container is pushed before the test, so the size includes the one being opened.
        if (stack_.size() > kMaxDepth) return Bad(c, "exceeded max depth");
        state_ = next;
        return true;
    }
    bool Literal(unsigned char c, unsigned char want, State next, std::string_view context) {
        if (c != want) return Bad(c, context);
        state_ = next;
        return true;
    }

    bool Step(unsigned char c) {
        switch (state_) {
            case State::BeginValueOrEmpty:
                if (IsSpace(c)) return true;
                // This state follows an opening '[' and nothing else. After a comma the state is
                // BeginValue, so "[]" passes while "[1,]" fails with ']' looking for beginning of
                // value.
                if (c == ']') return EndValue(c);
                return BeginValue(c);
            case State::BeginValue:
                return BeginValue(c);
            case State::BeginStringOrEmpty:
                if (IsSpace(c)) return true;
                if (c == '}') {
                    // EndValue takes '}' only when the top is ObjectValue, so an empty object is
                    // made to look like one whose last pair is complete. After a comma the state
                    // is BeginString, which refuses '}', so a trailing comma is an error.
                    stack_.back() = Parse::ObjectValue;
                    return EndValue(c);
                }
                return BeginString(c);
            case State::BeginString:
                return BeginString(c);
            case State::EndValue:
                return EndValue(c);
            case State::EndTop:
                if (!IsSpace(c)) return Bad(c, "after top-level value");
                return true;
            case State::InString:
                if (c == '"') {
                    // Keys and string values both end here. The next byte goes to EndValue, where
                    // the top of the stack tells which of the two it was.
                    state_ = State::EndValue;
                } else if (c == '\\') {
                    state_ = State::InStringEsc;
                } else if (c < 0x20) {
                    // Bytes from 0x80 up pass without a UTF-8 check, because Builder replaces
                    // invalid sequences later instead of failing.
                    return Bad(c, "in string literal");
                }
                return true;
            case State::InStringEsc:
                switch (c) {
                    case 'b':
                    case 'f':
                    case 'n':
                    case 'r':
                    case 't':
                    case '\\':
                    case '/':
                    case '"':
                        state_ = State::InString;
                        return true;
                    case 'u':
                        state_ = State::InStringEscU;
                        return true;
                }
                return Bad(c, "in string escape code");
            case State::InStringEscU:
            case State::InStringEscU1:
            case State::InStringEscU12:
            case State::InStringEscU123:
                if (!IsHex(c)) return Bad(c, "in \\u hexadecimal character escape");
                state_ = state_ == State::InStringEscU123 ? State::InString
                                                          : static_cast<State>(static_cast<int>(state_) + 1);
                return true;
            case State::Neg:
                if (c == '0') {
                    state_ = State::Zero;
                    return true;
                }
                if (c >= '1' && c <= '9') {
                    state_ = State::One;
                    return true;
                }
                return Bad(c, "in numeric literal");
            case State::One:
                if (IsDigit(c)) return true;
                return Zero(c);
            // No digit may follow a leading zero. In "01" the '1' falls through Zero to EndValue
            // and is reported as a character after the top-level value.
            case State::Zero:
                return Zero(c);
            case State::Dot:
                if (!IsDigit(c)) return Bad(c, "after decimal point in numeric literal");
                state_ = State::Dot0;
                return true;
            case State::Dot0:
                if (IsDigit(c)) return true;
                if (c == 'e' || c == 'E') {
                    state_ = State::E;
                    return true;
                }
                // A number has no closing byte of its own, so the first byte that cannot continue
                // it must be handled at once as the byte after a value. In "[1.5]" the ']' both
                // ends the number and closes the array.
                return EndValue(c);
            case State::E:
                if (c == '+' || c == '-') {
                    state_ = State::ESign;
                    return true;
                }
                // The sign is optional but a digit is not: "1e5" and "1e+5" pass, "1e" and "1e+"
                // do not.
                return ESign(c);
            case State::ESign:
                return ESign(c);
            case State::E0:
                if (IsDigit(c)) return true;
                return EndValue(c);
            case State::T:
                return Literal(c, 'r', State::Tr, "in literal true (expecting 'r')");
            case State::Tr:
                return Literal(c, 'u', State::Tru, "in literal true (expecting 'u')");
            case State::Tru:
                return Literal(c, 'e', State::EndValue, "in literal true (expecting 'e')");
            case State::F:
                return Literal(c, 'a', State::Fa, "in literal false (expecting 'a')");
            case State::Fa:
                return Literal(c, 'l', State::Fal, "in literal false (expecting 'l')");
            case State::Fal:
                return Literal(c, 's', State::Fals, "in literal false (expecting 's')");
            case State::Fals:
                return Literal(c, 'e', State::EndValue, "in literal false (expecting 'e')");
            case State::N:
                return Literal(c, 'u', State::Nu, "in literal null (expecting 'u')");
            case State::Nu:
                return Literal(c, 'l', State::Nul, "in literal null (expecting 'l')");
            case State::Nul:
                return Literal(c, 'l', State::EndValue, "in literal null (expecting 'l')");
        }
        return false;
    }

    bool BeginValue(unsigned char c) {
        // White space leaves the state as it is, so any amount may stand before a value.
        if (IsSpace(c)) return true;
        switch (c) {
            case '{':
                return Push(c, Parse::ObjectKey, State::BeginStringOrEmpty);
            case '[':
                return Push(c, Parse::ArrayValue, State::BeginValueOrEmpty);
            case '"':
                state_ = State::InString;
                return true;
            case '-':
                state_ = State::Neg;
                return true;
            case '0':
                state_ = State::Zero;
                return true;
            case 't':
                state_ = State::T;
                return true;
            case 'f':
                state_ = State::F;
                return true;
            case 'n':
                state_ = State::N;
                return true;
        }
        if (c >= '1' && c <= '9') {
            state_ = State::One;
            return true;
        }
        return Bad(c, "looking for beginning of value");
    }
    bool BeginString(unsigned char c) {
        if (IsSpace(c)) return true;
        if (c == '"') {
            state_ = State::InString;
            return true;
        }
        return Bad(c, "looking for beginning of object key string");
    }
    bool Zero(unsigned char c) {
        if (c == '.') {
            state_ = State::Dot;
            return true;
        }
        if (c == 'e' || c == 'E') {
            state_ = State::E;
            return true;
        }
        return EndValue(c);
    }
    bool ESign(unsigned char c) {
        if (!IsDigit(c)) return Bad(c, "in exponent of numeric literal");
        state_ = State::E0;
        return true;
    }
    bool EndValue(unsigned char c) {
        // With no container open the value was the whole document. This is reached by the byte
        // after a top-level string, literal or number, or by the space Check adds at the end.
        if (stack_.empty()) {
            state_ = State::EndTop;
            endTop_ = true;
            if (!IsSpace(c)) return Bad(c, "after top-level value");
            return true;
        }
        if (IsSpace(c)) {
            state_ = State::EndValue;
            return true;
        }
        // For {"a":1,"b":2} the top starts as ObjectKey, ':' makes it ObjectValue, ',' turns it
        // back to ObjectKey for "b", and '}' is accepted because the second ':' has made it
        // ObjectValue again.
        switch (stack_.back()) {
            case Parse::ObjectKey:
                if (c == ':') {
                    stack_.back() = Parse::ObjectValue;
                    state_ = State::BeginValue;
                    return true;
                }
                return Bad(c, "after object key");
            case Parse::ObjectValue:
                if (c == ',') {
                    stack_.back() = Parse::ObjectKey;
                    state_ = State::BeginString;
                    return true;
                }
                if (c == '}') return Pop(c);
                return Bad(c, "after object key:value pair");
            case Parse::ArrayValue:
                if (c == ',') {
                    state_ = State::BeginValue;
                    return true;
                }
                if (c == ']') return Pop(c);
                return Bad(c, "after array element");
        }
        return false;
    }
    bool Pop(unsigned char) {
        stack_.pop_back();
        state_ = State::EndValue;
        // Closing the outermost container completes the document at once, with no following byte
        // needed. Otherwise the state stays EndValue, and the next byte is judged against the
        // parent container.
        if (stack_.empty()) {
            state_ = State::EndTop;
            endTop_ = true;
        }
        return true;
    }

    State state_ = State::BeginValue;
    std::vector<Parse> stack_;
    // Set once a complete top-level value has been read; Check relies on it to tell finished text
    // from text that was cut off.
    bool endTop_ = false;
    std::optional<base::Error> err_;
};

int Hex4(std::string_view s, size_t i) {
    if (i + 6 > s.size() || s[i] != '\\' || s[i + 1] != 'u') return -1;
    int r = 0;
    for (size_t k = i + 2; k < i + 6; ++k) {
        char c = s[k];
        int d = IsDigit(c)               ? c - '0'
                : (c >= 'a' && c <= 'f') ? c - 'a' + 10
                : (c >= 'A' && c <= 'F') ? c - 'A' + 10
                                         : -1;
        if (d < 0) return -1;
        r = r * 16 + d;
    }
    return r;
}

locale_t CLocale() {
    // Plain strtod follows the process locale, where the decimal point may be a comma and "1.5"
    // would read as 1. The handle is made on first use and kept for the life of the process.
    static locale_t loc = newlocale(LC_ALL_MASK, "C", locale_t{});
    return loc;
}

// Builds the value from text the scanner accepted.
class Builder {
public:
    explicit Builder(std::string_view s) : s_(s) {}

    // Each turn of the outer loop reads one scalar, makes one empty container or opens one. For
    // [1,{"a":2}] the array frame gets 1, an object frame is opened and gets 2, and the inner loop
    // then finishes the object, adds it to the array and finishes that too.
    Value Build() {
        while (true) {
            SkipSpace();
            Value v;
            char c = s_[pos_];
            if (c == '{' || c == '[') {
                ++pos_;
                SkipSpace();
                if (s_[pos_] == (c == '{' ? '}' : ']')) {
                    ++pos_;
                    v = c == '{' ? Value::object() : Value::array();
                } else {
                    // The frame goes on the stack before ReadKey, which stores the key in the top
                    // frame.
                    stack_.emplace_back(c == '{');
                    if (c == '{') ReadKey();
                    continue;
                }
            } else {
                v = Scalar();
            }
            // Attach the value, closing every container that ends right after it.
            while (true) {
                // With no frame left, v is the document. White space after it stays unread, since
                // Scanner has already ruled out anything else there.
                if (stack_.empty()) return v;
                Frame& f = stack_.back();
                f.Add(std::move(v));
                SkipSpace();
                // After an element Scanner allows only a comma or the matching closing bracket, so
                // a byte that is not a comma closes the frame.
                char d = s_[pos_++];
                if (d == ',') {
                    if (f.object) ReadKey();
                    break;
                }
                // The finished value is taken out before the pop, because f refers to the frame
                // that the pop destroys. The next turn adds it to the parent.
                v = f.Finish();
                stack_.pop_back();
            }
        }
    }

private:
    struct Frame {
        explicit Frame(bool isObject) : object(isObject) {}
        bool object;
        Value array = Value::array();
        std::string key;
        std::vector<std::pair<std::string, Value>> members;
        // Runs parallel to members; true marks a member that a later one with the same key
        // replaced. Dead entries stay in place until Finish, so the positions held in index remain
        // right.
        std::vector<bool> dead;
        std::unordered_map<std::string, size_t> index;  // used once the object grows large

        void Add(Value v) {
            if (!object) {
                array.get_ref<Value::array_t&>().push_back(std::move(v));
                return;
            }
            // A repeated key: the earlier member goes, the new one takes the end.
            constexpr size_t kLinear = 16;
            // Small objects are searched directly to spare the hash table. When the 17th member
            // arrives, the index is built from the live ones and used from then on; the count
            // includes dead members.
            if (members.size() < kLinear && index.empty()) {
                for (size_t i = 0; i < members.size(); ++i) {
                    if (!dead[i] && members[i].first == key) dead[i] = true;
                }
            } else {
                if (index.empty()) {
                    for (size_t i = 0; i < members.size(); ++i) {
                        if (!dead[i]) index[members[i].first] = i;
                    }
                }
                auto [it, fresh] = index.try_emplace(key, members.size());
                if (!fresh) {
                    // With {"a":1,"b":2,"a":3} the first "a" is marked dead, and Finish gives b:2
                    // and then a:3. The index must move to the new position so that a third "a"
                    // would kill the second.
                    dead[it->second] = true;
                    it->second = members.size();
                }
            }
            members.emplace_back(std::move(key), std::move(v));
            // dead must grow with members, as both are read by the same position.
            dead.push_back(false);
            key.clear();
        }
        Value Finish() {
            if (!object) return std::move(array);
            Value o = Value::object();
            auto& obj = o.get_ref<Value::object_t&>();
            obj.reserve(members.size());
            for (size_t i = 0; i < members.size(); ++i) {
                // Live keys are unique by now, so members are appended in order with no further
                // search for duplicates.
                if (!dead[i]) obj.emplace_back(std::move(members[i].first), std::move(members[i].second));
            }
            return o;
        }
    };

    void SkipSpace() {
        while (pos_ < s_.size() && IsSpace(s_[pos_])) ++pos_;
    }
    void ReadKey() {
        SkipSpace();
        // The key waits in the frame until Add pairs it with the value. Nested containers have
        // frames of their own, so reading the value cannot overwrite it.
        stack_.back().key = String();
        SkipSpace();
        ++pos_;  // ':'
    }

    Value Scalar() {
        char c = s_[pos_];
        if (c == '"') return String();
        if (c == 't') {
            // The length of the literal is taken on trust, since Scanner has checked its letters.
            pos_ += 4;
            return true;
        }
        if (c == 'f') {
            pos_ += 5;
            return false;
        }
        if (c == 'n') {
            pos_ += 4;
            return nullptr;
        }
        return Number();
    }

    Value Number() {
        size_t start = pos_;
        bool integer = true;
        // Only finds where the number ends; the grammar is already checked, so any mix of digits,
        // signs, point and exponent letter can be taken.
        while (pos_ < s_.size()) {
            char c = s_[pos_];
            if (c == '.' || c == 'e' || c == 'E') {
                integer = false;
            } else if (!IsDigit(c) && c != '-' && c != '+') {
                break;
            }
            ++pos_;
        }
        std::string_view lit = s_.substr(start, pos_ - start);
        if (integer) {
            // Numbers without a minus are kept as uint64_t and negative ones as int64_t, so
            // 18446744073709551615 stays exact. One more than that does not fit and falls through
            // to a double.
            if (lit.front() != '-') {
                uint64_t u = 0;
                auto r = std::from_chars(lit.data(), lit.data() + lit.size(), u);
                if (r.ec == std::errc() && r.ptr == lit.data() + lit.size()) return u;
            } else {
                int64_t i = 0;
                auto r = std::from_chars(lit.data(), lit.data() + lit.size(), i);
                if (r.ec == std::errc() && r.ptr == lit.data() + lit.size()) return i;
            }
        }
        // Too large for an integer, or a fraction: the nearest double (infinite when out of range, 0 or
        // subnormal when too small, as strtod gives them).
        std::string text(lit);
        // strtod_l needs a terminating zero, which a view into the text lacks, hence the copy.
        return strtod_l(text.c_str(), nullptr, CLocale());
    }

    // A string literal at pos_: escapes decoded, invalid UTF-8 and unpaired surrogates as U+FFFD.
    std::string String() {
        ++pos_;  // opening quote
        std::string out;
        while (true) {
            auto c = static_cast<unsigned char>(s_[pos_]);
            if (c == '"') {
                ++pos_;
                return out;
            }
            if (c == '\\') {
                // A byte after the backslash is sure to exist, because Scanner refuses a string
                // that ends within an escape.
                char e = s_[pos_ + 1];
                switch (e) {
                    case 'b':
                        out += '\b';
                        break;
                    case 'f':
                        out += '\f';
                        break;
                    case 'n':
                        out += '\n';
                        break;
                    case 'r':
                        out += '\r';
                        break;
                    case 't':
                        out += '\t';
                        break;
                    case 'u': {
                        auto r = static_cast<char32_t>(Hex4(s_, pos_));
                        pos_ += 6;
                        if (r >= 0xD800 && r < 0xE000) {
                            int r2 = Hex4(s_, pos_);
                            if (r < 0xDC00 && r2 >= 0xDC00 && r2 < 0xE000) {
                                r = 0x10000 + ((r - 0xD800) << 10) + (static_cast<char32_t>(r2) - 0xDC00);
                                pos_ += 6;
                            } else {
                                r = utf8::kRuneError;
                            }
                        }
                        utf8::AppendRune(out, r);
                        // pos_ is already past the escape, so the two-byte step below must be
                        // skipped.
                        continue;
                    }
                    default:
                        out += e;  // \\ \/ \"
                }
                pos_ += 2;
                continue;
            }
            if (c < 0x80) {
                out += static_cast<char>(c);
                ++pos_;
                continue;
            }
            const utf8::Decoded r = utf8::DecodeRune(s_.substr(pos_));
            // The byte here is 0x80 or above, so a width of 1 can only mean invalid UTF-8. One bad
            // byte gives one U+FFFD, and decoding resumes at the next byte.
            if (r.width == 1) {
                utf8::AppendRune(out, utf8::kRuneError);
            } else {
                out.append(s_.substr(pos_, r.width));
            }
            pos_ += r.width;
        }
    }

    std::string_view s_;
    size_t pos_ = 0;
    std::vector<Frame> stack_;
};

// The next rune of a key with letter case folded, advancing i.
char32_t NextFolded(std::string_view s, size_t& i) {
    auto c = static_cast<unsigned char>(s[i]);
    if (c < 0x80) {
        ++i;
        // ASCII letters fold to upper case, which is why the two special runes below return
        // capitals.
        return (c >= 'a' && c <= 'z') ? c - ('a' - 'A') : c;
    }
    const utf8::Decoded r = utf8::DecodeRune(s.substr(i));
    i += r.width;
    if (r.rune == 0x017F) return 'S';  // long s
    if (r.rune == 0x212A) return 'K';  // Kelvin sign
    // Other runes beyond ASCII are compared as they are, so "é" and "É" count as different keys.
    return r.rune;
}

// Byte lengths are not compared up front, because equal keys can differ in length: the Kelvin sign
// takes three bytes and matches "k". Both texts must be used up at the end, so "ab" does not equal
// "abc".
bool FoldEqual(std::string_view a, std::string_view b) {
    size_t i = 0;
    size_t j = 0;
    while (i < a.size() && j < b.size()) {
        if (NextFolded(a, i) != NextFolded(b, j)) return false;
    }
    return i == a.size() && j == b.size();
}

}  // namespace

Result<Value> Parse(std::string_view text) {
    Scanner sc;
    // Returns the syntax error before Builder is created. Builder has no error path and would read
    // past the end of text that was cut off.
    SV_TRY(sc.Check(text));
    return Builder(text).Build();
}

namespace detail {

void DecodeState::Mismatch(std::string_view what, std::string_view type) {
    // The first error is kept and later mismatches are dropped.
    if (err) return;
    if (record.empty() && path.empty()) {
        Fail(Errorf("json: cannot unmarshal {} into value of type {}", what, type));
        return;
    }
    // Joins the record name and the path with dots: record "R" with path "a", "b" gives "R.a.b",
    // and an empty record gives "a.b" with no leading dot.
    std::string field = record;
    for (std::string_view k : path) {
        if (!field.empty()) field += '.';
        field += k;
    }
    Fail(Errorf("json: cannot unmarshal {} into field {} of type {}", what, field, type));
}

std::string KindText(const Value& v, bool number) {
    switch (v.type()) {
        case Value::value_t::string:
            return "string";
        case Value::value_t::boolean:
            return "bool";
        case Value::value_t::array:
            return "array";
        case Value::value_t::object:
            return "object";
        case Value::value_t::null:
            return "null";
        case Value::value_t::number_integer:
        case Value::value_t::number_unsigned:
        case Value::value_t::number_float: {
            // With number set the value is shown too, as in "number 300". It is spelled from the
            // parsed value and not from the source text, so 1.50 appears as "number 1.5".
            if (!number) return "number";
            std::string s = "number ";
            // The unsigned test comes first because an unsigned number also counts as an integer,
            // and values above the int64_t range would come out negative.
            if (v.is_number_unsigned()) {
                AppendUint(s, v.get<uint64_t>());
            } else if (v.is_number_integer()) {
                AppendInt(s, v.get<int64_t>());
            } else {
                double d = v.get<double>();
                if (std::isfinite(d)) {
                    AppendFloat(s, d);
                } else {
                    // AppendFloat appends nothing for such values. An infinity can come from
                    // parsed text, as 1e999 is beyond the range of a double.
                    s += std::isnan(d) ? "NaN" : (d > 0 ? "+Inf" : "-Inf");
                }
            }
            return s;
        }
        default:
            return "value";
    }
}

std::string ShortTypeName(const std::type_info& t) {
    int status = 0;
    // The demangled name is allocated with malloc, so it is released with free. If demangling
    // fails, the raw name is used.
    std::unique_ptr<char, void (*)(void*)> dem(abi::__cxa_demangle(t.name(), nullptr, nullptr, &status), std::free);
    std::string name = status == 0 && dem ? dem.get() : t.name();
    // Drop the namespaces of the type itself (not those inside template arguments).
    size_t end = name.find('<');
    // The search runs backwards from the first '<', so "std::vector<a::B>" becomes "vector<a::B>"
    // and the argument keeps its namespace.
    size_t cut = name.rfind("::", end == std::string::npos ? std::string::npos : end);
    if (cut != std::string::npos) name.erase(0, cut + 2);
    return name;
}

const Value* FindMember(const Value& object, std::string_view key) {
    if (!object.is_object()) return nullptr;
    const Value* found = nullptr;
    for (const auto& [k, v] : object.get_ref<const Value::object_t&>()) {
        // The loop goes on after a match, so the last matching member wins even over an earlier
        // exact one: looking up "Name" in {"Name":1,"name":2} finds 2. The pointer leads into the
        // object and is good only while that is alive and unchanged.
        if (k == key || FoldEqual(k, key)) found = &v;
    }
    return found;
}

}  // namespace detail

}  // namespace sv::base::json
