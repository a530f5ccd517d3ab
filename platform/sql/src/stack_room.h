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

// The lowest usable address of the calling thread's stack (the stack grows
// down towards it), read once per thread; 0 when the platform does not say.
std::uintptr_t stack_low_end();

}  // namespace vsql::detail
