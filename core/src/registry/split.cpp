/*
 * Breaks a policy constraint into parts that each concern one source. The constraint is cloned,
 * its AND tree flattened into conjuncts, and each conjunct assigned to a source by the qualifiers
 * of its column references; the conjuncts of a source are then joined again with AND. One conjunct
 * that cannot be assigned makes the whole split fail, so a partial split is not returned.
 */
#include "registry/split.h"

#include <algorithm>

#include "base/errors.h"
#include "catalog/constraints.h"
#include "sql/expr_helpers.h"
#include "sql/parsing.h"
#include "sql/walk_rules.h"
#include "vsql/printer.h"
#include "vsql/tree.h"
#include "sql/tree_names.h"

namespace quorvel {

namespace {

using vsql::Expr;
using vsql::ExprKind;
using vsql::Walk;

// The sources that qualify column references of a constraint.
struct SourceReferences : vsql::Visitor<SourceReferences, SourceReferenceForms> {
    // Borrowed pointers without a usable default: both must be set before traverse.
    const NameKeySet* sources = nullptr;
    NameKeySet* found = nullptr;

    Walk visit_compound_identifier(const vsql::CompoundIdentifier& e) {
        if (auto first = column_qualifier_key(e)) {
            // Inserts the key held by sources, not the one just normalised, so the result shares
            // the policy's texts.
            if (auto it = sources->find(*first); it != sources->end()) found->insert(*it);
        }
        return Walk::Continue;
    }
};

NameKeySet source_set(const std::vector<NameKey>& sources) { return NameKeySet(sources.begin(), sources.end()); }

}  // namespace

std::optional<NameKey> column_qualifier_key(const Expr& e) {
    const auto* id = e.as<vsql::CompoundIdentifier>();
    if (id == nullptr || id->parts.size() < 2) return std::nullopt;
    // Only the first part counts: orders.amount yields orders, but main.orders.amount yields main.
    return normalized_identifier_key(ident_text(id->parts.front()));
}

SourceConstraints clone_source_constraints(const SourceConstraints& parts) {
    SourceConstraints copy;
    copy.reserve(parts.size());
    for (const SourceConstraint& part : parts) {
        // A null constraint is kept as null, since cloning would dereference it.
        copy.push_back({part.source, part.constraint ? vsql::clone(*part.constraint) : nullptr});
    }
    return copy;
}

void expr_table_references(const Expr& expr, const NameKeySet& sources, NameKeySet& found) {
    SourceReferences walk;
    walk.sources = &sources;
    walk.found = &found;
    walk.traverse(expr);
}

std::vector<vsql::ExprPtr> flatten_conjuncts(vsql::ExprPtr expr) {
    std::vector<vsql::ExprPtr> out;
    std::vector<vsql::ExprPtr> pending;
    pending.push_back(std::move(expr));
    while (!pending.empty()) {
        vsql::ExprPtr e = std::move(pending.back());
        pending.pop_back();
        if (auto* nested = e->as<vsql::NestedExpr>(); nested != nullptr && nested->inner) {
            pending.push_back(std::move(nested->inner));
            continue;
        }
        if (auto* b = e->as<vsql::BinaryExpr>();
            b != nullptr && b->op == vsql::BinaryOperator::And && b->left && b->right) {
            // The stack pops last in, first out, so pushing right before left keeps the written
            // order: (a AND (b AND c)) AND d comes out as a, b, c, d. Parentheses around a
            // conjunct such as (x OR y) are gone by then, which matters when it is joined again.
            pending.push_back(std::move(b->right));
            pending.push_back(std::move(b->left));
            continue;
        }
        out.push_back(std::move(e));
    }
    return out;
}

vsql::ExprPtr fold_conjuncts(vsql::ExprPtr first, std::vector<vsql::ExprPtr> rest) {
    if (rest.empty()) return first;
    vsql::ExprPtr folded = std::move(first);
    for (vsql::ExprPtr& next : rest) folded = and_expr(std::move(folded), std::move(next));
    return folded;
}

std::variant<vsql::ExprPtr, std::string> parse_policy_constraint(std::string_view text) {
    Result<vsql::ExprPtr> parsed = parse_constraint_expression(text);
    if (!parsed) return display_rewrite_error(parsed.error());
    return std::move(parsed).value();
}

std::vector<NameKey> split_policy_sources(const Expr& constraint, const std::vector<NameKey>& sources) {
    NameKeySet found;
    expr_table_references(constraint, source_set(sources), found);
    std::vector<NameKey> named(found.begin(), found.end());
    // The set has no order to rely on; sorting makes the result deterministic.
    std::sort(named.begin(), named.end());
    return named;
}

std::optional<SourceConstraints> split_policy_constraint(const Expr& constraint, const std::vector<NameKey>& sources) {
    if (sources.size() < 2) return std::nullopt;
    const NameKeySet set = source_set(sources);
    NameKeyMap<std::vector<vsql::ExprPtr>> groups;
    for (vsql::ExprPtr& conjunct : flatten_conjuncts(vsql::clone(constraint))) {
        NameKeySet named;
        expr_table_references(*conjunct, set, named);
        // With sources a and b, a.x = b.x names two and an unqualified x > 1 names none; either
        // ends the split.
        if (named.size() != 1) return std::nullopt;
        groups[*named.begin()].push_back(std::move(conjunct));
    }
    SourceConstraints parts;
    for (const NameKey& source : sources) {
        auto it = groups.find(source);
        // A source without conjuncts gets no part, so parts can be shorter than sources and must
        // not be matched to them by position.
        if (it == groups.end()) continue;
        std::vector<vsql::ExprPtr> group = std::move(it->second);
        // Erasing the group means a source listed twice still yields one part.
        groups.erase(it);
        vsql::ExprPtr first = std::move(group.front());
        group.erase(group.begin());
        parts.push_back({source, fold_conjuncts(std::move(first), std::move(group))});
    }
    return parts;
}

}  // namespace quorvel
