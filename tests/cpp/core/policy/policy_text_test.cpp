/*
 * Checks the step from policy text to a finished record, which builds on the grammar: clauses are
 * split, names and aliases read, and the constraint rewritten and parsed. Most tests go through
 * describe_text, which turns a record or an error into one line, so success and failure share the
 * same kind of table. The others call the helpers directly, for clause splitting, keyword search
 * and white space collapsing. The closing tests cover constraints that pass the grammar but are
 * refused by the expression parser.
 */
#include "policy/policy_text.h"

#include <gtest/gtest.h>

#include "policy_show.h"
#include "sql/parsing.h"


namespace quorvel {
namespace {

using testing_show::show;

// Only the fields that differ from an empty record, in declared order.
std::string describe_text(std::string_view text) {
    auto r = parse_policy_text(text);
    if (!r.ok()) return "error: " + display_policy_parse_error(r.error());
    const PolicyRecord& p = r.value();
    std::string out;
    // Appends "name=value " only when the field is present, so an expected string lists just what
    // the text set and a field filled by mistake shows up as an extra entry.
    auto field = [&out](std::string_view name, const std::string& value, bool present) {
        if (present) out += std::string(name) + "=" + value + " ";
    };
    field("sources", show(p.sources), !p.sources.empty());
    field("required", show(p.required_sources), !p.required_sources.empty());
    field("dims", show(p.dimension_tables), !p.dimension_tables.empty());
    field("dim_aliases", show(p.dimension_aliases), !p.dimension_aliases.empty());
    field("dim_queries", show(p.dimension_queries), !p.dimension_queries.empty());
    field("sink", show(p.sink), p.sink.has_value());
    field("sink_alias", show(p.sink_alias), p.sink_alias.has_value());
    field("source_aliases", show(p.source_aliases), !p.source_aliases.empty());
    // Constraint and resolution are printed even when empty. The angle brackets make stray blanks
    // at either end of the text visible.
    field("constraint", "<" + p.constraint + ">", true);
    field("on_fail", resolution_text(p.on_fail), true);
    field("description", "<" + show(p.description) + ">", p.description.has_value());
    // Drops the blank that the last field leaves behind.
    if (!out.empty()) out.pop_back();
    return out;
}

TEST(PolicyText, Records) {
    struct Case {
        const char* text;
        const char* expected;
    };
    // NONE in any case means the clause is absent for the sink, dimensions and description. Alias
    // keys are lower-cased while values keep their spelling, so "users U" gives u:users, and
    // "(SELECT id FROM r) AS Q" gives q:Q plus the query under q. UNIQUE e becomes (COUNT(DISTINCT
    // e) = 1), and NOT UNIQUE e the same with != 1.
    const Case cases[] = {
        {"CONSTRAINT x ON FAIL REMOVE", "constraint=<x> on_fail=REMOVE"},
        {"SOURCES orders o, REQUIRED users CONSTRAINT sum(o.amount) > 10 ON FAIL KILL",
         "sources=[orders,users] required=[users] source_aliases={o:orders} constraint=<sum(o.amount) > 10> "
         "on_fail=KILL"},
        {"SINK t CONSTRAINT x ON FAIL REMOVE", "sink=t constraint=<x> on_fail=REMOVE"},
        {"SINK t a CONSTRAINT x ON FAIL REMOVE", "sink=t sink_alias=a constraint=<x> on_fail=REMOVE"},
        {"SINK Out AS O CONSTRAINT x ON FAIL REMOVE", "sink=Out sink_alias=O constraint=<x> on_fail=REMOVE"},
        {"SINK None CONSTRAINT x ON FAIL REMOVE", "constraint=<x> on_fail=REMOVE"},
        {"DIMENSIONS users U, (SELECT id FROM r) AS Q, (SELECT 1) z CONSTRAINT x ON FAIL REMOVE",
         "dims=[users] dim_aliases={q:Q,u:users,z:z} dim_queries={q:(SELECT id FROM r),z:(SELECT 1)} "
         "constraint=<x> on_fail=REMOVE"},
        {"DIMENSIONS none CONSTRAINT x ON FAIL REMOVE", "constraint=<x> on_fail=REMOVE"},
        {"CONSTRAINT x ON FAIL REMOVE DESCRIPTION NONE", "constraint=<x> on_fail=REMOVE"},
        {"CONSTRAINT x ON FAIL REMOVE DESCRIPTION  keeps\n  orders\tsmall ",
         "constraint=<x> on_fail=REMOVE description=<keeps orders small>"},
        {"constraint UNIQUE o.status and NOT UNIQUE o.region on fail remove",
         "constraint=<(COUNT(DISTINCT o.status) = 1) and (COUNT(DISTINCT o.region) != 1)> on_fail=REMOVE"},
        {"CONSTRAINT x\n  ON\n\tFAIL UDF fix_row", "constraint=<x> on_fail=UDF fix_row"},
        {"SOURCES a SINK s DIMENSIONS d CONSTRAINT c ON FAIL RELATION UDF f DESCRIPTION text",
         "sources=[a] dims=[d] sink=s constraint=<c> on_fail=RELATION UDF f description=<text>"},
        // Quoted text keeps its white space; outside it runs become one space.
        {"CONSTRAINT  o.status  =  'on  hold'  ON FAIL REMOVE", "constraint=<o.status = 'on  hold'> on_fail=REMOVE"},
        {"CONSTRAINT \"my  col\"\t> 'it''s  \n x' ON FAIL REMOVE",
         "constraint=<\"my  col\" > 'it''s  \n x'> on_fail=REMOVE"},
    };
    for (const Case& c : cases) EXPECT_EQ(describe_text(c.text), c.expected) << c.text;
}

TEST(PolicyText, Errors) {
    struct Case {
        const char* text;
        const char* expected;
    };
    // Missing clauses have their own message, and an ON FAIL that stands only inside quotes gets
    // the grammar's error instead. With several faulty clauses the sink is reported first, then
    // the dimensions, then the sources, and the resolution last, even though SOURCES stands first
    // in the text. Duplicate sources are found without regard to case, so "a, A" is refused.
    const Case cases[] = {
        {" \n\t ", "error: policy text is empty"},
        {"SOURCES a ON FAIL REMOVE", "error: missing required clause: CONSTRAINT"},
        {"CONSTRAINTS x", "error: missing required clause: CONSTRAINT"},
        {"CONSTRAINT x", "error: missing required clause: ON FAIL"},
        {"CONSTRAINT x = 'ON FAIL'",
         "error: invalid policy syntax: expected on_fail_boundary or raw_until_on_fail"},
        {"SOURCES a CONSTRAINT x ON FAIL", "error: invalid policy syntax: unexpected EOI"},
        {"SINK t x y CONSTRAINT x ON FAIL REMOVE", "error: invalid policy syntax: invalid aliased name: t x y"},
        {"SINK t as a b CONSTRAINT x ON FAIL REMOVE",
         "error: invalid policy syntax: invalid aliased name: t as a b"},
        {"CONSTRAINT x ON FAIL BOGUS", "error: invalid resolution: BOGUS"},
        // The first faulty clause in reading order wins.
        {"SOURCES a,,b SINK t x y DIMENSIONS (q CONSTRAINT x ON FAIL BOGUS",
         "error: invalid policy syntax: invalid aliased name: t x y"},
        {"SOURCES a,,b DIMENSIONS (q CONSTRAINT x ON FAIL BOGUS",
         "error: invalid policy syntax: unbalanced parentheses in dimension entry: (q"},
        {"SOURCES a,,b CONSTRAINT x ON FAIL BOGUS", "error: invalid policy syntax: source entry must be non-empty"},
        {"SOURCES a, A CONSTRAINT x ON FAIL REMOVE",
         "error: invalid policy syntax: duplicate source table 'A' in sources list"},
        {"FOO CONSTRAINT x ON FAIL REMOVE",
         "error: invalid policy syntax:  --> 1:1\n  |\n1 | FOO CONSTRAINT x ON FAIL REMOVE\n  | ^---\n  |\n"
         "  = expected policy"},
        // The column counts in the collapsed text.
        {"  FOO   CONSTRAINT x ON FAIL REMOVE",
         "error: invalid policy syntax:  --> 1:1\n  |\n1 | FOO CONSTRAINT x ON FAIL REMOVE\n  | ^---\n  |\n"
         "  = expected policy"},
    };
    for (const Case& c : cases) EXPECT_EQ(describe_text(c.text), c.expected) << c.text;
}

TEST(PolicyText, ClausesAndKeywords) {
    auto clauses = parse_policy_clauses("SOURCES a DIMENSIONS d CONSTRAINT c ON FAIL REMOVE DESCRIPTION x y");
    ASSERT_TRUE(clauses.ok());
    EXPECT_EQ(clauses.value().sources, "a");
    // A clause that isn't in the text is nullopt, not an empty string.
    EXPECT_EQ(clauses.value().sink, std::nullopt);
    EXPECT_EQ(clauses.value().dimensions, "d");
    EXPECT_EQ(clauses.value().constraint, "c");
    EXPECT_EQ(clauses.value().on_fail, "REMOVE");
    EXPECT_EQ(clauses.value().description, "x y");

    // The search ignores case. A single-word keyword needs white space around it, so parentheses
    // don't count as a border. ON FAIL is found even inside other words, but only with exactly one
    // space between its two parts.
    EXPECT_TRUE(contains_policy_keyword("a constraint b", "CONSTRAINT"));
    EXPECT_FALSE(contains_policy_keyword("a constraints b", "CONSTRAINT"));
    EXPECT_FALSE(contains_policy_keyword("(constraint)", "CONSTRAINT"));
    EXPECT_TRUE(contains_policy_keyword("'xon failx'", "ON FAIL"));
    EXPECT_FALSE(contains_policy_keyword("on  fail", "ON FAIL"));

    // Unicode white space such as U+00A0 and U+2028 collapses like a plain blank and is trimmed at
    // both ends.
    EXPECT_EQ(collapse_policy_white_space("\u00a0 a \u2028\n b  "), "a b");
    // A quote that never closes protects nothing, so the run of blanks after it shrinks as well.
    EXPECT_EQ(collapse_policy_white_space("CONSTRAINT 'a  b ON"), "CONSTRAINT 'a b ON");
    // Within one kind of quote the other kind is ordinary text: the apostrophe in "x  ' y" doesn't
    // open a new quoted part, and both blanks before it stay.
    EXPECT_EQ(collapse_policy_white_space("a  \"x  ' y\"  'p \" q'  \"open  "), "a \"x  ' y\" 'p \" q' \"open");
    EXPECT_EQ(trim_clause_text(" \u3000x y\t"), "x y");
}

TEST(PolicyText, QuotedLineBreaksShowOnTheirLine) {
    auto r = parse_policy_text("FOO 'a\nb' CONSTRAINT x ON FAIL REMOVE");
    ASSERT_FALSE(r.ok());
    // The line break inside the quotes survives collapsing, so the text still has two lines and
    // the display shows only the first, cut off at 'a.
    EXPECT_EQ(r.error().payload, " --> 1:1\n  |\n1 | FOO 'a\n  | ^---\n  |\n  = expected policy");
}

TEST(PolicyText, ConstraintMustParse) {
    // The unclosed "sum(" gets through the grammar as plain characters, so it is the expression
    // parser that refuses it.
    auto r = parse_policy_text("SOURCES o CONSTRAINT UNIQUE o.a AND sum( ON FAIL REMOVE");
    ASSERT_FALSE(r.ok());
    // The expected message is built by parsing the rewritten constraint here, which keeps the test
    // independent of the parser's wording. It also shows that the error quotes the text after
    // UNIQUE has been replaced, not as the user wrote it.
    auto parsed = parse_policy_expression("(COUNT(DISTINCT o.a) = 1) AND sum(");
    ASSERT_FALSE(parsed.ok());
    EXPECT_EQ(display_policy_parse_error(r.error()),
              "invalid policy syntax: invalid constraint SQL expression '(COUNT(DISTINCT o.a) = 1) AND sum(': " +
                  display_rewrite_error(parsed.error()));
}

// Deep or unclosed nesting passes the grammar quickly and is then refused by
// the expression parser's nesting limit, without exhausting the stack.
TEST(PolicyText, PathologicalTextsFinish) {
    const std::string prefix = "invalid policy syntax: invalid constraint SQL expression '";
    for (const std::string& body : {std::string(10000, '('), std::string(100000, '(') + std::string(100000, ')')}) {
        auto r = parse_policy_text("CONSTRAINT " + body + " ON FAIL REMOVE");
        ASSERT_FALSE(r.ok());
        // Only the start is compared, because the rest of the message repeats the constraint, up
        // to 200000 characters of it.
        EXPECT_EQ(display_policy_parse_error(r.error()).substr(0, prefix.size()), prefix);
    }
}

}  // namespace
}  // namespace quorvel
