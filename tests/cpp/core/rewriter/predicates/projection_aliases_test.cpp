/*
 * Checks the maps from output names to the expressions behind them, along with the steps that feed
 * them. Names are collected from a single SELECT, or an INSERT's columns are matched by position
 * with the values its source query delivers. For the second case each SELECT of the source is
 * first classified by how its rows reach the result, since filtering or matching by name breaks
 * the link by position. A name with two meanings is kept as ambiguous, and values that cannot be
 * traced are left out. Wildcards are spelled out from the catalog, or left alone when their
 * columns cannot be listed.
 */
#include "rewriter/predicates/projection_aliases.h"

#include <gtest/gtest.h>

#include <map>

#include "catalog/catalog.h"
#include "catalog/catalog_snapshot.h"
#include "rewriter/predicates/projection_helpers.h"
#include "sql_test_support.h"
#include "vsql/printer.h"

namespace quorvel {
namespace {

using testing::first_select;
using testing::parse_one;

// The catalog knows two tables, orders with id and amount, and Items with sku. The queries below
// write items in lower case, so their lookups also rely on names matching without regard to case.
CatalogIndex orders_catalog() {
    auto snapshot = parse_catalog_snapshot_json(R"({"tables": {"orders": {"columns": ["id", "amount"]},
                                                               "Items": {"columns": ["sku"]}}})");
    EXPECT_TRUE(snapshot.ok());
    return build_catalog_from_snapshot(std::move(snapshot).value());
}

// The map printed in name order, and the ambiguous names.
std::map<std::string, std::string> printed_aliases(const ProjectionAliases& a) {
    std::map<std::string, std::string> out;
    for (const auto& [name, expr] : a.outputs) out.emplace(name, vsql::to_sql(*expr));
    // An existing entry is not overwritten, so a name found in both collections would print as its
    // expression and the expected marker would be missed.
    for (const auto& name : a.ambiguous) out.emplace(name, "<ambiguous>");
    return out;
}

TEST(RewriterProjectionAliases, OutputNamesOfASelect) {
    const CatalogIndex catalog = orders_catalog();
    struct Row {
        const char* sql;
        std::map<std::string, std::string> names;
    };
    // An item with neither an alias nor a column name, such as sum(x) or 1, gives no entry. Keys
    // are lower case. Repeating id is harmless, but id next to ID, or amount next to the
    // orders.amount from a star, makes the name ambiguous. A star takes the read's alias as
    // qualifier and yields nothing for a derived or unknown table.
    const std::vector<Row> rows = {
        {"SELECT amount, o.total, sum(x), sum(x) AS s, 1 FROM orders o",
         {{"amount", "amount"}, {"total", "o.total"}, {"s", "sum(x)"}}},
        {"SELECT a.id, b.id FROM a JOIN b ON a.k = b.k", {{"id", "<ambiguous>"}}},
        {"SELECT id, id FROM t", {{"id", "id"}}},
        {"SELECT id, ID FROM t", {{"id", "<ambiguous>"}}},
        {"SELECT id AS \"Total\" FROM t", {{"total", "id"}}},
        {"SELECT * FROM orders o", {{"id", "o.id"}, {"amount", "o.amount"}}},
        {"SELECT * FROM orders AS \"O\"", {{"id", "\"O\".id"}, {"amount", "\"O\".amount"}}},
        {"SELECT orders.* FROM orders", {{"id", "orders.id"}, {"amount", "orders.amount"}}},
        {"SELECT o.* FROM orders o", {}},
        {"SELECT *, amount FROM orders", {{"id", "orders.id"}, {"amount", "<ambiguous>"}}},
        {"SELECT * FROM (SELECT 1 AS id) d", {}},
        {"SELECT * FROM unknown_t", {}},
        {"SELECT * FROM orders o JOIN items i ON o.id = i.sku", {{"id", "o.id"}, {"amount", "o.amount"}, {"sku", "i.sku"}}},
        {"SELECT a.x AS n, b.y AS n, c.z AS n FROM t", {{"n", "<ambiguous>"}}},
    };
    for (const Row& row : rows) {
        auto statement = parse_one(row.sql);
        EXPECT_EQ(printed_aliases(collect_projection_aliases(first_select(*statement), catalog)), row.names) << row.sql;
    }
}

// Which SELECT of an INSERT's source query names the written values, and
// how: by position, the INSERT's columns over what lands in them.
TEST(RewriterProjectionAliases, WrittenValuesByPosition) {
    const CatalogIndex catalog = orders_catalog();
    // Selects which SELECT of the parsed query is examined: the main one, the derived table that
    // comes first in its FROM, or the first or last CTE.
    enum class At { Main, Derived, FirstCte, LastCte };
    struct Row {
        const char* sql;
        At at;
        std::map<std::string, std::string> names;
    };
    // Position decides, not the inner names: SELECT amount AS b, id AS a read through a star gives
    // a the value amount and b the value id. A missing second value leaves b out. A star inside
    // the inner list, a qualified star such as s.*, or a USING join leaves the map empty.
    const std::vector<Row> rows = {
        {"SELECT * FROM orders o", At::Main, {{"a", "o.id"}, {"b", "o.amount"}}},
        {"SELECT * FROM orders", At::Main, {{"a", "orders.id"}, {"b", "orders.amount"}}},
        {"SELECT * FROM unknown_t", At::Main, {}},
        {"SELECT * FROM orders o JOIN items i ON o.id = i.sku", At::Main, {{"a", "o.id"}, {"b", "o.amount"}}},
        {"SELECT * FROM orders o JOIN items i USING (sku)", At::Main, {}},
        {"SELECT * FROM (SELECT amount AS b, id AS a FROM orders) s", At::Derived, {{"a", "amount"}, {"b", "id"}}},
        {"SELECT * FROM (SELECT amount FROM orders) s", At::Derived, {{"a", "amount"}}},
        {"SELECT * FROM (SELECT *, 1 FROM orders) s", At::Derived, {}},
        {"SELECT s.* FROM (SELECT amount, id FROM orders) s", At::Derived, {}},
        {"SELECT * FROM (SELECT amount, id FROM orders) s WHERE s.id > 1", At::Derived, {{"a", "amount"}, {"b", "id"}}},
        {"WITH s AS (SELECT amount, id FROM orders) SELECT * FROM s", At::FirstCte, {{"a", "amount"}, {"b", "id"}}},
        {"WITH s AS (SELECT amount, id FROM orders) SELECT * FROM s", At::Main, {}},
        {"WITH x AS (SELECT id, amount FROM orders), s AS (SELECT amount, id FROM x) SELECT * FROM s", At::FirstCte,
         {}},
        {"WITH x AS (SELECT id, amount FROM orders), s AS (SELECT amount, id FROM x) SELECT * FROM s", At::LastCte,
         {{"a", "amount"}, {"b", "id"}}},
        // a main SELECT that passes on each row of its one relation
        {"WITH s AS (SELECT amount, id FROM orders) SELECT id, amount FROM s", At::FirstCte,
         {{"a", "id"}, {"b", "amount"}}},
        {"WITH s AS (SELECT amount AS x, id FROM orders) SELECT s.x + 1, NULL FROM s AS s", At::FirstCte,
         {{"a", "amount + 1"}, {"b", "NULL"}}},
        {"SELECT d.id * 2, d.amount FROM (SELECT id, amount - 1 AS amount FROM orders) AS d", At::Derived,
         {{"a", "id * 2"}, {"b", "(amount - 1)"}}},
        {"WITH s AS (SELECT amount, id FROM orders) SELECT id, amount FROM s WHERE s.id > 1", At::FirstCte, {}},
        {"WITH s AS (SELECT amount, id FROM orders) SELECT id, amount FROM s JOIN items ON true", At::FirstCte, {}},
        {"WITH s AS (SELECT amount, id FROM orders) SELECT DISTINCT id, amount FROM s", At::FirstCte, {}},
        {"WITH s AS (SELECT amount, id FROM orders) SELECT id, amount FROM s LIMIT 2", At::FirstCte, {}},
        {"WITH s AS (SELECT amount, id FROM orders) SELECT abs(s.id), amount FROM s", At::FirstCte, {}},
        {"WITH s AS (SELECT amount, id FROM orders) SELECT id + 1, amount FROM s", At::FirstCte, {}},
        {"WITH s AS (SELECT amount, id FROM orders) SELECT amount, (SELECT 1) FROM s", At::FirstCte,
         {{"a", "amount"}}},
        {"WITH s (p, q) AS (SELECT amount, id FROM orders) SELECT p, q FROM s", At::FirstCte, {}},
    };
    const std::vector<std::string> columns = {"a", "b"};
    // Where the main SELECT lists its items, they are restated in terms of the inner SELECT: s.x +
    // 1 over amount AS x becomes amount + 1, and an inserted operator expression gets parentheses,
    // as in (amount - 1). With such a list, a filter, join, DISTINCT or LIMIT empties the map. A
    // bare column works alone but not within an operator: id + 1 empties the map where d.id * 2
    // does not. A scalar subquery loses only its own column.
    for (const Row& row : rows) {
        auto statement = parse_one(row.sql);
        const vsql::Query& query = *statement->as<vsql::QueryStatement>()->query;
        const vsql::Select& main = first_select(*statement);
        const vsql::Select* at = &main;
        // The casts and front elements are used unchecked, so the SQL of a row must have the shape
        // that its At value names.
        if (row.at == At::Derived) {
            at = main.from.front().relation->as<vsql::DerivedTable>()->subquery->body->as<vsql::Select>();
        } else if (row.at == At::FirstCte) {
            at = query.with->ctes.front().query->body->as<vsql::Select>();
        } else if (row.at == At::LastCte) {
            at = query.with->ctes.back().query->body->as<vsql::Select>();
        }
        // The branch is worked out for this SELECT before its values are matched. The empty
        // aliases stand for an INSERT that brings no names of its own.
        EXPECT_EQ(printed_aliases(written_value_aliases(query, *at, source_branch_of(query, *at), columns,
                                                ProjectionAliases{}, catalog)),
                  row.names)
            << row.sql;
    }
    // The main SELECT with the INSERT's own names keeps them.
    auto statement = parse_one("SELECT * FROM orders");
    ProjectionAliases own;
    // By position a would be orders.id. The value already given for a wins, and no entry for b is
    // added.
    resolve_output_alias(own, "a", testing::parse_expr("amount + 1"));
    EXPECT_EQ(printed_aliases(written_value_aliases(*statement->as<vsql::QueryStatement>()->query, first_select(*statement),
                                            SourceBranch::Written, columns, own, catalog)),
              (std::map<std::string, std::string>{{"a", "amount + 1"}}));
}

// The SELECTs of a source body, in the order a walk meets them, each with
// the branch carried down to it from the body's top.
void carried_branches(const vsql::QueryBodyPtr& slot, const vsql::QueryBody* parent, SourceBranch parent_branch,
                      std::vector<SourceBranch>& out) {
    if (!slot) return;
    // The top of a body counts as written. Further down, the result depends on the kind of the
    // parent, on the parent's own branch and on which child the slot is.
    const SourceBranch branch = parent ? source_branch_below(*parent, parent_branch, slot) : SourceBranch::Written;
    if (slot->is<vsql::Select>()) out.push_back(branch);
    // A parenthesized query wraps its body, so the walk steps through the wrapper and hands its
    // branch on.
    if (const auto* nested = slot->as<vsql::NestedQuery>(); nested && nested->query)
        carried_branches(nested->query->body, slot.get(), branch, out);
    // Left goes before right, which puts the SELECTs in reading order, as the expected lists have
    // them.
    if (const auto* operation = slot->as<vsql::SetOperation>()) {
        carried_branches(operation->left, slot.get(), branch, out);
        carried_branches(operation->right, slot.get(), branch, out);
    }
}

// Where each SELECT of a source body stands among the rows written, carried
// down one body at a time and found from the top alike.
TEST(RewriterProjectionAliases, SourceBranchesOfSetOperations) {
    constexpr SourceBranch W = SourceBranch::Written;
    constexpr SourceBranch F = SourceBranch::Filtered;
    struct Row {
        const char* sql;
        std::vector<SourceBranch> selects;
    };
    // Chains group to the left, so SELECT 1 UNION ALL SELECT 2 EXCEPT SELECT 3 puts the whole
    // union under EXCEPT and filters all of it. With parentheses around the EXCEPT, SELECT 1 stays
    // written. INTERSECT binds its two sides first and leaves the later union branch alone. BY
    // NAME marks both of its sides too, and the mark passes down: a plain union below it stays
    // filtered.
    const std::vector<Row> rows = {
        {"SELECT 1", {W}},
        {"(SELECT 1)", {W}},
        {"SELECT 1 UNION ALL SELECT 2 UNION SELECT 3", {W, W, W}},
        {"SELECT 1 UNION ALL (SELECT 2 UNION ALL (SELECT 3 UNION ALL SELECT 4))", {W, W, W, W}},
        {"SELECT 1 INTERSECT SELECT 2 UNION ALL SELECT 3", {F, F, W}},
        {"SELECT 1 UNION ALL SELECT 2 EXCEPT SELECT 3", {F, F, F}},
        {"SELECT 1 UNION ALL (SELECT 2 EXCEPT (SELECT 3 UNION ALL SELECT 4))", {W, F, F, F}},
        {"SELECT 1 UNION ALL BY NAME SELECT 2 UNION ALL SELECT 3", {F, F, W}},
        {"SELECT 1 UNION BY NAME (SELECT 2 UNION ALL SELECT 3)", {F, F, F}},
    };
    for (const Row& row : rows) {
        auto statement = parse_one(row.sql);
        const vsql::Query& query = *statement->as<vsql::QueryStatement>()->query;
        std::vector<SourceBranch> carried;
        // The null parent marks the top, where the branch passed along with it is not read.
        carried_branches(query.body, nullptr, W, carried);
        EXPECT_EQ(carried, row.selects) << row.sql;
        // ... and the same found from the top, for each SELECT
        std::vector<SourceBranch> found;
        std::vector<const vsql::QueryBody*> selects;
        // Visits bodies in the same order as carried_branches, so both results can be held against
        // one expected list. The lambda receives itself as an argument because it cannot call
        // itself by name.
        const auto collect = [&](const auto& self, const vsql::QueryBody& body) -> void {
            if (body.is<vsql::Select>()) selects.push_back(&body);
            if (const auto* nested = body.as<vsql::NestedQuery>(); nested && nested->query && nested->query->body)
                self(self, *nested->query->body);
            if (const auto* operation = body.as<vsql::SetOperation>()) {
                if (operation->left) self(self, *operation->left);
                if (operation->right) self(self, *operation->right);
            }
        };
        collect(collect, *query.body);
        for (const vsql::QueryBody* select : selects) found.push_back(source_branch_of(query, *select));
        EXPECT_EQ(found, row.selects) << row.sql;
    }
    // A SELECT below a SELECT (a subquery, a derived table) is no branch.
    auto statement = parse_one("SELECT * FROM (SELECT 1) AS d UNION ALL SELECT 2");
    const vsql::Query& query = *statement->as<vsql::QueryStatement>()->query;
    // The inner SELECT 1 hangs below the left branch through its FROM clause, not through a set
    // operation or parentheses, so looking it up must give Absent.
    const auto& left = *query.body->as<vsql::SetOperation>()->left->as<vsql::Select>();
    const auto& derived = *left.from.front().relation->as<vsql::DerivedTable>();
    EXPECT_EQ(source_branch_of(query, *derived.subquery->body), SourceBranch::Absent);
}

TEST(RewriterProjectionAliases, WildcardsSpelledOutFromTheCatalog) {
    const CatalogIndex catalog = orders_catalog();
    struct Row {
        const char* sql;
        const char* projection;  // nullptr: left as written
    };
    // Every column from a star gets an alias, which keeps its output name unchanged. The qualifier
    // is the read's alias or else the table name as written, main.orders included. Derived tables
    // and column lists supply their own names, but o(x) is too short for the two columns of orders
    // and is refused. EXCLUDE drops a column, REPLACE swaps its expression and RENAME changes just
    // the alias.
    const std::vector<Row> rows = {
        {"SELECT * FROM orders", "orders.id AS id, orders.amount AS amount"},
        {"SELECT o.*, 1 AS one FROM orders AS o", "o.id AS id, o.amount AS amount, 1 AS one"},
        {"SELECT * FROM main.orders", "main.orders.id AS id, main.orders.amount AS amount"},
        {"SELECT orders.* FROM main.orders", "main.orders.id AS id, main.orders.amount AS amount"},
        {"SELECT * FROM orders o LEFT JOIN items i ON o.id = i.sku",
         "o.id AS id, o.amount AS amount, i.sku AS sku"},
        {"SELECT i.* FROM orders o, items i", "i.sku AS sku"},
        {"SELECT * FROM (SELECT amount AS b, 1 AS c FROM orders) AS d", "d.b AS b, d.c AS c"},
        {"SELECT * FROM orders AS o(x, y)", "o.x AS x, o.y AS y"},
        {"SELECT * EXCLUDE (id) REPLACE (amount + 1 AS amount) FROM orders", "amount + 1 AS amount"},
        {"SELECT * RENAME (id AS key) FROM orders", "orders.id AS key, orders.amount AS amount"},
        {"SELECT * FROM orders AS o(x)", nullptr},
        {"SELECT x.* FROM orders o", nullptr},
        {"SELECT * FROM orders JOIN items USING (sku)", nullptr},
        {"SELECT * FROM orders NATURAL JOIN items", nullptr},
        {"SELECT * FROM orders SEMI JOIN items ON orders.id = items.sku", nullptr},
        {"SELECT * FROM orders, unknown_t", nullptr},
        {"SELECT * FROM orders, (SELECT * FROM items) AS d", nullptr},
        {"SELECT * EXCLUDE (nothing) FROM orders", nullptr},
        {"SELECT * FROM cte_named", nullptr},
        {"SELECT id FROM orders", nullptr},
    };
    // One relation that cannot be listed stops the whole expansion, as in orders, unknown_t.
    // USING, NATURAL and SEMI joins are also left alone: they merge columns or return those of one
    // side, so listing every column of both tables would change the result.
    for (const Row& row : rows) {
        auto statement = parse_one(row.sql);
        vsql::Select& select = testing::first_select_mut(*statement);
        // Printed before the call, because the expansion edits this tree in place.
        const std::string before = vsql::to_sql(select);
        // The callback picks out cte_named by the last part of the name, and a star over that
        // table stays as written.
        const bool spelled = expand_projection_wildcards(
            select, catalog, [](const vsql::ObjectName& name) { return name.parts.back().value == "cte_named"; });
        EXPECT_EQ(spelled, row.projection != nullptr) << row.sql;
        if (!row.projection) {
            // A refusal must not leave the SELECT half expanded, so the whole statement is
            // compared and not just its projection.
            EXPECT_EQ(vsql::to_sql(select), before) << row.sql;
            continue;
        }
        std::string projection;
        for (const vsql::SelectItem& item : select.projection) {
            if (!projection.empty()) projection += ", ";
            projection += vsql::to_sql(*item.expr) + (item.alias ? " AS " + vsql::to_sql(*item.alias) : "");
        }
        EXPECT_EQ(projection, row.projection) << row.sql;
    }
}

TEST(RewriterProjectionAliases, CopiesAreIndependent) {
    // The name is stored in lower case, so Total here and total below share one entry.
    ProjectionAliases a;
    resolve_output_alias(a, "Total", testing::parse_expr("sum(x)"));
    ProjectionAliases b = clone_projection_aliases(a);
    // A different expression for the same name turns it ambiguous in b. The original must still
    // print sum(x), which would fail if the clone shared its entries.
    resolve_output_alias(b, "total", testing::parse_expr("sum(y)"));
    EXPECT_EQ(printed_aliases(a), (std::map<std::string, std::string>{{"total", "sum(x)"}}));
    EXPECT_EQ(printed_aliases(b), (std::map<std::string, std::string>{{"total", "<ambiguous>"}}));
}

}  // namespace
}  // namespace quorvel
