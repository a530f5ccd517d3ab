// The checks of the rows a write puts into a policed table, as INSERT,
// UPDATE and MERGE build them: the policies that cover the written table,
// the value a write sets into a column, the refusals of a constraint whose
// subquery reads what is written, and of a write of a key a hidden row may
// hold.
#include "rewriter/scope/write_statements.h"

#include <algorithm>
#include <string>
#include <unordered_set>
#include <vector>

#include "base/identifiers.h"
#include "base/text_util.h"
#include "catalog/catalog.h"
#include "planner/planner.h"
#include "registry/policy_registry.h"
#include "rewriter/predicates/columns.h"
#include "rewriter/scope/update_merge_predicates.h"
#include "sql/expr_helpers.h"
#include "sql/tree_names.h"
#include "vsql/tree.h"
#include "vsql/visitor.h"

namespace quorvel {

RewriteError write_refused(const std::string& what) {
    return not_supported_yet(ErrorKind::UnsupportedStatement, what);
}

// The active policies without a sink whose sources include the written
// table: they hide rows of it, so a row they would hide is not written.
std::vector<std::uint64_t> written_table_policies(const Planner& planner, const NameKey& target) {
    const PolicyRegistry& registry = planner.registry;
    NameKeySet tables;
    tables.insert(target);
    PolicyIdMerge merge = policy_id_cursor(lookup_candidate_policy_sets(registry, tables, std::nullopt, true),
                                           registry.compiled_policies);
    std::vector<std::uint64_t> ids;
    while (const auto id = merge_active_policy_ids(merge)) {
        const CompiledPolicy& policy = *registry.compiled_policies[*id];
        if (policy.record.sink) continue;
        for (const std::string& source : policy.record.sources) {
            if (policy_table_matches(source, target.view())) {
                ids.push_back(*id);
                break;
            }
        }
    }
    return ids;
}

// DEFAULT, in parentheses or not.
bool is_default_value(const vsql::Expr& value) { return inside_parentheses(value).kind == vsql::ExprKind::Default; }

// What a write sets into a column, for the check of the row written.
vsql::ExprPtr written_value(const vsql::Ident& column, const vsql::Expr& value) {
    return is_default_value(value) ? default_written_value(column.value) : vsql::clone(value);
}

namespace {

// A column reference inside a subquery of a constraint, qualified by one of
// the policy's sources (or their aliases), to a column a write sets: the
// check of the written row puts the written values in place of the
// constraint's own columns only, so such a subquery would judge the row by
// its old value (or by a name the write's check cannot read).
struct SubqueryReadsAssigned : vsql::Visitor<SubqueryReadsAssigned> {
    const NameKeySet* sources = nullptr;
    const std::unordered_set<std::string>* assigned = nullptr;
    int depth = 0;
    bool found = false;

    vsql::Walk enter_query(const vsql::Query&) {
        ++depth;
        return vsql::Walk::Continue;
    }
    void leave_query(const vsql::Query&) { --depth; }
    vsql::Walk visit_compound_identifier(const vsql::CompoundIdentifier& column) {
        if (depth == 0 || column.parts.size() < 2) return vsql::Walk::Continue;
        const vsql::Ident& qualifier = column.parts[column.parts.size() - 2];
        if (sources->contains(normalized_identifier_key(ident_text(qualifier))) &&
            assigned->contains(ascii_lower(column.parts.back().value))) {
            found = true;
            return vsql::Walk::Stop;
        }
        return vsql::Walk::Continue;
    }
};

}  // namespace

// Whether a subquery of the policy's constraint reads one of the columns.
bool constraint_subquery_reads(const Planner& planner, std::uint64_t id,
                               const std::unordered_set<std::string>& columns) {
    const PolicySlots& slots = planner.registry.compiled_policies;
    if (columns.empty() || id >= slots.size() || !slots[id]) return false;
    const CompiledPolicy& policy = *slots[id];
    Result<vsql::ExprPtr> constraint = policy_constraint_for_id(planner.registry, id, policy.record.constraint, nullptr);
    if (!constraint || !constraint.value()) return false;
    NameKeySet sources;
    for (const std::string& source : policy.record.sources) {
        const std::vector<std::string> parts = normalize_identifier_parts(source);
        if (!parts.empty()) sources.insert(NameKey(parts.back()));
    }
    for (const auto& [alias, table] : policy.record.source_aliases) sources.insert(normalized_identifier_key(alias));
    SubqueryReadsAssigned walk;
    walk.sources = &sources;
    walk.assigned = &columns;
    walk.traverse(*constraint.value());
    return walk.found;
}

RewriteError subquery_reads_written_column_refusal(std::string_view write) {
    return not_supported_yet(ErrorKind::UnsupportedStatement,
                             std::string(write) + " that writes a column a subquery of its policy's constraint reads");
}

// Whether a subquery of the policy's constraint reads its source's row from
// outside (by the source's name or an alias of the policy): the row an
// INSERT adds has no old values there, and the columns it does not write
// take defaults the check cannot know.
bool constraint_subquery_reads_row(const Planner& planner, std::uint64_t id) {
    const PolicySlots& slots = planner.registry.compiled_policies;
    if (id >= slots.size() || !slots[id]) return false;
    const PolicyRecord& record = slots[id]->record;
    Result<vsql::ExprPtr> constraint = policy_constraint_for_id(planner.registry, id, record.constraint, nullptr);
    if (!constraint || !constraint.value()) return false;
    std::vector<std::string> names = record.sources;
    for (const auto& [alias, table] : record.source_aliases) names.push_back(alias);
    return subquery_reads_outer_columns(*constraint.value(), names);
}

RewriteError subquery_reads_inserted_row_refusal(std::string_view write) {
    return not_supported_yet(ErrorKind::UnsupportedStatement,
                             std::string(write) + " that inserts a row a subquery of its policy's constraint reads");
}

std::unordered_set<std::string> assigned_columns(const std::vector<vsql::Assignment>& assignments) {
    std::unordered_set<std::string> assigned;
    for (const vsql::Assignment& a : assignments)
        for (const vsql::ObjectName& column : a.targets)
            if (!column.parts.empty()) assigned.insert(ascii_lower(column.parts.back().value));
    return assigned;
}

// An INSERT into a table that policies without a sink cover writes only the
// rows they pass: its source becomes
//   WITH __quorvel_written (columns) AS (<source>) SELECT * FROM __quorvel_written WHERE <check>
// where the check is the policy's condition (REMOVE), or its kill guard
// (KILL, and a UDF named kill or quorvel_kill; the CTE then MATERIALIZED).
// A row written beside a hidden one of the same key fails on that key, and
// the failure tells the hidden row is there: a write of a key column the
// catalog declares for a policed table is refused. On SQLite every row of a
// table has a rowid, hidden rows included, named rowid, _rowid_ and oid
// (unless a column of the table takes the name) and unique whether or not
// the catalog declares a key: a write of it is refused too.
Result<void> refuse_written_keys(const Planner& planner, std::string_view target,
                                 const std::unordered_set<std::string>& written_columns, std::string_view what,
                                 SqlDialect dialect) {
    if (dialect == SqlDialect::Sqlite) {
        const std::vector<std::string>* columns = catalog_columns_named(planner.catalog, target);
        for (const std::string_view name : {"rowid", "_rowid_", "oid"}) {
            if (!written_columns.contains(std::string(name))) continue;
            if (columns && std::any_of(columns->begin(), columns->end(),
                                       [&](const std::string& column) { return ascii_iequals(column, name); })) {
                continue;
            }
            return make_err(write_refused(std::string(what) + " writing the rowid of a policed table by the name " +
                                          std::string(name) + " (a collision with a hidden row's rowid would tell " +
                                          "it is there)"));
        }
    }
    for (const std::string& key : unique_columns_any_naming(planner.catalog, target)) {
        if (!written_columns.contains(ascii_lower(key))) continue;
        return make_err(write_refused(std::string(what) + " writing the key column " + key +
                                      " of a policed table (a collision with a hidden row's key would tell it is "
                                      "there)"));
    }
    return {};
}

}  // namespace quorvel
