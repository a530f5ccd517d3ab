// Operations over whole trees: kind dispatch, deep copy and structural
// equality.  All of them follow the `fields()` lists of ast.h; left-deep
// chains of binary operators and set operations are handled in loops, so
// chains of any length are safe.
#pragma once

#include <optional>
#include <string>
#include <type_traits>
#include <utility>
#include <vector>

#include "vsql/ast.h"
#include "vsql/stack_room.h"

namespace vsql {

namespace detail {

template <class T> struct is_vector : std::false_type {};
template <class T> struct is_vector<std::vector<T>> : std::true_type {};
template <class T> struct is_optional : std::false_type {};
template <class T> struct is_optional<std::optional<T>> : std::true_type {};
template <class T> struct is_unique_ptr : std::false_type {};
template <class T> struct is_unique_ptr<std::unique_ptr<T>> : std::true_type {};

template <class T> concept HasFields = requires { T::fields(); };
template <class T> concept PolymorphicNode =
    std::is_same_v<T, Expr> || std::is_same_v<T, Relation> || std::is_same_v<T, QueryBody> ||
    std::is_same_v<T, Statement>;

// Calls f(member) for every field of obj, in declaration order.
template <class T, class F>
void for_each_field(T& obj, F&& f) {
    using Plain = std::remove_const_t<T>;
    std::apply([&](auto... member) { (f(obj.*member), ...); }, Plain::fields());
}

// Calls f(a.member, b.member) for every field; stops at the first false.
template <class T, class F>
bool all_fields(const T& a, const T& b, F&& f) {
    return std::apply([&](auto... member) { return (f(a.*member, b.*member) && ...); }, T::fields());
}

}  // namespace detail

// dispatch(node, f): calls f with the node cast to its concrete type.
#define VSQL_DISPATCH_CASE(Type, Kind, snake) \
    case K::Kind:                             \
        return f(static_cast<Type&>(node));
#define VSQL_CONST_DISPATCH_CASE(Type, Kind, snake) \
    case K::Kind:                                   \
        return f(static_cast<const Type&>(node));
#define VSQL_DEFINE_DISPATCH(Base, KindEnum, LIST)                  \
    template <class F>                                               \
    decltype(auto) dispatch(Base& node, F&& f) {                     \
        using K = KindEnum;                                          \
        switch (node.kind) { LIST(VSQL_DISPATCH_CASE) }              \
        __builtin_unreachable();                                     \
    }                                                                \
    template <class F>                                               \
    decltype(auto) dispatch(const Base& node, F&& f) {               \
        using K = KindEnum;                                          \
        switch (node.kind) { LIST(VSQL_CONST_DISPATCH_CASE) }        \
        __builtin_unreachable();                                     \
    }
VSQL_DEFINE_DISPATCH(Expr, ExprKind, VSQL_EXPR_NODES)
VSQL_DEFINE_DISPATCH(Relation, RelationKind, VSQL_RELATION_NODES)
VSQL_DEFINE_DISPATCH(QueryBody, BodyKind, VSQL_BODY_NODES)
VSQL_DEFINE_DISPATCH(Statement, StatementNodeKind, VSQL_STATEMENT_NODES)
#undef VSQL_DEFINE_DISPATCH
#undef VSQL_DISPATCH_CASE
#undef VSQL_CONST_DISPATCH_CASE

// Deep copies.
ExprPtr clone(const Expr& e);
RelationPtr clone(const Relation& r);
QueryBodyPtr clone(const QueryBody& b);
StatementPtr clone(const Statement& s);

// Structural equality: kinds, operators, texts, quote styles and children;
// source positions and node marks are ignored.  Two identifiers are equal when they have the
// same text and print alike: an identifier without a quote style whose text
// the printer must quote (see printer.h) equals the double-quoted one.
bool ident_equal(const Ident& a, const Ident& b);
bool equal(const Expr& a, const Expr& b);
bool equal(const Relation& a, const Relation& b);
bool equal(const QueryBody& a, const QueryBody& b);
bool equal(const Statement& a, const Statement& b);

namespace detail {

template <class T>
T clone_value(const T& v) {
    if constexpr (is_vector<T>::value) {
        T out;
        out.reserve(v.size());
        for (const auto& x : v) out.push_back(clone_value(x));
        return out;
    } else if constexpr (is_optional<T>::value) {
        if (!v) return std::nullopt;
        return T(clone_value(*v));
    } else if constexpr (is_unique_ptr<T>::value) {
        using Pointee = typename T::element_type;
        if (!v) return nullptr;
        if constexpr (PolymorphicNode<Pointee>) {
            return vsql::clone(*v);
        } else {
            return std::make_unique<Pointee>(clone_value(*v));
        }
    } else if constexpr (HasFields<T>) {
        // A query's WITH and a type's fields nest with no polymorphic node
        // between the levels.
        if constexpr (std::is_same_v<T, Query> || std::is_same_v<T, DataType>) check_stack_room();
        T out;
        std::apply([&](auto... member) { ((out.*member = clone_value(v.*member)), ...); }, T::fields());
        return out;
    } else {
        return v;
    }
}

template <class T>
bool equal_value(const T& a, const T& b) {
    if constexpr (std::is_same_v<T, SourcePos> || std::is_same_v<T, NodeMark>) {
        return true;
    } else if constexpr (std::is_same_v<T, Ident>) {
        return ident_equal(a, b);
    } else if constexpr (is_vector<T>::value) {
        if (a.size() != b.size()) return false;
        for (std::size_t i = 0; i < a.size(); ++i)
            if (!equal_value(a[i], b[i])) return false;
        return true;
    } else if constexpr (is_optional<T>::value) {
        if (a.has_value() != b.has_value()) return false;
        return !a || equal_value(*a, *b);
    } else if constexpr (is_unique_ptr<T>::value) {
        using Pointee = typename T::element_type;
        if (!a || !b) return !a && !b;
        if constexpr (PolymorphicNode<Pointee>) {
            return vsql::equal(*a, *b);
        } else {
            return equal_value(*a, *b);
        }
    } else if constexpr (HasFields<T>) {
        if constexpr (std::is_same_v<T, Query> || std::is_same_v<T, DataType>) check_stack_room();
        return all_fields(a, b, [](const auto& x, const auto& y) { return equal_value(x, y); });
    } else {
        return a == b;
    }
}

}  // namespace detail

// Deep copy and equality of the plain (non-polymorphic) parts: SelectItem,
// Query, FromItem, Join, Cte, OrderBy, DataType, Ident, ObjectName, ...
template <class T>
    requires detail::HasFields<T>
T clone(const T& v) {
    return detail::clone_value(v);
}
template <class T>
    requires detail::HasFields<T>
bool equal(const T& a, const T& b) {
    return detail::equal_value(a, b);
}

}  // namespace vsql
