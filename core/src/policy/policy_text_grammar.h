// The grammar of policy text: 34 numbered rules that split a policy into its
// clauses (SOURCES, SINK, DIMENSIONS, CONSTRAINT, ON FAIL, DESCRIPTION) and
// find where each clause body ends.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "base/result.h"
#include "vpeg/match.h"

namespace quorvel {

// Numbered in grammar order; the number orders rules in failure reports.
enum class PolicyTextRule : std::uint8_t {
    Eoi = 0,
    Gap,
    Policy,
    SourceClause,
    SinkClause,
    DimensionClause,
    ConstraintClause,
    OnFailClause,
    DescriptionClause,
    SourceKw,
    SinkKw,
    DimensionKw,
    ConstraintKw,
    OnFailKw,
    DescriptionKw,
    SourceBody,
    SourceEnd,
    RawUntilSourceEnd,
    SinkBody,
    SinkEnd,
    RawUntilSinkEnd,
    DimensionBody,
    DimensionEnd,
    RawUntilDimensionEnd,
    ConstraintSql,
    OnFailBoundary,
    RawUntilOnFail,
    OnFailBody,
    DescriptionBoundary,
    RawUntilDescription,
    DescriptionBody,
    SingleQuoted,
    DoubleQuoted,
    ParenGroup,
};

inline constexpr int kPolicyTextRuleCount = 34;

// The rule's name as failure messages show it, e.g. "on_fail_clause".
std::string_view rule_name(PolicyTextRule rule);

inline PolicyTextRule pair_rule(const vpeg::Pair& pair) { return static_cast<PolicyTextRule>(pair.rule()); }

struct PolicyGrammarError {
    std::size_t position = 0;  // byte offset of the farthest failure
    std::size_t line = 1;
    std::size_t column = 1;
    std::string line_text;
    std::vector<PolicyTextRule> expected;    // sorted by rule number, no repeats
    std::vector<PolicyTextRule> unexpected;  // sorted by rule number, no repeats
};

// The grammar itself, built once.
const vpeg::Grammar& policy_text_grammar();

// Matches `rule` once at byte 0 of `text`; the tree holds a copy of the text.
Result<vpeg::ParseTree, PolicyGrammarError> run_policy_grammar(PolicyTextRule rule, std::string_view text);

// The one-line failure message ("expected policy", "unexpected EOI", ...).
std::string grammar_error_message(const PolicyGrammarError& error);
// The six-line positional display ending in the message.
std::string grammar_error_display(const PolicyGrammarError& error);

}  // namespace quorvel
