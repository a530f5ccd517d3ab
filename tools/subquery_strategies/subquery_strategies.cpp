// Reads tab-separated requests, one a line:
//   <policies> <catalog> <sql>
//   limit <policies> <catalog> <sql>   (the limit-first rewrite of the query:
//                                       "ok\t<sql>\t", "declined" or an error)
// <policies>: "source|constraint|on fail" entries separated by ";;",
// registered in order (ids from 0); <catalog>: a catalog snapshot as JSON, or
// "-" for none. The EXISTS rewrite, then the IN rewrite, runs on the query's
// SELECT, and the IN-semijoin filters are applied to it. Answers
// "ok\t<sql>\t<handled ids, comma-separated, ascending>" when a rewrite was
// made, "declined" when the statement is unchanged, or "error\t<message>".
// The printed statement must parse back into the same tree. After the
// rewrites, every other read of a policy's table (outside the join partners
// exists_subquery and in_subquery, whose checks are the rewrites' own) is
// filtered by the policies' per-row predicates, as the ordinary walk would
// filter a scope that does not aggregate.
#include <algorithm>
#include <iostream>
#include <sstream>
#include <string>
#include <vector>

#include "base/errors.h"
#include "catalog/catalog_snapshot.h"
#include "catalog/scope_analysis.h"
#include "planner/planner.h"
#include "policy/policy.h"
#include "registry/registration.h"
#include "base/text_util.h"
#include "registry/policy_registry.h"
#include "rewriter/predicates/helpers.h"
#include "rewriter/predicates/policy_predicates.h"
#include "rewriter/scope/rewrite_context.h"
#include "sql/expr_helpers.h"
#include "sql/relation_names.h"
#include "vsql/visitor.h"
#include "rewriter/strategies/strategy_rewrites.h"
#include "sql/parsing.h"
#include "vsql/printer.h"
#include "vsql/tree.h"

namespace {

using namespace quorvel;

std::vector<std::string> split(const std::string& text, const std::string& separator) {
    std::vector<std::string> out;
    std::size_t start = 0;
    while (true) {
        const std::size_t at = text.find(separator, start);
        out.push_back(text.substr(start, at == std::string::npos ? std::string::npos : at - start));
        if (at == std::string::npos) break;
        start = at + separator.size();
    }
    return out;
}

// Wraps every read of a policed table outside the rewrites' join partners in
// a derived table of its passing rows.
class OrdinaryFilters : public vsql::MutatingVisitor<OrdinaryFilters> {
public:
    OrdinaryFilters(const Planner& planner, const GeneratedRelations& generated)
        : planner_(planner), generated_(generated) {}
    std::optional<RewriteError> failure;

    vsql::Walk enter_relation(vsql::RelationPtr& slot) {
        if (failure || !slot) return vsql::Walk::Continue;
        if (generated_.contains(slot.get())) return vsql::Walk::Skip;
        const auto* table = slot->as<vsql::NamedTable>();
        if (table == nullptr) return vsql::Walk::Continue;
        NameKeySet tables;
        tables.insert(relation_name_of(table->name));
        std::vector<vsql::ExprPtr> predicates;
        const std::optional<std::string> alias =
            table->alias ? std::optional<std::string>(vsql::to_sql(table->alias->name)) : std::nullopt;
        for (const std::uint64_t id : candidate_policies_for_tables(planner_.registry, tables)) {
            const PolicyRecord& record = planner_.registry.compiled_policies[id]->record;
            Result<vsql::ExprPtr> predicate = build_scope_policy_predicate(
                record, PolicyHandle{planner_, id, nullptr}, vsql::to_sql(table->name), alias, context_);
            if (!predicate) {
                failure = std::move(predicate).error();
                return vsql::Walk::Stop;
            }
            predicates.push_back(std::move(predicate).value());
        }
        if (predicates.empty()) return vsql::Walk::Continue;
        Result<FilterWrap> wrapped = wrap_table_with_filter(slot, conjoin_flat(std::move(predicates)));
        if (!wrapped) failure = std::move(wrapped).error();
        return vsql::Walk::Replaced;
    }

private:
    const Planner& planner_;
    const GeneratedRelations& generated_;
    RewriteContext context_ = new_rewrite_context();
};

std::string answer(std::vector<std::string> fields) {
    const bool limit_first = !fields.empty() && fields[0] == "limit";
    if (limit_first) fields.erase(fields.begin());
    if (fields.size() != 3) return "error\tthree fields expected";
    Planner planner = new_planner();
    if (fields[1] != "-") {
        auto snapshot = parse_catalog_snapshot_json(fields[1]);
        if (!snapshot) return "error\tbad catalog";
        sync_catalog_snapshot(planner, std::move(snapshot).value());
    }
    for (const std::string& entry : split(fields[0], ";;")) {
        const std::vector<std::string> parts = split(entry, "|");
        if (parts.size() != 3) return "error\tpolicy entry needs source|constraint|on fail";
        PolicyRecord record;
        record.sources = {parts[0]};
        record.constraint = parts[1];
        auto on_fail = parse_resolution(parts[2]);
        if (!on_fail) return "error\tbad ON FAIL";
        record.on_fail = std::move(on_fail).value();
        auto registered = register_policy_spec(
            RegistrationTarget{planner.registry, planner.aggregate_registry, planner.catalog, planner.default_dialect},
            std::move(record));
        if (!registered) return "error\t" + display_rewrite_error(registered.error());
    }
    auto parsed = parse_single_statement(fields[2], SqlDialect::DuckDb);
    if (!parsed) return "error\t" + display_sql_parse_error(parsed.error());
    vsql::StatementPtr statement = std::move(parsed).value();
    const std::string before = vsql::to_sql(*statement);
    auto* query = statement->as<vsql::QueryStatement>();
    if (limit_first) {
        if (query == nullptr || !query->query) return "error\tnot a query";
        RewriteContext context = new_rewrite_context();
        Result<LimitFirst> rewritten = rewrite_limit_first(planner, *query->query, context);
        if (!rewritten) return "error\t" + display_rewrite_error(rewritten.error());
        if (rewritten.value().outcome == LimitFirstOutcome::Declined) return "declined";
        query->query = std::move(rewritten.value().replacement);
        const std::string text = vsql::to_sql(*statement);
        auto reparsed = parse_single_statement(text, SqlDialect::DuckDb);
        if (!reparsed || !vsql::equal(*reparsed.value(), *statement)) return "error\tdoes not parse back: " + text;
        return "ok\t" + text + "\t";
    }
    auto* select = query && query->query && query->query->body ? query->query->body->as<vsql::Select>() : nullptr;
    if (select == nullptr) return "error\tnot a plain SELECT";

    GeneratedRelations generated;
    const SpelledNames spelled = spelled_names_of(fields[2], *statement, &planner.catalog);
    Result<EnforcedPolicyIds> exists = rewrite_exists_subqueries(planner, *select, generated, spelled);
    if (!exists) return "error\t" + display_rewrite_error(exists.error());
    Result<InRewrite> in = rewrite_in_subqueries(planner, *select, spelled);
    if (!in) return "error\t" + display_rewrite_error(in.error());
    RewriteContext context = new_rewrite_context();
    if (!in.value().filters.empty()) {
        const bool aggregating = analyze_select_scope_default(*select).is_aggregation;
        Result<void> applied = apply_in_semijoin_filters(*select, std::move(in.value().filters), aggregating, context);
        if (!applied) return "error\t" + display_rewrite_error(applied.error());
    }
    const std::string after = vsql::to_sql(*statement);
    if (after == before) return "declined";
    OrdinaryFilters filters(planner, generated);
    filters.traverse_statement(statement);
    if (filters.failure) return "error\t" + display_rewrite_error(*filters.failure);
    const std::string filtered = vsql::to_sql(*statement);
    auto reparsed = parse_single_statement(filtered, SqlDialect::DuckDb);
    if (!reparsed || !vsql::equal(*reparsed.value(), *statement)) return "error\tdoes not parse back: " + filtered;
    std::vector<std::uint64_t> ids(exists.value().begin(), exists.value().end());
    ids.insert(ids.end(), in.value().enforced.begin(), in.value().enforced.end());
    std::sort(ids.begin(), ids.end());
    std::string handled;
    for (const std::uint64_t id : ids) handled += (handled.empty() ? "" : ",") + std::to_string(id);
    return "ok\t" + filtered + "\t" + handled;
}

}  // namespace

int main() {
    std::string line;
    while (std::getline(std::cin, line)) std::cout << answer(split(line, "\t")) << "\n";
    return 0;
}
