/*
 * These tests check how a policy constraint, which may contain aggregates, becomes a predicate
 * that can be applied to single rows. A sum is reduced to its column, while a median or mode moves
 * into a scalar subquery over its source table, or is refused when it cannot be separated from
 * other parts. The outcome also depends on the context, since naming a sink table rules out the
 * subquery form, and on a map of qualifiers. The last test covers the helpers that classify
 * aggregate comparisons and collect the sources an expression refers to.
 */
#include "rewriter/predicates/constraint_push.h"

#include <gtest/gtest.h>

#include "catalog/aggregates.h"
#include "rewriter/scope/rewrite_context.h"
#include "sql_test_support.h"
#include "vsql/printer.h"

namespace quorvel {
namespace {

using testing::parse_expr;

struct PushRow {
    const char* constraint;
    std::vector<std::string> sources;
    const char* predicate;  // or the error's display text
    // When true, sum(orders.amount) > 0 becomes a subquery over orders instead of orders.amount >
    // 0. Rows that omit the field get false.
    bool inlined = false;
};

// Success and failure both come back as text, so one string comparison per row covers either
// outcome.
std::string pushed(const PushRow& row, const RewriteContext& context, const NameMap& qualifiers = {}) {
    Result<vsql::ExprPtr> result =
        push_policy_constraint(parse_expr(row.constraint), row.sources, context, qualifiers, row.inlined);
    return result ? vsql::to_sql(*result.value()) : display_rewrite_error(result.error());
}

TEST(RewriterConstraintPush, InAQuery) {
    const RewriteContext context = new_rewrite_context();
    // The sides of a top-level AND or OR are pushed separately, so a median can become a subquery
    // beside a plain region test. Parentheses around the whole AND prevent that split, and the
    // median mixed with a bare column is then an error. With two sources, each side of a
    // comparison may use its own table, as in median(a.x) > median(b.y), but adding both on one
    // side is refused. An unqualified x is accepted with one source and refused with two.
    const std::vector<PushRow> rows = {
        {"sum(orders.amount) < 1000", {"orders"}, "orders.amount < 1000"},
        {"median(orders.amount) > 5", {"orders"}, "(SELECT median(orders.amount) > 5 FROM orders)"},
        {"median(orders.amount) > 5 AND orders.region = 'EU'",
         {"orders"},
         "(SELECT median(orders.amount) > 5 FROM orders) AND orders.region = 'EU'"},
        {"median(orders.amount) > 5 OR orders.region = 'EU'",
         {"orders"},
         "(SELECT median(orders.amount) > 5 FROM orders) OR orders.region = 'EU'"},
        {"(median(orders.amount) > 5 AND orders.region = 'EU')",
         {"orders"},
         "unsupported query form: non-distributive policy aggregate(s) require Partial-Push: median(orders.amount)"},
        {"median(orders.amount) > 5 AND CAST(orders.region AS TEXT) IN ('EU') AND mode(orders.r) = 1",
         {"orders"},
         "(SELECT median(orders.amount) > 5 FROM orders) AND CAST(orders.region AS TEXT) IN ('EU') AND "
         "(SELECT mode(orders.r) = 1 FROM orders)"},
        {"(median(orders.amount) > 5 AND CAST(orders.region AS TEXT) IN ('EU'))",
         {"orders"},
         "unsupported query form: non-distributive policy aggregate(s) require Partial-Push: median(orders.amount)"},
        {"median(orders.amount) + mode(orders.region) > 1",
         {"orders"},
         "(SELECT median(orders.amount) + mode(orders.region) > 1 FROM orders)"},
        {"median(a.x) > median(b.y)", {"a", "b"}, "(SELECT median(a.x) FROM a) > (SELECT median(b.y) FROM b)"},
        {"median(a.x) + median(b.y) > 10",
         {"a", "b"},
         "unsupported query form: non-distributive multi-source aggregate predicate requires Partial-Push"},
        {"median(CAST(a.x AS INTEGER)) + median(b.y) > 10",
         {"a", "b"},
         "unsupported query form: non-distributive multi-source aggregate predicate requires Partial-Push"},
        {"median(x) > 5", {"orders"}, "(SELECT median(x) > 5 FROM orders)"},
        {"median(x) > 5",
         {"a", "b"},
         "unsupported query form: non-distributive multi-source aggregate predicate requires Partial-Push"},
        {"(COUNT(DISTINCT orders.id) != 1)", {"orders"}, "FALSE"},
        {"(COUNT(DISTINCT orders.id) = 1)", {"orders"}, "(SELECT (COUNT(DISTINCT orders.id) = 1) FROM orders)"},
        // The count over a group of one row.
        {"count(DISTINCT orders.id) > 1", {"orders"}, "CASE WHEN orders.id IS NOT NULL THEN 1 ELSE 0 END > 1"},
        {"orders.amount > 0", {"orders"}, "orders.amount > 0"},
        // A stored per-row form holding a column comes back unchanged.
        {"orders.amount > 0", {"orders"}, "orders.amount > 0", true},
        {"sum(orders.amount) > 0", {"orders"}, "(SELECT sum(orders.amount) > 0 FROM orders)", true},
    };
    for (const PushRow& row : rows) EXPECT_EQ(pushed(row, context), row.predicate) << row.constraint;
}

TEST(RewriterConstraintPush, WhileWritingATable) {
    RewriteContext context = new_rewrite_context();
    // Setting the sink table is the only change from the context used in InAQuery. The same median
    // constraint that gave a subquery there must now fail.
    context.sink_table = "archive";
    // In the split AND the message names only the median on the left. The parenthesised form is
    // judged as one piece, so its message lists both aggregates. A sum needs no subquery and is
    // still reduced to its column.
    const std::vector<PushRow> rows = {
        {"median(orders.amount) > 5",
         {"orders"},
         "unsupported query form: non-distributive policy aggregate(s) require Partial-Push: median(orders.amount)"},
        {"median(orders.amount) > 5 AND mode(orders.region) = 'EU'",
         {"orders"},
         "unsupported query form: non-distributive policy aggregate(s) require Partial-Push: median(orders.amount)"},
        {"(median(orders.amount) > 5 AND mode(orders.region) = 'EU')",
         {"orders"},
         "unsupported query form: non-distributive policy aggregate(s) require Partial-Push: median(orders.amount), "
         "mode(orders.region)"},
        {"sum(orders.amount) < 10", {"orders"}, "orders.amount < 10"},
    };
    for (const PushRow& row : rows) EXPECT_EQ(pushed(row, context), row.predicate) << row.constraint;
}

TEST(RewriterConstraintPush, QualifierMapRenamesPerRowPartsAndRestoresTablesInSubqueries) {
    const RewriteContext context = new_rewrite_context();
    // The outer query knows the table as o, so per-row parts must use o. A generated subquery has
    // its own FROM orders, where o would not name that table, so o.amount turns back into
    // orders.amount inside it.
    const NameMap qualifiers{{"orders", "o"}};
    // The predicate field is left empty because pushed() does not read it; the expected text
    // stands in the assertion.
    EXPECT_EQ(pushed({"sum(orders.amount) < 1000", {"orders"}, ""}, context, qualifiers), "o.amount < 1000");
    EXPECT_EQ(pushed({"median(o.amount) > 5", {"orders"}, ""}, context, qualifiers),
              "(SELECT median(orders.amount) > 5 FROM orders)");
}

TEST(RewriterConstraintPush, Recognisers) {
    const AggregateRegistry registry = new_aggregate_registry(SqlDialect::DuckDb);
    struct Row {
        const char* expr;
        // True when some column stands outside an aggregate's argument. A column in a FILTER
        // clause counts as outside, but one within a CASE inside sum() does not.
        bool unaggregated;
        // True for an ordering comparison on count(DISTINCT ...), with the count on either side.
        // Equality does not qualify, nor does a count without DISTINCT or a quoted "count".
        bool range;
        // True when a distinct count is compared as unequal to one. Operand order, nested
        // parentheses and the spelling 1.0 make no difference.
        bool not_unique;
    };
    const std::vector<Row> rows = {
        {"sum(t.x) > 1", false, false, false},
        {"sum(t.x) > t.y", true, false, false},
        {"sum(t.x) FILTER (WHERE t.flag) > 1", true, false, false},
        {"sum(CASE WHEN t.a THEN t.x END) > 1", false, false, false},
        {"CAST(t.x AS INTEGER) IN (1)", true, false, false},
        {"count(DISTINCT t.x) > 3", false, true, false},
        {"count(DISTINCT t.x) = 1", false, false, false},
        {"(count(DISTINCT t.x) <> 1)", false, false, true},
        {"((count(DISTINCT t.x) <> 1))", false, false, true},
        {"1 <> count(DISTINCT t.x)", false, false, true},
        {"count(DISTINCT t.x) != 1.0", false, false, true},
        {"1 < count(DISTINCT t.x)", false, true, false},
        {"count(DISTINCT t.x) <= 1", false, true, false},
        {"count(t.x) > 3", false, false, false},
        {"\"count\"(DISTINCT t.x) > 3", false, false, false},
    };
    for (const Row& row : rows) {
        const vsql::ExprPtr e = parse_expr(row.expr);
        EXPECT_EQ(has_unaggregated_column(*e, false, registry), row.unaggregated) << row.expr;
        EXPECT_EQ(is_count_distinct_range_comparison(*e), row.range) << row.expr;
        EXPECT_EQ(is_not_unique_comparison(*e), row.not_unique) << row.expr;
    }
    // Names match without regard to case and come back as spelled in the list, each once although
    // a occurs twice. The c comes from c.z, which is outside any aggregate, and t is dropped
    // because it is not a listed source. The result is a, b, c even though B is met first.
    EXPECT_EQ(collect_aggregate_sources(*parse_expr("median(B.y) + max(a.x) + c.z IN (A.w) + t.q"), {"a", "b", "c"}),
              (std::vector<std::string>{"a", "b", "c"}));
}

}  // namespace
}  // namespace quorvel
