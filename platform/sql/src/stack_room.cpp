/*
 * Measures how far an address stands above the low end of the running thread's stack, and throws
 * when a tree walk comes too near it. The bounds are read from the platform on a thread's first
 * query and kept in a thread_local, from which both the room left and the walk floor are worked
 * out. Where the bounds are zero or do not contain the address, the caller's fallback is returned
 * and the check passes.
 */
#include "vsql/stack_room.h"

#include <algorithm>

#if defined(__linux__) || defined(__APPLE__)
#include <pthread.h>
#endif

namespace vsql::detail {

namespace {

// The lowest usable address of the thread's stack and the one above it.
struct StackBounds {
    std::uintptr_t low = 0;
    std::uintptr_t high = 0;
};

StackBounds read_stack_bounds() {
#if defined(__linux__)
    pthread_attr_t attr;
    if (pthread_getattr_np(pthread_self(), &attr) != 0) return {};
    void* addr = nullptr;
    std::size_t size = 0;
    std::size_t guard = 0;
    const bool ok = pthread_attr_getstack(&attr, &addr, &size) == 0;
    pthread_attr_getguardsize(&attr, &guard);
    pthread_attr_destroy(&attr);
    if (!ok) return {};
    const auto base = reinterpret_cast<std::uintptr_t>(addr);
    // The stack grows down, so the guard area is taken off the low end.
    return {base + guard, base + size};
#elif defined(__APPLE__)
    pthread_t self = pthread_self();
    const auto top = reinterpret_cast<std::uintptr_t>(pthread_get_stackaddr_np(self));
    return {top - pthread_get_stacksize_np(self), top};
#else
    return {};
#endif
}

const StackBounds& thread_stack_bounds() {
    thread_local const StackBounds bounds = read_stack_bounds();
    return bounds;
}

}  // namespace

std::size_t stack_left_below(std::uintptr_t at, std::size_t unknown) {
    const StackBounds& bounds = thread_stack_bounds();
    if (bounds.low == 0 || at <= bounds.low || at > bounds.high) return unknown;
    return at - bounds.low;
}

std::uintptr_t walk_stack_floor(std::uintptr_t at) {
    const StackBounds& bounds = thread_stack_bounds();
    // A floor of 0 turns the check off, since no unsigned address is below it.
    if (bounds.low == 0 || at <= bounds.low || at > bounds.high) return 0;
    // The share caps the reserve, so that a small stack is not all reserve.
    return bounds.low + std::min(kWalkStackReserve, (bounds.high - bounds.low) / kWalkStackShare);
}

void throw_stack_exhausted() { throw StackExhausted(); }

}  // namespace vsql::detail

namespace vsql {

void check_stack_room() {
    const std::uintptr_t here = detail::stack_position();
    if (here < detail::walk_stack_floor(here)) detail::throw_stack_exhausted();
}

}  // namespace vsql
