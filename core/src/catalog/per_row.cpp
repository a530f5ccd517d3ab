/*
 * Rewrites aggregate calls into expressions over a single row and splits averages into a sum
 * divided by a count. Each call is classified by its printed name and its registry entry, which
 * yields a replacement, an aggregate to leave alone, or no aggregate at all. Two mutating walks
 * apply this across a tree and track the position of every expression they enter, so that
 * replacements get parentheses where needed. A separate read-only walk goes through the AND terms
 * of a constraint and accepts it only if each term carries over from groups of rows to their
 * union.
 */
#include "catalog/per_row.h"

#include <algorithm>
#include <limits>
#include <optional>
#include <string>
#include <vector>

#include "catalog/aggregates.h"
#include "catalog/thresholds.h"
#include "sql/builders.h"
#include "sql/walk_rules.h"
#include "sql/statement_analysis.h"
#include "base/text_util.h"
#include "vsql/operators.h"
#include "vsql/printer.h"
#include "vsql/tree.h"
#include "vsql/visitor.h"

namespace quorvel {

namespace {

using vsql::BinaryOperator;
using vsql::Expr;
using vsql::ExprKind;
using vsql::ExprPtr;
using vsql::FunctionCall;
using vsql::Walk;

// ---------------------------------------------------------------------------
// Grouping: the SQL toolkit's rule, so that a replacement keeps its grouping
// where it stands.

using Position = vsql::OperandPosition;

// Keeps the meaning when a replacement binds more loosely than what it replaces: in 2 / avg(x) the
// new division has to stand as 2 / (sum(x) / count(x)).
ExprPtr wrap_for(Position position, ExprPtr operand) {
    if (!vsql::needs_parentheses(*operand, position)) return operand;
    auto nested = std::make_unique<vsql::NestedExpr>();
    nested->inner = std::move(operand);
    return nested;
}

// ---------------------------------------------------------------------------
// Calls

std::string printed_name(const FunctionCall& call) { return ascii_lower(vsql::to_sql(call.name)); }

// Null for an empty argument list, for another argument form and for a wildcard, so count(*) has
// no first argument here. The pointer belongs to the call and must be cloned before the call is
// replaced.
const Expr* first_argument(const FunctionCall& call) {
    if (call.args_kind != vsql::FunctionArgs::List || call.args.empty()) return nullptr;
    const ExprPtr& value = call.args.front().value;
    if (!value || value->kind == ExprKind::Wildcard) return nullptr;
    return value.get();
}

ExprPtr null_literal() { return std::make_unique<vsql::Literal>(); }

// The operand is wrapped for the strength of IS, so a OR b becomes (a OR b) IS NOT NULL.
ExprPtr not_null_test(ExprPtr operand) { return is_not_null(wrap_for({vsql::kIsStrength, vsql::kIsStrength}, std::move(operand))); }

// count and its kin over one row: 1 for a row, 0 when an argument is NULL.
ExprPtr per_row_count(const FunctionCall& call) {
    std::vector<ExprPtr> tests;
    if (call.args_kind == vsql::FunctionArgs::List) {
        // All arguments must be non-NULL for the row to count: count(a, b) becomes CASE WHEN a IS
        // NOT NULL AND b IS NOT NULL THEN 1 ELSE 0 END. A wildcard settles the answer as 1 at
        // once.
        for (const vsql::FunctionArg& arg : call.args) {
            if (!arg.value || arg.value->kind == ExprKind::Wildcard) return number_literal(1);
            tests.push_back(not_null_test(vsql::clone(*arg.value)));
        }
    }
    // A count without arguments counts the row itself.
    if (tests.empty()) return number_literal(1);
    return case_when(and_all(std::move(tests)), number_literal(1), number_literal(0));
}

ExprPtr per_row_count_if(const FunctionCall& call) {
    const Expr* cond = first_argument(call);
    if (cond == nullptr) return number_literal(0);
    // A condition that is NULL falls to the ELSE branch and gives 0, as a false one does.
    return case_when(vsql::clone(*cond), number_literal(1), number_literal(0));
}

ExprPtr per_row_array(const FunctionCall& call) {
    const Expr* x = first_argument(call);
    // Without a usable argument the array still has one element, a NULL.
    return array_of(x ? vsql::clone(*x) : null_literal());
}

enum class Family { Average, Count, CountIf, Array, None };

// Compares bytes, so the name must already be lower-cased, as printed_name returns it. A name
// printed with quotes or a qualifier does not equal these words and needs the registry to be
// recognised.
Family family_of(std::string_view name) {
    if (name == "avg" || name == "mean") return Family::Average;
    if (is_count_like_name(name)) return Family::Count;
    if (name == "countif" || name == "count_if") return Family::CountIf;
    if (name == "array_agg" || name == "list") return Family::Array;
    return Family::None;
}

// FILTER is allowed here, unlike in has_row_form, because the split copies it onto both halves. A
// window, an ordering or a limit has no such copy and keeps the average whole.
bool decomposable(const FunctionCall& call) {
    return call.over == vsql::OverKind::None && !call.has_within_group && call.order_by.empty() && !call.limit;
}

// FILTER, OVER and WITHIN GROUP change what a call computes over one row.
bool has_row_form(const FunctionCall& call) {
    return !call.filter && call.over == vsql::OverKind::None && !call.has_within_group;
}

// The scale factor 1.0 that turns an integer sum into a decimal.
ExprPtr decimal_one() {
    auto one = std::make_unique<vsql::Literal>();
    one->literal_kind = vsql::LiteralKind::Number;
    one->value = "1.0";
    return one;
}

// Builds both halves from clones, leaving the call untouched: avg(DISTINCT x) FILTER (WHERE p)
// becomes sum(DISTINCT x) FILTER (WHERE p) / count(DISTINCT x) FILTER (WHERE p). DISTINCT and
// FILTER must go to both, or the two would cover different rows.
ExprPtr average_decomposition(const FunctionCall& call, AverageDivision division = AverageDivision::Exact) {
    const Expr* x = first_argument(call);
    auto sum = function_call("sum", {});
    auto count = function_call("count", {});
    for (auto* part : {static_cast<FunctionCall*>(sum.get()), static_cast<FunctionCall*>(count.get())}) {
        vsql::FunctionArg arg;
        arg.value = x ? vsql::clone(*x) : null_literal();
        part->args.push_back(std::move(arg));
        part->distinct = call.distinct;
        part->all = call.all;
        if (call.filter) part->filter = vsql::clone(*call.filter);
    }
    // Scaling waits until the loop is done, since the loop treats `sum` as a bare call and this
    // wraps it in a multiplication.
    if (division == AverageDivision::ScaleSum) sum = binary_op(std::move(sum), BinaryOperator::Multiply, decimal_one());
    return binary_op(std::move(sum), BinaryOperator::Divide, std::move(count));
}

// The outcome also steers the walk: KeptAggregate leaves the arguments alone, while NotAggregate
// lets the search go on inside them.
enum class CallOutcome { Replaced, KeptAggregate, NotAggregate };

struct CallRewrite {
    CallOutcome outcome = CallOutcome::NotAggregate;
    ExprPtr replacement;
};

CallRewrite replaced(ExprPtr e) { return {CallOutcome::Replaced, std::move(e)}; }

// Decides one call, without looking into its arguments. Averages come first and by name alone, and
// they become a sum over a count rather than a per-row value. Other calls must be aggregates by
// name or by registry, then have a row form, and then take the form of their family, or else their
// first argument if their classification allows it.
CallRewrite per_row_of_call(const FunctionCall& call, const AggregateRegistry& registry) {
    const std::string n = printed_name(call);
    Family family = family_of(n);
    if (family == Family::Average) {
        if (!decomposable(call)) return {CallOutcome::KeptAggregate, nullptr};
        return replaced(average_decomposition(call));
    }
    const AggregateFunctionEntry* entry = lookup_aggregate(registry, n);
    const bool aggregate = family != Family::None || is_aggregate_call(registry, call);
    if (!aggregate) return {};
    if (!has_row_form(call)) return {CallOutcome::KeptAggregate, nullptr};
    // A qualified or quoted name reached through the registry takes the form
    // of the function the entry stands for.
    if (family == Family::None && entry != nullptr && family_of(entry->name) != Family::Average) {
        family = family_of(entry->name);
    }
    switch (family) {
        case Family::Count: return replaced(per_row_count(call));
        case Family::CountIf: return replaced(per_row_count_if(call));
        case Family::Array: return replaced(per_row_array(call));
        default: break;
    }
    const Expr* x = first_argument(call);
    if (entry != nullptr && entry->classification == AggregateClassification::DistributiveInline) {
        // The first argument stands for the whole call; further arguments are dropped.
        if (x != nullptr) return replaced(vsql::clone(*x));
        return {CallOutcome::KeptAggregate, nullptr};
    }
    // Of the classifications, only DecomposableInline fails this test, as DistributiveInline has
    // already returned. A call that is an aggregate without an entry of its own passes too.
    const bool scan_entry = entry == nullptr || entry->classification == AggregateClassification::ScanTransformable ||
                            entry->classification == AggregateClassification::NonDistributive ||
                            entry->classification == AggregateClassification::UnknownCustom;
    // The classification alone is not enough: the name must also have a scan form in the registry.
    if (scan_entry && is_scan_transformable_aggregate(registry, n) && x != nullptr) return replaced(vsql::clone(*x));
    return {CallOutcome::KeptAggregate, nullptr};
}

// ---------------------------------------------------------------------------
// Walks

// A mutating walk that knows the position of every expression it enters, so
// that replacements can be parenthesised where they stand. The walk rule
// decides which children are entered.
template <class Derived, class Rule>
struct SlotRewriter : vsql::MutatingVisitor<Derived, Rule> {
    struct Frame {
        const Expr* node;
        Position position;
    };
    // One frame for each expression being visited, outermost first; the last is the parent of the
    // next one entered.
    std::vector<Frame> frames;

    // The position is worked out from the old child before rewrite may put another node in the
    // slot. The root has no parent and keeps the default position.
    Walk enter_expr(ExprPtr& slot) {
        Position position;
        if (!frames.empty()) {
            const Frame& parent = frames.back();
            position = vsql::operand_position(*parent.node, slot.get(), parent.position.follower);
        }
        const Walk walk = static_cast<Derived&>(*this).rewrite(slot, position);
        // Pushed after the rewrite, so that the frame names the node now in the slot; the earlier
        // one may have been destroyed. It is pushed whatever the walk answers, because leave_expr
        // pops one each time.
        frames.push_back({slot.get(), position});
        return walk;
    }
    void leave_expr(ExprPtr&) { frames.pop_back(); }

    // The assignment destroys the old node, so pointers into it end here; the replacement must be
    // built from clones beforehand.
    static void place(ExprPtr& slot, ExprPtr replacement, Position position) {
        slot = wrap_for(position, std::move(replacement));
    }
};

bool is_average_call(const Expr& e) {
    const auto* call = e.as<FunctionCall>();
    return call != nullptr && family_of(printed_name(*call)) == Family::Average;
}

// Splits averages wherever AverageForms leads. It goes by name and needs no registry, and
// `decomposed` records whether at least one average was split.
struct AverageDecomposer : SlotRewriter<AverageDecomposer, AverageForms> {
    AverageDivision division = AverageDivision::Exact;
    bool decomposed = false;

    Walk rewrite(ExprPtr& slot, Position position) {
        const auto* call = slot->as<FunctionCall>();
        if (call == nullptr || !is_average_call(*call)) return Walk::Continue;
        if (!decomposable(*call)) return Walk::Skip;  // an average over a window or an ordered set stays whole
        place(slot, average_decomposition(*call, division), position);
        decomposed = true;
        return Walk::Replaced;
    }
};

// Every expression form outside subqueries (ScopeExpressions).
struct AggregateInliner : SlotRewriter<AggregateInliner, ScopeExpressions> {
    const AggregateRegistry* registry = nullptr;

    Walk rewrite(ExprPtr& slot, Position position) {
        // Tested at the division, before its operands are entered. Taken alone, the count in
        // sum(x) / count(x) would turn into CASE WHEN x IS NOT NULL THEN 1 ELSE 0 END and the
        // average would be lost.
        if (const auto* b = slot->as<vsql::BinaryExpr>()) {
            // A sum divided by the count of the same argument stays an average.
            if (b->op == BinaryOperator::Divide && b->left && b->right && is_sum_count_pair(*b->left, *b->right)) {
                return Walk::Skip;
            }
            return Walk::Continue;
        }
        const auto* call = slot->as<FunctionCall>();
        if (call == nullptr) return Walk::Continue;
        CallRewrite r = per_row_of_call(*call, *registry);
        switch (r.outcome) {
            case CallOutcome::Replaced: place(slot, std::move(r.replacement), position); return Walk::Replaced;
            // A call left unchanged keeps its arguments as they are.
            case CallOutcome::KeptAggregate: return Walk::Skip;
            case CallOutcome::NotAggregate: return Walk::Continue;
        }
        return Walk::Continue;
    }
};

// Matches count(DISTINCT x) = 1 with the call on the left and the literal on the right. `x` is set
// only once the shape fits, and it points into `e`.
bool is_count_distinct_equals_one(const Expr& e, const Expr*& x) {
    const auto* b = e.as<vsql::BinaryExpr>();
    if (b == nullptr || b->op != BinaryOperator::Eq || !b->left || !b->right) return false;
    const auto* call = b->left->as<FunctionCall>();
    const auto* one = b->right->as<vsql::Literal>();
    if (call == nullptr || one == nullptr || !call->distinct || printed_name(*call) != "count") return false;
    if (vsql::to_sql(*one) != "1") return false;
    x = first_argument(*call);
    return x != nullptr;
}

// A number literal, or one under a unary minus or plus: its value.
std::optional<double> number_value(const Expr& expr) {
    const Expr* operand = &expr;
    bool negative = false;
    // One sign is looked through, so -5 reads as -5, while a parenthesised number or a doubled
    // sign gives nothing.
    if (const auto* unary = expr.as<vsql::UnaryExpr>(); unary != nullptr && unary->operand) {
        if (unary->op != vsql::UnaryOperator::Minus && unary->op != vsql::UnaryOperator::Plus) return std::nullopt;
        negative = unary->op == vsql::UnaryOperator::Minus;
        operand = unary->operand.get();
    }
    const auto* literal = operand->as<vsql::Literal>();
    if (literal == nullptr) return std::nullopt;
    const std::optional<double> value = parse_decimal_number(vsql::to_sql(*literal));
    if (!value) return std::nullopt;
    return negative ? -*value : *value;
}

// `call op value` with the call on the left: the operator as read so.
std::optional<BinaryOperator> mirrored(BinaryOperator op) {
    // 5 < count(x) reads as count(x) > 5. An operator without a mirror gives nothing, and the term
    // is then refused.
    switch (op) {
        case BinaryOperator::Gt: return BinaryOperator::Lt;
        case BinaryOperator::GtEq: return BinaryOperator::LtEq;
        case BinaryOperator::Lt: return BinaryOperator::Gt;
        case BinaryOperator::LtEq: return BinaryOperator::GtEq;
        case BinaryOperator::Eq:
        case BinaryOperator::NotEq: return op;
        default: return std::nullopt;
    }
}

// One term of the conjunction, as per_row_form_holds_for_unions decides it.
bool term_holds_for_unions(const Expr& term, const AggregateRegistry& registry) {
    // A term without aggregates speaks of single rows, so joining groups does not change it.
    if (!contains_aggregate_call(registry, term)) return true;
    const auto* binary = term.as<vsql::BinaryExpr>();
    if (binary == nullptr || !binary->left || !binary->right) return false;
    const FunctionCall* call = binary->left->as<FunctionCall>();
    std::optional<double> bound = number_value(*binary->right);
    std::optional<BinaryOperator> op = binary->op;
    // With no call on the left the comparison is read from the right, and bound and operator are
    // both taken anew to match.
    if (call == nullptr) {
        call = binary->right->as<FunctionCall>();
        bound = number_value(*binary->left);
        op = mirrored(binary->op);
    }
    if (call == nullptr || !bound || !op) return false;
    const bool plain = call->args_kind == vsql::FunctionArgs::List && call->args.size() <= 1 && !call->filter &&
                       call->order_by.empty() && !call->limit && !call->has_within_group &&
                       call->over == vsql::OverKind::None && !call->has_params;
    if (!plain) return false;
    const bool lower = *op == BinaryOperator::Gt || *op == BinaryOperator::GtEq;
    const bool upper = *op == BinaryOperator::Lt || *op == BinaryOperator::LtEq;
    const std::string name = printed_name(*call);
    // Joining rows never lowers a count, so count(*) > 3 survives. An upper bound does not: two
    // groups of 3 rows each pass count(*) < 5, but together they have 6.
    if (name == "count" || name == "count_star") return lower;
    if (first_argument(*call) == nullptr) return false;
    // A negative bound is refused: two groups that each sum to -4 pass sum(x) > -5, while together
    // they make -8.
    if (name == "sum") return lower && *bound >= 0;
    // The smallest value of joined groups is the smallest of their minimums, and likewise for the
    // largest, so a bound on either side carries over. Equality is neither a lower nor an upper
    // bound and is refused.
    if (name == "min" || name == "max" || name == "avg" || name == "mean") return lower || upper;
    return false;
}

struct UnionClosure : vsql::Visitor<UnionClosure, ConjunctionForms> {
    const AggregateRegistry* registry = nullptr;
    bool holds = true;
    Walk enter_expr(const Expr& expr) {
        const auto* binary = expr.as<vsql::BinaryExpr>();
        // Only AND and parentheses are opened. Any other expression is one term, so an OR that
        // holds an aggregate is judged whole and refused.
        if ((binary != nullptr && binary->op == BinaryOperator::And) || expr.is<vsql::NestedExpr>()) return Walk::Continue;
        if (term_holds_for_unions(expr, *registry)) return Walk::Skip;
        // One failing term decides the whole constraint, so the walk ends here.
        holds = false;
        return Walk::Stop;
    }
};

}  // namespace

ExprPtr decompose_average_calls(ExprPtr expr, AverageDivision division, bool* decomposed) {
    // Cleared before the null test, so the caller's flag is set even when there is no expression.
    if (decomposed != nullptr) *decomposed = false;
    if (!expr) return expr;
    AverageDecomposer decomposer;
    decomposer.division = division;
    decomposer.traverse_expr(expr);
    if (decomposed != nullptr) *decomposed = decomposer.decomposed;
    return expr;
}

// Does not check that the call is an average; the caller has to know that. Null, a different kind
// of expression or a call that cannot be split comes back unchanged.
ExprPtr build_average_decomposition(ExprPtr call, AverageDivision division) {
    const auto* c = call ? call->as<FunctionCall>() : nullptr;
    if (c == nullptr || !decomposable(*c)) return call;
    return average_decomposition(*c, division);
}

bool is_sum_count_pair(const Expr& a, const Expr& b) {
    const Expr* sum_side = &a;
    // Looks through the scaling that average_decomposition may add, so sum(x) * 1.0 / count(x) is
    // recognised as well as sum(x) / count(x). Another factor, such as 2.0, is no match.
    if (const auto* scaled = a.as<vsql::BinaryExpr>();
        scaled != nullptr && scaled->op == BinaryOperator::Multiply && scaled->left && scaled->right) {
        const auto* one = scaled->right->as<vsql::Literal>();
        if (one == nullptr || one->value != "1.0") return false;
        sum_side = scaled->left.get();
    }
    const auto* sum = sum_side->as<FunctionCall>();
    const auto* count = b.as<FunctionCall>();
    if (sum == nullptr || count == nullptr) return false;
    if (printed_name(*sum) != "sum" || printed_name(*count) != "count") return false;
    const Expr* x = first_argument(*sum);
    const Expr* y = first_argument(*count);
    // Arguments are compared as printed SQL, so two separate clones of one expression are equal.
    return x != nullptr && y != nullptr && vsql::to_sql(*x) == vsql::to_sql(*y);
}

ExprPtr inline_aggregates_in_expr(ExprPtr expr, const AggregateRegistry& registry) {
    if (!expr) return expr;
    AggregateInliner inliner;
    inliner.registry = &registry;
    // The walk takes the owning pointer by reference, so the outermost expression can itself be
    // replaced.
    inliner.traverse_expr(expr);
    return expr;
}

// Handles this one call and not the calls nested in its arguments. No parentheses are added,
// because the place where the result will stand is not known here.
ExprPtr inline_aggregate_call(ExprPtr call, const AggregateRegistry& registry) {
    const auto* c = call ? call->as<FunctionCall>() : nullptr;
    if (c == nullptr) return call;
    CallRewrite r = per_row_of_call(*c, registry);
    return r.outcome == CallOutcome::Replaced ? std::move(r.replacement) : std::move(call);
}

ExprPtr inline_policy_aggregates(ExprPtr expr, const AggregateRegistry& registry) {
    if (!expr) return expr;
    const Expr* x = nullptr;
    // A single row has one distinct value when x is not NULL and none otherwise, so the comparison
    // reduces to that test. This applies only when it is the whole expression; under an AND the
    // general rewrite takes over.
    if (is_count_distinct_equals_one(*expr, x)) return not_null_test(vsql::clone(*x));
    return inline_aggregates_in_expr(std::move(expr), registry);
}

bool per_row_form_holds_for_unions(const vsql::Expr& constraint, const AggregateRegistry& registry) {
    UnionClosure closure;
    closure.registry = &registry;
    // The result starts as true and only a refused term clears it, so a constraint without
    // aggregates is accepted.
    closure.traverse(constraint);
    return closure.holds;
}

}  // namespace quorvel
