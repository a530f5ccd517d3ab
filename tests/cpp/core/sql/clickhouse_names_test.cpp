/*
 * Checks the functions that find name collisions in parsed ClickHouse SQL, along with the helper
 * that puts a qualifier on bare columns. Most tests are tables of SQL text and expected result: a
 * case is parsed, handed to one function, and the answer flattened into a short space-separated
 * string, so a failure shows the whole difference at once. Two parsers are in play, since
 * statements go through a local ClickHouse wrapper and the qualifier cases through the shared
 * expression parser. The cases share no state, so rows can be added or reordered freely.
 */
#include <gtest/gtest.h>

#include <optional>
#include <set>
#include <string>
#include <utility>
#include <vector>

#include "sql/expr_helpers.h"
#include "sql/parsing.h"
#include "sql/set_table_reads.h"
#include "sql/shadowing_names.h"
#include "sql_test_support.h"

namespace quorvel {
namespace {

// Returns null after recording a non-fatal failure, because gtest's ASSERT macros need a function
// that returns void. Callers must therefore test the pointer before they dereference it.
vsql::StatementPtr parse_clickhouse(const std::string& sql) {
    auto parsed = parse_single_statement(sql, SqlDialect::ClickHouse);
    if (!parsed) {
        ADD_FAILURE() << "does not parse: " << sql;
        return nullptr;
    }
    // Calling value() on an rvalue lets the statement be moved out of the result, so the caller
    // ends up owning the tree.
    return std::move(parsed).value();
}

// "name" for a clash with a relation that reads no table, "name:table" for
// one that reads a table.
std::string clashes_of(const std::string& sql) {
    auto statement = parse_clickhouse(sql);
    // No case expects this word, so a statement that fails to parse also fails its comparison, and
    // that message carries the SQL.
    if (!statement) return "unparsed";
    std::string out;
    for (const ShadowedRelation& clash : clickhouse_shadowing_names(*statement).clashes) {
        if (!out.empty()) out += " ";
        out += clash.name;
        // The table is optional. For FROM p.orders the clash name is p and the table p.orders,
        // which gives "p:p.orders"; for a derived table d only "d" is written.
        if (clash.table) out += ":" + clash.table->str();
    }
    return out;
}

// What counts is the name a relation goes by in its scope. In FROM orders AS o the alias hides the
// table name, so a column alias o clashes and a column alias orders does not. Case matters: Orders
// does not meet orders.
TEST(ClickHouseShadowingNames, AnAliasMeetsEachRelationOfItsScopeAndOfTheScopesAroundIt) {
    // A cast to a tuple with a named element. Under the alias orders, orders.amount could mean
    // that element as well as the table's column, so this constant has to clash where a plain 1
    // does not.
    const std::string tuple = "_CAST(tuple(1), 'Tuple(amount Int32)')";
    struct Case {
        std::string sql;
        const char* clashes;
    };
    // Some rows hold less obvious rules. A derived table that selects a plain column orders
    // clashes without any AS, and in a UNION ALL the alias counts even when only the second branch
    // has it. The row with -1, 'x' and max(x) expects one entry although the alias is written
    // three times.
    const std::vector<Case> cases = {
        {"SELECT id, x AS orders FROM orders", "orders:orders"},
        {"SELECT o.id, x AS o FROM orders AS o", "o:orders"},
        {"SELECT x AS orders FROM orders AS o", ""},
        {"SELECT x AS Orders FROM orders", ""},
        {"SELECT x AS p FROM p.orders", "p:p.orders"},
        {"WITH x AS orders SELECT id FROM orders", "orders:orders"},
        // a WITH alias reaches the scopes inside the query
        {"WITH x AS orders SELECT * FROM (SELECT id FROM orders) AS d", "orders:orders"},
        // an inner alias meets the outer relations; an outer alias does not meet inner ones
        {"SELECT id FROM orders WHERE id IN (SELECT y AS orders FROM t)", "orders:orders"},
        {"SELECT (SELECT count() FROM orders) AS n, x AS orders FROM cust", ""},
        // columns of derived tables and CTEs, through * and column lists
        {"SELECT id FROM (SELECT x AS orders) AS d, orders", "orders:orders"},
        {"SELECT id FROM (SELECT * FROM (SELECT x AS orders) AS e) AS d, orders", "orders:orders"},
        {"SELECT id FROM (SELECT 1) AS d(orders), orders", "orders:orders"},
        {"WITH c AS (SELECT x AS orders) SELECT id FROM c, orders", "orders:orders"},
        {"WITH c(orders) AS (SELECT 1) SELECT id FROM c, orders", "orders:orders"},
        {"SELECT id FROM (SELECT orders FROM t) AS d, orders", "orders:orders"},
        {"SELECT id FROM (SELECT 1 AS a UNION ALL SELECT x AS orders) AS d, orders", "orders:orders"},
        // a derived table and a CTE read no table by their name
        {"SELECT x AS d FROM (SELECT 1) AS d", "d"},
        {"WITH c AS (SELECT 1) SELECT x AS c FROM c", "c"},
        // ARRAY JOIN aliases
        {"SELECT id FROM orders ARRAY JOIN arr AS orders", "orders:orders"},
        // values without subcolumns
        {"SELECT 1 AS orders, a = b AS orders, count() AS orders, sum(x) AS orders FROM orders", ""},
        {"WITH 5 AS orders SELECT id FROM orders", ""},
        {"SELECT -1 AS orders, 'x' AS orders, max(x) AS orders FROM orders", "orders:orders"},
        {"SELECT " + tuple + " AS orders FROM orders", "orders:orders"},
    };
    for (const Case& c : cases) EXPECT_EQ(clashes_of(c.sql), c.clashes) << c.sql;
}

// Covers the name list, which is filled whether or not a relation of the same name exists: nothing
// in this query is called p, w, q or r besides the aliases themselves.
TEST(ClickHouseShadowingNames, EveryShadowingNameIsListed) {
    auto statement = parse_clickhouse(
        "WITH x AS w SELECT a AS p, 1 AS n FROM (SELECT b AS q FROM t) AS d ARRAY JOIN arr AS r");
    ASSERT_TRUE(statement);
    // The vector comparison fixes the order too: the select list's p comes before the WITH alias
    // w, then q from the derived table and r from ARRAY JOIN. The alias n is absent because its
    // value is the number 1, and d because it names a relation.
    EXPECT_EQ(clickhouse_shadowing_names(*statement).names, (std::vector<std::string>{"p", "w", "q", "r"}));
}

std::string joined(const std::vector<std::string>& names) {
    std::string out;
    // The separator depends on the output being non-empty, so the first name gets none and an
    // empty list gives an empty string.
    for (const std::string& name : names) out += (out.empty() ? "" : " ") + name;
    return out;
}

// An alias is reread when another item of the same FROM uses it as a bare table name. In orders AS
// x, x AS y the second item could mean a table x or the alias x, so x is reported. The second row
// shows that the order of the items does not matter, and the JOIN chain reports both x and y
// because each is named again by a later item.
TEST(ClickHouseShadowingNames, FromAliasesReadAgainAreListed) {
    const struct {
        const char* sql;
        const char* rereads;
    } cases[] = {
        {"SELECT 1 FROM orders AS x, x AS y", "x"},
        {"SELECT 1 FROM x AS y, orders AS x", "x"},
        {"SELECT 1 FROM orders AS x JOIN x AS y ON 1 = 1 LEFT JOIN y AS z ON 1 = 1", "x y"},
        {"SELECT 1 FROM (SELECT 1) AS x, x", "x"},
        {"SELECT 1 FROM (orders AS x JOIN c ON 1 = 1), x AS y", "x"},
        {"SELECT (SELECT 1 FROM orders AS x, x AS y)", "x"},
        {"INSERT INTO s SELECT 1 FROM orders AS x, x AS y", "x"},
        // the same relation either way, a qualified name, another scope, case
        {"SELECT 1 FROM orders AS orders, orders AS y", ""},
        {"SELECT 1 FROM orders AS x, db.x AS y", ""},
        {"SELECT 1 FROM orders AS x WHERE id IN (SELECT id FROM x)", ""},
        {"SELECT 1 FROM orders AS X, x AS y", ""},
        {"SELECT 1 FROM orders AS x, numbers(x) AS y", ""},
    };
    for (const auto& c : cases) {
        auto statement = parse_clickhouse(c.sql);
        // A fatal assertion, since the next line dereferences the pointer; the remaining cases are
        // then not run.
        ASSERT_TRUE(statement) << c.sql;
        EXPECT_EQ(joined(clickhouse_shadowing_names(*statement).alias_rereads), c.rereads) << c.sql;
    }
}

TEST(ClickHouseShadowingNames, WithAliasesNamedLikeCalledFunctionsAreFound) {
    auto statement = parse_clickhouse(
        "WITH x -> 1 AS f, 2 AS g SELECT * FROM (WITH y -> 2 AS h SELECT 1) AS d WHERE x IN (WITH 3 AS i SELECT 1)");
    ASSERT_TRUE(statement);
    // WITH aliases are gathered from nested queries as well: f and g from the outer query, h from
    // the derived table, i from the subquery in WHERE. Lambdas and plain values are listed alike.
    EXPECT_EQ(joined(clickhouse_shadowing_names(*statement).with_aliases), "f g h i");
    // The result is the alias as spelled in the list, not as spelled in the call: Judge is
    // returned for judge(x), so matching ignores case. In arrayMap(dbl, [1]) the name is an
    // argument and not a call, hence no match, while dbl(1) does match. With no aliases there is
    // nothing to find, even when greater is called.
    const struct {
        std::vector<std::string> aliases;
        const char* rewritten;
        std::optional<std::string> found;
    } cases[] = {
        {{"greater"}, "SELECT 1", "greater"},  // an operator's function, called or not
        {{"f", "AND"}, "SELECT 1", "AND"},
        {{"isDistinctFrom"}, "SELECT 1", "isDistinctFrom"},
        {{"quorvel_kill"}, "SELECT quorvel_kill()", "quorvel_kill"},
        {{"Judge"}, "SELECT * FROM t WHERE judge(x)", "Judge"},
        {{"abs"}, "SELECT * FROM (SELECT ABS(a) FROM t) AS d", "abs"},
        {{"dbl"}, "SELECT arrayMap(dbl, [1])", std::nullopt},
        {{"dbl"}, "SELECT dbl(1)", "dbl"},
        {{}, "SELECT greater(1, 2)", std::nullopt},
    };
    for (const auto& c : cases) {
        auto rewritten = parse_clickhouse(c.rewritten);
        ASSERT_TRUE(rewritten) << c.rewritten;
        EXPECT_EQ(clickhouse_alias_named_like_function(c.aliases, *rewritten), c.found) << c.rewritten;
    }
}

// Each read as name=table,table; the union of the tables must be theirs.
std::string set_reads_of(const std::string& sql, SqlDialect dialect = SqlDialect::ClickHouse) {
    // Parsing uses ClickHouse whatever the dialect argument says; that argument only reaches the
    // search below. This lets one statement be searched under another dialect.
    auto statement = parse_clickhouse(sql);
    if (!statement) return "unparsed";
    const SetTableReads reads = find_set_table_reads(*statement, dialect);
    std::string out;
    RelationNameSet all;
    for (const SetTableRead& read : reads.reads) {
        // An ordered set of strings sorts the tables, so the expected text does not depend on the
        // iteration order of read.tables.
        std::set<std::string> tables;
        for (const NameKey& table : read.tables) tables.insert(table.str());
        all.insert(read.tables.begin(), read.tables.end());
        out += (out.empty() ? "" : " ") + read.name + "=";
        bool first = true;
        // std::exchange yields true just once, so the first table gets no leading comma.
        for (const std::string& table : tables) out += (std::exchange(first, false) ? "" : ",") + table;
    }
    // Checked on every call, so each row of the table below also proves that the combined set
    // neither lacks a table nor holds an extra one.
    EXPECT_EQ(all, reads.tables) << sql;
    return out;
}

// Covers both spellings of a set test, the IN operators and functions such as in() and
// globalNotIn().
TEST(ClickHouseSetTableReads, ABareNameWhereASetStandsReadsItsTable) {
    struct Case {
        const char* sql;
        const char* reads;
    };
    // Reads are listed once per occurrence and in source order, so three tests against orders give
    // three entries. For an alias, both the alias name and its table are reported, as in
    // "o=o,orders"; with in(x, O) the read keeps the spelling O while the table key is o. The
    // function form counts only with exactly two arguments, so in(x) and in(x, orders, 3) give
    // nothing.
    const std::vector<Case> cases = {
        {"SELECT 1 WHERE x IN (orders)", "orders=orders"},
        {"SELECT 1 WHERE x NOT IN ((orders))", "orders=orders"},
        {"SELECT 1 WHERE x IN (db.orders)", "db.orders=db.orders"},
        {"SELECT 1 WHERE x IN orders OR x NOT IN db.orders", "orders=orders db.orders=db.orders"},
        {"SELECT 1 WHERE x GLOBAL IN orders AND x GLOBAL NOT IN (orders) AND x IN orders = 1",
         "orders=orders orders=orders orders=orders"},
        {"SELECT x IN orders FROM t", "orders=orders"},
        {"SELECT 1 WHERE in(x, orders)", "orders=orders"},
        {"SELECT 1 WHERE notIn(x, (orders)) OR nullIn(x, a) OR notNullIn(x, b)", "orders=orders a=a b=b"},
        {"SELECT 1 WHERE globalIn(x, a) AND globalNotIn(x, b) AND globalNullIn(x, c) AND globalNotNullIn(x, d)",
         "a=a b=b c=c d=d"},
        // an alias of a table reads that table
        {"SELECT 1 FROM orders AS o WHERE x IN (o)", "o=o,orders"},
        {"SELECT 1 FROM orders AS o WHERE in(x, O)", "O=o,orders"},
        {"SELECT 1 FROM orders AS o WHERE x GLOBAL IN o", "o=o,orders"},
        // inside any query
        {"SELECT (SELECT 1 WHERE x IN (orders)) FROM t", "orders=orders"},
        // lists, subqueries, expressions and other calls read no table
        {"SELECT 1 WHERE x IN (a, b) OR x IN (SELECT 1) OR x IN (a + 1) OR has(x, orders)", ""},
        {"SELECT 1 WHERE x IN [a] OR x IN a + 1 OR x GLOBAL IN (SELECT 1) OR x IN tuple(a)", ""},
        {"SELECT 1 WHERE in(x, orders, 3) OR in(x)", ""},
    };
    for (const Case& c : cases) EXPECT_EQ(set_reads_of(c.sql), c.reads) << c.sql;
    // The same text yields a read in the first row above; only the dialect passed to the search
    // differs.
    EXPECT_EQ(set_reads_of("SELECT 1 WHERE x IN (orders)", SqlDialect::DuckDb), "");
}

TEST(SqlExprHelpers, QualifyBareColumns) {
    const std::vector<vsql::Ident> orders{vsql::Ident("orders")};
    // A qualifier can have several parts, each with its own quoting, so amount must print as
    // main."Orders".amount.
    const std::vector<vsql::Ident> qualified{vsql::Ident("main"), vsql::Ident("Orders", vsql::QuoteStyle::Double)};
    struct Case {
        const char* expr;
        const std::vector<vsql::Ident>* qualifier;
        const char* printed;
    };
    // Names that already have a qualifier, such as o.id, are left alone. Scope decides the rest:
    // in [x + i FOR x, i IN x] = [i] the x after IN is read before the loop binds it and becomes
    // orders.x, and the last i lies outside the brackets and becomes orders.i. Quoting turns
    // current_date from a special value into a column.
    const std::vector<Case> cases = {
        {"amount > 100", &orders, "orders.amount > 100"},
        {"sum(amount) > 100 AND o.id = id", &orders, "sum(orders.amount) > 100 AND o.id = orders.id"},
        {"CASE WHEN a THEN b ELSE c END IN (d, 1)", &orders,
         "CASE WHEN orders.a THEN orders.b ELSE orders.c END IN (orders.d, 1)"},
        {"amount > 1", &qualified, "main.\"Orders\".amount > 1"},
        // the subquery's names are its own; lambda parameters and special values stay
        {"amount > (SELECT max(x) FROM t WHERE y = amount)", &orders,
         "orders.amount > (SELECT max(x) FROM t WHERE y = amount)"},
        {"list_filter(l, x -> x > amount) = [] AND x > 0", &orders,
         "list_filter(orders.l, x -> x > orders.amount) = [] AND orders.x > 0"},
        // a comprehension's names are bound in its element and condition, not in its list
        {"[x + amount FOR x IN l IF x > y] = [] AND x > 0", &orders,
         "[x + orders.amount FOR x IN orders.l IF x > orders.y] = [] AND orders.x > 0"},
        {"[x + i FOR x, i IN x] = [i]", &orders, "[x + i FOR x, i IN orders.x] = [orders.i]"},
        {"[[x + y FOR y IN x] FOR x IN [y]] = []", &orders, "[[x + y FOR y IN x] FOR x IN [orders.y]] = []"},
        {"[list_filter(x, v -> v > w) FOR x IN l] = []", &orders,
         "[list_filter(x, v -> v > orders.w) FOR x IN orders.l] = []"},
        {"d < current_date AND u = current_user AND \"current_date\" = 1", &orders,
         "orders.d < current_date AND orders.u = current_user AND orders.\"current_date\" = 1"},
    };
    for (const Case& c : cases) {
        // Inside namespace quorvel, testing:: finds quorvel::testing, the project's own helpers,
        // and not gtest's namespace.
        EXPECT_EQ(vsql::to_sql(*qualify_bare_columns(testing::parse_expr(c.expr), *c.qualifier)), c.printed)
            << c.expr;
    }
}

}  // namespace
}  // namespace quorvel
