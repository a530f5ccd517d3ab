// Qualifiers of policy column references: a policy's own aliases expanded to
// its table names, qualifiers renamed to the names a statement's scope uses,
// and `_OUTPUT_` and sink references replaced by the values a statement
// writes. Every pass enters every expression form and no subquery
// (expression_walks.h), so a policy column is treated alike wherever the
// constraint writes it.
//
// Names: a qualifier map's values and an alias map's values are SQL name
// texts. A text that is a name as SQL writes one (`o`, `"Orders"`,
// `public.orders`) becomes its parts, quote styles kept, so that a quoted
// alias copied from a statement stays the same name; any other text (outside
// text that is not a name) becomes one double-quoted part, so it never reads
// as anything but one name.
#pragma once

#include <optional>
#include <string>
#include <string_view>
#include <unordered_map>
#include <unordered_set>
#include <vector>

#include "base/errors.h"
#include "base/identifiers.h"
#include "base/result.h"
#include "sql/dialect.h"
#include "sql/expr_helpers.h"
#include "vsql/ast_fwd.h"

namespace quorvel {

struct ProjectionAliases;

// The identifier parts of a name text, by the rule above.
std::vector<vsql::Ident> name_parts_of_text(std::string_view text);

// The qualifier of every reference of two or more parts whose qualifier
// normalises to a key of the map becomes the mapped text,
// followed by the reference's last part as written. One-part references stay.
// The mapped text's parts (see above) replace the whole qualifier.
void requalify_columns(vsql::ExprPtr& expr, const NameMap& qualifier_map);

// A qualifier that is one of the policy's aliases (keys ASCII lower-cased)
// becomes the table name it stands for. The qualifier is looked up lower-cased
// as written and, failing that, identifier-normalised, so a quoted alias is
// the same alias.
vsql::ExprPtr expand_qualifier_aliases(vsql::ExprPtr expr, const NameMap& alias_map);

// `qualifier.column` references become a copy of the projected expression
// named column. An ambiguous name fails with an Unsupported InvalidSinkColumn
// error, a name no projection item yields with a Catalog InvalidSinkColumn
// error ("{qualifier}.{column} is not a projected output column").
Result<vsql::ExprPtr> replace_output_references(vsql::ExprPtr expr, std::string_view qualifier,
                                                const ProjectionAliases& outputs);
Result<std::vector<vsql::ExprPtr>> map_exprs_output_references(std::vector<vsql::ExprPtr> exprs,
                                                               std::string_view qualifier,
                                                               const ProjectionAliases& outputs);
// As replace_output_references, but a name that is not projected (or is
// ambiguous) stays as written.
// A written value that calls a volatile function is refused.
Result<vsql::ExprPtr> map_sink_table_references(vsql::ExprPtr expr, std::string_view qualifier,
                                                const ProjectionAliases& outputs);
// `_OUTPUT_` references (always: one that maps to nothing is an error), then references by
// the policy's sink alias, then references by the target table's name unless
// the policy has a sink alias and the target is also one of its sources.
Result<vsql::ExprPtr> map_sink_references(vsql::ExprPtr expr, std::string_view target_table,
                                          const std::optional<std::string>& sink_alias,
                                          const std::vector<std::string>& sources,
                                          const ProjectionAliases& outputs);

// The passes above do not enter subqueries: a subquery's references belong to
// its own FROM clause. A qualified reference inside a subquery of a policy
// constraint whose qualifier no enclosing subquery of the constraint defines
// is an outer reference: one to a source of the policy (by its table name) is
// kept and requalified by requalify_outer_references; any other (a policy
// alias, the sink, `_OUTPUT_`) would be left unmapped, and the constraint is
// refused.
Result<void> check_subquery_columns(const vsql::Expr& constraint, const std::vector<std::string>& sources);

// Whether a subquery of `expr` has an outer reference (as above) qualified by
// one of the names (table names, whole or by their last part, or aliases).
bool subquery_reads_outer_columns(const vsql::Expr& expr, const std::vector<std::string>& names);

// Inside the subqueries of `expr`, the outer references whose qualifier the
// map holds get the mapped qualifier, as requalify_columns gives them outside.
// A subquery that itself defines the mapped name would capture the reference:
// that is refused. On ClickHouse a subquery's aliased tables keep their
// names too (`orders.id` reads `orders AS o2`), so they capture as well,
// references the map leaves unchanged included.
Result<void> requalify_outer_references(vsql::ExprPtr& expr, const NameMap& qualifier_map, SqlDialect dialect);

}  // namespace quorvel
