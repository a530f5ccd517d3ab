/*
 * Feeds short SQL texts to the parse functions and checks either the tree, printed back with
 * vsql::to_sql, or the kind and wording of the error. Whole statements go through
 * parse_single_statement, which has its own error type. Constraint and policy expressions are
 * table tests that share check_cases and report rewrite errors. The two expression parsers agree
 * on what they accept here but classify some failures differently, so their tables look alike yet
 * are not interchangeable.
 */
#include "sql/parsing.h"

#include <gtest/gtest.h>

#include "vsql/printer.h"

namespace quorvel {
namespace {

TEST(ParseSingleStatement, CountsStatements) {
    auto one = parse_single_statement("SELECT 1;", SqlDialect::DuckDb);
    ASSERT_TRUE(one.ok());
    EXPECT_EQ(vsql::to_sql(*one.value()), "SELECT 1");
    // The first three texts hold no statement and the last holds two; both counts give the same
    // variant and message. A lone semicolon or comment does not count as a statement.
    for (const char* text : {"", ";", "  -- only a comment\n", "SELECT 1; SELECT 2"}) {
        auto r = parse_single_statement(text, SqlDialect::DuckDb);
        ASSERT_FALSE(r.ok()) << text;
        EXPECT_EQ(r.error().variant, SqlParseError::Variant::ExpectedSingleStatement) << text;
        EXPECT_EQ(display_sql_parse_error(r.error()), "expected exactly one SQL statement");
    }
    auto bad = parse_single_statement("SELEC 1", SqlDialect::DuckDb);
    ASSERT_FALSE(bad.ok());
    EXPECT_EQ(bad.error().variant, SqlParseError::Variant::Sql);
    // rfind with position 0 returns 0 only for a text that starts with the prefix, so the parser's
    // own wording after it is left open.
    EXPECT_EQ(display_sql_parse_error(bad.error()).rfind("SQL parse error: sql parser error: ", 0), 0u);
}

TEST(ParseSingleStatement, GenericDialectsParseAlike) {
    const char* sql = "SELECT a, count(*) FROM t WHERE b = 'x' GROUP BY a";
    auto generic = parse_single_statement(sql, SqlDialect::Generic);
    ASSERT_TRUE(generic.ok());
    for (SqlDialect d : {SqlDialect::DataFusion, SqlDialect::Umbra}) {
        auto r = parse_single_statement(sql, d);
        ASSERT_TRUE(r.ok());
        EXPECT_EQ(vsql::to_sql(*r.value()), vsql::to_sql(*generic.value()));
    }
}

// A row fills either printed or the pair display and kind; the unused side stays nullptr and is
// not read.
struct ParseCase {
    const char* text;
    const char* printed;  // nullptr: expect the error below
    const char* display;
    const char* kind;
};

// The parser is a template parameter, so the two expression parsers need not share a result type.
// A failed ASSERT returns from this helper only: the remaining rows are skipped, but the calling
// test goes on to its empty-text check.
template <class Parse>
void check_cases(Parse parse, const std::vector<ParseCase>& cases) {
    for (const auto& c : cases) {
        auto r = parse(c.text);
        if (c.printed) {
            ASSERT_TRUE(r.ok()) << c.text << ": " << display_rewrite_error(r.error());
            EXPECT_EQ(vsql::to_sql(*r.value()), c.printed);
        } else {
            ASSERT_FALSE(r.ok()) << c.text;
            EXPECT_EQ(display_rewrite_error(r.error()), c.display) << c.text;
            EXPECT_EQ(error_kind_text(r.error()), c.kind) << c.text;
        }
    }
}

TEST(ParseConstraintExpression, Table) {
    // An alias is accepted and dropped, so count(*) AS n prints as count(*). A second statement is
    // a "parse" error here, while the policy parser calls the same text unsupported.
    const std::vector<ParseCase> cases = {
        {"sum(o.amount) > 100", "sum(o.amount) > 100", nullptr, nullptr},
        {"count(*) AS n", "count(*)", nullptr, nullptr},
        {"*", nullptr, "unsupported query form: constraint projection *", "unsupported_statement"},
        {"o.*", nullptr, "unsupported query form: constraint projection o.*", "unsupported_statement"},
        {"1 UNION SELECT 2", nullptr, "unsupported query form: constraint expression", "unsupported_statement"},
        {"1; SELECT 2", nullptr, "expected exactly one SQL statement", "parse"},
        // More than the one expression would be registered but not enforced.
        {"sum(o.amount) > 10, max(o.amount) < 5", nullptr, "unsupported query form: constraint expression",
         "unsupported_statement"},
        {"sum(o.x) > 10 FROM o WHERE o.region = 'EU'", nullptr, "unsupported query form: constraint expression",
         "unsupported_statement"},
        {"sum(o.x) > 10 ORDER BY 1", nullptr, "unsupported query form: constraint expression",
         "unsupported_statement"},
        {"DISTINCT o.x", nullptr, "unsupported query form: constraint expression", "unsupported_statement"},
    };
    check_cases(parse_constraint_expression, cases);
    // Empty text has a kind of its own, different from the "parse" kind that two statements give.
    auto empty = parse_constraint_expression("");
    ASSERT_FALSE(empty.ok());
    EXPECT_EQ(error_kind_text(empty.error()), "dialect_parse_failure");
}

TEST(ParsePolicyExpression, Table) {
    const std::vector<ParseCase> cases = {
        {"sum(o.amount) > 100", "sum(o.amount) > 100", nullptr, nullptr},
        {"(SELECT id FROM regions)", "(SELECT id FROM regions)", nullptr, nullptr},
        {"x AS y", "x", nullptr, nullptr},
        {"o.*", nullptr, "unsupported query form: policy projection o.*", "unsupported_statement"},
        {"1; SELECT 2", nullptr, "unsupported query form: policy expression", "unsupported_statement"},
        {"a, b", nullptr, "unsupported query form: policy expression", "unsupported_statement"},
        {"1 UNION SELECT 2", nullptr, "unsupported query form: policy expression", "unsupported_statement"},
    };
    check_cases(parse_policy_expression, cases);
    // Unlike a constraint, an empty policy is reported as an unsupported form, with the parser's
    // message appended after the policy prefix.
    auto bad = parse_policy_expression("");
    ASSERT_FALSE(bad.ok());
    EXPECT_EQ(display_rewrite_error(bad.error()).rfind("unsupported query form: policy expression: sql parser error: ", 0),
              0u);
    EXPECT_EQ(error_kind_text(bad.error()), "unsupported_statement");
}

}  // namespace
}  // namespace quorvel
