// Reads tab-separated requests, one a line:
//   dimension <policies json> <catalog json> <select>
//     each policy's dimensions joined into the SELECT and its predicate
//     (FALSE when it needs a dimension left unjoined) ANDed into WHERE, or
//     into HAVING when the SELECT aggregates: the rows (groups) that pass;
//   scope <policies json> <catalog json> <select>
//     the ON FAIL planning and application of the SELECT's scope, as the
//     rewrite walk does it, dimension joins included;
//   insert <policies json> <catalog json> <insert>
//     the INSERT's output-policy plan applied: the hidden columns appended
//     to the aggregation CTE, and the main SELECT's WHERE guarded with
//     quorvel_kill() over each recorded policy's predicate.
// <policies json> is a list of policy specs, <catalog json> a catalog
// snapshot. Answers "ok\t<sql>\t<warnings, separated by |>" or
// "error\t<message>". The statement printed must parse back to the same
// text.
#include <algorithm>
#include <iostream>
#include <string>
#include <vector>

#include "base/errors.h"
#include "base/text_util.h"
#include "catalog/catalog_snapshot.h"
#include "catalog/scope_analysis.h"
#include "planner/planner.h"
#include "policy/policy.h"
#include "policy/policy_json.h"
#include "registry/registration.h"
#include "rewriter/predicates/policy_predicates.h"
#include "planner/scope_policy_lookup.h"
#include "rewriter/predicates/projection_aliases.h"
#include "rewriter/actions/resolution.h"
#include "rewriter/scope/rewrite_context.h"
#include "rewriter/policy_inputs/dimension_joins.h"
#include "registry/dimensions.h"
#include "rewriter/policy_inputs/insert_output_policies.h"
#include "rewriter/policy_inputs/output_predicates.h"
#include "sql/builders.h"
#include "sql/expr_helpers.h"
#include "sql/parsing.h"
#include "sql/statement_analysis.h"
#include "tool_requests.h"
#include "vsql/printer.h"
#include "vsql/tree.h"

namespace {

using namespace quorvel;
using tool_requests::Answer;
using tool_requests::error;
using tool_requests::split;

// Fills a new planner in two steps: the catalog snapshot first, then each policy spec in list
// order, since registration is handed planner.catalog and has to find the tables there already.
// The ids come back in the order of the specs, and dimension relies on them as indexes into this
// same planner's registry. The first spec that fails ends the load with its error, and no ids are
// returned.
Result<std::vector<std::uint64_t>> load(Planner& planner, const std::string& policies, const std::string& catalog) {
    auto snapshot = parse_catalog_snapshot_json(catalog);
    // The prefix tells the caller which of the two JSON fields failed to parse, as both failures
    // come back as the same kind of error.
    if (!snapshot) return make_err(unsupported_statement_error("catalog: " + snapshot.error().message));
    sync_catalog_snapshot(planner, std::move(snapshot).value());
    auto specs = parse_policy_specs_json(policies);
    if (!specs) return make_err(unsupported_statement_error("policies: " + specs.error().message));
    std::vector<std::uint64_t> ids;
    for (const PolicySpec& spec : specs.value()) {
        auto record = policy_record_from_spec(spec);
        if (!record) return make_err(RewriteError(record.error()));
        auto id = register_policy_spec(RegistrationTarget{planner.registry, planner.aggregate_registry,
                                                          planner.catalog, planner.default_dialect},
                                       std::move(record).value());
        if (!id) return make_err(std::move(id).error());
        ids.push_back(id.value());
    }
    return ids;
}

// Takes the SQL text as the answer only if it survives a round trip: it is parsed as DuckDB,
// printed again and compared character for character. A rewrite that builds a tree the printer or
// parser cannot reproduce is thus answered as an error that quotes the text.
Answer printed(const vsql::Statement& statement, const std::vector<std::string>& warnings) {
    const std::string text = vsql::to_sql(statement);
    auto reparsed = parse_single_statement(text, SqlDialect::DuckDb);
    if (!reparsed || vsql::to_sql(*reparsed.value()) != text) return error("does not print back: " + text);
    std::string joined;
    // Two warnings "a" and "b" give "a|b". With no warnings the field is empty, but the tab before
    // it is still written.
    for (const std::string& w : warnings) joined += (joined.empty() ? "" : "|") + w;
    return {text + "\t" + joined, true};
}

// Works in two passes. The loop joins each policy's dimensions into the SELECT and collects one
// predicate per policy; only then are the predicates added.
Answer dimension(const Planner& planner, const std::vector<std::uint64_t>& ids, vsql::Statement& statement) {
    auto* query = statement.as<vsql::QueryStatement>();
    // Each link is tested before the next is followed, so a statement of another kind, or a query
    // whose body is not a plain SELECT, ends as a null pointer and gets the error below.
    auto* select = query && query->query && query->query->body ? query->query->body->as<vsql::Select>() : nullptr;
    if (select == nullptr) return error("not a plain SELECT");
    // Decided once, on the SELECT as it was written, so joins and predicates added later cannot
    // change whether the conditions go to WHERE or HAVING.
    const bool aggregating = analyze_select_scope(*select, planner.aggregate_registry).is_aggregation;
    std::vector<std::string> warnings;
    std::vector<vsql::ExprPtr> predicates;
    RewriteContext context = new_rewrite_context();
    for (const std::uint64_t id : ids) {
        const CompiledPolicy& policy = *planner.registry.compiled_policies[id];
        const PolicyRecord& record = policy.record;
        auto not_joined = plan_dimension_joins(*select, record, planner.catalog, warnings,
                                               policy.dimensions ? &*policy.dimensions : nullptr, context.dialect);
        if (!not_joined) return error(display_rewrite_error(not_joined.error()));
        // The constraint refers to a dimension that could not be joined, so its predicate would
        // name a table the SELECT lacks. FALSE stands in for it, and because the predicates are
        // ANDed, one such policy rejects every row or group.
        if (dimension_join_links(record.constraint, not_joined.value(), record.dimension_aliases)) {
            predicates.push_back(bool_literal(false));
            continue;
        }
        const PolicyHandle handle{planner, id, nullptr};
        const PolicyPredicateRequest request{record.sources, record.constraint, record.sink_alias,
                                             record.source_aliases, false, aggregating};
        // The scope's tables are collected again on each turn, after the joins above, so the list
        // reflects the dimensions joined for this policy and the earlier ones.
        auto predicate = build_insert_policy_predicate(request, context, collect_scope_tables(*select), handle);
        if (!predicate) return error(display_rewrite_error(predicate.error()));
        predicates.push_back(std::move(predicate).value());
    }
    // Waiting until the loop is done means that each policy is planned against a SELECT without
    // the other policies' conditions.
    for (vsql::ExprPtr& p : predicates) add_select_conjunct(*select, std::move(p), aggregating);
    return printed(statement, warnings);
}

// Takes no ids, unlike dimension: the policies are looked up from the tables that the SELECT reads
// directly.
Answer scope(const Planner& planner, vsql::Statement& statement) {
    auto* query = statement.as<vsql::QueryStatement>();
    auto* select = query && query->query && query->query->body ? query->query->body->as<vsql::Select>() : nullptr;
    if (select == nullptr) return error("not a plain SELECT");
    const RewriteContext context = new_rewrite_context();
    const bool aggregating = analyze_select_scope(*select, planner.aggregate_registry).is_aggregation;
    ScopePolicies policies =
        policies_for_scope(planner, collect_scope_tables(*select).direct_tables, std::nullopt, false, {}, {});
    // Only policies.applicable is moved away here; policies.plan.warnings stays in place and is
    // printed at the end.
    auto planned = plan_policy_resolutions(planner, planner.catalog, nullptr, *select, context, aggregating,
                                           std::move(policies.applicable), policies.plan.warnings);
    if (!planned) return error(display_rewrite_error(planned.error()));
    auto applied = apply_scope_resolutions(*select, std::move(planned).value(), aggregating, context, planner,
                                           planner.catalog);
    if (!applied) return error(display_rewrite_error(applied.error()));
    // ORDER BY belongs to the enclosing query, while the step above was given only the SELECT, so
    // it is rebound separately and after the resolutions are applied.
    if (auto rebound = rebind_order_by_after_kill_wrap(*query->query, context); !rebound) {
        return error(display_rewrite_error(rebound.error()));
    }
    return printed(statement, policies.plan.warnings);
}

// The INSERT's output names: its target columns by position, then each
// item's own name where no earlier entry has it.
ProjectionAliases insert_outputs(const vsql::Insert& insert, const vsql::Select& select) {
    ProjectionAliases aliases;
    for (std::size_t i = 0; i < select.projection.size(); ++i) {
        const vsql::SelectItem& item = select.projection[i];
        // A skipped item still uses up its position, so the items after it keep pairing with the
        // right target columns.
        if (!item.expr) continue;
        // For INSERT INTO t (A) SELECT x AS C, the first item is recorded under "a" here and under
        // "c" below, both standing for x. Without a column list, only the items' own names are
        // recorded.
        if (i < insert.columns.size()) resolve_output_alias(aliases, ascii_lower(insert.columns[i].value), vsql::clone(*item.expr));
        std::optional<std::string> name = item.alias ? std::optional(item.alias->value) : argument_column_name(*item.expr);
        // try_emplace leaves an existing entry alone, so an item's own name cannot displace a
        // target column recorded before it.
        if (name) aliases.outputs.try_emplace(ascii_lower(*name), vsql::clone(*item.expr));
    }
    return aliases;
}

// The output names are taken from the main SELECT before anything is rewritten. The plan then
// drives both later steps: extending the CTE it names and guarding the main SELECT.
Answer insert(const Planner& planner, vsql::Statement& statement) {
    auto* insert = statement.as<vsql::Insert>();
    auto* main = insert && insert->source && insert->source->body ? insert->source->body->as<vsql::Select>() : nullptr;
    if (main == nullptr) return error("not an INSERT ... SELECT");
    const ProjectionAliases outputs = insert_outputs(*insert, *main);
    const std::string target = vsql::to_sql(insert->table);
    auto plan = rewrite_insert_output_policies(planner, *insert->source, outputs, planner.aggregate_registry, target);
    if (!plan) return error(display_rewrite_error(plan.error()));
    // Success with an empty value means that planning did not fail but found nothing to do, which
    // gets its own message.
    if (!plan.value()) return error("no output plan");
    const InsertOutputState& state = *plan.value();
    for (vsql::Cte& cte : insert->source->with->ctes) {
        auto* select = cte.query && cte.query->body ? cte.query->body->as<vsql::Select>() : nullptr;
        if (select == nullptr || cte.name.value != state.output_cte_name) continue;
        auto done = rewrite_insert_select_output_policies(*select, state, planner, planner.aggregate_registry);
        if (!done) return error(display_rewrite_error(done.error()));
    }
    RewriteContext context = new_rewrite_context();
    context.sink_table = target;
    context.output_aliases = clone_projection_aliases(outputs);
    std::vector<std::uint64_t> ids(state.output_policy_ids.begin(), state.output_policy_ids.end());
    // Sorting fixes the order in which the guards are added, and so the printed SQL: ids 5 and 2
    // are always guarded as 2, then 5.
    std::sort(ids.begin(), ids.end());
    for (const std::uint64_t id : ids) {
        const PolicyRecord& record = planner.registry.compiled_policies[id]->record;
        auto predicate = output_policy_predicate(planner, id, record, false, context, collect_scope_tables(*main), state);
        if (!predicate) return error(display_rewrite_error(predicate.error()));
        // The final false sends the guard to WHERE; dimension passes its aggregating flag in the
        // same place to choose HAVING.
        add_select_conjunct(*main, build_kill_call(std::move(predicate).value()), false);
    }
    return printed(statement, {});
}

// Builds a new planner for each request, so policies and catalogs do not carry over to the next.
// Policies and catalog are loaded before the statement is parsed, and the kind is checked last, so
// a request with several mistakes reports the earliest in that order.
Answer answer(const std::vector<std::string>& fields) {
    if (fields.size() != 4) return error("a request takes a kind, policies, a catalog and a statement");
    Planner planner = new_planner();
    auto ids = load(planner, fields[1], fields[2]);
    if (!ids) return error(display_rewrite_error(ids.error()));
    auto parsed = parse_single_statement(fields[3], SqlDialect::DuckDb);
    if (!parsed) return error(display_sql_parse_error(parsed.error()));
    if (fields[0] == "dimension") return dimension(planner, ids.value(), *parsed.value());
    if (fields[0] == "insert") return insert(planner, *parsed.value());
    if (fields[0] == "scope") return scope(planner, *parsed.value());
    return error("unknown request " + fields[0]);
}

}  // namespace

int main() { return tool_requests::serve_answers(answer); }
