// Dimension links of a policy: the equalities of its constraint that tie a
// dimension column to a source column (query links) or two dimensions to
// each other (dimension pairs), found once when the policy is compiled.
// Names that later end up in SQL are kept as identifier parts with their
// quote style, never as rendered text. Depends only on the syntax tree and
// identifier normalisation, so the registry may include it.
#pragma once

#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "base/identifiers.h"
#include "vsql/ast.h"

namespace quorvel {

// One equality between two dimension columns, as the constraint writes it.
struct CompiledDimension {
    vsql::ExprPtr equality;
    NameKey left_dimension;   // normalised qualifier of the left column
    NameKey right_dimension;  // normalised qualifier of the right column
};

// A dimension table or subquery of the policy as identifier parts.
struct DimensionName {
    // The normalised key the links are recorded under: the alias when there
    // is one, else the table name.
    NameKey key;
    // The table's name parts as written (empty for a subquery).
    std::vector<vsql::Ident> table;
    // The alias as written, when there is one.
    std::optional<vsql::Ident> alias;
    bool is_query = false;
};

struct DimensionLinks {
    // Dimension key to `dimension column = source column`; the first link
    // met wins.
    NameKeyMap<vsql::ExprPtr> query_links;
    // In walk order; repeats kept.
    std::vector<CompiledDimension> dimension_pairs;
    // The policy's dimension tables in order, then its dimension subqueries.
    std::vector<DimensionName> names;
};

DimensionLinks clone_dimension_links(const DimensionLinks& links);

// Nothing exactly when there are neither dimension tables nor dimension
// queries.
std::optional<DimensionLinks> compile_policy_dimensions(const vsql::Expr& constraint,
                                                        const std::vector<std::string>& dimension_tables,
                                                        const NameMap& dimension_aliases,
                                                        const NameMap& dimension_queries,
                                                        const NameKeySet& source_names);

void collect_dimension_links(const vsql::Expr& expr, const NameKeySet& dimension_names,
                             const NameKeySet& source_names, DimensionLinks& links);

// True when the constraint refers to one of the not-joined dimension tables
// (or an alias of one); a constraint that does not parse answers true
// whenever the list is not empty.
bool dimension_join_links(std::string_view constraint, const std::vector<std::string>& not_joined,
                          const NameMap& dimension_aliases);

}  // namespace quorvel
