// The push of a policy constraint into one place of a statement. Each part of
// the constraint between its top-level ANDs and ORs becomes a per-row
// predicate (aggregate calls replaced by their per-row forms), an aggregate
// predicate over the one policy source it reads, wrapped in scalar subqueries
// ((SELECT median(orders.amount) > 5 FROM orders)), or a refusal that names
// the Partial-Push strategy.
#pragma once

#include <string>
#include <string_view>
#include <unordered_set>
#include <vector>

#include "base/errors.h"
#include "base/identifiers.h"
#include "base/result.h"
#include "vsql/ast_fwd.h"

namespace quorvel {

struct AggregateRegistry;
struct RewriteContext;

// The table a predicate is built for: the policy source it stands for and
// the statement's read of it. A scalar subquery over that source reads the
// table by the statement's name, aliased as the source, so that neither a CTE
// nor another table answering to the source's bare name is read in its place,
// and as the read takes it (PostgreSQL's ONLY, ClickHouse's FINAL).
struct WrapRead {
    std::string_view source;
    const vsql::NamedTable* table = nullptr;
};

// The constraint has been alias-expanded, output-mapped and requalified by
// the caller. `qualifier_map` maps the statement's table names to the scope's
// aliases; `already_inlined` says the constraint is the policy's stored
// per-row form; `read`, when given, the table the predicate is built for.
Result<vsql::ExprPtr> push_policy_constraint(vsql::ExprPtr constraint, const std::vector<std::string>& sources,
                                             const RewriteContext& context, const NameMap& qualifier_map,
                                             bool already_inlined, const WrapRead* read = nullptr);

// ANDs are split; a comparison of two one-source sides becomes one or two
// scalar subqueries; any other predicate over one source one subquery over
// it. A part over two or more sources, or over none while the policy does
// not have exactly one, is refused.
Result<vsql::ExprPtr> check_multi_source_aggregates(vsql::ExprPtr predicate, const std::vector<std::string>& sources,
                                                    const WrapRead* read = nullptr);

// The distinct sources, ASCII lower-cased and sorted, that qualify the
// expression's column references.
std::vector<std::string> collect_aggregate_sources(const vsql::Expr& expr, const std::vector<std::string>& sources);

using LowercaseNameSet = std::unordered_set<std::string, SeededHash, TransparentEqual>;
LowercaseNameSet lowercase_name_set(const std::vector<std::string>& names);
// Adds the lower-cased first part of each qualified reference found in
// `allowed`.
void collect_lowercase_identifiers(const vsql::Expr& expr, const LowercaseNameSet& allowed, LowercaseNameSet& out);

// A column reference outside every aggregate call (a FILTER clause is
// outside its call).
bool has_unaggregated_column(const vsql::Expr& expr, bool inside_aggregate, const AggregateRegistry& registry);
// The first column reference outside every aggregate call whose qualifier
// (its first part, normalised) is one of `qualifiers`, or null.
const vsql::Expr* unaggregated_column_of(const vsql::Expr& expr, const NameKeySet& qualifiers,
                                         const AggregateRegistry& registry);

// count(DISTINCT ...) bounded above or below by a number, on either side
// (count_distinct_threshold).
bool is_count_distinct_range_comparison(const vsql::Expr& expr);
// The NOT UNIQUE form: count(DISTINCT ...) <> 1, however the threshold is
// written (`1 <> count(DISTINCT x)`, `!= 1.0`).
bool is_not_unique_comparison(const vsql::Expr& expr);

}  // namespace quorvel
