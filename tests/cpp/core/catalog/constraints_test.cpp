/*
 * Tests the compilation of constraint text into a parsed expression with its derived facts:
 * preprocessed text, column references, an aggregate summary and an optional threshold. The main
 * table compares these parts for one input after another, so a change in one step shows up beside
 * the others. The remaining tests cover how the aggregate registry changes the summary, and how
 * text that is no single expression is reported.
 */
#include "catalog/constraints.h"

#include <gtest/gtest.h>

#include "catalog/aggregates.h"
#include "base/errors.h"
#include "vsql/parser.h"
#include "vsql/printer.h"

namespace quorvel {
namespace {

using Pairs = std::vector<std::pair<std::string, std::string>>;

// Two texts come out of one compile. UNIQUE is expanded in both, but avg is split into sum and
// count only in the expression, so avg(t.x) >= 3 keeps avg in its preprocessed text.
TEST(CompileConstraint, Examples) {
    const AggregateRegistry registry = new_aggregate_registry(SqlDialect::DuckDb);
    struct Case {
        std::string text;
        std::string expr;
        std::string preprocessed;
        // Holds one entry per occurrence, in order. The split of avg(t.x) therefore lists t.x
        // twice, and quotes stay as written, unlike in the unqualified list, where "Amount" loses
        // them.
        Pairs qualified;
        std::vector<std::string> unqualified;
        // Counted on the rewritten expression, so a single avg counts as 2.
        std::uint64_t aggregates;
        // Set where an expression is compared with a number. The flag tells > from >=:
        // sum(t.amount) > 100 gives a lower bound of 100 with true, and avg(t.x) >= 3 gives 3 with
        // false. Conjunctions, BETWEEN and the parenthesised UNIQUE form give none.
        std::optional<ThresholdSpec> threshold;
    };
    // Which columns are collected depends on the expression form. A FILTER condition and the CASE
    // branches are entered, while a column inside an IN list, a window's PARTITION BY or a LIKE
    // beside EXISTS is not listed.
    const std::vector<Case> cases = {
        {"sum(t.amount) > 100", "sum(t.amount) > 100", "sum(t.amount) > 100", {{"t", "amount"}}, {}, 1,
         ThresholdSpec{"sum(t.amount)", ThresholdKind::LowerBound, true, 100}},
        {"avg(t.x) >= 3", "sum(t.x) / count(t.x) >= 3", "avg(t.x) >= 3", {{"t", "x"}, {"t", "x"}}, {}, 2,
         ThresholdSpec{"sum(t.x) / count(t.x)", ThresholdKind::LowerBound, false, 3}},
        {"sum(amount) > 1", "sum(amount) > 1", "sum(amount) > 1", {}, {"amount"}, 1,
         ThresholdSpec{"sum(amount)", ThresholdKind::LowerBound, true, 1}},
        {"sum(\"Amount\") > 1", "sum(\"Amount\") > 1", "sum(\"Amount\") > 1", {}, {"Amount"}, 1,
         ThresholdSpec{"sum(\"Amount\")", ThresholdKind::LowerBound, true, 1}},
        {"UNIQUE t.c", "(COUNT(DISTINCT t.c) = 1)", "(COUNT(DISTINCT t.c) = 1)", {{"t", "c"}}, {}, 1, std::nullopt},
        {"UNIQUE \"T\".\"C\"", "(COUNT(DISTINCT \"T\".\"C\") = 1)", "(COUNT(DISTINCT \"T\".\"C\") = 1)",
         {{"\"T\"", "\"C\""}}, {}, 1, std::nullopt},
        {"t.a IN (u.b, 1)", "t.a IN (u.b, 1)", "t.a IN (u.b, 1)", {{"t", "a"}}, {}, 0, std::nullopt},
        {"CAST(t.a AS INT) > 1", "CAST(t.a AS INT) > 1", "CAST(t.a AS INT) > 1", {{"t", "a"}}, {}, 0,
         ThresholdSpec{"CAST(t.a AS INT)", ThresholdKind::LowerBound, true, 1}},
        {"CAST(a AS INT) > 1", "CAST(a AS INT) > 1", "CAST(a AS INT) > 1", {}, {}, 0,
         ThresholdSpec{"CAST(a AS INT)", ThresholdKind::LowerBound, true, 1}},
        {"x IS TRUE", "x IS TRUE", "x IS TRUE", {}, {}, 0, std::nullopt},
        {"x IS NULL", "x IS NULL", "x IS NULL", {}, {"x"}, 0, std::nullopt},
        {"sum(t.x) FILTER (WHERE u.y > 0) > 1", "sum(t.x) FILTER (WHERE u.y > 0) > 1",
         "sum(t.x) FILTER (WHERE u.y > 0) > 1", {{"t", "x"}, {"u", "y"}}, {}, 1,
         ThresholdSpec{"sum(t.x) FILTER (WHERE u.y > 0)", ThresholdKind::LowerBound, true, 1}},
        {"CASE WHEN t.a > 0 THEN s.b ELSE r.c END = 1", "CASE WHEN t.a > 0 THEN s.b ELSE r.c END = 1",
         "CASE WHEN t.a > 0 THEN s.b ELSE r.c END = 1", {{"t", "a"}, {"s", "b"}, {"r", "c"}}, {}, 0,
         ThresholdSpec{"CASE WHEN t.a > 0 THEN s.b ELSE r.c END", ThresholdKind::Equal, true, 1}},
        {"t.a BETWEEN s.b AND [r.c][1]", "t.a BETWEEN s.b AND [r.c][1]", "t.a BETWEEN s.b AND [r.c][1]",
         {{"t", "a"}, {"s", "b"}, {"r", "c"}}, {}, 0, std::nullopt},
        {"t.a LIKE s.b AND EXISTS (SELECT r.c)", "t.a LIKE s.b AND EXISTS (SELECT r.c)",
         "t.a LIKE s.b AND EXISTS (SELECT r.c)", {}, {}, 0, std::nullopt},
        {"s.t.c > 0 AND lower(a) = b", "s.t.c > 0 AND lower(a) = b", "s.t.c > 0 AND lower(a) = b",
         {{"s.t", "c"}}, {"a", "b"}, 0, std::nullopt},
        {"sum(t.x) OVER (PARTITION BY u.y) > 1", "sum(t.x) OVER (PARTITION BY u.y) > 1",
         "sum(t.x) OVER (PARTITION BY u.y) > 1", {{"t", "x"}}, {}, 1,
         ThresholdSpec{"sum(t.x) OVER (PARTITION BY u.y)", ThresholdKind::LowerBound, true, 1}},
    };
    for (const Case& c : cases) {
        Result<CompiledConstraint> r = compile_constraint(c.text, registry);
        // The assertion must come before the reads below, which dereference the result.
        ASSERT_TRUE(r.ok()) << c.text << ": " << display_rewrite_error(r.error());
        EXPECT_EQ(vsql::to_sql(*r->expr), c.expr) << c.text;
        EXPECT_EQ(r->preprocessed_text, c.preprocessed) << c.text;
        EXPECT_EQ(r->qualified_columns, c.qualified) << c.text;
        EXPECT_EQ(r->unqualified_columns, c.unqualified) << c.text;
        EXPECT_EQ(r->semiring.aggregate_count, c.aggregates) << c.text;
        // This holds for avg as well, because its sum and count parts are what get classified.
        EXPECT_TRUE(r->semiring.all_distributive) << c.text;
        EXPECT_EQ(r->threshold, c.threshold) << c.text;
    }
}

TEST(CompileConstraint, SemiringUsesTheRegistry) {
    const AggregateRegistry registry = new_aggregate_registry(SqlDialect::DuckDb);
    Result<CompiledConstraint> r = compile_constraint("median(t.x) > 1", registry);
    ASSERT_TRUE(r.ok());
    // The entry is the printed call with its argument, not just the function name.
    EXPECT_EQ(r->semiring.non_distributive, std::vector<std::string>{"median(t.x)"});
    const AggregateRegistry generic = new_aggregate_registry(SqlDialect::Generic);
    Result<CompiledConstraint> g = compile_constraint("median(t.x) > 1", generic);
    ASSERT_TRUE(g.ok());
    // The Generic registry does not list median, so the call compiles as an ordinary function and
    // is not counted.
    EXPECT_EQ(g->semiring.aggregate_count, 0u);
}

TEST(CompileConstraint, Failures) {
    const AggregateRegistry registry = new_aggregate_registry(SqlDialect::DuckDb);
    // The inputs are an unclosed call, empty text, a bare star and two statements. They share one
    // message form, which quotes the input unchanged.
    for (const auto& [text, message] : std::vector<std::pair<std::string, std::string>>{
             {"sum(", "Invalid constraint SQL expression 'sum('"},
             {"", "Invalid constraint SQL expression ''"},
             {"*", "Invalid constraint SQL expression '*'"},
             {"1; SELECT 2", "Invalid constraint SQL expression '1; SELECT 2'"}}) {
        Result<CompiledConstraint> r = compile_constraint(text, registry);
        ASSERT_FALSE(r.ok()) << text;
        // The unsupported details come as a pointer, so this stops the test before the next lines
        // would dereference null.
        ASSERT_NE(r.error().unsupported(), nullptr);
        EXPECT_EQ(r.error().unsupported()->kind, ErrorKind::UnsupportedStatement);
        EXPECT_EQ(r.error().unsupported()->message, message);
        // The displayed text puts a fixed prefix before the stored message; the message itself
        // does not contain it.
        EXPECT_EQ(display_rewrite_error(r.error()), "unsupported query form: " + message);
        EXPECT_EQ(error_kind_text(r.error()), "unsupported_statement");
    }
}

}  // namespace
}  // namespace quorvel
