#pragma once
// The print-style logger the migration runner writes its progress lines through.
#include <fmt/format.h>

#include <string>
#include <string_view>
#include <type_traits>
#include <utility>

#include "log/log.h"

namespace sv::db {

namespace detail {
template <typename T>
constexpr bool kIsText = std::is_convertible_v<const T&, std::string_view>;

// A plain print: operands side by side, a blank between two operands when neither is a text.
template <typename... T>
std::string Sprint(const T&... v) {
    std::string out;
    bool prevText = true;
    bool first = true;
    auto one = [&](const auto& x) {
        constexpr bool text = kIsText<std::decay_t<decltype(x)>>;
        if (!first && !text && !prevText) out += ' ';
        if constexpr (text) {
            out += std::string_view(x);
        } else {
            out += fmt::format("{}", x);
        }
        prevText = text;
        first = false;
    };
    (one(v), ...);
    return out;
}
}  // namespace detail

class StdLogger {
public:
    explicit StdLogger(log::Logger l) : l_(std::move(l)) {}

    // Info level; the operands joined as a plain print does (no line feed added).
    template <typename... T>
    void Print(const T&... v) const {
        l_.Info(detail::Sprint(v...));
    }
    template <typename... T>
    void Println(const T&... v) const {
        l_.Info(detail::Sprint(v...));
    }
    template <typename... T>
    void Printf(fmt::format_string<T...> f, T&&... v) const {
        l_.Info(fmt::format(f, std::forward<T>(v)...));
    }
    // Fatal level: the process ends.
    template <typename... T>
    [[noreturn]] void Fatal(const T&... v) const {
        l_.Fatal(detail::Sprint(v...));
    }
    template <typename... T>
    [[noreturn]] void Fatalf(fmt::format_string<T...> f, T&&... v) const {
        l_.Fatal(fmt::format(f, std::forward<T>(v)...));
    }

    const log::Logger& logger() const { return l_; }

private:
    log::Logger l_;
};

}  // namespace sv::db
