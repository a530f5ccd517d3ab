// Deep copy, structural equality and destruction of polymorphic nodes.
#include "vsql/tree.h"

#include <vector>

#include "vsql/stack_room.h"

namespace vsql {

namespace {

// Node types whose `left` field may continue a left-deep chain.
template <class Base> struct Chain { using Type = void; };
// Bases without a specialization keep void, which compiles the spine loops below out of their copy
// and comparison.
template <> struct Chain<Expr> { using Type = BinaryExpr; };
template <> struct Chain<QueryBody> { using Type = SetOperation; };

// Each polymorphic node of a copy or a comparison is one level deeper on
// the stack (a chain's spine excepted): it asks for room first.
void check_room() { check_stack_room(); }

// Copies a node into a new owned one of the same concrete type, field by field through its
// fields(). A left-deep chain is rebuilt in a loop, so its length costs heap for the spine vector
// and not stack. For ((a + b) + c) + d the spine holds the + nodes of d, c and b in that order,
// and cur ends at a.
template <class Base>
std::unique_ptr<Base> clone_poly(const Base& node) {
    check_room();
    using C = typename Chain<Base>::Type;
    if constexpr (!std::is_void_v<C>) {
        if (node.kind == C::static_kind) {
            // Copy the spine bottom-up: the leftmost operand first, then each
            // chain node with its (shallow) right side.
            std::vector<const C*> spine;
            const Base* cur = &node;
            while (cur->kind == C::static_kind) {
                auto* c = static_cast<const C*>(cur);
                spine.push_back(c);
                // With no left operand cur stays on a chain node, so the test after the loop
                // clones nothing and acc starts out null.
                if (!c->left) break;
                cur = c->left.get();
            }
            std::unique_ptr<Base> acc;
            // This recursion is one level deep for the whole chain, as cur is not a chain node
            // here.
            if (cur->kind != C::static_kind) acc = clone_poly(*cur);
            // Backwards means innermost first: a + b is built around the copy of a, then becomes
            // the left of the node with c, and so on up to the root.
            for (auto it = spine.rbegin(); it != spine.rend(); ++it) {
                auto out = std::make_unique<C>();
                std::apply(
                    [&](auto... member) {
                        (
                            [&] {
                                if constexpr (std::is_same_v<decltype(member), decltype(&C::left)>) {
                                    // Other fields can have the same type as left, so the type
                                    // test alone is not enough: the member pointer itself must
                                    // match before acc is moved in.
                                    if (member == &C::left) {
                                        out.get()->*member = std::move(acc);
                                        return;
                                    }
                                }
                                out.get()->*member = detail::clone_value((*it)->*member);
                            }(),
                            ...);
                    },
                    C::fields());
                acc = std::move(out);
            }
            return acc;
        }
    }
    return dispatch(node, [](const auto& concrete) -> std::unique_ptr<Base> {
        using T = std::remove_cvref_t<decltype(concrete)>;
        auto out = std::make_unique<T>();
        std::apply([&](auto... member) { ((out.get()->*member = detail::clone_value(concrete.*member)), ...); },
                   T::fields());
        return out;
    });
}

// Structural equality: same kinds and equal fields all the way down. The loop compares two chains
// from the root to the left, each pair of nodes without its left fields, and stops at the first
// difference.
template <class Base>
bool equal_poly(const Base& a, const Base& b) {
    check_room();
    using C = typename Chain<Base>::Type;
    const Base* x = &a;
    const Base* y = &b;
    if constexpr (!std::is_void_v<C>) {
        // Walk both spines together; right sides are compared recursively.
        while (x->kind == C::static_kind && y->kind == C::static_kind) {
            auto* cx = static_cast<const C*>(x);
            auto* cy = static_cast<const C*>(y);
            bool same = std::apply(
                [&](auto... member) {
                    return ([&] {
                        if constexpr (std::is_same_v<decltype(member), decltype(&C::left)>) {
                            // Counted as equal here because the loop itself goes on to the left
                            // operands.
                            if (member == &C::left) return true;
                        }
                        return detail::equal_value(cx->*member, cy->*member);
                    }() && ...);
                },
                C::fields());
            if (!same) return false;
            // Two missing left operands are equal; one missing against one present is not.
            if (!cx->left || !cy->left) return !cx->left && !cy->left;
            x = cx->left.get();
            y = cy->left.get();
        }
    }
    // Reached when at least one side is not a chain node, as with a + b against a. The kinds must
    // agree before the cast of y below, which relies on them.
    if (x->kind != y->kind) return false;
    return dispatch(*x, [&](const auto& concrete) {
        using T = std::remove_cvref_t<decltype(concrete)>;
        const T& other = static_cast<const T&>(*y);
        return detail::all_fields(concrete, other,
                                  [](const auto& p, const auto& q) { return detail::equal_value(p, q); });
    });
}

// Destroys the left spine of a chain one node at a time.
template <class C, class Ptr>
void unlink_left(Ptr& left) {
    // Left is emptied first, and the loop then owns what remains of the chain.
    Ptr cur = std::move(left);
    while (cur && cur->kind == C::static_kind) {
        // The next node is detached before its parent is freed by the assignment below. The
        // parent's destructor then finds left null and returns at once, so destruction does not
        // nest along the spine.
        Ptr next = std::move(static_cast<C*>(cur.get())->left);
        cur = std::move(next);
    }
}

}  // namespace

// The body runs before the members are destroyed, so the default destruction of left would recurse
// once per chain node without this call.
BinaryExpr::~BinaryExpr() { unlink_left<BinaryExpr>(left); }
SetOperation::~SetOperation() { unlink_left<SetOperation>(left); }

ExprPtr clone(const Expr& e) { return clone_poly(e); }
RelationPtr clone(const Relation& r) { return clone_poly(r); }
QueryBodyPtr clone(const QueryBody& b) { return clone_poly(b); }
StatementPtr clone(const Statement& s) { return clone_poly(s); }

bool equal(const Expr& a, const Expr& b) { return equal_poly(a, b); }
bool equal(const Relation& a, const Relation& b) { return equal_poly(a, b); }
bool equal(const QueryBody& a, const QueryBody& b) { return equal_poly(a, b); }
bool equal(const Statement& a, const Statement& b) { return equal_poly(a, b); }

// Makes one case per entry of a node list and returns the enumerator's spelling as text. It needs
// an alias K for the enum in the function that expands it.
#define VSQL_KIND_NAME(Type, Kind, snake) \
    case K::Kind:                         \
        return #Kind;
const char* kind_name(ExprKind k) {
    using K = ExprKind;
    switch (k) { VSQL_EXPR_NODES(VSQL_KIND_NAME) }
    return "?";
}
const char* kind_name(StatementNodeKind k) {
    using K = StatementNodeKind;
    switch (k) { VSQL_STATEMENT_NODES(VSQL_KIND_NAME) }
    return "?";
}
#undef VSQL_KIND_NAME

// Written out by hand because some names differ from their enumerators: Named gives "Table" and
// Unnest gives "UNNEST".
const char* kind_name(RelationKind k) {
    switch (k) {
        case RelationKind::Named: return "Table";
        case RelationKind::Derived: return "Derived";
        case RelationKind::NestedJoin: return "NestedJoin";
        case RelationKind::TableFunction: return "TableFunction";
        case RelationKind::Unnest: return "UNNEST";
        case RelationKind::RowsFrom: return "RowsFrom";
        case RelationKind::Pivot: return "Pivot";
        case RelationKind::Unpivot: return "Unpivot";
        case RelationKind::JsonTable: return "JsonTable";
        case RelationKind::OpenJsonTable: return "OpenJsonTable";
        case RelationKind::MatchRecognize: return "MatchRecognize";
        case RelationKind::ArrayJoin: return "ArrayJoin";
    }
    return "?";
}

// Nested gives "Query" here. "Table", "Pivot" and "Unpivot" are also returned for relations, so
// the text alone does not tell which base a node has.
const char* kind_name(BodyKind k) {
    switch (k) {
        case BodyKind::Select: return "Select";
        case BodyKind::SetOperation: return "SetOperation";
        case BodyKind::Nested: return "Query";
        case BodyKind::Values: return "Values";
        case BodyKind::Table: return "Table";
        case BodyKind::Pivot: return "Pivot";
        case BodyKind::Unpivot: return "Unpivot";
    }
    return "?";
}

}  // namespace vsql
