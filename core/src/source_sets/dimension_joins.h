// Joining a policy's dimension tables and dimension subqueries into the
// SELECT where its constraint is evaluated. A dimension is joined on the
// equality of the constraint that links it to a source or to a dimension
// joined before it, or without condition when the catalog says its table
// holds exactly one row; every join, and every dimension left out, is
// reported in the scope's warnings. The SELECT is changed in place, so a
// dimension shared by several policies of one scope is joined once.
#pragma once

#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "base/errors.h"
#include "base/identifiers.h"
#include "base/result.h"
#include "source_sets/scope_hooks.h"
#include "sql/relation_names.h"
#include "vsql/ast.h"

namespace quorvel {

struct CatalogIndex;
struct DimensionLinks;
struct PolicyRecord;
struct ScopeTables;

// plan_dimension_joins is declared in source_sets/scope_hooks.h.

// Whether the SELECT already reads the dimension table, by its name or by
// one of the policy's aliases for it: `tables` and `visible` are the SELECT's
// (collect_scope_tables, scope_visible_relations).
bool dimension_in_query(std::string_view table, const NameMap& dimension_aliases, const ScopeTables& tables,
                        const RelationNameSet& visible);

struct DimensionJoinDecision {
    bool joined = false;
    vsql::ExprPtr condition;  // null: ON TRUE
    std::vector<std::string> warnings;
};

DimensionJoinDecision decide_dimension_join(std::string_view name, const std::optional<std::string>& alias,
                                            const vsql::Expr* link, const CatalogIndex& catalog,
                                            const NameMap& dimension_aliases);

// Whether `operand` (dimension.column, the dimension possibly by one of the
// policy's aliases) is a unique column of the dimension in the catalog.
bool dimension_key_is_unique(const vsql::Expr& operand, std::string_view dimension,
                             const NameMap& dimension_aliases, const CatalogIndex& catalog);

// LEFT JOIN ... ON condition (ON TRUE without one) after the last FROM item:
// a row whose dimension row is missing is kept and fails the policy; a
// SELECT without FROM gets the relation as its FROM item.
void add_dimension_join(vsql::Select& select, vsql::RelationPtr relation, vsql::ExprPtr condition);

}  // namespace quorvel
