// Small expression helpers of the rewrites: predicates taken apart at their
// top-level ANDs and put back together, bare columns renamed, qualified
// columns gathered by name, expressions compared by SQL text, and the
// offending calls of an aggregate analysis.
#pragma once

#include <string>
#include <string_view>
#include <unordered_map>
#include <vector>

#include "base/identifiers.h"
#include "catalog/semiring.h"
#include "sql/dialect.h"
#include "vsql/ast.h"
#include "vsql/stack_room.h"

namespace quorvel {

// Independent copies of the operands of the top-level AND chain, left to
// right; parentheses are not looked through.
std::vector<vsql::ExprPtr> split_conjuncts(const vsql::Expr& expr);
// The same conjuncts, in the same order, read in place.
std::vector<const vsql::Expr*> conjunct_parts(const vsql::Expr& expr);
// Whether one of those parts passes the test, found without collecting them.
template <class Test>
bool any_conjunct_part(const vsql::Expr& expr, Test test) {
    const vsql::Expr* node = &expr;
    vsql::check_stack_room();
    while (const auto* binary = node->as<vsql::BinaryExpr>()) {
        if (binary->op != vsql::BinaryOperator::And || !binary->left || !binary->right) break;
        if (any_conjunct_part(*binary->right, test)) return true;
        node = binary->left.get();
    }
    return test(*node);
}
// The left fold with AND (an OR operand parenthesised); null for no element.
vsql::ExprPtr combine_conjuncts(std::vector<vsql::ExprPtr> conjuncts);

// left AND right, with right's own top-level conjuncts appended one by one,
// so that the printed conjunction parses back into the same left-deep tree.
vsql::ExprPtr and_conjuncts(vsql::ExprPtr left, vsql::ExprPtr right);
// The predicates ANDed left to right the same way; null for none.
vsql::ExprPtr conjoin_flat(std::vector<vsql::ExprPtr> predicates);

// Whether the SELECT computes a window function (in its projection, its
// QUALIFY or the given ORDER BY): a window reads other rows than its own.
bool computes_windows(const vsql::Select& select, const vsql::OrderBy* order_by);
// Whether the expression computes a window function of its own scope (not
// one of a query nested in it).
bool computes_window(const vsql::Expr& expr);
// Whether the query's row limit takes a share of the rows rather than a
// number of them (DuckDB's `LIMIT 40%`, `FETCH … PERCENT`, ClickHouse's
// `LIMIT 0.4` or `OFFSET 0.5`): how many rows it keeps depends on how many
// there are, so it counts every row read, a failing one included. On
// ClickHouse a LIMIT or OFFSET that is not integer arithmetic on literals
// may be a fraction.
bool row_limit_takes_share(const vsql::Query& query, SqlDialect dialect);
// Whether the statement's own limited query judges the rows its limit
// chooses (and its OFFSET skips) by verdicts that each row of a policed
// relation brings with it, where an outer join of its SELECT may pad that
// relation: the padding brings no verdict and passes. Only where nothing
// but the chosen rows is read past the joins: a SELECT that neither groups
// (`aggregating`) nor is DISTINCT, with no window, QUALIFY, share of the
// rows, ClickHouse join strictness or semi or anti join, and not SQLite's
// `a, b RIGHT JOIN c` (which it reads as `(a, b) RIGHT JOIN c`).
bool limit_judges_padded_rows(const vsql::Query& query, bool aggregating, SqlDialect dialect);

struct CompiledPolicy;
// Whether the engine runs the policy's check inside an aggregate's argument,
// where a group carries whether its rows pass: ClickHouse correlates no
// subquery there, so a check that reads a query stays at the read.
bool engine_runs_check_in_aggregate(const CompiledPolicy& policy, SqlDialect dialect);

// Bare column references whose ASCII lower-cased text is a key of the map
// take the mapped name (unquoted).
void collect_column_names(vsql::ExprPtr& expr, const NameMap& renames);

using QualifiedColumnMap = std::unordered_map<std::string, vsql::ExprPtr, SeededHash, TransparentEqual>;
// Each qualified reference under its normalised column name; the first
// reference of a name in walk order wins.
void collect_mapped_qualified_columns(const vsql::Expr& expr, QualifiedColumnMap& out);

bool exprs_equal_by_text(const vsql::Expr& a, const vsql::Expr& b);
bool expr_text_equals(const vsql::Expr& expr, std::string_view text);

// Function names, or rendered calls, of the non-distributive diagnostics.
std::vector<std::string> non_distributive_aggregate_names(std::vector<AggregateDiagnostic> diagnostics);
std::vector<std::string> non_distributive_aggregate_calls(std::vector<AggregateDiagnostic> diagnostics);

}  // namespace quorvel
