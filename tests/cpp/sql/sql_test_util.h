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

// The expression of `SELECT <expr>`.
inline const vsql::Expr& first_item(const vsql::Statement& s) {
    auto& q = *static_cast<const vsql::QueryStatement&>(s).query;
    return *static_cast<const vsql::Select&>(*q.body).projection.at(0).expr;
}

}  // namespace sqltest
