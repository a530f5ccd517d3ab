// A vector of trivially copyable values whose first N live in the object
// itself: the short lists a rewrite builds per table or per scope cost no
// allocation.
#pragma once

#include <algorithm>
#include <cstddef>
#include <cstring>
#include <initializer_list>
#include <memory>
#include <new>
#include <type_traits>

namespace quorvel {

template <class T, std::size_t N>
class SmallVector {
    // Values are moved about with memcpy and never destroyed one by one, which only trivially
    // copyable types allow. With N at 0 the doubling in push_back would never get past zero.
    static_assert(std::is_trivially_copyable_v<T> && N > 0);

public:
    using value_type = T;
    using size_type = std::size_t;
    using iterator = T*;
    using const_iterator = const T*;

    SmallVector() = default;
    SmallVector(std::initializer_list<T> values) { append(values.begin(), values.size()); }
    SmallVector(const SmallVector& other) { append(other.data(), other.size()); }
    SmallVector(SmallVector&& other) noexcept { take(other); }
    // An existing heap block is kept and refilled if it is large enough. Without the self check,
    // setting size_ to 0 would empty the source before it is read.
    SmallVector& operator=(const SmallVector& other) {
        if (this != &other) {
            size_ = 0;
            append(other.data(), other.size());
        }
        return *this;
    }
    SmallVector& operator=(SmallVector&& other) noexcept {
        if (this != &other) {
            // These three lines give take the empty object it expects. An inline source holds at
            // most N values, so copying it in allocates nothing and noexcept holds.
            heap_.reset();
            capacity_ = N;
            size_ = 0;
            take(other);
        }
        return *this;
    }
    ~SmallVector() = default;

    T* data() { return heap_ ? std::launder(reinterpret_cast<T*>(heap_.get())) : local(); }
    const T* data() const { return heap_ ? std::launder(reinterpret_cast<const T*>(heap_.get())) : local(); }
    iterator begin() { return data(); }
    iterator end() { return data() + size_; }
    const_iterator begin() const { return data(); }
    const_iterator end() const { return data() + size_; }
    size_type size() const { return size_; }
    bool empty() const { return size_ == 0; }
    T& operator[](size_type i) { return data()[i]; }
    const T& operator[](size_type i) const { return data()[i]; }
    T& front() { return data()[0]; }
    const T& front() const { return data()[0]; }
    T& back() { return data()[size_ - 1]; }
    const T& back() const { return data()[size_ - 1]; }
    void clear() { size_ = 0; }
    void reserve(size_type n) {
        if (n > capacity_) grow(n);
    }

    void push_back(const T& value) {
        const T copy = value;  // it may be one of ours, moved by the growth
        // With N = 4 the fifth push makes room for 8 values and the ninth for 16. Growth leaves
        // earlier pointers, iterators and references stale.
        if (size_ == capacity_) grow(2 * capacity_);
        std::memcpy(static_cast<void*>(data() + size_), &copy, sizeof(T));
        ++size_;
    }
    template <class... Args>
    T& emplace_back(Args&&... args) {
        push_back(T{std::forward<Args>(args)...});
        return back();
    }

private:
    T* local() { return std::launder(reinterpret_cast<T*>(local_)); }
    const T* local() const { return std::launder(reinterpret_cast<const T*>(local_)); }
    // The values must lie outside this object, as reserve may free its block before the copy. The
    // test on n keeps the possibly null pointer of an empty list away from memcpy.
    void append(const T* values, size_type n) {
        reserve(size_ + n);
        if (n > 0) std::memcpy(static_cast<void*>(data() + size_), values, n * sizeof(T));
        size_ += n;
    }
    // Needs n to be at least size_. The values are copied out before heap_ is replaced, because
    // that assignment frees the old block; if the allocation throws, nothing has changed.
    void grow(size_type n) {
        std::unique_ptr<unsigned char[]> bigger(new unsigned char[n * sizeof(T)]);
        if (size_ > 0) std::memcpy(static_cast<void*>(bigger.get()), data(), size_ * sizeof(T));
        heap_ = std::move(bigger);
        capacity_ = n;
    }
    // A heap block changes owner without its values being touched, while inline values have to be
    // copied. Either way the source ends empty and inline, ready for reuse.
    void take(SmallVector& other) {
        if (other.heap_) {
            heap_ = std::move(other.heap_);
            capacity_ = other.capacity_;
            size_ = other.size_;
        } else {
            append(other.local(), other.size_);
        }
        other.capacity_ = N;
        other.size_ = 0;
    }

    alignas(T) unsigned char local_[N * sizeof(T)];
    // Null while the values live in local_; data() chooses the storage by this alone.
    std::unique_ptr<unsigned char[]> heap_;
    size_type size_ = 0;
    size_type capacity_ = N;
};

}  // namespace quorvel
