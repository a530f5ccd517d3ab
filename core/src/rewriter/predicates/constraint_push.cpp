/*
 * Decides, for each part of a policy constraint between its ANDs and ORs, whether it is tested row
 * by row, becomes an aggregate in a scalar subquery, or is refused. push_policy_constraint
 * recurses down to those parts and tries the per-row form first; a part that has to be wrapped
 * gets its qualifiers turned back into source names and goes to check_multi_source_aggregates,
 * which builds subqueries by the sources each side reads. The column walks supply the facts for
 * these choices: which sources qualify a column, and whether a column stands outside the aggregate
 * calls. Expressions are handed over by ownership, so a refused part is not given back.
 */
#include "rewriter/predicates/constraint_push.h"

#include <algorithm>
#include <utility>

#include "base/errors.h"
#include "base/text_util.h"
#include "catalog/aggregates.h"
#include "catalog/per_row.h"
#include "catalog/semiring.h"
#include "registry/split.h"
#include "rewriter/predicates/columns.h"
#include "rewriter/predicates/expression_walks.h"
#include "rewriter/predicates/helpers.h"
#include "rewriter/scope/rewrite_context.h"
#include "sql/builders.h"
#include "sql/expr_helpers.h"
#include "sql/statement_analysis.h"
#include "vsql/operators.h"
#include "vsql/printer.h"
#include "vsql/tree.h"

namespace quorvel {

namespace {

RewriteError partial_push_refusal(const std::vector<std::string>& calls) {
    return unsupported_statement_error("non-distributive policy aggregate(s) require Partial-Push: " +
                                       join_texts(calls, ", "));
}

// Gathers the allowed names that qualify a column. Only the first part is compared, lower-cased:
// `Orders.amount` adds `orders`, while `public.orders.id` is looked up as `public`. Both sets are
// held by reference and must outlive the walk, and `allowed` must already be lower-case, or an
// entry with capitals can never match.
struct SourceQualifiers : ExpressionRead<SourceQualifiers> {
    const LowercaseNameSet& allowed;
    LowercaseNameSet& out;
    SourceQualifiers(const LowercaseNameSet& a, LowercaseNameSet& o) : allowed(a), out(o) {}
    vsql::Walk visit_compound_identifier(const vsql::CompoundIdentifier& reference) {
        if (reference.parts.size() < 2) return vsql::Walk::Continue;
        std::string first = ascii_lower(reference.parts.front().value);
        if (allowed.contains(first)) out.insert(std::move(first));
        return vsql::Walk::Continue;
    }
};

// Tracks, per entered expression, whether its children lie inside an
// aggregate call. A FILTER clause is evaluated per row, outside its call.
// With `qualifiers`, only a qualified column whose first part (normalised)
// is one of them counts.
struct UnaggregatedColumnSearch : ExpressionRead<UnaggregatedColumnSearch> {
    const AggregateRegistry& registry;
    const NameKeySet* qualifiers = nullptr;
    // One entry per open expression, seeded with the caller's answer for the root, so back() is
    // valid from the first call on.
    std::vector<bool> inside;
    // Filters of the calls entered so far, known by address. A call is entered before its filter,
    // so the filter is already listed when the walk reaches it.
    std::vector<const vsql::Expr*> filters;
    const vsql::Expr* found = nullptr;

    UnaggregatedColumnSearch(const AggregateRegistry& r, bool start) : registry(r), inside{start} {}

    // Without `qualifiers` bare and qualified columns both count; with them a bare column does
    // not, having no qualifier to look up.
    bool counts(const vsql::Expr& expr) const {
        if (qualifiers == nullptr) return expr.is<vsql::Identifier>() || expr.is<vsql::CompoundIdentifier>();
        const std::optional<NameKey> qualifier = column_qualifier_key(expr);
        return qualifier && qualifiers->contains(*qualifier);
    }

    // In `sum(x) FILTER (WHERE y > 0)` the call pushes true, so x is passed over; `y > 0` is the
    // recorded filter and resets the state to false, so y is found. A call nested in an aggregate
    // inherits true, which keeps x covered in `sum(abs(x))`.
    vsql::Walk enter_expr(const vsql::Expr& expr) {
        bool in = inside.back();
        if (std::find(filters.begin(), filters.end(), &expr) != filters.end()) in = false;
        if (!in && counts(expr)) {
            found = &expr;
            return vsql::Walk::Stop;
        }
        if (const auto* call = expr.as<vsql::FunctionCall>()) {
            if (call->filter) filters.push_back(call->filter.get());
            in = in || is_aggregate_call(registry, *call);
        }
        inside.push_back(in);
        return vsql::Walk::Continue;
    }
    void leave_expr(const vsql::Expr&) { inside.pop_back(); }
};

bool has_aggregate(const vsql::Expr& expr, const AggregateRegistry& registry) {
    return contains_aggregate_call(registry, expr);
}

}  // namespace

LowercaseNameSet lowercase_name_set(const std::vector<std::string>& names) {
    LowercaseNameSet set;
    for (const std::string& name : names) set.insert(ascii_lower(name));
    return set;
}

void collect_lowercase_identifiers(const vsql::Expr& expr, const LowercaseNameSet& allowed, LowercaseNameSet& out) {
    SourceQualifiers walk(allowed, out);
    walk.traverse(expr);
}

// A hash set has no dependable order, hence the sort. A source referenced many times appears once,
// so callers can test for size one and read front().
std::vector<std::string> collect_aggregate_sources(const vsql::Expr& expr, const std::vector<std::string>& sources) {
    const LowercaseNameSet allowed = lowercase_name_set(sources);
    LowercaseNameSet found;
    collect_lowercase_identifiers(expr, allowed, found);
    std::vector<std::string> out(found.begin(), found.end());
    std::sort(out.begin(), out.end());
    return out;
}

// With `inside_aggregate` true the whole expression is taken as an aggregate's argument, yet a
// column in a FILTER clause still counts as outside.
bool has_unaggregated_column(const vsql::Expr& expr, bool inside_aggregate, const AggregateRegistry& registry) {
    UnaggregatedColumnSearch walk(registry, inside_aggregate);
    walk.traverse(expr);
    return walk.found != nullptr;
}

// The result points into `expr` and is valid only as long as that tree is.
const vsql::Expr* unaggregated_column_of(const vsql::Expr& expr, const NameKeySet& qualifiers,
                                         const AggregateRegistry& registry) {
    UnaggregatedColumnSearch walk(registry, false);
    walk.qualifiers = &qualifiers;
    walk.traverse(expr);
    return walk.found;
}

bool is_count_distinct_range_comparison(const vsql::Expr& expr) {
    const std::optional<CountDistinctThreshold> t = count_distinct_threshold(expr);
    return t && (t->bound == CountDistinctThreshold::Bound::AtLeast || t->bound == CountDistinctThreshold::Bound::AtMost);
}

bool is_not_unique_comparison(const vsql::Expr& expr) {
    const std::optional<CountDistinctThreshold> t = count_distinct_threshold(expr);
    return t && t->bound == CountDistinctThreshold::Bound::AnyBut && t->count == 1;
}

namespace {

// A scalar subquery of the expression over the source (a name as
// collect_aggregate_sources gives it). The table of `read` is read by the
// statement's name of it, aliased as the source, unless that name is the
// source's own bare name.
vsql::ExprPtr source_subquery(vsql::ExprPtr expr, const std::string& source, const WrapRead* read) {
    // Without a named read, the source's own name is all there is to select from.
    if (read == nullptr || read->table == nullptr || read->table->name.parts.empty()) {
        return scalar_subquery(std::move(expr), source);
    }
    const std::string own = ascii_lower(trim_unicode_white_space(read->source));
    // The alias built below is one plain identifier, so a source such as `public.orders` falls
    // back to its name alone. So does a predicate over another source than the one this read
    // stands for (`own != source`).
    const bool plain_source = !own.empty() && std::all_of(own.begin(), own.end(), [](char c) {
        return (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') || c == '_';
    });
    if (!plain_source || own != source) return scalar_subquery(std::move(expr), source);
    const vsql::NamedTable& read_table = *read->table;
    const vsql::ObjectName& name = read_table.name;
    // If the statement already reads the table by this bare, unquoted name and without modifiers,
    // an alias would add nothing.
    const bool as_read = !read_table.only && !read_table.children_star && !read_table.final;
    if (as_read && name.parts.size() == 1 && name.parts.front().quote == vsql::QuoteStyle::None &&
        name.parts.front().value == own) {
        return scalar_subquery(std::move(expr), source);
    }
    // A read of `sales.orders` gives `FROM sales.orders AS orders`, so that `orders.amount`
    // resolves to the statement's table. The modifiers are copied because the aggregate must cover
    // the rows the read takes; the read's own alias is not carried over.
    auto table = std::make_unique<vsql::NamedTable>();
    table->name = name;
    table->only = read_table.only;
    table->children_star = read_table.children_star;
    table->final = read_table.final;
    table->alias = vsql::TableAlias(sql_ident(own), {});
    return scalar_subquery(std::move(expr), std::move(table));
}

}  // namespace

// Conjuncts may each read a different source, so an AND is split. An OR that reaches this point is
// not: it has to read a single source as a whole.
Result<vsql::ExprPtr> check_multi_source_aggregates(vsql::ExprPtr predicate, const std::vector<std::string>& sources,
                                                    const WrapRead* read) {
    if (auto* binary = predicate->as<vsql::BinaryExpr>(); binary && binary->left && binary->right) {
        if (binary->op == vsql::BinaryOperator::And) {
            Result<vsql::ExprPtr> left = check_multi_source_aggregates(std::move(binary->left), sources, read);
            if (!left) return left;
            Result<vsql::ExprPtr> right = check_multi_source_aggregates(std::move(binary->right), sources, read);
            if (!right) return right;
            return and_conjuncts(std::move(left).value(), std::move(right).value());
        }
        if (vsql::is_comparison(binary->op)) {
            // `sum(orders.a) > sum(items.b)` finds {orders} and {items} and becomes `(SELECT
            // sum(orders.a) FROM orders) > (SELECT sum(items.b) FROM items)`. If both sides read
            // the same source, one subquery holds the whole comparison. A side without a source,
            // as in `sum(orders.a) > 5`, leaves the operands unmoved for the test of the whole
            // predicate below.
            const std::vector<std::string> left = collect_aggregate_sources(*binary->left, sources);
            const std::vector<std::string> right = collect_aggregate_sources(*binary->right, sources);
            if (left.size() == 1 && right.size() == 1) {
                if (left.front() == right.front()) return source_subquery(std::move(predicate), left.front(), read);
                return binary_op(source_subquery(std::move(binary->left), left.front(), read), binary->op,
                                 source_subquery(std::move(binary->right), right.front(), read));
            }
        }
    }
    const std::vector<std::string> found = collect_aggregate_sources(*predicate, sources);
    if (found.size() == 1) return source_subquery(std::move(predicate), found.front(), read);
    // A predicate that names no source, such as `count(*) > 3`, can be tied to a table only when
    // the policy has exactly one.
    if (found.empty() && sources.size() == 1) return source_subquery(std::move(predicate), sources.front(), read);
    return make_err(
        unsupported_statement_error("non-distributive multi-source aggregate predicate requires Partial-Push"));
}

// The order of the steps matters: per-row form first, then non-distributive aggregates, then the
// stored form, then what is left. Each step relies on the earlier ones having returned.
Result<vsql::ExprPtr> push_policy_constraint(vsql::ExprPtr constraint, const std::vector<std::string>& sources,
                                             const RewriteContext& context, const NameMap& qualifier_map,
                                             bool already_inlined, const WrapRead* read) {
    const AggregateRegistry& registry = context.aggregate_registry;
    // Each operand is decided on its own, so an OR may pair a per-row test with a subquery. The
    // first refusal, left before right, refuses the whole constraint.
    if (auto* binary = constraint->as<vsql::BinaryExpr>();
        binary && binary->left && binary->right &&
        (binary->op == vsql::BinaryOperator::And || binary->op == vsql::BinaryOperator::Or)) {
        Result<vsql::ExprPtr> left =
            push_policy_constraint(std::move(binary->left), sources, context, qualifier_map, already_inlined, read);
        if (!left) return left;
        Result<vsql::ExprPtr> right =
            push_policy_constraint(std::move(binary->right), sources, context, qualifier_map, already_inlined, read);
        if (!right) return right;
        // Only the operands were moved out; the node and its operator are still owned by
        // `constraint` and readable.
        if (binary->op == vsql::BinaryOperator::And) {
            return and_conjuncts(std::move(left).value(), std::move(right).value());
        }
        return binary_op(std::move(left).value(), vsql::BinaryOperator::Or, std::move(right).value());
    }

    // Per row: every aggregate call has a per-row form. Inlining changes
    // calls only, so without one the constraint is its own inlined form.
    // Requalifying under a map of one name twice is requalifying once, and
    // the caller has requalified the constraint.
    if (!already_inlined && !is_count_comparison(*constraint)) {
        if (!calls_function_outside_subqueries(*constraint)) {
            // No call outside its subqueries is no aggregate call either:
            // the search for those reads the same expressions.
            if (qualifier_map.size() != 1) requalify_columns(constraint, qualifier_map);
            return constraint;
        } else {
            // Inlined on a clone, because a single aggregate left without a per-row form means the
            // original has to be handled whole below.
            vsql::ExprPtr inlined = inline_policy_aggregates(vsql::clone(*constraint), registry);
            if (!has_aggregate(*inlined, registry)) {
                requalify_columns(inlined, qualifier_map);
                return inlined;
            }
        }
    }

    // Subqueries are built only when the context has no sink table and there is a source to read
    // from.
    const bool scoped = !context.sink_table && !sources.empty();
    auto wrap = [&](vsql::ExprPtr predicate) -> Result<vsql::ExprPtr> {
        // With `orders` mapped to `o`, `sum(o.amount)` turns back into `sum(orders.amount)`:
        // sources are matched by table name, and the subquery's FROM does not define `o`.
        requalify_columns(predicate, invert_identifier_map(qualifier_map));
        return check_multi_source_aggregates(std::move(predicate), sources, read);
    };

    std::vector<AggregateDiagnostic> diagnostics;
    collect_aggregate_diagnostics(*constraint, registry, diagnostics);
    // Passed as a copy, since the refusal below still needs the diagnostics intact.
    const std::vector<std::string> names = non_distributive_aggregate_names(diagnostics);
    if (!names.empty()) {
        // In `median(o.x) > o.y` the loose column has no single value beside the aggregate in a
        // one-row subquery, so the part is refused instead of wrapped.
        if (!scoped || has_unaggregated_column(*constraint, false, registry)) {
            return make_err(partial_push_refusal(non_distributive_aggregate_calls(std::move(diagnostics))));
        }
        const bool scannable = std::all_of(names.begin(), names.end(), [&](const std::string& name) {
            return is_scan_transformable_aggregate(registry, name);
        });
        // The part goes out without a subquery only if every named aggregate is scan-transformable
        // and the inlined clone holds no aggregate; otherwise the whole part is wrapped.
        if (scannable) {
            vsql::ExprPtr inlined = inline_policy_aggregates(vsql::clone(*constraint), registry);
            if (!has_aggregate(*inlined, registry)) {
                requalify_columns(inlined, invert_identifier_map(qualifier_map));
                return inlined;
            }
        }
        return wrap(std::move(constraint));
    }

    // A stored per-row form is not inlined a second time. It is wrapped only if it still
    // aggregates and has no column outside the aggregates.
    if (already_inlined) {
        if (!scoped || has_unaggregated_column(*constraint, false, registry) || !has_aggregate(*constraint, registry)) {
            return constraint;
        }
        return wrap(std::move(constraint));
    }
    // A distinct-count range is inlined even where a subquery could be built for it.
    if (!scoped || has_unaggregated_column(*constraint, false, registry) || !has_aggregate(*constraint, registry) ||
        is_count_distinct_range_comparison(*constraint)) {
        return inline_policy_aggregates(std::move(constraint), registry);
    }
    // Reached only by a scoped part with no loose column, so `count(DISTINCT o.x) <> 1` becomes
    // FALSE here, while without a scope it is inlined above.
    if (is_not_unique_comparison(*constraint)) return bool_literal(false);
    return wrap(std::move(constraint));
}

}  // namespace quorvel
