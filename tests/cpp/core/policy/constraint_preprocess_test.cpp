/*
 * Pins how preprocess_constraint rewrites UNIQUE and NOT UNIQUE before a qualified column into
 * COUNT(DISTINCT ...) comparisons with 1, and which texts come back unchanged. A table of input
 * and output pairs holds the bulk of the rules. Two smaller tests check where read_unique_operand
 * stops and how a long run of closing parentheses is counted.
 */
#include "policy/constraint_preprocess.h"

#include <gtest/gtest.h>

namespace quorvel {
namespace {

TEST(ConstraintPreprocess, RewritesAndLeavesAlone) {
    struct Case {
        const char* in;
        const char* out;
    };
    // A rewrite needs a parenthesis depth of exactly zero: ") ( UNIQUE t.c" is back at zero and
    // changes, while ") UNIQUE t.c" stands at -1 and does not. NOT is taken in only across one
    // space; after two spaces or a tab it stays in front of the = 1 form.
    const Case cases[] = {
        {"UNIQUE t.c", "(COUNT(DISTINCT t.c) = 1)"},
        {"NOT UNIQUE t.c", "(COUNT(DISTINCT t.c) != 1)"},
        {"sum(t.a) > 1 AND UNIQUE t.c  OR x", "sum(t.a) > 1 AND (COUNT(DISTINCT t.c) = 1)  OR x"},
        {"unique Orders.Status", "(COUNT(DISTINCT Orders.Status) = 1)"},
        {"Not Unique s.t.c and y", "(COUNT(DISTINCT s.t.c) != 1) and y"},
        {"UNIQUE c", "UNIQUE c"},
        {"NOT UNIQUE c", "NOT UNIQUE c"},
        {"UNIQUE \"My T\".\"c\"\"d\"", "(COUNT(DISTINCT \"My T\".\"c\"\"d\") = 1)"},
        {"UNIQUE \"t\".c", "(COUNT(DISTINCT \"t\".c) = 1)"},
        {"UNIQUE t. c", "(COUNT(DISTINCT t.c) = 1)"},
        {"UNIQUE t .c", "UNIQUE t .c"},
        {"UNIQUE(t.c)", "UNIQUE(t.c)"},
        {"UNIQUEX t.c", "UNIQUEX t.c"},
        {"_UNIQUE t.c", "_UNIQUE t.c"},
        {"aUNIQUE t.c", "aUNIQUE t.c"},
        {"9UNIQUE t.c", "9UNIQUE t.c"},
        {"NOT (UNIQUE t.c)", "NOT (UNIQUE t.c)"},
        {"f(UNIQUE t.c)", "f(UNIQUE t.c)"},
        {") UNIQUE t.c", ") UNIQUE t.c"},
        {") ( UNIQUE t.c", ") ( (COUNT(DISTINCT t.c) = 1)"},
        {") () UNIQUE t.c", ") () UNIQUE t.c"},
        {"() UNIQUE t.c", "() (COUNT(DISTINCT t.c) = 1)"},
        {"'UNIQUE t.c'", "'UNIQUE t.c'"},
        {"'it''s UNIQUE t.c' = x", "'it''s UNIQUE t.c' = x"},
        {"'x UNIQUE t.c", "'x (COUNT(DISTINCT t.c) = 1)"},
        {"NOT  UNIQUE t.c", "NOT  (COUNT(DISTINCT t.c) = 1)"},
        {"NOT\tUNIQUE t.c", "NOT\t(COUNT(DISTINCT t.c) = 1)"},
        {"UNIQUE a.b AND NOT UNIQUE c.d", "(COUNT(DISTINCT a.b) = 1) AND (COUNT(DISTINCT c.d) != 1)"},
        {"UNIQUE\nt.c", "(COUNT(DISTINCT t.c) = 1)"},
        {"UNIQUE\vt.c", "UNIQUE\vt.c"},
        {"UNIQUE t.", "UNIQUE t."},
        {"UNIQUE t.c.", "UNIQUE t.c."},
        {"UNIQUE t.\"c", "UNIQUE t.\"c"},
        {"UNIQUE t.1", "UNIQUE t.1"},
        {"UNIQUE", "UNIQUE"},
        {"UNIQUE ", "UNIQUE "},
        {"é UNIQUE t.c", "é (COUNT(DISTINCT t.c) = 1)"},
        {"\"UNIQUE t.c\"", "\"(COUNT(DISTINCT t.c) = 1)\""},
        {"", ""},
    };
    for (const Case& c : cases) EXPECT_EQ(preprocess_constraint(c.in), c.out) << c.in;
}

TEST(ConstraintPreprocess, OperandEndsAfterTheLastPart) {
    // Offset 6 is just past UNIQUE. The two blanks at 6 and 7 are skipped and a.b fills 8 to 10,
    // so the end is 11.
    auto operand = read_unique_operand("UNIQUE  a.b  rest", 6);
    ASSERT_TRUE(operand.has_value());
    EXPECT_EQ(operand->rendered, "a.b");
    EXPECT_EQ(operand->end, 11u);
    EXPECT_FALSE(read_unique_operand("x", 1).has_value());
}

// The closers take the depth to -100000, so the UNIQUE behind them must stay as it is.
TEST(ConstraintPreprocess, ManySurplusClosersDoNotWrap) {
    std::string text(100000, ')');
    text += " UNIQUE t.c";
    EXPECT_EQ(preprocess_constraint(text), text);
}

}  // namespace
}  // namespace quorvel
