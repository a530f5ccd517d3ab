/*
 * Turns a policy's text, names and optional expression tree into a CompiledPolicy and later swaps
 * such records by copy. Two builders settle the constraint input, each preprocessing the text and
 * filling the aggregate analysis, then hand the record to one shared finishing step that interns
 * names and derives the flags, column references, splits and dimensions. That step reads the
 * record and tree out of the policy, so both must be in place before it runs. Names go through the
 * registry's interners, which the builders therefore modify. The remaining functions read finished
 * records, copy them or pick the counter an action belongs to.
 */
#include "registry/policy_registry.h"

#include <algorithm>
#include <unordered_set>

#include "catalog/aggregates.h"
#include "catalog/constraints.h"
#include "base/internal_failure.h"
#include "base/rewrite_stats.h"
#include "policy/constraint_preprocess.h"
#include "registry/name_parts.h"
#include "sql/parsing.h"
#include "sql/expr_helpers.h"
#include "sql/tree_names.h"
#include "vsql/printer.h"
#include "vsql/tree.h"

namespace quorvel {

namespace {

vsql::ExprPtr clone_or_null(const vsql::ExprPtr& e) { return e ? vsql::clone(*e) : nullptr; }

// Looks the key up by view first, so a name already present adds no entry and the caller gets the
// copy the set holds. The key is moved only after the lookup has failed.
SharedName intern_in(NameKeySet& interner, std::string key) {
    if (auto it = interner.find(std::string_view(key)); it != interner.end()) return *it;
    return *interner.emplace(std::move(key)).first;
}

std::vector<SharedName> intern_source_names(PolicyRegistry& registry, const std::vector<std::string>& names) {
    std::vector<SharedName> out;
    out.reserve(names.size());
    for (const std::string& name : names) out.push_back(intern_table_name(registry, name));
    return out;
}

// The second hash is mixed with shifted copies of the first instead of a plain xor, which would
// give (a, b) and (b, a) the same value and turn each pair of equal names into zero.
struct PairHash {
    std::size_t operator()(const std::pair<std::string_view, std::string_view>& p) const noexcept {
        const std::size_t h = SeededHash{}(p.first);
        return h ^ (SeededHash{}(p.second) + 0x9e3779b97f4a7c15ULL + (h << 6) + (h >> 2));
    }
};

// Finds the qualified columns of the tree, interns both halves and keeps one reference per pair.
// Duplicates are tested after interning, so two spellings that normalise to the same text count as
// one column.
std::vector<PolicyColumnRef> collect_policy_column_refs(PolicyRegistry& registry, const vsql::Expr& expr) {
    std::vector<std::pair<std::string, std::string>> found;
    collect_qualified_columns(expr, found);
    std::vector<PolicyColumnRef> refs;
    std::unordered_set<std::pair<std::string_view, std::string_view>, PairHash> seen;
    for (const auto& [table, column] : found) {
        PolicyColumnRef ref;
        ref.table = intern_table_name(registry, table);
        ref.column = intern_column_name(registry, column);
        // The views point into the interned text, which the registry's sets keep alive, so they
        // stay valid after ref is moved into the result.
        if (!seen.emplace(ref.table.view(), ref.column.view()).second) continue;
        refs.push_back(std::move(ref));
    }
    std::stable_sort(refs.begin(), refs.end(), [](const PolicyColumnRef& a, const PolicyColumnRef& b) {
        // Compares the texts, so the order depends on the names alone and not on where their
        // shared copies lie.
        return a.table.str() != b.table.str() ? a.table.str() < b.table.str() : a.column.str() < b.column.str();
    });
    return refs;
}

// The constraint is the parsed one, or the record's text parsed where it has
// none; dimension tables and aliases are read as names, dimension subqueries
// parsed as the rewrite parses them. A text that does not parse adds nothing: the
// rewrite refuses the policy wherever it would print it.
std::vector<vsql::Ident> collect_check_table_reads(const CompiledPolicy& policy) {
    const PolicyRecord& record = policy.record;
    std::vector<vsql::Ident> reads;
    const auto append = [&](std::vector<vsql::Ident> more) {
        reads.insert(reads.end(), std::make_move_iterator(more.begin()), std::make_move_iterator(more.end()));
    };
    if (policy.parsed_constraint) {
        append(one_part_table_reads(*policy.parsed_constraint));
    } else if (Result<vsql::ExprPtr> parsed = parse_constraint_expression(record.constraint); parsed && parsed.value()) {
        append(one_part_table_reads(*parsed.value()));
    }
    const auto append_name = [&](const std::string& name) {
        std::vector<vsql::Ident> parts = identifier_parts_of_name(name);
        // Only names of one part are kept: `regions` is added, while `main.regions` has two parts
        // and is left out, since a CTE name is always a single identifier.
        if (parts.size() == 1) reads.push_back(std::move(parts.front()));
    };
    // A table the query reads under a dimension's alias stands for the
    // dimension: the aliases count as names the check reads.
    for (const std::string& table : record.dimension_tables) append_name(table);
    for (const auto& [alias, table] : record.dimension_aliases) append_name(alias);
    for (const auto& [alias, text] : record.dimension_queries) append_name(alias);
    for (const auto& [alias, text] : record.dimension_queries) {
        Result<vsql::StatementPtr, SqlParseError> parsed = parse_single_statement(text, SqlDialect::DuckDb);
        if (!parsed) continue;
        if (const auto* statement = parsed.value()->as<vsql::QueryStatement>(); statement && statement->query)
            append(one_part_table_reads(*statement->query));
    }
    return reads;
}

// Steps shared by the three forms once the constraint input is settled.
void finish_compiled_policy(PolicyRegistry& registry, CompiledPolicy& policy,
                            std::optional<ThresholdSpec> compiled_threshold) {
    // A reference into the policy, not a copy: the caller must have moved the record in already.
    const PolicyRecord& record = policy.record;
    policy.source_names = intern_source_names(registry, record.sources);
    policy.required_source_names = intern_source_names(registry, record.required_sources);
    if (record.sink) policy.sink_name = intern_table_name(registry, *record.sink);
    const bool remove = filters_rows(record.on_fail);
    // A threshold that came with the compiled constraint wins. Otherwise the text is parsed for
    // one only when the action filters rows; for other actions the field stays empty.
    if (compiled_threshold) {
        policy.threshold = std::move(compiled_threshold);
    } else if (remove) {
        policy.threshold = parse_threshold_constraint(record.constraint);
    }
    policy.is_table_filter = remove && !record.sink && record.required_sources.empty() && record.sources.size() == 1;
    // Done before the return below, so a policy without a parsed constraint still lists its
    // dimension tables and aliases.
    policy.check_table_reads = collect_check_table_reads(policy);
    // Without a tree everything below keeps its defaults: no column references, no split, no
    // dimensions, and the flags about the parsed form stay false.
    if (!policy.parsed_constraint) return;
    // A constraint over one table reads its bare columns from that table:
    // they are read under the name each scope gives the table, as qualified
    // ones are, and never in place of a name the statement defines (an alias
    // of the projection is read before a column on ClickHouse).
    if (record.sources.size() == 1 && !record.sink && record.dimension_tables.empty() &&
        record.dimension_queries.empty()) {
        // Must come before the reference to the tree is taken, because this call consumes the tree
        // and stores the one it returns. It also comes before the column references are collected:
        // with the single source `orders`, a bare `amount` is then found as a column of `orders`.
        policy.parsed_constraint = qualify_bare_columns(std::move(policy.parsed_constraint),
                                                        identifier_parts_of_name(record.sources.front()));
    }
    const vsql::Expr& e = *policy.parsed_constraint;
    policy.parsed_reads_own_columns_only = reads_own_columns_only(e);
    if (policy.parsed_reads_own_columns_only && record.sources.size() == 1) {
        const std::string& source = record.sources.front();
        // A source text with a dot or a quote fails at once, so `main.orders` leaves the flag
        // false, while plain `orders` goes on to the checks of the name and of the tree.
        policy.parsed_qualified_as_source = source.find_first_of(".\"") == std::string::npos &&
                                            vsql::is_sql_name(source) && qualified_only_as(e, source);
    }
    policy.constraint_source_names = split_policy_sources(e, policy.source_names);
    policy.column_refs = collect_policy_column_refs(registry, e);
    // A split needs an action that applies in parts, at least two sources, and no sink, required
    // source or dimension. In other cases per_source_constraints stays unset.
    const bool splittable = applies_in_parts(record.on_fail) &&
                            record.required_sources.empty() && !record.sink && record.dimension_tables.empty() &&
                            record.dimension_queries.empty() && policy.source_names.size() >= 2;
    if (splittable) policy.per_source_constraints = split_policy_constraint(e, policy.source_names);
    if (!record.dimension_tables.empty() || !record.dimension_queries.empty()) {
        const NameKeySet sources(policy.source_names.begin(), policy.source_names.end());
        policy.dimensions = compile_policy_dimensions(e, record.dimension_tables, record.dimension_aliases,
                                                      record.dimension_queries, sources);
    }
}

}  // namespace

PolicyRegistry new_policy_registry() { return PolicyRegistry{}; }

namespace {

// Keeps the first name of a policy that PostgreSQL would not read whole.
void note_postgres_length(PolicyRegistry& registry, std::string_view name, const std::string& key) {
    // Once a name is recorded, later ones are not examined, so the first one stays.
    if (registry.name_past_postgres_length) return;
    // The normalised key is measured part by part in bytes, but the name is stored as it was
    // given. A part of 63 bytes passes and one of 64 is recorded; in `main.orders` the parts count
    // separately, not the 11 bytes together.
    for (const std::string& part : normalize_identifier_parts(key))
        if (part.size() > 63) registry.name_past_postgres_length = std::string(name);
}

}  // namespace

// The length check reads the key and so runs before the key is moved into the interner. Tables and
// columns have separate interners, so the same text used as both has two shared copies.
SharedName intern_table_name(PolicyRegistry& registry, std::string_view name) {
    std::string key = normalize_identifier(name);
    note_postgres_length(registry, name, key);
    return intern_in(registry.table_names, std::move(key));
}

SharedName intern_column_name(PolicyRegistry& registry, std::string_view name) {
    std::string key = normalize_identifier(name);
    note_postgres_length(registry, name, key);
    return intern_in(registry.column_names, std::move(key));
}

CompiledPolicy build_compiled_policy(PolicyRegistry& registry, std::uint64_t id, PolicyRecord record,
                                     std::optional<CompiledConstraint> compiled) {
    // A failed attempt leaves compiled empty, which leads to the text-only branch below; the error
    // itself is dropped.
    if (!compiled) {
        Result<CompiledConstraint> attempt =
            compile_constraint(record.constraint, new_aggregate_registry(SqlDialect::DuckDb));
        if (attempt) compiled = std::move(attempt).value();
    }
    CompiledPolicy policy;
    policy.id = id;
    std::optional<ThresholdSpec> threshold;
    if (compiled) {
        record.constraint = compiled->preprocessed_text;
        policy.parsed_constraint = std::move(compiled->expr);
        policy.parsed_constraint_as_written = policy.parsed_constraint && !compiled->averages_decomposed;
        // The compiled form is the record's text parsed, with averages
        // decomposed into calls of their own: it calls a function exactly
        // when the text does.
        policy.constraint_calls_functions = !policy.parsed_constraint || calls_any_function(*policy.parsed_constraint);
        policy.aggregate_analysis = std::move(compiled->semiring);
        threshold = std::move(compiled->threshold);
    } else {
        // With no tree, the analysis is made from the preprocessed text.
        // constraint_calls_functions keeps its default of true, the cautious answer for a text
        // that could not be examined.
        record.constraint = preprocess_constraint(record.constraint);
        policy.aggregate_analysis = policy_semiring_analysis(record.constraint);
    }
    policy.record = std::move(record);
    finish_compiled_policy(registry, policy, std::move(threshold));
    return policy;
}

// Takes a ready tree and does not compile the text. The flags for calling functions and for being
// parsed as written keep their defaults, true and false, and the threshold can come only from the
// text, in the finishing step.
CompiledPolicy compile_policy(PolicyRegistry& registry, std::uint64_t id, PolicyRecord record,
                              vsql::ExprPtr expression) {
    CompiledPolicy policy;
    policy.id = id;
    record.constraint = preprocess_constraint(record.constraint);
    if (expression) {
        std::vector<AggregateDiagnostic> diagnostics;
        // Reads the tree before it is moved into the policy below. A null expression skips this
        // and leaves the analysis at its default.
        collect_aggregate_diagnostics(*expression, new_aggregate_registry(SqlDialect::DuckDb), diagnostics);
        policy.aggregate_analysis = semiring_analysis_from_diagnostics(std::move(diagnostics));
    }
    policy.parsed_constraint = std::move(expression);
    policy.record = std::move(record);
    finish_compiled_policy(registry, policy, std::nullopt);
    return policy;
}

Result<vsql::ExprPtr> policy_constraint_for_id(const PolicyRegistry& registry, std::uint64_t id,
                                               std::string_view constraint, RewriteStatsSlot* stats) {
    // The activity test also establishes that the slot exists, which makes the indexing below
    // valid. The given text is used only when the policy is not active or has no parsed
    // constraint.
    if (policy_id_active(registry.compiled_policies, id)) {
        const CompiledPolicy& policy = *registry.compiled_policies[id];
        // A copy is returned because the record is shared and const; the caller may change its own
        // tree freely.
        if (policy.parsed_constraint) return vsql::clone(*policy.parsed_constraint);
    }
    if (stats != nullptr) stats->update([](RewriteStats& s) { ++s.policy_constraints_parsed_during_rewrite; });
    return parse_constraint_expression(constraint);
}

// Copies field by field, since the trees, the split and the dimensions need their own clone calls.
// A field added to CompiledPolicy must be added here too, or each copy, including those made by
// replace_policy_constraint, silently falls back to its default.
CompiledPolicy clone_compiled_policy(const CompiledPolicy& policy) {
    CompiledPolicy copy;
    copy.source_names = policy.source_names;
    copy.required_source_names = policy.required_source_names;
    copy.constraint_source_names = policy.constraint_source_names;
    copy.column_refs = policy.column_refs;
    if (policy.per_source_constraints)
        copy.per_source_constraints = clone_source_constraints(*policy.per_source_constraints);
    copy.record = policy.record;
    copy.parsed_constraint = clone_or_null(policy.parsed_constraint);
    copy.per_row_constraint = clone_or_null(policy.per_row_constraint);
    copy.aggregate_analysis = policy.aggregate_analysis;
    copy.threshold = policy.threshold;
    if (policy.dimensions) copy.dimensions = clone_dimension_links(*policy.dimensions);
    copy.check_table_reads = policy.check_table_reads;
    copy.id = policy.id;
    copy.sink_name = policy.sink_name;
    copy.active = policy.active;
    copy.is_table_filter = policy.is_table_filter;
    copy.constraint_calls_functions = policy.constraint_calls_functions;
    copy.parsed_constraint_as_written = policy.parsed_constraint_as_written;
    copy.parsed_reads_own_columns_only = policy.parsed_reads_own_columns_only;
    copy.per_row_reads_own_columns_only = policy.per_row_reads_own_columns_only;
    copy.parsed_qualified_as_source = policy.parsed_qualified_as_source;
    return copy;
}

// Keeps the order and any repeats of the input; ids with no slot or with a deleted policy are
// dropped.
std::vector<std::uint64_t> collect_active_policies(const PolicyRegistry& registry,
                                                   const std::vector<std::uint64_t>& ids) {
    std::vector<std::uint64_t> active;
    active.reserve(ids.size());
    for (const std::uint64_t id : ids) {
        if (policy_id_active(registry.compiled_policies, id)) active.push_back(id);
    }
    return active;
}

// The pattern is already in lower case, so only the text's letters are folded, and only ASCII
// ones, independent of the locale. It is a substring test: `_Output_.total` matches, but so does
// `my_output_col`, hence a true result means no more than "may".
bool may_read_output_columns(const CompiledPolicy& policy) {
    constexpr std::string_view kOutput = "_output_";
    const std::string& text = policy.record.constraint;
    const auto lower = [](char c) { return c >= 'A' && c <= 'Z' ? static_cast<char>(c - 'A' + 'a') : c; };
    return std::search(text.begin(), text.end(), kOutput.begin(), kOutput.end(),
                       [&](char a, char b) { return lower(a) == b; }) != text.end();
}

// The pointer refers to a member of the registry and is valid only while that registry stays in
// place. Callers must handle null, the answer for REMOVE.
std::uint64_t* action_policy_count(PolicyRegistry& registry, const Resolution& action) {
    switch (action.tag()) {
        case Resolution::Tag::Ui: return &registry.ui_policy_count;
        case Resolution::Tag::Kill:
        case Resolution::Tag::Udf: return &registry.kill_udf_policy_count;
        case Resolution::Tag::RelationUdf: return &registry.relation_udf_policy_count;
        case Resolution::Tag::Remove: return nullptr;
    }
    // The switch has no default case, so a compiler that checks enum switches can report a newly
    // added tag; this line is reached only by a value outside the listed ones.
    internal_failure("resolution without a variant");
}

// Works on a copy, since other holders may share the current record. An index past the end or an
// empty slot leaves the registry unchanged. A null expression clears the per-row form and sets its
// flag to false.
void replace_policy_constraint(PolicyRegistry& registry, std::size_t index, vsql::ExprPtr per_row) {
    if (index >= registry.compiled_policies.size()) return;
    SharedCompiledPolicy& slot = registry.compiled_policies[index];
    if (!slot) return;
    auto copy = std::make_shared<CompiledPolicy>(clone_compiled_policy(*slot));
    copy->per_row_constraint = std::move(per_row);
    copy->per_row_reads_own_columns_only = copy->per_row_constraint && reads_own_columns_only(*copy->per_row_constraint);
    // The finished copy is put in the slot last. Holders of the old pointer keep the old record,
    // which is freed when the last of them lets go.
    slot = std::move(copy);
}

}  // namespace quorvel
