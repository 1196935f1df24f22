/*
 * Supplies a type holding either a value or an error, and a record of a place in the source, each
 * behind its own library feature macro. An error enters an expected wrapped in unexpected, which
 * selects the error side even when T and E are the same type. Callers test has_value() and then
 * read one side: value() checks for itself and throws bad_expected_access, while operator* and
 * error() rely on that test.
 */
#pragma once
// Fills in std::expected and std::source_location where the standard library ships them but the compiler cannot
// use them (clang 14 with libstdc++ 12: the fuzz build). Other builds take the library's own.
#include <expected>
#include <source_location>
#include <version>

#if !defined(__cpp_lib_expected)
#include <exception>
#include <initializer_list>
#include <optional>
#include <type_traits>
#include <utility>
#include <variant>

namespace std {

template <typename E>
class unexpected {
public:
    // The constraints leave copies and moves of unexpected to its implicit constructors, and
    // in_place_t to the overload below.
    template <typename Err = E>
    requires(!is_same_v<remove_cvref_t<Err>, unexpected> && !is_same_v<remove_cvref_t<Err>, in_place_t> &&
             is_constructible_v<E, Err>) constexpr explicit unexpected(Err&& e)
        : e_(std::forward<Err>(e)) {}
    template <typename... Args>
    constexpr explicit unexpected(in_place_t, Args&&... args) : e_(std::forward<Args>(args)...) {}

    constexpr const E& error() const& noexcept { return e_; }
    constexpr E& error() & noexcept { return e_; }
    // Lets a temporary wrapper give its error up by move; the rvalue constructor and assignment of
    // expected depend on this overload.
    constexpr E&& error() && noexcept { return std::move(e_); }
    constexpr const E&& error() const&& noexcept { return std::move(e_); }

private:
    E e_;
};

// E cannot be deduced from the forwarding constructor, so this guide supplies it. Taking E by
// value decays arrays: unexpected("x") becomes unexpected<const char*>.
template <typename E>
unexpected(E) -> unexpected<E>;

// The explicit constructor keeps a bare {} from turning into this tag.
struct unexpect_t {
    explicit unexpect_t() = default;
};
inline constexpr unexpect_t unexpect{};

// Owns its copy of the error, so a handler can read it after the expected that threw is gone.
template <typename E>
class bad_expected_access : public exception {
public:
    explicit bad_expected_access(E e) : e_(std::move(e)) {}
    const char* what() const noexcept override { return "bad access to std::expected without expected value"; }
    const E& error() const& noexcept { return e_; }

private:
    E e_;
};

template <typename T, typename E>
class expected {
    // Makes the value overloads below step aside for any unexpected<G>, so that a wrapped error is
    // not taken for a T.
    template <typename U>
    static constexpr bool isUnexpected = false;
    template <typename G>
    static constexpr bool isUnexpected<unexpected<G>> = true;

public:
    using value_type = T;
    using error_type = E;
    using unexpected_type = unexpected<E>;

    // Starts on the value side with a value-initialised T: expected<int, E>() holds 0.
    constexpr expected() : v_(in_place_index<0>) {}
    constexpr expected(const expected&) = default;
    constexpr expected(expected&&) = default;
    constexpr expected& operator=(const expected&) = default;
    constexpr expected& operator=(expected&&) = default;

    // Implicit only where U converts implicitly to T, so a function can simply return its value.
    // The constraints keep this greedy template from catching copies of expected, the in-place tag
    // and wrapped errors.
    template <typename U = T>
    requires(!is_same_v<remove_cvref_t<U>, expected> && !is_same_v<remove_cvref_t<U>, in_place_t> &&
             !isUnexpected<remove_cvref_t<U>> && is_constructible_v<T, U>) constexpr explicit(!is_convertible_v<U, T>)
        expected(U&& v)
        : v_(in_place_index<0>, std::forward<U>(v)) {}

    // Implicit, so a function can return an unexpected directly; G may differ from E as long as E
    // can be built from it.
    template <typename G>
    requires is_constructible_v<E, const G&>
    constexpr expected(const unexpected<G>& u) : v_(in_place_index<1>, u.error()) {}
    template <typename G>
    requires is_constructible_v<E, G>
    constexpr expected(unexpected<G>&& u) : v_(in_place_index<1>, std::move(u).error()) {}

    template <typename... Args>
    constexpr explicit expected(in_place_t, Args&&... args) : v_(in_place_index<0>, std::forward<Args>(args)...) {}
    template <typename... Args>
    constexpr explicit expected(unexpect_t, Args&&... args) : v_(in_place_index<1>, std::forward<Args>(args)...) {}

    template <typename U = T>
    requires(!is_same_v<remove_cvref_t<U>, expected> && !isUnexpected<remove_cvref_t<U>> &&
             is_constructible_v<T, U>) constexpr expected&
    operator=(U&& v) {
        // Replaces whatever is held, value or error, rather than assigning into it; references
        // taken earlier from operator* or error() end here.
        v_.template emplace<0>(std::forward<U>(v));
        return *this;
    }
    template <typename G>
    constexpr expected& operator=(const unexpected<G>& u) {
        v_.template emplace<1>(u.error());
        return *this;
    }
    template <typename G>
    constexpr expected& operator=(unexpected<G>&& u) {
        v_.template emplace<1>(std::move(u).error());
        return *this;
    }
    template <typename... Args>
    constexpr T& emplace(Args&&... args) {
        return v_.template emplace<0>(std::forward<Args>(args)...);
    }

    constexpr bool has_value() const noexcept { return v_.index() == 0; }
    constexpr explicit operator bool() const noexcept { return has_value(); }

    // Call these accessors only when has_value() is true. On the error side std::get throws inside
    // a noexcept function, which ends the program.
    constexpr const T* operator->() const noexcept { return &std::get<0>(v_); }
    constexpr T* operator->() noexcept { return &std::get<0>(v_); }
    constexpr const T& operator*() const& noexcept { return std::get<0>(v_); }
    constexpr T& operator*() & noexcept { return std::get<0>(v_); }
    constexpr T&& operator*() && noexcept { return std::get<0>(std::move(v_)); }
    constexpr const T&& operator*() const&& noexcept { return std::get<0>(std::move(v_)); }

    constexpr const T& value() const& {
        check();
        return std::get<0>(v_);
    }
    constexpr T& value() & {
        check();
        return std::get<0>(v_);
    }
    constexpr T&& value() && {
        check();
        return std::get<0>(std::move(v_));
    }

    // Needs has_value() to be false, for the same reason that operator* needs it to be true.
    constexpr const E& error() const& noexcept { return std::get<1>(v_); }
    constexpr E& error() & noexcept { return std::get<1>(v_); }
    constexpr E&& error() && noexcept { return std::get<1>(std::move(v_)); }
    constexpr const E&& error() const&& noexcept { return std::get<1>(std::move(v_)); }

    template <typename U>
    constexpr T value_or(U&& other) const& {
        return has_value() ? **this : static_cast<T>(std::forward<U>(other));
    }
    template <typename U>
    constexpr T value_or(U&& other) && {
        // *this is an lvalue even in an rvalue overload, so std::move is needed to move the value
        // out instead of copying it.
        return has_value() ? std::move(**this) : static_cast<T>(std::forward<U>(other));
    }

    // An expected holding an error equals no value; *x is read only after that test.
    template <typename U>
    friend constexpr bool operator==(const expected& x, const U& v) {
        return x.has_value() && *x == v;
    }
    template <typename G>
    friend constexpr bool operator==(const expected& x, const unexpected<G>& u) {
        return !x.has_value() && x.error() == u.error();
    }

private:
    constexpr void check() const {
        if (!has_value()) throw bad_expected_access<E>(std::get<1>(v_));
    }
    // Index 0 is the value and index 1 the error. Access goes by index because T and E may be the
    // same type.
    variant<T, E> v_;
};

// Success has no value to store, so the state is just the error, and an empty optional means
// success.
template <typename E>
class expected<void, E> {
public:
    using value_type = void;
    using error_type = E;
    using unexpected_type = unexpected<E>;

    constexpr expected() noexcept = default;
    constexpr expected(const expected&) = default;
    constexpr expected(expected&&) = default;
    constexpr expected& operator=(const expected&) = default;
    constexpr expected& operator=(expected&&) = default;

    template <typename G>
    requires is_constructible_v<E, const G&>
    constexpr expected(const unexpected<G>& u) : e_(u.error()) {}
    template <typename G>
    requires is_constructible_v<E, G>
    constexpr expected(unexpected<G>&& u) : e_(std::move(u).error()) {}
    constexpr explicit expected(in_place_t) noexcept {}
    template <typename... Args>
    constexpr explicit expected(unexpect_t, Args&&... args) : e_(in_place, std::forward<Args>(args)...) {}

    template <typename G>
    constexpr expected& operator=(const unexpected<G>& u) {
        e_.emplace(u.error());
        return *this;
    }
    template <typename G>
    constexpr expected& operator=(unexpected<G>&& u) {
        e_.emplace(std::move(u).error());
        return *this;
    }
    constexpr void emplace() noexcept { e_.reset(); }

    constexpr bool has_value() const noexcept { return !e_.has_value(); }
    constexpr explicit operator bool() const noexcept { return has_value(); }
    constexpr void operator*() const noexcept {}
    // Useful for its check alone: it throws when an error is held, where operator* does nothing.
    constexpr void value() const {
        if (e_) throw bad_expected_access<E>(*e_);
    }

    // Valid only when has_value() is false; dereferencing an empty optional is undefined.
    constexpr const E& error() const& noexcept { return *e_; }
    constexpr E& error() & noexcept { return *e_; }
    constexpr E&& error() && noexcept { return std::move(*e_); }
    constexpr const E&& error() const&& noexcept { return std::move(*e_); }

private:
    optional<E> e_;
};

}  // namespace std
#endif

#if !defined(__cpp_lib_source_location)
#include <cstdint>

namespace std {

struct source_location {
    // Default arguments are evaluated where current() is called, so the builtins report the
    // caller. Used in the body, they would name this function instead.
    static constexpr source_location current(const char* file = __builtin_FILE(),
                                             const char* function = __builtin_FUNCTION(),
                                             uint_least32_t line = __builtin_LINE(),
                                             uint_least32_t column = __builtin_COLUMN()) noexcept {
        source_location loc;
        loc.file_ = file;
        loc.function_ = function;
        loc.line_ = line;
        loc.column_ = column;
        return loc;
    }
    constexpr source_location() noexcept = default;
    constexpr uint_least32_t line() const noexcept { return line_; }
    constexpr uint_least32_t column() const noexcept { return column_; }
    constexpr const char* file_name() const noexcept { return file_; }
    constexpr const char* function_name() const noexcept { return function_; }

private:
    // Not owned: the builtins yield string literals, which last for the whole program.
    const char* file_ = "";
    const char* function_ = "";
    uint_least32_t line_ = 0;
    uint_least32_t column_ = 0;
};

}  // namespace std
#endif
