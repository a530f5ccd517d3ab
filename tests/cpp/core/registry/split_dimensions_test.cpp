/*
 * Checks two operations on policy constraints given as text: dividing a conjunction into one part
 * for each source, and finding the equalities and mentions that tie a constraint to dimension
 * tables. Small helpers parse the text, normalize names and print expressions back to SQL, so the
 * tables of cases compare plain strings instead of trees. An empty optional means that there is no
 * split, or no dimension to link. Constraints are parsed anew for each case, so the cases share
 * only fixed name sets.
 */
#include <gtest/gtest.h>

#include "registry/dimensions.h"
#include "registry/split.h"
#include "sql/parsing.h"
#include "vsql/printer.h"

namespace quorvel {
namespace {

// A failed parse is recorded together with its text but does not stop the helper, which goes on to
// take the value, so pass only text that parses.
vsql::ExprPtr parse_constraint_text(std::string_view text) {
    Result<vsql::ExprPtr> e = parse_constraint_expression(text);
    EXPECT_TRUE(e.ok()) << text;
    return std::move(e).value();
}

std::vector<NameKey> keys(std::initializer_list<const char*> names) {
    std::vector<NameKey> out;
    for (const char* n : names) out.push_back(normalized_identifier_key(n));
    return out;
}

// "source: part" per entry, or "absent".
std::vector<std::string> parts_of(const std::optional<SourceConstraints>& parts) {
    // A missing split becomes a one-element list, so both outcomes go through the same vector
    // comparison.
    if (!parts) return {"absent"};
    std::vector<std::string> out;
    for (const SourceConstraint& p : *parts) out.push_back(p.source.str() + ": " + vsql::to_sql(*p.constraint));
    return out;
}

// A split needs more than one source, and each conjunct has to belong to exactly one of them. A
// single conjunct that breaks this, such as 1 = 1, the unqualified sum(x) or a comparison of a
// with b, makes the whole result absent rather than partial. A column inside a CAST does not count
// as naming its source.
TEST(SourceSplit, PartsPerSourceAndSourcesNamed) {
    struct Case {
        // The parts follow this order and not that of the constraint: with b, a the b part comes
        // first although the text starts with a.
        std::vector<NameKey> sources;
        const char* constraint;
        std::vector<std::string> parts;
        // Filled even where the parts are absent: sum(a.x) > count(b.y) names both a and b but
        // cannot be divided.
        std::vector<std::string> named;
    };
    const std::vector<Case> cases = {
        {keys({"a", "b"}), "sum(a.x) > 10 AND count(b.y) < 5", {"a: sum(a.x) > 10", "b: count(b.y) < 5"}, {"a", "b"}},
        {keys({"b", "a"}), "count(a.y) < 5 AND sum(b.x) > 10 AND max(b.z) < 3",
         {"b: sum(b.x) > 10 AND max(b.z) < 3", "a: count(a.y) < 5"}, {"a", "b"}},
        {keys({"a", "b"}), "sum(a.x) > count(b.y)", {"absent"}, {"a", "b"}},
        {keys({"a", "b"}), "sum(a.x) > 10 AND 1 = 1", {"absent"}, {"a"}},
        {keys({"a", "b"}), "sum(x) > 10 AND count(b.y) < 5", {"absent"}, {"b"}},
        {keys({"a", "b"}), "sum(CAST(a.x AS DOUBLE)) > 10 AND count(b.y) < 5", {"absent"}, {"b"}},
        {keys({"a", "b", "c"}), "sum(a.x) > 1 AND sum(b.y) > 2", {"a: sum(a.x) > 1", "b: sum(b.y) > 2"}, {"a", "b"}},
        {keys({"a", "b"}), "(sum(a.x) > 1 AND (sum(a.y) > 2)) AND count(b.z) < 5",
         {"a: sum(a.x) > 1 AND sum(a.y) > 2", "b: count(b.z) < 5"}, {"a", "b"}},
        {keys({"a", "b"}), "sum(a.x) > 1 AND (count(a.y) < 5 OR max(a.z) = 1) AND count(b.w) > 3",
         {"a: sum(a.x) > 1 AND (count(a.y) < 5 OR max(a.z) = 1)", "b: count(b.w) > 3"}, {"a", "b"}},
        {keys({"a", "b"}), "sum(\"A\".x) > 1 AND count(b.y) < 2", {"a: sum(\"A\".x) > 1", "b: count(b.y) < 2"},
         {"a", "b"}},
        {keys({"a"}), "sum(a.x) > 1", {"absent"}, {"a"}},
        {keys({"s.a", "b"}), "sum(s.a.x) > 1", {"absent"}, {}},
        {keys({"a", "b"}), "a.x IS DISTINCT FROM b.y AND a.x LIKE 'q'", {"absent"}, {}},
    };
    for (const Case& c : cases) {
        const vsql::ExprPtr e = parse_constraint_text(c.constraint);
        EXPECT_EQ(parts_of(split_policy_constraint(*e, c.sources)), c.parts) << c.constraint;
        std::vector<std::string> named;
        for (const NameKey& k : split_policy_sources(*e, c.sources)) named.push_back(k.str());
        EXPECT_EQ(named, c.named) << c.constraint;
    }
    // The split works on a copy.
    const vsql::ExprPtr e = parse_constraint_text("sum(a.x) > 1 AND sum(b.y) > 2");
    (void)split_policy_constraint(*e, keys({"a", "b"}));
    EXPECT_EQ(vsql::to_sql(*e), "sum(a.x) > 1 AND sum(b.y) > 2");
    // With nothing to add, the expression comes back without parentheses. Joined to another
    // conjunct an OR needs them, because AND binds tighter.
    EXPECT_EQ(vsql::to_sql(*fold_conjuncts(parse_constraint_text("a OR b"), {})), "a OR b");
    std::vector<vsql::ExprPtr> rest;
    rest.push_back(parse_constraint_text("c OR d"));
    EXPECT_EQ(vsql::to_sql(*fold_conjuncts(parse_constraint_text("a"), std::move(rest))), "a AND (c OR d)");
    EXPECT_TRUE(std::holds_alternative<std::string>(parse_policy_constraint("sum(")));
}

NameMap map_of(std::initializer_list<std::pair<const char*, const char*>> entries) {
    NameMap m;
    for (const auto& [k, v] : entries) m.emplace(k, v);
    return m;
}

// Only an equality that is itself a conjunct makes a link; one under NOT or CASE does not. The
// link is printed with the dimension first whichever way it was written, max around the query's
// column is dropped while sum prevents the link, and the first of two equalities for one dimension
// wins.
TEST(DimensionLinks, EqualitiesFoundInTheConstraint) {
    const NameKeySet orders{normalized_identifier_key("orders")};
    const NameMap c_alias = map_of({{"c", "customers"}});
    struct Case {
        const char* constraint;
        std::vector<std::string> query_links;  // "key: link"
        std::vector<std::string> pairs;        // "left right: equality"
    };
    const std::vector<Case> cases = {
        {"max(c.risk) < 5 AND c.id = orders.customer_id", {"c: c.id = orders.customer_id"}, {}},
        {"max(c.risk) < 5 AND orders.customer_id = c.id", {"c: c.id = orders.customer_id"}, {}},
        {"c.id = max(orders.customer_id)", {"c: c.id = orders.customer_id"}, {}},
        {"c.id = sum(orders.customer_id)", {}, {}},
        {"NOT (c.id = orders.customer_id)", {}, {}},
        {"CASE WHEN c.id = orders.customer_id THEN 1 END = 1", {}, {}},
        {"c.region_id = r.id", {}, {"c r: c.region_id = r.id"}},
        {"c.id = x", {}, {}},
        {"c.id = orders.a AND c.id = orders.b", {"c: c.id = orders.a"}, {}},
    };
    for (const Case& c : cases) {
        std::optional<DimensionLinks> links =
            compile_policy_dimensions(*parse_constraint_text(c.constraint), {"customers", "r"}, c_alias, {}, orders);
        ASSERT_TRUE(links.has_value());
        std::vector<std::string> query_links, pairs;
        for (const auto& [k, e] : links->query_links) query_links.push_back(k.str() + ": " + vsql::to_sql(*e));
        for (const CompiledDimension& d : links->dimension_pairs) {
            pairs.push_back(d.left_dimension.str() + " " + d.right_dimension.str() + ": " + vsql::to_sql(*d.equality));
        }
        EXPECT_EQ(query_links, c.query_links) << c.constraint;
        EXPECT_EQ(pairs, c.pairs) << c.constraint;
        // The dimension tables as identifier parts, the alias kept.
        ASSERT_EQ(links->names.size(), 2u);
        EXPECT_EQ(links->names[0].key.str(), "c");
        EXPECT_EQ(links->names[0].table[0].value, "customers");
        ASSERT_TRUE(links->names[0].alias.has_value());
        EXPECT_EQ(links->names[0].alias->value, "c");
    }
    // Without dimension tables, aliases or dimension queries there is nothing to compile, and the
    // result is empty.
    EXPECT_FALSE(compile_policy_dimensions(*parse_constraint_text("sum(orders.x) > 1"), {}, {}, {}, orders).has_value());
    std::optional<DimensionLinks> query =
        compile_policy_dimensions(*parse_constraint_text("q.k = orders.k"), {}, {}, map_of({{"q", "SELECT 1 AS k"}}), orders);
    ASSERT_TRUE(query.has_value());
    EXPECT_EQ(query->query_links.size(), 1u);
    EXPECT_TRUE(query->names[0].is_query);
}

TEST(DimensionLinks, JoinLinksOfDimensionsNotJoined) {
    const NameMap c_alias = map_of({{"c", "customers"}});
    // Text that does not parse counts as a link as soon as one dimension is given, and as none
    // when the list is empty.
    EXPECT_FALSE(dimension_join_links("sum(", {}, c_alias));
    EXPECT_TRUE(dimension_join_links("sum(", {"customers"}, c_alias));
    // A mention anywhere counts: inside CASE, IN lists, casts and subqueries.
    EXPECT_TRUE(dimension_join_links("CASE WHEN c.segment = 'x' THEN 1 END = 1", {"customers"}, c_alias));
    EXPECT_TRUE(dimension_join_links("orders.k IN (c.k, 1) OR CAST(customers.v AS INT) = 1", {"customers"}, c_alias));
    EXPECT_TRUE(dimension_join_links("EXISTS (SELECT 1 FROM t WHERE t.id = c.id)", {"customers"}, c_alias));
    EXPECT_FALSE(dimension_join_links("CASE WHEN o.segment = 'x' THEN 1 END = 1", {"customers"}, c_alias));
    EXPECT_TRUE(dimension_join_links("max(c.segment) = 'x'", {"customers"}, c_alias));
    // A table may be mentioned by its own name without an alias, and the case of that name does
    // not matter.
    EXPECT_TRUE(dimension_join_links("max(customers.segment) = 'x'", {"Customers"}, {}));
    EXPECT_FALSE(dimension_join_links("max(o.segment) = 'x'", {"customers"}, c_alias));
}

}  // namespace
}  // namespace quorvel
