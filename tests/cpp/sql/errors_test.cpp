/*
 * Feeds bad and deeply nested SQL to vsql::parse and checks the error that comes back in place of
 * statements. A table of short broken texts pins down the kind, the position and the wording of
 * tokenizer and parser errors. The nesting tests then find the exact edge of the level limit,
 * first with the default options and then with a small max_depth. The last two raise max_depth to
 * kMaxParseDepth, so that the thread's stack is what ends the recursion, and the final one also
 * runs the printer, clone, equal and count_nodes on the deepest tree that still parses.
 */
#include <gtest/gtest.h>

#include <cstdint>
#include <functional>
#include <string>
#include <vector>

#include "../thread_stack.h"
#include "sql_test_util.h"
#include "vsql/visitor.h"

namespace {

using Kind = vsql::ParseError::Kind;

// One broken text and the error it must give. Line and column count from 1, so the first character
// after "select " is at column 8.
struct ErrorCase {
    const char* sql;
    Kind kind;
    unsigned line;
    unsigned column;
    // Only the beginning of the message, because the position text follows it and is checked
    // separately.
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
    // a byte that is not printable shows as two hex digits
    {"select \x1f", Kind::Tokenizer, 1, 8, "unexpected character '\\x1f'"},
    {"select 1,\x01", Kind::Tokenizer, 1, 10, "unexpected character '\\x01'"},
    {"select \x7f", Kind::Tokenizer, 1, 8, "unexpected character '\\x7f'"},
    // DuckDB reads this white space as a blank: $1 FROM t, not a parameter $1\u00a0from
    {"select $1\xc2\xa0" "from t", Kind::Tokenizer, 1, 10, "white space character U+00A0 outside quotes"},
    {"select $x\xff", Kind::Tokenizer, 1, 10, "invalid UTF-8"},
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
        // Must stop the test here on success, since the lines below dereference r.error.
        ASSERT_FALSE(r.ok());
        EXPECT_TRUE(r.statements.empty());
        EXPECT_EQ(r.error->kind, c.kind);
        EXPECT_EQ(r.error->line, c.line);
        EXPECT_EQ(r.error->column, c.column);
        // rfind with start position 0 can match only at the beginning, so this is a prefix test;
        // the text appearing later in the message would not pass.
        EXPECT_EQ(r.error->message.rfind(c.message_start, 0), 0u) << r.error->message;
        // The position is held twice, in the error's fields and inside its message, and both must
        // agree with the table.
        std::string where = " at line " + std::to_string(c.line) + ", column " + std::to_string(c.column);
        EXPECT_NE(r.error->message.find(where), std::string::npos) << r.error->message;
        EXPECT_EQ(r.error->display(), "sql parser error: " + r.error->message);
    }
}

// With n = 2 this gives "select ((1))". With n = 0 it is plain "select 1".
std::string nested_parens(int n) { return "select " + std::string(n, '(') + "1" + std::string(n, ')'); }

// statement + query + projection item + one level per parenthesis
TEST(Errors, NestingLimitEdge) {
    // 3 fixed levels and 47 parentheses make 50, the deepest the default options accept; 48 make
    // 51 and are refused.
    auto ok = vsql::parse(nested_parens(47));
    EXPECT_TRUE(ok.ok());
    auto bad = vsql::parse(nested_parens(48));
    ASSERT_FALSE(bad.ok());
    EXPECT_EQ(bad.error->kind, Kind::RecursionLimit);
    // Compared whole, unlike the messages in the table: this one carries no line and column.
    EXPECT_EQ(bad.error->message, "recursion limit exceeded");
    EXPECT_EQ(bad.error->display(), "sql parser error: recursion limit exceeded");

    vsql::ParseOptions o;
    // The same sum with a limit of 10: 3 + 7 = 10 parses, 3 + 8 = 11 does not.
    o.max_depth = 10;
    EXPECT_TRUE(vsql::parse(nested_parens(7), o).ok());
    EXPECT_FALSE(vsql::parse(nested_parens(8), o).ok());
}

TEST(Errors, NestingLimitEdgeSubqueries) {
    // statement + outer query + innermost item, and for each scalar subquery
    // the projection item holding it and its query

    auto sub = [](int n) {
        std::string s = "select 1";
        // Wraps the text from the inside out, so sub(1) is "select (select 1)".
        for (int i = 0; i < n; ++i) s = "select (" + s + ")";
        return s;
    };
    EXPECT_TRUE(vsql::parse(sub(23)).ok());  // 3 + 23 * 2 = 49
    // Each subquery adds two levels, so the total steps from 49 to 51 and never lands on the limit
    // of 50 itself.
    auto bad = vsql::parse(sub(24));         // 51
    ASSERT_FALSE(bad.ok());
    EXPECT_EQ(bad.error->message, "recursion limit exceeded");
}

// Several of these texts also lack their closing part, yet the expected error is still the
// recursion limit: nesting has to be stopped long before the parser reaches the end of the input.
// The postfix chains, such as "::int" and "[1]", hold no brackets around one another but must
// count as nesting too, since each link takes the previous result as its operand.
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
    vsql::ParseOptions unbounded;  // the thread's stack ends these
    unbounded.max_depth = vsql::kMaxParseDepth;
    for (const auto& sql : cases) {
        // Both limits, by level and by stack, have to report the same message, so callers can't
        // tell which one was hit.
        for (const vsql::ParseOptions& options : {vsql::ParseOptions{}, unbounded}) {
            auto r = vsql::parse(sql, options);
            // The texts run to hundreds of thousands of characters, so a failure prints just the
            // first 40.
            ASSERT_FALSE(r.ok()) << sql.substr(0, 40);
            EXPECT_EQ(r.error->message, "recursion limit exceeded") << sql.substr(0, 40);
        }
    }
}

using testing_support::on_stack;

// Without a level limit the stack ends the nesting: on every stack the
// deepest text that parses is printed, copied, compared and walked, and a
// deeper one is refused, never a crash.
TEST(Errors, TheThreadsStackBoundsTheNesting) {
    // nest("(", "1", ")", 2) gives "((1))". An empty tail suits prefix operators such as "not ",
    // which close nothing.
    const auto nest = [](const std::string& head, const std::string& inner, const std::string& tail, int n) {
        std::string s;
        for (int i = 0; i < n; ++i) s += head;
        s += inner;
        for (int i = 0; i < n; ++i) s += tail;
        return s;
    };
    // Every form yields a valid statement at n = 0, which the search below relies on for its lower
    // bound.
    const std::vector<std::function<std::string(int)>> forms = {
        [&](int n) { return "select " + nest("(", "1", ")", n); },
        [&](int n) { return nest("select * from (", "select 1", ") as d", n); },
        [&](int n) { return nest("select a from (select a from t where a in (", "select 1", "))", n); },
        [&](int n) { return nest("select (", "select 1", ")", n); },
        [&](int n) { return "select " + nest("not ", "a", "", n); },
        [&](int n) { return "select " + nest("case when ", "a", " then 1 end", n); },
    };
    vsql::ParseOptions unbounded;
    unbounded.max_depth = vsql::kMaxParseDepth;
#if defined(__SANITIZE_ADDRESS__)
    // AddressSanitizer's frames leave a 64 KiB stack no room for a statement.
    const std::vector<std::size_t> stacks = {256, 1024, 8192};
#else
    const std::vector<std::size_t> stacks = {64, 256, 1024, 8192};
#endif
    for (std::size_t kib : stacks) {
        for (std::size_t f = 0; f < forms.size(); ++f) {
            SCOPED_TRACE("form " + std::to_string(f) + " on " + std::to_string(kib) + " KiB");
            // Stays -1 if the search never finishes, which then fails the minimum check for the
            // largest stack.
            int deepest = -1;
            on_stack(kib * 1024, [&] {
                // Binary search that keeps low as a depth that parses and high as one that is
                // refused. The first try is 20000, and about 16 parses bring the two next to each
                // other, leaving low as the deepest accepted.
                int low = 0, high = 40000;  // high is refused
                while (low + 1 < high) {
                    const int mid = (low + high) / 2;
                    auto r = vsql::parse(forms[f](mid), unbounded);
                    if (r.ok()) {
                        low = mid;
                    } else {
                        // Any other error would mean that the form itself is malformed, and the
                        // search would then settle on a meaningless depth.
                        EXPECT_EQ(r.error->message, "recursion limit exceeded");
                        high = mid;
                    }
                }
                deepest = low;
                // Parses again because the results of the search are gone by now, and low = 0 may
                // never have been tried.
                auto r = vsql::parse(forms[f](low), unbounded);
                ASSERT_TRUE(r.ok());
                // This and the calls below stay inside the lambda so that they run on the same
                // limited stack as the parse. A tree the parser accepts must not be too deep for
                // the functions that walk it.
                const std::string text = vsql::to_sql(*r.statements[0]);
                auto copy = vsql::clone(*r.statements[0]);
                EXPECT_TRUE(vsql::equal(*copy, *r.statements[0]));
                // Each level must leave at least one node in the tree, so a parser that dropped or
                // merged levels would show here.
                EXPECT_GT(vsql::count_nodes(*copy), static_cast<std::uint64_t>(low));
                EXPECT_EQ(vsql::to_sql(*copy), text);
            });
#if !defined(__SANITIZE_ADDRESS__)  // whose frames are larger
            // Smaller stacks have no required depth; only the largest must reach 1000 levels.
            if (kib >= 8192) {
                EXPECT_GE(deepest, 1000);
            }
#endif
        }
    }
}

}  // namespace
