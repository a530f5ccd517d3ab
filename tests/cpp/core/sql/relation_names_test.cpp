/*
 * Checks which table names are collected from FROM clauses, at the level of a query body, a
 * SELECT, a FROM item or a single table factor. Names come back normalized to lower case and are
 * compared as sets, so their order does not matter, except for first_relation_name, which follows
 * the written order. Derived tables are entered and their aliases ignored, while subqueries inside
 * expressions are not searched. The last test finds the relations an outer join can fill with
 * NULLs.
 */
#include "sql/relation_names.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <set>

#include "sql_test_support.h"

namespace quorvel {
namespace {

using testing::first_select;
using testing::parse_one;

using testing::sorted;

// The statement must be a query, since the cast result is dereferenced unchecked. The reference
// points into the statement, which must outlive it.
const vsql::QueryBody& body_of(const vsql::Statement& s) { return *s.as<vsql::QueryStatement>()->query->body; }

TEST(SqlRelationNames, QueryBodies) {
    struct Case {
        const char* sql;
        std::set<std::string> names;
    };
    // Quotes are dropped where the plain name means the same, but "a.b" keeps them, as a.b would
    // read as a schema and a table. Tables read only by a subquery in WHERE, the projection or a
    // join condition are absent, such as b and e. A WITH inside a derived table yields the name w,
    // not the table behind it.
    const std::vector<Case> cases = {
        {"SELECT * FROM Sales.Orders AS o", {"sales.orders"}},
        {"SELECT * FROM \"Sales\".\"Orders\"", {"sales.orders"}},
        {"SELECT * FROM (SELECT * FROM a JOIN b ON a.id = b.id) AS d", {"a", "b"}},
        {"SELECT 1", {}},
        {"VALUES (1)", {}},
        // TABLE a reads the whole table.
        {"TABLE a", {"a"}},
        {"SELECT * FROM UNNEST([1]) AS u", {}},
        {"SELECT * FROM a WHERE x IN (SELECT y FROM b)", {"a"}},
        {"SELECT (SELECT max(y) FROM b) FROM a JOIN c ON c.k = (SELECT 1 FROM e)", {"a", "c"}},
        {"(SELECT * FROM a) UNION ALL (SELECT * FROM b EXCEPT SELECT * FROM c)", {"a", "b", "c"}},
        {"SELECT * FROM a, (b JOIN (c JOIN d ON c.k = d.k) ON b.k = c.k)", {"a", "b", "c", "d"}},
        {"SELECT * FROM (WITH w AS (SELECT * FROM hidden) SELECT * FROM w) AS d", {"w"}},
        // PIVOT and UNPIVOT read every row of their source.
        {"SELECT * FROM a PIVOT (sum(v) FOR k IN (1, 2))", {"a"}},
        {"SELECT * FROM (SELECT * FROM b) AS d UNPIVOT (v FOR k IN (x, y))", {"b"}},
        {"SELECT * FROM \"a.b\"", {"\"a.b\""}},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.sql);
        auto s = parse_one(c.sql);
        ASSERT_TRUE(s);
        EXPECT_EQ(sorted(set_expr_relation_names(body_of(*s))), c.names);
    }
}

TEST(SqlRelationNames, FromItemsAndNames) {
    auto s = parse_one("SELECT * FROM a AS x JOIN B ON true LEFT JOIN (SELECT * FROM c) AS y ON true, d");
    const auto& select = first_select(*s);
    // The comma before d starts a second FROM item, so d appears only in the result for the whole
    // SELECT.
    EXPECT_EQ(sorted(from_item_relation_names(select.from[0])), (std::set<std::string>{"a", "b", "c"}));
    EXPECT_EQ(sorted(select_relation_names(select)), (std::set<std::string>{"a", "b", "c", "d"}));
    // Spaces around a name are trimmed before quotes and case are folded, so the first two entries
    // merge into one.
    EXPECT_EQ(sorted(normalized_name_set({"Orders", " \"ORDERS\" ", "s.T"})), (std::set<std::string>{"orders", "s.t"}));
    EXPECT_EQ(sorted(table_factor_relation_names(*select.from[0].joins[1].relation)), (std::set<std::string>{"c"}));
}

TEST(SqlRelationNames, FirstRelationName) {
    struct Case {
        const char* sql;
        const char* first;  // "" for none
    };
    // The rows with z before a and b before a would fail if the first name were picked
    // alphabetically.
    const std::vector<Case> cases = {
        {"SELECT * FROM Orders AS o", "orders"},
        {"SELECT * FROM (SELECT * FROM z JOIN a ON true) AS d", "z"},
        {"SELECT * FROM (b JOIN a ON true)", "b"},
        {"SELECT * FROM (SELECT 1) AS d", ""},
        {"SELECT * FROM UNNEST([1]) AS u", ""},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.sql);
        auto s = parse_one(c.sql);
        auto first = first_relation_name(*first_select(*s).from[0].relation);
        EXPECT_EQ(first ? first->str() : std::string(), c.first);
    }
}

TEST(SqlRelationNames, NullableRelations) {
    struct Case {
        const char* from;
        std::set<std::string> nullable;
    };
    // A LEFT JOIN makes its right side nullable, a RIGHT JOIN everything joined before it in the
    // same FROM item, and a FULL JOIN both. In a LEFT JOIN b, c RIGHT JOIN d the comma separates
    // the items, so only b and c result and a is untouched.
    const std::vector<Case> cases = {
        {"a LEFT JOIN b ON true", {"b"}},
        {"a RIGHT JOIN b ON true", {"a"}},
        {"a JOIN b ON true RIGHT JOIN c ON true", {"a", "b"}},
        {"a FULL JOIN b ON true", {"a", "b"}},
        {"a LEFT JOIN (b JOIN c ON true) ON true", {"b", "c"}},
        {"a LEFT JOIN b ON true, c RIGHT JOIN d ON true", {"b", "c"}},
        {"a CROSS JOIN b", {}},
        {"a SEMI JOIN b ON true", {}},
        {"a ANTI JOIN b ON true", {}},
        {"a LEFT JOIN b ON true JOIN c ON true", {"b"}},
        {"a LEFT JOIN (SELECT * FROM b LEFT JOIN c ON true) AS d ON true", {"b", "c"}},
        {"(a LEFT JOIN b ON true) JOIN c ON true", {}},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.from);
        auto s = parse_one(std::string("SELECT * FROM ") + c.from);
        ASSERT_TRUE(s);
        EXPECT_EQ(sorted(outer_join_nullable_relations(first_select(*s))), c.nullable);
    }
}

}  // namespace
}  // namespace quorvel
