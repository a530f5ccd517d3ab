#include "base/small_vector.h"

#include <gtest/gtest.h>

#include <cstdint>
#include <utility>
#include <vector>

namespace quorvel {
namespace {

template <class V>
std::vector<int> values(const V& v) {
    return std::vector<int>(v.begin(), v.end());
}

// Across the inline capacity: appends, copies and moves keep every value,
// and a copy or move leaves the source usable.
TEST(SmallVector, KeepsItsValuesInlineAndOnTheHeap) {
    for (const int n : {0, 1, 3, 4, 5, 9, 100}) {
        SmallVector<int, 4> v;
        std::vector<int> model;
        for (int i = 0; i < n; ++i) {
            v.push_back(i);
            model.push_back(i);
        }
        EXPECT_EQ(values(v), model);
        SmallVector<int, 4> copy = v;
        EXPECT_EQ(values(copy), model);
        SmallVector<int, 4> moved = std::move(copy);
        EXPECT_EQ(values(moved), model);
        EXPECT_TRUE(copy.empty());
        copy.push_back(7);
        EXPECT_EQ(values(copy), std::vector<int>{7});
        SmallVector<int, 4> assigned{1, 2};
        assigned = v;
        EXPECT_EQ(values(assigned), model);
        assigned = std::move(moved);
        EXPECT_EQ(values(assigned), model);
        assigned = assigned;
        EXPECT_EQ(values(assigned), model);
    }
}

TEST(SmallVector, PushBackOfItsOwnValueAcrossGrowth) {
    SmallVector<std::uint64_t, 2> v{5, 6};
    v.push_back(v.front());  // grows while the value is read from the old storage
    v.push_back(v[1]);
    EXPECT_EQ(std::vector<std::uint64_t>(v.begin(), v.end()), (std::vector<std::uint64_t>{5, 6, 5, 6}));
}

}  // namespace
}  // namespace quorvel
