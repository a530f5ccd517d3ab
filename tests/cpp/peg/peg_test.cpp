/*
 * Runs the vpeg matcher on a small grammar and checks the spans it returns, the failure it reports
 * and how that failure is worded. make_grammar builds the rules, outcome flattens a run into one
 * comparable string, and shape renders the pair tree inside it. Hand-written cases pin down single
 * behaviours, while the last test compares thousands of random texts with ReferenceMatcher. Rule
 * ids, rule names and definitions have to stay in step, since the enum values index the name list.
 */
#include <gtest/gtest.h>

#include <random>
#include <string>
#include <variant>

#include "reference_matcher.h"
#include "vpeg/grammar.h"
#include "vpeg/match.h"

namespace {

using namespace vpeg;

// A small grammar over lists of words and nested brackets:
//   0 EOI, 1 ws (silent), 2 doc = SOI item (ws item)* ws? EOI, 3 item = word / group / quoted,
//   4 word = (!(ws / "[" / "]" / quoted) ANY)+, 5 group = "[" (item / ws)* "]",
//   6 quoted = "'" (!"'" ANY)* "'", 7 kw = ^"key" &(ws / EOI) / !word "x"
enum : RuleId { Eoi, Ws, Doc, Item, Word, Group, Quoted, Kw };

// Rules call each other by id, so item and group can refer to one another before both are defined.
// Kw comes first in item because choice takes the first match: after it, word would swallow "key"
// as well.
Grammar make_grammar() {
    Grammar g({"EOI", "ws", "doc", "item", "word", "group", "quoted", "kw"});
    g.define(Eoi, end_of_text());
    g.define(Ws, plus(choice({lit(" "), lit("\n"), lit("\r")})), Grammar::RuleMode::Silent);
    g.define(Doc, seq({start_of_text(), call(Item), star(seq({call(Ws), call(Item)})), opt(call(Ws)), call(Eoi)}));
    g.define(Item, choice({call(Kw), call(Word), call(Group), call(Quoted)}));
    g.define(Word, plus(seq({not_ahead(choice({call(Ws), lit("["), lit("]"), call(Quoted)})), any_char()})));
    g.define(Group, seq({lit("["), star(choice({call(Item), call(Ws)})), lit("]")}));
    g.define(Quoted, seq({lit("'"), star(seq({not_ahead(lit("'")), any_char()})), lit("'")}));
    // The lookahead makes "keys" fail as a keyword and fall through to word. The second
    // alternative cannot match, as an "x" is always a word itself; its effect is on the failure
    // records, by running word inside a negative lookahead.
    g.define(Kw, choice({seq({ilit("key"), ahead(choice({call(Ws), call(Eoi)}))}),
                         seq({not_ahead(call(Word)), lit("x")})}));
    return g;
}

const Grammar& grammar() {
    static const Grammar g = make_grammar();
    return g;
}

// Renders a pair as name[start,end], with children in parentheses in text order. It recurses once
// per tree level, so it suits shallow trees.
std::string shape(const Pair& p) {
    std::string out = grammar().rule_name(p.rule()) + "[" + std::to_string(p.start()) + "," +
                      std::to_string(p.end()) + "]";
    if (p.children().empty()) return out;
    out += "(";
    bool first = true;
    for (Pair c : p.children()) {
        out += first ? "" : " ";
        first = false;
        out += shape(c);
    }
    return out + ")";
}

std::string outcome(std::string_view text) {
    auto r = run(grammar(), Doc, text);
    if (auto* t = std::get_if<ParseTree>(&r)) {
        std::string out;
        for (Pair p : t->top()) out += shape(p);
        return out;
    }
    const auto& f = std::get<Failure>(r);
    return "@" + std::to_string(f.position) + " " + failure_message(grammar(), f);
}

TEST(PegRuntime, PairsAndSpans) {
    struct Case {
        const char* text;
        const char* expected;
    };
    // Silent ws leaves no pair, which is why the blank at 10 in the third text shows up only as a
    // gap between item and EOI. The bracket at 6 lies inside the quotes, so quoted spans 4 to 8
    // and the inner group closes at 8.
    const Case cases[] = {
        {"ab", "doc[0,2](item[0,2](word[0,2]) EOI[2,2])"},
        {"KeY cd", "doc[0,6](item[0,3](kw[0,3]) item[4,6](word[4,6]) EOI[6,6])"},
        {"[a ['q]']] ", "doc[0,11](item[0,10](group[0,10](item[1,2](word[1,2]) "
                        "item[3,9](group[3,9](item[4,8](quoted[4,8]))))) EOI[11,11])"},
        {"keys", "doc[0,4](item[0,4](word[0,4]) EOI[4,4])"},
    };
    for (const Case& c : cases) EXPECT_EQ(outcome(c.text), c.expected) << c.text;
}

TEST(PegRuntime, FailureRecordAndMessages) {
    struct Case {
        const char* text;
        const char* expected;
    };
    // Names come out in rule id order. In the last text word stops at 1 because quoted matches
    // inside its negative lookahead, giving "unexpected quoted"; EOI then fails at the same
    // position and adds the expected part.
    const Case cases[] = {
        // The alternatives of item fail at 0; item replaces them, and doc,
        // which left exactly that one record, adds nothing.
        {"", "@0 expected item"},
        {"]", "@0 expected item"},
        // An unclosed group is scanned to the end, where its item fails; the
        // quoted recorded at 2 inside the lookahead of the word before stays.
        {"[a", "@2 expected item or quoted"},
        // Two records at one position from separate rules stand side by side.
        {"a ]", "@2 expected EOI or item"},
        // A word inside the negative lookahead of kw matches: recorded as unexpected.
        {"a'b'", "@1 unexpected quoted; expected EOI"},
    };
    for (const Case& c : cases) EXPECT_EQ(outcome(c.text), c.expected) << c.text;
}

TEST(PegRuntime, MessageForms) {
    EXPECT_EQ(failure_message({}, {}), "unknown parsing error");
    EXPECT_EQ(failure_message({"a"}, {}), "unexpected a");
    EXPECT_EQ(failure_message({}, {"a", "b"}), "expected a or b");
    EXPECT_EQ(failure_message({"u"}, {"a", "b", "c"}), "unexpected u; expected a, b, or c");
    EXPECT_EQ(failure_message({"u", "v", "w", "x"}, {"a"}), "unexpected u, v, w, or x; expected a");
}

TEST(PegRuntime, DisplayPositions) {
    // The caret line repeats the tab from the text and pads the rest with spaces, so one tab and
    // three spaces put the caret under column 5. A two-digit line number widens the whole margin
    // by one.
    Failure f;
    f.line = 3;
    f.column = 5;
    f.line_text = "\tab cd";
    EXPECT_EQ(failure_display(f, "expected x"),
              " --> 3:5\n  |\n3 | \tab cd\n  | \t   ^---\n  |\n  = expected x");
    f.line = 10;
    f.column = 1;
    f.line_text = "";
    EXPECT_EQ(failure_display(f, "m"), "  --> 10:1\n   |\n10 | \n   | ^---\n   |\n   = m");

    auto r = run(grammar(), Doc, "a\r\nb\r\n]z");
    const auto& failure = std::get<Failure>(r);
    EXPECT_EQ(failure.position, 6u);
    EXPECT_EQ(failure.line, 3u);
    EXPECT_EQ(failure.column, 1u);
    EXPECT_EQ(failure.line_text, "]z");

    // Position counts bytes and column counts characters: three two-byte letters and a blank put
    // the bracket at byte 7, column 5.
    auto multibyte = run(grammar(), Doc, "ééé ]");
    const auto& mb = std::get<Failure>(multibyte);
    EXPECT_EQ(mb.position, 7u);
    EXPECT_EQ(mb.column, 5u);
}

TEST(PegRuntime, DeepAndUnclosedNestingIsLinearAndSafe) {
    const std::size_t depth = 200000;
    std::string deep = std::string(depth, '[') + "a" + std::string(depth, ']');
    auto ok = run(grammar(), Doc, deep);
    ASSERT_TRUE(std::holds_alternative<ParseTree>(ok));
    const auto& tree = std::get<ParseTree>(ok);
    // Each bracket pair gives an item and a group, the "a" an item and a word, and doc and EOI add
    // two more: 2 * depth + 4 pairs with two marks each.
    EXPECT_EQ(tree.marks().size(), 2 * (2 * depth + 4));

    auto unclosed = run(grammar(), Doc, std::string(50000, '['));
    ASSERT_TRUE(std::holds_alternative<Failure>(unclosed));
    EXPECT_EQ(std::get<Failure>(unclosed).position, 50000u);
}

TEST(PegRuntime, MatchesTheDirectMatcherOnRandomTexts) {
    const char* pieces[] = {"a", "key", "KEY", "x", " ", "\n", "[", "[", "]", "]", "'", "é"};
    // The fixed seed repeats the same texts on every run. Brackets are listed twice to make
    // nesting more likely, and a length of 0 to 11 pieces keeps the slow reference matcher usable.
    std::mt19937 rng(7);
    for (int iter = 0; iter < 20000; ++iter) {
        std::string text;
        const int n = static_cast<int>(rng() % 12);
        for (int i = 0; i < n; ++i) text += pieces[rng() % std::size(pieces)];
        auto real = run(grammar(), Doc, text);
        // A new reference matcher is needed per text because its marks and failure lists are not
        // reset between runs. It keeps a view of `text`, which therefore has to stay unchanged
        // until the comparison is done.
        vpeg_test::ReferenceMatcher ref(grammar(), text);
        auto want = ref.run(Doc);
        if (auto* t = std::get_if<ParseTree>(&real)) {
            ASSERT_TRUE(want.ok) << text;
            ASSERT_EQ(t->marks().size(), want.marks.size()) << text;
            for (std::size_t i = 0; i < want.marks.size(); ++i) {
                ASSERT_EQ(t->marks()[i].position, want.marks[i].position) << text;
                ASSERT_EQ(t->marks()[i].rule, want.marks[i].rule) << text;
                ASSERT_EQ(t->marks()[i].partner, want.marks[i].partner) << text;
                ASSERT_EQ(t->marks()[i].is_start, want.marks[i].is_start) << text;
            }
        } else {
            const auto& f = std::get<Failure>(real);
            ASSERT_FALSE(want.ok) << text;
            ASSERT_EQ(f.position, want.position) << text;
            ASSERT_EQ(f.expected, want.expected) << text;
            ASSERT_EQ(f.unexpected, want.unexpected) << text;
        }
    }
}

}  // namespace
