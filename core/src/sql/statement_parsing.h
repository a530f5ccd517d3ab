// Parsing the statements a host hands the planner.
#pragma once

#include <cstdint>
#include <string_view>

#include "base/errors.h"
#include "base/result.h"
#include "sql/dialect.h"
#include "vsql/ast_fwd.h"
#include "vsql/parser.h"

namespace quorvel {

// The nesting a statement handed to the planner may reach: as deep as the
// thread's stack leaves room for, with every walk of the rewrite and the
// printer (on an 8 MiB stack, a thousand derived tables or subqueries);
// deeper nesting fails with "recursion limit exceeded" before any walk of
// the tree, so that no walk of the parser, the rewrite or the printer runs
// out of stack.
inline constexpr std::uint32_t kStatementDepthBudget = vsql::kMaxParseDepth;

// Exactly one statement, as parse_single_statement reads it, within the
// statement depth budget.
Result<vsql::StatementPtr, SqlParseError> parse_planner_statement(std::string_view sql, SqlDialect dialect);

}  // namespace quorvel
