// Shared helpers of the SQL toolkit tests: parsing, printing and the
// parse(print(tree)) round trip.
#pragma once

#include <gtest/gtest.h>

#include <set>
#include <string>
#include <string_view>

#include "sql/relation_names.h"
#include "vsql/ast.h"
#include "vsql/parser.h"
#include "vsql/printer.h"
#include "vsql/tree.h"

namespace quorvel::testing {

inline vsql::StatementPtr parse_one(std::string_view sql) {
    auto parsed = vsql::parse(sql);
    if (!parsed.ok()) {
        ADD_FAILURE() << "does not parse: " << sql << ": " << parsed.error->display();
        return nullptr;
    }
    if (parsed.statements.size() != 1) {
        ADD_FAILURE() << "not one statement: " << sql;
        return nullptr;
    }
    return std::move(parsed.statements.front());
}

inline vsql::ExprPtr parse_expr(std::string_view sql) {
    auto parsed = vsql::parse_expression(sql);
    if (!parsed.ok()) {
        ADD_FAILURE() << "does not parse: " << sql << ": " << parsed.error->display();
        return nullptr;
    }
    return std::move(parsed.expr);
}

// The names of a set in sorted order, for comparisons.
inline std::set<std::string> sorted(const RelationNameSet& names) {
    std::set<std::string> out;
    for (const auto& n : names) out.insert(n.str());
    return out;
}

// The first SELECT block of a query statement.
inline const vsql::Select& first_select(const vsql::Statement& s) {
    const auto* q = s.as<vsql::QueryStatement>();
    if (!q || !q->query || !q->query->body || !q->query->body->as<vsql::Select>()) {
        ADD_FAILURE() << "not a plain SELECT";
        static const vsql::Select empty;
        return empty;
    }
    return *q->query->body->as<vsql::Select>();
}

inline vsql::Select& first_select_mut(vsql::Statement& s) {
    return const_cast<vsql::Select&>(first_select(s));
}

// The printed statement parses back into a tree equal to the one printed.
inline void expect_round_trip(const vsql::Statement& built) {
    const std::string text = vsql::to_sql(built);
    auto parsed = vsql::parse(text);
    ASSERT_TRUE(parsed.ok()) << text << ": " << parsed.error->display();
    ASSERT_EQ(parsed.statements.size(), 1u) << text;
    EXPECT_TRUE(vsql::equal(*parsed.statements.front(), built)) << "re-parses differently: " << text;
}

// For trees that hold a dotted text in one identifier: the printed text is a
// fixed point of parse and print.
inline void expect_stable_print(const vsql::Statement& built) {
    const std::string text = vsql::to_sql(built);
    auto parsed = vsql::parse(text);
    ASSERT_TRUE(parsed.ok()) << text << ": " << parsed.error->display();
    ASSERT_EQ(parsed.statements.size(), 1u) << text;
    EXPECT_EQ(vsql::to_sql(*parsed.statements.front()), text);
}

}  // namespace quorvel::testing
