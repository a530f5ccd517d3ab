// The SQL syntax tree.
//
// Every node has exactly one owner: polymorphic nodes (expressions, relations,
// query bodies, statements) are held by std::unique_ptr, everything else by
// value.  Source positions live in `SourcePos` fields; they never take part in
// printing or in structural equality.
//
// Each node type lists its fields once, in `fields()`, as a tuple of member
// pointers.  Deep copy, structural equality and the visitor are written once
// over these lists (tree.h, visitor.h), so adding a field to a node is enough
// for all of them to see it.  The node kind lists and the bare declarations
// are in ast_fwd.h, for headers that only name the types.
#pragma once

#include <cstddef>
#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <tuple>
#include <vector>

#include "vsql/ast_fwd.h"

namespace vsql {

// 1-based line and byte column of a token; 0/0 for nodes made by code.
struct SourcePos {
    std::uint32_t line = 0;
    std::uint32_t column = 0;
};

// A tag set by the program that builds a node, to know that node again
// whatever names it carries; the parser sets none, so no text read makes one.
// Its values are the program's own. It is copied with the node and, like a
// source position, takes no part in printing or in structural equality.
struct NodeMark {
    std::uint8_t value = 0;
    friend bool operator==(NodeMark, NodeMark) = default;
};

enum class QuoteStyle : std::uint8_t { None, Double, Backtick, Bracket };

// One name part as written: its text without quotes and its quote style.
struct Ident {
    std::string value;
    QuoteStyle quote = QuoteStyle::None;
    SourcePos pos;

    Ident() = default;
    Ident(std::string v, QuoteStyle q = QuoteStyle::None, SourcePos p = {})
        : value(std::move(v)), quote(q), pos(p) {}
    static constexpr auto fields() { return std::tuple{&Ident::value, &Ident::quote, &Ident::pos}; }
};

// A dotted name of one or more parts (tables, functions, collations).
struct ObjectName {
    std::vector<Ident> parts;
    static constexpr auto fields() { return std::tuple{&ObjectName::parts}; }
};

#define VSQL_KIND_ENUM(Type, Kind, snake) Kind,
enum class ExprKind : std::uint8_t { VSQL_EXPR_NODES(VSQL_KIND_ENUM) };
enum class RelationKind : std::uint8_t { VSQL_RELATION_NODES(VSQL_KIND_ENUM) };
enum class BodyKind : std::uint8_t { VSQL_BODY_NODES(VSQL_KIND_ENUM) };
enum class StatementNodeKind : std::uint8_t { VSQL_STATEMENT_NODES(VSQL_KIND_ENUM) };
#undef VSQL_KIND_ENUM

namespace detail {
// Storage of polymorphic nodes: per-thread free lists by size, so that
// building and dropping a tree does not go through the general allocator for
// every node.  A block freed on another thread joins that thread's lists.
void* node_allocate(std::size_t size);
void node_deallocate(void* p, std::size_t size) noexcept;
}  // namespace detail

// Polymorphic bases.  `as<T>()` is a checked downcast (nullptr on mismatch).
template <class Base, class KindT>
struct NodeBase {
    KindT kind;
    explicit NodeBase(KindT k) : kind(k) {}
    NodeBase(const NodeBase&) = delete;
    NodeBase& operator=(const NodeBase&) = delete;
    virtual ~NodeBase() = default;
    // The virtual destructor hands the dynamic type's size to delete.
    static void* operator new(std::size_t size) { return detail::node_allocate(size); }
    static void operator delete(void* p, std::size_t size) noexcept { detail::node_deallocate(p, size); }
    template <class T> T* as() { return kind == T::static_kind ? static_cast<T*>(this) : nullptr; }
    template <class T> const T* as() const {
        return kind == T::static_kind ? static_cast<const T*>(this) : nullptr;
    }
    template <class T> bool is() const { return kind == T::static_kind; }
};

struct Expr : NodeBase<Expr, ExprKind> { using NodeBase::NodeBase; };
struct Relation : NodeBase<Relation, RelationKind> { using NodeBase::NodeBase; };
struct QueryBody : NodeBase<QueryBody, BodyKind> { using NodeBase::NodeBase; };
struct Statement : NodeBase<Statement, StatementNodeKind> { using NodeBase::NodeBase; };

#define VSQL_NODE(Type, Base, KindValue)                                   \
    static constexpr auto static_kind = KindValue;                        \
    Type() : Base(KindValue) {}

// ---------------------------------------------------------------------------
// Types

// A type name as written, e.g. INTEGER, DECIMAL(18,3), VARCHAR[], INT[3],
// STRUCT(a INT, b VARCHAR), MAP(VARCHAR, INT), TIMESTAMP WITH TIME ZONE.
struct DataType {
    ObjectName name;                       // words of a multi-word name are one part joined by blanks
    std::vector<ExprPtr> modifiers;        // DECIMAL(18,3): the literals 18 and 3
    std::vector<DataType> type_args;       // MAP(K, V), LIST(T), UNION members without names
    std::vector<TypeField> struct_fields;  // STRUCT(a INT), UNION(a INT)
    bool parens = false;                   // written with a parenthesised argument list
    std::vector<std::string> array_bounds; // one entry per [] suffix; "" for []
    static constexpr auto fields() {
        return std::tuple{&DataType::name, &DataType::modifiers, &DataType::type_args,
                          &DataType::struct_fields, &DataType::parens, &DataType::array_bounds};
    }
};

struct TypeField {
    Ident name;
    DataType type;
    static constexpr auto fields() { return std::tuple{&TypeField::name, &TypeField::type}; }
};

// ---------------------------------------------------------------------------
// Shared clause parts

enum class SortDirection : std::uint8_t { Default, Asc, Desc };
enum class NullsOrder : std::uint8_t { Default, First, Last };

struct OrderByItem {
    ExprPtr expr;
    SortDirection direction = SortDirection::Default;
    NullsOrder nulls = NullsOrder::Default;
    std::string using_operator;  // PostgreSQL: expr USING <operator>, instead of a direction
    // ClickHouse: expr ... WITH FILL [FROM e] [TO e] [STEP e], which adds
    // the missing values of expr's range to the result
    bool with_fill = false;
    ExprPtr fill_from;
    ExprPtr fill_to;
    ExprPtr fill_step;
    static constexpr auto fields() {
        return std::tuple{&OrderByItem::expr,      &OrderByItem::direction, &OrderByItem::nulls,
                          &OrderByItem::using_operator, &OrderByItem::with_fill, &OrderByItem::fill_from,
                          &OrderByItem::fill_to,   &OrderByItem::fill_step};
    }
};

// ORDER BY items, or DuckDB's ORDER BY ALL [ASC|DESC] [NULLS ...].
struct OrderBy {
    bool all = false;
    SortDirection all_direction = SortDirection::Default;
    NullsOrder all_nulls = NullsOrder::Default;
    std::vector<OrderByItem> items;
    static constexpr auto fields() {
        return std::tuple{&OrderBy::all, &OrderBy::all_direction, &OrderBy::all_nulls, &OrderBy::items};
    }
};

enum class FrameUnits : std::uint8_t { Rows, Range, Groups };
enum class FrameBoundKind : std::uint8_t { UnboundedPreceding, Preceding, CurrentRow, Following, UnboundedFollowing };
enum class FrameExclude : std::uint8_t { None, CurrentRow, Group, Ties, NoOthers };

struct FrameBound {
    FrameBoundKind kind = FrameBoundKind::CurrentRow;
    ExprPtr offset;  // for Preceding / Following
    static constexpr auto fields() { return std::tuple{&FrameBound::kind, &FrameBound::offset}; }
};

struct WindowFrame {
    FrameUnits units = FrameUnits::Rows;
    FrameBound start;
    std::optional<FrameBound> end;  // present for BETWEEN start AND end
    FrameExclude exclude = FrameExclude::None;
    static constexpr auto fields() {
        return std::tuple{&WindowFrame::units, &WindowFrame::start, &WindowFrame::end, &WindowFrame::exclude};
    }
};

struct WindowSpec {
    std::optional<Ident> base;  // an existing window name the spec refines
    std::vector<ExprPtr> partition_by;
    std::vector<OrderByItem> order_by;
    std::optional<WindowFrame> frame;
    static constexpr auto fields() {
        return std::tuple{&WindowSpec::base, &WindowSpec::partition_by, &WindowSpec::order_by,
                          &WindowSpec::frame};
    }
};

struct NamedWindow {
    Ident name;
    WindowSpec spec;
    static constexpr auto fields() { return std::tuple{&NamedWindow::name, &NamedWindow::spec}; }
};

// name [(columns)]; PostgreSQL's column definition list of a function,
// `f(...) AS t(a int, b text)`, gives each column its type as well.
struct TableAlias {
    Ident name;
    std::vector<Ident> columns;
    std::vector<DataType> column_types;  // empty, or one per column

    TableAlias() = default;
    TableAlias(Ident n, std::vector<Ident> c) : name(std::move(n)), columns(std::move(c)) {}
    static constexpr auto fields() {
        return std::tuple{&TableAlias::name, &TableAlias::columns, &TableAlias::column_types};
    }
};

// ---------------------------------------------------------------------------
// Expressions

struct Identifier : Expr {
    VSQL_NODE(Identifier, Expr, ExprKind::Identifier)
    Ident name;
    static constexpr auto fields() { return std::tuple{&Identifier::name}; }
};

// Two or more parts: t.c, s.t.c.
struct CompoundIdentifier : Expr {
    VSQL_NODE(CompoundIdentifier, Expr, ExprKind::CompoundIdentifier)
    std::vector<Ident> parts;
    static constexpr auto fields() { return std::tuple{&CompoundIdentifier::parts}; }
};

struct WildcardReplace {
    ExprPtr expr;
    Ident name;
    static constexpr auto fields() { return std::tuple{&WildcardReplace::expr, &WildcardReplace::name}; }
};

// One column of DuckDB's * RENAME (column AS name).
struct WildcardRename {
    ObjectName column;
    Ident name;
    static constexpr auto fields() { return std::tuple{&WildcardRename::column, &WildcardRename::name}; }
};

// `*` or `q.*` with DuckDB's EXCLUDE (...), REPLACE (... AS ...) and
// RENAME (... AS ...), in that order.
struct Wildcard : Expr {
    VSQL_NODE(Wildcard, Expr, ExprKind::Wildcard)
    std::vector<Ident> qualifier;          // empty for a bare star
    std::vector<ObjectName> exclude;
    bool except_keyword = false;  // ClickHouse's spelling: * EXCEPT (...)
    std::vector<WildcardReplace> replace;
    std::vector<WildcardRename> rename;
    static constexpr auto fields() {
        return std::tuple{&Wildcard::qualifier, &Wildcard::exclude, &Wildcard::except_keyword, &Wildcard::replace,
                          &Wildcard::rename};
    }
};

// DuckDB's COLUMNS(expr).
struct ColumnsExpr : Expr {
    VSQL_NODE(ColumnsExpr, Expr, ExprKind::Columns)
    ExprPtr arg;
    static constexpr auto fields() { return std::tuple{&ColumnsExpr::arg}; }
};

enum class LiteralKind : std::uint8_t { Number, String, EscapeString, RawString, Boolean, Null };

// A number keeps its raw text (a minus sign written directly before a number
// belongs to the literal: -42); a string its value without quotes (escape
// strings keep their backslash sequences as written); a raw string the whole
// literal as written, prefix and quotes included, which the engine reads
// again as it read it (N'x', B'01', X'1F', U&'x' UESCAPE '!', ClickHouse's
// 'a\'b'); a boolean is "true" or "false"; NULL has no text.
struct Literal : Expr {
    VSQL_NODE(Literal, Expr, ExprKind::Literal)
    LiteralKind literal_kind = LiteralKind::Null;
    std::string value;
    static constexpr auto fields() { return std::tuple{&Literal::literal_kind, &Literal::value}; }
};

// DATE '2020-01-01', TIMESTAMP '...'.
struct TypedString : Expr {
    VSQL_NODE(TypedString, Expr, ExprKind::TypedString)
    DataType type;
    std::string value;
    static constexpr auto fields() { return std::tuple{&TypedString::type, &TypedString::value}; }
};

// INTERVAL '1 day', INTERVAL '1' DAY, INTERVAL 3 DAYS, INTERVAL (x) DAY,
// INTERVAL '1-2' YEAR TO MONTH.  Units are kept upper-cased.
struct IntervalExpr : Expr {
    VSQL_NODE(IntervalExpr, Expr, ExprKind::Interval)
    ExprPtr value;
    std::string unit;
    std::string to_unit;
    static constexpr auto fields() {
        return std::tuple{&IntervalExpr::value, &IntervalExpr::unit, &IntervalExpr::to_unit};
    }
};

// ?, $1, $name
struct Parameter : Expr {
    VSQL_NODE(Parameter, Expr, ExprKind::Parameter)
    std::string text;
    static constexpr auto fields() { return std::tuple{&Parameter::text}; }
};

enum class BinaryOperator : std::uint8_t {
    And, Or,
    Eq, NotEq, Lt, Gt, LtEq, GtEq, Spaceship,
    IsDistinctFrom, IsNotDistinctFrom,
    Plus, Minus, Multiply, Divide, IntegerDivide, Modulo, Power /* ** */, Caret /* ^ */,
    Concat, BitwiseAnd, BitwiseOr, BitwiseXor /* # */, ShiftLeft, ShiftRight,
    LongArrow /* ->> */, Contains /* @> */, ContainedBy /* <@ */, Overlaps /* && */,
    RegexMatch /* ~ */, RegexIMatch /* ~* */, RegexNotMatch /* !~ */, RegexNotIMatch /* !~* */,
    StartsWith /* ^@ */, LikeOp /* ~~ */, NotLikeOp /* !~~ */, ILikeOp /* ~~* */, NotILikeOp /* !~~* */,
    GlobOp /* ~~~ */,
    // PostgreSQL's JSON operators
    JsonPath /* #> */, JsonPathText /* #>> */, JsonDeletePath /* #- */,
    JsonHasKey /* ? */, JsonHasAnyKey /* ?| */, JsonHasAllKeys /* ?& */,
    // PostgreSQL's distance (geometric types, extensions) and text search match
    Distance /* <-> */, TextSearchMatch /* @@ */,
    // PostgreSQL's range, network and geometric operators
    Adjacent /* -|- */, NotExtendsRight /* &< */, NotExtendsLeft /* &> */,
    ContainedByOrEquals /* <<= */, ContainsOrEquals /* >>= */, TextSearchMatchOld /* @@@ */,
    StrictlyBelow /* <<| */, StrictlyAbove /* |>> */, NotExtendsAbove /* &<| */, NotExtendsBelow /* |&> */,
    Below /* <^ */, Above /* >^ */, Intersects /* ?# */, Perpendicular /* ?-| */, Parallel /* ?|| */,
    SameAs /* ~= */, ClosestPoint /* ## */,
    // SQLite's IS and IS NOT between two values
    Is, IsNot,
};

struct BinaryExpr : Expr {
    VSQL_NODE(BinaryExpr, Expr, ExprKind::Binary)
    BinaryExpr(ExprPtr l, BinaryOperator o, ExprPtr r) : BinaryExpr() {
        left = std::move(l);
        op = o;
        right = std::move(r);
    }
    ~BinaryExpr() override;  // unlinks left-deep chains without recursion
    ExprPtr left;
    BinaryOperator op = BinaryOperator::And;
    ExprPtr right;
    static constexpr auto fields() { return std::tuple{&BinaryExpr::left, &BinaryExpr::op, &BinaryExpr::right}; }
};

enum class UnaryOperator : std::uint8_t { Not, Minus, Plus, BitwiseNot, Abs /* DuckDB and PostgreSQL: @ x */ };

struct UnaryExpr : Expr {
    VSQL_NODE(UnaryExpr, Expr, ExprKind::Unary)
    UnaryOperator op = UnaryOperator::Not;
    ExprPtr operand;
    static constexpr auto fields() { return std::tuple{&UnaryExpr::op, &UnaryExpr::operand}; }
};

// PostgreSQL's operator named through its schema, binary or prefix:
// `a OPERATOR(pg_catalog.+) b`, `OPERATOR(pg_catalog.-) a`.  It binds as the
// engine's other operators do (||, @> and the like), whatever the symbol.
struct QualifiedOperatorExpr : Expr {
    VSQL_NODE(QualifiedOperatorExpr, Expr, ExprKind::QualifiedOperator)
    ExprPtr left;               // null for the prefix form
    std::vector<Ident> schema;  // the name parts before the symbol; may be empty
    std::string symbol;         // the operator's own characters, e.g. "+" or "~~"
    ExprPtr right;
    static constexpr auto fields() {
        return std::tuple{&QualifiedOperatorExpr::left, &QualifiedOperatorExpr::schema,
                          &QualifiedOperatorExpr::symbol, &QualifiedOperatorExpr::right};
    }
};

// A parenthesised expression: (expr).
struct NestedExpr : Expr {
    VSQL_NODE(NestedExpr, Expr, ExprKind::Nested)
    ExprPtr inner;
    static constexpr auto fields() { return std::tuple{&NestedExpr::inner}; }
};

enum class IsKind : std::uint8_t {
    Null, NotNull, True, NotTrue, False, NotFalse, Unknown, NotUnknown,
    IsNullKeyword /* ISNULL */, NotNullKeyword /* NOTNULL */, NotNullWords /* SQLite: x NOT NULL */,
};

struct IsExpr : Expr {
    VSQL_NODE(IsExpr, Expr, ExprKind::Is)
    ExprPtr operand;
    IsKind test = IsKind::Null;
    static constexpr auto fields() { return std::tuple{&IsExpr::operand, &IsExpr::test}; }
};

// x [NOT] IN (a, b).  ClickHouse also takes any operand without
// parentheses, `x IN orders`, `x IN [1, 2]` (`bare`: the list holds that one
// operand), and the GLOBAL form, `x GLOBAL [NOT] IN ...`.
struct InListExpr : Expr {
    VSQL_NODE(InListExpr, Expr, ExprKind::InList)
    ExprPtr operand;
    bool global = false;
    bool negated = false;
    bool bare = false;
    std::vector<ExprPtr> list;
    static constexpr auto fields() {
        return std::tuple{&InListExpr::operand, &InListExpr::global, &InListExpr::negated, &InListExpr::bare,
                          &InListExpr::list};
    }
};

struct InSubqueryExpr : Expr {
    VSQL_NODE(InSubqueryExpr, Expr, ExprKind::InSubquery)
    ExprPtr operand;
    bool global = false;  // ClickHouse: x GLOBAL [NOT] IN (SELECT ...)
    bool negated = false;
    QueryPtr subquery;
    static constexpr auto fields() {
        return std::tuple{&InSubqueryExpr::operand, &InSubqueryExpr::global, &InSubqueryExpr::negated,
                          &InSubqueryExpr::subquery};
    }
};

struct ExistsExpr : Expr {
    VSQL_NODE(ExistsExpr, Expr, ExprKind::Exists)
    bool negated = false;
    QueryPtr subquery;
    static constexpr auto fields() { return std::tuple{&ExistsExpr::negated, &ExistsExpr::subquery}; }
};

// A scalar subquery: (SELECT ...).
struct SubqueryExpr : Expr {
    VSQL_NODE(SubqueryExpr, Expr, ExprKind::Subquery)
    QueryPtr subquery;
    static constexpr auto fields() { return std::tuple{&SubqueryExpr::subquery}; }
};

// x [NOT] BETWEEN [SYMMETRIC] low AND high; ASYMMETRIC, the default, is not kept.
struct BetweenExpr : Expr {
    VSQL_NODE(BetweenExpr, Expr, ExprKind::Between)
    ExprPtr operand;
    bool negated = false;
    bool symmetric = false;  // PostgreSQL: the bounds in either order
    ExprPtr low;
    ExprPtr high;
    static constexpr auto fields() {
        return std::tuple{&BetweenExpr::operand, &BetweenExpr::negated, &BetweenExpr::symmetric, &BetweenExpr::low,
                          &BetweenExpr::high};
    }
};

enum class LikeKind : std::uint8_t { Like, ILike, SimilarTo, Glob, Regexp /* SQLite */, Match /* SQLite */ };

struct LikeExpr : Expr {
    VSQL_NODE(LikeExpr, Expr, ExprKind::Like)
    LikeKind like = LikeKind::Like;
    bool negated = false;
    ExprPtr operand;
    ExprPtr pattern;
    ExprPtr escape;  // may be null
    static constexpr auto fields() {
        return std::tuple{&LikeExpr::like, &LikeExpr::negated, &LikeExpr::operand, &LikeExpr::pattern,
                          &LikeExpr::escape};
    }
};

enum class Quantifier : std::uint8_t { Any, All, Some };

// left op ANY (subquery) / left op ALL(array).  `right` is a SubqueryExpr for
// the subquery form.
struct AnyAllExpr : Expr {
    VSQL_NODE(AnyAllExpr, Expr, ExprKind::AnyAll)
    ExprPtr left;
    BinaryOperator op = BinaryOperator::Eq;
    Quantifier quantifier = Quantifier::Any;
    ExprPtr right;
    static constexpr auto fields() {
        return std::tuple{&AnyAllExpr::left, &AnyAllExpr::op, &AnyAllExpr::quantifier, &AnyAllExpr::right};
    }
};

struct WhenClause {
    ExprPtr condition;
    ExprPtr result;
    static constexpr auto fields() { return std::tuple{&WhenClause::condition, &WhenClause::result}; }
};

struct CaseExpr : Expr {
    VSQL_NODE(CaseExpr, Expr, ExprKind::Case)
    ExprPtr operand;  // null for a searched CASE
    std::vector<WhenClause> whens;
    ExprPtr else_result;  // may be null
    static constexpr auto fields() { return std::tuple{&CaseExpr::operand, &CaseExpr::whens, &CaseExpr::else_result}; }
};

enum class CastKind : std::uint8_t { Cast, TryCast, DoubleColon };

struct CastExpr : Expr {
    VSQL_NODE(CastExpr, Expr, ExprKind::Cast)
    CastKind cast = CastKind::Cast;
    ExprPtr operand;
    DataType type;
    static constexpr auto fields() { return std::tuple{&CastExpr::cast, &CastExpr::operand, &CastExpr::type}; }
};

struct CollateExpr : Expr {
    VSQL_NODE(CollateExpr, Expr, ExprKind::Collate)
    ExprPtr operand;
    ObjectName collation;
    static constexpr auto fields() { return std::tuple{&CollateExpr::operand, &CollateExpr::collation}; }
};

struct AtTimeZoneExpr : Expr {
    VSQL_NODE(AtTimeZoneExpr, Expr, ExprKind::AtTimeZone)
    ExprPtr operand;
    ExprPtr zone;
    static constexpr auto fields() { return std::tuple{&AtTimeZoneExpr::operand, &AtTimeZoneExpr::zone}; }
};

// EXTRACT(field FROM source); the field is kept as written (a word or a string).
struct ExtractExpr : Expr {
    VSQL_NODE(ExtractExpr, Expr, ExprKind::Extract)
    std::string field;
    bool field_is_string = false;
    ExprPtr source;
    static constexpr auto fields() {
        return std::tuple{&ExtractExpr::field, &ExtractExpr::field_is_string, &ExtractExpr::source};
    }
};

// SUBSTRING(x FROM a FOR b); the comma form is an ordinary function call.
struct SubstringExpr : Expr {
    VSQL_NODE(SubstringExpr, Expr, ExprKind::Substring)
    ExprPtr operand;
    ExprPtr from;  // may be null
    ExprPtr for_length;  // may be null
    static constexpr auto fields() {
        return std::tuple{&SubstringExpr::operand, &SubstringExpr::from, &SubstringExpr::for_length};
    }
};

enum class TrimWhere : std::uint8_t { None, Both, Leading, Trailing };

// TRIM([BOTH|LEADING|TRAILING] [chars] FROM x) and TRIM(x); the comma form is
// an ordinary function call.
struct TrimExpr : Expr {
    VSQL_NODE(TrimExpr, Expr, ExprKind::Trim)
    TrimWhere where = TrimWhere::None;
    ExprPtr characters;  // may be null
    ExprPtr operand;
    static constexpr auto fields() { return std::tuple{&TrimExpr::where, &TrimExpr::characters, &TrimExpr::operand}; }
};

// POSITION(needle IN haystack)
struct PositionExpr : Expr {
    VSQL_NODE(PositionExpr, Expr, ExprKind::Position)
    ExprPtr needle;
    ExprPtr haystack;
    static constexpr auto fields() { return std::tuple{&PositionExpr::needle, &PositionExpr::haystack}; }
};

// OVERLAY(x PLACING y FROM a [FOR b])
struct OverlayExpr : Expr {
    VSQL_NODE(OverlayExpr, Expr, ExprKind::Overlay)
    ExprPtr operand;
    ExprPtr placing;
    ExprPtr from;
    ExprPtr for_length;  // may be null
    static constexpr auto fields() {
        return std::tuple{&OverlayExpr::operand, &OverlayExpr::placing, &OverlayExpr::from, &OverlayExpr::for_length};
    }
};

// (a, b) or ROW(a, b); also the empty grouping set ().
struct TupleExpr : Expr {
    VSQL_NODE(TupleExpr, Expr, ExprKind::Tuple)
    bool row_keyword = false;
    std::vector<ExprPtr> items;
    static constexpr auto fields() { return std::tuple{&TupleExpr::row_keyword, &TupleExpr::items}; }
};

// [a, b] or ARRAY[a, b]
struct ListExpr : Expr {
    VSQL_NODE(ListExpr, Expr, ExprKind::List)
    bool array_keyword = false;
    std::vector<ExprPtr> items;
    static constexpr auto fields() { return std::tuple{&ListExpr::array_keyword, &ListExpr::items}; }
};

struct StructEntry {
    Ident key;             // quote style Double for "k"; see key_is_string
    bool key_is_string = false;  // written as a string literal 'k'
    ExprPtr value;
    static constexpr auto fields() { return std::tuple{&StructEntry::key, &StructEntry::key_is_string, &StructEntry::value}; }
};

// {'k': v, ...}
struct StructExpr : Expr {
    VSQL_NODE(StructExpr, Expr, ExprKind::Struct)
    std::vector<StructEntry> entries;
    static constexpr auto fields() { return std::tuple{&StructExpr::entries}; }
};

struct MapEntry {
    ExprPtr key;
    ExprPtr value;
    static constexpr auto fields() { return std::tuple{&MapEntry::key, &MapEntry::value}; }
};

// MAP {k: v, ...}
struct MapExpr : Expr {
    VSQL_NODE(MapExpr, Expr, ExprKind::Map)
    std::vector<MapEntry> entries;
    static constexpr auto fields() { return std::tuple{&MapExpr::entries}; }
};

// x[i], or the slice x[a:b] / x[a:b:c] (any bound may be null).
struct SubscriptExpr : Expr {
    VSQL_NODE(SubscriptExpr, Expr, ExprKind::Subscript)
    ExprPtr operand;
    bool slice = false;
    ExprPtr index;  // the index, or the lower bound of a slice
    ExprPtr upper;
    ExprPtr step;
    bool has_step = false;
    static constexpr auto fields() {
        return std::tuple{&SubscriptExpr::operand, &SubscriptExpr::slice, &SubscriptExpr::index,
                          &SubscriptExpr::upper, &SubscriptExpr::step, &SubscriptExpr::has_step};
    }
};

// (expr).field, or ClickHouse's tuple element t.1 (`element`: the field is
// the element number, written bare).
struct FieldAccessExpr : Expr {
    VSQL_NODE(FieldAccessExpr, Expr, ExprKind::FieldAccess)
    ExprPtr operand;
    Ident field;
    bool element = false;
    static constexpr auto fields() {
        return std::tuple{&FieldAccessExpr::operand, &FieldAccessExpr::field, &FieldAccessExpr::element};
    }
};

// DuckDB's `params -> body`; params is an identifier or a tuple of them.
// params -> body, or DuckDB's lambda x, y: body (`keyword`; its params are
// an identifier, or a tuple of them printed without parentheses).
struct LambdaExpr : Expr {
    VSQL_NODE(LambdaExpr, Expr, ExprKind::Lambda)
    bool keyword = false;
    ExprPtr params;
    ExprPtr body;
    static constexpr auto fields() { return std::tuple{&LambdaExpr::keyword, &LambdaExpr::params, &LambdaExpr::body}; }
};

// DuckDB's list comprehension: [element FOR x[, i] IN list IF condition].
// The names are bound in the element and the condition, as a lambda's
// parameters are (the second one to the element's position); the list is
// read where the comprehension stands.
struct ListComprehensionExpr : Expr {
    VSQL_NODE(ListComprehensionExpr, Expr, ExprKind::ListComprehension)
    ExprPtr list;
    std::vector<Ident> names;
    ExprPtr element;
    ExprPtr condition;  // may be null
    static constexpr auto fields() {
        return std::tuple{&ListComprehensionExpr::list, &ListComprehensionExpr::names,
                          &ListComprehensionExpr::element, &ListComprehensionExpr::condition};
    }
};

enum class ArgNameOperator : std::uint8_t { None, ColonEquals /* := */, Arrow /* => */ };

struct FunctionArg {
    std::optional<Ident> name;
    ArgNameOperator name_op = ArgNameOperator::None;
    ExprPtr value;  // a Wildcard for `*` and `q.*`
    static constexpr auto fields() { return std::tuple{&FunctionArg::name, &FunctionArg::name_op, &FunctionArg::value}; }
};

enum class FunctionArgs : std::uint8_t { None /* current_date */, List, Subquery };
enum class NullTreatment : std::uint8_t { None, IgnoreNulls, RespectNulls };
enum class OverKind : std::uint8_t { None, Named, Spec };

struct FunctionCall : Expr {
    VSQL_NODE(FunctionCall, Expr, ExprKind::Function)
    ObjectName name;
    FunctionArgs args_kind = FunctionArgs::List;
    bool distinct = false;
    bool all = false;
    std::vector<FunctionArg> args;
    QueryPtr subquery;  // FunctionArgs::Subquery
    std::vector<OrderByItem> order_by;  // inside the parentheses
    ExprPtr limit;  // inside the parentheses
    NullTreatment null_treatment = NullTreatment::None;  // inside the parentheses
    std::vector<OrderByItem> within_group;
    bool has_within_group = false;
    ExprPtr filter;
    NullTreatment outer_null_treatment = NullTreatment::None;  // after the parentheses
    OverKind over = OverKind::None;
    Ident over_name;
    std::unique_ptr<WindowSpec> window;
    bool has_params = false;          // ClickHouse parametric call: quantile(0.5)(x)
    std::vector<FunctionArg> params;  // the first parenthesised list
    static constexpr auto fields() {
        return std::tuple{&FunctionCall::has_params, &FunctionCall::params, &FunctionCall::name,
                          &FunctionCall::args_kind, &FunctionCall::distinct,
                          &FunctionCall::all, &FunctionCall::args, &FunctionCall::subquery,
                          &FunctionCall::order_by, &FunctionCall::limit, &FunctionCall::null_treatment,
                          &FunctionCall::within_group, &FunctionCall::has_within_group,
                          &FunctionCall::filter, &FunctionCall::outer_null_treatment, &FunctionCall::over,
                          &FunctionCall::over_name, &FunctionCall::window};
    }
};

enum class GroupingKind : std::uint8_t { GroupingSets, Cube, Rollup };

// GROUPING SETS (...), CUBE (...), ROLLUP (...): each item is an expression
// or a TupleExpr.
struct GroupingSetsExpr : Expr {
    VSQL_NODE(GroupingSetsExpr, Expr, ExprKind::GroupingSets)
    GroupingKind grouping = GroupingKind::GroupingSets;
    std::vector<ExprPtr> items;
    static constexpr auto fields() { return std::tuple{&GroupingSetsExpr::grouping, &GroupingSetsExpr::items}; }
};

// DEFAULT in INSERT ... VALUES and SET col = DEFAULT.
struct DefaultExpr : Expr {
    VSQL_NODE(DefaultExpr, Expr, ExprKind::Default)
    static constexpr auto fields() { return std::tuple{}; }
};

// A projection item, also an ARRAY JOIN item: expr [AS alias].
struct SelectItem {
    ExprPtr expr;
    std::optional<Ident> alias;
    NodeMark mark{};
    static constexpr auto fields() { return std::tuple{&SelectItem::expr, &SelectItem::alias, &SelectItem::mark}; }
};

// ---------------------------------------------------------------------------
// Relations (FROM items) and joins

// ClickHouse: t SAMPLE size [OFFSET offset], the offset held as `seed`.
enum class SampleKind : std::uint8_t { TableSample, UsingSample, ClickHouse };
enum class SampleUnit : std::uint8_t { None, Percent /* PERCENT */, PercentSign /* % */, Rows };

// TABLESAMPLE method(size) / USING SAMPLE size [unit] [(method[, seed])]
// [REPEATABLE (seed)]
struct Sample {
    SampleKind sample = SampleKind::UsingSample;
    std::string method;  // as written, may be empty
    ExprPtr size;
    SampleUnit unit = SampleUnit::None;
    bool method_after = false;  // USING SAMPLE 10% (bernoulli)
    ExprPtr seed;  // may be null
    bool repeatable = false;  // seed written as REPEATABLE (n)
    bool size_parens = false;  // TABLESAMPLE (10 PERCENT)
    static constexpr auto fields() {
        return std::tuple{&Sample::sample, &Sample::method, &Sample::size, &Sample::unit,
                          &Sample::method_after, &Sample::seed, &Sample::repeatable, &Sample::size_parens};
    }
};

struct NamedTable : Relation {
    VSQL_NODE(NamedTable, Relation, RelationKind::Named)
    ObjectName name;
    bool has_args = false;  // table function syntax: read_csv('f.csv')
    std::vector<FunctionArg> args;
    std::optional<TableAlias> alias;
    std::optional<Sample> sample;
    bool final = false;  // ClickHouse: t FINAL
    std::optional<Ident> indexed_by;  // SQLite: t INDEXED BY i
    bool not_indexed = false;         // SQLite: t NOT INDEXED
    bool only = false;                // PostgreSQL: ONLY t (no inheritance children)
    bool children_star = false;       // PostgreSQL: t * (with its inheritance children, as t alone)
    bool lateral = false;             // LATERAL f(...): a table function written with LATERAL
    static constexpr auto fields() {
        return std::tuple{&NamedTable::name, &NamedTable::has_args, &NamedTable::args, &NamedTable::alias,
                          &NamedTable::sample, &NamedTable::final, &NamedTable::indexed_by,
                          &NamedTable::not_indexed, &NamedTable::only, &NamedTable::children_star,
                          &NamedTable::lateral};
    }
};

struct DerivedTable : Relation {
    VSQL_NODE(DerivedTable, Relation, RelationKind::Derived)
    bool lateral = false;
    QueryPtr subquery;
    std::optional<TableAlias> alias;
    std::optional<Sample> sample;
    NodeMark mark;
    static constexpr auto fields() {
        return std::tuple{&DerivedTable::lateral, &DerivedTable::subquery, &DerivedTable::alias,
                          &DerivedTable::sample, &DerivedTable::mark};
    }
};

enum class JoinOperator : std::uint8_t {
    Inner, Left, Right, Full, Cross, Semi, Anti, LeftSemi, RightSemi, LeftAnti, RightAnti,
    AsOf, AsOfLeft, Positional, CrossApply, OuterApply,
    Array, LeftArray,  // ClickHouse: [LEFT] ARRAY JOIN, whose relation is an ArrayJoinList
};
enum class JoinConstraintKind : std::uint8_t { None, On, Using, Natural };

// ClickHouse join modifiers written before the join type.
enum class JoinStrictness : std::uint8_t { None, Any, All };

struct Join {
    bool global = false;  // ClickHouse: GLOBAL JOIN
    JoinStrictness strictness = JoinStrictness::None;
    JoinOperator op = JoinOperator::Inner;
    RelationPtr relation;
    JoinConstraintKind constraint = JoinConstraintKind::None;
    ExprPtr on;
    std::vector<Ident> using_columns;
    static constexpr auto fields() {
        return std::tuple{&Join::global, &Join::strictness, &Join::op, &Join::relation, &Join::constraint,
                          &Join::on, &Join::using_columns};
    }
};

// One comma-separated FROM item: a relation and its joins in order.
struct FromItem {
    RelationPtr relation;
    std::vector<Join> joins;
    static constexpr auto fields() { return std::tuple{&FromItem::relation, &FromItem::joins}; }
};

// (a JOIN b ON ...) [AS alias]
struct NestedJoin : Relation {
    VSQL_NODE(NestedJoin, Relation, RelationKind::NestedJoin)
    FromItem item;
    std::optional<TableAlias> alias;
    static constexpr auto fields() { return std::tuple{&NestedJoin::item, &NestedJoin::alias}; }
};

// TABLE(expr) [AS alias]; no DuckDB statement produces it.
struct TableFunction : Relation {
    VSQL_NODE(TableFunction, Relation, RelationKind::TableFunction)
    ExprPtr expr;
    std::optional<TableAlias> alias;
    static constexpr auto fields() { return std::tuple{&TableFunction::expr, &TableFunction::alias}; }
};

// [LATERAL] UNNEST(expr, ...) [WITH ORDINALITY] [AS alias]
struct UnnestTable : Relation {
    VSQL_NODE(UnnestTable, Relation, RelationKind::Unnest)
    bool lateral = false;
    std::vector<ExprPtr> exprs;
    bool with_ordinality = false;
    std::optional<TableAlias> alias;
    static constexpr auto fields() {
        return std::tuple{&UnnestTable::lateral, &UnnestTable::exprs, &UnnestTable::with_ordinality,
                          &UnnestTable::alias};
    }
};

// One function of ROWS FROM: the call, and the column definition list of
// `f(...) AS (a int, b text)` (empty when not written).
struct RowsFromFunction {
    ExprPtr call;
    std::vector<Ident> columns;
    std::vector<DataType> column_types;  // one per column
    static constexpr auto fields() {
        return std::tuple{&RowsFromFunction::call, &RowsFromFunction::columns, &RowsFromFunction::column_types};
    }
};

// PostgreSQL: [LATERAL] ROWS FROM (f(...), g(...)) [WITH ORDINALITY] [AS alias]:
// the table functions' rows side by side.
struct RowsFromTable : Relation {
    VSQL_NODE(RowsFromTable, Relation, RelationKind::RowsFrom)
    bool lateral = false;
    std::vector<RowsFromFunction> functions;
    bool with_ordinality = false;
    std::optional<TableAlias> alias;
    static constexpr auto fields() {
        return std::tuple{&RowsFromTable::lateral, &RowsFromTable::functions, &RowsFromTable::with_ordinality,
                          &RowsFromTable::alias};
    }
};

struct PivotAggregate {
    ExprPtr expr;
    std::optional<Ident> alias;
    static constexpr auto fields() { return std::tuple{&PivotAggregate::expr, &PivotAggregate::alias}; }
};

// One FOR column IN (values) of a PIVOT: the column expression and its values
// (each with an optional alias).
struct PivotColumn {
    ExprPtr column;
    std::vector<PivotAggregate> values;
    static constexpr auto fields() { return std::tuple{&PivotColumn::column, &PivotColumn::values}; }
};

// source PIVOT (aggregates FOR col IN (values) ... [GROUP BY ...]) [AS alias]
struct PivotTable : Relation {
    VSQL_NODE(PivotTable, Relation, RelationKind::Pivot)
    RelationPtr source;
    std::vector<PivotAggregate> aggregates;
    std::vector<PivotColumn> columns;
    std::vector<ExprPtr> group_by;
    std::optional<TableAlias> alias;
    static constexpr auto fields() {
        return std::tuple{&PivotTable::source, &PivotTable::aggregates, &PivotTable::columns,
                          &PivotTable::group_by, &PivotTable::alias};
    }
};

// source UNPIVOT [INCLUDE NULLS] (value FOR name IN (columns)) [AS alias]
struct UnpivotTable : Relation {
    VSQL_NODE(UnpivotTable, Relation, RelationKind::Unpivot)
    RelationPtr source;
    bool include_nulls = false;
    std::vector<Ident> value_columns;  // one, or several written in parentheses
    Ident name_column;
    std::vector<PivotAggregate> columns;
    std::optional<TableAlias> alias;
    static constexpr auto fields() {
        return std::tuple{&UnpivotTable::source, &UnpivotTable::include_nulls, &UnpivotTable::value_columns,
                          &UnpivotTable::name_column, &UnpivotTable::columns, &UnpivotTable::alias};
    }
};

// Relation kinds of other grammars that no DuckDB statement produces; they
// carry only what their diagnostic rendering needs.
struct JsonTable : Relation {
    VSQL_NODE(JsonTable, Relation, RelationKind::JsonTable)
    ExprPtr json;
    std::optional<TableAlias> alias;
    static constexpr auto fields() { return std::tuple{&JsonTable::json, &JsonTable::alias}; }
};
struct OpenJsonTable : Relation {
    VSQL_NODE(OpenJsonTable, Relation, RelationKind::OpenJsonTable)
    ExprPtr json;
    std::optional<TableAlias> alias;
    static constexpr auto fields() { return std::tuple{&OpenJsonTable::json, &OpenJsonTable::alias}; }
};
struct MatchRecognize : Relation {
    VSQL_NODE(MatchRecognize, Relation, RelationKind::MatchRecognize)
    RelationPtr source;
    std::optional<TableAlias> alias;
    static constexpr auto fields() { return std::tuple{&MatchRecognize::source, &MatchRecognize::alias}; }
};

// ClickHouse: the arrays of `[LEFT] ARRAY JOIN arr [AS a], ...`; only ever the
// relation of a Join whose operator is Array or LeftArray.
struct ArrayJoinList : Relation {
    VSQL_NODE(ArrayJoinList, Relation, RelationKind::ArrayJoin)
    std::vector<SelectItem> items;
    static constexpr auto fields() { return std::tuple{&ArrayJoinList::items}; }
};

// ---------------------------------------------------------------------------
// Queries

enum class Materialized : std::uint8_t { Default, Materialized, NotMaterialized };

// PostgreSQL: SEARCH { DEPTH | BREADTH } FIRST BY columns SET column
struct CteSearch {
    bool breadth = false;
    std::vector<Ident> by;
    Ident set;
    static constexpr auto fields() { return std::tuple{&CteSearch::breadth, &CteSearch::by, &CteSearch::set}; }
};

// PostgreSQL: CYCLE columns SET column [TO value DEFAULT value] USING column
struct CteCycle {
    std::vector<Ident> columns;
    Ident set;
    ExprPtr to;             // may be null
    ExprPtr default_value;  // set with `to`
    Ident using_path;
    static constexpr auto fields() {
        return std::tuple{&CteCycle::columns, &CteCycle::set, &CteCycle::to, &CteCycle::default_value,
                          &CteCycle::using_path};
    }
};

// name [(columns)] AS (query); ClickHouse's expression alias `expr AS
// name`, which has `expr` and no query; or PostgreSQL's data-modifying
// `name AS (INSERT | UPDATE | DELETE | MERGE ... RETURNING ...)`, which has
// `statement` and no query.
struct Cte {
    Ident name;
    std::vector<Ident> columns;
    Materialized materialized = Materialized::Default;
    QueryPtr query;
    std::optional<CteSearch> search;
    std::optional<CteCycle> cycle;
    ExprPtr expr;
    StatementPtr statement;
    static constexpr auto fields() {
        return std::tuple{&Cte::name, &Cte::columns, &Cte::materialized, &Cte::query, &Cte::search, &Cte::cycle,
                          &Cte::expr, &Cte::statement};
    }
};

struct With {
    bool recursive = false;
    std::vector<Cte> ctes;
    static constexpr auto fields() { return std::tuple{&With::recursive, &With::ctes}; }
};

enum class OffsetRows : std::uint8_t { None, Row, Rows };

// FETCH FIRST n ROWS ONLY | WITH TIES, or ClickHouse's `LIMIT n WITH TIES`
// (`limit_words`, with_ties set), which takes its offset from the query's
// OFFSET or, with `limit_comma`, `LIMIT offset, n WITH TIES`.
struct Fetch {
    bool next = false;  // FETCH NEXT instead of FETCH FIRST
    ExprPtr count;      // may be null
    bool percent = false;
    bool rows_plural = true;  // ROWS or ROW
    bool with_ties = false;   // WITH TIES instead of ONLY
    bool limit_words = false;
    static constexpr auto fields() {
        return std::tuple{&Fetch::next, &Fetch::count, &Fetch::percent, &Fetch::rows_plural, &Fetch::with_ties,
                          &Fetch::limit_words};
    }
};

// PostgreSQL: FOR UPDATE | NO KEY UPDATE | SHARE | KEY SHARE [OF t, ...] [NOWAIT | SKIP LOCKED]
enum class LockStrength : std::uint8_t { Update, NoKeyUpdate, Share, KeyShare };
enum class LockWait : std::uint8_t { Wait, NoWait, SkipLocked };

struct LockClause {
    LockStrength strength = LockStrength::Update;
    std::vector<ObjectName> of;
    LockWait wait = LockWait::Wait;
    static constexpr auto fields() { return std::tuple{&LockClause::strength, &LockClause::of, &LockClause::wait}; }
};

// ClickHouse: LIMIT [offset,] n BY expressions
struct LimitBy {
    ExprPtr offset;  // may be null
    ExprPtr count;
    std::vector<ExprPtr> by;
    static constexpr auto fields() { return std::tuple{&LimitBy::offset, &LimitBy::count, &LimitBy::by}; }
};

// ClickHouse: SETTINGS name = value, ...
struct QuerySetting {
    Ident name;
    ExprPtr value;
    static constexpr auto fields() { return std::tuple{&QuerySetting::name, &QuerySetting::value}; }
};

struct Query {
    std::optional<With> with;
    QueryBodyPtr body;
    std::optional<OrderBy> order_by;
    ExprPtr limit;
    bool limit_percent = false;  // LIMIT n%
    bool limit_all = false;      // LIMIT ALL (no limit; `limit` is null)
    ExprPtr offset;
    OffsetRows offset_rows = OffsetRows::None;
    bool limit_comma = false;  // SQLite: LIMIT offset, count
    std::optional<Fetch> fetch;
    std::vector<LockClause> locks;
    std::optional<LimitBy> limit_by;     // before LIMIT
    std::vector<QuerySetting> settings;  // after every other clause
    std::optional<Ident> format;         // ClickHouse: FORMAT name, last
    static constexpr auto fields() {
        return std::tuple{&Query::with, &Query::body, &Query::order_by, &Query::limit, &Query::limit_percent,
                          &Query::limit_all, &Query::offset, &Query::offset_rows, &Query::limit_comma, &Query::fetch,
                          &Query::locks, &Query::limit_by, &Query::settings, &Query::format};
    }
};

// ClickHouse: GROUP BY ... WITH ROLLUP / WITH CUBE, then WITH TOTALS.
enum class GroupByModifier : std::uint8_t { None, Rollup, Cube };

struct GroupBy {
    bool all = false;  // GROUP BY ALL
    bool distinct_sets = false;  // PostgreSQL: GROUP BY DISTINCT
    std::vector<ExprPtr> exprs;
    GroupByModifier modifier = GroupByModifier::None;
    bool with_totals = false;
    static constexpr auto fields() {
        return std::tuple{&GroupBy::all, &GroupBy::distinct_sets, &GroupBy::exprs, &GroupBy::modifier,
                          &GroupBy::with_totals};
    }
};

struct Select : QueryBody {
    VSQL_NODE(Select, QueryBody, BodyKind::Select)
    bool distinct = false;
    std::vector<ExprPtr> distinct_on;  // DISTINCT ON (...)
    std::vector<SelectItem> projection;
    std::vector<FromItem> from;
    ExprPtr prewhere;  // ClickHouse: PREWHERE condition, before WHERE
    ExprPtr where;
    std::optional<GroupBy> group_by;
    ExprPtr having;
    std::vector<NamedWindow> windows;
    ExprPtr qualify;
    std::optional<Sample> sample;  // DuckDB's USING SAMPLE after WHERE
    // In the order SQL evaluates the clauses (FROM first, the projection and
    // DISTINCT after the clauses that filter and group), which is the order
    // the visitor walks them in.
    static constexpr auto fields() {
        return std::tuple{&Select::from,    &Select::prewhere, &Select::where,      &Select::sample,
                          &Select::group_by, &Select::having,  &Select::windows,    &Select::qualify,
                          &Select::distinct, &Select::projection, &Select::distinct_on};
    }
};

enum class SetOperator : std::uint8_t { Union, Except, Intersect };
enum class SetQuantifier : std::uint8_t { None, All, Distinct, ByName, AllByName, DistinctByName };

struct SetOperation : QueryBody {
    VSQL_NODE(SetOperation, QueryBody, BodyKind::SetOperation)
    ~SetOperation() override;  // unlinks left-deep chains without recursion
    QueryBodyPtr left;
    SetOperator op = SetOperator::Union;
    SetQuantifier quantifier = SetQuantifier::None;
    QueryBodyPtr right;
    static constexpr auto fields() {
        return std::tuple{&SetOperation::left, &SetOperation::op, &SetOperation::quantifier, &SetOperation::right};
    }
};

// A parenthesised query used as a body: (SELECT ...) UNION (...).
struct NestedQuery : QueryBody {
    VSQL_NODE(NestedQuery, QueryBody, BodyKind::Nested)
    QueryPtr query;
    static constexpr auto fields() { return std::tuple{&NestedQuery::query}; }
};

// VALUES (a, b), (c, d)
struct ValuesBody : QueryBody {
    VSQL_NODE(ValuesBody, QueryBody, BodyKind::Values)
    std::vector<std::vector<ExprPtr>> rows;
    static constexpr auto fields() { return std::tuple{&ValuesBody::rows}; }
};

// TABLE name
struct TableBody : QueryBody {
    VSQL_NODE(TableBody, QueryBody, BodyKind::Table)
    ObjectName name;
    static constexpr auto fields() { return std::tuple{&TableBody::name}; }
};

// DuckDB's PIVOT statement: PIVOT source ON column [IN (values)], ...
// [USING aggregates] [GROUP BY expressions].  `in_list` tells an ON column
// written with IN (...) (whose list is never empty).
struct PivotOn {
    ExprPtr column;
    bool in_list = false;
    std::vector<PivotAggregate> values;
    static constexpr auto fields() { return std::tuple{&PivotOn::column, &PivotOn::in_list, &PivotOn::values}; }
};

struct PivotBody : QueryBody {
    VSQL_NODE(PivotBody, QueryBody, BodyKind::Pivot)
    RelationPtr source;
    std::vector<PivotOn> on;
    std::vector<PivotAggregate> using_values;
    std::vector<ExprPtr> group_by;
    static constexpr auto fields() {
        return std::tuple{&PivotBody::source, &PivotBody::on, &PivotBody::using_values, &PivotBody::group_by};
    }
};

// DuckDB's UNPIVOT statement: UNPIVOT [INCLUDE NULLS] source ON columns
// [INTO NAME name VALUE value, ...]; an ON item is a column expression or a
// parenthesised group of them, each with an optional alias.
struct UnpivotBody : QueryBody {
    VSQL_NODE(UnpivotBody, QueryBody, BodyKind::Unpivot)
    bool include_nulls = false;
    RelationPtr source;
    std::vector<PivotAggregate> on;
    std::optional<Ident> name_column;  // present with INTO
    std::vector<Ident> value_columns;
    static constexpr auto fields() {
        return std::tuple{&UnpivotBody::include_nulls, &UnpivotBody::source, &UnpivotBody::on,
                          &UnpivotBody::name_column, &UnpivotBody::value_columns};
    }
};

// ---------------------------------------------------------------------------
// Statements

struct QueryStatement : Statement {
    VSQL_NODE(QueryStatement, Statement, StatementNodeKind::Query)
    QueryPtr query;
    static constexpr auto fields() { return std::tuple{&QueryStatement::query}; }
};

// SET target = value: one column name (one or more parts) or, with `tuple`,
// a parenthesised list of names.
struct Assignment {
    std::vector<ObjectName> targets;
    bool tuple = false;
    ExprPtr value;
    static constexpr auto fields() { return std::tuple{&Assignment::targets, &Assignment::tuple, &Assignment::value}; }
};

// Abort, Fail and Rollback are SQLite's; ReplaceInto is SQLite's REPLACE INTO.
enum class InsertOr : std::uint8_t { None, Replace, Ignore, Abort, Fail, Rollback, ReplaceInto };
enum class InsertColumnOrder : std::uint8_t { None, ByName, ByPosition };
// PostgreSQL: OVERRIDING SYSTEM VALUE / OVERRIDING USER VALUE.
enum class InsertOverriding : std::uint8_t { None, SystemValue, UserValue };
enum class ConflictAction : std::uint8_t { DoNothing, DoUpdate };

struct OnConflict {
    // Conflict target: index expressions (column names, or expressions in
    // PostgreSQL and SQLite), may be empty.
    std::vector<ExprPtr> columns;
    std::optional<Ident> constraint;  // PostgreSQL: ON CONFLICT ON CONSTRAINT name
    ExprPtr target_where;
    ConflictAction action = ConflictAction::DoNothing;
    std::vector<Assignment> assignments;
    ExprPtr where;
    static constexpr auto fields() {
        return std::tuple{&OnConflict::columns, &OnConflict::constraint, &OnConflict::target_where, &OnConflict::action,
                          &OnConflict::assignments, &OnConflict::where};
    }
};

struct Insert : Statement {
    VSQL_NODE(Insert, Statement, StatementNodeKind::Insert)
    std::optional<With> with;  // WITH ... INSERT
    InsertOr or_action = InsertOr::None;
    ObjectName table;
    std::optional<Ident> alias;
    InsertColumnOrder column_order = InsertColumnOrder::None;
    std::vector<Ident> columns;
    std::vector<QuerySetting> settings;  // ClickHouse: INSERT INTO t SETTINGS k = v VALUES / SELECT ...
    InsertOverriding overriding = InsertOverriding::None;
    QueryPtr source;  // null with DEFAULT VALUES
    bool default_values = false;
    std::optional<OnConflict> on_conflict;
    std::vector<SelectItem> returning;
    static constexpr auto fields() {
        return std::tuple{&Insert::with, &Insert::or_action, &Insert::table, &Insert::alias, &Insert::column_order,
                          &Insert::columns, &Insert::settings, &Insert::overriding, &Insert::source,
                          &Insert::default_values, &Insert::on_conflict, &Insert::returning};
    }
};

struct Update : Statement {
    VSQL_NODE(Update, Statement, StatementNodeKind::Update)
    std::optional<With> with;
    InsertOr or_action = InsertOr::None;  // SQLite: UPDATE OR IGNORE / REPLACE / ABORT / FAIL / ROLLBACK
    FromItem target;
    std::vector<Assignment> assignments;
    std::vector<FromItem> from;  // UPDATE ... FROM items
    ExprPtr where;
    std::vector<SelectItem> returning;
    static constexpr auto fields() {
        return std::tuple{&Update::with, &Update::or_action, &Update::target, &Update::assignments, &Update::from, &Update::where,
                          &Update::returning};
    }
};

struct Delete : Statement {
    VSQL_NODE(Delete, Statement, StatementNodeKind::Delete)
    std::optional<With> with;
    RelationPtr table;  // a NamedTable, with its alias
    std::vector<FromItem> using_items;
    ExprPtr where;
    std::vector<SelectItem> returning;
    static constexpr auto fields() {
        return std::tuple{&Delete::with, &Delete::table, &Delete::using_items, &Delete::where, &Delete::returning};
    }
};

enum class MergeMatch : std::uint8_t { Matched, NotMatched, NotMatchedBySource, NotMatchedByTarget };
enum class MergeActionKind : std::uint8_t { Update, Delete, Insert, DoNothing, Error };

struct MergeClause {
    MergeMatch match = MergeMatch::Matched;
    ExprPtr condition;  // WHEN ... AND condition
    MergeActionKind action = MergeActionKind::Update;
    std::vector<Assignment> assignments;  // UPDATE SET
    bool update_by_name = false;          // UPDATE without SET (DuckDB)
    std::vector<Ident> insert_columns;
    std::vector<ExprPtr> insert_values;
    bool insert_default_values = false;
    bool insert_star = false;  // INSERT * / INSERT BY NAME
    static constexpr auto fields() {
        return std::tuple{&MergeClause::match, &MergeClause::condition, &MergeClause::action,
                          &MergeClause::assignments, &MergeClause::update_by_name, &MergeClause::insert_columns,
                          &MergeClause::insert_values, &MergeClause::insert_default_values,
                          &MergeClause::insert_star};
    }
};

struct Merge : Statement {
    VSQL_NODE(Merge, Statement, StatementNodeKind::Merge)
    std::optional<With> with;
    RelationPtr target;
    RelationPtr source;
    std::vector<Join> source_joins;  // USING a JOIN b ON ...: the joins after the first source relation
    ExprPtr on;
    std::vector<MergeClause> clauses;
    std::vector<SelectItem> returning;
    static constexpr auto fields() {
        return std::tuple{&Merge::with, &Merge::target, &Merge::source, &Merge::source_joins, &Merge::on, &Merge::clauses, &Merge::returning};
    }
};

// Statements held coarsely: what they are, the object type and name they act
// on, and their source text from the first to the last token, which is also
// what they print as.  The five node types share these fields.
enum class CommandKind : std::uint8_t {
    CopyFrom, CopyTo, CopyInto,
    CreateTable, CreateView, CreateIndex, CreateSchema, CreateOther,
    Alter, Drop, Truncate,
    Explain, ExplainTable, Describe,
    Set, Reset, Show, Pragma, Attach, Detach, Use,
    Begin, Commit, Rollback, Savepoint, Release,
    Vacuum, Checkpoint, Analyze, Install, Load, Call,
    Prepare, Execute, Deallocate,
    Grant, Revoke, Comment, Export, Import, Summarize, Optimize, System, Reindex,
    SelectInto  // SELECT ... INTO t FROM ... (PostgreSQL): a query whose rows make a new table
};

#define VSQL_COMMAND_NODE(Type, Kind)                                                           \
    struct Type : Statement {                                                                   \
        VSQL_NODE(Type, Statement, StatementNodeKind::Kind)                                         \
        CommandKind command = CommandKind::Set;                                                 \
        std::string object_type; /* upper case words: TABLE, VIEW, MATERIALIZED VIEW, ... */   \
        ObjectName target;       /* the object acted on; empty when none is named */           \
        std::string text;        /* the statement as written, without the semicolon */         \
        static constexpr auto fields() {                                                        \
            return std::tuple{&Type::command, &Type::object_type, &Type::target, &Type::text}; \
        }                                                                                       \
    };

VSQL_COMMAND_NODE(CopyStatement, Copy)                // COPY ... FROM / TO
VSQL_COMMAND_NODE(CreateTableStatement, CreateTable)  // CREATE TABLE, with AS SELECT too
VSQL_COMMAND_NODE(DropStatement, Drop)                // DROP of any object type
VSQL_COMMAND_NODE(ExplainStatement, Explain)          // EXPLAIN [ANALYZE] of a statement
VSQL_COMMAND_NODE(CommandStatement, Command)          // every other coarse statement
#undef VSQL_COMMAND_NODE

#undef VSQL_NODE

// Name of a node kind as the diagnostic rendering writes it.
const char* kind_name(ExprKind k);
const char* kind_name(RelationKind k);
const char* kind_name(BodyKind k);
const char* kind_name(StatementNodeKind k);

}  // namespace vsql
