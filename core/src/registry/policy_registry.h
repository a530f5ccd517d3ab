// The registry of compiled policies: one shared, immutable record per policy
// id, the indexes through which the candidate lookup finds the policies of a
// statement, the interners that give every distinct name and constraint text
// one shared copy, and the counts of active policies. A record is never
// changed in place; the registry replaces it by a changed copy, so holders of
// the old record keep an unchanged view.
//
// Table names match for policies by their parts: when either name is
// unqualified, their last parts must be equal; when both are qualified,
// every part must be equal (names normalised). A policy on `orders` thus
// covers `main.orders`, and one on `sales.orders` covers `orders` but not
// `hr.orders`. Every lookup that matches a statement's tables to policies
// follows this rule through the index of qualified names by last part.
#pragma once

#include <cstddef>
#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "base/heap_optional.h"
#include "base/identifiers.h"
#include "catalog/semiring.h"
#include "catalog/thresholds.h"
#include "policy/policy.h"
#include "registry/policy_index.h"
#include "registry/source_set_index.h"
#include "registry/dimensions.h"
#include "registry/split.h"
#include "vsql/ast.h"

namespace quorvel {

class RewriteStatsSlot;
struct CompiledConstraint;

// An immutable, reference-counted text from one of the registry's interners.
using SharedName = NameKey;

// A qualified column reference of a constraint: normalised table and column.
struct PolicyColumnRef {
    SharedName table;
    SharedName column;

    friend bool operator==(const PolicyColumnRef& a, const PolicyColumnRef& b) {
        return a.table == b.table && a.column == b.column;
    }
};

struct CompiledPolicy {
    // The record's sources and required sources, interned, in order, repeats
    // kept.
    std::vector<SharedName> source_names;
    std::vector<SharedName> required_source_names;
    // The distinct sources naming a column of the constraint, sorted.
    std::vector<SharedName> constraint_source_names;
    // Distinct, sorted by table then column.
    std::vector<PolicyColumnRef> column_refs;
    // Set for a multi-source policy only.
    HeapOptional<SourceConstraints> per_source_constraints;
    // The policy as registered, its constraint text preprocessed.
    PolicyRecord record;
    // The parsed constraint, null when it did not compile. The constraint
    // text is the record's alone.
    vsql::ExprPtr parsed_constraint;
    // Null until stored by replace_policy_constraint.
    vsql::ExprPtr per_row_constraint;
    SemiringAnalysis aggregate_analysis;
    std::optional<ThresholdSpec> threshold;
    // Set for a policy with dimensions only, so kept off the record.
    HeapOptional<DimensionLinks> dimensions;
    // The one-part table names the policy's check prints into a statement
    // besides its sources, as written: the tables the constraint's
    // subqueries read, its dimension tables and their aliases, its dimension
    // subqueries' aliases and the tables they read. A CTE of one of these names, visible where the check
    // lands, would be read in place of the table.
    std::vector<vsql::Ident> check_table_reads;
    std::uint64_t id = 0;
    // Set for a policy with a sink only.
    HeapOptional<SharedName> sink_name;
    // Cleared when the policy is deleted.
    bool active = true;
    // REMOVE, exactly one source, no sink, no required sources.
    bool is_table_filter = false;
    // False only when the record's constraint text is known to parse into an
    // expression that calls no function (no aggregate under any registry).
    bool constraint_calls_functions = true;
    // True when parsed_constraint is exactly the record's constraint text
    // parsed (no average decomposed, not built from another tree), so that a
    // copy of it stands for a new parse of the text.
    bool parsed_constraint_as_written = false;
    // reads_own_columns_only (sql/expr_helpers.h) of each stored form.
    bool parsed_reads_own_columns_only = false;
    bool per_row_reads_own_columns_only = false;
    // One source, and parsed_constraint reads its own columns only, each
    // qualified column written `source.column` with the source's text as
    // registered, unquoted (qualified_only_as): a scope that reads the table
    // under that plain name needs no requalifying of it.
    bool parsed_qualified_as_source = false;
};

// A deep copy: expressions are copied, shared names shared.
CompiledPolicy clone_compiled_policy(const CompiledPolicy& policy);

struct PolicyRegistry {
    // Slot i holds the record of policy i; deleted policies keep their slot.
    PolicySlots compiled_policies;
    // The candidate index, read by the candidate lookup and the partial-push
    // test alike.
    PolicyIdSet sourceless_policy_ids;
    NameKeyMap<PolicyIdSet> single_source_policy_ids;
    SourceSetIndex source_sets;
    NameKeyMap<PolicyIdSet> sink_policy_ids;
    // Last part to the distinct qualified source and sink names with it.
    NameKeyMap<std::vector<SharedName>> qualified_names_by_last_part;
    // Every registered id, deleted ones included.
    std::vector<std::uint64_t> policy_ids;
    // Interners: normalised table names, normalised column names. Each member
    // is the one shared copy of its text, found by the text.
    NameKeySet table_names;
    NameKeySet column_names;
    // A table or column name a policy gives with a part longer than the 63
    // bytes PostgreSQL keeps of a name (the first such; kept after deletion).
    std::optional<std::string> name_past_postgres_length;
    std::uint64_t ui_policy_count = 0;
    std::uint64_t kill_udf_policy_count = 0;
    std::uint64_t relation_udf_policy_count = 0;
    std::uint64_t active_policy_count = 0;
    // Active policies whose constraint may call a function (any that may
    // aggregate).
    std::uint64_t function_policy_count = 0;
    // Active policies whose check reads tables beyond its sources.
    std::uint64_t check_table_policy_count = 0;
    // Active policies whose constraint text holds `_OUTPUT_` in any letter
    // case: the only ones that may read what a SELECT projects.
    std::uint64_t output_reference_policy_count = 0;
};

// Whether the policy's constraint text holds `_OUTPUT_` in any letter case
// (every tree of the constraint is read from that text, so none of them
// names `_OUTPUT_` where it does not).
bool may_read_output_columns(const CompiledPolicy& policy);

// The count of active policies of the action's kind (UI, KILL and UDF,
// RELATION UDF), or none for REMOVE: raised on registration, lowered on
// deletion.
std::uint64_t* action_policy_count(PolicyRegistry& registry, const Resolution& action);

PolicyRegistry new_policy_registry();

SharedName intern_table_name(PolicyRegistry& registry, std::string_view name);
SharedName intern_column_name(PolicyRegistry& registry, std::string_view name);

// The three ways of building a record: from a compiled constraint, from
// nothing (the constraint compiled with DuckDB's built-ins; a constraint that
// does not compile leaves the record without a parsed form), from a parsed
// expression (branch registries). Interns names; cannot fail.
CompiledPolicy build_compiled_policy(PolicyRegistry& registry, std::uint64_t id, PolicyRecord record,
                                     std::optional<CompiledConstraint> compiled);
CompiledPolicy compile_policy(PolicyRegistry& registry, std::uint64_t id, PolicyRecord record,
                              vsql::ExprPtr expression);

// Enters a new record's id into the indexes and counts its ON FAIL kind
// (active_policy_count is raised by the caller).
void index_policy(PolicyRegistry& registry, const CompiledPolicy& policy);

// Replaces the record at index by a copy that carries the expression as its
// per-row form. An index beyond the registered policies drops the expression
// and changes nothing.
void replace_policy_constraint(PolicyRegistry& registry, std::size_t index, vsql::ExprPtr per_row);

// The parsed constraint of an active policy, copied; otherwise the text
// parsed again (counted in the statistics when given).
Result<vsql::ExprPtr> policy_constraint_for_id(const PolicyRegistry& registry, std::uint64_t id,
                                               std::string_view constraint, RewriteStatsSlot* stats);

// ---------------------------------------------------------------------------
// Candidate lookup. `tables` are normalised names (as the statement analysis
// gives them), `target` a normalised name.

// True when a policy-side name and a statement-side name denote the same
// table under the matching rule above.
bool policy_table_matches(std::string_view policy_name, std::string_view statement_name);
// The same for a policy-side name already normalised (a compiled policy's
// source_names).
bool normalized_table_matches(std::string_view policy_name, std::string_view statement_name);
// True when some name of the set matches the policy-side name.
bool policy_table_in(const NameKeySet& tables, std::string_view policy_name);
// The policy-side names registered in this registry that the statement-side
// names match (each once), for probing the indexes.
NameKeySet matching_policy_names(const PolicyRegistry& registry, const NameKeySet& tables);

// The id sets that may hold applicable policies; merge them with
// policy_id_cursor (registry.compiled_policies) and drain with
// merge_active_policy_ids.
PolicySetList lookup_candidate_policy_sets(const PolicyRegistry& registry,
                                                             const NameKeySet& tables,
                                                             const std::optional<NameKey>& target,
                                                             bool match_any_source);
// The id sets of the single-source policies on one normalised table: of
// lookup_candidate_policy_sets for that table alone, those whose policies
// have one source.
PolicySetList single_source_policy_sets(const PolicyRegistry& registry, const NameKey& table);
// No target, every source required: the active ids, ascending.
std::vector<std::uint64_t> candidate_policies_for_tables(const PolicyRegistry& registry, const NameKeySet& tables);
// (id, copy of the record) of each applicable active policy, ascending.
std::vector<std::pair<std::uint64_t, PolicyRecord>> branch_candidate_policies(const PolicyRegistry& registry,
                                                                              const NameKeySet& tables,
                                                                              const std::optional<NameKey>& target);
// The active table-filter policies of one normalised table, ascending (read
// from the single-source index).
std::vector<std::uint64_t> policies_for_flagged_source(const PolicyRegistry& registry, const NameKey& table);
// The ids, in the given order, that name a registered, active policy.
std::vector<std::uint64_t> collect_active_policies(const PolicyRegistry& registry,
                                                   const std::vector<std::uint64_t>& ids);

}  // namespace quorvel
