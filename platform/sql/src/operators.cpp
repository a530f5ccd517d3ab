/*
 * Holds the table of binary operators and decides when an expression printed inside another needs
 * parentheses. The table supplies each operator's spelling, strength, associativity and dialects;
 * an index built from it at compile time answers lookups by enum value, while lookups by text scan
 * the rows. For parentheses, operand_position turns a place in a parent into two numbers, the
 * weakest operator allowed there and the strength of the operator that follows, and
 * needs_parentheses checks an operand against both. A printer walking down a tree passes the
 * follower along as `inherited`, because whatever follows a parent also follows its rightmost
 * operand.
 */
#include "vsql/operators.h"

#include <algorithm>
#include <array>

namespace vsql {

namespace {

using O = BinaryOperator;
using A = Associativity;
// Mask for rows that symbol_operator matches only under PostgreSql: "<->" resolves there and gives
// null for other dialects.
constexpr std::uint8_t kPg = dialect_bit(Dialect::PostgreSql);

// Row order matters when an operator has two spellings: make_index keeps the first row, so Eq
// prints as "=" and the later "==" row serves only lookup by text. A new alias therefore goes
// below the row that should be printed. Rows whose last field is false are spelled as words, and
// symbol_operator skips them.
constexpr BinaryOperatorInfo kOperators[] = {
    {O::And, "AND", kAndStrength, A::Associative, kAllDialects, false},
    {O::Or, "OR", kOrStrength, A::Associative, kAllDialects, false},
    {O::Eq, "=", kCompareStrength, A::None, kAllDialects, true},
    {O::NotEq, "<>", kCompareStrength, A::None, kAllDialects, true},
    {O::Lt, "<", kCompareStrength, A::None, kAllDialects, true},
    {O::Gt, ">", kCompareStrength, A::None, kAllDialects, true},
    {O::LtEq, "<=", kCompareStrength, A::None, kAllDialects, true},
    {O::GtEq, ">=", kCompareStrength, A::None, kAllDialects, true},
    {O::Spaceship, "<=>", kCompareStrength, A::None, kAllDialects, true},
    {O::IsDistinctFrom, "IS DISTINCT FROM", kIsStrength, A::None, kAllDialects, false},
    {O::IsNotDistinctFrom, "IS NOT DISTINCT FROM", kIsStrength, A::None, kAllDialects, false},
    {O::Plus, "+", kAddStrength, A::Left, kAllDialects, true},
    {O::Minus, "-", kAddStrength, A::Left, kAllDialects, true},
    {O::Multiply, "*", kMulStrength, A::Left, kAllDialects, true},
    {O::Divide, "/", kMulStrength, A::Left, kAllDialects, true},
    {O::IntegerDivide, "//", kMulStrength, A::Left, kAllDialects, true},
    {O::Modulo, "%", kMulStrength, A::Left, kAllDialects, true},
    {O::Power, "**", kPowStrength, A::Left, kAllDialects, true},
    {O::Caret, "^", kPowStrength, A::Left, kAllDialects, true},
    {O::Concat, "||", kOtherStrength, A::Left, kAllDialects, true},
    {O::BitwiseAnd, "&", kOtherStrength, A::Left, kAllDialects, true},
    {O::BitwiseOr, "|", kOtherStrength, A::Left, kAllDialects, true},
    {O::BitwiseXor, "#", kOtherStrength, A::Left, kAllDialects, true},
    {O::ShiftLeft, "<<", kOtherStrength, A::Left, kAllDialects, true},
    {O::ShiftRight, ">>", kOtherStrength, A::Left, kAllDialects, true},
    {O::LongArrow, "->>", kOtherStrength, A::Left, kAllDialects, true},
    {O::Contains, "@>", kOtherStrength, A::Left, kAllDialects, true},
    {O::ContainedBy, "<@", kOtherStrength, A::Left, kAllDialects, true},
    {O::Overlaps, "&&", kOtherStrength, A::Left, kAllDialects, true},
    {O::RegexMatch, "~", kOtherStrength, A::Left, kAllDialects, true},
    {O::RegexIMatch, "~*", kOtherStrength, A::Left, kAllDialects, true},
    {O::RegexNotMatch, "!~", kOtherStrength, A::Left, kAllDialects, true},
    {O::RegexNotIMatch, "!~*", kOtherStrength, A::Left, kAllDialects, true},
    {O::StartsWith, "^@", kOtherStrength, A::Left, kAllDialects, true},
    {O::LikeOp, "~~", kOtherStrength, A::Left, kAllDialects, true},
    {O::NotLikeOp, "!~~", kOtherStrength, A::Left, kAllDialects, true},
    {O::ILikeOp, "~~*", kOtherStrength, A::Left, kAllDialects, true},
    {O::NotILikeOp, "!~~*", kOtherStrength, A::Left, kAllDialects, true},
    {O::GlobOp, "~~~", kOtherStrength, A::Left, kAllDialects, true},
    {O::JsonPath, "#>", kOtherStrength, A::Left, kAllDialects, true},
    {O::JsonPathText, "#>>", kOtherStrength, A::Left, kAllDialects, true},
    {O::JsonDeletePath, "#-", kOtherStrength, A::Left, kAllDialects, true},
    {O::JsonHasKey, "?", kOtherStrength, A::Left, kAllDialects, true},
    {O::JsonHasAnyKey, "?|", kOtherStrength, A::Left, kAllDialects, true},
    {O::JsonHasAllKeys, "?&", kOtherStrength, A::Left, kAllDialects, true},
    {O::Distance, "<->", kOtherStrength, A::Left, kPg, true},
    {O::TextSearchMatch, "@@", kOtherStrength, A::Left, kPg, true},
    {O::Adjacent, "-|-", kOtherStrength, A::Left, kPg, true},
    {O::NotExtendsRight, "&<", kOtherStrength, A::Left, kPg, true},
    {O::NotExtendsLeft, "&>", kOtherStrength, A::Left, kPg, true},
    {O::ContainedByOrEquals, "<<=", kOtherStrength, A::Left, kPg, true},
    {O::ContainsOrEquals, ">>=", kOtherStrength, A::Left, kPg, true},
    {O::TextSearchMatchOld, "@@@", kOtherStrength, A::Left, kPg, true},
    {O::StrictlyBelow, "<<|", kOtherStrength, A::Left, kPg, true},
    {O::StrictlyAbove, "|>>", kOtherStrength, A::Left, kPg, true},
    {O::NotExtendsAbove, "&<|", kOtherStrength, A::Left, kPg, true},
    {O::NotExtendsBelow, "|&>", kOtherStrength, A::Left, kPg, true},
    {O::Below, "<^", kOtherStrength, A::Left, kPg, true},
    {O::Above, ">^", kOtherStrength, A::Left, kPg, true},
    {O::Intersects, "?#", kOtherStrength, A::Left, kPg, true},
    {O::Perpendicular, "?-|", kOtherStrength, A::Left, kPg, true},
    {O::Parallel, "?||", kOtherStrength, A::Left, kPg, true},
    {O::SameAs, "~=", kOtherStrength, A::Left, kPg, true},
    {O::ClosestPoint, "##", kOtherStrength, A::Left, kPg, true},
    {O::Is, "IS", kIsStrength, A::None, dialect_bit(Dialect::Sqlite), false},
    {O::IsNot, "IS NOT", kIsStrength, A::None, dialect_bit(Dialect::Sqlite), false},
    // second spellings
    {O::Eq, "==", kCompareStrength, A::None, kAllDialects, true},
    {O::NotEq, "!=", kCompareStrength, A::None, kAllDialects, true},
};

// Sizes the index by the value of IsNot, so IsNot has to stay the highest enumerator. An operator
// numbered above it would have no slot in kIndex.
constexpr std::size_t kOperatorCount = static_cast<std::size_t>(O::IsNot) + 1;

// The printed row of each operator, by its enum value.
constexpr std::array<const BinaryOperatorInfo*, kOperatorCount> make_index() {
    // Starts with every slot null, which is how the loop tells a first spelling from a second and
    // how the assertion below finds an operator without a row.
    std::array<const BinaryOperatorInfo*, kOperatorCount> index{};
    for (const auto& info : kOperators)
        if (!index[static_cast<std::size_t>(info.op)]) index[static_cast<std::size_t>(info.op)] = &info;
    return index;
}
constexpr auto kIndex = make_index();
// binary_operator_info dereferences its slot without a null check and relies on this assertion.
static_assert(std::all_of(kIndex.begin(), kIndex.end(), [](const BinaryOperatorInfo* p) { return p != nullptr; }),
              "every binary operator has a row");

int binary_strength(BinaryOperator op) { return binary_operator_info(op).strength; }

// The strength through which an expression begins to be parsed: prefix
// operators and atoms bind whatever precedes them.
int lead_strength(const Expr& e) {
    // Only operators with an operand on their left can have a low strength here. A prefix
    // expression such as NOT a takes the default, because nothing before it can capture part of
    // it; its risk lies on the right, which absorb_strength measures.
    switch (e.kind) {
        case ExprKind::Binary: return binary_strength(e.as<BinaryExpr>()->op);
        // Without a left operand this is a prefix operator, so it counts as closed like the other
        // prefix forms.
        case ExprKind::QualifiedOperator: return e.as<QualifiedOperatorExpr>()->left ? kOtherStrength : kClosedStrength;
        case ExprKind::Is: return kIsStrength;
        case ExprKind::InList: case ExprKind::InSubquery: case ExprKind::Between: case ExprKind::Like:
            return kLikeStrength;
        case ExprKind::AnyAll: return kCompareStrength;
        case ExprKind::Cast:
            // Only the `::` form begins with its operand; the other cast forms count as closed.
            return e.as<CastExpr>()->cast == CastKind::DoubleColon ? kPostfixStrength : kClosedStrength;
        case ExprKind::Subscript: case ExprKind::FieldAccess: return kPostfixStrength;
        case ExprKind::Collate: return kCollateStrength;
        case ExprKind::AtTimeZone: return kAtStrength;
        case ExprKind::Lambda: return kLambdaStrength;
        default: return kClosedStrength;
    }
}

// The weakest operator the operand of a prefix operator may have unparenthesised.
int unary_operand_strength(UnaryOperator op) {
    // The result serves twice: as the minimum lead for the operand, and in absorb_strength as the
    // point from which a following operator is pulled into that operand. Both uses have to agree,
    // or the text would parse back into a different tree.
    switch (op) {
        case UnaryOperator::Not: return kNotStrength + 1;
        case UnaryOperator::Abs: return kOtherStrength + 1;
        default: return kUnaryStrength;
    }
}

// Operators of at least this strength printed right after the expression
// would be parsed into it: the minimum along its right edge.
int absorb_strength(const Expr& root) {
    // Starts at the closed strength, so a node without an open right operand, such as an IN list
    // or a `::` cast, leaves the result as it is and ends the walk.
    int absorb = kClosedStrength;
    const Expr* e = &root;
    while (e != nullptr) {
        const Expr* next = nullptr;
        int here = kClosedStrength;
        switch (e->kind) {
            case ExprKind::Binary: {
                const auto* b = e->as<BinaryExpr>();
                // One above the operator's own strength, since an equal one that follows does not
                // enter the right operand: in a - b + c the plus takes all of a - b, while a
                // stronger operator would take b alone.
                here = binary_strength(b->op) + 1;
                next = b->right.get();
                break;
            }
            case ExprKind::Unary: {
                const auto* u = e->as<UnaryExpr>();
                here = unary_operand_strength(u->op);
                next = u->operand.get();
                break;
            }
            case ExprKind::QualifiedOperator:
                here = kOtherStrength + 1;
                next = e->as<QualifiedOperatorExpr>()->right.get();
                break;
            case ExprKind::Between:
                here = kLikeStrength + 1;
                next = e->as<BetweenExpr>()->high.get();
                break;
            case ExprKind::Like: {
                const auto* l = e->as<LikeExpr>();
                here = kLikeStrength + 1;
                // ESCAPE comes last when present, so the right edge runs through it and not
                // through the pattern.
                next = l->escape ? l->escape.get() : l->pattern.get();
                break;
            }
            case ExprKind::AtTimeZone:
                here = kAtStrength + 1;
                next = e->as<AtTimeZoneExpr>()->zone.get();
                break;
            // Zero means that any following operator of strength zero or more would be read as
            // part of the body. The body need not be walked for that, so `next` stays null.
            case ExprKind::Lambda: here = 0; break;
            default: break;
        }
        // The weakest node on the edge decides. For a * NOT b, the product alone would absorb from
        // kMulStrength + 1, but the NOT at its end lowers that to kNotStrength + 1 if that is
        // less.
        absorb = std::min(absorb, here);
        e = next;
    }
    return absorb;
}

}  // namespace

// Yields every row, so Eq and NotEq turn up twice, once for each spelling.
std::span<const BinaryOperatorInfo> binary_operators() { return kOperators; }

// Gives the row with the printed spelling, whatever the dialect. The value is not range-checked,
// so `op` must be a real enumerator.
const BinaryOperatorInfo& binary_operator_info(BinaryOperator op) { return *kIndex[static_cast<std::size_t>(op)]; }

// Narrower than the comparison strength: `<=>` shares that strength but gives false here, as do
// the IS DISTINCT FROM forms.
bool is_comparison(BinaryOperator op) {
    switch (op) {
        case O::Eq:
        case O::NotEq:
        case O::Lt:
        case O::LtEq:
        case O::Gt:
        case O::GtEq: return true;
        default: return false;
    }
}

// Gives the operator to use once the operands are swapped: a < b becomes b > a. Eq and NotEq come
// back unchanged because they are symmetric, but so does an operator like Minus, so an unchanged
// result does not show that swapping is allowed.
BinaryOperator mirrored_comparison(BinaryOperator op) {
    switch (op) {
        case O::Gt: return O::Lt;
        case O::Lt: return O::Gt;
        case O::GtEq: return O::LtEq;
        case O::LtEq: return O::GtEq;
        default: return op;
    }
}

// Compares the whole text, so the caller passes a complete operator: "&<" does not match the "&<|"
// row. The result points into the static table and stays valid. It is the row as spelled, so "=="
// gives a row with op Eq and text "==", where binary_operator_info(Eq) gives "=".
const BinaryOperatorInfo* symbol_operator(std::string_view text, Dialect dialect) {
    for (const auto& info : kOperators)
        if (info.symbol && info.text == text && (info.dialects & dialect_bit(dialect))) return &info;
    return nullptr;
}

// Works from the operator alone, for callers without a parent node. With Minus of strength p, the
// left side allows p, so (a - b) - c prints flat, and the right side demands p + 1, so a - (b - c)
// keeps its parentheses. AND allows p on both sides; a comparison demands p + 1 on both.
OperandPosition operand_position(BinaryOperator op, OperandSide side) {
    const BinaryOperatorInfo& info = binary_operator_info(op);
    const int p = info.strength;
    if (side == OperandSide::Left) return {info.associativity == Associativity::None ? p + 1 : p, p};
    // What follows the whole expression is unknown here, so kNoStrength switches off the follower
    // test for the right operand.
    return {info.associativity == Associativity::Associative ? p : p + 1, kNoStrength};
}

// `child` is matched by address, so it must be the parent's own node and not a copy; one that
// matches no earlier operand is treated as the last. `inherited` is the strength of the operator
// after the parent, or kNoStrength if there is none.
OperandPosition operand_position(const Expr& parent, const Expr* child, int inherited) {
    switch (parent.kind) {
        case ExprKind::Binary: {
            const auto* b = parent.as<BinaryExpr>();
            const int p = binary_strength(b->op);
            const bool chains = binary_operator_info(b->op).associativity != Associativity::None;
            if (child == b->left.get()) return {chains ? p : p + 1, p};
            // Demands p + 1 even for AND and OR, unlike the overload above, so a AND (b AND c)
            // keeps its parentheses and parses back to the same tree.
            return {p + 1, inherited};
        }
        case ExprKind::Unary: {
            const auto* u = parent.as<UnaryExpr>();
            return {unary_operand_strength(u->op), inherited};
        }
        case ExprKind::QualifiedOperator:
            if (child == parent.as<QualifiedOperatorExpr>()->left.get()) return {kOtherStrength, kOtherStrength};
            return {kOtherStrength + 1, inherited};
        case ExprKind::Is: return {kIsStrength, kIsStrength};
        case ExprKind::InList:
            return child == parent.as<InListExpr>()->operand.get() ? OperandPosition{kLikeStrength + 1, kLikeStrength}
                                                                   : OperandPosition{};
        case ExprKind::InSubquery: return {kLikeStrength + 1, kLikeStrength};
        case ExprKind::Between: {
            const auto* b = parent.as<BetweenExpr>();
            if (child == b->operand.get()) return {kLikeStrength + 1, kLikeStrength};
            // The low bound is followed by the AND of BETWEEN itself. A bound that could absorb an
            // operator of that strength, such as a lambda, is wrapped so that it does not swallow
            // the AND.
            if (child == b->low.get()) return {kLikeStrength + 1, kAndStrength};
            return {kLikeStrength + 1, inherited};
        }
        case ExprKind::Like: {
            const auto* l = parent.as<LikeExpr>();
            if (child == l->operand.get()) return {kLikeStrength + 1, kLikeStrength};
            // With ESCAPE present the pattern is followed by a keyword and not an operator, so
            // nothing can be absorbed; the escape operand then takes `inherited` as the last one.
            if (child == l->pattern.get() && l->escape) return {kLikeStrength + 1, kNoStrength};
            return {kLikeStrength + 1, inherited};
        }
        case ExprKind::AnyAll:
            return child == parent.as<AnyAllExpr>()->left.get() ? OperandPosition{kCompareStrength + 1, kCompareStrength}
                                                                : OperandPosition{};
        case ExprKind::Cast:
            // Equal strength is allowed, so a::x::y needs no parentheses. A negated operand passes
            // the lead test as a closed expression, and the follower test wraps it, as in (-a)::x,
            // if kPostfixStrength is at least kUnaryStrength.
            return parent.as<CastExpr>()->cast == CastKind::DoubleColon ? OperandPosition{kPostfixStrength, kPostfixStrength}
                                                                        : OperandPosition{};
        case ExprKind::Subscript:
            return child == parent.as<SubscriptExpr>()->operand.get() ? OperandPosition{kPostfixStrength, kPostfixStrength}
                                                                      : OperandPosition{};
        case ExprKind::FieldAccess: return {kPostfixStrength, kPostfixStrength};
        case ExprKind::Collate: return {kCollateStrength, kCollateStrength};
        case ExprKind::AtTimeZone: {
            const auto* a = parent.as<AtTimeZoneExpr>();
            if (child == a->operand.get()) return {kAtStrength, kAtStrength};
            return {kAtStrength + 1, inherited};
        }
        case ExprKind::Lambda: {
            const auto* l = parent.as<LambdaExpr>();
            if (child == l->params.get()) return {kLambdaStrength, kLambdaStrength};
            // The body runs as far right as it can, so it accepts an operator of any strength from
            // zero up.
            return {0, inherited};
        }
        default: return {};
    }
}

// Two separate dangers are tested. An operand whose own operator is too weak would be split by the
// parent, as a + b under `*`. An operand that is strong enough at its start may still end in
// something weak that would swallow the next operator, as a NOT or a lambda on its right edge can.
bool needs_parentheses(const Expr& operand, OperandPosition position) {
    if (lead_strength(operand) < position.min_lead) return true;
    return position.follower != kNoStrength && position.follower >= absorb_strength(operand);
}

}  // namespace vsql
