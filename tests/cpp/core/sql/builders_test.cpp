/*
 * Builds SQL trees through the builder functions, prints them and compares the text, then has the
 * printed text checked by parsing it again. Expressions and projection items are first wrapped in
 * a bare SELECT, because that check takes whole statements. The case tables hold functions rather
 * than finished trees, so each tree is built inside its own trace and can be moved into the
 * wrapper. Text is compared before that move, as the tree is gone afterwards. Edge cases that
 * printed text can't show, such as null results, the number of name parts and separate copies of a
 * condition, are tested on the trees directly.
 */
#include "sql/builders.h"

#include <gtest/gtest.h>

#include <functional>
#include <limits>

#include "base/internal_failure.h"
#include "sql_test_support.h"

namespace quorvel {
namespace {

using testing::expect_round_trip;
using testing::expect_stable_print;
using testing::parse_expr;

// Parses any expression, not just a name: the cases also pass texts such as "a OR b" and "NOT a".
vsql::ExprPtr id(std::string_view name) { return parse_expr(name); }

// Takes texts and parses them here, since the elements of an initializer list are const and
// finished trees could not be moved out of one.
std::vector<vsql::ExprPtr> exprs(std::initializer_list<std::string_view> texts) {
    std::vector<vsql::ExprPtr> out;
    for (auto t : texts) out.push_back(parse_expr(t));
    return out;
}

// Takes over the expression and makes it the sole item of a SELECT without FROM, WHERE or GROUP
// BY.
vsql::StatementPtr select_of(vsql::ExprPtr e) {
    std::vector<vsql::SelectItem> items;
    items.push_back(unnamed_item(std::move(e)));
    return query_statement(select_query(build_select(std::move(items), {}, nullptr, {})));
}

vsql::StatementPtr select_item_of(vsql::SelectItem item) {
    std::vector<vsql::SelectItem> items;
    items.push_back(std::move(item));
    return query_statement(select_query(build_select(std::move(items), {}, nullptr, {})));
}

// Takes a whole FROM item, so the joins it carries are kept; the overload below is for a lone
// relation.
vsql::StatementPtr select_star_from(vsql::FromItem item) {
    std::vector<vsql::SelectItem> items;
    items.push_back(unnamed_item(parse_expr("*")));
    std::vector<vsql::FromItem> from;
    from.push_back(std::move(item));
    return query_statement(select_query(build_select(std::move(items), std::move(from), nullptr, {})));
}

// Wraps the relation in an item without joins and passes it on.
vsql::StatementPtr select_star_from(vsql::RelationPtr relation) {
    vsql::FromItem item;
    item.relation = std::move(relation);
    return select_star_from(std::move(item));
}

struct ExprCase {
    const char* label;
    std::function<vsql::ExprPtr()> build;
    const char* printed;
    bool exact_tree = true;  // false where a dotted text sits in one identifier
};

TEST(SqlBuilders, ExpressionsPrintAndReparse) {
    // binary_op adds no parentheses: a OR b put before AND c prints as a OR b AND c, which reads
    // back as a OR (b AND c), so that case can't ask for the same tree. and_all does group an OR
    // operand, but only when there is something to join: alone, a OR b stays as it is. In the kill
    // cases a condition with an operator is put in parentheses before IS NOT TRUE, while a column,
    // a call or a literal is not, and one already in parentheses gets no second pair.
    const std::vector<ExprCase> cases = {
        {"compound", [] { return compound_identifier("t", "amount"); }, "t.amount"},
        {"compound dotted relation", [] { return compound_identifier("main.orders", "amount"); },
         "main.orders.amount", false},
        {"compound quoted parts", [] { return compound_identifier("o x", "a\"b"); }, "\"o x\".\"a\"\"b\""},
        {"compare >=", [] { return compare_identifier("n", ">=", number_literal(3)); }, "n >= 3"},
        {"compare !=", [] { return compare_identifier("n", "!=", number_literal(3)); }, "n <> 3"},
        {"compare <", [] { return compare_identifier("n", "<", number_literal(3)); }, "n < 3"},
        {"compare whole name", [] { return compare_identifier("t.n", "=", number_literal(3)); }, "t.n = 3", false},
        {"binary op as handed in",
         [] { return binary_op(id("a OR b"), vsql::BinaryOperator::And, id("c")); }, "a OR b AND c", false},
        {"and of three", [] { return and_all(exprs({"a = 1", "b = 2", "c = 3"})); }, "a = 1 AND b = 2 AND c = 3"},
        {"and groups OR operands", [] { return and_all(exprs({"a OR b", "c"})); }, "(a OR b) AND c"},
        {"and groups right OR", [] { return and_all(exprs({"c", "a OR b", "d"})); }, "c AND (a OR b) AND d"},
        {"and of one", [] { return and_all(exprs({"a OR b"})); }, "a OR b"},
        {"is not null", [] { return is_not_null(compound_identifier("t", "c")); }, "t.c IS NOT NULL"},
        {"number zero", [] { return number_literal(0); }, "0"},
        {"number", [] { return number_literal(1234567); }, "1234567"},
        {"array", [] { return array_of(id("x")); }, "[x]"},
        {"case", [] { return case_when(id("c"), number_literal(1), number_literal(0)); },
         "CASE WHEN c THEN 1 ELSE 0 END"},
        {"call without args", [] { return function_call("quorvel_kill", {}); }, "quorvel_kill()"},
        {"call", [] { return function_call("coalesce", exprs({"a", "0"})); }, "coalesce(a, 0)"},
        {"call distinct", [] { return function_call_with_arg("count", compound_identifier("t", "c")); },
         "count(DISTINCT t.c)"},
        {"max", [] { return max_of_column("t", "c"); }, "max(t.c)"},
        {"min", [] { return min_of_column("t", "c"); }, "min(t.c)"},
        {"count equals one", [] { return count_column_equals_one("t", "c"); }, "count(DISTINCT t.c) = 1"},
        {"scalar subquery", [] { return scalar_subquery(max_of_column("t", "c"), "t"); }, "(SELECT max(t.c) FROM t)"},
        {"kill of comparison", [] { return build_kill_call(id("a > 1")); },
         "a > 1 OR CASE WHEN (a > 1) IS NOT TRUE THEN quorvel_kill() ELSE TRUE END"},
        {"kill of AND", [] { return build_kill_call(id("a AND b")); },
         "a AND b OR CASE WHEN (a AND b) IS NOT TRUE THEN quorvel_kill() ELSE TRUE END"},
        {"kill of OR", [] { return build_kill_call(id("a OR b")); },
         "a OR b OR CASE WHEN (a OR b) IS NOT TRUE THEN quorvel_kill() ELSE TRUE END"},
        {"kill of column", [] { return build_kill_call(id("t.ok")); },
         "t.ok OR CASE WHEN t.ok IS NOT TRUE THEN quorvel_kill() ELSE TRUE END"},
        {"kill of call", [] { return build_kill_call(id("f(x)")); },
         "f(x) OR CASE WHEN f(x) IS NOT TRUE THEN quorvel_kill() ELSE TRUE END"},
        {"kill of literal", [] { return build_kill_call(id("false")); },
         "FALSE OR CASE WHEN FALSE IS NOT TRUE THEN quorvel_kill() ELSE TRUE END"},
        {"kill of parenthesised", [] { return build_kill_call(id("(a OR b)")); },
         "(a OR b) OR CASE WHEN (a OR b) IS NOT TRUE THEN quorvel_kill() ELSE TRUE END"},
        {"kill of NOT", [] { return build_kill_call(id("NOT a")); },
         "NOT a OR CASE WHEN (NOT a) IS NOT TRUE THEN quorvel_kill() ELSE TRUE END"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.label);
        auto built = c.build();
        // Some builders give null for input they refuse, so this has to stand before the tree is
        // printed.
        ASSERT_TRUE(built);
        // Has to come before the next statement, which moves the tree away.
        EXPECT_EQ(vsql::to_sql(*built), c.printed);
        auto statement = select_of(std::move(built));
        // A name such as main.orders held in one part reads back as two, so the tree changes
        // though the text does not. Those cases are held to a stable text only.
        if (c.exact_tree)
            expect_round_trip(*statement);
        else
            expect_stable_print(*statement);
    }
}

TEST(SqlBuilders, OperatorAndListEdges) {
    // The operator text has to match exactly: "==" and " =" with a blank are refused, and so is
    // "<>", although "!=" is accepted and prints as <>. A refusal is a null pointer, which a
    // caller has to test for.
    for (const char* op : {"<>", "==", " =", "= ", "", "=>", "LIKE"})
        EXPECT_EQ(compare_identifier("n", op, number_literal(1)), nullptr) << op;
    // There is no neutral TRUE for an empty list; the result is null, which build_select takes as
    // no WHERE.
    EXPECT_EQ(and_all({}), nullptr);
    // With one operand there is nothing to join, so the comparison itself comes back.
    auto single = and_all(exprs({"a = 1"}));
    EXPECT_TRUE(single->is<vsql::BinaryExpr>());
    // The builders keep dotted texts in one identifier part.
    auto compound = compound_identifier("main.orders", "amount");
    // Two parts, not three: the dot inside main.orders is not taken as a separator.
    ASSERT_EQ(compound->as<vsql::CompoundIdentifier>()->parts.size(), 2u);
    EXPECT_EQ(compound->as<vsql::CompoundIdentifier>()->parts[0].value, "main.orders");
    // The same holds for object names, so a caller with a qualified name gets one part whose text
    // contains the dot.
    EXPECT_EQ(object_name("a.b").parts.size(), 1u);
}

TEST(SqlBuilders, NegativeNumbersKeepTheirSign) {
    // The smallest value has no positive counterpart in 64 bits, so code that negated it to print
    // the digits would overflow.
    auto lit = number_literal(std::numeric_limits<std::int64_t>::min());
    ASSERT_TRUE(lit->is<vsql::Literal>());
    // The sign is part of the literal's text, with no negation node around it.
    EXPECT_EQ(lit->as<vsql::Literal>()->value, "-9223372036854775808");
    EXPECT_EQ(vsql::to_sql(*lit), "-9223372036854775808");
    EXPECT_EQ(vsql::to_sql(*number_literal(-42)), "-42");
    // The text reads back as the negation of the same digits.
    auto reparsed = parse_expr(vsql::to_sql(*number_literal(-42)));
    ASSERT_TRUE(reparsed);
    // Compared with a parsed -42 and not with the built literal, because the parser gives a
    // negation of 42 where the builder gives one signed literal.
    EXPECT_TRUE(vsql::equal(*reparsed, *parse_expr("-42")));
}

TEST(SqlBuilders, KillCallCopiesTheCondition) {
    // The tree is condition OR CASE, where the CASE calls the kill function if the condition IS
    // NOT TRUE. That test holds for false and for NULL, so a condition of NULL leads to the call
    // as well.
    auto kill = build_kill_call(id("a > 1"));
    const auto& top = *kill->as<vsql::BinaryExpr>();
    EXPECT_EQ(top.op, vsql::BinaryOperator::Or);
    const auto& guard = *top.right->as<vsql::CaseExpr>();
    // Has to hold before the first branch is indexed.
    ASSERT_EQ(guard.whens.size(), 1u);
    const auto* test = guard.whens[0].condition->as<vsql::IsExpr>();
    ASSERT_TRUE(test);
    EXPECT_EQ(test->test, vsql::IsKind::NotTrue);
    // The condition is used on both sides of the OR, and each place needs a node of its own; with
    // a shared one, a change to the left side would also change the guard.
    EXPECT_NE(test->operand.get(), top.left.get());
}

// Has no exact_tree member, unlike the other case types: each projection item has to read back as
// the same tree.
struct ItemCase {
    const char* label;
    std::function<vsql::SelectItem()> build;
    const char* printed;
};

TEST(SqlBuilders, ProjectionItemsQuoteAliasesThatAreNoNames) {
    // An alias that can't stand as a bare name is quoted, and a quote inside it is doubled: a"b
    // becomes "a""b". Sanitizing doesn't always spare the quotes: count(*) turns into count_*,
    // whose star still needs them, while SUM(t.Amount) turns into sum_t_amount and needs none.
    const std::vector<ItemCase> cases = {
        {"plain alias", [] { return expr_with_alias(id("x"), "total"); }, "x AS total"},
        {"alias with blank", [] { return expr_with_alias(id("x"), "o x"); }, "x AS \"o x\""},
        {"alias with quote", [] { return expr_with_alias(id("x"), "a\"b"); }, "x AS \"a\"\"b\""},
        {"alias with digit first", [] { return expr_with_alias(id("x"), "1x"); }, "x AS \"1x\""},
        {"empty alias", [] { return expr_with_alias(id("x"), ""); }, "x AS \"\""},
        {"sanitized star", [] { return expr_with_alias(id("x"), sanitize_identifier("count(*)")); },
         "x AS \"count_*\""},
        {"sanitized name", [] { return expr_with_alias(id("x"), sanitize_identifier("SUM(t.Amount)")); },
         "x AS sum_t_amount"},
        {"hidden column", [] { return expr_with_alias(id("x"), filter_column_name("p1")); },
         "x AS __quorvel_filter_p1"},
        {"column with alias", [] { return column_with_alias("t", "c", "t_c"); }, "t.c AS t_c"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.label);
        auto item = c.build();
        EXPECT_EQ(vsql::to_sql(item), c.printed);
        // Moves the item away, so it follows the comparison of its text.
        expect_round_trip(*select_item_of(std::move(item)));
    }
}

struct StatementCase {
    const char* label;
    std::function<vsql::StatementPtr()> build;
    const char* printed;
    bool exact_tree = true;
};

TEST(SqlBuilders, RelationsAndQueriesPrintAndReparse) {
    // The dotted table name again sits in one part and asks for a stable text only. An empty key
    // list gives a CROSS JOIN, and two keys give two equalities joined with AND.
    const std::vector<StatementCase> cases = {
        {"table", [] { return select_star_from(table_factor("orders")); }, "SELECT * FROM orders"},
        {"dotted table text", [] { return select_star_from(table_factor("main.orders")); },
         "SELECT * FROM main.orders", false},
        {"quoted table text", [] { return select_star_from(table_factor("my table")); },
         "SELECT * FROM \"my table\""},
        {"filtered derived table keeps inner alias",
         [] {
             auto inner = testing::parse_one("SELECT * FROM orders AS o");
             // Refers into the parsed statement so that its relation can be taken out. That
             // statement is left without one and is dropped when the function returns.
             auto& from = testing::first_select_mut(*inner).from;
             // The filter uses the alias o, which exists only inside the derived table; outside,
             // the rows are known as w.
             return select_star_from(filtered_derived_table(std::move(from[0].relation), id("o.v > 1"), "w"));
         },
         "SELECT * FROM (SELECT * FROM orders AS o WHERE o.v > 1) AS w"},
        {"cross join", [] { return select_star_from(build_join_on_keys("a", "b", {})); },
         "SELECT * FROM a CROSS JOIN b"},
        {"join on one key", [] { return select_star_from(build_join_on_keys("a", "b", {"k"})); },
         "SELECT * FROM a JOIN b ON a.k = b.k"},
        {"join on two keys", [] { return select_star_from(build_join_on_keys("a", "b", {"k1", "k2"})); },
         "SELECT * FROM a JOIN b ON a.k1 = b.k1 AND a.k2 = b.k2"},
        {"select with every part",
         [] {
             std::vector<vsql::SelectItem> items;
             items.push_back(unnamed_item(id("k")));
             items.push_back(expr_with_alias(function_call("sum", exprs({"v"})), "total"));
             // Made with one element so that from[0] exists for the next line.
             std::vector<vsql::FromItem> from(1);
             from[0].relation = table_factor("t");
             return query_statement(
                 select_query(build_select(std::move(items), std::move(from), id("v > 0"), exprs({"k"}))));
         },
         "SELECT k, sum(v) AS total FROM t WHERE v > 0 GROUP BY k"},
        {"ctes",
         [] {
             std::vector<vsql::Cte> ctes;
             // Starts with an empty SELECT as a placeholder; its query is replaced by the parsed
             // SELECT 1 two lines below.
             ctes.push_back(build_cte("c1", select_query(build_select({}, {}, nullptr, {}))));
             auto inner = testing::parse_one("SELECT 1");
             ctes[0].query = std::move(inner->as<vsql::QueryStatement>()->query);
             // Added after c1 because it reads from it, and the list order is the order printed in
             // WITH.
             ctes.push_back(build_cte("c2", std::move(testing::parse_one("SELECT * FROM c1")
                                                      ->as<vsql::QueryStatement>()
                                                      ->query)));
             // Only the body of this query is taken, as the builder makes the query around it and
             // puts the CTEs there.
             auto body = testing::parse_one("SELECT * FROM c2");
             return query_statement(
                 query_with_ctes(std::move(ctes), std::move(body->as<vsql::QueryStatement>()->query->body)));
         },
         "WITH c1 AS (SELECT 1), c2 AS (SELECT * FROM c1) SELECT * FROM c2"},
        {"partial push join",
         [] {
             // Both queries return k, since the builder joins them on it. The names base_query and
             // policy_eval come from the builder, and selecting base_query.* keeps the columns of
             // the second query out of the result.
             auto base = testing::parse_one("SELECT k, v FROM t");
             auto eval = testing::parse_one("SELECT k FROM t GROUP BY k HAVING sum(v) > 10");
             return query_statement(build_partial_push_join(std::move(base->as<vsql::QueryStatement>()->query),
                                                            std::move(eval->as<vsql::QueryStatement>()->query),
                                                            {"k"}));
         },
         "WITH base_query AS (SELECT k, v FROM t), policy_eval AS (SELECT k FROM t GROUP BY k HAVING sum(v) > 10) "
         "SELECT base_query.* FROM base_query JOIN policy_eval ON base_query.k = policy_eval.k"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.label);
        auto statement = c.build();
        EXPECT_EQ(vsql::to_sql(*statement), c.printed);
        if (c.exact_tree)
            expect_round_trip(*statement);
        else
            expect_stable_print(*statement);
    }
}

TEST(SqlBuilders, NameTexts) {
    EXPECT_EQ(underscore_join("a", "b"), "a_b");
    // Empty parts are not skipped: the separator is written regardless.
    EXPECT_EQ(underscore_join("", ""), "_");
    EXPECT_EQ(filter_column_name("x"), "__quorvel_filter_x");
    // Sixty characters, ten over the limit of fifty.
    const std::string letters60(60, 'a');
    const std::string digit60 = "1" + std::string(59, 'b');
    // Blanks, dots and parentheses become underscores, runs of them shrink to one, and those at
    // the ends go: SUM(t.Amount) gives sum_t_amount. Quotes are removed only as a pair around the
    // text. A result that doesn't begin with an ASCII letter gets the prefix expr_, and an empty
    // one is just expr. The prefix counts toward the limit: expr_1 has 6 characters, so 44 of the
    // 59 letters b remain. An inner tab stays, while blank space at the ends is trimmed, the wide
    // U+3000 included.
    const std::vector<std::pair<std::string, std::string>> cases = {
        {"SUM(t.Amount)", "sum_t_amount"},
        {"count(*)", "count_*"},
        {"'quoted'", "quoted"},
        {"'it''s'", "it''s"},
        {"'", "expr_'"},
        {"1x", "expr_1x"},
        {"", "expr"},
        {"   ", "expr"},
        {"___", "expr"},
        {" \t\u3000a b\u3000", "a_b"},
        {"a\tb", "a\tb"},
        {"x > 1", "x_>_1"},
        {"__a__b__", "a_b"},
        {"\"Q\"", "expr_\"q\""},
        {"Ärger", "expr_Ärger"},
        {letters60, std::string(50, 'a')},
        {digit60, "expr_1" + std::string(44, 'b')},
    };
    for (const auto& [in, out] : cases) {
        EXPECT_EQ(sanitize_identifier(in), out) << in;
    }
    // Fifty characters, not fifty bytes.
    std::string umlauts;
    // Each of these letters takes two bytes in UTF-8, so the text has 60 characters but 120 bytes.
    for (int i = 0; i < 60; ++i) umlauts += "ä";
    // The leading a keeps the prefix expr_ away, which would otherwise use up five of the fifty.
    const std::string kept = sanitize_identifier("a" + umlauts);
    std::string expected = "a";
    // One a and 49 umlauts make fifty characters in 99 bytes; a cut at fifty bytes would leave a
    // broken letter at the end.
    for (int i = 0; i < 49; ++i) expected += "ä";
    EXPECT_EQ(kept, expected);
}

}  // namespace
}  // namespace quorvel
