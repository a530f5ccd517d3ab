/*
 * Tests two rewrites of expression trees: splitting averages into a sum over a count, and
 * replacing aggregates by what they yield over a single row. Each table case is parsed, rewritten,
 * printed and compared as text. The printed text is also parsed again and compared with the
 * rewritten tree, so a missing pair of parentheses fails even where the text looks plausible. The
 * aggregate registry decides which calls the second rewrite treats as aggregates.
 */
#include "catalog/per_row.h"

#include <gtest/gtest.h>

#include "catalog/aggregates.h"
#include "vsql/parser.h"
#include "vsql/printer.h"
#include "vsql/tree.h"

namespace quorvel {
namespace {

// Uses EXPECT because the ASSERT macros return without a value and so cannot be used in a function
// that returns one. A parse failure is recorded and the caller carries on.
vsql::ExprPtr parse(const std::string& text) {
    vsql::ExprResult r = vsql::parse_expression(text);
    EXPECT_TRUE(r.ok()) << text << ": " << (r.error ? r.error->message : "");
    return std::move(r.expr);
}

// The printed text must parse back into the same tree.
std::string print_checked(const vsql::Expr& e) {
    const std::string text = vsql::to_sql(e);
    vsql::ExprResult again = vsql::parse_expression(text);
    EXPECT_TRUE(again.ok()) << text;
    if (again.ok()) {
        // Text alone would hide a change of grouping: a tree for 10 / (a / b) printed as 10 / a /
        // b reads back as (10 / a) / b.
        EXPECT_TRUE(vsql::equal(*again.expr, e)) << "regrouped when printed: " << text;
    }
    return text;
}

// The out text follows the printer's spelling, not the input's, so a true in the input is expected
// as TRUE.
struct Case {
    std::string in;
    std::string out;
};

TEST(DecomposeAverageCalls, Table) {
    // Only a plain avg or mean is split, in any letter case; a schema-qualified or quoted name is
    // left alone, and a star or missing argument becomes NULL. The search enters operators, CASE
    // and scalar calls, but not IS NULL, CAST or the argument of an average. Parentheses matter by
    // position: with sum 6 and count 2, 10 / (6 / 2) is about 3.3, while 10 / 6 / 2 is about 0.8.
    const std::vector<Case> cases = {
        {"avg(t.x) > 3", "sum(t.x) / count(t.x) > 3"},
        {"AVG(x) > 3", "sum(x) / count(x) > 3"},
        {"Mean(x) > 3", "sum(x) / count(x) > 3"},
        {"schema.avg(x) > 3", "schema.avg(x) > 3"},
        {"\"avg\"(x) > 3", "\"avg\"(x) > 3"},
        {"avg(*) > 1", "sum(NULL) / count(NULL) > 1"},
        {"avg() > 1", "sum(NULL) / count(NULL) > 1"},
        {"avg(x) IS NULL", "avg(x) IS NULL"},
        {"CAST(avg(x) AS INT)", "CAST(avg(x) AS INT)"},
        {"coalesce(avg(x), 0) > 1", "coalesce(sum(x) / count(x), 0) > 1"},
        {"CASE WHEN avg(x) > 1 THEN avg(y) ELSE 0 END", "CASE WHEN sum(x) / count(x) > 1 THEN sum(y) / count(y) ELSE 0 END"},
        {"-avg(x) < 0", "-(sum(x) / count(x)) < 0"},
        {"NOT avg(x) > 1", "NOT sum(x) / count(x) > 1"},
        {"(avg(x)) > 1", "(sum(x) / count(x)) > 1"},
        // DISTINCT and FILTER carry over to both calls.
        {"avg(DISTINCT x) > 1", "sum(DISTINCT x) / count(DISTINCT x) > 1"},
        {"avg(x) FILTER (WHERE y > 0) > 1",
         "sum(x) FILTER (WHERE y > 0) / count(x) FILTER (WHERE y > 0) > 1"},
        // Window, WITHIN GROUP and ordered forms are left alone.
        {"avg(x) OVER (PARTITION BY y) > 1", "avg(x) OVER (PARTITION BY y) > 1"},
        {"avg(x ORDER BY y) > 1", "avg(x ORDER BY y) > 1"},
        // The decomposition is parenthesised where printing would regroup it.
        {"10 / avg(t.x) < 2", "10 / (sum(t.x) / count(t.x)) < 2"},
        {"avg(t.x) * 2 > 1", "sum(t.x) / count(t.x) * 2 > 1"},
        {"2 * avg(t.x) > 1", "2 * (sum(t.x) / count(t.x)) > 1"},
        {"avg(t.x) ^ 2 > 1", "(sum(t.x) / count(t.x)) ^ 2 > 1"},
        {"1 - avg(t.x) > 0", "1 - sum(t.x) / count(t.x) > 0"},
        {"avg(avg(x)) > 1", "sum(avg(x)) / count(avg(x)) > 1"},
    };
    for (const Case& c : cases) {
        // The parsed tree is handed over to the rewrite, and only the returned tree is used from
        // here on.
        vsql::ExprPtr e = decompose_average_calls(parse(c.in));
        EXPECT_EQ(print_checked(*e), c.out) << c.in;
    }
}

TEST(DecomposeAverageCalls, BuildAndPair) {
    // This call-level function expects the average itself as the root of the tree, and DISTINCT
    // must reach both halves. The window form on the next line comes back unchanged.
    vsql::ExprPtr d = build_average_decomposition(parse("avg(DISTINCT t.x)"));
    EXPECT_EQ(vsql::to_sql(*d), "sum(DISTINCT t.x) / count(DISTINCT t.x)");
    EXPECT_EQ(vsql::to_sql(*build_average_decomposition(parse("avg(x) OVER ()"))), "avg(x) OVER ()");

    // A pair needs sum first, count second, unqualified names in any case and equal arguments.
    // Calls without an argument do not pair, although their argument lists are equally empty.
    struct PairCase {
        std::string a, b;
        bool pair;
    };
    const std::vector<PairCase> cases = {
        {"sum(t.x)", "count(t.x)", true},  {"SUM(x)", "Count(x)", true},     {"sum(x)", "count(y)", false},
        {"sum(x)", "count(*)", false},     {"count(x)", "sum(x)", false},    {"main.sum(x)", "count(x)", false},
        {"sum(x + 1)", "count(x + 1)", true}, {"sum()", "count()", false},
    };
    for (const PairCase& c : cases) EXPECT_EQ(is_sum_count_pair(*parse(c.a), *parse(c.b)), c.pair) << c.a << " " << c.b;
}

TEST(InlinePolicyAggregates, DuckDbTable) {
    const AggregateRegistry registry = new_aggregate_registry(SqlDialect::DuckDb);
    // The value one row adds to a count: 1 when x is set and 0 when it is NULL, since count skips
    // NULL arguments.
    const std::string count_x = "CASE WHEN x IS NOT NULL THEN 1 ELSE 0 END";
    // Over one row sum, min, max and the boolean aggregates equal their argument, counts become 1
    // or 0, and array_agg becomes a list of one element. An average turns into sum over count, and
    // that quotient is kept as it stands, as are median and string_agg. The shorter IS NOT NULL
    // form applies to count(DISTINCT ...) = 1 without outer parentheses; compared with 2 the CASE
    // stays. Grouping must survive: with a = 1 and b = 2, (a + b) * 2 is 6, but a + b * 2 is 5.
    const std::vector<Case> cases = {
        {"sum(x)", "x"},
        {"max(x)", "x"},
        {"min(DISTINCT x)", "x"},
        {"bool_and(x)", "x"},
        {"every(x)", "x"},
        {"any_value(x)", "x"},
        {"main.sum(x)", "x"},
        {"count(*)", "1"},
        {"count()", "1"},
        {"count_star()", "1"},
        // One row counts 1, or 0 where the argument is NULL.
        {"count(x)", count_x},
        {"count(DISTINCT x)", count_x},
        {"count(ALL x)", count_x},
        {"main.count(x)", count_x},
        {"approx_count_distinct(x)", count_x},
        {"regr_count(y, x)", "CASE WHEN y IS NOT NULL AND x IS NOT NULL THEN 1 ELSE 0 END"},
        {"count(a OR b)", "CASE WHEN (a OR b) IS NOT NULL THEN 1 ELSE 0 END"},
        {"count_if(x > 0)", "CASE WHEN x > 0 THEN 1 ELSE 0 END"},
        {"countif(x > 0)", "CASE WHEN x > 0 THEN 1 ELSE 0 END"},
        {"count_if()", "0"},
        {"array_agg(x)", "[x]"},
        {"array_agg()", "[NULL]"},
        {"list(x)", "[x]"},
        {"\"array_agg\"(x)", "[x]"},
        {"avg(x)", "sum(x) / count(x)"},
        {"median(x)", "median(x)"},
        {"string_agg(x, ',')", "string_agg(x, ',')"},
        {"sum(x) / count(x) > 2", "sum(x) / count(x) > 2"},
        // Scalar functions keep their place; the aggregates inside them go.
        {"lower(sum(x))", "lower(x)"},
        {"coalesce(max(x), 0) > 1", "coalesce(x, 0) > 1"},
        {"recountify(t.x) > 1", "recountify(t.x) > 1"},
        // Every expression form is entered, subqueries are not.
        {"CAST(sum(x) AS INT) > 1", "CAST(x AS INT) > 1"},
        {"sum(x)::INT > 1", "x::INT > 1"},
        {"sum(x) IS NULL", "x IS NULL"},
        {"sum(x) BETWEEN 1 AND max(y)", "x BETWEEN 1 AND y"},
        {"max(x) LIKE 'a%'", "x LIKE 'a%'"},
        {"sum(x) IN (1, max(y))", "x IN (1, y)"},
        {"max(x) IS DISTINCT FROM 1", "x IS DISTINCT FROM 1"},
        {"EXISTS (SELECT sum(x) FROM t)", "EXISTS (SELECT sum(x) FROM t)"},
        {"(SELECT max(x) FROM t) > sum(y)", "(SELECT max(x) FROM t) > y"},
        // Calls whose meaning over one row differs keep their aggregate.
        {"sum(x) FILTER (WHERE y > 0) > 10", "sum(x) FILTER (WHERE y > 0) > 10"},
        {"sum(x) OVER () > 10", "sum(x) OVER () > 10"},
        {"median(sum(x)) > 1", "median(sum(x)) > 1"},
        // Conjunctions and parenthesised comparisons.
        {"sum(t.a) > 10 AND max(t.b) < 5", "t.a > 10 AND t.b < 5"},
        {"count(DISTINCT t.id) = 1", "t.id IS NOT NULL"},
        {"count(DISTINCT (a OR b)) = 1", "(a OR b) IS NOT NULL"},
        {"count(DISTINCT NOT a) = 1", "(NOT a) IS NOT NULL"},
        {"(count(DISTINCT t.id) = 1)", "(CASE WHEN t.id IS NOT NULL THEN 1 ELSE 0 END = 1)"},
        {"count(t.id) = 1", "CASE WHEN t.id IS NOT NULL THEN 1 ELSE 0 END = 1"},
        {"count(DISTINCT t.id) = 2", "CASE WHEN t.id IS NOT NULL THEN 1 ELSE 0 END = 2"},
        // Replacements are parenthesised where their place would regroup them.
        {"sum(t.a + t.b) * 2 > 10", "(t.a + t.b) * 2 > 10"},
        {"sum(t.a + t.b) > 10", "t.a + t.b > 10"},
        {"2 - sum(t.a - t.b) > 0", "2 - (t.a - t.b) > 0"},
        {"sum(t.a - t.b) - 2 > 0", "t.a - t.b - 2 > 0"},
        {"-sum(t.a + t.b) < 0", "-(t.a + t.b) < 0"},
        {"bool_and(a OR b) AND c", "(a OR b) AND c"},
        {"NOT bool_or(a AND b)", "NOT (a AND b)"},
        {"bool_or(NOT a) = true", "(NOT a) = TRUE"},
        {"max(x + 1) IS NULL", "x + 1 IS NULL"},
        {"max(a AND b) IS NULL", "(a AND b) IS NULL"},
        {"max(x + 1)::INT > 0", "(x + 1)::INT > 0"},
        {"sum(x) + bool_and(NOT a) > 1", "x + (NOT a) > 1"},
        {"max(a = b) = true", "(a = b) = TRUE"},
        {"max(a LIKE b) LIKE c", "(a LIKE b) LIKE c"},
        {"max(x BETWEEN 1 AND 2) IN (true)", "(x BETWEEN 1 AND 2) IN (TRUE)"},
        {"max(a IS DISTINCT FROM b) IS DISTINCT FROM c", "(a IS DISTINCT FROM b) IS DISTINCT FROM c"},
        {"max(a IS NULL) IS NULL", "a IS NULL IS NULL"},
        {"max(y) BETWEEN min(a AND b) AND 1", "y BETWEEN (a AND b) AND 1"},
        {"1 < sum(t.a + t.b)", "1 < t.a + t.b"},
    };
    for (const Case& c : cases) {
        // The same registry serves all cases, and each rewrite starts from a freshly parsed tree.
        vsql::ExprPtr e = inline_policy_aggregates(parse(c.in), registry);
        EXPECT_EQ(print_checked(*e), c.out) << c.in;
    }
}

TEST(InlinePolicyAggregates, DependsOnTheRegistry) {
    // Starts from the Generic dialect so that the names registered below, and not DuckDB's
    // built-ins, decide the outcome.
    AggregateRegistry registry = new_aggregate_registry(SqlDialect::Generic);
    register_aggregate_function(registry, "my_sum", std::nullopt, AggregateClassification::DistributiveInline);
    register_aggregate_function(registry, "my_dec", std::nullopt, AggregateClassification::DecomposableInline);
    // Registered as non-distributive and still inlined, so the classification alone does not
    // decide; my_dec, registered as decomposable, keeps its call.
    register_aggregate_function(registry, "arbitrary", std::nullopt, AggregateClassification::NonDistributive);
    // A call to my_sum without an argument stays, as there is nothing to put in its place.
    const std::vector<Case> cases = {
        {"my_sum(x) > 1", "x > 1"},
        {"my_dec(x) > 1", "my_dec(x) > 1"},
        {"arbitrary(x) > 1", "x > 1"},
        {"any_value(x) > 1", "any_value(x) > 1"},  // not an aggregate of this registry: a scalar call
        {"median(x) > 1", "median(x) > 1"},
        {"my_sum() > 1", "my_sum() > 1"},
    };
    for (const Case& c : cases) {
        EXPECT_EQ(print_checked(*inline_policy_aggregates(parse(c.in), registry)), c.out) << c.in;
    }
    // The call-level form alone.
    EXPECT_EQ(vsql::to_sql(*inline_aggregate_call(parse("sum(x + 1)"), registry)), "x + 1");
    // The call-level form hands back its input unchanged when the root is a scalar call or no call
    // at all.
    EXPECT_EQ(vsql::to_sql(*inline_aggregate_call(parse("lower(x)"), registry)), "lower(x)");
    EXPECT_EQ(vsql::to_sql(*inline_aggregate_call(parse("x + 1"), registry)), "x + 1");
}

}  // namespace
}  // namespace quorvel
