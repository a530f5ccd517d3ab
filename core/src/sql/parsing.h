// Parsing SQL text: one statement in a chosen dialect, and the expressions
// that policy constraints and policy texts are made of.
#pragma once

#include <string>
#include <string_view>

#include "base/errors.h"
#include "base/result.h"
#include "sql/dialect.h"
#include "vsql/ast.h"

namespace quorvel {

// The grammar of the SQL parser that parses statements of a dialect.
vsql::Dialect grammar_of(SqlDialect dialect);

// Exactly one statement (trailing semicolons allowed), parsed with the
// dialect's grammar and the parser's default nesting limit.
Result<vsql::StatementPtr, SqlParseError> parse_single_statement(std::string_view sql, SqlDialect dialect);

// A policy constraint as one expression, always with the DuckDB grammar. The
// text must be exactly one expression: "SELECT {text}" must be one plain
// SELECT with a single projection item (an alias is dropped) and no other
// clause. Parse failures are Parse errors.
Result<vsql::ExprPtr> parse_constraint_expression(std::string_view text);

// As parse_constraint_expression for policy expressions (dimension subqueries,
// aggregate analysis); every failure is an Unsupported error.
Result<vsql::ExprPtr> parse_policy_expression(std::string_view text);

}  // namespace quorvel
