// Constructors of syntax-tree fragments. Rewrites never write SQL as text:
// they assemble nodes with these builders and let the printer render the
// finished statement.
//
// Identifiers: every identifier a builder makes holds the text it was handed,
// unchanged, without a quote style, and is never split (a text with a dot
// stays one part). The printer writes a name as SQL writes one unchanged and
// any other text as one quoted identifier with inner quotes doubled.
//
// Grouping: the printer adds no parentheses, so where a builder makes an AND,
// an operand whose top-level operator is OR is wrapped in a parenthesised
// expression first. binary_op uses its operands as handed in.
//
// Ownership: expressions, relations and queries handed in are moved into the
// result; texts are copied. Builders returning an ExprPtr that may be absent
// say so; absent is a null pointer.
#pragma once

#include <cstdint>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "vsql/ast_fwd.h"

namespace quorvel {

// ---- identifiers and names

// One identifier holding the text unchanged (see the identifier rule above).
vsql::Ident sql_ident(std::string_view text);
// An object name of exactly one part.
vsql::ObjectName object_name(std::string_view text);

// ---- expressions

// relation.column: a compound identifier of two parts.
vsql::ExprPtr compound_identifier(std::string_view relation, std::string_view column);
// name op right, for the operator texts "<", "=", ">", ">=", "<=" and "!=";
// any other text gives null and drops the right-hand expression.
vsql::ExprPtr compare_identifier(std::string_view name, std::string_view op, vsql::ExprPtr right);
vsql::ExprPtr binary_op(vsql::ExprPtr left, vsql::BinaryOperator op, vsql::ExprPtr right);
// Wraps an operand of AND in parentheses when its top-level operator is OR.
vsql::ExprPtr group_for_and(vsql::ExprPtr operand);
// Null for an empty list, the element itself for one, else the left fold
// with AND (grouping applied): ((e1 AND e2) AND e3).
vsql::ExprPtr and_all(std::vector<vsql::ExprPtr> exprs);
vsql::ExprPtr is_not_null(vsql::ExprPtr expr);
vsql::ExprPtr number_literal(std::int64_t value);
vsql::ExprPtr bool_literal(bool value);
// 'text': the printer doubles every single quote inside it.
vsql::ExprPtr string_literal(std::string_view text);
// [expr], written without the ARRAY keyword.
vsql::ExprPtr array_of(vsql::ExprPtr expr);
// CASE WHEN cond THEN result ELSE other END
vsql::ExprPtr case_when(vsql::ExprPtr cond, vsql::ExprPtr result, vsql::ExprPtr other);
// name(a1, a2): plain call, unnamed arguments in order.
vsql::ExprPtr function_call(std::string_view name, std::vector<vsql::ExprPtr> args);
// name(DISTINCT arg)
vsql::ExprPtr function_call_with_arg(std::string_view name, vsql::ExprPtr arg);
vsql::ExprPtr max_of_column(std::string_view relation, std::string_view column);
vsql::ExprPtr min_of_column(std::string_view relation, std::string_view column);
// count(DISTINCT relation.column) = 1
vsql::ExprPtr count_column_equals_one(std::string_view relation, std::string_view column);
// cond OR CASE WHEN cond IS NOT TRUE THEN quorvel_kill() ELSE true END
//
// The IS NOT TRUE test makes an unknown (NULL) condition reach the kill call,
// exactly where a filter on the same condition would drop the row. Inside the
// test the condition is parenthesised unless it is a column, a literal, a
// function call or already parenthesised.
vsql::ExprPtr build_kill_call(vsql::ExprPtr condition);
// (SELECT expr FROM table)
vsql::ExprPtr scalar_subquery(vsql::ExprPtr expr, std::string_view table);
vsql::ExprPtr scalar_subquery(vsql::ExprPtr expr, vsql::RelationPtr relation);

// ---- projection items

vsql::SelectItem unnamed_item(vsql::ExprPtr expr);
// expr AS alias
vsql::SelectItem expr_with_alias(vsql::ExprPtr expr, std::string_view alias);
// relation.column AS alias
vsql::SelectItem column_with_alias(std::string_view relation, std::string_view column, std::string_view alias);

// ---- relations, SELECT blocks, queries, statements

// A named table of one name part, with nothing else.
vsql::RelationPtr table_factor(std::string_view name);
// (SELECT * FROM relation WHERE predicate) AS alias; the relation keeps its
// own alias inside the subquery.
vsql::RelationPtr filtered_derived_table(vsql::RelationPtr relation, vsql::ExprPtr predicate,
                                         std::string_view alias);
vsql::RelationPtr filtered_derived_table(vsql::RelationPtr relation, vsql::ExprPtr predicate, vsql::Ident alias);
// left JOIN right ON left.k1 = right.k1 AND ..., or left CROSS JOIN right
// when there is no key.
vsql::FromItem build_join_on_keys(std::string_view left, std::string_view right,
                                  const std::vector<std::string>& keys);
// The same with each key an identifier (its quoting kept) compared by `same`
// (= or a null-safe comparison).
vsql::FromItem build_join_on_keys(std::string_view left, std::string_view right,
                                  const std::vector<vsql::Ident>& keys, vsql::BinaryOperator same);
// A SELECT block with exactly these parts; no GROUP BY for an empty list.
std::unique_ptr<vsql::Select> build_select(std::vector<vsql::SelectItem> projection,
                                           std::vector<vsql::FromItem> from, vsql::ExprPtr where,
                                           std::vector<vsql::ExprPtr> group_by);
vsql::QueryPtr select_query(std::unique_ptr<vsql::Select> select);
// SELECT * FROM relation [WHERE where].
std::unique_ptr<vsql::Select> select_star_from(vsql::RelationPtr relation, vsql::ExprPtr where);
// WITH c1, c2 body (not RECURSIVE).
vsql::QueryPtr query_with_ctes(std::vector<vsql::Cte> ctes, vsql::QueryBodyPtr body);
// name AS (query)
vsql::Cte build_cte(std::string_view name, vsql::QueryPtr query);
// WITH base_query AS (base), policy_eval AS (evaluation)
// SELECT base_query.* FROM base_query JOIN policy_eval ON base_query.k = policy_eval.k ...
vsql::QueryPtr build_partial_push_join(vsql::QueryPtr base, vsql::QueryPtr evaluation,
                                       const std::vector<std::string>& keys);
vsql::StatementPtr query_statement(vsql::QueryPtr query);

// ---- marks of the wraps the rewrite makes

// The derived tables an ON FAIL action wraps a SELECT in carry a mark, by
// which the rewrite knows them again: never by their alias, which a
// statement may write as well.
enum class WrapMark : std::uint8_t { None, Kill, TupleResolution };
void mark_wrap(vsql::DerivedTable& table, WrapMark mark);
// Whether the relation is a derived table the rewrite marked so.
bool is_marked_wrap(const vsql::Relation* relation, WrapMark mark);

// The columns the rewrite adds to a SELECT to carry a policy's value or
// verdict out of it carry a mark too: a wrap that hands the SELECT's outputs
// to a function carries them beside, unseen by the function.
vsql::SelectItem mark_carried_column(vsql::SelectItem item);
bool is_carried_column(const vsql::SelectItem& item);

// ---- generated names

// "{first}_{second}"
std::string underscore_join(std::string_view first, std::string_view second);
// "__quorvel_filter_{text}"
std::string filter_column_name(std::string_view text);
// A lower-case name derived from an expression text: never empty, at most 50
// characters, beginning with an ASCII letter (SUM(t.Amount) gives
// sum_t_amount, count(*) gives count_*, 1x gives expr_1x).
std::string sanitize_identifier(std::string_view text);

}  // namespace quorvel
