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
#include <unordered_map>
#include <vector>

#include "base/errors.h"
#include "base/identifiers.h"
#include "base/result.h"
#include "source_sets/scope_hooks.h"
#include "vsql/ast_fwd.h"

namespace quorvel {

struct CatalogIndex;
struct DimensionLinks;
struct PolicyRecord;
struct ScopeTables;

// plan_dimension_joins is declared in source_sets/scope_hooks.h.

// The names (normalised) under which a SELECT's own clauses read its
// relations, each with what it reads: a named table's name (normalised), or
// a mark and the query of a derived table.
using ReadNames = std::unordered_map<std::string, std::string>;

// Whether the SELECT already reads the dimension table under the name its
// policy uses for it (`key`: its alias, else its name), so that the
// constraint reads the SELECT's own rows of it; an error when that name reads
// another relation there.
Result<bool> dimension_in_query(std::string_view table, const NameKey& key, const ReadNames& read);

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
