// The grammar's matcher against the direct recursive one on many short
// texts: same pairs, same failure position, same expected/unexpected rules.
#include <gtest/gtest.h>

#include <random>
#include <string>
#include <variant>

#include "../../peg/reference_matcher.h"
#include "policy/policy_text_grammar.h"

namespace quorvel {
namespace {

// Writes each mark as start or end sign, rule number, position and partner, so "<3@0/5 " is a
// start mark of rule 3 at position 0 with partner 5. Comparing strings lets a failed assertion
// print both whole lists.
std::string describe(const std::vector<vpeg::ParseTree::Mark>& marks) {
    std::string out;
    for (const auto& m : marks) {
        out += (m.is_start ? "<" : ">") + std::to_string(m.rule) + "@" + std::to_string(m.position) + "/" +
               std::to_string(m.partner) + " ";
    }
    return out;
}

std::string describe(const std::vector<vpeg::RuleId>& rules) {
    std::string out;
    for (auto r : rules) out += std::to_string(r) + ",";
    return out;
}

TEST(PolicyTextGrammarReference, RandomTextsMatchTheDirectMatcher) {
    const char* tokens[] = {"SOURCES", "SOURCE", "SINK", "DIMENSIONS", "CONSTRAINT", "ON", "FAIL", "ON FAIL",
                            "DESCRIPTION", " ", " ", " ", "\t", "\n", "(", "(", ")", ")", "'", "''", "\"",
                            "x", ",", "on fail", "constraint", "é"};
    // The seed is fixed and the engine's raw output is used, whose sequence the standard defines,
    // so a failing text comes up again on the next run.
    std::mt19937 rng(12345);
    const vpeg::Grammar& g = policy_text_grammar();
    int failures = 0;
    for (int iter = 0; iter < 30000; ++iter) {
        std::string text;
        const int n = 1 + static_cast<int>(rng() % 14);
        // Random tokens alone would seldom form a whole policy. About half the texts therefore get
        // a valid opening and, drawn separately, about half get a valid tail, which feeds both the
        // success and the failure branch below.
        if (rng() % 2 == 0) text = "CONSTRAINT ";
        for (int i = 0; i < n; ++i) text += tokens[rng() % std::size(tokens)];
        if (rng() % 2 == 0) text += " ON FAIL x";
        const auto real = vpeg::run(g, static_cast<vpeg::RuleId>(PolicyTextRule::Policy), text);
        vpeg_test::ReferenceMatcher ref(g, text);
        const auto want = ref.run(static_cast<vpeg::RuleId>(PolicyTextRule::Policy));
        if (const auto* tree = std::get_if<vpeg::ParseTree>(&real)) {
            ASSERT_TRUE(want.ok) << text;
            ASSERT_EQ(describe(tree->marks()), describe(want.marks)) << text;
        } else {
            const auto& f = std::get<vpeg::Failure>(real);
            ASSERT_FALSE(want.ok) << text;
            ASSERT_EQ(f.position, want.position) << text;
            ASSERT_EQ(describe(f.expected), describe(want.expected)) << text;
            ASSERT_EQ(describe(f.unexpected), describe(want.unexpected)) << text;
            ++failures;
        }
    }
    // Keeps the failure branch from going almost unused: if a change to the tokens made nearly all
    // texts parse, the error comparisons would prove little.
    EXPECT_GT(failures, 1000);
}

}  // namespace
}  // namespace quorvel
