/*
 * Checks the helpers that build, rewrite and inspect SQL expressions and table references. Inputs
 * are parsed from text, passed to one helper, and compared as printed SQL, so parentheses and
 * quoting are part of what is tested. Helpers that rewrite expressions take ownership of the tree
 * and return the new one, whereas those for selects and relations change a statement in place. The
 * statement tests therefore print the whole statement after the call.
 */
#include "sql/expr_helpers.h"

#include <gtest/gtest.h>

#include "base/internal_failure.h"
#include "sql/builders.h"
#include "sql_test_support.h"

namespace quorvel {
namespace {

using testing::expect_round_trip;
using testing::first_select;
using testing::first_select_mut;
using testing::parse_expr;
using testing::parse_one;

// AND binds tighter than OR, so an OR operand must gain parentheses when it is joined; without
// them a OR b AND c OR d would group differently. A single predicate passed to conjoin_all has
// nothing to be joined with and prints unchanged.
TEST(SqlExprHelpers, AndExprAndConjoinAll) {
    EXPECT_EQ(vsql::to_sql(*and_expr(parse_expr("a = 1"), parse_expr("b = 2"))), "a = 1 AND b = 2");
    EXPECT_EQ(vsql::to_sql(*and_expr(parse_expr("a OR b"), parse_expr("c OR d"))), "(a OR b) AND (c OR d)");
    std::vector<vsql::ExprPtr> one;
    one.push_back(parse_expr("a OR b"));
    EXPECT_EQ(vsql::to_sql(*conjoin_all(std::move(one))), "a OR b");
    std::vector<vsql::ExprPtr> three;
    for (auto t : {"p1", "p2 OR q", "p3"}) three.push_back(parse_expr(t));
    auto folded = conjoin_all(std::move(three));
    EXPECT_EQ(vsql::to_sql(*folded), "p1 AND (p2 OR q) AND p3");
    // ((p1 AND p2) AND p3): the left operand is the inner AND.
    const auto* top = folded->as<vsql::BinaryExpr>();
    // The printed text looks the same for either nesting, so the tree itself is inspected.
    ASSERT_TRUE(top && top->left->is<vsql::BinaryExpr>());
    // There is no neutral result for an empty list: callers must pass at least one predicate.
    EXPECT_THROW(conjoin_all({}), InternalFailure);
}

// Each top-level conjunct is judged separately, and one that has neither a column nor a query in
// it is wrapped in materialize().
TEST(SqlExprHelpers, MaterializeConstantConjuncts) {
    struct Case {
        const char* predicate;
        const char* printed;
    };
    // In t.x > 1 AND 2 > 1 AND abs(-3) = 3 the first conjunct reads a column and stays, while the
    // other two are wrapped one by one; a function call over constants still counts as constant.
    // The doubled parentheses in the last row come from the source's own pair being kept inside
    // the call's.
    const std::vector<Case> cases = {
        {"1 >= 4", "materialize(1 >= 4)"},
        {"1 >= 4 AND CASE WHEN t.k IS NOT NULL THEN 1 ELSE 0 END >= 2",
         "materialize(1 >= 4) AND CASE WHEN t.k IS NOT NULL THEN 1 ELSE 0 END >= 2"},
        {"t.x > 1 AND 2 > 1 AND abs(-3) = 3", "t.x > 1 AND materialize(2 > 1) AND materialize(abs(-3) = 3)"},
        // a column or a query keeps the conjunct as it is; an OR is one conjunct
        {"t.x > 1 AND EXISTS (SELECT 1 FROM u)", "t.x > 1 AND EXISTS (SELECT 1 FROM u)"},
        {"(1 > 2 OR t.x > 1) AND x > 0", "(1 > 2 OR t.x > 1) AND x > 0"},
        {"(1 > 2 OR 3 > 4) AND x > 0", "materialize((1 > 2 OR 3 > 4)) AND x > 0"},
    };
    for (const Case& c : cases)
        EXPECT_EQ(vsql::to_sql(*materialize_constant_conjuncts(parse_expr(c.predicate))), c.printed) << c.predicate;
}

// The flag picks the clause, HAVING when true and WHERE when false. A missing clause is created
// and an existing one is kept as the left operand, with parentheses around an OR on either side.
TEST(SqlExprHelpers, AddSelectConjunct) {
    struct Case {
        const char* sql;
        const char* predicate;
        bool having;
        const char* printed;
    };
    const std::vector<Case> cases = {
        {"SELECT * FROM t", "p = 1", false, "SELECT * FROM t WHERE p = 1"},
        {"SELECT * FROM t WHERE a OR b", "p = 1", false, "SELECT * FROM t WHERE (a OR b) AND p = 1"},
        {"SELECT * FROM t WHERE a", "p OR q", false, "SELECT * FROM t WHERE a AND (p OR q)"},
        {"SELECT k FROM t WHERE a GROUP BY k", "sum(v) > 1", true,
         "SELECT k FROM t WHERE a GROUP BY k HAVING sum(v) > 1"},
        {"SELECT k FROM t GROUP BY k HAVING count(*) > 2", "sum(v) > 1", true,
         "SELECT k FROM t GROUP BY k HAVING count(*) > 2 AND sum(v) > 1"},
    };
    for (const auto& c : cases) {
        auto statement = parse_one(c.sql);
        // Works on the select inside the statement, which is why the whole statement is printed
        // afterwards.
        add_select_conjunct(first_select_mut(*statement), parse_expr(c.predicate), c.having);
        EXPECT_EQ(vsql::to_sql(*statement), c.printed);
        expect_round_trip(*statement);
    }
}

// The filter moves into a derived table that takes over the name the table was known by, so
// references such as o.id elsewhere in the query still resolve. Without an alias that name is the
// last part of the table name: main.orders becomes orders. The inner alias stays as well, so the
// predicate may use it.
TEST(SqlExprHelpers, WrapTableWithFilter) {
    struct Case {
        const char* sql;
        bool applied;
        const char* printed;
    };
    const std::vector<Case> cases = {
        {"SELECT * FROM orders", true, "SELECT * FROM (SELECT * FROM orders WHERE p > 1) AS orders"},
        {"SELECT * FROM orders AS o", true, "SELECT * FROM (SELECT * FROM orders AS o WHERE p > 1) AS o"},
        {"SELECT * FROM main.orders", true, "SELECT * FROM (SELECT * FROM main.orders WHERE p > 1) AS orders"},
        // Quoted names and aliases keep their exact spelling.
        {"SELECT * FROM \"Orders\"", true, "SELECT * FROM (SELECT * FROM \"Orders\" WHERE p > 1) AS \"Orders\""},
        {"SELECT * FROM s.\"My Orders\"", true,
         "SELECT * FROM (SELECT * FROM s.\"My Orders\" WHERE p > 1) AS \"My Orders\""},
        {"SELECT * FROM orders AS \"O\"", true, "SELECT * FROM (SELECT * FROM orders AS \"O\" WHERE p > 1) AS \"O\""},
        {"SELECT * FROM (SELECT 1) AS d", false, "SELECT * FROM (SELECT 1) AS d"},
        {"SELECT * FROM (a JOIN b ON a.k = b.k)", false, "SELECT * FROM (a JOIN b ON a.k = b.k)"},
        {"SELECT * FROM UNNEST([1, 2]) AS u", false, "SELECT * FROM UNNEST([1, 2]) AS u"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.sql);
        auto statement = parse_one(c.sql);
        // A reference to the owning pointer in the FROM list, because the helper replaces the node
        // that this slot holds.
        auto& relation = first_select_mut(*statement).from[0].relation;
        auto wrapped = wrap_table_with_filter(relation, parse_expr("p > 1"));
        // A relation that cannot be wrapped, such as a derived table, a parenthesised join or
        // UNNEST, is not an error: the result is ok with applied set to false and the statement
        // untouched.
        ASSERT_TRUE(wrapped.ok());
        EXPECT_EQ(wrapped->applied, c.applied);
        // A predicate that was not applied comes back to the caller.
        EXPECT_EQ(wrapped->predicate != nullptr, !c.applied);
        if (!c.applied) {
            EXPECT_EQ(vsql::to_sql(*wrapped->predicate), "p > 1");
        }
        EXPECT_EQ(vsql::to_sql(*statement), c.printed);
        expect_round_trip(*statement);
    }
}

TEST(SqlExprHelpers, WrapTableWithoutNameFails) {
    // A default-built table has no name parts, so there is nothing from which to derive the outer
    // alias.
    vsql::RelationPtr relation = std::make_unique<vsql::NamedTable>();
    auto wrapped = wrap_table_with_filter(relation, parse_expr("p"));
    ASSERT_FALSE(wrapped.ok());
    EXPECT_EQ(display_rewrite_error(wrapped.error()), "unsupported query form: table without name");
    EXPECT_EQ(error_kind_text(wrapped.error()), "unsupported_statement");
    // After the error the caller's pointer must still hold the original node, not a moved-from
    // null.
    EXPECT_TRUE(relation->is<vsql::NamedTable>());
}

// The two results differ in form: the name is printed SQL with its quotes, "S".orders, and the
// alias is the bare text O without them. A table without an alias gives an empty second member,
// and a derived table gives no result at all, even though it has the alias d.
TEST(SqlExprHelpers, TableFactorNameAndAlias) {
    auto s = parse_one("SELECT * FROM \"S\".orders AS \"O\", t, (SELECT 1) AS d");
    const auto& from = first_select(*s).from;
    auto first = table_factor_name_and_alias(*from[0].relation);
    ASSERT_TRUE(first);
    EXPECT_EQ(first->first, "\"S\".orders");
    EXPECT_EQ(first->second, "O");
    auto second = table_factor_name_and_alias(*from[1].relation);
    ASSERT_TRUE(second);
    EXPECT_EQ(second->first, "t");
    EXPECT_FALSE(second->second);
    EXPECT_FALSE(table_factor_name_and_alias(*from[2].relation));
}

TEST(SqlExprHelpers, FirstFunctionArg) {
    struct Case {
        const char* call;
        const char* first;  // nullptr: absent
    };
    // A wildcard is not an expression and counts as absent, with or without a qualifier. DISTINCT
    // and FILTER do not affect the answer, and a named argument yields its value, so f(n := 3, m
    // := 4) gives 3.
    const std::vector<Case> cases = {
        {"count(*)", nullptr},       {"count(t.*)", nullptr},     {"count(DISTINCT x)", "x"},
        {"f()", nullptr},   {"sum(a + 1, b)", "a + 1"},
        {"f(n := 3, m := 4)", "3"},  {"sum(x) FILTER (WHERE y)", "x"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.call);
        auto e = parse_expr(c.call);
        ASSERT_TRUE(e);
        const auto* call = e->as<vsql::FunctionCall>();
        ASSERT_TRUE(call);
        auto arg = first_function_arg(*call);
        if (c.first == nullptr) {
            EXPECT_FALSE(arg);
        } else {
            ASSERT_TRUE(arg);
            EXPECT_EQ(vsql::to_sql(*arg), c.first);
        }
    }
}

// The kind of the argument list decides, not the contents of args.
TEST(SqlExprHelpers, FirstFunctionArgNeedsAnArgumentList) {
    auto call = function_call("f", {});
    auto& f = *call->as<vsql::FunctionCall>();
    f.args_kind = vsql::FunctionArgs::None;
    EXPECT_FALSE(first_function_arg(f));
    f.args_kind = vsql::FunctionArgs::Subquery;
    // Now args does hold an expression, yet the result must stay empty because the kind says
    // subquery.
    f.args.push_back(vsql::FunctionArg{std::nullopt, vsql::ArgNameOperator::None, parse_expr("x")});
    EXPECT_FALSE(first_function_arg(f));
}

// A constraint text that does not parse fails every row: FALSE, never TRUE.
TEST(SqlExprHelpers, ParseConstraintFailsClosed) {
    EXPECT_EQ(vsql::to_sql(*parse_constraint_or_true("sum(t.v) > 10")), "sum(t.v) > 10");
    // The text has to be one complete expression with a value of its own: a wildcard is refused,
    // and so is anything left over after the expression, as in 1; SELECT 2.
    for (const char* bad : {"", "sum(", "*", "t.*", "1; SELECT 2", ")"})
        EXPECT_EQ(vsql::to_sql(*parse_constraint_or_true(bad)), "FALSE") << bad;
}

// The qualifier must match exactly as the unquoted t, so T.a and "t".a are refused. Bare columns
// and constants pass, while names of three parts fail even when t is among them.
TEST(SqlExprHelpers, QualifiedOnlyAs) {
    struct Case {
        const char* expr;
        bool only;
    };
    const std::vector<Case> cases = {
        {"t.a > 1 AND t.b IS NOT NULL", true},
        {"a > 1", true},
        {"1 = 1", true},
        {"coalesce(t.a, t.b) > 0", true},
        {"T.a > 1", false},
        {"\"t\".a > 1", false},
        {"s.a > 1", false},
        {"t.a = s.a", false},
        {"x.t.a > 1", false},
        {"t.a.b > 1", false},
        // Queries are not looked into: their columns are their own.
        {"t.a IN (SELECT s.b FROM s)", true},
    };
    for (const Case& c : cases) EXPECT_EQ(qualified_only_as(*parse_expr(c.expr), "t"), c.only) << c.expr;
}

// Unlike the check above, the qualifier is matched without regard to case or quotes: "T" strips
// t.a, T.b and "T".a alike. Only the last part is kept, so t.x.c becomes c.
TEST(SqlExprHelpers, UnqualifyColumns) {
    struct Case {
        const char* expr;
        const char* printed;
    };
    // Not every kind of expression is entered. IN, CAST, BETWEEN, LIKE, IS DISTINCT FROM and
    // EXISTS keep their qualifiers, and for a window function the argument changes but PARTITION
    // BY t.b does not. Callers cannot count on every qualifier being gone.
    const std::vector<Case> cases = {
        {"t.a + T.b", "a + b"},
        {"s.a", "s.a"},
        {"t.x.c = 1", "c = 1"},
        {"coalesce(t.a, 0)", "coalesce(a, 0)"},
        {"sum(t.a) FILTER (WHERE t.b > 0)", "sum(a) FILTER (WHERE b > 0)"},
        {"NOT (t.a IS NULL) AND t.b IS NOT TRUE", "NOT (a IS NULL) AND b IS NOT TRUE"},
        {"CASE t.k WHEN t.a THEN t.b ELSE t.c END", "CASE k WHEN a THEN b ELSE c END"},
        {"\"T\".a", "a"},
        {"tt.a + ta.b", "tt.a + ta.b"},
        {"t.a IN (1, 2)", "t.a IN (1, 2)"},
        {"CAST(t.a AS INTEGER)", "CAST(t.a AS INTEGER)"},
        {"t.a BETWEEN 1 AND t.b", "t.a BETWEEN 1 AND t.b"},
        {"t.a LIKE 'x%'", "t.a LIKE 'x%'"},
        {"t.a IS DISTINCT FROM t.b", "t.a IS DISTINCT FROM t.b"},
        {"EXISTS (SELECT t.a FROM u)", "EXISTS (SELECT t.a FROM u)"},
        {"sum(t.a) OVER (PARTITION BY t.b)", "sum(a) OVER (PARTITION BY t.b)"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.expr);
        auto out = unqualify_columns(parse_expr(c.expr), "T");
        ASSERT_TRUE(out);
        EXPECT_EQ(vsql::to_sql(*out), c.printed);
    }
    // The kept last part keeps its quote style.
    auto quoted = unqualify_columns(parse_expr("t.\"Amount\""), "t");
    // A single remaining part becomes a plain Identifier, not a compound name with one part.
    ASSERT_TRUE(quoted->is<vsql::Identifier>());
    EXPECT_EQ(vsql::to_sql(*quoted), "\"Amount\"");
    // Long chains do not exhaust the stack.
    std::string chain = "t.a";
    // Addition groups to the left, so this builds a tree about 20000 levels deep, where a walk
    // that recursed per level would need as many stack frames.
    for (int i = 0; i < 20000; ++i) chain += " + t.a";
    auto parsed = parse_expr(chain);
    ASSERT_TRUE(parsed);
    auto long_out = unqualify_columns(std::move(parsed), "t");
    // Nine characters cover the first three terms, which is enough to show that the rewrite took
    // place.
    EXPECT_EQ(vsql::to_sql(*long_out).substr(0, 9), "a + a + a");
}

}  // namespace
}  // namespace quorvel
