#include <gtest/gtest.h>

#include <string>

#include "sql_test_util.h"

namespace {

using Kind = vsql::ParseError::Kind;

struct ErrorCase {
    const char* sql;
    Kind kind;
    unsigned line;
    unsigned column;
    const char* message_start;
};

const ErrorCase kErrors[] = {
    {"select 'abc", Kind::Tokenizer, 1, 8, "unterminated string literal"},
    {"select\n  \"abc", Kind::Tokenizer, 2, 3, "unterminated quoted identifier"},
    {"select 1 /* open", Kind::Tokenizer, 1, 10, "unterminated block comment"},
    {"select /* a /* b */ 1", Kind::Tokenizer, 1, 8, "unterminated block comment"},
    {"select e'x\\'", Kind::Tokenizer, 1, 8, "unterminated string literal"},
    {"select `x`", Kind::Tokenizer, 1, 8, "unexpected character '`'"},
    {"select 1 \\ 2", Kind::Tokenizer, 1, 10, "unexpected character '\\'"},
    {"select $", Kind::Tokenizer, 1, 8, "unexpected character '$'"},
    {"select from", Kind::Parser, 1, 8, "expected a projection item, found \"from\""},
    {"select 1 from", Kind::Parser, 1, 14, "expected a table name, found end of input"},
    {"select (1", Kind::Parser, 1, 10, "expected \")\", found end of input"},
    {"select 1\n  from t\n  where", Kind::Parser, 3, 8, "expected an expression"},
    {"select 1 2", Kind::Parser, 1, 10, "expected end of statement, found \"2\""},
    {"update t set a 1", Kind::Parser, 1, 16, "expected \"=\""},
    {"selec 1", Kind::Parser, 1, 1, "expected a statement"},
    {"select case end", Kind::Parser, 1, 13, "expected an expression"},
    {"select a is 3", Kind::Parser, 1, 13, "expected NULL, TRUE, FALSE, UNKNOWN or DISTINCT FROM after IS"},
    {"insert into t", Kind::Parser, 1, 14, "expected SELECT, VALUES, FROM, TABLE or \"(\""},
};

TEST(Errors, TextsAndPositions) {
    for (const ErrorCase& c : kErrors) {
        SCOPED_TRACE(c.sql);
        auto r = vsql::parse(c.sql);
        ASSERT_FALSE(r.ok());
        EXPECT_TRUE(r.statements.empty());
        EXPECT_EQ(r.error->kind, c.kind);
        EXPECT_EQ(r.error->line, c.line);
        EXPECT_EQ(r.error->column, c.column);
        EXPECT_EQ(r.error->message.rfind(c.message_start, 0), 0u) << r.error->message;
        std::string where = " at line " + std::to_string(c.line) + ", column " + std::to_string(c.column);
        EXPECT_NE(r.error->message.find(where), std::string::npos) << r.error->message;
        EXPECT_EQ(r.error->display(), "sql parser error: " + r.error->message);
    }
}

std::string nested_parens(int n) { return "select " + std::string(n, '(') + "1" + std::string(n, ')'); }

// statement + query + projection item + one level per parenthesis
TEST(Errors, NestingLimitEdge) {
    auto ok = vsql::parse(nested_parens(47));
    EXPECT_TRUE(ok.ok());
    auto bad = vsql::parse(nested_parens(48));
    ASSERT_FALSE(bad.ok());
    EXPECT_EQ(bad.error->kind, Kind::RecursionLimit);
    EXPECT_EQ(bad.error->message, "recursion limit exceeded");
    EXPECT_EQ(bad.error->display(), "sql parser error: recursion limit exceeded");

    vsql::ParseOptions o;
    o.max_depth = 10;
    EXPECT_TRUE(vsql::parse(nested_parens(7), o).ok());
    EXPECT_FALSE(vsql::parse(nested_parens(8), o).ok());
}

TEST(Errors, NestingLimitEdgeSubqueries) {
    // statement + outer query + innermost item, and for each scalar subquery
    // the projection item holding it and its query

    auto sub = [](int n) {
        std::string s = "select 1";
        for (int i = 0; i < n; ++i) s = "select (" + s + ")";
        return s;
    };
    EXPECT_TRUE(vsql::parse(sub(23)).ok());  // 3 + 23 * 2 = 49
    auto bad = vsql::parse(sub(24));         // 51
    ASSERT_FALSE(bad.ok());
    EXPECT_EQ(bad.error->message, "recursion limit exceeded");
}

TEST(Errors, DeepInputsFailWithoutCrashing) {
    const int n = 200000;
    std::string cases[] = {
        "select " + std::string(n, '('),
        "select " + std::string(n, '[') ,
        [&] { std::string s = "select "; for (int i = 0; i < n; ++i) s += "not "; return s + "a"; }(),
        [&] { std::string s = "select "; for (int i = 0; i < n; ++i) s += "- "; return s + "a"; }(),
        [&] { std::string s = "select a"; for (int i = 0; i < n; ++i) s += "::int"; return s; }(),
        [&] { std::string s = "select a"; for (int i = 0; i < n; ++i) s += "[1]"; return s; }(),
        [&] { std::string s = "select a"; for (int i = 0; i < n; ++i) s += " is null"; return s; }(),
        [&] { std::string s = "select "; for (int i = 0; i < n; ++i) s += "f("; return s; }(),
        [&] { std::string s = "select * from "; for (int i = 0; i < n; ++i) s += "(select * from "; return s; }(),
        [&] { std::string s = "select * from t"; for (int i = 0; i < n; ++i) s += " join (t"; return s; }(),
        [&] { std::string s = "select "; for (int i = 0; i < n; ++i) s += "case when "; return s; }(),
        [&] { std::string s = "select x::"; for (int i = 0; i < n; ++i) s += "struct(a "; return s; }(),
        [&] { std::string s = "select "; for (int i = 0; i < n; ++i) s += "x -> "; return s + "1"; }(),
    };
    for (const auto& sql : cases) {
        auto r = vsql::parse(sql);
        ASSERT_FALSE(r.ok()) << sql.substr(0, 40);
        EXPECT_EQ(r.error->message, "recursion limit exceeded") << sql.substr(0, 40);
    }
}

}  // namespace
