/*
 * Checks how aggregate calls in a policy constraint are found, counted and sorted into
 * distributive and non-distributive ones. The first tests parse a text into a tree and analyse it
 * with a registry built for one SQL dialect; the registry's classification decides the verdict.
 * The last test starts from plain text or policy records, where text that does not parse turns
 * into a marker entry in the combined result.
 */
#include "catalog/semiring.h"

#include <gtest/gtest.h>

#include "catalog/aggregates.h"
#include "policy/policy.h"
#include "vsql/parser.h"

namespace quorvel {
namespace {

// EXPECT_TRUE is used because gtest's fatal ASSERT macros need a function returning void. A failed
// parse is therefore recorded but does not stop the test, and callers dereference the result at
// once, so the text passed in must be parseable.
vsql::ExprPtr parse_semiring_case(const std::string& text) {
    vsql::ExprResult r = vsql::parse_expression(text);
    EXPECT_TRUE(r.ok()) << text;
    return std::move(r.expr);
}

TEST(SemiringAnalysis, DuckDbTable) {
    const AggregateRegistry registry = new_aggregate_registry(SqlDialect::DuckDb);
    struct Case {
        std::string expr;
        // Holds the call texts as spelled in the input, with letter case and quotes kept, as in
        // Median("T".x).
        std::vector<std::string> non_distributive;
        // Counts both sorts of aggregate, nested ones included, so sum(median(t.x)) gives 2.
        // Aggregates inside a subquery do not count: (SELECT median(x) FROM t) > sum(y) gives 1.
        // Nor does row_number(), though the median in its ORDER BY does.
        std::uint64_t count;
    };
    const std::vector<Case> cases = {
        {"sum(t.x) > 1", {}, 1},
        {"t.x > 1", {}, 0},
        {"median(t.x) > 1", {"median(t.x)"}, 1},
        {"sum(t.x) + median(t.y) > 1", {"median(t.y)"}, 2},
        {"sum(median(t.x)) > 1", {"median(t.x)"}, 2},
        {"avg(t.x) > 1", {}, 1},
        {"sum(t.x) / count(t.x) > 1", {}, 2},
        {"EXISTS (SELECT median(x) FROM t)", {}, 0},
        {"(SELECT median(x) FROM t) > sum(y)", {}, 1},
        // Every expression form is searched.
        {"CAST(median(t.x) AS INT) > 1", {"median(t.x)"}, 1},
        {"median(t.x)::INT > 1", {"median(t.x)"}, 1},
        {"mode(t.x) LIKE 'a%'", {"mode(t.x)"}, 1},
        {"median(t.x) IS DISTINCT FROM 1", {"median(t.x)"}, 1},
        {"t.x IN (SELECT 1) OR median(t.y) > 0", {"median(t.y)"}, 1},
        {"coalesce(max(t.x), median(t.y)) > 0", {"median(t.y)"}, 2},
        {"lower(t.a) = 'x'", {}, 0},
        {"row_number() OVER (ORDER BY median(t.x)) > 1", {"median(t.x)"}, 1},
        {"Median(\"T\".x) > 1", {"Median(\"T\".x)"}, 1},
    };
    for (const Case& c : cases) {
        const SemiringAnalysis a = semiring_analysis(*parse_semiring_case(c.expr), registry);
        EXPECT_EQ(a.non_distributive, c.non_distributive) << c.expr;
        EXPECT_EQ(a.aggregate_count, c.count) << c.expr;
        // The flag follows from the list alone, so an expression without aggregates is all
        // distributive.
        EXPECT_EQ(a.all_distributive, c.non_distributive.empty()) << c.expr;
        EXPECT_EQ(non_distributive_aggregates(*parse_semiring_case(c.expr), registry), c.non_distributive) << c.expr;
    }
}

TEST(SemiringAnalysis, Diagnostics) {
    const AggregateRegistry registry = new_aggregate_registry(SqlDialect::DuckDb);
    std::vector<AggregateDiagnostic> d;
    // Entries come with an outer call before its argument, then left to right. The name keeps its
    // qualifier, as in main.max, and a distributive call has no reason.
    collect_aggregate_diagnostics(*parse_semiring_case("sum(median(t.x)) > main.max(t.y)"), registry, d);
    ASSERT_EQ(d.size(), 3u);
    EXPECT_EQ(d[0], (AggregateDiagnostic{"sum", "sum(median(t.x))", std::nullopt, true}));
    EXPECT_EQ(d[1], (AggregateDiagnostic{"median", "median(t.x)", std::string(kNotDistributiveReason), false}));
    EXPECT_EQ(d[2], (AggregateDiagnostic{"main.max", "main.max(t.y)", std::nullopt, true}));
    // The check on d[1] uses the constant itself and would pass with other wording; this one pins
    // the text.
    EXPECT_EQ(std::string(kNotDistributiveReason), "aggregate is not distributive in the supported semiring");
}

TEST(SemiringAnalysis, RegistryDecides) {
    AggregateRegistry registry = new_aggregate_registry(SqlDialect::DuckDb);
    register_aggregate_function(registry, "undeclared_kind", std::nullopt, AggregateClassification::UnknownCustom);
    register_aggregate_function(registry, "dec", std::nullopt, AggregateClassification::DecomposableInline);
    // An aggregate of unknown kind counts as non-distributive, while a decomposable one passes.
    EXPECT_FALSE(semiring_analysis(*parse_semiring_case("undeclared_kind(t.x) > 1"), registry).all_distributive);
    EXPECT_TRUE(semiring_analysis(*parse_semiring_case("dec(t.x) > 1"), registry).all_distributive);
    // ClickHouse combinators are aggregates without an entry of their own.
    const AggregateRegistry ch = new_aggregate_registry(SqlDialect::ClickHouse);
    const SemiringAnalysis a = semiring_analysis(*parse_semiring_case("sumIf(t.x, t.y > 0) > 1"), ch);
    EXPECT_EQ(a.aggregate_count, 1u);
    EXPECT_EQ(a.non_distributive, std::vector<std::string>{"sumIf(t.x, t.y > 0)"});
    // The same text has no aggregates here, because the DuckDB registry does not recognise sumIf
    // as one.
    EXPECT_EQ(semiring_analysis(*parse_semiring_case("sumIf(t.x, t.y > 0) > 1"), registry).aggregate_count, 0u);
}

TEST(SemiringAnalysis, FromText) {
    const SemiringAnalysis ok = policy_semiring_analysis("sum(t.x) > 1 AND median(t.y) < 3");
    EXPECT_EQ(ok, (SemiringAnalysis{{"median(t.y)"}, 2, false}));
    const SemiringAnalysis bad = policy_semiring_analysis("sum(");
    EXPECT_EQ(bad, (SemiringAnalysis{{"unparseable::sum("}, 0, false}));
    EXPECT_EQ(policy_semiring_analysis("t.x > 1"), (SemiringAnalysis{{}, 0, true}));

    PolicyRecord good;
    good.constraint = "sum(t.x) > 1";
    PolicyRecord broken;
    broken.constraint = "sum(";
    PolicyRecord median;
    median.constraint = "median(t.x) > 1";
    const AggregateRegistry registry = new_aggregate_registry(SqlDialect::DuckDb);
    // The broken policy adds its marker but nothing to the count, and the good one still
    // contributes its 1.
    EXPECT_EQ(analyze_policy_expressions({good, broken}, registry), (SemiringAnalysis{{"unparseable::sum("}, 1, false}));
    // Counts add up across policies without removing duplicates: 1 + 1 + 1 = 3.
    EXPECT_EQ(analyze_policy_expressions({good, median, good}, registry),
              (SemiringAnalysis{{"median(t.x)"}, 3, false}));
    EXPECT_EQ(analyze_policy_expressions({}, registry), (SemiringAnalysis{{}, 0, true}));
    // For a single expression, a parse failure is reported through the result instead of a marker.
    EXPECT_FALSE(analyze_policy_expression("sum(", registry).ok());
}

}  // namespace
}  // namespace quorvel
