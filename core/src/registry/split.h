// The source split of a policy constraint, made once when a policy is
// compiled: which of the policy's sources the constraint names, and, for a
// constraint that is a conjunction of conditions each about one source, the
// part of the constraint per source. The per-scope and set-operation splits
// reuse the building blocks. Depends only on the syntax tree and identifier
// normalisation, so the registry may include it.
#pragma once

#include <optional>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

#include "base/identifiers.h"
#include "vsql/ast_fwd.h"

namespace quorvel {

// One per-source part of a constraint.
struct SourceConstraint {
    NameKey source;
    vsql::ExprPtr constraint;
};

using SourceConstraints = std::vector<SourceConstraint>;

SourceConstraints clone_source_constraints(const SourceConstraints& parts);

// The normalised first part of a column reference of two or more parts.
std::optional<NameKey> column_qualifier_key(const vsql::Expr& expr);

// The distinct sources (normalised) that qualify a column reference of the
// constraint, sorted by bytes. `sources` are the policy's normalised source
// names in its order; the result shares their texts.
std::vector<NameKey> split_policy_sources(const vsql::Expr& constraint, const std::vector<NameKey>& sources);

// The constraint's conjuncts grouped per source, in source order; nothing
// when some conjunct names no source or several, or there are fewer than two
// source names. The constraint is only read.
std::optional<SourceConstraints> split_policy_constraint(const vsql::Expr& constraint,
                                                         const std::vector<NameKey>& sources);

// The conjuncts of an AND tree, parentheses around ANDs dropped; never empty.
std::vector<vsql::ExprPtr> flatten_conjuncts(vsql::ExprPtr expr);
// Adds to `found` every member of `sources` that a column reference of the
// expression names by its first part.
void expr_table_references(const vsql::Expr& expr, const NameKeySet& sources, NameKeySet& found);
// ((first AND c2) AND c3) ..., an OR conjunct parenthesised.
vsql::ExprPtr fold_conjuncts(vsql::ExprPtr first, std::vector<vsql::ExprPtr> rest);
// The parsed constraint (DuckDB grammar), or the display text of the error.
std::variant<vsql::ExprPtr, std::string> parse_policy_constraint(std::string_view text);

}  // namespace quorvel
