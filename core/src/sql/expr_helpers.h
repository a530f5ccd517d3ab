// Small operations on expressions and FROM relations that the rewrites
// repeat: AND of predicates, adding a predicate to WHERE or HAVING, wrapping
// a named table in a filtered derived table, reading a table's name and
// alias, the first argument of a call, constraint parsing with a fallback
// and the removal of a relation's qualifier from column references.
#pragma once

#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "base/errors.h"
#include "base/result.h"
#include "vsql/ast_fwd.h"
#include "vsql/visitor.h"

namespace quorvel {

// Whether a function is called anywhere in the expression, subqueries
// included; and outside its subqueries only.
bool calls_any_function(const vsql::Expr& expr);
bool calls_function_outside_subqueries(const vsql::Expr& expr);
// The first call, subqueries included, of a function whose value may differ
// between two evaluations in one statement (random numbers, UUIDs, sequence
// values, the wall clock), by its name in any dialect; null when none. A
// value the rewrite both writes and checks would be judged on another draw.
const vsql::FunctionCall* volatile_call(const vsql::Expr& expr);
const vsql::FunctionCall* volatile_call(const vsql::Query& query);
// Whether the call itself is of such a function (its arguments aside).
bool is_volatile_call(const vsql::FunctionCall& call);
// The expression inside any number of enclosing parentheses.
const vsql::Expr& inside_parentheses(const vsql::Expr& expr);
// Whether the expression reads a column, outside its subqueries.
bool reads_column_outside_subqueries(const vsql::Expr& expr);

// left AND right; an operand whose top-level operator is OR is parenthesised.
vsql::ExprPtr and_expr(vsql::ExprPtr left, vsql::ExprPtr right);
// The left fold of a non-empty list with and_expr; an empty list is an
// internal failure.
vsql::ExprPtr conjoin_all(std::vector<vsql::ExprPtr> predicates);
// The predicate with each top-level conjunct that reads no column and no
// query (a per-row count(*) >= 4 reads as 1 >= 4) wrapped in ClickHouse's
// materialize(), which evaluates it per row: ClickHouse folds a constant
// WHERE, and a folded one drops the join below a correlated subquery of the
// projection, which then fails ("can't find correlated column").
vsql::ExprPtr materialize_constant_conjuncts(vsql::ExprPtr predicate);
// ANDs the predicate into WHERE (or HAVING), the old clause on the left.
void add_select_conjunct(vsql::Select& select, vsql::ExprPtr predicate, bool having);

// What wrap_table_with_filter did with the predicate.
struct FilterWrap {
    // True when the relation now is the filtered derived table.
    bool applied = false;
    // When not applied, the predicate comes back here, untouched, so that
    // the caller applies it elsewhere or refuses: it is never lost.
    vsql::ExprPtr predicate;
};

// Replaces a named table by (SELECT * FROM table [AS alias] WHERE predicate)
// AS alias, the alias being the table's own alias identifier or else the
// last part of its name, each with its quote style. Any other relation is
// left unchanged and the predicate handed back (applied = false). A table
// without alias and without name parts fails with "table without name".
Result<FilterWrap> wrap_table_with_filter(vsql::RelationPtr& relation, vsql::ExprPtr predicate);

// For a named table: its printed name and its alias text without quotes.
std::optional<std::pair<std::string, std::optional<std::string>>> table_factor_name_and_alias(
    const vsql::Relation& relation);

// A copy of the value of the call's first argument; null when the call has
// no argument list, an empty one, or a wildcard first.
vsql::ExprPtr first_function_arg(const vsql::FunctionCall& call);

// The parsed constraint, or the literal FALSE when the text does not parse:
// callers pass constraint texts validated at registration, and a text that
// went wrong all the same must fail every row, not pass it.
vsql::ExprPtr parse_constraint_or_true(std::string_view text);

// IS [NOT] DISTINCT FROM, which the tree holds as a binary operator: a test
// of its own that the expression walks do not enter.
bool is_distinct_from_test(const vsql::Expr& expr);

// Whether the expression node itself holds a query in one of its fields (a
// scalar subquery, EXISTS, IN (SELECT ...), ARRAY(SELECT ...), ...); what
// its operands hold does not count.
bool holds_query(const vsql::Expr& expr);
// Whether a query stands anywhere in the expression, at any depth.
bool reads_a_query(const vsql::Expr& expr);
// True when a query stands anywhere inside the SELECT (subqueries in any
// clause, derived tables).
bool select_holds_query(const vsql::Select& select);
// The pseudo-relation of a policy constraint that names the values written.
inline constexpr std::string_view kOutputQualifier = "_OUTPUT_";

// Whether the expression holds no query and no column reference with a part
// that holds the text of kOutputQualifier, in any ASCII case (a superset of
// the references that name it).
bool reads_own_columns_only(const vsql::Expr& expr);
// Whether every column reference of more than one part, outside the
// expression's queries, is two parts whose first is `qualifier` as written,
// unquoted (true when there is none).
bool qualified_only_as(const vsql::Expr& expr, std::string_view qualifier);

// Turns relation.column (and relation.x.column) into column where the first
// part equals the relation name ASCII case-insensitively, through the forms
// of UnqualifyForms (sql/walk_rules.h); leaves everything else as it is.
vsql::ExprPtr unqualify_columns(vsql::ExprPtr expr, std::string_view relation);

// The names bound where a walk stands: a lambda's parameters in its body, a
// list comprehension's names in its element and condition (its list is read
// outside them). A walk that reads bare names as columns pushes a binder's
// names as it enters the parts they are bound in and pops them after.
class BoundNames {
public:
    bool contains(const vsql::Ident& name) const;
    void push(const vsql::Expr& binder);
    void pop();

    // For a mutating walk's enter_expr: at a lambda, its parameters are bound
    // until leave(); a comprehension is walked here, its list first and then
    // its element and condition with its names bound, and the walk skips it.
    // Nothing for other nodes.
    template <class Walk>
    std::optional<vsql::Walk> enter(Walk& walk, vsql::ExprPtr& slot) {
        if (slot->is<vsql::LambdaExpr>()) {
            push(*slot);
            return vsql::Walk::Continue;
        }
        auto* comprehension = slot->as<vsql::ListComprehensionExpr>();
        if (comprehension == nullptr) return std::nullopt;
        walk.traverse_expr(comprehension->list);
        push(*slot);
        walk.traverse_expr(comprehension->element);
        if (comprehension->condition) walk.traverse_expr(comprehension->condition);
        pop();
        return vsql::Walk::Skip;
    }
    // For its leave_expr.
    void leave(const vsql::ExprPtr& slot) {
        if (slot && slot->is<vsql::LambdaExpr>()) pop();
    }

private:
    std::vector<std::string> names_;
    std::vector<std::size_t> counts_;
};

// Turns every bare name outside the expression's subqueries into a column of
// the relation named by `qualifier`'s parts: relation.column. Lambda
// parameters, the names a list comprehension binds and SQL's special values
// (current_date, current_user, ...) stay bare.
vsql::ExprPtr qualify_bare_columns(vsql::ExprPtr expr, const std::vector<vsql::Ident>& qualifier);

// The star of count(*), which counts rows and reads no column; null for any
// other call.
const vsql::Wildcard* counted_rows_star(const vsql::FunctionCall& call);

}  // namespace quorvel
