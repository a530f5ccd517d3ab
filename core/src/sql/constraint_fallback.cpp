#include "sql/expr_helpers.h"

#include "base/internal_failure.h"
#include "sql/parsing.h"

namespace quorvel {

vsql::ExprPtr parse_constraint_or_true(std::string_view text) {
    auto parsed = parse_constraint_expression(text);
    if (parsed.ok()) return std::move(parsed).value();
    // Fail closed: a constraint text that does not parse passes no row.
    auto fallback = parse_constraint_expression("false");
    if (!fallback.ok()) internal_failure("false should parse");
    return std::move(fallback).value();
}

}  // namespace quorvel
