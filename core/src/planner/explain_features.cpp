/*
 * Derives the features of a statement for the explain report. `derive_statement_features` searches
 * the SQL text for blank-delimited keywords, reads tables and aggregation from the structured
 * description, and takes the aggregate diagnostics from the policies through the caller's
 * registry. Statements other than SELECT, INSERT and UPDATE get no visible tables and no
 * aggregation, but their text is still searched.
 */
#include "planner/explain_features.h"

#include <algorithm>
#include <variant>

#include "base/text_util.h"
#include "catalog/semiring.h"
#include "policy/policy_lists.h"
#include "sql/dialect.h"
#include "sql/parsing.h"

namespace quorvel {

namespace {

// The search needs contiguous text, so the forms with and without OUTER are separate tokens: `
// LEFT JOIN ` does not occur in ` LEFT OUTER JOIN `.
constexpr std::string_view kOuterJoinTokens[] = {" LEFT JOIN ",  " LEFT OUTER JOIN ", " RIGHT JOIN ",
                                                 " RIGHT OUTER JOIN ", " FULL JOIN ", " FULL OUTER JOIN "};
constexpr std::string_view kSetOperationTokens[] = {" UNION ", " EXCEPT ", " INTERSECT "};
constexpr std::string_view kNonMonotonicTokens[] = {" EXCEPT ", " FULL JOIN ", " FULL OUTER JOIN ", " ANTI JOIN "};
// Also found inside the longer join forms, so an outer join sets `has_join` too.
constexpr std::string_view kJoinTokens[] = {" JOIN "};

// Tokens carry a blank on both sides, so the text gets one at each end as well: `a  left\njoin b`
// becomes ` A LEFT JOIN B `, and a keyword at the very start or end can still match.
std::string prepared_search_text(std::string_view text) {
    std::string out = " ";
    for (std::string_view word : collect_words(text)) {
        out += word;
        out += ' ';
    }
    if (out.size() == 1) out += ' ';
    return ascii_upper(out);
}

template <class Visit>
void for_each_select_reference(const SelectDescription& select, Visit&& visit) {
    for (const FromItemDescription& item : select.from)
        for (const TableReference& reference : item.relations) visit(reference);
}

std::string shown_name(const TableReference& reference) { return reference.alias ? *reference.alias : reference.name; }

}  // namespace

// The reference points into `description`, which must outlive it.
const std::string& statement_sql(const StatementDescription& description) {
    return std::visit([](const auto& d) -> const std::string& { return d.sql; }, description);
}

bool text_has_any_token(std::string_view text, std::span<const std::string_view> tokens) {
    const std::string prepared = prepared_search_text(text);
    return std::any_of(tokens.begin(), tokens.end(),
                       [&](std::string_view token) { return prepared.find(token) != std::string::npos; });
}

// Order follows the statement kind: an INSERT target comes after its sources and by its name, an
// UPDATE target comes first and by its alias if it has one. Repeated references stay repeated.
std::vector<std::string> statement_visible_tables(const StatementDescription& description) {
    std::vector<std::string> out;
    const auto add = [&](const TableReference& reference) { out.push_back(shown_name(reference)); };
    if (const auto* select = std::get_if<SelectDescription>(&description)) {
        for_each_select_reference(*select, add);
    } else if (const auto* insert = std::get_if<InsertDescription>(&description)) {
        for_each_select_reference(insert->source, add);
        out.push_back(insert->table.name);
    } else if (const auto* update = std::get_if<UpdateDescription>(&description)) {
        add(update->table);
        for (const FromItemDescription& item : update->from)
            for (const TableReference& reference : item.relations) add(reference);
    }
    return out;
}

// GROUP BY settles the answer without parsing. Otherwise projected expressions are parsed one by
// one until an aggregate turns up; one that fails to parse counts as holding none.
bool select_has_aggregation(const SelectDescription& select) {
    if (!select.group_by.empty()) return true;
    const AggregateRegistry builtins = new_aggregate_registry(SqlDialect::DuckDb);
    for (const ProjectionDescription& item : select.projection) {
        Result<vsql::ExprPtr> parsed = parse_constraint_expression(item.expression);
        if (parsed && parsed.value() && contains_aggregate_call(builtins, *parsed.value())) return true;
    }
    return false;
}

StatementFeatures derive_statement_features(const StatementDescription& description,
                                            const std::vector<PolicyRecord>& policies,
                                            const AggregateRegistry& registry) {
    StatementFeatures f;
    f.visible_tables = statement_visible_tables(description);
    const std::string& sql = statement_sql(description);
    f.has_outer_join = text_has_any_token(sql, kOuterJoinTokens);
    f.has_set_operation = text_has_any_token(sql, kSetOperationTokens);
    f.has_non_monotonic_operation = text_has_any_token(sql, kNonMonotonicTokens);
    f.has_join = text_has_any_token(sql, kJoinTokens);
    // Combines the three flags above, so it must come after them.
    f.requires_source_set_annotations = f.has_outer_join || f.has_set_operation || f.has_non_monotonic_operation;
    if (const auto* select = std::get_if<SelectDescription>(&description)) {
        f.is_aggregation = select_has_aggregation(*select);
    } else if (const auto* insert = std::get_if<InsertDescription>(&description)) {
        f.is_aggregation = select_has_aggregation(insert->source);
    }
    // Searched in the raw text, without the upper-casing and blank-folding of the token tests, so
    // this exact spelling is needed.
    f.requires_projection_propagation =
        sql.find("SELECT * FROM (") != std::string::npos || sql.find("WITH ") != std::string::npos;
    // Adds one for each dot in a constraint's text: `max(orders.amount) > 10` adds 1.
    for (const PolicyRecord& policy : policies)
        f.propagated_column_count += static_cast<std::uint64_t>(std::count(policy.constraint.begin(),
                                                                           policy.constraint.end(), '.'));
    const bool has_target = std::holds_alternative<InsertDescription>(description) ||
                            std::holds_alternative<UpdateDescription>(description);
    f.has_sink_mapping = has_target;
    f.has_finalize_capable_sink = has_target;
    SemiringAnalysis analysis = analyze_policy_expressions(policies, registry);
    f.policy_aggregate_count = analysis.aggregate_count;
    f.policy_aggregates_distributive = analysis.all_distributive;
    f.non_distributive_policy_aggregates = std::move(analysis.non_distributive);
    return f;
}

}  // namespace quorvel
