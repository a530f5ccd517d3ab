#include "stack_room.h"

#if defined(__linux__) || defined(__APPLE__)
#include <pthread.h>
#endif

namespace vsql::detail {

namespace {

std::uintptr_t read_stack_low_end() {
#if defined(__linux__)
    pthread_attr_t attr;
    if (pthread_getattr_np(pthread_self(), &attr) != 0) return 0;
    void* addr = nullptr;
    std::size_t size = 0;
    std::size_t guard = 0;
    const bool ok = pthread_attr_getstack(&attr, &addr, &size) == 0;
    pthread_attr_getguardsize(&attr, &guard);
    pthread_attr_destroy(&attr);
    return ok ? reinterpret_cast<std::uintptr_t>(addr) + guard : 0;
#elif defined(__APPLE__)
    pthread_t self = pthread_self();
    const auto top = reinterpret_cast<std::uintptr_t>(pthread_get_stackaddr_np(self));
    return top - pthread_get_stacksize_np(self);
#else
    return 0;
#endif
}

}  // namespace

std::uintptr_t stack_low_end() {
    thread_local const std::uintptr_t low = read_stack_low_end();
    return low;
}

}  // namespace vsql::detail
