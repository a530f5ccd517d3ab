// Parsing the statements a host hands the planner.
#pragma once

#include <cstdint>
#include <string_view>

#include "base/errors.h"
#include "base/result.h"
#include "sql/dialect.h"
#include "vsql/ast_fwd.h"
#include "vsql/parser.h"
#include "vsql/stack_room.h"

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

// The parser's "recursion limit exceeded", as a walk of a statement reports
// it when the thread's stack has too little room for the walk's next level.
SqlParseError recursion_limit_error();

// Runs `work`, which walks a parsed statement and returns a Result; a walk
// that runs short of stack (vsql::StackExhausted) ends it with
// recursion_limit_error() as its error.  Every walk of the tree checks the
// stack (the visitor, the printer, copies and comparisons), so the rewrite
// of any tree the parser built ends in a value, never a signal.
template <class Work>
auto within_stack_room(Work&& work) -> decltype(work()) {
    try {
        return work();
    } catch (const vsql::StackExhausted&) {
        return make_err(RewriteError(recursion_limit_error()));
    }
}

}  // namespace quorvel
