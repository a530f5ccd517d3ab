// A value behind a mutex that remembers failure: when an exception (an
// internal failure, an allocation failure) unwinds out of an operation while
// it holds the lock, the lock is marked failed for good, since the value may
// have been left half changed. What a failed lock means for its value is the
// owner's decision: the statistics refuse every later use, the plan log and
// the follow-up slot drop writes and read as empty.
#pragma once

#include <mutex>
#include <utility>

namespace quorvel {

template <class T>
class FailableLock {
public:
    FailableLock() = default;
    explicit FailableLock(T value) : value_(std::move(value)) {}
    FailableLock(const FailableLock&) = delete;
    FailableLock& operator=(const FailableLock&) = delete;
    // A move takes the other lock's value and failed mark under its lock.
    FailableLock(FailableLock&& other) {
        std::lock_guard<std::mutex> guard(other.mutex_);
        failed_ = other.failed_;
        value_ = std::move(other.value_);
    }
    FailableLock& operator=(FailableLock&& other) {
        if (this == &other) return *this;
        std::scoped_lock guard(mutex_, other.mutex_);
        failed_ = other.failed_;
        value_ = std::move(other.value_);
        return *this;
    }

    // Runs work(value) under the lock and returns true; once the lock has
    // failed, returns false without running it. An exception leaving work
    // marks the lock failed and passes on.
    template <class F>
    bool try_with(F&& work) {
        std::lock_guard<std::mutex> guard(mutex_);
        if (failed_) return false;
        try {
            std::forward<F>(work)(value_);
        } catch (...) {
            failed_ = true;
            throw;
        }
        return true;
    }

    // The same for work that only reads.
    template <class F>
    bool try_with(F&& work) const {
        std::lock_guard<std::mutex> guard(mutex_);
        if (failed_) return false;
        try {
            std::forward<F>(work)(static_cast<const T&>(value_));
        } catch (...) {
            failed_ = true;
            throw;
        }
        return true;
    }

    bool failed() const {
        std::lock_guard<std::mutex> guard(mutex_);
        return failed_;
    }

private:
    mutable std::mutex mutex_;
    mutable bool failed_ = false;
    T value_{};
};

}  // namespace quorvel
