// An optional value kept on the heap: a field that is rarely set and large
// costs a pointer in every record instead of its whole size.
#pragma once

#include <concepts>
#include <memory>
#include <optional>
#include <utility>

namespace quorvel {

template <class T>
class HeapOptional {
public:
    HeapOptional() = default;
    HeapOptional(HeapOptional&&) noexcept = default;
    HeapOptional& operator=(HeapOptional&&) noexcept = default;
    // A copy holds a copy of the value, in an allocation of its own.
    HeapOptional(const HeapOptional& other)
        requires std::copy_constructible<T>
        : value_(other.value_ ? std::make_unique<T>(*other.value_) : nullptr) {}
    HeapOptional& operator=(const HeapOptional& other)
        requires std::copy_constructible<T>
    {
        if (this != &other) value_ = other.value_ ? std::make_unique<T>(*other.value_) : nullptr;
        return *this;
    }

    HeapOptional& operator=(T value) {
        value_ = std::make_unique<T>(std::move(value));
        return *this;
    }
    HeapOptional& operator=(std::optional<T> value) {
        if (value) value_ = std::make_unique<T>(std::move(*value));
        else value_.reset();
        return *this;
    }

    bool has_value() const { return value_ != nullptr; }
    explicit operator bool() const { return has_value(); }
    const T& operator*() const { return *value_; }
    T& operator*() { return *value_; }
    const T* operator->() const { return value_.get(); }
    T* operator->() { return value_.get(); }

private:
    std::unique_ptr<T> value_;
};

}  // namespace quorvel
