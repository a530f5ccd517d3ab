// The per-scope and set-operation splits over parsed statements and a
// registry of real registered policies.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "catalog/aggregates.h"
#include "registry/registration.h"
#include "source_sets/branch.h"
#include "source_sets/scope_split.h"
#include "source_sets/set_operation_split.h"
#include "sql/statement_analysis.h"
#include "sql_test_support.h"

namespace quorvel {
namespace {

using testing::parse_one;

// The parts of a policy that these tests vary. Sources and constraint have to be given; the
// members after them have defaults, so a case written as {{"a", "b"}, "..."} removes rows on
// failure and has no required source, sink or alias.
struct PolicyText {
    std::vector<std::string> sources;
    const char* constraint;
    Resolution on_fail = Resolution::remove();
    std::vector<std::string> required = {};
    std::optional<std::string> sink = std::nullopt;
    NameMap aliases = {};
};

// Registers the policies in list order. The expected texts rely on this, as the host id they start
// with is the policy's place in the list, counted from 0.
PolicyRegistry split_registry_of(const std::vector<PolicyText>& policies) {
    PolicyRegistry registry = new_policy_registry();
    const AggregateRegistry aggregates = new_aggregate_registry(SqlDialect::DuckDb);
    for (const PolicyText& p : policies) {
        PolicyRecord record;
        record.sources = p.sources;
        record.constraint = p.constraint;
        record.on_fail = p.on_fail;
        record.required_sources = p.required;
        record.sink = p.sink;
        record.source_aliases = p.aliases;
        // The record is built anew in each turn, so moving it away leaves nothing behind for the
        // next policy.
        register_policy_spec_unchecked(registry, aggregates, std::move(record));
    }
    return registry;
}

// "host id: sources | constraint" per branch policy.
std::vector<std::string> shown(const BranchPolicies& branches) {
    std::vector<std::string> out;
    for (const BranchPolicy& b : branches) {
        // A branch without a host id is shown as "-:", so it can't be confused with policy 0.
        std::string line = (b.host_id ? std::to_string(*b.host_id) : std::string("-")) + ":";
        for (const std::string& s : b.record.sources) line += " " + s;
        line += " | " + b.record.constraint;
        // A branch holds its constraint twice, as a tree and as text. Both have to say the same
        // after a split, so each test that shows its branches checks this too.
        EXPECT_EQ(vsql::to_sql(*b.constraint), b.record.constraint);
        out.push_back(line);
    }
    return out;
}
std::vector<std::string> shown(const std::optional<BranchPolicies>& branches) {
    // Keeps an absent result apart from a present but empty list, which shows as no lines at all.
    return branches ? shown(*branches) : std::vector<std::string>{"no split"};
}

// The result refers into the statement, which has to stay alive while it is used, and the body has
// to be a plain SELECT.
const vsql::Select& split_select_of(const vsql::Statement& s) {
    return *s.as<vsql::QueryStatement>()->query->body->as<vsql::Select>();
}

TEST(ScopeSplit, OuterJoinScopesSplitTheirMultiSourcePolicies) {
    // Two conjuncts, each over one source, which is the simplest constraint that can be divided.
    const std::vector<PolicyText> two = {{{"a", "b"}, "sum(a.x) > 10 AND count(b.y) < 5"}};
    struct Case {
        std::vector<PolicyText> policies;
        const char* sql;
        std::vector<std::string> expected;
    };
    // An inner join leaves the policy whole; an outer join lets it be divided at its top-level
    // ANDs. With (count(a.y) < 5 OR max(a.z) = 1) AND sum(a.x) > 1 AND count(b.w) > 3, the first
    // two conjuncts go to a and are joined again, parentheses kept, and the third goes to b.
    // sum(a.x) > count(b.y) is one conjunct over both sources, so there is nothing to divide.
    const std::vector<Case> cases = {
        {two, "SELECT * FROM a JOIN b ON a.id = b.id", {"no split"}},
        {two, "SELECT * FROM a LEFT JOIN b ON a.id = b.id", {"0: a | sum(a.x) > 10", "0: b | count(b.y) < 5"}},
        {two, "SELECT * FROM main.a FULL JOIN b ON a.id = b.id", {"0: a | sum(a.x) > 10", "0: b | count(b.y) < 5"}},
        // Sources listed b, a: the parts come in that order.
        {{{{"b", "a"}, "sum(a.x) > 10 AND count(b.y) < 5"}}, "SELECT * FROM a FULL JOIN b ON a.id = b.id",
         {"0: b | count(b.y) < 5", "0: a | sum(a.x) > 10"}},
        {{{{"a", "b"}, "sum(a.x) > count(b.y)"}}, "SELECT * FROM a LEFT JOIN b ON a.id = b.id", {"no split"}},
        // A table read only inside a derived table is not a direct table.
        {two, "SELECT * FROM a LEFT JOIN (SELECT * FROM b) b ON a.id = b.id", {"no split"}},
        // Other candidates travel whole, in id order; a UDF policy is never split.
        {{{{"a"}, "a.x > 0"}, {{"a", "b"}, "sum(a.x) > 10 AND count(b.y) < 5"},
          {{"a", "b"}, "max(a.x) > 1 AND max(b.y) > 1", Resolution::udf("f")}},
         "SELECT * FROM a RIGHT JOIN b ON a.id = b.id",
         {"0: a | a.x > 0", "1: a | sum(a.x) > 10", "1: b | count(b.y) < 5",
          "2: a b | max(a.x) > 1 AND max(b.y) > 1"}},
        {{{{"a", "b"}, "max(a.x) > 1 AND max(b.y) > 1", Resolution::udf("f")}},
         "SELECT * FROM a LEFT JOIN b ON a.id = b.id", {"no split"}},
        {{{{"a", "b"}, "(count(a.y) < 5 OR max(a.z) = 1) AND sum(a.x) > 1 AND count(b.w) > 3"}},
         "SELECT * FROM a LEFT JOIN b ON a.id = b.id",
         {"0: a | (count(a.y) < 5 OR max(a.z) = 1) AND sum(a.x) > 1", "0: b | count(b.w) > 3"}},
    };
    for (const Case& c : cases) {
        const PolicyRegistry registry = split_registry_of(c.policies);
        auto statement = parse_one(c.sql);
        const vsql::Select& select = split_select_of(*statement);
        // Hands over only the tables read directly in this FROM, which is why a b inside a derived
        // table doesn't count as read here.
        EXPECT_EQ(shown(split_policies_for_scope(registry, select, collect_scope_tables(select).direct_tables,
                                                 std::nullopt)),
                  c.expected)
            << c.sql;
    }
}

TEST(ScopeSplit, PartsCarryOnlyTheirOwnSourceAliases) {
    NameMap aliases;
    aliases["o"] = "orders";
    aliases["c"] = "customers";
    // Differs from the source name in case only. The filter at the end of the test must not take
    // it for an alias of orders.
    aliases["x"] = "Orders";
    const PolicyRegistry registry =
        split_registry_of({{{"orders", "customers"}, "sum(o.amount) > 1 AND count(c.id) > 0", Resolution::remove(), {},
                      std::nullopt, aliases}});
    auto statement = parse_one("SELECT * FROM orders LEFT JOIN customers ON orders.cid = customers.id");
    const vsql::Select& select = split_select_of(*statement);
    // Each conjunct names its source through an alias: one part per source,
    // its columns qualified by the source's name.
    const auto parts = split_policies_for_scope(registry, select, collect_scope_tables(select).direct_tables, std::nullopt);
    // Both this and the size have to hold before the parts are indexed, so each stops the test.
    ASSERT_TRUE(parts);
    ASSERT_EQ(parts->size(), 2u);
    // o.amount has become orders.amount: the part no longer needs the alias to be understood.
    EXPECT_EQ(vsql::to_sql(*(*parts)[0].constraint), "sum(orders.amount) > 1");
    EXPECT_EQ((*parts)[0].record.sources, std::vector<std::string>{"orders"});
    EXPECT_EQ(vsql::to_sql(*(*parts)[1].constraint), "count(customers.id) > 0");
    EXPECT_EQ((*parts)[1].record.sources, std::vector<std::string>{"customers"});
    const PolicyRecord& record = registry.compiled_policies[0]->record;
    // Of the three aliases only o remains: c belongs to the other source, and x maps to a name
    // with another spelling.
    NameMap kept = filter_source_aliases(record.source_aliases, {"orders"});
    EXPECT_EQ(kept.size(), 1u);
    EXPECT_EQ(kept.at("o"), "orders");
}

TEST(SetOperationSplit, SpanningPoliciesAreDividedBetweenTheSides) {
    struct Case {
        std::vector<PolicyText> policies;
        const char* sql;
        std::vector<std::string> left;
        std::vector<std::string> right;
    };
    // Each side keeps the conjuncts whose sources it reads. In the EXCEPT case the left side reads
    // a and b and holds both conjuncts, while the right side reads b alone and holds just sum(b.y)
    // > 2. An empty list, as on the right of the case with sum(a.x) > 10 alone, means that the
    // split worked and left that side without a policy.
    const std::vector<Case> cases = {
        {{{{"a", "b"}, "sum(a.x) > 10 AND count(b.y) < 5"}}, "SELECT id FROM a UNION SELECT id FROM b",
         {"0: a | sum(a.x) > 10"}, {"0: b | count(b.y) < 5"}},
        {{{{"a", "b"}, "sum(a.x) > 1 AND sum(b.y) > 2"}},
         "SELECT id FROM a JOIN b USING (id) EXCEPT SELECT id FROM b",
         {"0: a b | sum(a.x) > 1 AND sum(b.y) > 2"}, {"0: b | sum(b.y) > 2"}},
        {{{{"a", "b", "c"}, "sum(a.x) > 1 AND sum(b.y) > 2 AND sum(c.z) > 3"}},
         "SELECT id FROM a, b INTERSECT SELECT id FROM c", {"0: a b | sum(a.x) > 1 AND sum(b.y) > 2"},
         {"0: c | sum(c.z) > 3"}},
        // A conjunct over no source belongs to both sides.
        {{{{"a", "b"}, "count(id) > 0 AND max(b.y) < 3"}}, "SELECT id FROM a UNION ALL SELECT id FROM b",
         {"0: a | count(id) > 0"}, {"0: b | count(id) > 0 AND max(b.y) < 3"}},
        // A constraint about one side's sources only binds that side; held
        // whole by both, it would bind neither.
        {{{{"a", "b"}, "sum(a.x) > 10"}}, "SELECT id FROM a UNION SELECT id FROM b", {"0: a | sum(a.x) > 10"}, {}},
        // Not spanning: both sides read both sources; single-source policies whole.
        {{{{"b"}, "b.y > 0"}, {{"a", "b"}, "sum(a.x) > 1 AND sum(b.y) > 2"}},
         "SELECT id FROM a, b UNION SELECT id FROM b, a",
         {"0: b | b.y > 0", "1: a b | sum(a.x) > 1 AND sum(b.y) > 2"},
         {"0: b | b.y > 0", "1: a b | sum(a.x) > 1 AND sum(b.y) > 2"}},
        {{{{"a"}, "a.x > 0"}, {{"a", "b"}, "sum(a.x) > 10 AND count(b.y) < 5"}},
         "SELECT id FROM main.a UNION SELECT id FROM b", {"0: a | a.x > 0", "1: a | sum(a.x) > 10"},
         {"0: a | a.x > 0", "1: b | count(b.y) < 5"}},
    };
    for (const Case& c : cases) {
        const PolicyRegistry registry = split_registry_of(c.policies);
        auto statement = parse_one(c.sql);
        // Refers into the statement, so the two sides passed on below are valid only while it
        // lives.
        const auto& op = *statement->as<vsql::QueryStatement>()->query->body->as<vsql::SetOperation>();
        auto sides = split_by_source_sets(registry, *op.left, *op.right);
        // Checked before the sides are read; a policy that can't be divided gives no result at
        // all.
        ASSERT_TRUE(sides) << c.sql;
        EXPECT_EQ(shown(sides->left), c.left) << c.sql;
        EXPECT_EQ(shown(sides->right), c.right) << c.sql;
    }
}

TEST(SetOperationSplit, SpanningPoliciesThatCannotBeDividedGiveNothing) {
    // The first constraint is a single comparison over both sources. The other three use a
    // constraint that the test above divides, so what stops them is the added part: a UDF
    // resolution, a required source, or a sink.
    const std::vector<PolicyText> cases = {
        {{"a", "b"}, "sum(a.x) > count(b.y)"},
        {{"a", "b"}, "sum(a.x) > 10 AND count(b.y) < 5", Resolution::udf("f")},
        {{"a", "b"}, "sum(a.x) > 10 AND count(b.y) < 5", Resolution::remove(), {"a"}},
        {{"a", "b"}, "sum(a.x) > 10 AND count(b.y) < 5", Resolution::remove(), {}, std::string("t")},
    };
    for (const PolicyText& p : cases) {
        // One registry per policy, so that no case can be refused on account of another.
        const PolicyRegistry registry = split_registry_of({p});
        auto statement = parse_one("SELECT id FROM a UNION SELECT id FROM b");
        const auto& op = *statement->as<vsql::QueryStatement>()->query->body->as<vsql::SetOperation>();
        EXPECT_FALSE(split_by_source_sets(registry, *op.left, *op.right)) << p.constraint;
    }
}

}  // namespace
}  // namespace quorvel
