// Validation of a policy against the synced catalog, and the catalog-free
// syntax check of one constraint text. Every failure is a Catalog error.
#pragma once

#include <string>
#include <string_view>
#include <unordered_set>
#include <vector>

#include "base/identifiers.h"
#include "base/result.h"
#include "vsql/ast_fwd.h"

namespace quorvel {

struct AggregateRegistry;
struct CatalogIndex;
struct CompiledConstraint;
struct PolicyRecord;

using TextSet = std::unordered_set<std::string, SeededHash, TransparentEqual>;

// The tables the policy names must exist, its constraint may only name
// qualified columns of its own tables, and without a sink its source columns
// must be aggregated apart from the exempt forms. Phase "catalog_validation".
Result<void> validate_policy_against_catalog(const CatalogIndex& catalog, const AggregateRegistry& registry,
                                             const PolicyRecord& policy, const CompiledConstraint& constraint);
// Compiles with DuckDB's built-ins and refuses unqualified columns; phase
// "constraint_syntax".
Result<void> validate_constraint_syntax(std::string_view constraint);

// The normalised names a dimension subquery projects, in order.
Result<std::vector<std::string>> dimension_subquery_columns(std::string_view subquery);
Result<const vsql::Select*> dimension_subquery_select(const vsql::QueryBody& body);

// "qualifier.column", lower-cased, of each source column used outside every
// aggregate and outside every function other than the listed scalar ones, in
// order of first appearance. Every expression form is searched except
// subqueries.
std::vector<std::string> find_unaggregated_source_columns(const vsql::Expr& expr, const AggregateRegistry& registry,
                                                          const NameKeySet& source_or_alias);
// Source columns equated with a column of the output side.
TextSet collect_table_columns(const vsql::Expr& expr, const NameKeySet& source_or_alias,
                              const NameKeySet& output_side);
// Source columns compared with something that is not a column reference.
TextSet collect_compared_table_columns(const vsql::Expr& expr, const NameKeySet& source_or_alias);
// The found columns that neither the catalog's unique columns nor the two
// sets exempt, in order.
std::vector<std::string> exempt_unaggregated_columns(const std::vector<std::string>& found,
                                                     const CatalogIndex& catalog, const TextSet& compared,
                                                     const TextSet& joined);

void insert_normalized_columns(TextSet& set, const std::vector<std::string>& columns);
bool contains_name_ignore_ascii_case(const std::vector<std::string>& names, std::string_view name);

}  // namespace quorvel
