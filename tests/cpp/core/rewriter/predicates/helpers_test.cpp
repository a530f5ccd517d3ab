/*
 * Exercises helpers that split, join, rename, collect and compare SQL expressions and pick entries
 * out of aggregate diagnostics. Most tests parse SQL text, run a helper on the tree and compare
 * the printed result, so an expectation fixes grouping and spelling too. Helpers that consume
 * their operands get them by move, after the test has read what it needs.
 */
#include "rewriter/predicates/helpers.h"

#include <gtest/gtest.h>

#include "sql_test_support.h"
#include "vsql/printer.h"

namespace quorvel {
namespace {

using testing::parse_expr;

// Dereferences every entry, so the list must hold no null expression.
std::vector<std::string> printed(const std::vector<vsql::ExprPtr>& exprs) {
    std::vector<std::string> out;
    for (const auto& e : exprs) out.push_back(vsql::to_sql(*e));
    return out;
}

TEST(RewriterHelpers, SplitAndCombineConjuncts) {
    struct Row {
        const char* input;
        std::vector<std::string> conjuncts;
    };
    // A parenthesized b AND c stays one conjunct and keeps its parentheses, as do an OR and a NOT.
    // A lone predicate gives a list of one.
    const std::vector<Row> rows = {
        {"a AND b AND c", {"a", "b", "c"}},
        {"a AND (b AND c)", {"a", "(b AND c)"}},
        {"(a OR b) AND c", {"(a OR b)", "c"}},
        {"NOT (a AND b)", {"NOT (a AND b)"}},
        {"x > 1", {"x > 1"}},
    };
    for (const Row& row : rows) {
        const vsql::ExprPtr input = parse_expr(row.input);
        std::vector<vsql::ExprPtr> parts = split_conjuncts(*input);
        EXPECT_EQ(printed(parts), row.conjuncts) << row.input;
        // Joining the parts must give the input back. They are printed first, since the move gives
        // them up.
        EXPECT_EQ(vsql::to_sql(*combine_conjuncts(std::move(parts))), row.input);
    }
    // No conjuncts give null, not TRUE, so a caller has to test the result before dereferencing
    // it.
    EXPECT_EQ(combine_conjuncts({}), nullptr);
    // Without added parentheses, a OR b AND c would read as a OR (b AND c).
    std::vector<vsql::ExprPtr> or_first;
    or_first.push_back(parse_expr("a OR b"));
    or_first.push_back(parse_expr("c"));
    EXPECT_EQ(vsql::to_sql(*combine_conjuncts(std::move(or_first))), "(a OR b) AND c");
}

// Conjunctions of conjunctions print as one chain and parse back into the
// same left-deep tree.
TEST(RewriterHelpers, FlatConjunctionsRoundTrip) {
    std::vector<vsql::ExprPtr> parts;
    for (auto t : {"o1.a > 0 AND o1.b = 1", "x OR y", "o2.a > 0 AND (o2.b = 1 OR o2.c)"}) parts.push_back(parse_expr(t));
    const vsql::ExprPtr flat = conjoin_flat(std::move(parts));
    const std::string text = vsql::to_sql(*flat);
    EXPECT_EQ(text, "o1.a > 0 AND o1.b = 1 AND (x OR y) AND o2.a > 0 AND (o2.b = 1 OR o2.c)");
    // Matching text says nothing about the shape of the tree, so the reparsed tree is compared as
    // well.
    EXPECT_TRUE(vsql::equal(*parse_expr(text), *flat));
    EXPECT_EQ(conjoin_flat({}), nullptr);
}

TEST(RewriterHelpers, RenameBareColumnsInEveryForm) {
    NameMap renames{{"amount", "filter_1"}};
    struct Row {
        const char* input;
        const char* output;
    };
    const std::vector<Row> rows = {
        {"amount > 0 AND o.amount > 0", "filter_1 > 0 AND o.amount > 0"},
        {"Amount > 0", "filter_1 > 0"},
        {"\"Amount\" > 0", "filter_1 > 0"},
        {"amount IN (1, 2) AND amount BETWEEN 1 AND 3", "filter_1 IN (1, 2) AND filter_1 BETWEEN 1 AND 3"},
        {"CAST(amount AS INTEGER) IS NULL", "CAST(filter_1 AS INTEGER) IS NULL"},
        {"(SELECT amount FROM t) > 1", "(SELECT amount FROM t) > 1"},
    };
    for (const Row& row : rows) {
        vsql::ExprPtr e = parse_expr(row.input);
        // Rewrites the tree through e itself. The lower-case key matches any spelling of a bare
        // column; qualified columns and subqueries keep theirs.
        collect_column_names(e, renames);
        EXPECT_EQ(vsql::to_sql(*e), row.output) << row.input;
    }
}

TEST(RewriterHelpers, QualifiedColumnsByName) {
    QualifiedColumnMap map;
    // Both names occur under o and p, and the first occurrence wins. The bare x adds no entry.
    collect_mapped_qualified_columns(*parse_expr("o.id = p.id AND o.amount IN (p.\"AMOUNT\") AND x > 1"), map);
    ASSERT_EQ(map.size(), 2u);
    EXPECT_EQ(vsql::to_sql(*map.at("id")), "o.id");
    EXPECT_EQ(vsql::to_sql(*map.at("amount")), "o.amount");
}

TEST(RewriterHelpers, TextComparisonAndOffendingAggregates) {
    // Operand order and letter case count as differences, spacing does not.
    EXPECT_FALSE(exprs_equal_by_text(*parse_expr("a = b"), *parse_expr("b = a")));
    EXPECT_FALSE(exprs_equal_by_text(*parse_expr("A.x"), *parse_expr("a.x")));
    EXPECT_TRUE(exprs_equal_by_text(*parse_expr("a  =  b"), *parse_expr("a = b")));
    EXPECT_TRUE(expr_text_equals(*parse_expr("t.a=u.b"), "t.a = u.b"));
    // Entries whose last field is true are passed over; the others keep their order.
    std::vector<AggregateDiagnostic> diagnostics = {
        {"sum", "sum(t.x)", std::nullopt, true},
        {"median", "median(t.x)", "reason", false},
        {"mode", "mode(t.y)", "reason", false},
    };
    EXPECT_EQ(non_distributive_aggregate_names(diagnostics), (std::vector<std::string>{"median", "mode"}));
    EXPECT_EQ(non_distributive_aggregate_calls(diagnostics),
              (std::vector<std::string>{"median(t.x)", "mode(t.y)"}));
    EXPECT_TRUE(non_distributive_aggregate_calls({diagnostics.front()}).empty());
}

}  // namespace
}  // namespace quorvel
