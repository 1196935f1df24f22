#pragma once
// Errors are values: a text, an optional cause kept for identity tests, and an identity of their own.
#include <fmt/format.h>

#include <memory>
#include <string>
#include <string_view>
#include <utility>

#include "base/compat.h"  // std::expected

namespace sv::base {

class Error {
public:
    // A new error with its own identity (a fixed error when kept in a constant).
    explicit Error(std::string text);

    // The full text, causes included ("failed to open db: sql: database is closed").
    const std::string& Text() const { return rep_->text; }
    // The wrapped cause, or nullptr.
    const Error* Cause() const { return rep_->cause.get(); }

    // Identity: true when this error or any cause in its chain is `target` itself (not merely equal text).
    bool Is(const Error& target) const;
    bool SameAs(const Error& other) const { return rep_ == other.rep_; }

    // text already carries the cause's text where the original had %w; the cause is kept for Is().
    static Error Wrap(std::string text, const Error& cause);

private:
    struct Rep {
        std::string text;
        std::shared_ptr<const Error> cause;
    };
    explicit Error(std::shared_ptr<const Rep> rep) : rep_(std::move(rep)) {}
    std::shared_ptr<const Rep> rep_;
};

template <typename T>
using Result = std::expected<T, Error>;
using Status = std::expected<void, Error>;

inline std::unexpected<Error> Fail(Error e) { return std::unexpected<Error>(std::move(e)); }
inline Status Ok() { return {}; }

inline bool Is(const Error& err, const Error& target) { return err.Is(target); }
template <typename T>
bool Is(const Result<T>& r, const Error& target) {
    return !r.has_value() && r.error().Is(target);
}

// A new error from a format (an Error argument prints its text: the %s/%v form, no cause kept).
template <typename... Args>
Error Errorf(fmt::format_string<Args...> f, Args&&... args) {
    return Error(fmt::format(f, std::forward<Args>(args)...));
}

// The %w form: the formatted text (which normally prints the cause with {}) plus the cause kept.
template <typename... Args>
Error Wrapf(const Error& cause, fmt::format_string<Args...> f, Args&&... args) {
    return Error::Wrap(fmt::format(f, std::forward<Args>(args)...), cause);
}

// The usual %w form: the formatted text, ": " and the cause's text, the cause kept for Is().
// Wrap(err, "failed to open {}", path) reads "failed to open /x: <err>".
template <typename... Args>
Error Wrap(const Error& cause, fmt::format_string<Args...> f, Args&&... args) {
    std::string text = fmt::format(f, std::forward<Args>(args)...);
    text += ": ";
    text += cause.Text();
    return Error::Wrap(std::move(text), cause);
}

// Early returns of a failed Status or Result from a function that returns a Status or Result.
//   SV_TRY(tx.Exec(...));
//   SV_ASSIGN_OR_RETURN(auto rows, tx.Query(...));
#define SV_TRY(expr)                                                          \
    do {                                                                      \
        auto&& sv_try_result_ = (expr);                                       \
        if (!sv_try_result_) return ::sv::base::Fail(sv_try_result_.error()); \
    } while (0)

#define SV_ASSIGN_OR_RETURN(lhs, expr) SV_ASSIGN_OR_RETURN_IMPL_(SV_CONCAT_(sv_result_, __COUNTER__), lhs, expr)
#define SV_CONCAT_(a, b) SV_CONCAT_INNER_(a, b)
#define SV_CONCAT_INNER_(a, b) a##b
#define SV_ASSIGN_OR_RETURN_IMPL_(tmp, lhs, expr)              \
    auto tmp = (expr);                                         \
    if (!tmp) return ::sv::base::Fail(std::move(tmp).error()); \
    lhs = std::move(*tmp)

// Fixed errors, compared by identity.
const Error& ErrEOF();               // "EOF"
const Error& ErrUnexpectedEOF();     // "unexpected EOF"
const Error& ErrCanceled();          // "context canceled"
const Error& ErrDeadlineExceeded();  // "context deadline exceeded"
const Error& ErrNoRows();            // "sql: no rows in result set"

}  // namespace sv::base

template <>
struct fmt::formatter<sv::base::Error> : fmt::formatter<std::string_view> {
    template <typename Ctx>
    auto format(const sv::base::Error& e, Ctx& ctx) const {
        return fmt::formatter<std::string_view>::format(e.Text(), ctx);
    }
};
