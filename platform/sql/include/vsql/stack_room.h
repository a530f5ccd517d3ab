// How much of the running thread's stack is left.  The parser stops nesting
// while the stack still holds room for every later walk of the tree it
// builds (printer, copy, comparison, the callers' visitors), so that deep
// input is refused, never a crash, whatever stack the host thread has.
#pragma once

#include <cstddef>
#include <cstdint>

namespace vsql::detail {

// The address of the calling frame, as a number.
inline std::uintptr_t stack_position() { return reinterpret_cast<std::uintptr_t>(__builtin_frame_address(0)); }

// The bytes of the calling thread's stack below `at` (the stack grows
// down), or `unknown` when the platform does not tell or `at` is not on the
// thread's own stack (a coroutine's stack, say).
std::size_t stack_left_below(std::uintptr_t at, std::size_t unknown);

}  // namespace vsql::detail
