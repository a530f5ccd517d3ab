/*
 * Supplies the steps from which a partial-push rewrite is assembled: keys for joining the input's
 * groups to the policy verdicts, ORDER BY terms rebound to output names, row filters for the base
 * query, and the final WITH list. The key names found by partial_push_keys serve both sides of the
 * join, so the checks there decide whether a verdict can reach the right group. filter_base_rows
 * then gives the base query the row conditions the policy query already has. Shapes these steps
 * cannot carry over come back as errors built by refusal or not_supported_yet.
 */
#include "rewriter/strategies/partial_push_parts.h"

#include <algorithm>
#include <optional>
#include <string>
#include <utility>

#include "base/text_util.h"
#include "planner/planner.h"
#include "registry/coverage.h"
#include "registry/policy_registry.h"
#include "rewriter/policy_inputs/dimension_joins.h"
#include "rewriter/scope/scope_services.h"
#include "sql/builders.h"
#include "sql/expr_helpers.h"
#include "sql/parsing.h"
#include "sql/tree_names.h"
#include "vsql/printer.h"
#include "vsql/tree.h"

namespace quorvel {

PartialPushNames partial_push_names(const SpelledNames& spelled) {
    PartialPushNames names;
    // The pointers let the loop rename the fields in place; a default that the statement already
    // spells is swapped for a fresh name, as `vek` becomes `vek_2`.
    for (std::string* name : {&names.base, &names.eval, &names.limited, &names.key, &names.metric})
        *name = fresh_unspelled_name(spelled, *name);
    return names;
}

}  // namespace quorvel

namespace quorvel::partial_push_parts {

namespace {

// Takes a copy and clears only its source position, since the name is about to stand in a
// generated query rather than where the input spelled it.
vsql::Ident bare(vsql::Ident ident) {
    ident.pos = {};
    return ident;
}

// The column name of a plain or qualified column reference.
std::optional<vsql::Ident> column_name(const vsql::Expr& expr) {
    if (const auto* id = expr.as<vsql::Identifier>()) return bare(id->name);
    if (const auto* compound = expr.as<vsql::CompoundIdentifier>(); compound && !compound->parts.empty()) {
        return bare(compound->parts.back());
    }
    return std::nullopt;
}

// An item whose value expands into several columns counts too, because like a star it has no
// single output name or position.
bool is_wildcard(const vsql::SelectItem& item) {
    return item.expr && (item.expr->as<vsql::Wildcard>() != nullptr || expands_into_columns(*item.expr));
}

// With a qualifier this builds `base_query.region`, without one just `region`; the LIMIT rewrite
// needs the first inside its joined CTE and the second in the outer query.
vsql::ExprPtr qualified_reference(std::optional<std::string_view> qualifier, const vsql::Ident& name) {
    if (!qualifier) {
        auto id = std::make_unique<vsql::Identifier>();
        id->name = bare(name);
        return id;
    }
    auto compound = std::make_unique<vsql::CompoundIdentifier>();
    compound->parts.push_back(sql_ident(*qualifier));
    compound->parts.push_back(bare(name));
    return compound;
}

// Whether a FROM relation of the SELECT may have an input column `name`:
// true unless the catalog (for a table) or its own text (for a derived
// table) lists its columns and none has that name.
bool may_read_input_column(const vsql::Select& select, const CatalogIndex& catalog, std::string_view name) {
    std::vector<FromRelation> relations;
    for (const vsql::FromItem& item : select.from) add_from_relations(item, catalog, relations);
    // One relation with an unknown column list is enough for a yes, which makes the caller give up
    // matching by output name. A SELECT without relations gives no.
    return std::any_of(relations.begin(), relations.end(), [&](const FromRelation& relation) {
        return !relation.columns || std::any_of(relation.columns->begin(), relation.columns->end(),
                                                [&](const std::string& c) { return ascii_iequals(c, name); });
    });
}

}  // namespace

namespace {

// A GROUP BY item that names an output by its position: a whole number.
std::optional<std::size_t> projection_ordinal(const vsql::Expr& expr) {
    const auto* literal = expr.as<vsql::Literal>();
    // Nine digits at most keep the value within unsigned long on every platform, so stoul cannot
    // throw. Zero passes here and is left to the caller's range check; a literal such as 1.5 is no
    // position.
    if (literal == nullptr || literal->literal_kind != vsql::LiteralKind::Number || literal->value.empty() ||
        literal->value.size() > 9 || !std::all_of(literal->value.begin(), literal->value.end(),
                                                  [](char c) { return c >= '0' && c <= '9'; })) {
        return std::nullopt;
    }
    return static_cast<std::size_t>(std::stoul(literal->value));
}

}  // namespace

RewriteError refusal(std::string message) {
    return RewriteError(UnsupportedError{ErrorKind::UnsupportedStatement, std::move(message)});
}

// Callers pass a noun phrase that reads as the subject of the finished sentence.
RewriteError not_supported_yet(std::string what) { return refusal(std::move(what) + " is not supported yet"); }

// The alias wins over the column's own name. An unaliased expression such as sum(x) has no name
// here, so callers must handle an empty result.
std::optional<vsql::Ident> output_name(const vsql::SelectItem& item) {
    if (item.alias) return bare(*item.alias);
    if (!item.expr || is_wildcard(item)) return std::nullopt;
    return column_name(*item.expr);
}

// Returns one key per GROUP BY item, in GROUP BY order, each with the output name to join on and
// its own copy of the projected expression. Without a GROUP BY list, or with GROUP BY ALL, the
// result is empty. Each item is tried as a position, then as the text of a projected expression,
// then as an output name; one that matches nothing is refused.
Result<std::vector<PartialPushKey>> partial_push_keys(const vsql::Select& select, const CatalogIndex& catalog,
                                                      SqlDialect dialect) {
    std::vector<PartialPushKey> keys;
    if (!select.group_by || select.group_by->all) return keys;
    const bool has_wildcard = std::any_of(select.projection.begin(), select.projection.end(), is_wildcard);
    // The ordinals of the GROUP BY (`GROUP BY 1`), by key position.
    std::vector<std::optional<std::size_t>> ordinals;
    for (const vsql::ExprPtr& g : select.group_by->exprs) {
        const std::string g_text = vsql::to_sql(*g);
        const vsql::SelectItem* match = nullptr;
        std::optional<vsql::Ident> name;
        // Added before any match is tried, so that ordinals[i] always belongs to keys[i] in the
        // check after the loop.
        ordinals.emplace_back();
        // With a wildcard in the projection, position n need not be item n, so positions are not
        // resolved then.
        if (const std::optional<std::size_t> position = projection_ordinal(*g); position && !has_wildcard) {
            if (*position == 0 || *position > select.projection.size()) {
                return make_err(refusal("partial-push of a GROUP BY position past the SELECT's outputs"));
            }
            const vsql::SelectItem& item = select.projection[*position - 1];
            name = output_name(item);
            // An output without a name cannot be joined on by position; the item falls through to
            // the matching below, where a bare number finds a partner only if the same number is
            // projected.
            if (item.expr && name) {
                ordinals.back() = *position - 1;
                keys.push_back(PartialPushKey{std::move(*name), vsql::clone(*item.expr)});
                continue;
            }
        }
        for (const vsql::SelectItem& item : select.projection) {
            // Expressions are compared as printed SQL, so two spellings of one expression, such as
            // `region` and `s.region`, do not match.
            if (!item.expr || is_wildcard(item) || vsql::to_sql(*item.expr) != g_text) continue;
            match = &item;
            name = output_name(item);
            // An unaliased expression such as lower(region) is keyed by its printed text.
            if (!name) name = vsql::Ident(g_text);
            break;
        }
        if (match == nullptr) {
            // GROUP BY k over an output named k groups by that output only
            // where no input column k exists: other engines than ClickHouse
            // group by the input column, and the output's values would then
            // join a group to another group's verdict.
            const auto* plain = g->as<vsql::Identifier>();
            if (plain != nullptr && dialect != SqlDialect::ClickHouse &&
                may_read_input_column(select, catalog, plain->name.value))
                plain = nullptr;
            if (plain != nullptr) {
                for (const vsql::SelectItem& item : select.projection) {
                    if (!item.expr || is_wildcard(item)) continue;
                    const std::optional<vsql::Ident> item_name = output_name(item);
                    if (item_name && ascii_iequals(item_name->value, plain->name.value)) {
                        match = &item;
                        name = bare(plain->name);
                        break;
                    }
                }
            }
        }
        if (match == nullptr) {
            return make_err(refusal(
                "partial-push requires GROUP BY expressions to be projected in SELECT with stable output names"));
        }
        keys.push_back(PartialPushKey{std::move(*name), vsql::clone(*match->expr)});
    }
    // The policy query projects the keys in GROUP BY order and groups by the
    // same GROUP BY, whose position k names the key at place k there: it must
    // group by the same expressions as the SELECT does.
    if (std::any_of(ordinals.begin(), ordinals.end(), [](const auto& o) { return o.has_value(); })) {
        // For SELECT a, b GROUP BY 2, 1 the keys are b, a; position 2 names a in the policy query
        // and position 1 names b, so both lists hold a and b and the query is accepted. For SELECT
        // sum(x) AS s, region GROUP BY 2 the only key is region, position 2 lies past it, the
        // policy list stays empty and the query is refused.
        std::vector<std::string> own;
        std::vector<std::string> policy;
        for (std::size_t i = 0; i < keys.size(); ++i) {
            own.push_back(vsql::to_sql(*keys[i].expression));
            if (!ordinals[i]) {
                policy.push_back(own.back());
            } else if (*ordinals[i] < keys.size()) {
                policy.push_back(vsql::to_sql(*keys[*ordinals[i]].expression));
            }
        }
        // The order of grouping expressions does not change the groups, so only the contents of
        // the lists have to agree.
        std::sort(own.begin(), own.end());
        std::sort(policy.begin(), policy.end());
        if (own != policy) {
            return make_err(refusal("partial-push of a GROUP BY whose positions name other keys in the policy query "
                                    "is not supported yet"));
        }
    }
    // The verdicts join the input's rows by the keys' output names: a second
    // column of such a name, or a wildcard that may bring one in, would be
    // read in the key's place.
    if (!keys.empty() && std::any_of(select.projection.begin(), select.projection.end(), is_wildcard)) {
        return make_err(refusal("partial-push of a SELECT whose projection has a wildcard or expands a "
                                "value into columns is not supported yet"));
    }
    for (const PartialPushKey& key : keys) {
        std::size_t named = 0;
        for (const vsql::SelectItem& item : select.projection) {
            const std::optional<vsql::Ident> item_name = output_name(item);
            // Case is ignored: SELECT region, upper(region) AS Region GROUP BY region counts two
            // outputs for the key region and is refused.
            if (item_name && ascii_iequals(item_name->value, key.output_name.value)) ++named;
        }
        if (named > 1) {
            return make_err(refusal("partial-push of a SELECT with two output columns named " + key.output_name.value +
                                    " is not supported yet"));
        }
    }
    return keys;
}

// Gives the caller a constraint tree of its own to change. The registry's parsed form is cloned
// when the policy is active and has one; otherwise the text is parsed again.
Result<vsql::ExprPtr> policy_constraint(const PartialPushRequest& request, std::uint64_t policy_id,
                                        std::string_view constraint) {
    const auto& slots = request.planner.registry.compiled_policies;
    if (policy_id < slots.size() && slots[policy_id] && slots[policy_id]->active &&
        slots[policy_id]->parsed_constraint) {
        return vsql::clone(*slots[policy_id]->parsed_constraint);
    }
    if (request.collect_stats) {
        // Counted before parsing, so a constraint that fails to parse is counted as well.
        request.planner.stats.update([](RewriteStats& s) { ++s.policy_constraints_parsed_during_rewrite; });
    }
    return parse_constraint_expression(constraint);
}

// One list of names serves both sides, so both queries must project every key under its output
// name.
vsql::FromItem null_safe_key_join(SqlDialect dialect, std::string_view left, std::string_view right,
                                  const std::vector<vsql::Ident>& keys) {
    std::vector<vsql::Ident> bare_keys;
    for (const vsql::Ident& key : keys) bare_keys.push_back(bare(key));
    return build_join_on_keys(left, right, bare_keys,
                              dialect == SqlDialect::Sqlite ? vsql::BinaryOperator::Is
                                                            : vsql::BinaryOperator::IsNotDistinctFrom);
}

// Rewrites ORDER BY for a query that sees the SELECT's outputs but no longer its tables. For
// SELECT region AS r ORDER BY region, no output is called region, the equal expression is found,
// and the term becomes r, or base_query.r with that qualifier. A term that does not lead to
// exactly one output is an error, since dropping it would change the order of the result.
Result<vsql::OrderBy> rebind_order_by(const vsql::OrderBy& order_by, const vsql::Select& select,
                                      std::optional<std::string_view> qualifier) {
    vsql::OrderBy out;
    out.all = order_by.all;
    out.all_direction = order_by.all_direction;
    out.all_nulls = order_by.all_nulls;
    const bool has_wildcard = std::any_of(select.projection.begin(), select.projection.end(), is_wildcard);
    for (const vsql::OrderByItem& item : order_by.items) {
        vsql::OrderByItem rebound = vsql::clone(item);  // its direction, nulls and WITH FILL; a key set below
        const vsql::Expr& expr = *item.expr;
        const auto* literal = expr.as<vsql::Literal>();
        if (literal != nullptr && literal->literal_kind == vsql::LiteralKind::Number) {
            // The final query's columns stand where the input's stood.
            rebound.expr = vsql::clone(expr);
            out.items.push_back(std::move(rebound));
            continue;
        }
        // An output name first (as SQL binds ORDER BY), then an equal
        // projected expression; two outputs of the name are ambiguous.
        std::optional<vsql::Ident> name;
        int matches = 0;
        if (const auto* plain = expr.as<vsql::Identifier>()) {
            // The loop does not stop at the first hit: SELECT a AS x, b AS x ORDER BY x must reach
            // two matches to be refused below.
            for (const vsql::SelectItem& projected : select.projection) {
                const std::optional<vsql::Ident> n = output_name(projected);
                if (n && ascii_iequals(n->value, plain->name.value)) {
                    ++matches;
                    name = n;
                }
            }
        }
        if (matches == 0) {
            for (const vsql::SelectItem& projected : select.projection) {
                // The first named output with an equal expression is enough; an unnamed one is
                // passed over, because the outer query would have no way to refer to it.
                if (!projected.expr || is_wildcard(projected) || !vsql::equal(*projected.expr, expr)) continue;
                if (const auto n = output_name(projected)) {
                    ++matches;
                    name = n;
                    break;
                }
            }
        }
        if (matches == 0 && has_wildcard) {
            // A column the wildcard projects keeps its name.
            if (const auto n = column_name(expr)) {
                matches = 1;
                name = n;
            }
        }
        if (matches != 1 || !name) {
            return make_err(not_supported_yet("ORDER BY " + vsql::to_sql(expr) +
                                              ", which names no single output column, in a partial-push rewrite"));
        }
        // Only the key changes; the direction and null placement cloned from the input item stay.
        rebound.expr = qualified_reference(qualifier, *name);
        out.items.push_back(std::move(rebound));
    }
    return out;
}

// copy_without_with clones the whole query, so these clauses would end up inside a CTE instead of
// acting on the final result. The first one present is reported.
Result<void> check_carried_clauses(const vsql::Query& query) {
    if (query.limit_by) return make_err(not_supported_yet("LIMIT BY in a partial-push rewrite"));
    if (query.format) return make_err(not_supported_yet("FORMAT in a partial-push rewrite"));
    if (!query.locks.empty()) return make_err(not_supported_yet("a locking clause in a partial-push rewrite"));
    if (!query.settings.empty()) return make_err(not_supported_yet("SETTINGS in a partial-push rewrite"));
    return {};
}

// The input's CTEs go first because the generated ones may read them. They are cloned, since the
// input is only borrowed, while the generated ones are moved.
vsql::QueryPtr query_after_input_ctes(const std::optional<vsql::With>& input_with, std::vector<vsql::Cte> generated,
                                      vsql::QueryBodyPtr body) {
    std::vector<vsql::Cte> ctes;
    if (input_with)
        for (const vsql::Cte& cte : input_with->ctes) ctes.push_back(vsql::detail::clone_value(cte));
    for (vsql::Cte& cte : generated) ctes.push_back(std::move(cte));
    vsql::QueryPtr query = query_with_ctes(std::move(ctes), std::move(body));
    // RECURSIVE belongs to the whole WITH list, so the input's flag has to move to the merged list
    // or its recursive CTEs would lose it.
    if (input_with) query->with->recursive = input_with->recursive;
    return query;
}

// Narrows the base query to the rows the policy query evaluates; otherwise a group's output could
// be computed from rows its verdict never saw. Filters placed by join shape are planned afresh
// against the base SELECT, and the remaining ones are added to its WHERE together with the
// dimension joins they need.
Result<void> filter_base_rows(const PartialPushRequest& request, vsql::Query& base, PartialPushQueries& queries) {
    auto* select = base.body ? base.body->as<vsql::Select>() : nullptr;
    if (select == nullptr) return {};
    if (!queries.placed_row_filters.empty()) {
        RewriteStatsSlot* stats = request.collect_stats ? &request.planner.stats : nullptr;
        Result<ScopePlan> rows =
            plan_row_filters(request.planner, request.planner.catalog, stats, *select, request.context, request.cte_names);
        if (!rows) return make_err(std::move(rows).error());
        // Both queries must place the same policies, or their groups would be built from different
        // rows.
        if (rows.value().pushed_down_policy_ids != queries.placed_row_filters) {
            return make_err(not_supported_yet("a REMOVE policy placed by join shape in the policy query but not in "
                                              "the input query, in a partial-push rewrite,"));
        }
        if (Result<void> ok = apply_scope_plan(*select, std::move(rows).value(), false, request.context,
                                               request.planner, request.planner.catalog);
            !ok) {
            return make_err(std::move(ok).error());
        }
    }
    // Moving empties queries.row_filters, so read it before this call if it is needed elsewhere.
    std::vector<vsql::ExprPtr> filters = std::move(queries.row_filters);
    const std::vector<std::uint64_t>& dimension_policies = queries.row_filter_dimensions;
    if (filters.empty()) return {};
    // Has to run before the joins are added: a bare ORDER BY column that is clear now could also
    // match a column of a joined dimension table.
    if (!dimension_policies.empty() && base.order_by) qualify_order_by_before_dimension_joins(*select, *base.order_by);
    std::vector<std::string> warnings;
    for (const std::uint64_t id : dimension_policies) {
        // The slot is read without a check, so each id here must name a compiled policy.
        const CompiledPolicy& policy = *request.planner.registry.compiled_policies[id];
        Result<std::vector<std::string>> not_joined =
            plan_dimension_joins(*select, policy.record, request.planner.catalog, warnings,
                                 policy.dimensions ? &*policy.dimensions : nullptr, request.dialect);
        if (!not_joined) return make_err(std::move(not_joined).error());
    }
    for (vsql::ExprPtr& filter : filters)
        select->where = select->where ? and_expr(std::move(select->where), std::move(filter)) : std::move(filter);
    return {};
}

// The WITH list is dropped because query_after_input_ctes puts the input's CTEs at the top of the
// final statement, where this copy can read them.
vsql::QueryPtr copy_without_with(const vsql::Query& query) {
    auto copy = std::make_unique<vsql::Query>(vsql::detail::clone_value(query));
    copy->with.reset();
    return copy;
}

// Returns the active policies that apply to the tables and are not in `handled`, so a caller can
// tell whether its rewrite has left one out.
PolicyIds covered_policies(const Planner& planner, const NameKeySet& tables, const PolicyIds& handled) {
    PolicyIds ids;
    const PolicyRegistry& registry = planner.registry;
    PolicyIdMerge merge = policy_id_cursor(lookup_candidate_policy_sets(registry, tables, std::nullopt, false),
                                           registry.compiled_policies);
    while (const std::optional<std::uint64_t> id = merge_active_policy_ids(merge)) {
        // The bounds test comes before the slot is indexed below.
        if (handled.contains(*id) || *id >= registry.compiled_policies.size()) continue;
        const auto& policy = registry.compiled_policies[*id];
        if (!policy || !policy->active) continue;
        // The lookup yields candidates only; this test decides, and every answer except
        // DoesNotApply counts as applying.
        if (policy_sources_covered(*policy, tables, std::nullopt, false) != Coverage::DoesNotApply) ids.insert(*id);
    }
    return ids;
}

}  // namespace quorvel::partial_push_parts
