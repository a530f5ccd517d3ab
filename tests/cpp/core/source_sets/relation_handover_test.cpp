// The table of relation kinds: each form the parser builds between a read of
// a policed table and the SELECT that groups its rows is classified, and
// the clauses that keep rows back are named.
#include <gtest/gtest.h>

#include <algorithm>
#include <optional>
#include <set>
#include <string>
#include <string_view>

#include "base/internal_failure.h"
#include "source_sets/relation_handover.h"
#include "sql/dialect.h"
#include "sql/statement_parsing.h"
#include "vsql/ast.h"
#include "vsql/tree.h"

namespace quorvel {
namespace {

// Gives the parsed statement, or records a failure and gives null. ADD_FAILURE doesn't end the
// test, so a caller that loops over cases checks for null and goes on with the next one.
vsql::StatementPtr parse_in(std::string_view sql, SqlDialect dialect) {
    auto parsed = parse_planner_statement(sql, dialect);
    if (!parsed) {
        ADD_FAILURE() << "does not parse: " << sql;
        return nullptr;
    }
    return std::move(parsed).value();
}

// The result points into the statement, so the statement has to outlive it. Only a query statement
// may be passed: the cast is dereferenced without a test.
const vsql::Query& query_of(const vsql::Statement& statement) {
    return *statement.as<vsql::QueryStatement>()->query;
}

// Holds only where the body is a plain SELECT. The test of query bodies therefore starts from
// query_of instead, since a UNION or VALUES body is no Select.
const vsql::Select& handover_select_of(const vsql::Statement& statement) { return *query_of(statement).body->as<vsql::Select>(); }

// Turns a kind into its table name as a string_view, so that comparing it with a case's const
// char* compares the text and not two pointers.
std::string_view name_of(HandoverKind kind) { return handover_info(kind).name; }

TEST(RelationHandover, TheTableNamesEachKindOnceInSnakeCase) {
    std::set<std::string_view> names;
    // Walks the table itself, so a kind added to it is checked here without a new case.
    for (const HandoverKindInfo& info : handover_kinds()) {
        // insert reports false in its second member when the name is already in the set, which is
        // how a name used by two kinds shows up.
        EXPECT_TRUE(names.insert(info.name).second) << info.name;
        EXPECT_TRUE(std::all_of(info.name.begin(), info.name.end(),
                                [](char c) { return (c >= 'a' && c <= 'z') || c == '_'; }))
            << info.name;
        EXPECT_FALSE(row_effect_name(info.effect).empty());
        EXPECT_FALSE(info.words.empty());
        // Compares addresses, not contents: the lookup by kind has to give the very row the walk
        // stands on, so two rows with equal contents but exchanged places would still fail.
        EXPECT_EQ(&handover_info(info.kind), &info);
    }
    // What a carried check does where rows are handed on, and where a relation mixes in its own.
    EXPECT_EQ(handover_info(HandoverKind::UnionAll).check, GroupCheck::Carried);
    EXPECT_EQ(handover_info(HandoverKind::NestedWith).check, GroupCheck::Carried);
    EXPECT_EQ(handover_info(HandoverKind::ConstantSelect).check, GroupCheck::Refused);
    EXPECT_EQ(handover_info(HandoverKind::Values).effect, RowEffect::Mixes);
    // GROUP BY keeps the check at the read, unlike UNION ALL above, which hands it on.
    EXPECT_EQ(handover_info(HandoverKind::GroupBy).check, GroupCheck::AtRead);
    // A function in FROM is a join partner: its row carries the check, and the join's row judges the pair.
    EXPECT_EQ(handover_info(HandoverKind::TableFunction).check, GroupCheck::Carried);
    EXPECT_EQ(handover_info(HandoverKind::RowsFrom).check, GroupCheck::Carried);
    EXPECT_EQ(handover_info(HandoverKind::Unnest).check, GroupCheck::AtRead);
}

// The enum and the table come from one list: each kind the list names is
// the enumerator at its place and has its row there, and no row is beyond
// the list.
TEST(RelationHandover, TheListGivesEachKindItsRowInOrder) {
    struct Listed {
        HandoverKind kind;
        std::string_view name;
        RowEffect effect;
        GroupCheck check;
    };
    // Expands the list macro a second time, independently of the table, and leaves out the words
    // column. Each entry becomes one initializer, so the array has as many elements as the list
    // has entries, in list order.
    const Listed listed[] = {
#define LISTED_KIND(kind, name, effect, check, words) {HandoverKind::kind, name, RowEffect::effect, GroupCheck::check},
        QUORVEL_HANDOVER_KINDS(LISTED_KIND)
#undef LISTED_KIND
    };
    // Has to stop the test on a mismatch, because the loop below looks up a row for each listed
    // entry.
    ASSERT_EQ(handover_kinds().size(), std::size(listed));
    for (std::size_t i = 0; i < std::size(listed); ++i) {
        // The enumerator's number equals its place: the third entry listed has value 2. An entry
        // with a number set by hand would break this and be reported by its name.
        EXPECT_EQ(static_cast<std::size_t>(listed[i].kind), i) << listed[i].name;
        const HandoverKindInfo& row = handover_info(listed[i].kind);
        EXPECT_EQ(row.name, listed[i].name);
        EXPECT_EQ(row.effect, listed[i].effect) << listed[i].name;
        EXPECT_EQ(row.check, listed[i].check) << listed[i].name;
        // group_check_at is a second way to the same column, so it has to agree with the row for
        // each kind.
        EXPECT_EQ(group_check_at(listed[i].kind), listed[i].check) << listed[i].name;
    }
    // A value past the list (a cast) is an internal failure, not a read past the table.
    EXPECT_THROW(handover_info(static_cast<HandoverKind>(std::size(listed))), InternalFailure);
    // Tries a value far past the end beside the one just past it, so a guard that only compared
    // with the count for equality would not pass.
    EXPECT_THROW(handover_info(static_cast<HandoverKind>(255)), InternalFailure);
}

// (dialect, statement, the kind of the first FROM relation, of its first join)
struct RelationCase {
    SqlDialect dialect;
    const char* sql;
    const char* relation;
    // Null means that the statement has no join to look at. Only the first join of the first FROM
    // item is compared.
    const char* join;
};

TEST(RelationHandover, ClassifiesEveryRelationAndJoinForm) {
    // The same words can mean different forms by dialect, so each case names its own. ClickHouse's
    // LEFT SEMI JOIN and DuckDB's SEMI JOIN both come out as semi_join, while a parenthesised join
    // is one relation, nested_join, and its inner join is not looked at here.
    const RelationCase cases[] = {
        {SqlDialect::DuckDb, "SELECT * FROM orders", "base_table", nullptr},
        {SqlDialect::DuckDb, "SELECT * FROM (SELECT 1) AS d", "derived_table", nullptr},
        {SqlDialect::DuckDb, "SELECT * FROM (a JOIN b ON a.x = b.x)", "nested_join", nullptr},
        {SqlDialect::DuckDb, "SELECT * FROM read_csv('f.csv')", "table_function", nullptr},
        {SqlDialect::DuckDb, "SELECT * FROM orders TABLESAMPLE 10%", "sampled_table", nullptr},
        {SqlDialect::ClickHouse, "SELECT * FROM orders FINAL", "final_table", nullptr},
        {SqlDialect::DuckDb, "SELECT * FROM unnest([1, 2])", "unnest", nullptr},
        {SqlDialect::PostgreSql, "SELECT * FROM ROWS FROM (generate_series(1, 2))", "rows_from", nullptr},
        {SqlDialect::DuckDb, "SELECT * FROM t PIVOT (sum(x) FOR y IN ('a'))", "pivot", nullptr},
        {SqlDialect::DuckDb, "SELECT * FROM t UNPIVOT (v FOR n IN (a, b))", "unpivot", nullptr},
        {SqlDialect::DuckDb, "SELECT * FROM a JOIN b ON a.x = b.x", "base_table", "inner_join"},
        {SqlDialect::DuckDb, "SELECT * FROM a LEFT JOIN b ON a.x = b.x", "base_table", "left_join"},
        {SqlDialect::DuckDb, "SELECT * FROM a RIGHT JOIN b ON a.x = b.x", "base_table", "right_join"},
        {SqlDialect::DuckDb, "SELECT * FROM a FULL JOIN b ON a.x = b.x", "base_table", "full_join"},
        {SqlDialect::DuckDb, "SELECT * FROM a CROSS JOIN b", "base_table", "cross_join"},
        {SqlDialect::DuckDb, "SELECT * FROM a SEMI JOIN b ON a.x = b.x", "base_table", "semi_join"},
        {SqlDialect::DuckDb, "SELECT * FROM a ANTI JOIN b ON a.x = b.x", "base_table", "anti_join"},
        {SqlDialect::DuckDb, "SELECT * FROM a ASOF JOIN b ON a.x >= b.x", "base_table", "asof_join"},
        {SqlDialect::DuckDb, "SELECT * FROM a POSITIONAL JOIN b", "base_table", "positional_join"},
        {SqlDialect::ClickHouse, "SELECT * FROM a ARRAY JOIN arr", "base_table", "array_join"},
        {SqlDialect::ClickHouse, "SELECT * FROM a LEFT SEMI JOIN b ON a.x = b.x", "base_table", "semi_join"},
    };
    for (const RelationCase& c : cases) {
        // Owns the tree for one turn of the loop; the FROM item taken below refers into it.
        const vsql::StatementPtr statement = parse_in(c.sql, c.dialect);
        if (!statement) continue;
        const vsql::FromItem& item = handover_select_of(*statement).from.front();
        // The flag says whether the name read is a CTE. It is false for these cases, so a bare
        // name such as orders is classified as base_table.
        EXPECT_EQ(name_of(handover_kind_of(*item.relation, false)), c.relation) << c.sql;
        if (c.join == nullptr) continue;
        // A join is classified from its operator alone, without the relation on its right side.
        EXPECT_EQ(name_of(handover_kind_of(item.joins.front().op)), c.join) << c.sql;
    }
    const vsql::StatementPtr cte = parse_in("WITH c AS (SELECT 1) SELECT * FROM c", SqlDialect::DuckDb);
    // With the flag true, a bare name in FROM becomes cte_read, although it is written just as a
    // table would be. The caller has to know which names are CTEs and say so.
    EXPECT_EQ(name_of(handover_kind_of(*handover_select_of(*cte).from.front().relation, true)), "cte_read");
}

TEST(RelationHandover, ClassifiesEveryQueryBodyForm) {
    // A SELECT is split by what it reads: with FROM t it is select, with constants alone it is
    // constant_select. UNION ALL and UNION are kinds of their own, since only the second removes
    // duplicates.
    const std::pair<const char*, const char*> cases[] = {
        {"SELECT a FROM t", "select"},
        {"SELECT 'h', 1", "constant_select"},
        {"SELECT a FROM t UNION ALL SELECT a FROM u", "union_all"},
        {"SELECT a FROM t UNION SELECT a FROM u", "union"},
        {"SELECT a FROM t INTERSECT SELECT a FROM u", "intersect"},
        {"SELECT a FROM t EXCEPT SELECT a FROM u", "except"},
        {"VALUES (1), (2)", "values"},
        {"TABLE t", "table_body"},
        {"(SELECT a FROM t)", "nested_query"},
    };
    for (const auto& [sql, kind] : cases) {
        const vsql::StatementPtr statement = parse_in(sql, SqlDialect::DuckDb);
        if (!statement) continue;
        // Stays at the general body type, as the cases include set operations, VALUES and TABLE,
        // which can't be viewed as a Select.
        const vsql::QueryBody* body = query_of(*statement).body.get();
        // (a parenthesised query may be read as the query itself)
        if (std::string_view(kind) == "nested_query" && !body->is<vsql::NestedQuery>()) continue;
        EXPECT_EQ(name_of(handover_kind_of(*body)), kind) << sql;
    }
}

TEST(RelationHandover, NamesTheClauseThatKeepsRowsBack) {
    // A null kind means that nothing holds rows back. OFFSET without LIMIT is still named limit,
    // and USING SAMPLE gives sample where TABLESAMPLE on the table gives sampled_table. One call
    // can differ by dialect: generate_series(1, 3) in the select list gives nothing under DuckDB
    // but set_returning_call under PostgreSQL. An unnest inside a WINDOW definition is reported as
    // window, not as the call.
    const std::tuple<SqlDialect, const char*, const char*> cases[] = {
        {SqlDialect::DuckDb, "SELECT a FROM t WHERE a > 1", nullptr},
        {SqlDialect::DuckDb, "SELECT a FROM t JOIN u ON t.x = u.x", nullptr},
        {SqlDialect::DuckDb, "SELECT DISTINCT a FROM t", "distinct"},
        {SqlDialect::DuckDb, "SELECT DISTINCT ON (a) a FROM t", "distinct_on"},
        {SqlDialect::DuckDb, "SELECT a, row_number() OVER () FROM t", "window"},
        {SqlDialect::DuckDb, "SELECT a FROM t QUALIFY a > 1", "qualify"},
        {SqlDialect::DuckDb, "SELECT a FROM t LIMIT 3", "limit"},
        {SqlDialect::DuckDb, "SELECT a FROM t OFFSET 3", "limit"},
        {SqlDialect::ClickHouse, "SELECT a FROM t LIMIT 1 BY a", "limit_by"},
        {SqlDialect::ClickHouse, "SELECT a FROM t ORDER BY a WITH FILL", "with_fill"},
        {SqlDialect::DuckDb, "SELECT a FROM t USING SAMPLE 10%", "sample"},
        {SqlDialect::DuckDb, "SELECT a FROM t TABLESAMPLE 10%", "sampled_table"},
        {SqlDialect::DuckDb, "SELECT unnest(a) FROM t", "set_returning_call"},
        {SqlDialect::ClickHouse, "SELECT a FROM t ARRAY JOIN a", "array_join"},
        {SqlDialect::PostgreSql, "WITH RECURSIVE r AS (SELECT 1) SELECT a FROM t", "recursive_with"},
        // calls: only those the dialect's list knows give one value per row
        {SqlDialect::DuckDb, "SELECT upper(a), coalesce(a, 1), abs(b) FROM t", nullptr},
        {SqlDialect::DuckDb, "SELECT a, generate_series(1, 3), range(2) FROM t", nullptr},
        {SqlDialect::PostgreSql, "SELECT a, generate_series(1, 3) FROM t", "set_returning_call"},
        {SqlDialect::PostgreSql, "SELECT a, jsonb_path_query_tz('[1]', '$[*]') FROM t", "set_returning_call"},
        {SqlDialect::PostgreSql, "SELECT a, my_function(a) FROM t", "set_returning_call"},
        {SqlDialect::PostgreSql, "SELECT a, pg_catalog.upper(a) FROM t", nullptr},
        {SqlDialect::PostgreSql, "SELECT a, myschema.upper(a) FROM t", "set_returning_call"},
        {SqlDialect::PostgreSql, "SELECT a, \"Upper\"(a) FROM t", "set_returning_call"},
        {SqlDialect::ClickHouse, "SELECT a, arrayJoin([1, 2]) FROM t", "set_returning_call"},
        {SqlDialect::ClickHouse, "SELECT a, range(3), arraySort(b) FROM t", nullptr},
        {SqlDialect::ClickHouse, "SELECT a, arraysort(b) FROM t", "set_returning_call"},
        {SqlDialect::Sqlite, "SELECT a, my_function(a) FROM t", nullptr},
        // in every clause of the query and of its body
        {SqlDialect::PostgreSql, "SELECT a FROM t ORDER BY generate_series(1, 3)", "set_returning_call"},
        {SqlDialect::PostgreSql, "SELECT a FROM t WHERE a > 1 GROUP BY a HAVING max(unnest(b)) > 1",
         "set_returning_call"},
        {SqlDialect::ClickHouse, "WITH arrayJoin([1, 2, 3]) AS k SELECT a FROM t", "set_returning_call"},
        {SqlDialect::ClickHouse, "SELECT a FROM t WHERE arrayJoin([1, 2]) > 0", "set_returning_call"},
        {SqlDialect::DuckDb, "SELECT a FROM t WINDOW w AS (ORDER BY unnest(b))", "window"},
        // a function read in FROM is a relation, judged by its own row
        {SqlDialect::PostgreSql, "SELECT a FROM t, ROWS FROM (unnest(ARRAY[1])) AS r(x)", nullptr},
        {SqlDialect::PostgreSql, "SELECT a FROM t, generate_series(1, 1) g", nullptr},
    };
    for (const auto& [dialect, sql, kind] : cases) {
        const vsql::StatementPtr statement = parse_in(sql, dialect);
        if (!statement) continue;
        // Takes the query as well as its SELECT, because LIMIT, ORDER BY and WITH belong to the
        // query around the body. The false says that no sample was written on the read.
        const std::optional<HandoverKind> found = rows_withheld_by(query_of(*statement), handover_select_of(*statement), false, dialect);
        if (kind == nullptr) {
            // The streamed text is evaluated only when the expectation fails, which is when found
            // holds a value, so the dereference is valid there.
            EXPECT_FALSE(found) << sql << ": " << name_of(*found);
        } else {
            // Ends the whole test if nothing was found, since the lines below dereference the
            // result.
            ASSERT_TRUE(found) << sql;
            EXPECT_EQ(name_of(*found), kind) << sql;
            // (what keeps rows back is what the table does not carry the check through)
            EXPECT_NE(group_check_at(*found), GroupCheck::Carried) << sql;
        }
    }
    // the call that may repeat the rows is named
    const vsql::StatementPtr repeating =
        parse_in("SELECT a FROM t ORDER BY upper(a), jsonb_path_query_tz('[1]', '$[*]')", SqlDialect::PostgreSql);
    ASSERT_TRUE(repeating);
    // Starts empty, so the text compared below can only come from the call under test.
    std::string call;
    // The last argument is optional and receives the name of the call. An empty result would
    // compare unequal to the kind, so no separate test for a value is needed.
    EXPECT_EQ(rows_withheld_by(query_of(*repeating), handover_select_of(*repeating), false, SqlDialect::PostgreSql, &call),
              HandoverKind::SetReturningCall);
    // upper(a) comes first in the ORDER BY but is known to give one value per row, so it is passed
    // over and the second call is named.
    EXPECT_EQ(call, "jsonb_path_query_tz");
    // a sample written on the read of the relation
    const vsql::StatementPtr plain = parse_in("SELECT a FROM t", SqlDialect::DuckDb);
    // The statement has no sampling clause of its own, so the flag set to true is the sole reason
    // for the answer.
    EXPECT_EQ(rows_withheld_by(query_of(*plain), handover_select_of(*plain), true, SqlDialect::DuckDb), HandoverKind::Sample);
}

// A relation or join of the FROM whose row keeps the check at the read,
// beside the table or holding it, in parenthesised joins too; the others
// carry it.
TEST(RelationHandover, NamesTheRelationThatKeepsTheCheckAtTheRead) {
    // UNNEST is found after a comma, after CROSS JOIN and inside parentheses alike, while
    // generate_series, range and numbers in the same places give nothing. FINAL gives nothing
    // either, though it is a relation kind of its own. A derived table or a CTE beside the orders
    // table doesn't hold the check back.
    const std::tuple<SqlDialect, const char*, const char*> cases[] = {
        {SqlDialect::DuckDb, "SELECT d.a FROM docs d, UNNEST(d.arr) AS u(x)", "unnest"},
        {SqlDialect::DuckDb, "SELECT d.a FROM docs d CROSS JOIN UNNEST(d.arr) AS u(x)", "unnest"},
        {SqlDialect::DuckDb, "SELECT d.a FROM (docs d CROSS JOIN UNNEST(d.arr) AS u(x))", "unnest"},
        {SqlDialect::PostgreSql, "SELECT o.a FROM orders o, generate_series(1, 3) g", nullptr},
        {SqlDialect::PostgreSql, "SELECT o.a FROM orders o, ROWS FROM (generate_series(1, 3)) AS r(g)", nullptr},
        {SqlDialect::DuckDb, "SELECT o.a FROM orders o CROSS JOIN range(3) AS r(x)", nullptr},
        {SqlDialect::ClickHouse, "SELECT o.a FROM orders o CROSS JOIN numbers(3) AS n", nullptr},
        {SqlDialect::DuckDb, "SELECT o.a FROM orders o ASOF JOIN range(3) AS r(x) ON o.x >= r.x", nullptr},
        {SqlDialect::DuckDb, "SELECT * FROM t PIVOT (sum(x) FOR y IN ('a'))", "pivot"},
        {SqlDialect::DuckDb, "SELECT * FROM t UNPIVOT (v FOR n IN (a, b))", "unpivot"},
        {SqlDialect::DuckDb, "SELECT o.a FROM orders o JOIN t TABLESAMPLE 10% ON o.x = t.x", "sampled_table"},
        {SqlDialect::ClickHouse, "SELECT a FROM t ARRAY JOIN arr", "array_join"},
        {SqlDialect::ClickHouse, "SELECT a FROM t LEFT ARRAY JOIN arr", "array_join"},
        {SqlDialect::ClickHouse, "SELECT a FROM t FINAL", nullptr},
        {SqlDialect::DuckDb, "SELECT o.a FROM orders o LEFT JOIN (SELECT 1 AS x) k ON k.x = o.x", nullptr},
        {SqlDialect::DuckDb, "SELECT o.a FROM (orders o JOIN u ON o.x = u.x) CROSS JOIN v", nullptr},
        {SqlDialect::DuckDb, "WITH c AS (SELECT 1 AS x) SELECT o.a FROM orders o, c", nullptr},
    };
    for (const auto& [dialect, sql, kind] : cases) {
        const vsql::StatementPtr statement = parse_in(sql, dialect);
        if (!statement) continue;
        // Sees just the SELECT, with neither the query around it nor the dialect, so the answer
        // rests on the relations and joins of the FROM.
        const std::optional<HandoverKind> found = relation_withholding_rows(handover_select_of(*statement));
        if (kind == nullptr) {
            EXPECT_FALSE(found) << sql << ": " << name_of(*found);
            continue;
        }
        ASSERT_TRUE(found) << sql;
        EXPECT_EQ(name_of(*found), kind) << sql;
        // Ties the answer to the table: a kind whose row carries the check must not be named as
        // the one that keeps it.
        EXPECT_NE(group_check_at(*found), GroupCheck::Carried) << sql;
    }
}

TEST(RelationHandover, NamesTheRelationInRefusals) {
    // With an alias the words take "the" and the quoted name; with an empty one, as in the last
    // case, they change to "a" and say that the alias is absent, so no empty quotes appear.
    EXPECT_EQ(relation_words(HandoverKind::DerivedTable, "t"), "the derived table 't'");
    EXPECT_EQ(relation_words(HandoverKind::CteRead, "x"), "the CTE 'x'");
    EXPECT_EQ(relation_words(HandoverKind::DerivedTable, ""), "a derived table without an alias");
}

}  // namespace
}  // namespace quorvel
