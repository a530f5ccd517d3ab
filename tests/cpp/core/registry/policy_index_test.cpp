/*
 * Tests the set of policy ids, its bitmap storage and the merged walk over several sets. A set
 * starts as a list of ids and turns into a bitmap as it grows; the bitmap splits ids into
 * containers by their high 16 bits. The helpers build slots and sets from plain numbers, and
 * `merged` runs a cursor over the chosen sets to its end. A walk takes its sets by pointer and
 * checks ids against the slots, so both must outlive it. The last test compares the same walk with
 * a std::set model.
 */
#include "registry/policy_index.h"

#include <gtest/gtest.h>

#include <random>
#include <set>

#include "base/internal_failure.h"
#include "registry/policy_registry.h"

namespace quorvel {
namespace {

// n slots, all active except the listed ids.
PolicySlots slots_with(std::uint64_t n, const std::set<std::uint64_t>& inactive = {}) {
    PolicySlots slots;
    for (std::uint64_t i = 0; i < n; ++i) {
        auto p = std::make_shared<CompiledPolicy>();
        // The id equals the slot's position, so id 3 in a set refers to slots[3].
        p->id = i;
        p->active = inactive.count(i) == 0;
        slots.push_back(std::move(p));
    }
    return slots;
}

PolicyIdSet set_of(const std::vector<std::uint64_t>& ids) {
    PolicyIdSet set;
    for (const std::uint64_t id : ids) set.insert(id);
    return set;
}

std::vector<std::uint64_t> merged(const PolicySetList& sets, const PolicySlots& slots) {
    PolicyIdMerge merge = policy_id_cursor(sets, slots);
    return collect_candidate_policy_ids(merge);
}

// Half-open: range(4, 598, 2) ends at 596. The step must not be 0, or the loop would not end when
// from < to.
std::vector<std::uint64_t> range(std::uint64_t from, std::uint64_t to, std::uint64_t step = 1) {
    std::vector<std::uint64_t> out;
    for (std::uint64_t i = from; i < to; i += step) out.push_back(i);
    return out;
}

TEST(PolicyIdSet, ListSwitchesToBitmapAtThe512thId) {
    PolicyIdSet set;
    // Ids 0, 3, ... 1530: 511 distinct values, the most that the list form holds.
    for (std::uint64_t i = 0; i < 511; ++i) set.insert(i * 3);
    ASSERT_TRUE(set.is_list());
    EXPECT_EQ(set.size(), 511u);
    // 1533 is the 512th id. This insert makes the switch and has to carry the 511 earlier ids over
    // in order.
    set.insert(511 * 3);
    ASSERT_FALSE(set.is_list());
    EXPECT_EQ(set.bitmap()->cardinality(), 512u);
    EXPECT_EQ(set.ids(), range(0, 512 * 3, 3));
    const PolicySlots slots = slots_with(512 * 3);
    EXPECT_EQ(collect_set_policy_ids(set, slots), range(0, 512 * 3, 3));
}

TEST(IdBitmap, ContainerSwitchesToBitsAbove4096Values) {
    IdBitmap bitmap;
    // Values 0 to 4095 share the high half 0, so they land in one container, which at exactly 4096
    // values is still an array.
    for (std::uint32_t v = 0; v < 4096; ++v) id_bitmap_insert(bitmap, v);
    ASSERT_EQ(bitmap.containers.size(), 1u);
    EXPECT_FALSE(bitmap.containers[0].is_bitmap());
    id_bitmap_insert(bitmap, 100);  // present: nothing changes
    EXPECT_FALSE(bitmap.containers[0].is_bitmap());
    EXPECT_EQ(bitmap.cardinality(), 4096u);
    // 60000 is below 65536 and so falls into the same container, as its 4097th value.
    id_bitmap_insert(bitmap, 60000);
    ASSERT_TRUE(bitmap.containers[0].is_bitmap());
    EXPECT_EQ(bitmap.cardinality(), 4097u);
    // With bits, the stored count must rise only when the bit was clear, or a repeat would give
    // 4098.
    id_bitmap_insert(bitmap, 60000);
    EXPECT_EQ(bitmap.cardinality(), 4097u);
    EXPECT_TRUE(bitmap.contains(60000));
    EXPECT_TRUE(bitmap.contains(4095));
    EXPECT_FALSE(bitmap.contains(4096));
    IdBitmapIter it(bitmap);
    // Advancing stops at the first value not below 4090, so 4090 itself is still returned by the
    // next call.
    it.advance(4090);
    std::vector<std::uint32_t> tail;
    while (auto v = it.next()) tail.push_back(*v);
    EXPECT_EQ(tail, (std::vector<std::uint32_t>{4090, 4091, 4092, 4093, 4094, 4095, 60000}));

    // Normalisation turns a bitmap of few values back into an array.
    IdContainer c = bitmap.containers[0];
    // Bits and count are set by hand and have to agree. Word 1 starts at value 64, and 0b101 sets
    // its bits 0 and 2, which gives 64 and 66 and a count of 2.
    c.bits.assign(kIdBitmapWords, 0);
    c.bits[1] = 0b101;
    c.count = 2;
    id_bitmap_store_normalize(c);
    EXPECT_FALSE(c.is_bitmap());
    EXPECT_EQ(c.array, (std::vector<std::uint16_t>{64, 66}));
}

TEST(IdBitmap, ContainersByHighHalf) {
    IdBitmap bitmap;
    // 65535 is the last value with key 0 and 65536 the first with key 1. The inserts come out of
    // order and key 2 stays absent, so the containers must be sorted by key and may have gaps.
    for (std::uint32_t v : {65536u, 65535u, 3u * 65536 + 7, 0u}) id_bitmap_insert(bitmap, v);
    ASSERT_EQ(bitmap.containers.size(), 3u);
    EXPECT_EQ(bitmap.containers[0].key, 0);
    EXPECT_EQ(bitmap.containers[1].key, 1);
    EXPECT_EQ(bitmap.containers[2].key, 3);
    IdBitmapIter it(bitmap);
    std::vector<std::uint32_t> all;
    while (auto v = it.next()) all.push_back(*v);
    EXPECT_EQ(all, (std::vector<std::uint32_t>{0, 65535, 65536, 3 * 65536 + 7}));
    struct Case {
        std::uint64_t n;
        std::optional<std::uint32_t> first;
    };
    // 65537 lies past the last value of container 1, and 2 * 65536 falls on the absent key 2; both
    // must move on to container 3. 1 << 32 is wider than the stored ids: cut to 32 bits it would
    // become 0 and wrongly find the first value.
    for (const Case& c : std::vector<Case>{{0, 0},
                                           {1, 65535},
                                           {65536, 65536},
                                           {65537, 3 * 65536 + 7},
                                           {2 * 65536, 3 * 65536 + 7},
                                           {3 * 65536 + 8, std::nullopt},
                                           {std::uint64_t{1} << 32, std::nullopt}}) {
        EXPECT_EQ(bitmap.first_at_least(c.n), c.first) << c.n;
        IdBitmapIter at(bitmap);
        at.advance(c.n);
        EXPECT_EQ(at.next(), c.first) << c.n;
    }
}

TEST(PolicyIdSet, IdBeyondU32FailsWhenTheBitmapFormIsReached) {
    PolicyIdSet set;
    set.insert(std::uint64_t{1} << 32);  // the list form accepts it
    // Together with 1 << 32 this makes 511 ids, so the set is still a list.
    for (std::uint64_t i = 0; i < 510; ++i) set.insert(i);
    ASSERT_TRUE(set.is_list());
    try {
        // 600 itself fits. It is the 512th id, and the conversion it sets off fails on the large
        // id stored earlier.
        set.insert(600);
        FAIL() << "expected an internal failure";
    } catch (const InternalFailure& f) {
        EXPECT_STREQ(f.what(), "policy id exceeds u32");
    }

    // Once the set is a bitmap, the width check applies directly to the id being inserted.
    PolicyIdSet bitmap_set;
    for (std::uint64_t i = 0; i < 512; ++i) bitmap_set.insert(i);
    EXPECT_THROW(bitmap_set.insert(std::uint64_t{1} << 32), InternalFailure);
}

TEST(PolicyIdMerge, AscendingOnceEachActiveOnly) {
    const PolicyIdSet a = set_of({1, 3, 5});
    const PolicyIdSet b = set_of({3, 4});
    const PolicyIdSet big = set_of(range(0, 600, 2));  // bitmap form
    const PolicyIdSet gone = set_of({3});
    struct Case {
        const char* name;
        PolicySetList sets;
        std::set<std::uint64_t> inactive;
        std::uint64_t slots;
        std::vector<std::uint64_t> ids;
    };
    // The positions count the ids already put in: 0, 2, 4, 6 becomes 0, 1, 2, 4, 6, then 0, 1, 2,
    // 3, 4, 6, and at last 0, 1, 2, 3, 4, 5, 6.
    std::vector<std::uint64_t> big_and_a = range(0, 600, 2);
    big_and_a.insert(big_and_a.begin() + 1, 1);
    big_and_a.insert(big_and_a.begin() + 3, 3);
    big_and_a.insert(big_and_a.begin() + 5, 5);
    const std::vector<Case> cases = {
        {"two lists", {&a, &b}, {}, 10, {1, 3, 4, 5}},
        {"3 deleted", {&a, &b}, {3}, 10, {1, 4, 5}},
        {"order of sets", {&b, &a}, {}, 10, {1, 3, 4, 5}},
        {"same set twice", {&a, &a, &b}, {}, 10, {1, 3, 4, 5}},
        {"no sets", {}, {}, 10, {}},
        {"only deleted ids", {&gone}, {3}, 10, {}},
        {"ids beyond the slots", {&a, &b}, {}, 4, {1, 3}},
        {"list and bitmap", {&big, &a}, {}, 600, big_and_a},
        {"bitmap with deleted", {&big}, {0, 2, 598}, 600, range(4, 598, 2)},
    };
    for (const Case& c : cases) {
        // The slots are a temporary that lives to the end of this full expression, which covers
        // the whole walk. With 4 slots, ids 4 and 5 have no slot and are dropped as deleted ids
        // are.
        EXPECT_EQ(merged(c.sets, slots_with(c.slots, c.inactive)), c.ids) << c.name;
    }
}

TEST(PolicyIdMerge, SeveralCursorsOverOneSetAreIndependent) {
    const PolicyIdSet big = set_of(range(0, 1000, 3));
    const PolicySlots slots = slots_with(1000, {3, 300});
    // Both cursors read one set, but each keeps its own position, so the interleaved calls below
    // must not move one another.
    PolicyIdCursor first(big, slots);
    PolicyIdCursor second(big, slots);
    EXPECT_EQ(first.next(), 0u);
    EXPECT_EQ(first.next(), 6u);  // 3 is deleted
    EXPECT_EQ(second.next(), 0u);
    EXPECT_EQ(first.next(), 9u);
    EXPECT_EQ(second.next(), 6u);
}

// A std::set model: inserts in increasing order across many sets, random
// deletions, and merged walks of random groups of sets.
TEST(PolicyIdMerge, AgreesWithASetModel) {
    // The seed is fixed and the raw engine output is used, so the sequence is the same on each run
    // and platform.
    std::mt19937_64 rng(15);
    constexpr std::uint64_t kIds = 100000;
    constexpr std::size_t kSets = 6;
    std::vector<PolicyIdSet> sets(kSets);
    std::vector<std::set<std::uint64_t>> model(kSets);
    // Set 0 is dense (bitmap containers), the others sparse in varied ways.
    for (std::uint64_t id = 0; id < kIds; ++id) {
        for (std::size_t s = 0; s < kSets; ++s) {
            // Set 0 takes about three ids in four, near 75000. Set s takes about one in 40 * s, so
            // set 1 gets near 2500 and set 5 near 500, close to the switch at 512. Testing s == 0
            // first also avoids a remainder by zero.
            const bool take = s == 0 ? rng() % 4 != 0 : rng() % (s * 40) == 0;
            if (!take) continue;
            sets[s].insert(id);
            model[s].insert(id);
        }
    }
    std::set<std::uint64_t> inactive;
    for (int i = 0; i < 2000; ++i) inactive.insert(rng() % kIds);
    // The slots stop 50 short, so ids 99950 to 99999 may be in the sets but must not come out of a
    // walk.
    const PolicySlots slots = slots_with(kIds - 50, inactive);
    for (std::size_t s = 0; s < kSets; ++s) EXPECT_EQ(sets[s].size(), model[s].size());

    for (int round = 0; round < 20; ++round) {
        PolicySetList chosen;
        std::set<std::uint64_t> expected;
        for (std::size_t s = 0; s < kSets; ++s) {
            // A round may leave out all the sets; the walk and the model are then both empty.
            if (rng() % 2 == 0) continue;
            chosen.push_back(&sets[s]);
            for (const std::uint64_t id : model[s]) {
                if (policy_id_active(slots, id)) expected.insert(id);
            }
        }
        EXPECT_EQ(merged(chosen, slots), std::vector<std::uint64_t>(expected.begin(), expected.end()))
            << "round " << round;
    }
    // Advance on the dense bitmap against the model.
    const IdBitmap& dense = *sets[0].bitmap();
    for (int i = 0; i < 2000; ++i) {
        // Targets run up to kIds + 9, so some lie past the largest id and expect no value.
        const std::uint64_t n = rng() % (kIds + 10);
        const auto it = model[0].lower_bound(n);
        const std::optional<std::uint32_t> want =
            it == model[0].end() ? std::nullopt : std::optional<std::uint32_t>(static_cast<std::uint32_t>(*it));
        IdBitmapIter iter(dense);
        iter.advance(n);
        ASSERT_EQ(iter.next(), want) << n;
    }
}

}  // namespace
}  // namespace quorvel
