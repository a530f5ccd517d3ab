// Reading one policy written in policy text (SOURCES, SINK, DIMENSIONS,
// CONSTRAINT, ON FAIL, DESCRIPTION) into a PolicyRecord.
#pragma once

#include <optional>
#include <string>
#include <string_view>

#include "base/errors.h"
#include "policy/policy.h"
#include "policy/policy_text_grammar.h"
#include "base/result.h"

namespace quorvel {

// The clause bodies of one policy text, each trimmed and non-empty.
struct PolicyTextClauses {
    std::string constraint;
    std::string on_fail;
    std::optional<std::string> sources;
    std::optional<std::string> sink;
    std::optional<std::string> dimensions;
    std::optional<std::string> description;
};

// The whole pipeline: collapse white space, split into clauses, normalise
// lists, preprocess and check the constraint, read the ON FAIL action.
Result<PolicyRecord, PolicyParseError> parse_policy_text(std::string_view text);

// Every run of Unicode white space outside single-quoted literals and
// double-quoted identifiers becomes one space, both ends trimmed; quoted
// text is kept byte for byte.
std::string collapse_policy_white_space(std::string_view text);

// Pre-checks and the grammar over an already collapsed text.
Result<PolicyTextClauses, PolicyParseError> parse_policy_clauses(std::string_view collapsed);

// A keyword with a space (ON FAIL) occurs anywhere in the upper-cased text;
// any other keyword must equal one of its words.
bool contains_policy_keyword(std::string_view text, std::string_view keyword);

// The text of the clause's first child that matched `body`.
Result<std::string, PolicyParseError> clause_body_text(const vpeg::Pair& clause, PolicyTextRule body);

std::string trim_clause_text(std::string text);

}  // namespace quorvel
