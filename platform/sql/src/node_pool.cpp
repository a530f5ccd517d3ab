// Per-thread pools for syntax tree nodes.
//
// Blocks are carved from large chunks and kept on free lists by size class
// (16-byte steps).  Chunks are never returned: the pools grow to the largest
// number of nodes alive at once and are reused from then on.  A thread that
// ends leaves its free blocks on a shared shelf for the next thread that runs
// dry.  Under AddressSanitizer and valgrind every node goes to the general
// allocator, so that their checks see each node's own lifetime.
#include <cstddef>
#include <mutex>
#include <new>

#include "vsql/ast.h"

#if defined(__SANITIZE_ADDRESS__)
#define VSQL_NODE_POOL 0
#elif defined(__has_feature)
#if __has_feature(address_sanitizer)
#define VSQL_NODE_POOL 0
#endif
#endif
#ifndef VSQL_NODE_POOL
#define VSQL_NODE_POOL 1
#endif

#if VSQL_NODE_POOL && __has_include(<valgrind/valgrind.h>)
#include <valgrind/valgrind.h>
#define VSQL_UNDER_VALGRIND() (RUNNING_ON_VALGRIND != 0)
#else
#define VSQL_UNDER_VALGRIND() false
#endif

namespace vsql::detail {

#if VSQL_NODE_POOL
namespace {

constexpr std::size_t kGrain = 16;
constexpr std::size_t kLargestPooled = 512;
constexpr std::size_t kClasses = kLargestPooled / kGrain;
constexpr std::size_t kChunkSize = std::size_t{64} << 10;

struct FreeBlock {
    FreeBlock* next;
};

// Chunks stay linked from here, so that leak checkers see them reachable.
struct Chunk {
    Chunk* next;
    alignas(std::max_align_t) unsigned char data[1];
};

std::size_t size_class(std::size_t size) { return (size + kGrain - 1) / kGrain - 1; }

struct Shelf {
    std::mutex mutex;
    FreeBlock* lists[kClasses] = {};
    Chunk* chunks = nullptr;
};

Shelf& shelf() {
    static Shelf* s = new Shelf;  // outlives every thread's pool
    return *s;
}

bool pooling_enabled() {
    static const bool enabled = !VSQL_UNDER_VALGRIND();
    return enabled;
}

// Trivially destructible, so that it can still be reached by nodes freed
// after the thread's exit handlers have run (`retired`); those go through the
// shelf.
struct Pool {
    FreeBlock* lists[kClasses];
    unsigned char* cursor;
    unsigned char* limit;
    bool registered;
    bool retired;
};

thread_local Pool pool;

// Carves a block from the current chunk, starting a new one when it is used
// up (the rest of the old one is given up).  Called with the shelf locked.
void* carve(Shelf& s, unsigned char*& cursor, unsigned char*& limit, std::size_t bytes) {
    if (!cursor || cursor + bytes > limit) {
        void* raw = ::operator new(offsetof(Chunk, data) + kChunkSize);
        Chunk* chunk = static_cast<Chunk*>(raw);
        chunk->next = s.chunks;
        s.chunks = chunk;
        cursor = chunk->data;
        limit = chunk->data + kChunkSize;
    }
    void* p = cursor;
    cursor += bytes;
    return p;
}

// Moves a thread's free blocks to the shelf when the thread ends.
struct Retire {
    bool armed = false;
    ~Retire() {
        Shelf& s = shelf();
        std::lock_guard<std::mutex> lock(s.mutex);
        for (std::size_t c = 0; c < kClasses; ++c) {
            while (FreeBlock* b = pool.lists[c]) {
                pool.lists[c] = b->next;
                b->next = s.lists[c];
                s.lists[c] = b;
            }
        }
        pool.retired = true;
    }
};
thread_local Retire retire;

void* refill(std::size_t cls) {
    Pool& p = pool;
    if (!p.registered) {
        p.registered = true;
        retire.armed = true;  // constructs it, so that it runs at thread exit
    }
    Shelf& s = shelf();
    std::lock_guard<std::mutex> lock(s.mutex);
    if (p.retired) {
        if (FreeBlock* b = s.lists[cls]) {
            s.lists[cls] = b->next;
            return b;
        }
        return carve(s, p.cursor, p.limit, (cls + 1) * kGrain);
    }
    if (FreeBlock* b = s.lists[cls]) {
        // Take the whole list left by ended threads.
        s.lists[cls] = nullptr;
        p.lists[cls] = b->next;
        return b;
    }
    return carve(s, p.cursor, p.limit, (cls + 1) * kGrain);
}

}  // namespace

void* node_allocate(std::size_t size) {
    if (size > kLargestPooled || !pooling_enabled()) return ::operator new(size);
    std::size_t cls = size_class(size);
    Pool& p = pool;
    if (FreeBlock* b = p.lists[cls]) {
        p.lists[cls] = b->next;
        return b;
    }
    return refill(cls);
}

void node_deallocate(void* ptr, std::size_t size) noexcept {
    if (!ptr) return;
    if (size > kLargestPooled || !pooling_enabled()) {
        ::operator delete(ptr, size);
        return;
    }
    std::size_t cls = size_class(size);
    Pool& p = pool;
    FreeBlock* b = static_cast<FreeBlock*>(ptr);
    if (p.retired) {
        Shelf& s = shelf();
        std::lock_guard<std::mutex> lock(s.mutex);
        b->next = s.lists[cls];
        s.lists[cls] = b;
        return;
    }
    b->next = p.lists[cls];
    p.lists[cls] = b;
}

#else

void* node_allocate(std::size_t size) { return ::operator new(size); }
void node_deallocate(void* ptr, std::size_t size) noexcept { ::operator delete(ptr, size); }

#endif

}  // namespace vsql::detail
