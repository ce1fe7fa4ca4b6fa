#pragma once

#include <cassert>
#include <concepts>
#include <type_traits>
#include <utility>
#include <variant>

namespace tessarune {

// The failure half of an `Expected`: wraps an error so that construction is never ambiguous,
// even when the value type and the error type convert into each other.
template <class E>
struct Unexpected {
    E error;
};

template <class E>
Unexpected<std::decay_t<E>> unexpected(E&& error) {
    return Unexpected<std::decay_t<E>>{std::forward<E>(error)};
}

// Either a value or the error that prevented it: the return type of validating constructors
// (`Frame::make`, `GuidePulse::make`). A small stand-in for C++23's std::expected:
//
//     auto frame = Frame::make(...);
//     if (!frame) return handle(frame.error());
//     use(*frame);
//
// Reading the value of a failure (or the error of a success) is a programming error and stops
// the program in every build.
template <class T, class E>
class Expected {
public:
    using value_type = T;
    using error_type = E;

    Expected(const T& value) : storage_(std::in_place_index<0>, value) {}
    Expected(T&& value) : storage_(std::in_place_index<0>, std::move(value)) {}
    template <class G>
        requires std::constructible_from<E, G>
    Expected(Unexpected<G> failure) : storage_(std::in_place_index<1>, std::move(failure.error)) {}

    bool hasValue() const { return storage_.index() == 0; }
    explicit operator bool() const { return hasValue(); }

    T& value() & { return *std::get_if<0>(&checked(true)); }
    const T& value() const& { return *std::get_if<0>(&checked(true)); }
    T&& value() && { return std::move(*std::get_if<0>(&checked(true))); }
    const E& error() const { return *std::get_if<1>(&checked(false)); }

    T& operator*() & { return value(); }
    const T& operator*() const& { return value(); }
    T&& operator*() && { return std::move(*this).value(); }
    T* operator->() { return &value(); }
    const T* operator->() const { return &value(); }

    friend bool operator==(const Expected& a, const Expected& b)
        requires std::equality_comparable<T> && std::equality_comparable<E>
    {
        return a.storage_ == b.storage_;
    }

private:
    std::variant<T, E>& checked(bool wantValue) {
        if (hasValue() != wantValue) failAccess();
        return storage_;
    }
    const std::variant<T, E>& checked(bool wantValue) const {
        if (hasValue() != wantValue) failAccess();
        return storage_;
    }
    [[noreturn]] static void failAccess() {
        assert(!"Expected: accessed the wrong alternative");
        __builtin_trap();
    }

    std::variant<T, E> storage_;
};

}  // namespace tessarune
