/*
 * Computes policy aggregates inside a CTE of an INSERT's source query, so that they can be tested
 * on the rows the main SELECT writes. rewrite_insert_output_policies runs first: it picks the
 * policies concerned and the CTE that can carry them, and records a hidden column name for each
 * term. rewrite_insert_select_output_policies then appends the terms to the SELECT it is given.
 * The two steps share no expressions: each derives the terms through output_policy_conjuncts, and
 * a term's printed SQL is the key between them. The CTE walks follow names through the WITH clause
 * down to tables.
 */
#include "rewriter/policy_inputs/insert_output_policies.h"

#include <algorithm>
#include <utility>

#include "base/text_util.h"
#include "catalog/aggregates.h"
#include "catalog/scope_analysis.h"
#include "catalog/semiring.h"
#include "planner/planner.h"
#include "registry/policy_registry.h"
#include "rewriter/predicates/columns.h"
#include "rewriter/predicates/projection_aliases.h"
#include "rewriter/policy_inputs/output_predicates.h"
#include "sql/parsing.h"
#include "sql/relation_names.h"
#include "sql/statement_analysis.h"
#include "sql/tree_names.h"
#include "sql/walk_rules.h"
#include "vsql/printer.h"
#include "vsql/tree.h"
#include "vsql/visitor.h"

namespace quorvel {

namespace {

using vsql::Walk;

// Null stands for a missing query, a missing body and a body that is no plain SELECT alike, so
// callers need one test.
const vsql::Select* plain_select(const vsql::Query* query) {
    return query != nullptr && query->body ? query->body->as<vsql::Select>() : nullptr;
}

bool aggregates(const vsql::Select& select, const AggregateRegistry& registry) {
    return analyze_select_scope(select, registry).is_aggregation;
}

const vsql::Cte* find_cte(const vsql::With& with, std::string_view name) {
    for (const vsql::Cte& cte : with.ctes)
        if (ascii_iequals(cte.name.value, name)) return &cte;
    return nullptr;
}

// Null means either that the WITH has no such CTE or that its body is not a plain SELECT; the
// walks below treat both cases as the end of the path.
const vsql::Select* cte_select(const vsql::With& with, std::string_view name) {
    const vsql::Cte* cte = find_cte(with, name);
    return cte == nullptr ? nullptr : plain_select(cte->query.get());
}

bool is_output_name(const vsql::Ident& part) { return ascii_iequals(part.value, kOutputQualifier); }

// A lone identifier counts by its whole name, a compound one by its first part: `_OUTPUT_.total`
// is a mention, `t._OUTPUT_` is not. `found` is not reset, so each search needs a fresh object.
struct OutputMentionSearch : vsql::Visitor<OutputMentionSearch, OutputMentionForms> {
    bool found = false;

    Walk visit_identifier(const vsql::Identifier& e) {
        if (is_output_name(e.name)) found = true;
        return Walk::Continue;
    }
    Walk visit_compound_identifier(const vsql::CompoundIdentifier& e) {
        if (e.parts.size() >= 2 && is_output_name(e.parts.front())) found = true;
        return Walk::Continue;
    }
};

bool has_non_distributive_aggregate(const vsql::Expr& constraint, const AggregateRegistry& registry) {
    std::vector<AggregateDiagnostic> diagnostics;
    collect_aggregate_diagnostics(constraint, registry, diagnostics);
    return std::any_of(diagnostics.begin(), diagnostics.end(),
                       [](const AggregateDiagnostic& d) { return !d.distributive; });
}

// Whether the policy speaks about the rows the INSERT writes.
bool refers_to_written_rows(const vsql::Expr& constraint, const PolicyRecord& record,
                            const ProjectionAliases& outputs) {
    // An `_OUTPUT_` mention settles the question without a sink; the text search below needs the
    // sink's name to look for.
    if (mentions_output_table(constraint)) return true;
    if (!record.sink) return false;
    // Both sides are lowercased before the search. With sink `Report` and output column `Total`,
    // the printed constraint is searched for `report.total` and then for `"report"."total"`.
    const std::string printed = ascii_lower(vsql::to_sql(constraint));
    const std::string sink = ascii_lower(*record.sink);
    for (const auto& [name, expr] : outputs.outputs) {
        const std::string column = ascii_lower(name);
        if (printed.find(sink + "." + column) != std::string::npos) return true;
        if (printed.find("\"" + sink + "\".\"" + column + "\"") != std::string::npos) return true;
    }
    return false;
}

// The first CTE that the main SELECT reads in its FROM, that aggregates in a
// plain SELECT body and that reads every source of the policy.
const vsql::Cte* choose_aggregation_cte(const vsql::With& with, const NameKeySet& main_tables,
                                        const std::vector<std::string>& sources,
                                        const AggregateRegistry& registry) {
    // CTEs are tried in the order the WITH declares them and the first that fits wins. One that is
    // read only by another CTE is passed over here, because the hidden columns have to be visible
    // to the main SELECT.
    for (const vsql::Cte& cte : with.ctes) {
        if (main_tables.count(normalized_identifier_key(ident_text(cte.name))) == 0) continue;
        const vsql::Select* select = plain_select(cte.query.get());
        if (select == nullptr || !aggregates(*select, registry)) continue;
        // Both sets start empty for each candidate: a `visited` kept from an earlier one would cut
        // the walk short and leave tables out of `read`.
        CteNameSet visited;
        NameKeySet read;
        collect_cte_source_tables(with, cte.name.value, visited, read);
        // This holds for an empty source list too, so the caller must drop policies without
        // sources first.
        if (std::all_of(sources.begin(), sources.end(),
                        [&](const std::string& s) { return read.count(normalized_identifier_key(s)) != 0; })) {
            return &cte;
        }
    }
    return nullptr;
}

// Where an appended term would stand: the items whose output name is the
// hidden name.
std::optional<std::string> item_output_name(const vsql::SelectItem& item) {
    // An alias wins over the column's own name. An expression such as `a + b` without an alias has
    // no name here, and the caller then skips the item.
    if (item.alias) return item.alias->value;
    if (!item.expr) return std::nullopt;
    return argument_column_name(*item.expr);
}

// The names a column of the SELECT can be qualified with: the aliases of
// its FROM relations, or the last name of a table read without one. Nothing
// when some relation is of another kind (its names are not told here).
std::optional<NameKeySet> qualifier_names(const vsql::Select& select) {
    // Nullopt and an empty set mean different things to the caller: nullopt turns its qualifier
    // check off, while with an empty set no qualifier is known and a qualified term is refused.
    NameKeySet names;
    bool known = true;
    const auto add = [&](const vsql::Relation* relation) {
        if (relation == nullptr) return;
        // An alias hides the table's name: `sales.orders AS o` gives `o` alone, while
        // `sales.orders` without an alias gives `orders`.
        if (const auto* table = relation->as<vsql::NamedTable>()) {
            if (table->alias) {
                names.insert(normalized_identifier_key(ident_text(table->alias->name)));
            } else if (!table->name.parts.empty()) {
                names.insert(normalized_identifier_key(ident_text(table->name.parts.back())));
            }
        } else if (const auto* derived = relation->as<vsql::DerivedTable>()) {
            // A derived table without an alias adds no name but leaves the result known, since its
            // columns cannot be qualified.
            if (derived->alias) names.insert(normalized_identifier_key(ident_text(derived->alias->name)));
        } else {
            known = false;
        }
    };
    for (const vsql::FromItem& item : select.from) {
        add(item.relation.get());
        for (const vsql::Join& join : item.joins) add(join.relation.get());
    }
    if (!known) return std::nullopt;
    return names;
}

// The first qualifier of a column reference in the term that names nothing
// the SELECT reads.
struct UnknownQualifier : vsql::Visitor<UnknownQualifier, ScopeExpressions> {
    // Must be set before the traversal, which dereferences it unchecked.
    const NameKeySet* names = nullptr;
    std::optional<std::string> found;

    Walk visit_compound_identifier(const vsql::CompoundIdentifier& e) {
        if (found || e.parts.size() < 2) return Walk::Continue;
        // The part just before the column is the one tested, so `sales.orders.amount` is looked up
        // as `orders`. A bare column has no qualifier and passes.
        const vsql::Ident& qualifier = e.parts[e.parts.size() - 2];
        if (names->count(normalized_identifier_key(ident_text(qualifier))) == 0) found = qualifier.value;
        return Walk::Continue;
    }
};

}  // namespace

bool mentions_output_table(const vsql::Expr& expr) {
    OutputMentionSearch search;
    search.traverse(expr);
    return search.found;
}

void collect_cte_source_tables(const vsql::With& with, std::string_view name, CteNameSet& visited,
                               NameKeySet& out) {
    // Ends the recursion when a CTE reads itself, directly or through others. A name met again
    // adds nothing, as its tables are already in `out` or are being collected further up the call
    // chain.
    if (!visited.insert(std::string(name)).second) return;
    const vsql::Select* select = cte_select(with, name);
    // The path ends here for a name outside the WITH and for a CTE whose body is, say, a UNION:
    // the name itself is recorded as the table.
    if (select == nullptr) {
        out.insert(normalized_identifier_key(name));
        return;
    }
    const ScopeTables tables = collect_scope_tables(*select);
    // For the header's example, `agg` leads to `base`, which is a CTE and is followed, and `base`
    // leads to `orders`, which is not and is recorded.
    for (const NameKey& table : tables.direct_tables) {
        if (cte_select(with, table.view()) != nullptr) {
            collect_cte_source_tables(with, table.view(), visited, out);
        } else {
            out.insert(table);
        }
    }
    // The second pass over the FROM is what descends into derived tables. Named tables come up in
    // both passes, which is harmless: `out` is a set and `visited` stops a repeated CTE walk.
    for (const vsql::FromItem& item : select->from) {
        if (item.relation) collect_relation_source_tables(with, *item.relation, visited, out);
        for (const vsql::Join& join : item.joins)
            if (join.relation) collect_relation_source_tables(with, *join.relation, visited, out);
    }
}

void collect_relation_source_tables(const vsql::With& with, const vsql::Relation& relation, CteNameSet& visited,
                                    NameKeySet& out) {
    if (const auto* table = relation.as<vsql::NamedTable>()) {
        const NameKey name = normalized_identifier_key(object_name_text(table->name));
        if (cte_select(with, name.view()) != nullptr) {
            collect_cte_source_tables(with, name.view(), visited, out);
        } else {
            out.insert(name);
        }
        return;
    }
    if (const auto* derived = relation.as<vsql::DerivedTable>()) {
        const vsql::Select* select = plain_select(derived->subquery.get());
        // Unlike a CTE, a derived table with another kind of body adds nothing, having no table
        // name of its own to record.
        if (select == nullptr) return;
        for (const vsql::FromItem& item : select->from) {
            if (item.relation) collect_relation_source_tables(with, *item.relation, visited, out);
            for (const vsql::Join& join : item.joins)
                if (join.relation) collect_relation_source_tables(with, *join.relation, visited, out);
        }
    }
}

bool cte_reaches_policy_source(const vsql::With& with, std::string_view name,
                               const std::vector<std::string>& sources, const AggregateRegistry& registry,
                               CteNameSet& visited) {
    // False is right for a repeated name: a finished visit that had found a source would have
    // ended the whole search with true, and an unfinished one is still being decided further up.
    if (!visited.insert(std::string(name)).second) return false;
    const vsql::Select* select = cte_select(with, name);
    if (select == nullptr) return false;
    const ScopeTables tables = collect_scope_tables(*select);
    // An aggregating CTE does not count through its own FROM but is still looked through. In the
    // header's example `agg` aggregates, so the search goes on to `base`, which does not aggregate
    // and names `orders`: the answer is true.
    if (!aggregates(*select, registry) &&
        std::any_of(sources.begin(), sources.end(), [&](const std::string& s) {
            return tables.direct_tables.count(normalized_identifier_key(s)) != 0;
        })) {
        return true;
    }
    const std::vector<NameKey> named(tables.direct_tables.begin(), tables.direct_tables.end());
    for (const NameKey& table : named)
        if (cte_reaches_policy_source(with, table.view(), sources, registry, visited)) return true;
    return false;
}

Result<std::optional<InsertOutputState>> rewrite_insert_output_policies(const Planner& planner,
                                                                        const vsql::Query& source,
                                                                        const ProjectionAliases& outputs,
                                                                        const AggregateRegistry& registry,
                                                                        const std::string& target) {
    // The statement stays an INSERT whatever the policies' sinks: its source
    // query alone is rewritten. A policy whose sink is another table governs
    // no row of this INSERT, as without the CTEs.
    const vsql::Select* main = plain_select(&source);
    // Without a WITH there is no CTE to carry terms. A main SELECT that aggregates, or a body that
    // is no plain SELECT, is likewise left without a plan.
    if (!source.with || main == nullptr || aggregates(*main, registry)) return std::optional<InsertOutputState>();
    const vsql::With& with = *source.with;
    const NameKeySet main_tables = collect_scope_tables(*main).direct_tables;

    const NameKey target_key = normalized_identifier_key(target);
    InsertOutputState plan;
    std::optional<std::uint64_t> first_recorded;
    // The registry's order decides which policy fixes the CTE and which term gets a base name
    // without a number.
    for (const std::uint64_t id : planner.registry.policy_ids) {
        const CompiledPolicy* policy = active_compiled_policy(planner, id);
        if (policy == nullptr) continue;
        const PolicyRecord& record = policy->record;
        if (!judges_insert_output(record.on_fail)) continue;
        // With no sources, choose_aggregation_cte would accept the first aggregating CTE the main
        // SELECT reads.
        if (record.sources.empty()) continue;
        if (policy->sink_name && !policy_table_matches(policy->sink_name->view(), target_key.view())) continue;
        vsql::ExprPtr constraint;
        // The compiled tree is shared with the planner, so a copy is taken. Without one the text
        // is parsed, and a constraint that does not parse fails the statement instead of dropping
        // its policy.
        if (policy->parsed_constraint) {
            constraint = vsql::clone(*policy->parsed_constraint);
        } else {
            Result<vsql::ExprPtr> parsed = parse_constraint_expression(record.constraint);
            if (!parsed) return make_err(std::move(parsed).error());
            constraint = std::move(parsed).value();
        }
        // These tests narrow the policies to those described in the header; one that fails a test
        // is left out of the plan without an error.
        if (!has_non_distributive_aggregate(*constraint, registry)) continue;
        if (!refers_to_written_rows(*constraint, record, outputs)) continue;
        const vsql::Cte* cte = choose_aggregation_cte(with, main_tables, record.sources, registry);
        if (cte == nullptr) continue;
        CteNameSet reach_visited;
        // An aggregating CTE that reads the source table directly does not pass: with `agg AS
        // (SELECT ... FROM orders GROUP BY ...)` and no CTE below it, the policy is left out.
        if (!cte_reaches_policy_source(with, cte->name.value, record.sources, registry, reach_visited)) continue;
        Result<OutputTerms> terms = output_policy_conjuncts(planner, id, record.constraint, registry);
        if (!terms) return make_err(std::move(terms).error());
        // A policy with no term to compute in the CTE must not be recorded, or it would fix the
        // CTE for the policies after it.
        if (terms.value().empty()) continue;

        // One plan computes its terms in one CTE; a second CTE would receive
        // terms over tables it may not read.
        if (first_recorded && plan.output_cte_name != cte->name.value) {
            return make_err(unsupported_statement_error(
                "output policies " + std::to_string(*first_recorded) + " and " + std::to_string(id) +
                " of this INSERT need different aggregation CTEs ('" + plan.output_cte_name + "' and '" +
                cte->name.value + "'); one INSERT can carry the output policies of one CTE"));
        }
        // The returned name is not needed, as the plan keeps it. Two policies whose terms print
        // alike share one column.
        for (const OutputTerm& term : terms.value()) {
            assign_hidden_column(plan, vsql::to_sql(*term.term), term.hidden_column);
        }
        plan.output_policy_ids.insert(id);
        if (!first_recorded) first_recorded = id;
        plan.output_cte_name = cte->name.value;
        CteNameSet visited;
        // Each recorded policy names the same CTE by now, so the refill gives the same set again;
        // clearing keeps it tied to the CTE recorded above.
        plan.output_relation_names.clear();
        collect_cte_source_tables(with, cte->name.value, visited, plan.output_relation_names);
    }
    // Nothing, rather than an empty plan, tells the caller that no policy was recorded.
    if (!first_recorded) return std::optional<InsertOutputState>();
    return std::optional<InsertOutputState>(std::move(plan));
}

Result<void> rewrite_insert_select_output_policies(vsql::Select& select, InsertOutputState plan,
                                                   const Planner& planner, const AggregateRegistry& registry) {
    // Sorting makes the appended columns follow ascending policy ids, whatever order the plan's
    // set yields.
    std::vector<std::uint64_t> ids(plan.output_policy_ids.begin(), plan.output_policy_ids.end());
    std::sort(ids.begin(), ids.end());
    const std::optional<NameKeySet> qualifiers = qualifier_names(select);
    for (const std::uint64_t id : ids) {
        const CompiledPolicy* policy = active_compiled_policy(planner, id);
        if (policy == nullptr) continue;
        // Derived from the same constraint as during planning, so the printed text matches the
        // plan's keys. A term missing from the plan is an error, since the main SELECT would have
        // no name to read it by.
        Result<OutputTerms> terms = output_policy_conjuncts(planner, id, policy->record.constraint, registry);
        if (!terms) return make_err(std::move(terms).error());
        for (OutputTerm& term : terms.value()) {
            const std::string printed = vsql::to_sql(*term.term);
            const auto name = plan.output_columns.find(printed);
            if (name == plan.output_columns.end()) {
                return make_err(unsupported_statement_error("output policy " + std::to_string(id) + " term '" +
                                                            printed + "' has no hidden column in the plan"));
            }
            // A term is computed as the policy writes it: a qualifier the
            // CTE does not read would name another table, or none.
            if (qualifiers) {
                UnknownQualifier unknown;
                unknown.names = &*qualifiers;
                unknown.traverse(*term.term);
                if (unknown.found) {
                    return make_err(not_supported_yet(
                        ErrorKind::UnsupportedStatement,
                        "output policy " + std::to_string(id) + " term '" + printed + "' reads '" + *unknown.found +
                            "', which the aggregation CTE '" + plan.output_cte_name +
                            "' does not read under that name; computing it there"));
                }
            }
            bool present = false;
            for (const vsql::SelectItem& item : select.projection) {
                // A wildcard has no single output name to compare, so it is passed over.
                if (!item.expr || item.expr->is<vsql::Wildcard>()) continue;
                const std::optional<std::string> output = item_output_name(item);
                if (!output || !ascii_iequals(*output, name->second)) continue;
                // The same name with the same printed SQL is the term itself, appended for an
                // earlier policy or already there, and is reused. The same name over other SQL
                // would make the guard read the wrong value.
                if (vsql::to_sql(*item.expr) != printed) {
                    return make_err(unsupported_statement_error(
                        "the projection of CTE '" + plan.output_cte_name + "' already has a column named '" +
                        *output + "', a name the rewrite reserves for an output policy's term"));
                }
                present = true;
            }
            if (present) continue;
            vsql::SelectItem item;
            // The term is moved out here; `printed` and `name` were taken before and stay valid.
            item.expr = std::move(term.term);
            item.alias = vsql::Ident(name->second);
            select.projection.push_back(std::move(item));
        }
    }
    return {};
}

}  // namespace quorvel

namespace quorvel {

Result<void> check_policy_dimensions(const Planner& planner, std::uint64_t policy_id) {
    const CompiledPolicy* policy = active_compiled_policy(planner, policy_id);
    // An id without an active compiled policy succeeds as well.
    if (policy == nullptr) return {};
    const PolicyRecord& record = policy->record;
    if (!record.dimension_tables.empty() || !record.dimension_queries.empty()) {
        return make_err(not_supported_yet(ErrorKind::UnsupportedPolicyCombination, "a policy with dimensions"));
    }
    return {};
}

}  // namespace quorvel
