// The transform pipeline: decides whether a statement needs any work, parses
// it once, gathers what the strategies need into a TransformContext, refuses
// the statement forms that cannot be rewritten while policies are
// registered, and offers the context to the strategy objects in list order.
//
// With no active policy the input comes back byte for byte, unparsed. With
// at least one, whatever comes back is the printer's rendering of a tree the
// planner analysed, never the input text: an engine that would read more in
// the input than our parser did (a comment or string ended differently) then
// runs only what was analysed.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "base/identifiers.h"
#include "base/result.h"
#include "planner/planner.h"
#include "planner/strategies.h"
#include "planner/transform_options.h"
#include "sql/statement_analysis.h"
#include "vsql/ast_fwd.h"

namespace quorvel {

enum class StatementKind : std::uint8_t { Query = 0, Insert = 1, Update = 2, Merge = 3, Delete = 4, Other = 5 };

StatementKind statement_kind_of(const vsql::Statement& statement);

// Present only for a query whose body is a plain SELECT.
struct SelectShape {
    // GROUP BY ALL, a non-empty GROUP BY, HAVING, or an aggregate call in a
    // projected expression (wildcards are not inspected).
    bool has_aggregation = false;
    // LIMIT, OFFSET or FETCH.
    bool has_row_limit = false;
};

std::optional<SelectShape> select_shape_of(const vsql::Statement& statement, const AggregateRegistry& registry);

struct TransformContext {
    PolicyAggregateSummary aggregate_summary;
    StatementLookup lookup;
    // A copy of the call's options, the dialect as given.
    TransformOptions options;
    // The caller's text and the tree parsed from it; both outlive the context.
    std::string_view sql;
    const vsql::Statement* statement = nullptr;
    // The owner of that tree when the transform reads it no more once a
    // strategy has answered: a strategy whose every outcome is final (the
    // full push) may take the tree instead of copying it. Null otherwise.
    vsql::StatementPtr* releasable_statement = nullptr;
    // Distinct active candidate policies.
    std::uint64_t candidate_count = 0;
    // Their ids, ascending, as the lookup's tables and target find them: the
    // rewrite of the statement starts from these rather than looking again.
    std::optional<std::vector<std::uint64_t>> candidate_ids;
    std::optional<SelectShape> select_shape;
    StatementKind kind = StatementKind::Other;
};

// `stats` is the planner's statistics when the transform collects them;
// `found`, the statement's lookup when the caller has found it already, and
// `found_sets` the candidate sets of its tables and target.
TransformContext prepare_transform_context(std::string_view sql, const vsql::Statement& statement,
                                           TransformOptions options, const Planner& planner,
                                           const AggregateRegistry& aggregates, RewriteStatsSlot* stats,
                                           std::optional<StatementLookup> found = std::nullopt,
                                           std::optional<PolicySetList> found_sets = std::nullopt);

Result<std::string> transform_statement(StrategyList strategies, const Planner& planner, std::string_view sql,
                                        TransformOptions options);

// A DELETE under policies may remove rows of a policed target, but neither
// hand the target's rows back (RETURNING) nor let its effect depend on rows a
// policy hides (a policed table read in USING, WHERE or RETURNING, the target
// read again included). Such a DELETE is refused.
Result<void> check_delete_reads(const Planner& planner, const vsql::Delete& statement);

}  // namespace quorvel
