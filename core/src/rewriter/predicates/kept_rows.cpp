/*
 * Wraps a kill check in `(check) OR (c1) IS NOT TRUE OR ...` and later takes that form apart
 * again. dropping_conditions picks and copies the conditions for both directions. The builders
 * append its list to the check, while the removers rebuild the list from the SELECT and compare it
 * term by term. Removal therefore works only while the SELECT's conditions, and the order they are
 * listed in, are as they were when the check was built.
 */
#include "rewriter/predicates/kept_rows.h"

#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "base/on_fail.h"
#include "base/text_util.h"
#include "rewriter/actions/resolution_rewrites.h"
#include "rewriter/predicates/helpers.h"
#include "sql/builders.h"
#include "sql/expr_helpers.h"
#include "vsql/tree.h"
#include "vsql/visitor.h"

namespace quorvel {

namespace {

// A copy of a condition, its subqueries' kill wraps read as the SELECTs
// they wrap and their kill calls as true (without their checks): where no
// row those subqueries read fails, it has the value of the condition, and
// it stays the size of the condition as written, however deep the wraps
// nest.
struct UncheckedCopy : vsql::MutatingVisitor<UncheckedCopy, vsql::EveryChild> {
    // Puts the query of the wrap's single CTE in place of the wrap's own subquery. Continue then
    // leads the walk into the query just put there, so wraps nested inside it are opened too. A
    // wrap of another shape keeps its form.
    vsql::Walk enter_relation(vsql::RelationPtr& slot) {
        if (!is_marked_wrap(slot.get(), WrapMark::Kill)) return vsql::Walk::Continue;
        auto* wrap = slot->as<vsql::DerivedTable>();
        if (!wrap->subquery || !wrap->subquery->with || wrap->subquery->with->ctes.size() != 1 ||
            !wrap->subquery->with->ctes[0].query) {
            return vsql::Walk::Continue;
        }
        // Read while the wrap is still whole, as the next line moves the CTE's query out of it.
        const std::optional<std::string> pass = wrap_pass_column(*wrap);
        vsql::QueryPtr checked = std::move(wrap->subquery->with->ctes[0].query);
        if (auto* select = checked->body ? checked->body->as<vsql::Select>() : nullptr; select && pass) {
            std::erase_if(select->projection, [&](const vsql::SelectItem& item) {
                return item.alias && item.alias->value == *pass;
            });
        }
        wrap->subquery = std::move(checked);
        return vsql::Walk::Continue;
    }
    // A check made where a table is read passes the rows.
    vsql::Walk enter_expr(vsql::ExprPtr& slot) {
        const auto* call = slot ? slot->as<vsql::FunctionCall>() : nullptr;
        // Only the last part of the name counts, in lower case, so a qualified or differently
        // cased call matches too.
        if (call == nullptr || call->name.parts.empty() || ascii_lower(call->name.parts.back().value) != "quorvel_kill") {
            return vsql::Walk::Continue;
        }
        slot = bool_literal(true);
        return vsql::Walk::Skip;
    }
};

// The walk starts at the slot of the copy itself, so a condition that is nothing but a kill call
// becomes TRUE as well.
vsql::ExprPtr unchecked_copy(const vsql::Expr& condition) {
    vsql::ExprPtr copy = vsql::clone(condition);
    UncheckedCopy unchecked;
    unchecked.traverse_expr(copy);
    return copy;
}

// Whether a condition calls a function whose value or effect a second
// evaluation would not repeat: a volatile one, a UI review, a kill (one the
// copy above leaves: none).
struct DrawsAnew : vsql::Visitor<DrawsAnew, vsql::EveryChild> {
    bool found = false;
    vsql::Walk visit_function_call(const vsql::FunctionCall& call) {
        const std::string name = call.name.parts.empty() ? std::string() : ascii_lower(call.name.parts.back().value);
        if (!is_volatile_call(call) && name != "address_violating_rows" && name != "quorvel_ui_approve" &&
            name != "quorvel_kill") {
            return vsql::Walk::Continue;
        }
        found = true;
        return vsql::Walk::Stop;
    }
};

}  // namespace

namespace {

// `(condition) IS NOT TRUE` for each condition of the SELECT's WHERE (or
// HAVING) that kept_rows_check reads again.
std::vector<vsql::ExprPtr> dropping_conditions(const vsql::Select& select, bool over_groups, bool every_condition) {
    std::vector<vsql::ExprPtr> dropping;
    const vsql::ExprPtr& kept = over_groups ? select.having : select.where;
    if (!kept) return dropping;
    // A row is dropped as soon as one conjunct is not true, so each gets its own OR term, and
    // leaving one out does not lose the others.
    for (const vsql::Expr* part : conjunct_parts(*kept)) {
        // For `a > 1 AND EXISTS (...)` in a WHERE, only the EXISTS is taken unless every_condition
        // is set; a HAVING gives all its conjuncts.
        if (!over_groups && !every_condition && !reads_a_query(*part)) continue;
        vsql::ExprPtr copy = unchecked_copy(*part);
        // Looks at the copy, where kill calls are already TRUE; on the condition as written, a
        // wrapped subquery's kill call would rule it out.
        DrawsAnew draws;
        draws.traverse(*copy);
        if (draws.found) continue;
        auto dropped = std::make_unique<vsql::IsExpr>();
        // Without the parentheses `NOT a` would read as `NOT (a IS NOT TRUE)`.
        auto nested = std::make_unique<vsql::NestedExpr>();
        nested->inner = std::move(copy);
        dropped->operand = std::move(nested);
        // True for FALSE and for NULL, the two results on which WHERE and HAVING drop a row; a
        // plain NOT would leave NULL as NULL.
        dropped->test = vsql::IsKind::NotTrue;
        dropping.push_back(std::move(dropped));
    }
    return dropping;
}

}  // namespace

vsql::ExprPtr kept_rows_check(vsql::ExprPtr check, const vsql::Select& select, bool over_groups,
                              bool every_condition) {
    std::vector<vsql::ExprPtr> dropping = dropping_conditions(select, over_groups, every_condition);
    if (dropping.empty()) return check;
    // These parentheses mark where the check ends: peeled_check looks for them once the OR terms
    // are gone.
    auto grouped = std::make_unique<vsql::NestedExpr>();
    grouped->inner = std::move(check);
    vsql::ExprPtr out = std::move(grouped);
    // Nests to the left: d1 and d2 give `((check) OR d1) OR d2`, the shape peeled_check walks
    // down.
    for (vsql::ExprPtr& dropped : dropping) out = binary_op(std::move(out), vsql::BinaryOperator::Or, std::move(dropped));
    return out;
}

namespace {

// The check inside `checked` = `(check) OR d1 OR ... OR dn`, where d1..dn
// are `dropping`; null where `checked` is not of that form.
vsql::ExprPtr peeled_check(const vsql::Expr& checked, const std::vector<vsql::ExprPtr>& dropping) {
    // With no terms the loop below would accept any parenthesised expression as a match.
    if (dropping.empty()) return nullptr;
    const vsql::Expr* at = &checked;
    // The last term is outermost, so for two terms i is 1, then 0, stepping to the left operand
    // each time.
    for (std::size_t i = dropping.size(); i-- > 0;) {
        const auto* either = at->as<vsql::BinaryExpr>();
        if (either == nullptr || either->op != vsql::BinaryOperator::Or || !either->left || !either->right ||
            !vsql::equal(*either->right, *dropping[i])) {
            return nullptr;
        }
        at = either->left.get();
    }
    const auto* grouped = at->as<vsql::NestedExpr>();
    if (grouped == nullptr || !grouped->inner) return nullptr;
    return vsql::clone(*grouped->inner);
}

}  // namespace

// Edits each part of the AND in its own slot, so one that does not match leaves its neighbours
// free to change.
void drop_kept_rows_copies(vsql::ExprPtr& pass, const vsql::Select& select) {
    if (!pass) return;
    if (auto* both = pass->as<vsql::BinaryExpr>(); both && both->op == vsql::BinaryOperator::And) {
        drop_kept_rows_copies(both->left, select);
        drop_kept_rows_copies(both->right, select);
        return;
    }
    const vsql::Expr* part = pass.get();
    if (const auto* grouped = part->as<vsql::NestedExpr>(); grouped && grouped->inner) part = grouped->inner.get();
    for (const bool over_groups : {false, true}) {
        // peeled_check returns a clone, so the assignment to pass below may free the tree that
        // part points into.
        if (vsql::ExprPtr check = peeled_check(*part, dropping_conditions(select, over_groups, false))) {
            auto grouped = std::make_unique<vsql::NestedExpr>();
            grouped->inner = std::move(check);
            pass = std::move(grouped);
            return;
        }
    }
}

// All or nothing, unlike drop_kept_rows_copies: one part that does not match makes the whole
// result null, and pass itself is never changed.
vsql::ExprPtr pass_without_having_copies(const vsql::Expr& pass, const vsql::Select& select) {
    if (const auto* both = pass.as<vsql::BinaryExpr>(); both && both->op == vsql::BinaryOperator::And) {
        vsql::ExprPtr left = both->left ? pass_without_having_copies(*both->left, select) : nullptr;
        vsql::ExprPtr right = left && both->right ? pass_without_having_copies(*both->right, select) : nullptr;
        return right ? binary_op(std::move(left), vsql::BinaryOperator::And, std::move(right)) : nullptr;
    }
    const vsql::Expr* part = &pass;
    if (const auto* grouped = part->as<vsql::NestedExpr>(); grouped && grouped->inner) part = grouped->inner.get();
    vsql::ExprPtr check = peeled_check(*part, dropping_conditions(select, true, false));
    if (!check) return nullptr;
    auto grouped = std::make_unique<vsql::NestedExpr>();
    grouped->inner = std::move(check);
    return grouped;
}

vsql::ExprPtr kept_rows_kill_guard(vsql::ExprPtr check, const vsql::Select& select, bool over_groups,
                                   bool every_condition) {
    std::vector<vsql::ExprPtr> dropping = dropping_conditions(select, over_groups, every_condition);
    if (dropping.empty()) return build_kill_call(std::move(check));
    auto guard = std::make_unique<vsql::CaseExpr>();
    guard->whens.reserve(dropping.size());
    // The first WHEN that holds ends the CASE. For a row failing the check with c1 true and c2
    // NULL, the first WHEN is false, the second gives TRUE, and the kill call in ELSE is not
    // reached.
    for (vsql::ExprPtr& dropped : dropping) guard->whens.push_back(vsql::WhenClause{std::move(dropped), bool_literal(true)});
    guard->else_result = function_call(std::string(kill_function_name), {});
    return binary_op(std::move(check), vsql::BinaryOperator::Or, std::move(guard));
}

}  // namespace quorvel
