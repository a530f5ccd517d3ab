// Trees keep their nodes intact when they are built, moved, copied and
// dropped on different threads, and when the threads that built them end.
#include <gtest/gtest.h>

#include <string>
#include <thread>
#include <vector>

#include "sql_test_util.h"

namespace {

const char* const kStatements[] = {
    "select a, b.c, \"d e\", f(g, h) from t join u on t.x = u.y where a > 1 and b in (1, 2, 3)",
    "with q as (select x, sum(y) over (partition by z order by w) from s group by all) select * from q",
    "select case when a then b else c end, cast(d as decimal(18, 3)), [1, 2][1], {'k': 1} from v",
    "insert into t (a, b) select x, y from u where not exists (select 1 from w where w.k = u.k)",
};

std::vector<vsql::StatementPtr> parse_all(int rounds) {
    std::vector<vsql::StatementPtr> out;
    for (int r = 0; r < rounds; ++r)
        for (const char* s : kStatements) out.push_back(sqltest::parse_one(s));
    return out;
}

std::vector<std::string> printed(const std::vector<vsql::StatementPtr>& trees) {
    std::vector<std::string> out;
    for (const auto& t : trees) out.push_back(vsql::to_sql(*t));
    return out;
}

TEST(NodeStorage, TreesCrossThreadsAndOutliveTheirBuilders) {
    constexpr int kRounds = 50;
    const std::vector<std::string> expected = printed(parse_all(kRounds));

    // Built on threads that end before the trees are read, copied and dropped.
    std::vector<std::vector<vsql::StatementPtr>> built(4);
    {
        std::vector<std::thread> builders;
        for (auto& slot : built) builders.emplace_back([&slot] { slot = parse_all(kRounds); });
        for (auto& t : builders) t.join();
    }
    for (const auto& trees : built) EXPECT_EQ(printed(trees), expected);

    // Each tree dropped on a thread other than its builder's, with copies
    // made and dropped there as well, while the main thread keeps parsing.
    std::vector<std::thread> droppers;
    for (auto& trees : built) {
        droppers.emplace_back([&trees, &expected] {
            std::vector<vsql::StatementPtr> copies;
            for (const auto& t : trees) copies.push_back(vsql::clone(*t));
            trees.clear();
            EXPECT_EQ(printed(copies), expected);
        });
    }
    std::vector<std::string> meanwhile = printed(parse_all(kRounds));
    for (auto& t : droppers) t.join();
    EXPECT_EQ(meanwhile, expected);

    // The blocks left by the ended threads serve new trees.
    std::vector<vsql::StatementPtr> again;
    std::thread later([&again] { again = parse_all(kRounds); });
    later.join();
    EXPECT_EQ(printed(again), expected);
    for (std::size_t i = 0; i < again.size(); ++i) sqltest::expect_round_trip(*again[i]);
}

}  // namespace
