// A value or an error: the return type of every fallible core operation.
#pragma once

#include <string>
#include <type_traits>
#include <utility>
#include <variant>

#include "base/internal_failure.h"

namespace quorvel {

// Declared only so that it can be the default error type below; it must be complete wherever a
// Result using it is instantiated, because the variant stores it by value.
class RewriteError;

template <class E>
struct Err {
    E error;
};

template <class E>
Err<std::decay_t<E>> make_err(E&& e) {
    // Decaying the type makes the Err own its error: an lvalue is copied in, an rvalue moved.
    return Err<std::decay_t<E>>{std::forward<E>(e)};
}

template <class T, class E = RewriteError>
class [[nodiscard]] Result {
public:
    // Choosing the alternative by index keeps construction unambiguous even when T and E are the
    // same type.
    Result(T value) : state_(std::in_place_index<0>, std::move(value)) {}
    template <class F, class = std::enable_if_t<std::is_constructible_v<E, F&&>>>
    Result(Err<F> err) : state_(std::in_place_index<1>, std::move(err.error)) {}

    bool ok() const { return state_.index() == 0; }
    explicit operator bool() const { return ok(); }

    T& value() & { return checked_value(); }
    const T& value() const& { return const_cast<Result*>(this)->checked_value(); }
    // The reference points into this Result, so a temporary's value must be used or moved out
    // before the full expression ends.
    T&& value() && { return std::move(checked_value()); }
    T* operator->() { return &checked_value(); }
    const T* operator->() const { return &const_cast<Result*>(this)->checked_value(); }
    T& operator*() & { return checked_value(); }

    E& error() & { return checked_error(); }
    const E& error() const& { return const_cast<Result*>(this)->checked_error(); }
    E&& error() && { return std::move(checked_error()); }

private:
    T& checked_value() {
        // Reading the wrong side throws InternalFailure, not std::bad_variant_access, so it is
        // reported like other violated expectations.
        if (!ok()) internal_failure("result holds an error, not a value");
        return std::get<0>(state_);
    }
    E& checked_error() {
        if (ok()) internal_failure("result holds a value, not an error");
        return std::get<1>(state_);
    }

    std::variant<T, E> state_;
};

// Stands for success in the variant, which cannot hold void.
struct Unit {};

template <class E>
class [[nodiscard]] Result<void, E> {
public:
    // A default-constructed variant holds its first alternative, so a default Result<void> is a
    // success.
    Result() = default;
    template <class F, class = std::enable_if_t<std::is_constructible_v<E, F&&>>>
    Result(Err<F> err) : state_(std::in_place_index<1>, std::move(err.error)) {}

    bool ok() const { return state_.index() == 0; }
    explicit operator bool() const { return ok(); }

    E& error() & {
        if (ok()) internal_failure("result holds a value, not an error");
        return std::get<1>(state_);
    }
    const E& error() const& { return const_cast<Result*>(this)->error(); }
    E&& error() && { return std::move(error()); }

private:
    std::variant<Unit, E> state_;
};

}  // namespace quorvel
