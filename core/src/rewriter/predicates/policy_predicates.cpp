#include "rewriter/predicates/policy_predicates.h"

#include <algorithm>
#include <optional>
#include <string>
#include <unordered_map>
#include <utility>

#include "base/identifiers.h"
#include "base/text_util.h"
#include "catalog/constraints.h"
#include "planner/planner.h"
#include "policy/policy.h"
#include "registry/policy_registry.h"
#include "rewriter/predicates/columns.h"
#include "rewriter/predicates/constraint_push.h"
#include "rewriter/predicates/helpers.h"
#include "rewriter/scope/rewrite_context.h"
#include "sql/builders.h"
#include "sql/expr_helpers.h"
#include "sql/parsing.h"
#include "sql/statement_analysis.h"
#include "sql/tree_names.h"
#include "vsql/operators.h"
#include "vsql/printer.h"
#include "vsql/tree.h"
#include "vsql/visitor.h"

namespace quorvel {

namespace {

// The compiled record whose cached forms may be used: registered and active.
const CompiledPolicy* usable_policy(const PolicyHandle& handle) {
    const auto& slots = handle.planner.registry.compiled_policies;
    if (handle.policy_id >= slots.size() || !slots[handle.policy_id]) return nullptr;
    const CompiledPolicy* policy = slots[handle.policy_id].get();
    return policy->active ? policy : nullptr;
}

// Parses the constraint text; the parse is counted before it runs.
Result<vsql::ExprPtr> parse_counted(const PolicyHandle& handle, std::string_view constraint) {
    if (handle.stats != nullptr) {
        handle.stats->update([](RewriteStats& s) { ++s.policy_constraints_parsed_during_rewrite; });
    }
    return parse_constraint_expression(constraint);
}

struct ChosenConstraint {
    vsql::ExprPtr expr;
    bool already_inlined = false;
    // Set by prepare_constraint: the constraint holds no subquery and no
    // `_OUTPUT_` reference, so preparing it left it as it was and only its
    // own column references are renamed.
    bool own_columns_only = false;
    // Cleared only for a registered constraint known to call no function.
    bool calls_functions = true;
    // The source's text, a plain name, when every qualified column of the
    // registered form is written under it
    // (CompiledPolicy::parsed_qualified_as_source).
    const std::string* written_qualifier = nullptr;
    // Whether the expression holds no subquery and no reference that could
    // name `_OUTPUT_`: known for a registered form, else found when needed.
    std::optional<bool> reads_own_columns_only = std::nullopt;
};

// The stored per-row form when `per_row` allows it, else the cached parsed
// constraint, else the text parsed now.
Result<ChosenConstraint> choose_constraint(const PolicyHandle& handle, std::string_view constraint, bool per_row) {
    if (const CompiledPolicy* policy = usable_policy(handle)) {
        if (per_row && policy->per_row_constraint) {
            ChosenConstraint chosen{vsql::clone(*policy->per_row_constraint), true};
            chosen.reads_own_columns_only = policy->per_row_reads_own_columns_only;
            return chosen;
        }
        if (policy->parsed_constraint) {
            ChosenConstraint chosen{vsql::clone(*policy->parsed_constraint), false};
            chosen.calls_functions = policy->constraint_calls_functions;
            chosen.reads_own_columns_only = policy->parsed_reads_own_columns_only;
            if (policy->parsed_qualified_as_source) chosen.written_qualifier = &policy->record.sources.front();
            return chosen;
        }
    }
    Result<vsql::ExprPtr> parsed = parse_counted(handle, constraint);
    if (!parsed) return make_err(std::move(parsed).error());
    return ChosenConstraint{std::move(parsed).value(), false};
}

// True when the constraint reads a column of the sink (by the target's name
// or the sink alias) or of `_OUTPUT_`.
bool reads_written_row(const vsql::Expr& expr, std::string_view target, const std::optional<std::string>& sink_alias) {
    std::vector<std::pair<std::string, std::string>> columns;
    collect_qualified_columns(expr, columns);
    const std::vector<std::string> target_parts = normalize_identifier_parts(target);
    const std::string table = target_parts.empty() ? std::string() : target_parts.back();
    return std::any_of(columns.begin(), columns.end(), [&](const auto& column) {
        const std::vector<std::string> parts = normalize_identifier_parts(column.first);
        const std::string qualifier = parts.empty() ? std::string() : parts.back();
        return ascii_iequals(column.first, kOutputQualifier) || qualifier == table ||
               (sink_alias && qualifier == normalize_identifier_part(*sink_alias));
    });
}

// A sink reference that the mapping left as written names no value this
// scope writes: the written column is not one of the statement's, or the
// scope is not the SELECT that computes it (a CTE or derived table of the
// source query). Left there, it would read a relation of that name or none:
// the first such reference is refused as no projected output column. With a
// sink alias, references by the target's name mean a source the policy
// names that way.
Result<void> check_sink_references_mapped(const vsql::Expr& expr, std::string_view target,
                                          const std::optional<std::string>& sink_alias,
                                          const std::vector<std::string>& sources) {
    const bool target_is_source = std::any_of(sources.begin(), sources.end(),
                                              [&](const std::string& s) { return ascii_iequals(s, target); });
    std::vector<std::string_view> qualifiers;
    if (sink_alias) qualifiers.push_back(*sink_alias);
    if (!sink_alias || !target_is_source) qualifiers.push_back(target);
    const ProjectionAliases none;
    for (std::string_view qualifier : qualifiers) {
        Result<vsql::ExprPtr> left = replace_output_references(vsql::clone(expr), qualifier, none);
        if (!left) return make_err(std::move(left).error());
    }
    return {};
}

// Aliases expanded, then sink and `_OUTPUT_` references mapped. An
// `_OUTPUT_` reference is mapped even when no output name is known, so that
// one naming nothing fails instead of binding to a relation of the statement.
// A policy without a sink reads the written table as a table: its columns
// are read where the table is read, never replaced by the values written.
// A constraint that reads only its own columns (no source alias to expand,
// no sink to map) is left as it is.
Result<void> prepare_constraint(ChosenConstraint& chosen, const std::vector<std::string>& sources,
                                const std::optional<std::string>& sink_alias, const NameMap& source_aliases,
                                const RewriteContext& context, bool has_sink) {
    const bool maps_sink = context.sink_table && has_sink;
    if (!maps_sink && source_aliases.empty() &&
        (chosen.reads_own_columns_only ? *chosen.reads_own_columns_only
                                       : reads_own_columns_only(*chosen.expr))) {
        chosen.own_columns_only = true;
        return {};
    }
    vsql::ExprPtr expr = std::move(chosen.expr);
    if (Result<void> checked = check_subquery_columns(*expr, sources); !checked) {
        return make_err(std::move(checked).error());
    }
    expr = expand_qualifier_aliases(std::move(expr), source_aliases);
    if (maps_sink && context.in_write_queries && reads_written_row(*expr, *context.sink_table, sink_alias)) {
        return make_err(not_supported_yet(ErrorKind::UnsupportedStatement,
                                          "a sink policy that reads the written row, in a query inside an UPDATE or MERGE"));
    }
    // A scope of an INSERT whose rows are not the rows written names no
    // written value: the form is refused as such.
    const auto unnamed = [&](RewriteError error) {
        if (context.unwritten_source_form.empty()) return make_err(std::move(error));
        return make_err(not_supported_yet(ErrorKind::UnsupportedStatement,
                                          "a sink policy that reads the written row, where the INSERT's source "
                                          "reads its table " +
                                              std::string(context.unwritten_source_form)));
    };
    Result<vsql::ExprPtr> prepared =
        maps_sink
            ? map_sink_references(std::move(expr), *context.sink_table, sink_alias, sources, context.output_aliases)
            : replace_output_references(std::move(expr), kOutputQualifier, context.output_aliases);
    if (!prepared) return unnamed(std::move(prepared).error());
    chosen.expr = std::move(prepared).value();
    // (An UPDATE's target is in scope: its columns read the row as it stands.)
    if (maps_sink && context.insert_source != nullptr) {
        Result<void> mapped = check_sink_references_mapped(*chosen.expr, *context.sink_table, sink_alias, sources);
        if (!mapped) return unnamed(std::move(mapped).error());
    }
    return {};
}

// The request's constraint form, aliases expanded and outputs mapped. The
// per-row form serves unless the scope aggregates.
Result<ChosenConstraint> prepared_request_constraint(const PolicyPredicateRequest& request,
                                                     const RewriteContext& context, const PolicyHandle& handle) {
    Result<ChosenConstraint> chosen = choose_constraint(handle, request.constraint, !request.is_aggregation);
    if (!chosen) return chosen;
    if (Result<void> ok = prepare_constraint(*chosen, request.sources, request.sink_alias, request.source_aliases,
                                             context, request.has_sink);
        !ok) {
        return make_err(std::move(ok).error());
    }
    return chosen;
}

// A constraint may name a qualified source by its last parts (`orders.amount`
// for the source `main.orders`, as lookup matches the two): the map gains
// each such shorter name that only one source ends in and that is no source
// of its own. None when no source is qualified.
std::optional<NameMap> with_last_part_names(const NameMap& qualifier_map) {
    std::unordered_map<std::string, std::size_t> sharing;
    for (const auto& entry : qualifier_map) {
        for (std::size_t dot = entry.first.find('.'); dot != std::string::npos; dot = entry.first.find('.', dot + 1))
            ++sharing[entry.first.substr(dot + 1)];
    }
    if (sharing.empty()) return std::nullopt;
    NameMap widened = qualifier_map;
    for (const auto& [shorter, count] : sharing)
        if (count == 1 && !qualifier_map.contains(shorter)) {
            for (const auto& [key, alias] : qualifier_map)
                if (key.size() > shorter.size() && key.ends_with("." + shorter)) widened.emplace(shorter, alias);
        }
    return widened;
}

// Whether requalifying the form as prepare_constraint left it, reading its
// own columns only, changes nothing: each of its qualified columns is
// written under one plain name, the one target of every entry of the map
// (the entries with_last_part_names adds share those targets).
bool leaves_as_written(const ChosenConstraint& chosen, const NameMap& qualifier_map) {
    if (chosen.written_qualifier == nullptr) return false;
    const std::string& written = *chosen.written_qualifier;
    return std::all_of(qualifier_map.begin(), qualifier_map.end(),
                       [&](const auto& entry) { return entry.second == written; });
}

// The constraint's columns under the scope's names, the outer references of
// its subqueries included.
Result<void> requalify_constraint(ChosenConstraint& chosen, const NameMap& qualifier_map, SqlDialect dialect) {
    if (chosen.own_columns_only && leaves_as_written(chosen, qualifier_map)) return {};
    const std::optional<NameMap> widened = with_last_part_names(qualifier_map);
    const NameMap& map = widened ? *widened : qualifier_map;
    requalify_columns(chosen.expr, map);
    if (chosen.own_columns_only) return {};
    return requalify_outer_references(chosen.expr, map, dialect);
}

// Push into the scope under `qualifier_map`, then the scope's names again on
// whatever the push read back over the tables. The push of a constraint
// with no subquery and no call only regroups its AND and OR operands, whose
// columns are already under the scope's names.
Result<vsql::ExprPtr> push_requalified(ChosenConstraint chosen, const std::vector<std::string>& sources,
                                       const RewriteContext& context, const NameMap& qualifier_map,
                                       const WrapRead* read = nullptr) {
    Result<vsql::ExprPtr> pushed = push_policy_constraint(std::move(chosen.expr), sources, context, qualifier_map,
                                                          chosen.already_inlined, read);
    if (!pushed) return pushed;
    vsql::ExprPtr predicate = std::move(pushed).value();
    if (!chosen.own_columns_only || chosen.calls_functions) requalify_columns(predicate, qualifier_map);
    return predicate;
}

// The request's predicate with its columns under the given names: the
// constraint over groups as it stands, otherwise pushed into the scope.
Result<vsql::ExprPtr> request_predicate_under(const PolicyPredicateRequest& request, const RewriteContext& context,
                                              const PolicyHandle& handle, const NameMap& qualifiers) {
    Result<ChosenConstraint> chosen = prepared_request_constraint(request, context, handle);
    if (!chosen) return make_err(std::move(chosen).error());
    if (Result<void> ok = requalify_constraint(*chosen, qualifiers, context.dialect); !ok) return make_err(std::move(ok).error());
    if (request.is_aggregation) return std::move(chosen->expr);
    return push_requalified(std::move(chosen).value(), request.sources, context, qualifiers);
}

vsql::ExprPtr copy_of(const vsql::CompoundIdentifier& column) {
    return vsql::clone(static_cast<const vsql::Expr&>(column));
}

vsql::ExprPtr call_of(std::string_view name, const vsql::CompoundIdentifier& column) {
    std::vector<vsql::ExprPtr> args;
    args.push_back(copy_of(column));
    return function_call(name, std::move(args));
}

bool is_bound_operator(vsql::BinaryOperator op) {
    using O = vsql::BinaryOperator;
    return op == O::Gt || op == O::Lt || op == O::GtEq || op == O::LtEq || op == O::Eq || op == O::NotEq;
}

const vsql::CompoundIdentifier* qualified_column(const vsql::ExprPtr& expr) {
    const auto* reference = expr ? expr->as<vsql::CompoundIdentifier>() : nullptr;
    return reference != nullptr && split_qualified_name(reference->parts) ? reference : nullptr;
}

}  // namespace

Result<vsql::ExprPtr> policy_constraint_expr(const PolicyHandle& handle, std::string_view constraint) {
    Result<ChosenConstraint> chosen = choose_constraint(handle, constraint, false);
    if (!chosen) return make_err(std::move(chosen).error());
    return std::move(chosen->expr);
}

Result<vsql::ExprPtr> policy_rewrite_constraint(const PolicyHandle& handle, std::string_view constraint) {
    Result<ChosenConstraint> chosen = choose_constraint(handle, constraint, true);
    if (!chosen) return make_err(std::move(chosen).error());
    return std::move(chosen->expr);
}

Result<vsql::ExprPtr> build_scope_policy_predicate(const PolicyRecord& record, const PolicyHandle& handle,
                                                   std::string_view table, std::optional<std::string> alias,
                                                   const RewriteContext& context) {
    NameMap qualifiers;
    if (alias) qualifiers = single_identifier_map(trim_unicode_white_space(table), *alias);
    return build_scope_policy_predicate_under(record, handle, qualifiers, context);
}

Result<vsql::ExprPtr> build_scope_policy_predicate_under(const PolicyRecord& record, const PolicyHandle& handle,
                                                         const NameMap& qualifiers, const RewriteContext& context,
                                                         const vsql::NamedTable* read_table) {
    Result<ChosenConstraint> chosen = choose_constraint(handle, record.constraint, true);
    if (!chosen) return make_err(std::move(chosen).error());
    if (Result<void> ok = prepare_constraint(*chosen, record.sources, record.sink_alias, record.source_aliases,
                                             context, record.sink.has_value());
        !ok) {
        return make_err(std::move(ok).error());
    }
    if (Result<void> ok = requalify_constraint(*chosen, qualifiers, context.dialect); !ok) return make_err(std::move(ok).error());
    // The alias map also goes into the push, so that a part wrapped into a
    // subquery over the table is read over the table's own name again.
    const WrapRead read{record.sources.empty() ? std::string_view() : std::string_view(record.sources.front()),
                        read_table};
    return push_requalified(std::move(chosen).value(), record.sources, context, qualifiers, &read);
}

Result<vsql::ExprPtr> build_table_policy_predicate(const PolicyPredicateRequest& request,
                                                   const RewriteContext& context, std::string_view table,
                                                   std::string_view alias, const PolicyHandle& handle) {
    const NameMap qualifiers = single_identifier_map(trim_unicode_white_space(table), alias);
    return request_predicate_under(request, context, handle, qualifiers);
}

Result<std::vector<vsql::ExprPtr>> collect_alias_policy_predicates(const PolicyPredicateRequest& request,
                                                                   const RewriteContext& context,
                                                                   std::string_view table,
                                                                   const std::vector<std::string>& aliases,
                                                                   const PolicyHandle& handle) {
    std::vector<vsql::ExprPtr> predicates;
    predicates.reserve(aliases.size());
    for (const std::string& alias : aliases) {
        Result<vsql::ExprPtr> predicate = build_table_policy_predicate(request, context, table, alias, handle);
        if (!predicate) return make_err(std::move(predicate).error());
        predicates.push_back(std::move(predicate).value());
    }
    return predicates;
}

namespace {

// The qualifiers of a scope's reads of a source: under its own name and
// under every name it may stand for (main.orders beside orders), each once
// (the tables given for a policy may list one read under both names).
std::vector<std::string_view> source_reads(const ScopeTables& tables, std::string_view source) {
    std::vector<std::string_view> reads;
    for (const auto& [table, aliases] : tables.table_aliases) {
        if (!policy_table_matches(source, table)) continue;
        for (const std::string& alias : aliases) {
            const bool seen = std::any_of(reads.begin(), reads.end(), [&](std::string_view read) {
                return normalize_identifier(read) == normalize_identifier(alias);
            });
            if (!seen) reads.push_back(alias);
        }
    }
    return reads;
}

}  // namespace

Result<vsql::ExprPtr> build_insert_policy_predicate(const PolicyPredicateRequest& request,
                                                    const RewriteContext& context, const ScopeTables& tables,
                                                    const PolicyHandle& handle) {
    if (request.required_source_missing) return bool_literal(false);
    if (request.sources.size() == 1) {
        const std::string table = ascii_lower(request.sources.front());
        // One normalised key for both maps: every occurrence of the table,
        // however the policy spells it, gets its predicate.
        const std::string key = normalize_identifier(table);
        const auto it = tables.table_aliases.find(key);
        // A read under another of the table's names would go unchecked.
        const std::size_t named = it == tables.table_aliases.end() ? 0 : it->second.size();
        if (source_reads(tables, request.sources.front()).size() > std::max<std::size_t>(named, 1)) {
            return make_err(not_supported_yet(ErrorKind::UnsupportedStatement,
                                              "a policy's table '" + request.sources.front() +
                                                  "' read under two of its names in one scope"));
        }
        if (named >= 2) {
            Result<std::vector<vsql::ExprPtr>> predicates =
                collect_alias_policy_predicates(request, context, table, it->second, handle);
            if (!predicates) return make_err(std::move(predicates).error());
            return conjoin_flat(std::move(predicates).value());
        }
        const std::string* alias = lookup_by_identifier(tables.table_alias, table);
        return build_table_policy_predicate(request, context, table,
                                            alias ? *alias : request.sources.front(), handle);
    }
    // The scope's names stand for one read per table: a source read twice
    // (under one of its names or under two) would be constrained on its last
    // read only.
    for (const std::string& source : request.sources) {
        const auto it = tables.table_aliases.find(normalize_identifier(ascii_lower(source)));
        if ((it != tables.table_aliases.end() && it->second.size() >= 2) || source_reads(tables, source).size() >= 2) {
            return make_err(not_supported_yet(ErrorKind::UnsupportedStatement,
                                              "a policy over several tables whose table '" + source +
                                                  "' is read more than once in one scope"));
        }
    }
    // Only the sources are renamed, and the renames run more than once
    // (before and after the push): a rename to a name that is itself renamed
    // would move a source's columns on to another relation.
    NameMap qualifiers;
    for (const std::string& source : request.sources) {
        const std::string table = ascii_lower(source);
        if (const std::string* alias = lookup_by_identifier(tables.table_alias, table)) {
            insert_by_identifier(qualifiers, table, *alias);
        }
    }
    for (const auto& [table, alias] : qualifiers) {
        const std::string* again = lookup_by_identifier(qualifiers, alias);
        if (again != nullptr && normalize_identifier(*again) != normalize_identifier(alias)) {
            return make_err(not_supported_yet(ErrorKind::UnsupportedStatement,
                                              "a policy over several tables one of which is read under the name "
                                              "of another ('" + alias + "')"));
        }
    }
    return request_predicate_under(request, context, handle, qualifiers);
}

vsql::ExprPtr build_aggregate_bound_predicates(std::string_view constraint, const std::vector<std::string>& sources,
                                               const PolicyHandle& handle) {
    Result<vsql::ExprPtr> parsed = policy_constraint_expr(handle, constraint);
    if (!parsed) return nullptr;
    const auto* comparison = parsed.value()->as<vsql::BinaryExpr>();
    if (comparison == nullptr || !is_bound_operator(comparison->op)) return nullptr;
    const vsql::CompoundIdentifier* column = qualified_column(comparison->left);
    const vsql::Expr* other = comparison->right.get();
    vsql::BinaryOperator op = comparison->op;
    if (column != nullptr) {
        if (qualified_column(comparison->right) != nullptr) return nullptr;
    } else {
        column = qualified_column(comparison->right);
        other = comparison->left.get();
        op = vsql::mirrored_comparison(op);
    }
    if (column == nullptr || other == nullptr) return nullptr;
    const std::string qualifier = split_qualified_name(column->parts)->first;
    bool is_source = false;
    for (const std::string& source : sources) is_source = is_source || ascii_iequals(source, qualifier);
    if (!is_source) return nullptr;
    std::vector<vsql::ExprPtr> bounds;
    bounds.push_back(binary_op(function_call_with_arg("count", copy_of(*column)), vsql::BinaryOperator::Eq,
                               number_literal(1)));
    bounds.push_back(binary_op(call_of("min", *column), op, vsql::clone(*other)));
    bounds.push_back(binary_op(call_of("max", *column), op, vsql::clone(*other)));
    return and_all(std::move(bounds));
}

PolicyScopeTables scope_tables_for_policy(const ScopeTables& tables, const PolicyRecord& record) {
    const auto adds_name = [&](const std::string& source) {
        if (tables.table_aliases.contains(normalize_identifier(ascii_lower(source)))) return false;
        for (const auto& entry : tables.table_aliases)
            if (policy_table_matches(source, entry.first)) return true;
        return false;
    };
    // Until a source adds a name the tables are the scope's own, so a copy
    // is made only from the first source that adds one.
    if (std::none_of(record.sources.begin(), record.sources.end(), adds_name)) return PolicyScopeTables(tables, {});
    ScopeTables out = tables;
    for (const std::string& source : record.sources) {
        const std::string key = normalize_identifier(ascii_lower(source));
        if (out.table_aliases.contains(key)) continue;
        for (const auto& [table, aliases] : tables.table_aliases) {
            if (!policy_table_matches(source, table)) continue;
            out.table_aliases[key] = aliases;
            if (const auto last = tables.table_alias.find(table); last != tables.table_alias.end()) {
                out.table_alias.insert_or_assign(key, last->second);
            }
        }
    }
    return PolicyScopeTables(tables, std::move(out));
}

}  // namespace quorvel
