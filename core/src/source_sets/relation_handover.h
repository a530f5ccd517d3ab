// What each relation between a read of a policed table and the SELECT that
// groups its rows does to those rows, in one table: every form the parser
// builds (each relation, body and join node kind, and the clauses of a query
// that change which rows it hands on) has one row here, saying what it does
// to the rows (hands them on one by one, filters, repeats, pads, groups,
// limits, samples, numbers or mixes in rows of other relations) and what an
// aggregate policy's group check does there:
//
//   carried   the check goes on to the SELECT that groups the rows, over
//             the rows as the relation hands them on (a join that repeats
//             a row counts it again, as in the grouping SELECT itself);
//   at_read   the check stays where the table is read, as its per-row form;
//             a SELECT above that groups those rows again takes it only for a
//             constraint that every group of passing rows passes too;
//   refused   a statement that needs the check carried through it is refused.
//
// The classifying functions are exhaustive switches over the parser's node
// kinds: a node kind added to the parser does not compile until it has its
// row. The group check, the hidden column, the per-row stand-in and their
// refusals read their answer from here.
#pragma once

#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <string_view>

#include "sql/dialect.h"
#include "vsql/ast_fwd.h"

namespace quorvel {

enum class RowEffect : std::uint8_t { HandsOn, Filters, Repeats, Pads, Groups, Limits, Samples, Numbers, Mixes };

enum class GroupCheck : std::uint8_t { Carried, AtRead, Refused };

enum class HandoverKind : std::uint8_t {
    // relations of a FROM
    BaseTable,
    CteRead,
    DerivedTable,
    NestedJoin,
    TableFunction,
    Unnest,
    RowsFrom,
    JsonTable,
    Pivot,
    Unpivot,
    MatchRecognize,
    ArrayJoin,
    FinalTable,
    SampledTable,
    // joins
    InnerJoin,
    LeftJoin,
    RightJoin,
    FullJoin,
    CrossJoin,
    SemiJoin,
    AntiJoin,
    AsofJoin,
    AsofLeftJoin,
    PositionalJoin,
    Lateral,
    OuterLateral,
    // query bodies
    Select,
    NestedQuery,
    NestedWith,
    UnionAll,
    Union,
    Intersect,
    Except,
    Values,
    TableBody,
    ConstantSelect,
    OtherTableBranch,
    // clauses of a query and its SELECT
    Where,
    GroupBy,
    Distinct,
    DistinctOn,
    Window,
    Qualify,
    Limit,
    LimitBy,
    WithFill,
    Sample,
    SetReturningCall,
    RecursiveWith,
};

struct HandoverKindInfo {
    HandoverKind kind;
    std::string_view name;   // snake_case, as the tests name it
    RowEffect effect;
    GroupCheck check;
    std::string_view words;  // how a message names the relation or clause
};

// Every kind, in the order of the enum.
std::span<const HandoverKindInfo> handover_kinds();
const HandoverKindInfo& handover_info(HandoverKind kind);
std::string_view row_effect_name(RowEffect effect);
std::string_view group_check_name(GroupCheck check);

// A FROM relation's kind. `cte_read` says a named table is a read of a CTE.
HandoverKind handover_kind_of(const vsql::Relation& relation, bool cte_read);
HandoverKind handover_kind_of(vsql::JoinOperator op);
// A query body's kind: a SELECT, a set operation by operator and
// quantifier, VALUES, TABLE, a parenthesised query.
HandoverKind handover_kind_of(const vsql::QueryBody& body);

// The first clause of a query and of its body SELECT that keeps the body
// from handing on each row it reads once and by itself (DISTINCT, windows,
// QUALIFY, limits, samples, WITH FILL, calls and joins that repeat rows);
// nothing when it hands them on. `read_sampled` is a sample written on the
// read of the relation (a derived table's or a CTE read's). A call in any
// clause that the dialect's list does not know to give one value per row
// counts as repeating the rows; `call`, when given, gets its name.
std::optional<HandoverKind> rows_withheld_by(const vsql::Query& query, const vsql::Select& body, bool read_sampled,
                                             SqlDialect dialect, std::string* call = nullptr);

// How a refusal names a relation: "the derived table 't'", "the CTE 'x'",
// "a derived table without an alias".
std::string relation_words(HandoverKind kind, std::string_view name);

}  // namespace quorvel
