// How much of the running thread's stack is left.  The parser stops nesting
// while the stack still holds room for every later walk of the tree it
// builds (printer, copy, comparison, the callers' visitors), so that deep
// input is refused, never a crash, whatever stack the host thread has.
//
// The walks check as well: a walk may take more stack for a level than the
// parser did (a visitor whose hooks start other walks at every level, say),
// so every recursion of the visitor, the printer, a copy and a comparison
// asks a StackFloor first, and one that would come within kWalkStackReserve
// of the stack's end throws StackExhausted instead.  Whoever starts walks
// over a tree of unknown depth catches it where it can report "recursion
// limit exceeded" as an error of its own.
#pragma once

#include <cstddef>
#include <cstdint>
#include <exception>

namespace vsql {

// A walk found too little stack left for the next level.
class StackExhausted : public std::exception {
public:
    const char* what() const noexcept override { return "recursion limit exceeded"; }
};

namespace detail {

// The address of the calling frame, as a number.
inline std::uintptr_t stack_position() { return reinterpret_cast<std::uintptr_t>(__builtin_frame_address(0)); }

// The bytes of the calling thread's stack below `at` (the stack grows
// down), or `unknown` when the platform does not tell or `at` is not on the
// thread's own stack (a coroutine's stack, say).
std::size_t stack_left_below(std::uintptr_t at, std::size_t unknown);

[[noreturn]] void throw_stack_exhausted();

}  // namespace detail

// The stack a walk keeps free below its deepest level: room for whatever a
// level runs between two checks (a hook's own calls, the standard library,
// an allocation) and for the code that handles StackExhausted; the
// kWalkStackShare-th part of the thread's stack where that is less, so that
// the walks of the deepest tree the parser builds keep the room the parser
// left them.  Frames under AddressSanitizer are several times larger, and
// the parser leaves the walks seven eighths of the stack there.
#if defined(__SANITIZE_ADDRESS__)
inline constexpr std::size_t kWalkStackReserve = 96 * 1024;
inline constexpr std::size_t kWalkStackShare = 16;
#else
inline constexpr std::size_t kWalkStackReserve = 32 * 1024;
inline constexpr std::size_t kWalkStackShare = 4;
#endif

namespace detail {

// The lowest frame address a walk may reach on the calling thread's stack,
// kWalkStackReserve (or the kWalkStackShare-th part of the stack) above
// its end; 0 where the stack is not known or `at` is not on it.
std::uintptr_t walk_stack_floor(std::uintptr_t at);

}  // namespace detail

// Throws StackExhausted when the calling frame lies below the floor of the
// thread's stack: for a recursion over the tree written by hand, which asks
// at each level (it reads the thread's stack bounds each time).
void check_stack_room();

// Where a walk must stop nesting: made once per walk (it reads the thread's
// stack bounds), asked at every level.
class StackFloor {
public:
    StackFloor() : floor_(detail::walk_stack_floor(detail::stack_position())) {}
    // Throws StackExhausted when the caller's frame lies below the floor.
    void check() const {
        if (detail::stack_position() < floor_) detail::throw_stack_exhausted();
    }

private:
    std::uintptr_t floor_;
};

}  // namespace vsql
