/*
 * Defines the grammar that cuts a policy into clauses, runs it, and translates its failures into
 * typed rule numbers and messages. A body is read unit by unit until its end rule matches; quoted
 * strings and parenthesis groups are taken whole, so a keyword inside them does not end the body.
 * Each end rule lists the keywords that may come next, which fixes the clause order. The enum
 * value of a rule serves as its id in the grammar and as its index in the name table, so enum,
 * names and definitions must change together.
 */
#include "policy/policy_text_grammar.h"

#include <array>
#include <variant>

#include "vpeg/grammar.h"

namespace quorvel {

namespace {

using R = PolicyTextRule;

// Indexed by the enum value, so the order must match PolicyTextRule: OnFailClause is 7 and finds
// "on_fail_clause". A name too few would still compile and leave the last entry empty.
constexpr std::array<std::string_view, kPolicyTextRuleCount> kRuleNames = {
    "EOI",
    "gap",
    "policy",
    "source_clause",
    "sink_clause",
    "dimension_clause",
    "constraint_clause",
    "on_fail_clause",
    "description_clause",
    "source_kw",
    "sink_kw",
    "dimension_kw",
    "constraint_kw",
    "on_fail_kw",
    "description_kw",
    "source_body",
    "source_end",
    "raw_until_source_end",
    "sink_body",
    "sink_end",
    "raw_until_sink_end",
    "dimension_body",
    "dimension_end",
    "raw_until_dimension_end",
    "constraint_sql",
    "on_fail_boundary",
    "raw_until_on_fail",
    "on_fail_body",
    "description_boundary",
    "raw_until_description",
    "description_body",
    "single_quoted",
    "double_quoted",
    "paren_group",
};

vpeg::Expr r(R rule) { return vpeg::call(static_cast<vpeg::RuleId>(rule)); }

// A clause that may open the text or follow white space.
vpeg::Expr keyword_clause(R keyword, R body) {
    // The lookahead lets the clause stand at the very start of the text, where there is no white
    // space to consume. After another clause the first choice applies, since a body stops in front
    // of the white space that precedes the next keyword.
    return vpeg::seq({vpeg::choice({r(R::Gap), vpeg::ahead(r(keyword))}), r(keyword), r(R::Gap), r(body)});
}

// White space, then one of the keywords, then white space or the end.
vpeg::Expr boundary(vpeg::Expr keywords) {
    // The lookahead at the end makes the keyword a whole word: in `a SINKHOLE b` no boundary is
    // found, because H follows SINK. It consumes nothing, so a clause that opens with a boundary
    // still has to read the gap after it.
    return vpeg::seq({r(R::Gap), std::move(keywords), vpeg::ahead(vpeg::choice({r(R::Gap), r(R::Eoi)}))});
}

// A quoted string, a parenthesis group, or one character where `end` does not match.
vpeg::Expr raw_unit_until(R end) {
    // The order matters: whole units are tried before the single character. An unclosed quote or
    // parenthesis fails its own rule and is then taken as one plain character.
    return vpeg::choice({r(R::SingleQuoted), r(R::DoubleQuoted), r(R::ParenGroup),
                         vpeg::seq({vpeg::not_ahead(r(end)), vpeg::any_char()})});
}

vpeg::Grammar build_grammar() {
    using namespace vpeg;
    Grammar g(std::vector<std::string>(kRuleNames.begin(), kRuleNames.end()));
    auto def = [&g](R rule, Expr e) { g.define(static_cast<RuleId>(rule), std::move(e)); };

    def(R::Eoi, end_of_text());
    // These four characters are enough because parse_policy_text collapses other Unicode white
    // space outside quotes to single spaces beforehand.
    g.define(static_cast<RuleId>(R::Gap), plus(choice({lit(" "), lit("\t"), lit("\r"), lit("\n")})),
             Grammar::RuleMode::Silent);
    // Clauses are recognised only in this order. In `SINK t SOURCES s CONSTRAINT c` the sink body
    // becomes `t SOURCES s`, which read_sink then rejects as an invalid name.
    def(R::Policy, seq({start_of_text(), opt(r(R::SourceClause)), opt(r(R::SinkClause)),
                        opt(r(R::DimensionClause)), r(R::ConstraintClause), r(R::OnFailClause),
                        opt(r(R::DescriptionClause)), r(R::Eoi)}));
    def(R::SourceClause, seq({r(R::SourceKw), r(R::Gap), r(R::SourceBody)}));
    def(R::SinkClause, keyword_clause(R::SinkKw, R::SinkBody));
    def(R::DimensionClause, keyword_clause(R::DimensionKw, R::DimensionBody));
    def(R::ConstraintClause, keyword_clause(R::ConstraintKw, R::ConstraintSql));
    // The boundary consumes the white space and ON FAIL itself, which is why this clause does not
    // use keyword_clause.
    def(R::OnFailClause, seq({r(R::OnFailBoundary), r(R::Gap), r(R::OnFailBody)}));
    def(R::DescriptionClause, seq({r(R::DescriptionBoundary), r(R::Gap), r(R::DescriptionBody)}));

    // The longer spelling must come first. A choice keeps its first match, so SOURCE would match
    // the start of SOURCES and the gap required next would fail on the S. The same holds for
    // DIMENSIONS.
    def(R::SourceKw, choice({ilit("SOURCES"), ilit("SOURCE")}));
    def(R::SinkKw, ilit("SINK"));
    def(R::DimensionKw, choice({ilit("DIMENSIONS"), ilit("DIMENSION")}));
    def(R::ConstraintKw, ilit("CONSTRAINT"));
    def(R::OnFailKw, seq({ilit("ON"), r(R::Gap), ilit("FAIL")}));
    def(R::DescriptionKw, ilit("DESCRIPTION"));

    def(R::SourceBody, plus(r(R::RawUntilSourceEnd)));
    // ON FAIL is not listed here because the mandatory CONSTRAINT clause has to come before it.
    def(R::SourceEnd, boundary(choice({r(R::SinkKw), r(R::DimensionKw), r(R::ConstraintKw)})));
    def(R::RawUntilSourceEnd, raw_unit_until(R::SourceEnd));
    def(R::SinkBody, plus(r(R::RawUntilSinkEnd)));
    def(R::SinkEnd, boundary(choice({r(R::DimensionKw), r(R::ConstraintKw)})));
    def(R::RawUntilSinkEnd, raw_unit_until(R::SinkEnd));
    def(R::DimensionBody, plus(r(R::RawUntilDimensionEnd)));
    def(R::DimensionEnd, boundary(r(R::ConstraintKw)));
    def(R::RawUntilDimensionEnd, raw_unit_until(R::DimensionEnd));
    def(R::ConstraintSql, plus(r(R::RawUntilOnFail)));
    // Used twice: as lookahead it ends the constraint, and OnFailClause then consumes the same
    // text as its opening.
    def(R::OnFailBoundary, boundary(r(R::OnFailKw)));
    def(R::RawUntilOnFail, raw_unit_until(R::OnFailBoundary));
    def(R::OnFailBody, plus(r(R::RawUntilDescription)));
    def(R::DescriptionBoundary, boundary(r(R::DescriptionKw)));
    def(R::RawUntilDescription, raw_unit_until(R::DescriptionBoundary));
    // No clause follows a description, so it has no end rule and runs to the end of the text,
    // later keywords included.
    def(R::DescriptionBody, plus(choice({r(R::SingleQuoted), r(R::DoubleQuoted), r(R::ParenGroup), any_char()})));

    // The doubled quote is tried before the closing one, so `'it''s'` is one literal rather than
    // two.
    def(R::SingleQuoted,
        seq({lit("'"), star(choice({seq({lit("'"), lit("'")}), seq({not_ahead(lit("'")), any_char()})})), lit("'")}));
    def(R::DoubleQuoted, seq({lit("\""), star(seq({not_ahead(lit("\"")), any_char()})), lit("\"")}));
    // Quoted text is tried first inside a group, so the parenthesis in `(a = ')')` does not close
    // it. The rule calls itself for nested groups.
    def(R::ParenGroup, seq({lit("("),
                            star(choice({r(R::SingleQuoted), r(R::DoubleQuoted), r(R::ParenGroup),
                                         seq({not_ahead(lit(")")), any_char()})})),
                            lit(")")}));
    return g;
}

std::vector<PolicyTextRule> typed_rules(const std::vector<vpeg::RuleId>& ids) {
    std::vector<PolicyTextRule> out;
    out.reserve(ids.size());
    // The ids come from a grammar defined with these enum values, so the cast only undoes the one
    // made in `r`.
    for (vpeg::RuleId id : ids) out.push_back(static_cast<PolicyTextRule>(id));
    return out;
}

std::vector<std::string_view> rule_names(const std::vector<PolicyTextRule>& rules) {
    std::vector<std::string_view> out;
    out.reserve(rules.size());
    for (PolicyTextRule rule : rules) out.push_back(rule_name(rule));
    return out;
}

}  // namespace

const vpeg::Grammar& policy_text_grammar() {
    // Built on the first call; C++ lets only one thread run this initialisation, and the returned
    // reference stays valid while the program runs.
    static const vpeg::Grammar grammar = build_grammar();
    return grammar;
}

std::string_view rule_name(PolicyTextRule rule) {
    const auto i = static_cast<std::size_t>(rule);
    return i < kRuleNames.size() ? kRuleNames[i] : std::string_view{};
}

Result<vpeg::ParseTree, PolicyGrammarError> run_policy_grammar(PolicyTextRule rule, std::string_view text) {
    auto outcome = vpeg::run(policy_text_grammar(), static_cast<vpeg::RuleId>(rule), text);
    if (auto* tree = std::get_if<vpeg::ParseTree>(&outcome)) return std::move(*tree);
    auto& failure = std::get<vpeg::Failure>(outcome);
    return make_err(PolicyGrammarError{failure.position, failure.line, failure.column,
                                       std::move(failure.line_text), typed_rules(failure.expected),
                                       typed_rules(failure.unexpected)});
}

std::string grammar_error_message(const PolicyGrammarError& error) {
    return vpeg::failure_message(rule_names(error.unexpected), rule_names(error.expected));
}

std::string grammar_error_display(const PolicyGrammarError& error) {
    vpeg::Failure position;
    // Only the position fields are filled in, because the message made from the rule lists is
    // passed separately.
    position.position = error.position;
    position.line = error.line;
    position.column = error.column;
    position.line_text = error.line_text;
    return vpeg::failure_display(position, grammar_error_message(error));
}

}  // namespace quorvel
