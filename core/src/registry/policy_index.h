// Sets of policy ids and the cursors that walk them. A set is a plain list
// while it holds fewer than 512 ids and a compressed bitmap after that; sets
// only grow. Walks skip the ids of deleted policies and of slots the
// registry does not have, and a merge of several sets yields every active id
// once, in ascending order.
#pragma once

#include <cstddef>
#include <cstdint>
#include <memory>
#include <optional>
#include <variant>
#include <vector>

#include "base/small_vector.h"

namespace quorvel {

struct CompiledPolicy;
using SharedCompiledPolicy = std::shared_ptr<const CompiledPolicy>;
using PolicySlots = std::vector<SharedCompiledPolicy>;

class PolicyIdSet;
// The sets a lookup finds: a few per table.
using PolicySetList = SmallVector<const PolicyIdSet*, 8>;

inline constexpr std::size_t kIdListLimit = 512;        // the insertion of the 512th id switches
inline constexpr std::size_t kIdArrayLimit = 4096;      // a container holds at most this many in an array
inline constexpr std::size_t kIdBitmapWords = 65536 / 64;

// One container of an IdBitmap: the ids that share the high 16 bits `key`.
struct IdContainer {
    std::uint16_t key = 0;
    std::uint32_t count = 0;
    // Ascending low halves while count <= kIdArrayLimit.
    std::vector<std::uint16_t> array;
    // kIdBitmapWords words once count > kIdArrayLimit; empty before.
    std::vector<std::uint64_t> bits;

    bool is_bitmap() const { return !bits.empty(); }
};

// A compressed set of 32-bit ids: containers sorted by key, none empty.
struct IdBitmap {
    std::vector<IdContainer> containers;

    std::uint64_t cardinality() const;
    bool contains(std::uint32_t id) const;
    // The smallest member not below n, or nothing.
    std::optional<std::uint32_t> first_at_least(std::uint64_t n) const;
};

// Adds the id; an id already present changes nothing.
void id_bitmap_insert(IdBitmap& bitmap, std::uint32_t id);
// Rebuilds a container in the form its count calls for (array up to
// kIdArrayLimit values, bitmap above).
void id_bitmap_store_normalize(IdContainer& container);

// Ascending iteration over an IdBitmap, with advance-to.
class IdBitmapIter {
public:
    explicit IdBitmapIter(const IdBitmap& bitmap) : bitmap_(&bitmap) {}
    std::optional<std::uint32_t> next();
    // Afterwards next() yields the first member not below n.
    void advance(std::uint64_t n);

private:
    const IdBitmap* bitmap_;
    std::size_t container_ = 0;
    std::uint32_t low_ = 0;  // next low half to examine in the current container
};

class PolicyIdSet {
public:
    // Appends (list form) or sets (bitmap form) the id. Callers insert ids in
    // increasing order and each id at most once. An id of 2^32 or more that
    // enters the bitmap form is the internal failure "policy id exceeds u32".
    void insert(std::uint64_t id);

    bool is_list() const { return std::holds_alternative<std::vector<std::uint64_t>>(form_); }
    const std::vector<std::uint64_t>* list() const { return std::get_if<std::vector<std::uint64_t>>(&form_); }
    const IdBitmap* bitmap() const { return std::get_if<IdBitmap>(&form_); }
    bool empty() const;
    std::uint64_t size() const;
    // Every id, ascending, deleted ones included.
    std::vector<std::uint64_t> ids() const;

private:
    std::variant<std::vector<std::uint64_t>, IdBitmap> form_;
};

inline void insert_policy_id(PolicyIdSet& set, std::uint64_t id) { set.insert(id); }

// True when the id names a slot whose record is active.
bool policy_id_active(const PolicySlots& slots, std::uint64_t id);

// The walk of one set. A bitmap cursor keeps only the id to resume at; each
// step seeks afresh.
class PolicyIdCursor {
public:
    PolicyIdCursor(const PolicyIdSet& set, const PolicySlots& slots);

    // The next active id of the set, or nothing.
    std::optional<std::uint64_t> next();

private:
    const PolicyIdSet* set_;
    const PolicySlots* slots_;
    std::size_t position_ = 0;             // list form: the next index to read
    std::optional<std::uint64_t> resume_;  // bitmap form: the next member to read
};

// The union of several sets, walked in ascending order, each id once.
class PolicyIdMerge {
public:
    PolicyIdMerge() = default;
    PolicyIdMerge(const PolicySetList& sets, const PolicySlots& slots);

    std::optional<std::uint64_t> next();

private:
    static constexpr std::uint64_t kDone = ~std::uint64_t{0};
    // Each set's walk and the smallest id it has not yielded yet (kDone
    // once it has none), read on the first step.
    struct Walk {
        PolicyIdCursor cursor;
        std::uint64_t head = kDone;
    };
    SmallVector<Walk, 8> walks_;
    bool started_ = false;
};

inline PolicyIdMerge policy_id_cursor(const PolicySetList& sets, const PolicySlots& slots) {
    return PolicyIdMerge(sets, slots);
}
inline std::optional<std::uint64_t> merge_active_policy_ids(PolicyIdMerge& merge) { return merge.next(); }
// Drains the merge into a list.
std::vector<std::uint64_t> collect_candidate_policy_ids(PolicyIdMerge& merge);
// The active ids of one set, ascending.
std::vector<std::uint64_t> collect_set_policy_ids(const PolicyIdSet& set, const PolicySlots& slots);

}  // namespace quorvel
