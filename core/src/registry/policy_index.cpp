/*
 * Stores sets of policy ids compactly and walks them in ascending order. A set starts as a plain
 * list and turns into a bitmap once it grows; the bitmap splits each id into a high half, which
 * selects a container, and a low half, held in a sorted array or a bit table. PolicyIdCursor walks
 * one set and skips inactive policies, and PolicyIdMerge combines several cursors into one run
 * without repeats. Cursors and merges borrow the sets and slots, which must outlive them.
 */
#include "registry/policy_index.h"

#include <algorithm>
#include <bit>

#include "base/internal_failure.h"
#include "registry/policy_registry.h"

namespace quorvel {

namespace {

constexpr std::uint64_t kIdLimit = std::uint64_t{1} << 32;

// Refuses large ids instead of truncating them: 4294967296 would become 0 and stand for another
// policy.
std::uint32_t checked_u32(std::uint64_t id) {
    if (id >= kIdLimit) internal_failure("policy id exceeds u32");
    return static_cast<std::uint32_t>(id);
}

// The first container whose key is not below `key`.
std::vector<IdContainer>::const_iterator container_at_least(const std::vector<IdContainer>& containers,
                                                            std::uint32_t key) {
    // The binary search relies on containers being sorted by key, an order id_bitmap_insert
    // maintains.
    return std::lower_bound(containers.begin(), containers.end(), key,
                            [](const IdContainer& c, std::uint32_t k) { return c.key < k; });
}

// The smallest low half in the container not below `low`, or nothing.
std::optional<std::uint32_t> container_first_at_least(const IdContainer& c, std::uint32_t low) {
    // IdBitmapIter passes 65536 after yielding 65535. It means the container is finished, and the
    // word index computed below would lie past the table.
    if (low > 0xFFFF) return std::nullopt;
    if (!c.is_bitmap()) {
        auto it = std::lower_bound(c.array.begin(), c.array.end(), low);
        if (it == c.array.end()) return std::nullopt;
        return *it;
    }
    std::size_t word = low / 64;
    // Masks off the bits below `low` in the first word only: for 70 the search starts in word 1
    // with bits 0 to 5 cleared.
    std::uint64_t bits = c.bits[word] & (~std::uint64_t{0} << (low % 64));
    while (true) {
        if (bits != 0) return static_cast<std::uint32_t>(word * 64 + std::countr_zero(bits));
        if (++word == kIdBitmapWords) return std::nullopt;
        bits = c.bits[word];
    }
}

}  // namespace

std::uint64_t IdBitmap::cardinality() const {
    // Trusts the stored counts, so every change to a container must keep its count right in both
    // forms.
    std::uint64_t total = 0;
    for (const IdContainer& c : containers) total += c.count;
    return total;
}

bool IdBitmap::contains(std::uint32_t id) const {
    // Membership is a successor search: the id is present exactly when the first id not below it
    // is itself.
    const auto found = first_at_least(id);
    return found && *found == id;
}

std::optional<std::uint32_t> IdBitmap::first_at_least(std::uint64_t n) const {
    if (n >= kIdLimit) return std::nullopt;
    const std::uint32_t high = static_cast<std::uint32_t>(n >> 16);
    std::uint32_t low = static_cast<std::uint32_t>(n & 0xFFFF);
    // The low half matters only in the container with the sought key. For 65541, key 1 is searched
    // from 5, but if the next container has key 3 its smallest value is the answer.
    for (auto it = container_at_least(containers, high); it != containers.end(); ++it, low = 0) {
        if (it->key != high) low = 0;
        if (auto v = container_first_at_least(*it, low)) return (std::uint32_t{it->key} << 16) | *v;
    }
    return std::nullopt;
}

// Picks the form by size: an array above kIdArrayLimit becomes a bit table, and a bit table at or
// below it becomes an array. Exactly at the limit an array stays as it is, so the two branches
// never undo each other.
void id_bitmap_store_normalize(IdContainer& c) {
    if (!c.is_bitmap() && c.array.size() > kIdArrayLimit) {
        c.bits.assign(kIdBitmapWords, 0);
        for (const std::uint16_t v : c.array) c.bits[v / 64] |= std::uint64_t{1} << (v % 64);
        c.count = static_cast<std::uint32_t>(c.array.size());
        c.array.clear();
        c.array.shrink_to_fit();
    } else if (c.is_bitmap() && c.count <= kIdArrayLimit) {
        c.array.clear();
        for (std::size_t word = 0; word < kIdBitmapWords; ++word) {
            // Clearing the lowest set bit each round visits the values in ascending order, so the
            // array comes out sorted without a sort.
            for (std::uint64_t bits = c.bits[word]; bits != 0; bits &= bits - 1) {
                c.array.push_back(static_cast<std::uint16_t>(word * 64 + std::countr_zero(bits)));
            }
        }
        c.bits.clear();
        c.bits.shrink_to_fit();
    }
}

void id_bitmap_insert(IdBitmap& bitmap, std::uint32_t id) {
    const auto key = static_cast<std::uint16_t>(id >> 16);
    const auto low = static_cast<std::uint16_t>(id & 0xFFFF);
    auto it = std::lower_bound(bitmap.containers.begin(), bitmap.containers.end(), key,
                               [](const IdContainer& c, std::uint16_t k) { return c.key < k; });
    // Inserting at the lower bound keeps the containers in key order, with one container for each
    // key.
    if (it == bitmap.containers.end() || it->key != key) {
        it = bitmap.containers.insert(it, IdContainer{});
        it->key = key;
    }
    IdContainer& c = *it;
    if (c.is_bitmap()) {
        std::uint64_t& word = c.bits[low / 64];
        const std::uint64_t bit = std::uint64_t{1} << (low % 64);
        // A duplicate leaves before the count is raised; the array branch does the same.
        if ((word & bit) != 0) return;
        word |= bit;
        ++c.count;
    } else {
        auto pos = std::lower_bound(c.array.begin(), c.array.end(), low);
        if (pos != c.array.end() && *pos == low) return;
        c.array.insert(pos, low);
        c.count = static_cast<std::uint32_t>(c.array.size());
    }
    id_bitmap_store_normalize(c);
}

std::optional<std::uint32_t> IdBitmapIter::next() {
    while (container_ < bitmap_->containers.size()) {
        const IdContainer& c = bitmap_->containers[container_];
        if (auto v = container_first_at_least(c, low_)) {
            // May reach 65536, which the helper reads as the end, so the following call moves on
            // to the next container.
            low_ = *v + 1;
            return (std::uint32_t{c.key} << 16) | *v;
        }
        ++container_;
        low_ = 0;
    }
    return std::nullopt;
}

// Moves forward only. The search starts at the current container, and within it the larger
// position wins: at low 10, advancing to 3 in the same container changes nothing.
void IdBitmapIter::advance(std::uint64_t n) {
    if (n >= kIdLimit) {
        container_ = bitmap_->containers.size();
        return;
    }
    const std::uint32_t high = static_cast<std::uint32_t>(n >> 16);
    const std::uint32_t low = static_cast<std::uint32_t>(n & 0xFFFF);
    const auto& cs = bitmap_->containers;
    const auto from = cs.begin() + static_cast<std::ptrdiff_t>(container_);
    const auto it = std::lower_bound(from, cs.end(), high,
                                     [](const IdContainer& c, std::uint32_t k) { return c.key < k; });
    const auto index = static_cast<std::size_t>(it - cs.begin());
    // A position from the earlier container means nothing in a later one, so it is reset before
    // the maximum is taken.
    if (index > container_) low_ = 0;
    container_ = index;
    if (it != cs.end() && it->key == high) low_ = std::max(low_, low);
}

// The list form appends without sorting or checking for repeats, so callers must add distinct ids
// in ascending order for the walks to be correct. Reaching kIdListLimit converts the set for good,
// and from then on ids must fit in 32 bits.
void PolicyIdSet::insert(std::uint64_t id) {
    if (IdBitmap* bitmap = std::get_if<IdBitmap>(&form_)) {
        id_bitmap_insert(*bitmap, checked_u32(id));
        return;
    }
    auto& list = std::get<std::vector<std::uint64_t>>(form_);
    list.push_back(id);
    if (list.size() < kIdListLimit) return;
    IdBitmap bitmap;
    for (const std::uint64_t each : list) id_bitmap_insert(bitmap, checked_u32(each));
    form_ = std::move(bitmap);
}

bool PolicyIdSet::empty() const { return size() == 0; }

// Counts every stored id, including those of inactive policies.
std::uint64_t PolicyIdSet::size() const {
    if (const auto* l = list()) return l->size();
    return bitmap()->cardinality();
}

std::vector<std::uint64_t> PolicyIdSet::ids() const {
    if (const auto* l = list()) return *l;
    std::vector<std::uint64_t> out;
    IdBitmapIter it(*bitmap());
    while (auto v = it.next()) out.push_back(*v);
    return out;
}

bool policy_id_active(const PolicySlots& slots, std::uint64_t id) {
    // The checks run in this order so that an id out of range or an empty slot is never
    // dereferenced.
    return id < slots.size() && slots[id] && slots[id]->active;
}

// For a bitmap, resume_ holds the next id still to be examined; nothing means the walk is over.
// The list form uses position_ instead.
PolicyIdCursor::PolicyIdCursor(const PolicyIdSet& set, const PolicySlots& slots) : set_(&set), slots_(&slots) {
    if (const IdBitmap* bitmap = set.bitmap()) {
        if (auto first = bitmap->first_at_least(0)) resume_ = *first;
    }
}

std::optional<std::uint64_t> PolicyIdCursor::next() {
    if (const auto* list = set_->list()) {
        while (position_ < list->size()) {
            // The position moves past inactive ids too, so a later call does not test them again.
            const std::uint64_t id = (*list)[position_++];
            if (policy_id_active(*slots_, id)) return id;
        }
        return std::nullopt;
    }
    while (resume_) {
        const std::uint64_t c = *resume_;
        // The successor is sought afresh from the bitmap's start.
        std::optional<std::uint32_t> successor;
        if (c + 1 < kIdLimit) successor = set_->bitmap()->first_at_least(c + 1);
        // The successor is stored before the activity test, so the walk moves on whether or not
        // this id is yielded.
        resume_ = successor ? std::optional<std::uint64_t>(*successor) : std::nullopt;
        if (policy_id_active(*slots_, c)) return c;
    }
    return std::nullopt;
}

PolicyIdMerge::PolicyIdMerge(const PolicySetList& sets, const PolicySlots& slots) {
    walks_.reserve(sets.size());
    for (const PolicyIdSet* set : sets) walks_.push_back(Walk{PolicyIdCursor(*set, slots)});
}

std::optional<std::uint64_t> PolicyIdMerge::next() {
    // One set holds each id once, ascending: its own walk is the merge.
    if (walks_.size() == 1) return walks_.front().cursor.next();
    if (!started_) {
        started_ = true;
        // The heads are loaded on the first call. An exhausted walk gets kDone, which has to
        // exceed every real id for the minimum below to pass over it.
        for (Walk& walk : walks_) walk.head = walk.cursor.next().value_or(kDone);
    }
    std::uint64_t smallest = kDone;
    // With heads 2, 2 and 5 the result is 2, and both walks at 2 advance while the third waits.
    // With no walks the minimum stays kDone and the merge ends at once.
    for (const Walk& walk : walks_) smallest = std::min(smallest, walk.head);
    if (smallest == kDone) return std::nullopt;
    // Every set holding the id moves past it, so that it is yielded once.
    for (Walk& walk : walks_)
        if (walk.head == smallest) walk.head = walk.cursor.next().value_or(kDone);
    return smallest;
}

// Uses up the merge: only ids not yet yielded are returned, and a second call gives an empty list.
std::vector<std::uint64_t> collect_candidate_policy_ids(PolicyIdMerge& merge) {
    std::vector<std::uint64_t> ids;
    while (auto id = merge.next()) ids.push_back(*id);
    return ids;
}

std::vector<std::uint64_t> collect_set_policy_ids(const PolicyIdSet& set, const PolicySlots& slots) {
    std::vector<std::uint64_t> ids;
    // A fresh cursor starts from the first id on each call and, unlike PolicyIdSet::ids, leaves
    // out inactive policies.
    PolicyIdCursor cursor(set, slots);
    while (auto id = cursor.next()) ids.push_back(*id);
    return ids;
}

}  // namespace quorvel
