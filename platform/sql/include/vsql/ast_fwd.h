// The syntax tree's names without its definitions: the node kind lists, every
// node and clause type declared, the owning pointer aliases and the enums
// declared with their underlying type.  A header whose signatures only name
// tree types (pointers, references, unique_ptr) includes this one; the file
// that reads a node's members includes ast.h.
#pragma once

#include <cstdint>
#include <memory>

namespace vsql {

// The grammar a text is parsed with.  Only the DuckDB grammar is complete; the
// others select switches of the same parser.
enum class Dialect : std::uint8_t { DuckDb, PostgreSql, Sqlite, ClickHouse, Generic };

// These five are declared by hand because they appear in none of the node lists below, and the
// aliases that follow need the names first. A unique_ptr to an incomplete type can be named, held
// as a member or passed by reference, but the default deleter needs the full type. A class that
// keeps an ExprPtr should therefore define its destructor in a source file that includes ast.h; an
// inline or implicit one fails to compile where only this header is seen.
struct Expr;
struct Relation;
struct QueryBody;
struct Statement;
struct Query;
using ExprPtr = std::unique_ptr<Expr>;
using RelationPtr = std::unique_ptr<Relation>;
using QueryBodyPtr = std::unique_ptr<QueryBody>;
using StatementPtr = std::unique_ptr<Statement>;
using QueryPtr = std::unique_ptr<Query>;

// ---------------------------------------------------------------------------
// Node kind lists: X(Type, Kind, snake_name)

#define VSQL_EXPR_NODES(X)                                   \
    X(Identifier, Identifier, identifier)                    \
    X(CompoundIdentifier, CompoundIdentifier, compound_identifier) \
    X(Wildcard, Wildcard, wildcard)                          \
    X(ColumnsExpr, Columns, columns)                         \
    X(Literal, Literal, literal)                             \
    X(TypedString, TypedString, typed_string)                \
    X(IntervalExpr, Interval, interval)                      \
    X(Parameter, Parameter, parameter)                       \
    X(BinaryExpr, Binary, binary)                            \
    X(UnaryExpr, Unary, unary)                               \
    X(QualifiedOperatorExpr, QualifiedOperator, qualified_operator) \
    X(NestedExpr, Nested, nested)                            \
    X(IsExpr, Is, is)                                        \
    X(InListExpr, InList, in_list)                           \
    X(InSubqueryExpr, InSubquery, in_subquery)               \
    X(ExistsExpr, Exists, exists)                            \
    X(SubqueryExpr, Subquery, subquery)                      \
    X(BetweenExpr, Between, between)                         \
    X(LikeExpr, Like, like)                                  \
    X(AnyAllExpr, AnyAll, any_all)                           \
    X(CaseExpr, Case, case)                                  \
    X(CastExpr, Cast, cast)                                  \
    X(CollateExpr, Collate, collate)                         \
    X(AtTimeZoneExpr, AtTimeZone, at_time_zone)              \
    X(ExtractExpr, Extract, extract)                         \
    X(SubstringExpr, Substring, substring)                   \
    X(TrimExpr, Trim, trim)                                  \
    X(PositionExpr, Position, position)                      \
    X(OverlayExpr, Overlay, overlay)                         \
    X(TupleExpr, Tuple, tuple)                               \
    X(ListExpr, List, list)                                  \
    X(StructExpr, Struct, struct_literal)                    \
    X(MapExpr, Map, map_literal)                             \
    X(SubscriptExpr, Subscript, subscript)                   \
    X(FieldAccessExpr, FieldAccess, field_access)            \
    X(LambdaExpr, Lambda, lambda)                            \
    X(ListComprehensionExpr, ListComprehension, list_comprehension) \
    X(FunctionCall, Function, function_call)                 \
    X(GroupingSetsExpr, GroupingSets, grouping_sets)         \
    X(DefaultExpr, Default, default_value)

// Type names must differ across all four lists, since each becomes a struct in the same namespace.
// Kind names may repeat: Pivot and Unpivot occur here and in the body list, with PivotTable and
// PivotBody as the distinct types. A Kind is therefore unambiguous only together with its list.
#define VSQL_RELATION_NODES(X)                               \
    X(NamedTable, Named, named_table)                        \
    X(DerivedTable, Derived, derived_table)                  \
    X(NestedJoin, NestedJoin, nested_join)                   \
    X(TableFunction, TableFunction, table_function)          \
    X(UnnestTable, Unnest, unnest)                           \
    X(RowsFromTable, RowsFrom, rows_from)                    \
    X(PivotTable, Pivot, pivot)                              \
    X(UnpivotTable, Unpivot, unpivot)                        \
    X(JsonTable, JsonTable, json_table)                      \
    X(OpenJsonTable, OpenJsonTable, open_json_table)         \
    X(MatchRecognize, MatchRecognize, match_recognize)      \
    X(ArrayJoinList, ArrayJoin, array_join)

// Each entry but the last ends in a backslash, which joins the list into one macro. When appending
// an entry, add a backslash to the line that was last, or the new line falls outside the macro. A
// // comment between entries would swallow the rest of the list, because lines are joined before
// comments are removed.
#define VSQL_BODY_NODES(X)                                   \
    X(Select, Select, select)                                \
    X(SetOperation, SetOperation, set_operation)             \
    X(NestedQuery, Nested, nested_query)                     \
    X(ValuesBody, Values, values)                            \
    X(TableBody, Table, table_body)                          \
    X(PivotBody, Pivot, pivot_body)                          \
    X(UnpivotBody, Unpivot, unpivot_body)

// The third argument can be a C++ keyword, as in the expression entry X(CaseExpr, Case, case). An
// X that uses it has to turn it into a string or paste it into a longer name; used bare as an
// identifier it would not compile.
#define VSQL_STATEMENT_NODES(X)                              \
    X(QueryStatement, Query, query_statement)                \
    X(Insert, Insert, insert)                                \
    X(Update, Update, update)                                \
    X(Delete, Delete, delete_statement)                      \
    X(Merge, Merge, merge)                                   \
    X(CopyStatement, Copy, copy_statement)                   \
    X(CreateTableStatement, CreateTable, create_table)       \
    X(DropStatement, Drop, drop_statement)                   \
    X(ExplainStatement, Explain, explain_statement)          \
    X(CommandStatement, Command, command_statement)

// The semicolon belongs to this macro because the lists put no separator between entries. Only
// Type is used, so X(ColumnsExpr, Columns, columns) becomes "struct ColumnsExpr;" and the other
// two arguments vanish.
#define VSQL_FORWARD(Type, Kind, snake) struct Type;
// The lists are expanded inside namespace vsql, so the names declared are vsql::Identifier and so
// on; expanded outside it, they would declare unrelated global types. A node added to a list is
// declared here with no further edit. VSQL_FORWARD is undefined afterwards, while the list macros
// stay available to includers.
VSQL_EXPR_NODES(VSQL_FORWARD)
VSQL_RELATION_NODES(VSQL_FORWARD)
VSQL_BODY_NODES(VSQL_FORWARD)
VSQL_STATEMENT_NODES(VSQL_FORWARD)
#undef VSQL_FORWARD

// Clause parts and value types (ast.h defines them).
struct SourcePos; struct Ident; struct ObjectName; struct DataType; struct TypeField; struct OrderByItem;
// Clause types are in no X-macro list, so a new one has to be added here by hand. With only these
// declarations, a function may be declared to take or return such a type by value, but defining or
// calling it needs the full definition.
struct OrderBy; struct FrameBound; struct WindowFrame; struct WindowSpec; struct NamedWindow; struct TableAlias;
struct WildcardReplace; struct WildcardRename; struct WhenClause; struct StructEntry; struct MapEntry;
struct FunctionArg; struct SelectItem; struct Sample; struct Join; struct FromItem; struct RowsFromFunction;
struct PivotAggregate; struct PivotColumn; struct CteSearch; struct CteCycle; struct Cte; struct With;
// Query is already declared above for QueryPtr. Repeating a struct declaration is legal and names
// the same type.
struct Fetch; struct LockClause; struct LimitBy; struct QuerySetting; struct Query; struct GroupBy;
struct PivotOn; struct Assignment; struct OnConflict; struct MergeClause;

// Enums of the tree (ast.h lists their values).
enum class QuoteStyle : std::uint8_t; enum class ExprKind : std::uint8_t;
// Because the underlying type is fixed, each enum is already complete here, unlike the structs: it
// has a size of one byte and can be stored, copied and compared by value. Only the enumerator
// names are unknown until ast.h is included.
enum class RelationKind : std::uint8_t; enum class BodyKind : std::uint8_t;
enum class StatementNodeKind : std::uint8_t; enum class SortDirection : std::uint8_t;
enum class NullsOrder : std::uint8_t; enum class FrameUnits : std::uint8_t;
enum class FrameBoundKind : std::uint8_t; enum class FrameExclude : std::uint8_t;
enum class LiteralKind : std::uint8_t; enum class BinaryOperator : std::uint8_t;
enum class UnaryOperator : std::uint8_t; enum class IsKind : std::uint8_t; enum class LikeKind : std::uint8_t;
enum class Quantifier : std::uint8_t; enum class CastKind : std::uint8_t; enum class TrimWhere : std::uint8_t;
// FunctionArgs is an enum, while FunctionArg, one letter shorter, is a struct declared above.
enum class ArgNameOperator : std::uint8_t; enum class FunctionArgs : std::uint8_t;
enum class NullTreatment : std::uint8_t; enum class OverKind : std::uint8_t;
enum class GroupingKind : std::uint8_t; enum class SampleKind : std::uint8_t;
enum class SampleUnit : std::uint8_t; enum class JoinOperator : std::uint8_t;
enum class JoinConstraintKind : std::uint8_t; enum class JoinStrictness : std::uint8_t;
enum class Materialized : std::uint8_t; enum class OffsetRows : std::uint8_t;
enum class LockStrength : std::uint8_t; enum class LockWait : std::uint8_t;
enum class GroupByModifier : std::uint8_t; enum class SetOperator : std::uint8_t;
enum class SetQuantifier : std::uint8_t; enum class InsertOr : std::uint8_t;
enum class InsertColumnOrder : std::uint8_t; enum class InsertOverriding : std::uint8_t;
enum class ConflictAction : std::uint8_t; enum class MergeMatch : std::uint8_t;
// The definition of each enum must repeat std::uint8_t, since a different or omitted underlying
// type conflicts with the declaration here and does not compile. It also limits enumerator values
// to 0 through 255.
enum class MergeActionKind : std::uint8_t; enum class CommandKind : std::uint8_t;

}  // namespace vsql
