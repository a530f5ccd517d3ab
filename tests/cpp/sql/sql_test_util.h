// Helpers shared by the SQL library tests.
#pragma once

#include <gtest/gtest.h>

#include <string>

#include "vsql/parser.h"
#include "vsql/printer.h"
#include "vsql/tree.h"

namespace sqltest {

// Parses one statement; fails the test on an error or a statement count
// other than one.
inline vsql::StatementPtr parse_one(const std::string& sql) {
    auto r = vsql::parse(sql);
    EXPECT_TRUE(r.ok()) << sql << "\n" << (r.error ? r.error->display() : "");
    if (!r.ok() || r.statements.size() != 1) {
        ADD_FAILURE() << "expected one statement: " << sql;
        return nullptr;
    }
    return std::move(r.statements[0]);
}

inline std::string canonical(const std::string& sql) {
    auto s = parse_one(sql);
    return s ? vsql::to_sql(*s) : std::string();
}

// The printed text parses to an equal tree that prints the same again.
inline void expect_round_trip(const vsql::Statement& s) {
    std::string printed = vsql::to_sql(s);
    auto again = vsql::parse(printed);
    ASSERT_TRUE(again.ok()) << printed << "\n" << again.error->display();
    ASSERT_EQ(again.statements.size(), 1u) << printed;
    EXPECT_TRUE(vsql::equal(s, *again.statements[0])) << printed;
    EXPECT_EQ(vsql::to_sql(*again.statements[0]), printed);
}

// The expression parsed from `text`; fails the test on an error.
inline vsql::ExprPtr parse_expr(const std::string& text) {
    auto r = vsql::parse_expression(text);
    EXPECT_TRUE(r.ok()) << text;
    return std::move(r.expr);
}

// A projection item of the expression `text`, without an alias.
inline vsql::SelectItem expr_item(const std::string& text) {
    vsql::SelectItem item;
    item.expr = parse_expr(text);
    return item;
}

// Walks the one statement of `sql` with the reading `visitor`; fails the
// test when the text does not parse or the walk stops.
template <class Visitor>
void read_walk(const std::string& sql, Visitor& visitor) {
    auto s = parse_one(sql);
    ASSERT_TRUE(s);
    EXPECT_TRUE(visitor.traverse(*s));
}

// Walks the one statement of `sql` with the mutating `visitor` and returns
// the statement as it left it, printed; fails the test when the text does
// not parse or the walk stops.
template <class Visitor>
std::string edit_walk(const std::string& sql, Visitor& visitor) {
    auto s = parse_one(sql);
    if (!s) return {};
    EXPECT_TRUE(visitor.traverse_statement(s));
    return s ? vsql::to_sql(*s) : std::string();
}

// The expression of `SELECT <expr>`.
inline const vsql::Expr& first_item(const vsql::Statement& s) {
    auto& q = *static_cast<const vsql::QueryStatement&>(s).query;
    return *static_cast<const vsql::Select&>(*q.body).projection.at(0).expr;
}

}  // namespace sqltest
