/*
 * Pins down how the policy grammar splits a text into clauses, and what it reports when it can't.
 * Successful runs are turned into strings, either the full pair tree or just the clause bodies,
 * and compared with tables of expected strings. Failed runs are checked by byte position, short
 * message and the multi-line display with its caret. A last test runs very deep or unclosed
 * nesting under a time limit. The expected strings hold the grammar's rule names, so renaming a
 * rule changes them too.
 */
#include "policy/policy_text_grammar.h"

#include <gtest/gtest.h>

#include <chrono>
#include <string>
#include <vector>

namespace quorvel {
namespace {

using R = PolicyTextRule;

// name<text>(children...), children of body pairs left out unless `units`.
std::string render(const vpeg::Pair& p, bool units) {
    // Recursive: writes this pair's rule name and text, then its children in parentheses,
    // separated by single spaces. A pair without children gets no parentheses, as in EOI<>.
    std::string out(rule_name(pair_rule(p)));
    out += "<" + std::string(p.text()) + ">";
    const R rule = pair_rule(p);
    // These are the rules whose children are the small units a body is matched in. Stopping here
    // keeps the expected strings short in tests that only care about clauses; a new kind of body
    // has to be added to this list.
    const bool body = rule == R::SourceBody || rule == R::SinkBody || rule == R::DimensionBody ||
                      rule == R::ConstraintSql || rule == R::OnFailBody || rule == R::DescriptionBody;
    if (body && !units) return out;
    if (p.children().empty()) return out;
    out += "(";
    bool first = true;
    for (vpeg::Pair c : p.children()) {
        if (!first) out += " ";
        first = false;
        out += render(c, units);
    }
    return out + ")";
}

// A failed parse comes back as "error <position>: <message>" instead of stopping the test, so an
// unexpected failure shows up in the string comparison together with its reason.
std::string render_run(std::string_view text, bool units = false) {
    auto result = run_policy_grammar(R::Policy, text);
    if (!result.ok()) return "error " + std::to_string(result.error().position) + ": " +
                              grammar_error_message(result.error());
    std::string out;
    for (vpeg::Pair p : result.value().top()) out += render(p, units);
    return out;
}

// The clause bodies of a successful run as "clause=body|...".
std::string bodies(std::string_view text) {
    auto result = run_policy_grammar(R::Policy, text);
    if (!result.ok()) return "error " + std::to_string(result.error().position) + ": " +
                              grammar_error_message(result.error());
    std::string out;
    for (vpeg::Pair policy : result.value().top()) {
        for (vpeg::Pair clause : policy.children()) {
            // The end-of-input pair has no body, so its start offset is printed instead. That also
            // proves the match ran to the end: a 37-byte text must give EOI@37.
            if (pair_rule(clause) == R::Eoi) {
                out += "EOI@" + std::to_string(clause.start());
                continue;
            }
            // Keeps the last child, which is the body, since the keyword or boundary pair comes
            // before it. A clause without children would fall back to its own text.
            vpeg::Pair body = clause;
            for (vpeg::Pair c : clause.children()) body = c;
            out += std::string(rule_name(pair_rule(clause))) + "=" + std::string(body.text()) + "|";
        }
    }
    return out;
}

TEST(PolicyTextGrammar, PairShapeOfTheSmallestPolicy) {
    EXPECT_EQ(render_run("CONSTRAINT x ON FAIL REMOVE"),
              "policy<CONSTRAINT x ON FAIL REMOVE>("
              "constraint_clause<CONSTRAINT x>(constraint_kw<CONSTRAINT> constraint_sql<x>) "
              "on_fail_clause< ON FAIL REMOVE>(on_fail_boundary< ON FAIL>(on_fail_kw<ON FAIL>) "
              "on_fail_body<REMOVE>) EOI<>)");
    auto result = run_policy_grammar(R::Policy, "CONSTRAINT x ON FAIL REMOVE");
    ASSERT_TRUE(result.ok());
    // Offsets for the 27-byte text: "CONSTRAINT x" takes bytes 0 to 11, so the ON FAIL clause
    // starts at 12, on the blank before ON. The end pair is empty and sits at 27.
    vpeg::Pair policy = *result.value().top().begin();
    std::vector<vpeg::Pair> kids(policy.children().begin(), policy.children().end());
    ASSERT_EQ(kids.size(), 3u);
    EXPECT_EQ(kids[2].start(), 27u);
    EXPECT_EQ(kids[2].end(), 27u);
    EXPECT_EQ(kids[1].start(), 12u);
}

TEST(PolicyTextGrammar, ClauseBodies) {
    struct Case {
        const char* text;
        const char* expected;
    };
    // The table fixes these rules. Clause order is set, so SOURCES after SINK is plain body text.
    // A keyword counts only between white space, so SINKHOLE, aCONSTRAINT and "CONSTRAINT," don't
    // end a body. ON FAIL inside closed quotes or parentheses is skipped, but an unclosed quote or
    // parenthesis is an ordinary character. A body needs some content, so DESCRIPTION straight
    // after ON FAIL becomes the resolution text. White space before the next keyword is left out
    // of the body, while a blank at the very end is kept.
    const Case cases[] = {
        {"sources a constraint x on fail remove",
         "source_clause=a|constraint_clause=x|on_fail_clause=remove|EOI@37"},
        {"SOURCE a DIMENSION d CONSTRAINT x ON FAIL REMOVE",
         "source_clause=a|dimension_clause=d|constraint_clause=x|on_fail_clause=REMOVE|EOI@48"},
        {"SOURCES orders o, users CONSTRAINT sum(o.amount) > 10 ON FAIL REMOVE",
         "source_clause=orders o, users|constraint_clause=sum(o.amount) > 10|on_fail_clause=REMOVE|EOI@68"},
        {"SOURCES a SINKHOLE CONSTRAINT x ON FAIL REMOVE",
         "source_clause=a SINKHOLE|constraint_clause=x|on_fail_clause=REMOVE|EOI@46"},
        {"SINK t SOURCES a CONSTRAINT x ON FAIL REMOVE",
         "sink_clause=t SOURCES a|constraint_clause=x|on_fail_clause=REMOVE|EOI@44"},
        {"SOURCES a CONSTRAINT x CONSTRAINT y ON FAIL REMOVE",
         "source_clause=a|constraint_clause=x CONSTRAINT y|on_fail_clause=REMOVE|EOI@50"},
        {"CONSTRAINT x ON FAIL REMOVE ON FAIL KILL",
         "constraint_clause=x|on_fail_clause=REMOVE ON FAIL KILL|EOI@40"},
        {"CONSTRAINT x ON FAIL DESCRIPTION d", "constraint_clause=x|on_fail_clause=DESCRIPTION d|EOI@34"},
        {"CONSTRAINT x ON FAIL REMOVE DESCRIPTION a SOURCES b",
         "constraint_clause=x|on_fail_clause=REMOVE|description_clause=a SOURCES b|EOI@51"},
        {"CONSTRAINT 'x ON FAIL' ON FAIL REMOVE", "constraint_clause='x ON FAIL'|on_fail_clause=REMOVE|EOI@37"},
        {"CONSTRAINT (x ON FAIL y) ON FAIL REMOVE",
         "constraint_clause=(x ON FAIL y)|on_fail_clause=REMOVE|EOI@39"},
        {"CONSTRAINT 'x ON FAIL REMOVE", "constraint_clause='x|on_fail_clause=REMOVE|EOI@28"},
        {"CONSTRAINT max(x > 1 ON FAIL REMOVE", "constraint_clause=max(x > 1|on_fail_clause=REMOVE|EOI@35"},
        {"CONSTRAINT x) ON FAIL REMOVE", "constraint_clause=x)|on_fail_clause=REMOVE|EOI@28"},
        {"CONSTRAINT x ON FAIL REMOVE ", "constraint_clause=x|on_fail_clause=REMOVE |EOI@28"},
        {"\tCONSTRAINT x ON FAIL REMOVE", "constraint_clause=x|on_fail_clause=REMOVE|EOI@28"},
        {"CONSTRAINT x ON\tFAIL REMOVE", "constraint_clause=x|on_fail_clause=REMOVE|EOI@27"},
        {"CONSTRAINT x ON   FAIL REMOVE", "constraint_clause=x|on_fail_clause=REMOVE|EOI@29"},
        {"CONSTRAINT x ON FAILED ON FAIL REMOVE", "constraint_clause=x ON FAILED|on_fail_clause=REMOVE|EOI@37"},
        {"SOURCES a CONSTRAINT, CONSTRAINT x ON FAIL REMOVE",
         "source_clause=a CONSTRAINT,|constraint_clause=x|on_fail_clause=REMOVE|EOI@49"},
        {"SOURCES aCONSTRAINT b CONSTRAINT x ON FAIL REMOVE",
         "source_clause=aCONSTRAINT b|constraint_clause=x|on_fail_clause=REMOVE|EOI@49"},
        {"SOURCES a SINK s DIMENSIONS d CONSTRAINT c ON FAIL KILL DESCRIPTION text",
         "source_clause=a|sink_clause=s|dimension_clause=d|constraint_clause=c|on_fail_clause=KILL|"
         "description_clause=text|EOI@72"},
        {"SINK t CONSTRAINT x ON FAIL REMOVE", "sink_clause=t|constraint_clause=x|on_fail_clause=REMOVE|EOI@34"},
        {"DIMENSIONS d CONSTRAINT x ON FAIL REMOVE",
         "dimension_clause=d|constraint_clause=x|on_fail_clause=REMOVE|EOI@40"},
        {"CONSTRAINT x ON FAIL REMOVE DESCRIPTION on fail 'x' (y", 
         "constraint_clause=x|on_fail_clause=REMOVE|description_clause=on fail 'x' (y|EOI@54"},
        {"CONSTRAINT\nx\r\nON\r\nFAIL\tREMOVE", "constraint_clause=x|on_fail_clause=REMOVE|EOI@29"},
    };
    for (const Case& c : cases) EXPECT_EQ(bodies(c.text), c.expected) << c.text;
}

TEST(PolicyTextGrammar, KeywordPairsKeepTheTextCase) {
    // Keywords match in any case and the pairs keep the spelling of the input. The blank before
    // "constraint" and "on fail" belongs to the clause that follows it, not to the body before it.
    EXPECT_EQ(render_run("sources a constraint x on fail remove"),
              "policy<sources a constraint x on fail remove>("
              "source_clause<sources a>(source_kw<sources> source_body<a>) "
              "constraint_clause< constraint x>(constraint_kw<constraint> constraint_sql<x>) "
              "on_fail_clause< on fail remove>(on_fail_boundary< on fail>(on_fail_kw<on fail>) "
              "on_fail_body<remove>) EOI<>)");
}

TEST(PolicyTextGrammar, UnitPairsBelowBodies) {
    // Every case ends in " ON FAIL R"; the pairs of that tail are the same.
    const std::string tail =
        "on_fail_clause< ON FAIL R>(on_fail_boundary< ON FAIL>(on_fail_kw<ON FAIL>) "
        "on_fail_body<R>(raw_until_description<R>))";
    // The last two members default to empty, so only cases that add text after the ON FAIL clause
    // need them. rest_pairs starts with its own space because it is appended directly after the
    // tail.
    struct Case {
        const char* constraint;
        const char* constraint_units;
        const char* rest = "";
        const char* rest_pairs = "";
    };
    // "f(a)" splits into two units, "f" and the whole group "(a)". A doubled single quote stays
    // inside one quoted unit, while a doubled double quote gives two units side by side. In the
    // last case the parentheses inside quotes don't count, so both groups still close where they
    // should.
    const Case cases[] = {
        {"f(a)", "raw_until_on_fail<f> raw_until_on_fail<(a)>(paren_group<(a)>)", " DESCRIPTION 'q' x",
         " description_clause< DESCRIPTION 'q' x>(description_boundary< DESCRIPTION>(description_kw<DESCRIPTION>) "
         "description_body<'q' x>(single_quoted<'q'>))"},
        {"'it''s'", "raw_until_on_fail<'it''s'>(single_quoted<'it''s'>)"},
        {"\"a\"\"b\"", "raw_until_on_fail<\"a\">(double_quoted<\"a\">) raw_until_on_fail<\"b\">(double_quoted<\"b\">)"},
        {"((')'\"(\"))",
         "raw_until_on_fail<((')'\"(\"))>(paren_group<((')'\"(\"))>(paren_group<(')'\"(\")>(single_quoted<')'> "
         "double_quoted<\"(\">)))"},
    };
    for (const Case& c : cases) {
        const std::string constraint = std::string("CONSTRAINT ") + c.constraint;
        const std::string text = constraint + " ON FAIL R" + c.rest;
        // The expected tree is assembled from the same pieces as the input, so each case spells
        // out only what differs: the units of the constraint and, if present, the pairs of the
        // added clause.
        EXPECT_EQ(render_run(text, true),
                  "policy<" + text + ">(constraint_clause<" + constraint + ">(constraint_kw<CONSTRAINT> constraint_sql<" +
                      c.constraint + ">(" + c.constraint_units + ")) " + tail + c.rest_pairs + " EOI<>)")
            << text;
    }
}

TEST(PolicyTextGrammar, Failures) {
    struct Case {
        const char* text;
        std::size_t position;
        const char* message;
    };
    // The position is how far matching got, not where the faulty clause begins. In "SOURCES
    // CONSTRAINT x ON FAIL REMOVE" the first CONSTRAINT has to serve as the source body, the rest
    // is swallowed with it, and the error lands at the end, 35. In the last case the unclosed
    // group and the missing resolution both fail at 38, so one message carries an unexpected and
    // an expected part.
    const Case cases[] = {
        {" SOURCES a CONSTRAINT x ON FAIL REMOVE", 1, "expected sink_kw, dimension_kw, or constraint_kw"},
        {"", 0, "expected policy"},
        {"FOO CONSTRAINT x ON FAIL REMOVE", 0, "expected policy"},
        {"SOURCES a", 9, "expected sink_kw, dimension_kw, constraint_kw, or raw_until_source_end"},
        {"SOURCES CONSTRAINT x ON FAIL REMOVE", 35,
         "expected sink_kw, dimension_kw, constraint_kw, or raw_until_source_end"},
        {"SOURCES a CONSTRAINT x ON FAIL", 30, "unexpected EOI"},
        {"CONSTRAINT x ON FAIL REMOVE DESCRIPTION", 39, "unexpected EOI"},
        {"CONSTRAINT x", 12, "expected on_fail_boundary or raw_until_on_fail"},
        {"CONSTRAINT (x ON FAIL REMOVE)", 29, "expected on_fail_boundary or raw_until_on_fail"},
        {"SINK t DIMENSIONS d", 19, "expected constraint_kw or raw_until_dimension_end"},
        {"SOURCES a CONSTRAINT max(x > 1 ON FAIL", 38,
         "unexpected EOI; expected single_quoted, double_quoted, or paren_group"},
    };
    for (const Case& c : cases) {
        // The success check has to stop the test, because reading error() below is meaningful only
        // for a failed result.
        auto result = run_policy_grammar(R::Policy, c.text);
        ASSERT_FALSE(result.ok()) << c.text;
        EXPECT_EQ(result.error().position, c.position) << c.text;
        EXPECT_EQ(grammar_error_message(result.error()), c.message) << c.text;
    }
}

TEST(PolicyTextGrammar, PositionalDisplay) {
    auto result = run_policy_grammar(R::Policy, "FOO CONSTRAINT x ON FAIL REMOVE");
    ASSERT_FALSE(result.ok());
    EXPECT_EQ(grammar_error_display(result.error()),
              " --> 1:1\n"
              "  |\n"
              "1 | FOO CONSTRAINT x ON FAIL REMOVE\n"
              "  | ^---\n"
              "  |\n"
              "  = expected policy");

    // The tab is repeated in the marker line, so the caret stays under the right column whatever
    // the tab width. The text has 12 characters and the error is at its end, hence column 13.
    auto tabbed = run_policy_grammar(R::Policy, "CONSTRAINT\tx");
    ASSERT_FALSE(tabbed.ok());
    EXPECT_EQ(grammar_error_display(tabbed.error()),
              " --> 1:13\n"
              "  |\n"
              "1 | CONSTRAINT\tx\n"
              "  |           \t ^---\n"
              "  |\n"
              "  = expected on_fail_boundary or raw_until_on_fail");

    std::string many_lines;
    for (int i = 0; i < 11; ++i) many_lines += "CONSTRAINT\r\n";
    many_lines = "CONSTRAINT x\n" + std::string(10, '\n') + "é y";
    auto deep = run_policy_grammar(R::Policy, many_lines);
    ASSERT_FALSE(deep.ok());
    EXPECT_EQ(deep.error().line, 12u);
    // Columns count characters, not bytes: "é y" is four bytes in UTF-8 but three characters, so
    // the end of the text is column 4.
    EXPECT_EQ(deep.error().column, 4u);
    // With a two-digit line number the margin is one space wider on each line of the display.
    EXPECT_EQ(grammar_error_display(deep.error()),
              "  --> 12:4\n"
              "   |\n"
              "12 | é y\n"
              "   |    ^---\n"
              "   |\n"
              "   = expected on_fail_boundary or raw_until_on_fail");
}

TEST(PolicyTextGrammar, PathologicalNestingRunsFast) {
    struct Case {
        std::string text;
        bool ok;
    };
    const std::string tail = " ON FAIL REMOVE";
    std::vector<Case> cases;
    // Unclosed parentheses are plain characters, so this text parses. The next one has the same
    // opening but nothing after ON FAIL, which makes the whole match fail and gives backtracking
    // the most to retry.
    cases.push_back({"CONSTRAINT " + std::string(10000, '(') + tail, true});
    cases.push_back({"CONSTRAINT " + std::string(10000, '(') + " ON FAIL", false});
    cases.push_back({"CONSTRAINT " + std::string(100000, '(') + std::string(100000, ')') + tail, true});
    // Opens 5000 groups that never close, each holding a quoted text, followed by 5000 closed
    // empty groups. An attempt to match any of the outer groups runs to the end of the text before
    // it fails.
    std::string mixed = "CONSTRAINT ";
    for (int i = 0; i < 5000; ++i) mixed += "('a'";
    for (int i = 0; i < 5000; ++i) mixed += "()";
    cases.push_back({mixed + tail, true});
    // The same load in a source body, which has to stop at CONSTRAINT instead of ON FAIL.
    cases.push_back({"SOURCES " + std::string(20000, '(') + " CONSTRAINT x" + tail, true});
    for (const Case& c : cases) {
        const auto t0 = std::chrono::steady_clock::now();
        auto result = run_policy_grammar(R::Policy, c.text);
        const auto ms =
            std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::steady_clock::now() - t0).count();
        // Only the first 40 characters go into the message, since the texts run to about 200000.
        EXPECT_EQ(result.ok(), c.ok) << c.text.substr(0, 40);
        // A guard against backtracking that grows faster than the input,
        // loose enough for sanitizer builds on a loaded machine.
        EXPECT_LT(ms, 30000) << c.text.substr(0, 40);
    }
}

}  // namespace
}  // namespace quorvel
