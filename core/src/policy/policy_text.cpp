/*
 * Reads a policy in stages that depend on each other: white space is collapsed first, keyword
 * checks and the grammar then split the text into clause bodies, and last each body is interpreted
 * and moved into the record. The collapse must come first because the grammar's own white space
 * rule knows four ASCII characters, and the search for ON FAIL expects one space between its
 * words. Each stage returns the first error it meets, so a caller gets a complete record or one
 * error and nothing partial.
 */
#include "policy/policy_text.h"

#include <iterator>
#include <unordered_set>
#include <utility>

#include "policy/constraint_preprocess.h"
#include "base/identifiers.h"
#include "policy/policy_lists.h"
#include "base/text_util.h"

namespace quorvel {

namespace {

using R = PolicyTextRule;

PolicyParseError syntax_error(std::string message) { return PolicyParseError::invalid_syntax(std::move(message)); }

// NONE counts as absent only when it is the whole body; `none x` is not, and as a sink it is read
// as a table and its alias.
bool is_none_body(std::string_view body) { return body.size() == 4 && ascii_iequals(body, "none"); }

struct SinkName {
    std::optional<std::string> sink;
    std::optional<std::string> alias;
};

// Tells the forms apart by word count alone: `orders` is a table, `orders o` and `orders AS o`
// both give alias `o`, and `orders of o` is an error because the middle word of three must be AS.
// An absent sink and NONE both give an empty SinkName.
Result<SinkName, PolicyParseError> read_sink(const std::optional<std::string>& body) {
    if (!body || is_none_body(*body)) return SinkName{};
    const std::vector<std::string_view> words = collect_words(*body);
    SinkName out;
    if (words.size() == 2) {
        out.alias = std::string(words[1]);
    } else if (words.size() == 3 && words[1].size() == 2 && ascii_iequals(words[1], "as")) {
        out.alias = std::string(words[2]);
    } else if (words.size() != 1) {
        // A body without words ends here too, so words[0] exists from this point on.
        return make_err(syntax_error("invalid aliased name: " + *body));
    }
    auto table = validate_table_name(words[0]);
    if (!table.ok()) return make_err(std::move(table).error());
    out.sink = std::move(table).value();
    return out;
}

}  // namespace

std::string collapse_policy_white_space(std::string_view text) {
    std::string out;
    out.reserve(text.size());
    bool gap = false;
    std::size_t i = 0;
    while (i < text.size()) {
        if (const std::size_t ws = white_space_length_at(text, i); ws != 0) {
            // A gap is only remembered here and written when another character follows, which
            // drops white space at the end; the test on `out` drops it at the start.
            gap = !out.empty();
            i += ws;
            continue;
        }
        if (gap) {
            out += ' ';
            gap = false;
        }
        std::optional<std::size_t> quoted_end;
        if (text[i] == '\'') {
            quoted_end = single_quoted_literal_end(text, i);
        } else if (text[i] == '"') {
            const std::size_t close = text.find('"', i + 1);
            // A double quote without a partner leaves `quoted_end` empty, so it is copied as an
            // ordinary character and white space after it still collapses. With a partner, `a  "b
            // c"` becomes `a "b  c"`.
            if (close != std::string_view::npos) quoted_end = close + 1;
        }
        const std::size_t next = quoted_end ? *quoted_end : i + 1;
        out.append(text.substr(i, next - i));
        i = next;
    }
    return out;
}

bool contains_policy_keyword(std::string_view text, std::string_view keyword) {
    const std::string upper = ascii_upper(text);
    const std::string wanted = ascii_upper(keyword);
    // A phrase cannot equal a single word, so it is looked for as a substring. That is loose:
    // `upon failure` contains ON FAIL. Passing this test therefore proves no clause; the grammar
    // decides.
    if (wanted.find(' ') != std::string::npos) return upper.find(wanted) != std::string::npos;
    for (std::string_view word : collect_words(upper)) {
        if (word == wanted) return true;
    }
    return false;
}

Result<std::string, PolicyParseError> clause_body_text(const vpeg::Pair& clause, PolicyTextRule body) {
    for (vpeg::Pair child : clause.children()) {
        if (pair_rule(child) == body) return std::string(child.text());
    }
    return make_err(syntax_error("missing clause body"));
}

std::string trim_clause_text(std::string text) { return std::string(trim_unicode_white_space(text)); }

Result<PolicyTextClauses, PolicyParseError> parse_policy_clauses(std::string_view collapsed) {
    if (collapsed.empty()) return make_err(PolicyParseError::empty());
    // These checks run before the grammar so that a forgotten clause is reported by name. When
    // both are missing, CONSTRAINT is the one reported.
    if (!contains_policy_keyword(collapsed, "CONSTRAINT")) {
        return make_err(PolicyParseError::missing_clause("CONSTRAINT"));
    }
    if (!contains_policy_keyword(collapsed, "ON FAIL")) return make_err(PolicyParseError::missing_clause("ON FAIL"));

    auto matched = run_policy_grammar(R::Policy, collapsed);
    if (!matched.ok()) {
        std::string message(trim_unicode_white_space(grammar_error_message(matched.error())));
        // A bare "expected policy" says nothing about where the match failed, so the display with
        // line and column is used instead.
        if (message.empty() || message == "expected policy") message = grammar_error_display(matched.error());
        return make_err(syntax_error(std::move(message)));
    }
    const vpeg::Pair::Children top = matched.value().top();
    if (top.empty()) return make_err(syntax_error("expected policy"));

    // Clause rule and body rule, in clause order.
    static constexpr std::pair<R, R> kClauses[] = {
        {R::SourceClause, R::SourceBody},           {R::SinkClause, R::SinkBody},
        {R::DimensionClause, R::DimensionBody},     {R::ConstraintClause, R::ConstraintSql},
        {R::OnFailClause, R::OnFailBody},           {R::DescriptionClause, R::DescriptionBody},
    };
    std::optional<std::string> bodies[std::size(kClauses)];
    for (vpeg::Pair clause : (*top.begin()).children()) {
        for (std::size_t i = 0; i < std::size(kClauses); ++i) {
            // A child that is no clause, such as a match of the end-of-text rule, would find no
            // entry in the table and be passed over.
            if (pair_rule(clause) != kClauses[i].first) continue;
            auto body = clause_body_text(clause, kClauses[i].second);
            if (!body.ok()) return make_err(std::move(body).error());
            bodies[i] = trim_clause_text(std::move(body).value());
        }
    }
    // The names bind by position, so their order must stay that of kClauses: the constraint is
    // fourth in both. Swapping entries in only one place would compile and mix up the bodies.
    auto& [sources, sink, dimensions, constraint, on_fail, description] = bodies;
    // The grammar asks for at least one character in a body, but trimming may leave none, so
    // emptiness is tested again here.
    if (!constraint || constraint->empty()) return make_err(PolicyParseError::missing_clause("CONSTRAINT"));
    if (!on_fail || on_fail->empty()) return make_err(PolicyParseError::missing_clause("ON FAIL"));
    // An optional clause whose body is empty after trimming is treated as if it had not been
    // written, which keeps the rule that a present body is never empty.
    auto present = [](std::optional<std::string>& body) {
        if (body && body->empty()) body.reset();
        return std::move(body);
    };
    // Aggregate initialisation follows the member order of PolicyTextClauses, where the two
    // mandatory bodies come first, not the order of clauses in the text.
    PolicyTextClauses clauses{std::move(*constraint), std::move(*on_fail), present(sources), present(sink),
                              present(dimensions), present(description)};
    return clauses;
}

// The order of the steps decides which error is reported when several clauses are wrong: sink,
// dimensions, sources, constraint, then the ON FAIL action.
Result<PolicyRecord, PolicyParseError> parse_policy_text(std::string_view text) {
    const std::string collapsed = collapse_policy_white_space(text);
    auto parsed = parse_policy_clauses(collapsed);
    if (!parsed.ok()) return make_err(std::move(parsed).error());
    PolicyTextClauses& clauses = parsed.value();

    auto sink = read_sink(clauses.sink);
    if (!sink.ok()) return make_err(std::move(sink).error());

    NormalizedDimensions dimensions;
    if (clauses.dimensions) {
        auto normalized = normalize_policy_dimensions(*clauses.dimensions);
        if (!normalized.ok()) return make_err(std::move(normalized).error());
        dimensions = std::move(normalized).value();
    }

    std::optional<std::string> description;
    if (clauses.description && !is_none_body(*clauses.description)) description = std::move(clauses.description);

    // A policy without sources is normalised as an empty text, so the meaning of an empty list is
    // decided in one place.
    auto sources = normalize_policy_sources(clauses.sources ? std::string_view(*clauses.sources) : "");
    if (!sources.ok()) return make_err(std::move(sources).error());

    // Names are compared in normalised form because both lists keep the spelling of the policy
    // text.
    std::unordered_set<std::string> source_keys;
    for (const std::string& source : sources.value().sources) source_keys.insert(normalize_identifier(source));
    for (const std::string& required : sources.value().required_sources) {
        if (source_keys.count(normalize_identifier(required)) == 0) {
            return make_err(syntax_error("Required source '" + required + "' must also appear in sources list"));
        }
    }

    // The preprocessed form is what gets checked and also what the record stores, so the two
    // cannot drift apart.
    std::string constraint = preprocess_constraint(clauses.constraint);
    auto valid = validate_policy_expression(constraint, "constraint");
    if (!valid.ok()) return make_err(std::move(valid).error());

    auto on_fail = parse_resolution(clauses.on_fail);
    if (!on_fail.ok()) return make_err(std::move(on_fail).error());

    // Everything that can fail has run by now; from here on the parts are only moved, and the
    // intermediate results must not be read afterwards.
    PolicyRecord record;
    record.sources = std::move(sources.value().sources);
    record.required_sources = std::move(sources.value().required_sources);
    record.dimension_tables = std::move(dimensions.dimension_tables);
    record.dimension_aliases = std::move(dimensions.dimension_aliases);
    record.dimension_queries = std::move(dimensions.dimension_queries);
    record.sink = std::move(sink.value().sink);
    record.sink_alias = std::move(sink.value().alias);
    record.source_aliases = std::move(sources.value().source_aliases);
    record.constraint = std::move(constraint);
    record.on_fail = std::move(on_fail).value();
    record.description = std::move(description);
    return record;
}

}  // namespace quorvel
