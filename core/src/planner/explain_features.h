// What the explain report knows of a statement: features read from its
// text-level description and from its SQL text by plain text search (so
// subqueries, CTEs and string literals count), plus diagnostics over the
// constraints of the policies the report is asked about.
#pragma once

#include <cstdint>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "catalog/aggregates.h"
#include "policy/policy.h"
#include "sql/statement_description.h"

namespace quorvel {

struct StatementFeatures {
    // Each table reference by its alias where it has one, else its name, as written.
    std::vector<std::string> visible_tables;
    bool is_aggregation = false;
    bool has_join = false;
    bool has_outer_join = false;
    bool has_set_operation = false;
    bool has_non_monotonic_operation = false;
    bool requires_source_set_annotations = false;
    bool requires_projection_propagation = false;
    std::uint64_t propagated_column_count = 0;
    bool has_sink_mapping = false;
    bool has_finalize_capable_sink = false;
    std::uint64_t policy_aggregate_count = 0;
    bool policy_aggregates_distributive = true;
    std::vector<std::string> non_distributive_policy_aggregates;

    friend bool operator==(const StatementFeatures&, const StatementFeatures&) = default;
};

// `registry` serves only the policy aggregate diagnostics. Cannot fail.
StatementFeatures derive_statement_features(const StatementDescription& description,
                                            const std::vector<PolicyRecord>& policies,
                                            const AggregateRegistry& registry);

std::vector<std::string> statement_visible_tables(const StatementDescription& description);

// The text with white space runs collapsed to one blank, one blank added at
// each end and ASCII letters upper-cased contains one of the tokens (each
// written with a blank on both sides).
bool text_has_any_token(std::string_view text, std::span<const std::string_view> tokens);

// A GROUP BY expression, or a projected expression holding one of DuckDB's
// built-in aggregates; HAVING plays no part.
bool select_has_aggregation(const SelectDescription& select);

// The statement's SQL text exactly as the caller passed it.
const std::string& statement_sql(const StatementDescription& description);

}  // namespace quorvel
