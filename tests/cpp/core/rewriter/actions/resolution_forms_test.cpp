// The SQL forms of the wraps that carry out KILL, UDF and RELATION UDF
// actions, the ORDER BY repair after them and the projection helpers they
// are built on.
#include <gtest/gtest.h>

#include <optional>
#include <string>
#include <vector>

#include "base/errors.h"
#include "catalog/catalog.h"
#include "catalog/catalog_snapshot.h"
#include "planner/planner.h"
#include "rewriter/predicates/order_by_rebinding.h"
#include "rewriter/predicates/projection_aliases.h"
#include "rewriter/predicates/projection_helpers.h"
#include "rewriter/actions/resolution_rewrites.h"
#include "sql/builders.h"
#include "sql/function_names.h"
#include "sql/parsing.h"
#include "sql_test_support.h"
#include "vsql/printer.h"
#include "vsql/tree.h"

namespace quorvel {
namespace {

using testing::parse_expr;
using testing::parse_one;

// A statement and what a form makes of it.
struct QueryCase {
    // Parsed by parse_query in most tables, by parse_select or with the ClickHouse dialect in
    // others, so a row has to suit the helper its test uses.
    const char* query;
    const char* expected;
};

// A null statement from parse_one comes back as a null query. Otherwise the query is moved out of
// its statement, which is destroyed on return.
vsql::QueryPtr parse_query(std::string_view sql) {
    vsql::StatementPtr statement = parse_one(sql);
    if (!statement) return nullptr;
    return std::move(statement->as<vsql::QueryStatement>()->query);
}

// The body is cast to Select without a check, so the text must parse and must be a plain SELECT,
// not a UNION. Clauses held by the query rather than by the SELECT, such as ORDER BY, are dropped,
// because only the body leaves this function.
std::unique_ptr<vsql::Select> parse_select(std::string_view sql) {
    vsql::QueryPtr query = parse_query(sql);
    // The release hands the body over to the new pointer; without it the Select would be destroyed
    // together with the query at the end of this function.
    return std::unique_ptr<vsql::Select>(static_cast<vsql::Select*>(query->body.release()));
}

// The text of the replacing SELECT, or the refusal's display text.
std::string tuple_form(std::string_view select, std::string_view predicate, std::string_view function) {
    // The predicate is the condition a row must meet to pass, and the rewrite puts it into the
    // SELECT as a flag column. Both trees are built anew for each call and handed over, so no row
    // of a table can see changes made by another.
    auto result = rewrite_tuple_udf_resolution(parse_select(select), parse_expr(predicate), function);
    // The prefix keeps a refusal apart from SQL, so one expected string can describe either
    // outcome.
    if (!result) return "error: " + display_rewrite_error(result.error());
    return vsql::to_sql(*result.value());
}

// Unlike tuple_form, which passes the predicate on as it stands, this hands over its reverse:
// violation_predicate turns P into (P) IS NOT TRUE, so the flag in the expected SQL is true for a
// row that fails. It also takes a whole query, since CTEs, ORDER BY and LIMIT matter to this form.
std::string relation_form(std::string_view query, std::string_view predicate, std::string_view function) {
    std::vector<vsql::ExprPtr> predicates;
    predicates.push_back(parse_expr(predicate));
    auto result = rewrite_relation_udf_resolution(parse_query(query), violation_predicate(std::move(predicates)),
                                                  function, SqlDialect::DuckDb);
    if (!result) return "error: " + display_rewrite_error(result.error());
    return vsql::to_sql(*result.value());
}

// The CTE computes the outputs and a flag per row, and the outer WHERE keeps a row whose flag is
// true. For t.x = 5 the flag is true and the row is returned. For t.x = 0 it is false and for a
// null t.x it is null; both satisfy IS NOT TRUE, so quorvel_kill() is called. The CASE keeps the
// call away from passing rows, which the OR alone would not promise, as SQL does not fix the order
// of its operands.
TEST(ResolutionForms, KillWrap) {
    struct Row {
        const char* select;
        const char* predicate;
        const char* expected;
    };
    // Free names are found by counting up from _2. With outputs __quorvel_policy_pass and
    // __quorvel_policy_pass_2 both present, the flag becomes __quorvel_policy_pass_3, while the
    // wrap, whose name is taken once, becomes __quorvel_kill_2. The CTE moves in the same way: T1
    // blocks t1, the subquery's t1_2 blocks the next, so t1_3 is used. A relation written with a
    // schema, as main.t1, blocks nothing.
    const std::vector<Row> rows = {
        {"SELECT a, b FROM t", "t.x > 0",
         "SELECT * FROM (WITH t1 AS (SELECT a, b, t.x > 0 AS __quorvel_policy_pass FROM t) "
         "SELECT t1.a, t1.b FROM t1 WHERE t1.__quorvel_policy_pass OR CASE WHEN t1.__quorvel_policy_pass "
         "IS NOT TRUE THEN quorvel_kill() ELSE TRUE END) AS __quorvel_kill"},
        // computed items get aliases, qualified columns read by their last part
        {"SELECT o.id, amount * 2 FROM orders o WHERE o.id > 3", "o.amount < 100",
         "SELECT * FROM (WITH t1 AS (SELECT o.id, amount * 2 AS \"amount_*_2\", o.amount < 100 AS "
         "__quorvel_policy_pass FROM orders AS o WHERE o.id > 3) SELECT t1.id, t1.\"amount_*_2\" FROM t1 WHERE "
         "t1.__quorvel_policy_pass OR CASE WHEN t1.__quorvel_policy_pass IS NOT TRUE THEN quorvel_kill() "
         "ELSE TRUE END) AS __quorvel_kill"},
        // quoted names keep their quotes
        {"SELECT a, \"My Col\" FROM t", "t.x > 0",
         "SELECT * FROM (WITH t1 AS (SELECT a, \"My Col\", t.x > 0 AS __quorvel_policy_pass FROM t) "
         "SELECT t1.a, t1.\"My Col\" FROM t1 WHERE t1.__quorvel_policy_pass OR CASE WHEN t1.__quorvel_policy_pass "
         "IS NOT TRUE THEN quorvel_kill() ELSE TRUE END) AS __quorvel_kill"},
        // the wrap reads its columns back by name: a wildcard's columns would
        // be lost, and of two columns named alike one read twice
        {"SELECT *, \"My Col\" FROM t", "t.x > 0",
         "error: unsupported query form: the KILL check of a SELECT whose projection has a wildcard beside "
         "named columns is not supported yet"},
        {"SELECT t.*, a FROM t", "t.x > 0",
         "error: unsupported query form: the KILL check of a SELECT whose projection has a wildcard beside "
         "named columns is not supported yet"},
        {"SELECT a.x, c.X FROM a JOIN c ON a.id = c.id", "a.x > 0",
         "error: unsupported query form: the KILL check of a SELECT with two output columns named X is not "
         "supported yet"},

        // grouping stays inside t1, the predicate is computed per group
        {"SELECT k, sum(v) FROM t GROUP BY k", "sum(t.v) > 10",
         "SELECT * FROM (WITH t1 AS (SELECT k, sum(v) AS sum_v, sum(t.v) > 10 AS __quorvel_policy_pass FROM t "
         "GROUP BY k) SELECT t1.k, t1.sum_v FROM t1 WHERE t1.__quorvel_policy_pass OR CASE WHEN "
         "t1.__quorvel_policy_pass IS NOT TRUE THEN quorvel_kill() ELSE TRUE END) AS __quorvel_kill"},
        {"SELECT * FROM t", "t.x > 0",
         "error: unsupported query form: the KILL check requires a non-empty SELECT projection"},
        // an output named as the pass column or the wrap, in any case: they
        // take the next names no output has
        {"SELECT a AS __QUORVEL_POLICY_PASS FROM t", "t.x > 0",
         "SELECT * FROM (WITH t1 AS (SELECT a AS __QUORVEL_POLICY_PASS, t.x > 0 AS __quorvel_policy_pass_2 FROM t) "
         "SELECT t1.__QUORVEL_POLICY_PASS FROM t1 WHERE t1.__quorvel_policy_pass_2 OR CASE WHEN "
         "t1.__quorvel_policy_pass_2 IS NOT TRUE THEN quorvel_kill() ELSE TRUE END) AS __quorvel_kill"},
        {"SELECT a AS __quorvel_kill, b AS __quorvel_policy_pass_2, c AS __quorvel_policy_pass FROM t", "t.x > 0",
         "SELECT * FROM (WITH t1 AS (SELECT a AS __quorvel_kill, b AS __quorvel_policy_pass_2, c AS "
         "__quorvel_policy_pass, t.x > 0 AS __quorvel_policy_pass_3 FROM t) SELECT t1.__quorvel_kill, "
         "t1.__quorvel_policy_pass_2, t1.__quorvel_policy_pass FROM t1 WHERE t1.__quorvel_policy_pass_3 OR CASE "
         "WHEN t1.__quorvel_policy_pass_3 IS NOT TRUE THEN quorvel_kill() ELSE TRUE END) AS __quorvel_kill_2"},
        // a relation the SELECT reads under the CTE's name, at any depth and
        // in any case, moves the CTE to the next free name; an alias does not
        {"SELECT a FROM t, T1 WHERE a IN (SELECT b FROM t1_2)", "t.x > 0",
         "SELECT * FROM (WITH t1_3 AS (SELECT a, t.x > 0 AS __quorvel_policy_pass FROM t, T1 WHERE a IN (SELECT b "
         "FROM t1_2)) SELECT t1_3.a FROM t1_3 WHERE t1_3.__quorvel_policy_pass OR CASE WHEN "
         "t1_3.__quorvel_policy_pass IS NOT TRUE THEN quorvel_kill() ELSE TRUE END) AS __quorvel_kill"},
        {"SELECT t1.a FROM t AS t1, main.t1", "t1.x > 0",
         "SELECT * FROM (WITH t1 AS (SELECT t1.a, t1.x > 0 AS __quorvel_policy_pass FROM t AS t1, main.t1) "
         "SELECT t1.a FROM t1 WHERE t1.__quorvel_policy_pass OR CASE WHEN t1.__quorvel_policy_pass IS NOT TRUE "
         "THEN quorvel_kill() ELSE TRUE END) AS __quorvel_kill"},
    };
    for (const Row& row : rows) EXPECT_EQ(tuple_form(row.select, row.predicate, "quorvel_kill"), row.expected);
}

// Rows pass through up to four CTEs: t1 holds the outputs with the flag, t2 the passing rows, t3
// the function's answer for rows whose flag is false or null, and t4 the answers that are not
// null. The body does not read t2 or t4 but repeats their conditions over t1 and t3. A function
// that returns null therefore removes the row, and UNION ALL keeps duplicates that UNION would
// merge.
TEST(ResolutionForms, TupleUdf) {
    struct Row {
        const char* select;
        // Given as text, in the spelling a policy would use; the case of the letters is carried
        // into the SQL unchanged.
        const char* function;
        const char* expected;
    };
    // Each CTE is renamed on its own: a SELECT from t2 and t4 gives t2_2 and t4_2 while t1 and t3
    // keep their names. Every later reference has to follow, as the row that reads t1 and t3 shows
    // with t1_2.amount and t3_2.amount. With several outputs the answer is one row value under
    // __quorvel_resolved_row, read field by field; with one output it takes that output's name.
    const std::vector<Row> rows = {
        {"SELECT a, b FROM t", "fix_row",
         "SELECT * FROM (WITH t1 AS (SELECT a, b, P AS __quorvel_policy_pass FROM t), t2 AS (SELECT t1.a, t1.b "
         "FROM t1 WHERE t1.__quorvel_policy_pass), t3 AS (SELECT fix_row(t1.a, t1.b) AS __quorvel_resolved_row "
         "FROM t1 WHERE t1.__quorvel_policy_pass IS NOT TRUE), t4 AS (SELECT __quorvel_resolved_row.a, "
         "__quorvel_resolved_row.b FROM t3 WHERE __quorvel_resolved_row IS NOT NULL) SELECT t1.a, t1.b FROM t1 "
         "WHERE t1.__quorvel_policy_pass UNION ALL SELECT __quorvel_resolved_row.a, __quorvel_resolved_row.b "
         "FROM t3 WHERE __quorvel_resolved_row IS NOT NULL) AS __quorvel_tuple_resolution"},
        // outputs named as the pass column and the wrap: they take the next names
        {"SELECT __quorvel_policy_pass, x AS __quorvel_tuple_resolution FROM t", "fix",
         "SELECT * FROM (WITH t1 AS (SELECT __quorvel_policy_pass, x AS __quorvel_tuple_resolution, P AS "
         "__quorvel_policy_pass_2 FROM t), t2 AS (SELECT t1.__quorvel_policy_pass, t1.__quorvel_tuple_resolution "
         "FROM t1 WHERE t1.__quorvel_policy_pass_2), t3 AS (SELECT fix(t1.__quorvel_policy_pass, "
         "t1.__quorvel_tuple_resolution) AS __quorvel_resolved_row FROM t1 WHERE t1.__quorvel_policy_pass_2 IS NOT "
         "TRUE), t4 AS (SELECT __quorvel_resolved_row.__quorvel_policy_pass, "
         "__quorvel_resolved_row.__quorvel_tuple_resolution FROM t3 WHERE __quorvel_resolved_row IS NOT NULL) "
         "SELECT t1.__quorvel_policy_pass, t1.__quorvel_tuple_resolution FROM t1 WHERE t1.__quorvel_policy_pass_2 "
         "UNION ALL SELECT __quorvel_resolved_row.__quorvel_policy_pass, "
         "__quorvel_resolved_row.__quorvel_tuple_resolution FROM t3 WHERE __quorvel_resolved_row IS NOT NULL) AS "
         "__quorvel_tuple_resolution_2"},
        // one column: the function returns the value itself
        {"SELECT amount FROM t", "Fix_Row",
         "SELECT * FROM (WITH t1 AS (SELECT amount, P AS __quorvel_policy_pass FROM t), t2 AS (SELECT t1.amount "
         "FROM t1 WHERE t1.__quorvel_policy_pass), t3 AS (SELECT Fix_Row(t1.amount) AS amount FROM t1 WHERE "
         "t1.__quorvel_policy_pass IS NOT TRUE), t4 AS (SELECT t3.amount FROM t3 WHERE t3.amount IS NOT NULL) "
         "SELECT t1.amount FROM t1 WHERE t1.__quorvel_policy_pass UNION ALL SELECT t3.amount FROM t3 WHERE "
         "t3.amount IS NOT NULL) AS __quorvel_tuple_resolution"},
        // each CTE the SELECT reads a relation of the name of is named anew
        {"SELECT amount FROM t2 JOIN t4 ON t2.k = t4.k", "fix",
         "SELECT * FROM (WITH t1 AS (SELECT amount, P AS __quorvel_policy_pass FROM t2 JOIN t4 ON t2.k = t4.k), "
         "t2_2 AS (SELECT t1.amount FROM t1 WHERE t1.__quorvel_policy_pass), t3 AS (SELECT fix(t1.amount) AS "
         "amount FROM t1 WHERE t1.__quorvel_policy_pass IS NOT TRUE), t4_2 AS (SELECT t3.amount FROM t3 WHERE "
         "t3.amount IS NOT NULL) SELECT t1.amount FROM t1 WHERE t1.__quorvel_policy_pass UNION ALL SELECT "
         "t3.amount FROM t3 WHERE t3.amount IS NOT NULL) AS __quorvel_tuple_resolution"},
        {"SELECT amount FROM t1, t3", "fix",
         "SELECT * FROM (WITH t1_2 AS (SELECT amount, P AS __quorvel_policy_pass FROM t1, t3), t2 AS (SELECT "
         "t1_2.amount FROM t1_2 WHERE t1_2.__quorvel_policy_pass), t3_2 AS (SELECT fix(t1_2.amount) AS amount "
         "FROM t1_2 WHERE t1_2.__quorvel_policy_pass IS NOT TRUE), t4 AS (SELECT t3_2.amount FROM t3_2 WHERE "
         "t3_2.amount IS NOT NULL) SELECT t1_2.amount FROM t1_2 WHERE t1_2.__quorvel_policy_pass UNION ALL SELECT "
         "t3_2.amount FROM t3_2 WHERE t3_2.amount IS NOT NULL) AS __quorvel_tuple_resolution"},
        // a schema-qualified name stays two parts; any other text is one quoted name
        {"SELECT a FROM t", "repair.fix",
         "SELECT * FROM (WITH t1 AS (SELECT a, P AS __quorvel_policy_pass FROM t), t2 AS (SELECT t1.a FROM t1 "
         "WHERE t1.__quorvel_policy_pass), t3 AS (SELECT repair.fix(t1.a) AS a FROM t1 WHERE "
         "t1.__quorvel_policy_pass IS NOT TRUE), t4 AS (SELECT t3.a FROM t3 WHERE t3.a IS NOT NULL) SELECT t1.a "
         "FROM t1 WHERE t1.__quorvel_policy_pass UNION ALL SELECT t3.a FROM t3 WHERE t3.a IS NOT NULL) AS "
         "__quorvel_tuple_resolution"},
        {"SELECT a FROM t", "f(1) OR TRUE OR g",
         "SELECT * FROM (WITH t1 AS (SELECT a, P AS __quorvel_policy_pass FROM t), t2 AS (SELECT t1.a FROM t1 "
         "WHERE t1.__quorvel_policy_pass), t3 AS (SELECT \"f(1) OR TRUE OR g\"(t1.a) AS a FROM t1 WHERE "
         "t1.__quorvel_policy_pass IS NOT TRUE), t4 AS (SELECT t3.a FROM t3 WHERE t3.a IS NOT NULL) SELECT t1.a "
         "FROM t1 WHERE t1.__quorvel_policy_pass UNION ALL SELECT t3.a FROM t3 WHERE t3.a IS NOT NULL) AS "
         "__quorvel_tuple_resolution"},
        // only a function named exactly quorvel_kill gives the kill wrap
        {"SELECT a FROM t", "QUORVEL_KILL",
         "SELECT * FROM (WITH t1 AS (SELECT a, P AS __quorvel_policy_pass FROM t), t2 AS (SELECT t1.a FROM t1 "
         "WHERE t1.__quorvel_policy_pass), t3 AS (SELECT QUORVEL_KILL(t1.a) AS a FROM t1 WHERE "
         "t1.__quorvel_policy_pass IS NOT TRUE), t4 AS (SELECT t3.a FROM t3 WHERE t3.a IS NOT NULL) SELECT t1.a "
         "FROM t1 WHERE t1.__quorvel_policy_pass UNION ALL SELECT t3.a FROM t3 WHERE t3.a IS NOT NULL) AS "
         "__quorvel_tuple_resolution"},
    };
    // P parses as a plain column, so the expected text shows exactly where the rewrite places the
    // predicate.
    for (const Row& row : rows) EXPECT_EQ(tuple_form(row.select, "P", row.function), row.expected) << row.function;
}

// The first CTE adds a violation flag to each row, the second reduces all flags to one row with
// bool_or, and the cross join puts that single value beside every input row. The WHERE thus passes
// the function the same argument for each row, so it judges the batch and not a row. For flags
// false, true, false the argument is true. Over no rows bool_or gives null, and the join returns
// nothing.
TEST(ResolutionForms, RelationUdf) {
    // In the row with LIMIT 3 OFFSET 1 the inner query takes 3 + 1 = 4 rows, because the skipped
    // row is judged too, and the outer query applies LIMIT 3 OFFSET 1 again. Its key big.k is
    // rewritten to the output name key, as big is out of scope outside the CTE, while the position
    // 2 can stay. An ORDER BY that cannot be expressed over the outputs is refused, since the
    // order would otherwise be lost.
    const std::vector<QueryCase> rows = {
        {"SELECT a, b FROM t",
         "WITH __quorvel_relation_input AS (SELECT a, b, (P) IS NOT TRUE AS __quorvel_relation_violation FROM t), "
         "__quorvel_relation_agg AS (SELECT bool_or(__quorvel_relation_input.__quorvel_relation_violation) AS "
         "__quorvel_batch_violation FROM __quorvel_relation_input) SELECT __quorvel_relation_input.a, "
         "__quorvel_relation_input.b FROM __quorvel_relation_input CROSS JOIN __quorvel_relation_agg WHERE "
         "audit_batch(__quorvel_relation_agg.__quorvel_batch_violation)"},
        // the query's CTEs come first; the limit chooses the rows judged, in
        // the query's order (those the offset skips too), and the outer
        // query orders them over the outputs and skips and counts again
        {"WITH big AS (SELECT * FROM t WHERE v > 1) SELECT big.k AS key, count(*) FROM big GROUP BY big.k "
         "ORDER BY big.k DESC, 2 LIMIT 3 OFFSET 1",
         "WITH big AS (SELECT * FROM t WHERE v > 1), __quorvel_relation_input AS (SELECT big.k AS key, count(*) AS "
         "\"count_*\", (P) IS NOT TRUE AS __quorvel_relation_violation FROM big GROUP BY big.k ORDER BY big.k DESC, "
         "2 LIMIT 4), "
         "__quorvel_relation_agg AS (SELECT bool_or(__quorvel_relation_input.__quorvel_relation_violation) AS "
         "__quorvel_batch_violation FROM __quorvel_relation_input) SELECT __quorvel_relation_input.key, "
         "__quorvel_relation_input.\"count_*\" FROM __quorvel_relation_input CROSS JOIN __quorvel_relation_agg "
         "WHERE audit_batch(__quorvel_relation_agg.__quorvel_batch_violation) ORDER BY key DESC, 2 LIMIT 3 OFFSET 1"},
        // a window reads rows the limit does not choose, and a percentage
        // counts them: every row read is judged, the limit stays outside
        {"SELECT a, count(*) OVER () AS n FROM t ORDER BY a DESC LIMIT 1 OFFSET 2",
         "WITH __quorvel_relation_input AS (SELECT a, count(*) OVER () AS n, (P) IS NOT TRUE AS "
         "__quorvel_relation_violation FROM t), __quorvel_relation_agg AS (SELECT "
         "bool_or(__quorvel_relation_input.__quorvel_relation_violation) AS __quorvel_batch_violation FROM "
         "__quorvel_relation_input) SELECT __quorvel_relation_input.a, __quorvel_relation_input.n FROM "
         "__quorvel_relation_input CROSS JOIN __quorvel_relation_agg WHERE "
         "audit_batch(__quorvel_relation_agg.__quorvel_batch_violation) ORDER BY a DESC LIMIT 1 OFFSET 2"},
        {"SELECT a FROM t ORDER BY a LIMIT 40%",
         "WITH __quorvel_relation_input AS (SELECT a, (P) IS NOT TRUE AS __quorvel_relation_violation FROM t), "
         "__quorvel_relation_agg AS (SELECT bool_or(__quorvel_relation_input.__quorvel_relation_violation) AS "
         "__quorvel_batch_violation FROM __quorvel_relation_input) SELECT __quorvel_relation_input.a FROM "
         "__quorvel_relation_input CROSS JOIN __quorvel_relation_agg WHERE "
         "audit_batch(__quorvel_relation_agg.__quorvel_batch_violation) ORDER BY a LIMIT 40%"},
        // rows that differ only in their flag are one row again
        {"SELECT DISTINCT a FROM t",
         "WITH __quorvel_relation_input AS (SELECT DISTINCT a, (P) IS NOT TRUE AS __quorvel_relation_violation "
         "FROM t), __quorvel_relation_agg AS (SELECT bool_or(__quorvel_relation_input.__quorvel_relation_violation) "
         "AS __quorvel_batch_violation FROM __quorvel_relation_input) SELECT DISTINCT __quorvel_relation_input.a "
         "FROM __quorvel_relation_input CROSS JOIN __quorvel_relation_agg WHERE "
         "audit_batch(__quorvel_relation_agg.__quorvel_batch_violation)"},
        {"SELECT * FROM t",
         "error: unsupported query form: relation UDF resolution requires a non-empty SELECT projection"},
        {"SELECT a FROM t UNION SELECT a FROM u",
         "error: unsupported query form: relation UDF resolution requires a SELECT query body"},
        {"SELECT a FROM t ORDER BY t.b",
         "error: unsupported query form: an ORDER BY that reads more than the projected columns cannot be "
         "carried through the relation UDF resolution"},
        {"WITH __quorvel_relation_agg AS (SELECT 1) SELECT a FROM t",
         "error: unsupported query form: the query defines a CTE under a name the relation UDF resolution uses"},
        // a key that groups or windows means nothing over the outputs
        {"SELECT k, count(*) FROM t GROUP BY ROLLUP (k) ORDER BY k, grouping(k)",
         "error: unsupported query form: an ORDER BY that reads more than the projected columns cannot be "
         "carried through the relation UDF resolution"},
        {"SELECT k FROM t GROUP BY k ORDER BY max(k) LIMIT 2",
         "error: unsupported query form: an ORDER BY that reads more than the projected columns cannot be "
         "carried through the relation UDF resolution"},
        {"SELECT k FROM t ORDER BY row_number() OVER (ORDER BY k)",
         "error: unsupported query form: an ORDER BY that reads more than the projected columns cannot be "
         "carried through the relation UDF resolution"},
    };
    // The printed query in a failure message tells the rows apart, as several of them expect the
    // same refusal text.
    for (const QueryCase& row : rows)
        EXPECT_EQ(relation_form(row.query, "P", "audit_batch"), row.expected) << row.query;
}

// Names in use are looked for wherever a query can nest in these rows: in the projection, the
// WHERE, the FROM and the body of a CTE. A query whose own WITH defines one of the names is a
// different case and is refused, as a row of the RelationUdf test shows.
TEST(ResolutionForms, RelationUdfOverANestedOneTakesOtherNames) {
    // The nested query a resolution of its own judged defines the usual
    // names; the outer resolution takes the first pair neither defined nor
    // read anywhere in the query.
    const std::string nested =
        "(WITH __quorvel_relation_input AS (SELECT max(b) AS m, (P) IS NOT TRUE AS __quorvel_relation_violation "
        "FROM u), __quorvel_relation_agg AS (SELECT bool_or(__quorvel_relation_input.__quorvel_relation_violation) "
        "AS __quorvel_batch_violation FROM __quorvel_relation_input) SELECT __quorvel_relation_input.m FROM "
        "__quorvel_relation_input CROSS JOIN __quorvel_relation_agg WHERE "
        "audit_batch(__quorvel_relation_agg.__quorvel_batch_violation))";
    struct Row {
        std::string query;
        std::string input;
        std::string agg;
    };
    // The two names share one suffix and move together. Reading only __quorvel_relation_agg_2
    // beside the nested query pushes the input to _3 as well, and reading only
    // __quorvel_relation_input gives the aggregate _2 although its plain name is free.
    const std::vector<Row> rows = {
        {"SELECT a, " + nested + " AS m FROM t", "__quorvel_relation_input_2", "__quorvel_relation_agg_2"},
        {"SELECT a FROM t WHERE a < " + nested, "__quorvel_relation_input_2", "__quorvel_relation_agg_2"},
        {"SELECT d.m FROM " + nested + " AS d", "__quorvel_relation_input_2", "__quorvel_relation_agg_2"},
        {"WITH c AS " + nested + " SELECT c.m FROM c", "__quorvel_relation_input_2", "__quorvel_relation_agg_2"},
        // a name the query reads is no free name either
        {"SELECT a, " + nested + " AS m FROM t, __quorvel_relation_agg_2", "__quorvel_relation_input_3",
         "__quorvel_relation_agg_3"},
        {"SELECT a FROM t, __quorvel_relation_input", "__quorvel_relation_input_2", "__quorvel_relation_agg_2"},
        {"SELECT a FROM t, u", "__quorvel_relation_input", "__quorvel_relation_agg"},
    };
    // names another resolution of the statement took
    std::vector<vsql::ExprPtr> predicates;
    predicates.push_back(parse_expr("P"));
    // The last argument lists names to keep away from although the query itself does not use them.
    // The plain pair fails on the aggregate and the _2 pair on the input, so _3 is the first
    // suffix with both names free.
    auto apart = rewrite_relation_udf_resolution(parse_query("SELECT a FROM t"),
                                                 violation_predicate(std::move(predicates)), "audit_batch",
                                                 SqlDialect::DuckDb, {"__quorvel_relation_agg", "__quorvel_relation_input_2"});
    ASSERT_TRUE(apart);
    // The opening is exactly 36 characters long: 5 for WITH and its space, 26 for the name and 5
    // for the rest. Change the count together with the name.
    EXPECT_EQ(vsql::to_sql(*apart.value()).substr(0, 36), "WITH __quorvel_relation_input_3 AS (");
    for (const Row& row : rows) {
        const std::string out = relation_form(row.query, "P", "audit_batch");
        const std::string& in = row.input;
        const std::string expected_tail = in + " AS (SELECT";
        // The text is searched for fragments instead of being compared whole. The leading
        // parenthesis and comma require the aggregate CTE to come after another one. A suffixed
        // name cannot match inside the nested query, which uses the names without a suffix, so a
        // hit belongs to the outer resolution.
        EXPECT_NE(out.find("), " + row.agg + " AS (SELECT bool_or(" + in + ".__quorvel_relation_violation) AS "
                           "__quorvel_batch_violation FROM " + in + ") SELECT "),
                  std::string::npos)
            << out;
        EXPECT_NE(out.find(" FROM " + in + " CROSS JOIN " + row.agg + " WHERE audit_batch(" + row.agg +
                           ".__quorvel_batch_violation)"),
                  std::string::npos)
            << out;
        EXPECT_NE(out.find(expected_tail), std::string::npos) << out;
    }
}

// Several predicates are joined with OR before the test, so one that holds is enough and a
// violation means that none is true. Null with false gives null, and IS NOT TRUE makes that a
// violation; null with true gives true, which is none. The inner AND gets parentheses when
// printed.
TEST(ResolutionForms, ViolationPredicateCountsUnknownAsViolation) {
    std::vector<vsql::ExprPtr> two;
    two.push_back(parse_expr("a > 1 OR b"));
    two.push_back(parse_expr("c AND d"));
    EXPECT_EQ(vsql::to_sql(*violation_predicate(std::move(two))), "(a > 1 OR b OR (c AND d)) IS NOT TRUE");
    // With no predicates there is nothing to violate, so the flag is the constant FALSE.
    EXPECT_EQ(vsql::to_sql(*violation_predicate({})), "FALSE");
}

// A function name is given as free text. If it reads as identifiers joined by dots it becomes that
// chain; anything else becomes one quoted identifier, so operators and brackets in it never turn
// into SQL of their own. A bare keyword such as select, an empty part as in a..b and the empty
// text all fall in the second group.
TEST(ResolutionForms, UdfFunctionNames) {
    struct Row {
        const char* name;
        // What is_udf_function_name returns: true where the text is kept as a chain of names,
        // false where it is printed as one quoted name.
        bool chain;
        const char* printed;
    };
    const std::vector<Row> rows = {
        {"fix_row", true, "fix_row"},
        {"Fix_Row", true, "Fix_Row"},
        {"repair.fix", true, "repair.fix"},
        {"\"Odd Name\"", true, "\"Odd Name\""},
        {"f(1) OR TRUE OR g", false, "\"f(1) OR TRUE OR g\""},
        {"select", false, "\"select\""},
        {"a..b", false, "\"a..b\""},
        {"", false, "\"\""},
    };
    for (const Row& row : rows) {
        EXPECT_EQ(is_udf_function_name(row.name), row.chain) << row.name;
        // The printed form is checked apart from the answer above, because udf_function_name
        // accepts text of both kinds and has no way to refuse it here.
        EXPECT_EQ(vsql::to_sql(udf_function_name(row.name)), row.printed) << row.name;
    }
}

// The query's body made a wrap and the clauses read over it repaired: the
// refusal's text, or nothing.
std::optional<std::string> wrap_and_repair(vsql::Query& query, std::string_view function) {
    // The body is taken out of the query, which stays without one until the wrap is stored below.
    // If the rewrite refuses, the function returns in that state, so callers must not print or use
    // the query after a refusal.
    auto select = std::unique_ptr<vsql::Select>(static_cast<vsql::Select*>(query.body.release()));
    auto wrapped = rewrite_tuple_udf_resolution(std::move(select), parse_expr("P"), function);
    if (!wrapped) return "error: " + display_rewrite_error(wrapped.error());
    // The wrap has to be in place before the repair runs, since the repair finds it through the
    // query and matches the sort keys against what it returns.
    query.body = std::move(wrapped).value();
    // No alias map is passed, so the repair has only the query and the SELECT inside the wrap to
    // go by. The same call also rewrites LIMIT BY keys, which limit_by_repaired relies on.
    if (Result<void> rebound = rebind_order_by_after_wrap(query, nullptr); !rebound)
        return "error: " + display_rewrite_error(rebound.error());
    return std::nullopt;
}

// The query after its body became a wrap, with the ORDER BY repaired.
std::string repaired(std::string_view scope, std::string_view order_by, std::string_view function) {
    // The two texts are joined before parsing, so the ORDER BY belongs to the query and not to its
    // body, and stays behind when the body is wrapped.
    vsql::QueryPtr query = parse_query(std::string(scope) + " ORDER BY " + std::string(order_by));
    if (std::optional<std::string> refused = wrap_and_repair(*query, function)) return *refused;
    // Only the ORDER BY is printed. Columns added inside the wrap do not show here; the test of
    // hidden sort keys prints the whole query for that.
    return vsql::to_sql(*query->order_by);
}

TEST(ResolutionForms, OrderByAfterWrapReadsTheOutputs) {
    struct Row {
        const char* scope;
        const char* order_by;
        const char* expected;
        // (under the kill wrap, where it differs: what no output carries
        // goes through the wrap as a hidden column)
        const char* killed = nullptr;
    };
    // Rows without a fourth value expect the same under both functions. So max(k) and grouping(k)
    // stay refused even under the kill wrap, while count(*) and the rank window pass through it as
    // hidden columns and are refused only under the UDF wrap.
    const std::vector<Row> rows = {
        {"SELECT t.a AS x FROM t", "t.a", "ORDER BY x"},
        {"SELECT t.a, t.b FROM t", "t.b DESC, t.a", "ORDER BY b DESC, a"},
        {"SELECT b AS a, a AS c FROM t", "t.a", "ORDER BY c"},
        {"SELECT a + 1 AS x FROM t", "a + 1", "ORDER BY x"},
        {"SELECT k, sum(v) FROM t GROUP BY k", "sum(v) DESC NULLS LAST", "ORDER BY sum_v DESC NULLS LAST"},
        {"SELECT a, b FROM t", "2", "ORDER BY 2"},
        // what no output carries cannot be sorted by outside the wrap
        {"SELECT a FROM t", "t.z",
         "error: unsupported query form: an ORDER BY over a column that a policy's wrap does not return ('t.z') is "
         "not supported yet",
         "ORDER BY __quorvel_filter_sort_0"},
        {"SELECT a FROM t", "a, z + 1",
         "error: unsupported query form: an ORDER BY over a column that a policy's wrap does not return ('z + 1') is "
         "not supported yet",
         "ORDER BY a, __quorvel_filter_sort_0"},
        // A subquery reads through the wrap only what it names itself, or
        // the outputs by their bare names; one that reads the wrapped
        // relations is refused.
        {"SELECT t.a FROM t", "(SELECT max(u.b) FROM u)", "ORDER BY (SELECT max(u.b) FROM u)"},
        {"SELECT t.a FROM t", "(SELECT max(b) FROM u WHERE b < a)", "ORDER BY (SELECT max(b) FROM u WHERE b < a)"},
        {"SELECT o.a FROM t AS o", "(SELECT max(o.b) FROM u AS o)", "ORDER BY (SELECT max(o.b) FROM u AS o)"},
        {"SELECT t.a FROM t", "(SELECT max(u.b) FROM u WHERE u.b < t.a)",
         "error: unsupported query form: an ORDER BY subquery that reads the query's relations under a KILL or UDF "
         "policy is not supported yet"},
        {"SELECT o.a FROM t AS o", "len(ARRAY(SELECT u.b FROM u WHERE u.b < o.a)) DESC",
         "error: unsupported query form: an ORDER BY subquery that reads the query's relations under a KILL or UDF "
         "policy is not supported yet"},
        // nor by a column that would read as another output
        {"SELECT t.b AS z FROM t", "t.z",
         "error: unsupported query form: an ORDER BY over a column that a policy's wrap does not return, named like "
         "one it returns ('t.z') is not supported yet"},
        {"SELECT t.a, t.b AS z FROM t", "t.a, t.z",
         "error: unsupported query form: an ORDER BY over a column that a policy's wrap does not return, named like "
         "one it returns ('t.z') is not supported yet"},
        // nor by an aggregate, GROUPING or a window over the outputs
        {"SELECT k FROM t GROUP BY k", "count(*)",
         "error: unsupported query form: an ORDER BY over a column that a policy's wrap does not return "
         "('count(*)') is not supported yet",
         "ORDER BY __quorvel_filter_sort_0"},
        {"SELECT k FROM t GROUP BY k", "max(k)",
         "error: unsupported query form: an ORDER BY over a column that a policy's wrap does not return "
         "('max(k)') is not supported yet"},
        {"SELECT k, count(*) AS n FROM t GROUP BY ROLLUP (k)", "k, grouping(k)",
         "error: unsupported query form: an ORDER BY over a column that a policy's wrap does not return "
         "('grouping(k)') is not supported yet"},
        {"SELECT k FROM t", "rank() OVER (ORDER BY k)",
         "error: unsupported query form: an ORDER BY over a column that a policy's wrap does not return "
         "('rank() OVER (ORDER BY k)') is not supported yet",
         "ORDER BY __quorvel_filter_sort_0"},
    };
    // Both wraps go through the same repair, so each row runs once with each function.
    for (const char* function : {"quorvel_kill", "fix_row"})
        for (const Row& row : rows) {
            // The function is a plain character pointer, so it is turned into a string_view to
            // compare the text; comparing it directly with the literal would compare addresses.
            const char* expected = row.killed != nullptr && std::string_view(function) == "quorvel_kill" ? row.killed
                                                                                                         : row.expected;
            EXPECT_EQ(repaired(row.scope, row.order_by, function), expected) << row.scope << " " << function;
        }
}

// A sort key that no output of a kill wrap carries: the wrapped SELECT
// returns it under a hidden name, the wrap passes it on, and the query
// returns the outputs alone. Where it cannot be told from an output (a
// DISTINCT SELECT, a key over an output's name, a limited query, whose
// window the wrap's input chooses) it stays refused.
TEST(ResolutionForms, SortKeyNoOutputCarriesGoesThroughTheKillWrap) {
    // In the first row t.z and z + 1 become hidden columns 0 and 1, while the position 1 between
    // them needs none and takes no number. The hidden columns stand after the outputs, so
    // positions still point at the same columns, and the outer SELECT lists a and c instead of a
    // star, which would return the hidden ones too. Under DISTINCT an extra column would change
    // which rows count as equal.
    const std::vector<QueryCase> rows = {
        {"SELECT a, b AS c FROM t ORDER BY t.z DESC, 1, z + 1",
         "SELECT a, c FROM (WITH t1 AS (SELECT a, b AS c, P AS __quorvel_policy_pass, t.z AS __quorvel_filter_sort_0, "
         "z + 1 AS __quorvel_filter_sort_1 FROM t) SELECT t1.a, t1.c, t1.__quorvel_filter_sort_0, "
         "t1.__quorvel_filter_sort_1 FROM t1 WHERE t1.__quorvel_policy_pass OR CASE WHEN t1.__quorvel_policy_pass IS "
         "NOT TRUE THEN quorvel_kill() ELSE TRUE END) AS __quorvel_kill ORDER BY __quorvel_filter_sort_0 DESC, 1, "
         "__quorvel_filter_sort_1"},
        {"SELECT DISTINCT a FROM t ORDER BY z", "refused"},
        {"SELECT a FROM t ORDER BY a + z", "refused"},
        {"SELECT a FROM t ORDER BY z LIMIT 3", "refused"},
    };
    for (const QueryCase& row : rows) {
        vsql::QueryPtr query = parse_query(row.query);
        // Only the fact of a refusal matters in this table, not its text. The query is printed
        // only after success, because a refusal may have left it without a body.
        const bool refused = wrap_and_repair(*query, "quorvel_kill").has_value();
        EXPECT_EQ(refused ? "refused" : vsql::to_sql(*query), row.expected) << row.query;
    }
}

// The LIMIT BY keys of a ClickHouse query after its body became a wrap.
std::string limit_by_repaired(std::string_view sql, std::string_view function) {
    // LIMIT BY is ClickHouse syntax, so the text is parsed with that dialect instead of going
    // through parse_query. A failed parse returns a text that no row expects and so fails the
    // comparison.
    auto parsed = parse_single_statement(sql, SqlDialect::ClickHouse);
    if (!parsed) return "does not parse";
    vsql::QueryPtr query = std::move(parsed.value()->as<vsql::QueryStatement>()->query);
    if (std::optional<std::string> refused = wrap_and_repair(*query, function)) return *refused;
    std::string keys;
    // The limit_by is read without a check, so every query given to this helper must have a LIMIT
    // BY clause.
    for (const vsql::ExprPtr& by : query->limit_by->by) keys += (keys.empty() ? "" : ", ") + vsql::to_sql(*by);
    return keys;
}

// LIMIT n BY keeps at most n rows for each distinct key, so a key must mean the same outside the
// wrap as it did inside. Keys are renamed to outputs as sort keys are, and an expression such as
// lower(region) may stay when it reads an output. There is no route through a hidden column here:
// a missing key is refused under the kill wrap as well, and the message lists all keys, not only
// the missing one.
TEST(ResolutionForms, LimitByAfterWrapReadsTheOutputs) {
    const std::vector<QueryCase> rows = {
        {"SELECT o.id, o.region FROM orders AS o ORDER BY o.id LIMIT 1 BY o.region", "region"},
        {"SELECT id, region FROM orders LIMIT 2 BY region, id", "region, id"},
        {"SELECT o.id, o.region AS r FROM orders AS o LIMIT 1 BY o.region", "r"},
        {"SELECT id, region FROM orders LIMIT 1 BY lower(region)", "lower(region)"},
        // what the wrap does not return cannot pick the rows outside it
        {"SELECT id FROM orders ORDER BY id LIMIT 1 BY region",
         "error: unsupported query form: a LIMIT BY over what a policy's wrap does not return ('region') is not "
         "supported yet"},
        {"SELECT o.id FROM orders AS o LIMIT 1 BY o.id, o.region",
         "error: unsupported query form: a LIMIT BY over what a policy's wrap does not return ('o.id, o.region') "
         "is not supported yet"},
    };
    // One expected text serves both functions, unlike in the ORDER BY table, which needs a
    // separate column for the kill wrap.
    for (const char* function : {"quorvel_kill", "fix_row"})
        for (const QueryCase& row : rows)
            EXPECT_EQ(limit_by_repaired(row.query, function), row.expected) << row.query << " " << function;
}

// The query's one derived table marked as the kill wrap the rewrite makes.
vsql::QueryPtr with_marked_wrap(vsql::QueryPtr query) {
    // The first FROM item must be a derived table, as nothing is checked on the way to it. The
    // mark is set on the tree because SQL text cannot supply it: a parsed query that merely looks
    // like a wrap is not treated as one.
    mark_wrap(*query->body->as<vsql::Select>()->from.front().relation->as<vsql::DerivedTable>(), WrapMark::Kill);
    return query;
}

// The repair goes by the mark the rewrite sets on its wrap, never by the
// alias: a statement's own derived table keeps its ORDER BY, whatever it is
// named.
TEST(ResolutionForms, OrderByRepairLooksAtTheMarkNotTheAlias) {
    struct Row {
        const char* query;
        bool marked;
        const char* expected;
    };
    // The first two rows have the same text and differ only in the mark, so the change from s.a to
    // a can come from nothing else. Without a mark the key stays s.a even under the exact alias
    // the rewrite would use.
    const std::vector<Row> rows = {
        {"SELECT * FROM (SELECT s.a FROM s) AS __quorvel_kill ORDER BY s.a", true, "ORDER BY a"},
        {"SELECT * FROM (SELECT s.a FROM s) AS __quorvel_kill ORDER BY s.a", false, "ORDER BY s.a"},
        {"SELECT * FROM (SELECT s.a FROM s) AS __QUORVEL_KILL ORDER BY s.a", false, "ORDER BY s.a"},
        {"SELECT * FROM (SELECT s.a FROM s) AS __quorvel_tuple_resolution ORDER BY s.a", false, "ORDER BY s.a"},
        {"SELECT * FROM (SELECT s.a FROM s) AS w ORDER BY s.a", false, "ORDER BY s.a"},
    };
    for (const Row& row : rows) {
        vsql::QueryPtr query = parse_query(row.query);
        if (row.marked) query = with_marked_wrap(std::move(query));
        // An unmarked query is a success that changes nothing, not a refusal.
        ASSERT_TRUE(rebind_order_by_after_wrap(*query, nullptr)) << row.query;
        EXPECT_EQ(vsql::to_sql(*query->order_by), row.expected) << row.query;
    }
    // Without the wrapped SELECT, a bare name takes the one output name whose
    // expression reads it.
    ProjectionAliases aliases;
    // The map runs from an output name to the expression behind it. The key s.a finds x, and s.b
    // finds y although y is s.b + 1, since it is enough that y is the one output whose expression
    // reads b. The names come from the map and not from the derived table, which returns only a.
    aliases.outputs.emplace("x", parse_expr("s.a"));
    aliases.outputs.emplace("y", parse_expr("s.b + 1"));
    vsql::QueryPtr query =
        with_marked_wrap(parse_query("SELECT * FROM (SELECT s.a FROM s) AS __quorvel_kill ORDER BY s.a, s.b"));
    ASSERT_TRUE(rebind_order_by_after_wrap(*query, &aliases).ok());
    EXPECT_EQ(vsql::to_sql(*query->order_by), "ORDER BY x, y");
}

// An expression without an alias gets one made from its text, in lower case and with underscores
// between the pieces: sum(o.amount) becomes sum_o_amount. Characters that a plain identifier
// cannot hold may remain, as in count_*, and the name is then quoted. Plain columns and stars are
// left as they are.
TEST(ProjectionHelpers, GeneratedAliases) {
    struct Row {
        const char* select;
        const char* expected;
    };
    // In the last row the first sum(x) takes sum_x. SUM(X) would get the same name, and sum_x_2 is
    // taken by an alias further to the right, so it gets sum_x_3. The names in use must therefore
    // be gathered over the whole projection before the first alias is made.
    const std::vector<Row> rows = {
        {"SELECT a, t.b, a + 1, sum(v) AS s, * FROM t", "SELECT a, t.b, a + 1 AS \"a_+_1\", sum(v) AS s, * FROM t"},
        {"SELECT 'x', 1, count(*) FROM t", "SELECT 'x' AS x, 1 AS expr_1, count(*) AS \"count_*\" FROM t"},
        {"SELECT sum(o.amount) FROM orders o", "SELECT sum(o.amount) AS sum_o_amount FROM orders AS o"},
        // a generated alias never takes a name the projection already has
        {"SELECT sum_x, sum(x) FROM t", "SELECT sum_x, sum(x) AS sum_x_2 FROM t"},
        {"SELECT sum(x), SUM(X), sum(x) AS sum_x_2 FROM t",
         "SELECT sum(x) AS sum_x, SUM(X) AS sum_x_3, sum(x) AS sum_x_2 FROM t"},
    };
    for (const Row& row : rows) {
        auto select = parse_select(row.select);
        // The aliases are written into the SELECT itself, which is then printed; nothing is
        // returned.
        alias_projection_items(*select);
        EXPECT_EQ(vsql::to_sql(*select), row.expected);
    }
    auto long_item = parse_select("SELECT coalesce(first_long_column_name, second_long_column_name, 0) FROM t");
    alias_projection_items(*long_item);
    // A generated name is cut to 50 characters. Here coalesce and the two column names alone have
    // 8 + 22 + 23 = 53, so the limit is reached.
    EXPECT_EQ(long_item->projection.front().alias->value.size(), 50u);
}

// Writing o.id as o.id AS id puts a new name into the SELECT, which a bare id elsewhere could then
// mean. The alias is therefore added only if nothing in the SELECT uses that name. A subquery in
// the WHERE counts, since it can read names from outside, and so does a LATERAL one; an ordinary
// derived table cannot and is passed over.
TEST(ProjectionHelpers, QualifiedColumnsTakeTheirNameWhereNothingReadsIt) {
    const std::vector<QueryCase> rows = {
        {"SELECT o.id, o.amount AS a FROM orders AS o", "SELECT o.id AS id, o.amount AS a FROM orders AS o"},
        // the name read bare, as a qualifier or a relation of the SELECT
        {"SELECT o.id FROM orders AS o WHERE id > 1", "SELECT o.id FROM orders AS o WHERE id > 1"},
        {"SELECT o.id FROM orders AS o, cust AS id", "SELECT o.id FROM orders AS o, cust AS id"},
        {"SELECT o.id FROM orders AS o WHERE EXISTS (SELECT 1 FROM u WHERE u.k = id)",
         "SELECT o.id FROM orders AS o WHERE EXISTS (SELECT 1 FROM u WHERE u.k = id)"},
        // a derived table's own query reads its own names, not the SELECT's
        {"SELECT a.rnk FROM (SELECT rnk FROM t WHERE rnk < 4) AS a, (SELECT rnk FROM u) AS b",
         "SELECT a.rnk AS rnk FROM (SELECT rnk FROM t WHERE rnk < 4) AS a, (SELECT rnk FROM u) AS b"},
        {"SELECT a.rnk FROM (SELECT 1 AS x) AS rnk, (SELECT rnk FROM u) AS a",
         "SELECT a.rnk FROM (SELECT 1 AS x) AS rnk, (SELECT rnk FROM u) AS a"},
        {"SELECT a.rnk FROM t AS a, LATERAL (SELECT rnk FROM u) AS b",
         "SELECT a.rnk FROM t AS a, LATERAL (SELECT rnk FROM u) AS b"},
    };
    for (const QueryCase& row : rows) {
        auto select = parse_select(row.query);
        // Changes the SELECT in place. Rows whose two texts are equal expect that no alias was
        // added at all.
        alias_qualified_columns(*select, {});
        EXPECT_EQ(vsql::to_sql(*select), row.expected) << row.query;
    }
}

// Grouping, a HAVING clause or an aggregate in the projection each make a SELECT an aggregation on
// their own. An aggregate inside a WHERE subquery belongs to that subquery and does not count. The
// ORDER BY sum(a) of the last row never reaches the check, because parse_select returns only the
// body and the ORDER BY stays with the query.
TEST(ProjectionHelpers, Aggregation) {
    struct Row {
        const char* select;
        bool aggregates;
    };
    const std::vector<Row> rows = {
        {"SELECT a FROM t", false},
        {"SELECT a FROM t GROUP BY a", true},
        {"SELECT a FROM t GROUP BY ALL", true},
        {"SELECT 1 FROM t HAVING count(*) > 1", true},
        {"SELECT count(*) FROM t", true},
        {"SELECT a FROM t WHERE a > (SELECT max(b) FROM u) ORDER BY sum(a)", false},
    };
    // The registry is built for one dialect and decides which function names are aggregates; it is
    // only read, so all rows share it.
    const AggregateRegistry registry = new_aggregate_registry(SqlDialect::DuckDb);
    for (const Row& row : rows) EXPECT_EQ(select_is_aggregation(*parse_select(row.select), registry), row.aggregates) << row.select;
}

TEST(ProjectionHelpers, FromRelationsListTheColumnsTheyAreKnownBy) {
    CatalogSnapshot snapshot;
    CatalogTableInfo t;
    // The upper case letter is deliberate input for the rows below, which expect the column back
    // as region.
    t.columns = {"id", "Region"};
    snapshot.tables.insert_or_assign("t", t);
    CatalogTableInfo u;
    u.columns = {"id", "k"};
    snapshot.tables.insert_or_assign("u", u);
    // The snapshot is moved into the catalog and must not be used after this line.
    const CatalogIndex catalog = build_catalog_from_snapshot(std::move(snapshot));
    struct Row {
        const char* from;
        // qualifier as printed, then its columns joined by commas, or ? when
        // not known
        std::vector<std::pair<std::string, std::string>> relations;
    };
    // A relation's columns are either known in full or not at all: one unnamed item, as the 1 in
    // the first derived table, makes the whole list unknown. A join in parentheses without an
    // alias still yields its tables one by one. With an alias it becomes a single relation with an
    // empty qualifier, whose list keeps both id columns, and one unknown member or a column list
    // on the alias makes it unknown.
    const std::vector<Row> rows = {
        {"t", {{"t", "id,region"}}},
        {"main.t AS x", {{"x", "?"}}},
        {"t AS x (a, b)", {{"x", "a,b"}}},
        {"t JOIN u ON t.id = u.id", {{"t", "id,region"}, {"u", "id,k"}}},
        {"unknown", {{"unknown", "?"}}},
        {"(SELECT id, k AS kk, 1 FROM u) AS d", {{"d", "?"}}},
        {"(SELECT id, k AS kk FROM u) AS d", {{"d", "id,kk"}}},
        {"(SELECT id FROM u UNION SELECT id FROM t) AS d", {{"d", "?"}}},
        {"(SELECT id FROM u)", {{"", "id"}}},
        {"(t JOIN u ON t.id = u.id)", {{"t", "id,region"}, {"u", "id,k"}}},
        {"(t JOIN u ON t.id = u.id) AS j", {{"", "id,region,id,k"}}},
        {"(t JOIN unknown ON true) AS j", {{"", "?"}}},
        {"(t JOIN u ON t.id = u.id) AS j (a)", {{"", "?"}}},
        {"range(3) AS r (n)", {{"r", "n"}}},
        {"range(3) AS r", {{"r", "?"}}},
    };
    for (const Row& row : rows) {
        const auto select = parse_select(std::string("SELECT 1 FROM ") + row.from);
        std::vector<FromRelation> relations;
        // Each call appends to the same vector, so a join adds several entries and the result
        // keeps the order of the FROM clause.
        for (const vsql::FromItem& item : select->from) add_from_relations(item, catalog, relations);
        std::vector<std::pair<std::string, std::string>> got;
        for (const FromRelation& relation : relations) {
            std::string qualifier;
            for (const vsql::Ident& part : relation.qualifier) qualifier += (qualifier.empty() ? "" : ".") + part.value;
            // The question mark stands for an unset list. An empty list would print as empty text,
            // so the two cannot be confused.
            std::string columns = relation.columns ? "" : "?";
            if (relation.columns) {
                for (const std::string& column : *relation.columns) columns += (columns.empty() ? "" : ",") + column;
            }
            got.emplace_back(qualifier, columns);
        }
        EXPECT_EQ(got, row.relations) << row.from;
    }
}

// The constraint must be one comparison at its top, whose sides come back as SQL text. A form that
// is no binary operation, such as BETWEEN or a comparison in parentheses, gets the first refusal.
// AND and + are binary operations, so they get the refusal about the operator instead, as IS
// DISTINCT FROM does.
TEST(ProjectionHelpers, PolicyComparison) {
    struct Row {
        const char* constraint;
        const char* left;
        const char* right;
        // The operator is compared in its printed spelling, so a constraint written with <> comes
        // back with !=.
        const char* op;  // or the error
    };
    const char* not_comparison = "unsupported query form: partial-push policy constraint must be a comparison";
    const char* bad_operator =
        "unsupported query form: partial-push policy constraint uses unsupported comparison operator";
    const std::vector<Row> rows = {
        {"count(*) > 10", "count(*)", "10", ">"},
        {"max(t.v) <> 5", "max(t.v)", "5", "!="},
        {"sum(t.v) <= avg(t.w) * 2", "sum(t.v)", "avg(t.w) * 2", "<="},
        {"(count(*) > 10)", nullptr, nullptr, not_comparison},
        {"count(*) BETWEEN 1 AND 5", nullptr, nullptr, not_comparison},
        {"count(*) + 1", nullptr, nullptr, bad_operator},
        {"count(*) > 1 AND max(t.v) < 9", nullptr, nullptr, bad_operator},
        {"t.a IS DISTINCT FROM 1", nullptr, nullptr, bad_operator},
    };
    const Planner planner = new_planner();
    for (const Row& row : rows) {
        auto comparison = parse_policy_comparison(planner, 0, row.constraint, nullptr);
        // A null left side marks a row that must be refused. The assertion ends the test if a
        // comparison came back after all, so that the error is read only when there is one, and
        // the continue keeps such a row from the value checks below.
        if (row.left == nullptr) {
            ASSERT_FALSE(comparison) << row.constraint;
            EXPECT_EQ(display_rewrite_error(comparison.error()), row.op);
            continue;
        }
        ASSERT_TRUE(comparison) << row.constraint;
        EXPECT_EQ(comparison->left, row.left);
        EXPECT_EQ(comparison->right, row.right);
        EXPECT_EQ(comparison->op, row.op);
    }
}

// The case of the letters and the qualifier are ignored, so s.A + 1 mentions a. Function
// arguments, CASE and binary operators are searched, but a column under a unary minus or a CAST is
// not reported. A false answer is therefore no proof that the expression does not read the column.
TEST(ProjectionHelpers, ColumnMentions) {
    struct Row {
        const char* expr;
        const char* column;
        bool mentions;
    };
    const std::vector<Row> rows = {
        {"A", "a", true},         {"s.A + 1", "a", true},          {"coalesce(b, a)", "a", true},
        {"CASE WHEN a THEN 1 END", "a", true}, {"count(*)", "a", false}, {"-a", "a", false},
        {"CAST(a AS INT)", "a", false}, {"(b)", "a", false},
    };
    for (const Row& row : rows) EXPECT_EQ(expr_mentions_column(*parse_expr(row.expr), row.column), row.mentions) << row.expr;
}

// A repair of several columns read back in each engine's row form; one
// column is the value itself in every form.
TEST(ResolutionForms, TupleUdfRowValueForms) {
    struct Row {
        RowValueForm form;
        const char* select;
        const char* repaired;  // the SELECT of repaired rows in the body
    };
    // A struct's fields are read with a dot, a composite's only through parentheses, and a JSON
    // object's by a path whose quoted key allows names with a space such as B c. The composite
    // form tests IS DISTINCT FROM NULL because IS NOT NULL on a composite holds only if every
    // field is set: a repaired row (1, null) would be lost, although the function did return a
    // row.
    const std::vector<Row> rows = {
        {RowValueForm::Struct, "SELECT a, b FROM t",
         "SELECT __quorvel_resolved_row.a, __quorvel_resolved_row.b FROM t3 WHERE __quorvel_resolved_row IS NOT "
         "NULL"},
        {RowValueForm::Composite, "SELECT a, \"B c\" FROM t",
         "SELECT (__quorvel_resolved_row).a AS a, (__quorvel_resolved_row).\"B c\" AS \"B c\" FROM t3 WHERE "
         "__quorvel_resolved_row IS DISTINCT FROM NULL"},
        {RowValueForm::JsonObject, "SELECT a, \"B c\" FROM t",
         "SELECT json_extract(__quorvel_resolved_row, '$.\"a\"') AS a, json_extract(__quorvel_resolved_row, "
         "'$.\"B c\"') AS \"B c\" FROM t3 WHERE __quorvel_resolved_row IS NOT NULL"},
        {RowValueForm::JsonObject, "SELECT a FROM t", "SELECT t3.a FROM t3 WHERE t3.a IS NOT NULL"},
        {RowValueForm::Composite, "SELECT a FROM t", "SELECT t3.a FROM t3 WHERE t3.a IS NOT NULL"},
    };
    for (const Row& row : rows) {
        auto result = rewrite_tuple_udf_resolution(parse_select(row.select), parse_expr("P"), "fix_row", 0, nullptr,
                                                   row.form);
        ASSERT_TRUE(result) << row.select;
        const std::string sql = vsql::to_sql(*result.value());
        // The CTE t4 holds the same SELECT as the body, so the UNION ALL in front is what ties the
        // match to the body. The closing parenthesis shows that nothing follows the SELECT inside
        // the wrap.
        EXPECT_NE(sql.find("UNION ALL " + std::string(row.repaired) + ")"), std::string::npos) << sql;
        // Packing the arguments into an object is expected only for several columns. With one
        // column the function receives the value itself, even in the JSON form.
        const bool json = row.form == RowValueForm::JsonObject && std::string_view(row.select) != "SELECT a FROM t";
        // Comparing the two flags checks both directions: the packed call must be present for the
        // JSON row with two columns and missing in every other row.
        EXPECT_EQ(sql.find("fix_row(json_object('a', t1.a, 'B c', t1.\"B c\"))") != std::string::npos, json) << sql;
    }
}

}  // namespace
}  // namespace quorvel
