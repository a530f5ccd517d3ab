// Coverage of the walks, generated from the node kind lists and the field
// lists of the syntax tree: for every node kind, every slot that holds an
// expression, a relation, a query body or a query gets a marked subquery (or
// a marked column reference), and the walks that must reach every such slot
// are checked to reach each marker. A node kind or field added to the tree
// later is covered without changing this test.
#include <gtest/gtest.h>

#include <set>
#include <string>
#include <vector>

#include "catalog/scope_analysis.h"
#include "sql/filled_tree.h"
#include "sql/walk_rules.h"
#include "vsql/printer.h"
#include "vsql/visitor.h"

namespace quorvel {
namespace {

using testing::Filler;
using testing::Mark;

// One filled node of each kind, placed in a statement, with the markers of
// its slots.
struct Case {
    std::string kind;
    vsql::StatementPtr statement;
    std::set<std::string> markers;
    std::set<std::string> inside;
    // The filled node itself, for the walks that start there.
    const void* node = nullptr;
    int family = 0;  // 0 expression, 1 relation, 2 body, 3 statement, 4 query
};

// The filled node placed where it can stand: an expression as the one
// projection item, a relation as the one FROM item, a body as the query's.
vsql::StatementPtr placed(vsql::QueryBodyPtr b) {
    auto s = std::make_unique<vsql::QueryStatement>();
    s->query = Filler::query_over(std::move(b));
    return s;
}
vsql::StatementPtr placed(vsql::ExprPtr e) {
    auto select = std::make_unique<vsql::Select>();
    select->projection.push_back({std::move(e), std::nullopt});
    return placed(vsql::QueryBodyPtr(std::move(select)));
}
vsql::StatementPtr placed(vsql::RelationPtr r) {
    auto select = std::make_unique<vsql::Select>();
    select->from.push_back({std::move(r), {}});
    return placed(vsql::QueryBodyPtr(std::move(select)));
}
vsql::StatementPtr placed(vsql::StatementPtr s) { return s; }
vsql::StatementPtr placed(vsql::QueryPtr q) {
    auto s = std::make_unique<vsql::QueryStatement>();
    s->query = std::move(q);
    return s;
}

template <class T>
int family_of() {
    if constexpr (std::is_base_of_v<vsql::Expr, T>) return 0;
    else if constexpr (std::is_base_of_v<vsql::Relation, T>) return 1;
    else if constexpr (std::is_base_of_v<vsql::QueryBody, T>) return 2;
    else if constexpr (std::is_base_of_v<vsql::Statement, T>) return 3;
    else return 4;
}

template <class T>
Case filled(Mark mark, std::string kind) {
    Filler f(mark);
    auto node = std::make_unique<T>();
    f.fill(*node);
    const void* p = node.get();
    return {std::move(kind), placed(std::move(node)), f.markers, f.inside, p, family_of<T>()};
}

std::vector<Case> filled_cases(Mark mark) {
    std::vector<Case> cases;
#define VSQL_FILL_KIND(Type, Kind, snake) cases.push_back(filled<vsql::Type>(mark, #Type));
    VSQL_EXPR_NODES(VSQL_FILL_KIND)
    VSQL_RELATION_NODES(VSQL_FILL_KIND)
    VSQL_BODY_NODES(VSQL_FILL_KIND)
    VSQL_STATEMENT_NODES(VSQL_FILL_KIND)
#undef VSQL_FILL_KIND
    // The query's own clauses: WITH, ORDER BY, LIMIT, OFFSET, FETCH, ...
    cases.push_back(filled<vsql::Query>(mark, "Query"));
    return cases;
}

// The names of the tables every walk of the given kind reaches.
template <bool Mutable>
struct TableNames : vsql::BasicVisitor<TableNames<Mutable>, Mutable, vsql::EveryChild> {
    std::set<std::string> names;
    vsql::Walk visit_named_table(std::conditional_t<Mutable, vsql::NamedTable&, const vsql::NamedTable&> t) {
        names.insert(vsql::to_sql(t.name));
        return vsql::Walk::Continue;
    }
};

struct ColumnNames : vsql::Visitor<ColumnNames, ScopeExpressions> {
    std::set<std::string> names;
    vsql::Walk visit_compound_identifier(const vsql::CompoundIdentifier& c) {
        if (!c.parts.empty()) names.insert(c.parts.front().value);
        return vsql::Walk::Continue;
    }
};

std::set<std::string> without(std::set<std::string> all, const std::set<std::string>& found) {
    for (const auto& n : found) all.erase(n);
    return all;
}

TEST(WalkCoverage, EveryQuerySlotIsReachedAndIsAScope) {
    const AggregateRegistry registry = new_aggregate_registry(SqlDialect::DuckDb);
    std::size_t slots = 0;
    for (auto& c : filled_cases(Mark::Subquery)) {
        SCOPED_TRACE(c.kind);
        slots += c.markers.size();
        TableNames<false> read;
        read.traverse(*c.statement);
        EXPECT_EQ(without(c.markers, read.names), std::set<std::string>{}) << "missed by the read-only visitor";
        TableNames<true> written;
        written.traverse_statement(c.statement);
        EXPECT_EQ(without(c.markers, written.names), std::set<std::string>{}) << "missed by the mutating visitor";

        std::set<std::string> scoped;
        const StatementAnalysis analysis = analyze_statement(*c.statement, RegistryAggregateTest(registry));
        for (const auto& scope : analysis.scopes)
            for (const auto& t : scope.tables.direct_tables) scoped.insert(t.str());
        EXPECT_EQ(without(c.markers, scoped), std::set<std::string>{}) << "no scope for these";
        // The candidate lookup's walk finds every scope and table the analysis does.
        const StatementLookup full = statement_lookup_of(analysis);
        const StatementLookup lean = statement_lookup(*c.statement);
        EXPECT_EQ(lean.scope_count, full.scope_count);
        std::set<std::string> lean_tables, full_tables;
        for (const NameKey& t : lean.tables) lean_tables.insert(t.str());
        for (const NameKey& t : full.tables) full_tables.insert(t.str());
        EXPECT_EQ(lean_tables, full_tables);
    }
    EXPECT_GT(slots, 150u);
}

template <class Node>
std::set<std::string> scope_columns(const Node& node) {
    ColumnNames walk;
    walk.traverse(node);
    return walk.names;
}

TEST(WalkCoverage, ScopeExpressionsReachEveryColumnButNoneInsideQueries) {
    for (auto& c : filled_cases(Mark::Column)) {
        SCOPED_TRACE(c.kind);
        std::set<std::string> found;
        switch (c.family) {
            case 0: found = scope_columns(*static_cast<const vsql::Expr*>(c.node)); break;
            case 1: found = scope_columns(*static_cast<const vsql::Relation*>(c.node)); break;
            case 2: found = scope_columns(*static_cast<const vsql::QueryBody*>(c.node)); break;
            case 3: found = scope_columns(*static_cast<const vsql::Statement*>(c.node)); break;
            default: found = scope_columns(*static_cast<const vsql::Query*>(c.node)); break;
        }
        EXPECT_EQ(without(c.markers, found), std::set<std::string>{}) << "columns missed";
        for (const auto& n : c.inside) EXPECT_FALSE(found.contains(n)) << n << " lies inside a query";
    }
}

}  // namespace
}  // namespace quorvel
