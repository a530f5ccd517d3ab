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
// refusals read their answer from here (`group_check_at`): the carry of
// derived_policy.cpp follows a relation, a body, a branch, a clause or a
// join only where its kind's check is carried, leaves the check where the
// table is read (its per-row form, and no hidden column) where it is
// at_read, and refuses where it is refused.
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

// Every kind, once, in declaration order: its enumerator, its name (snake
// case, as the tests name it), what it does to the rows it hands on, what
// the group check does there, and how a message names it. The enum and the
// table's rows both come from this list, so a kind has its row by being
// written here at all.
#define QUORVEL_HANDOVER_KINDS(X)                                                                          \
    /* relations of a FROM */                                                                              \
    X(BaseTable, "base_table", HandsOn, Carried, "the table")                                              \
    X(CteRead, "cte_read", HandsOn, Carried, "the CTE")                                                    \
    X(DerivedTable, "derived_table", HandsOn, Carried, "the derived table")                                \
    X(NestedJoin, "nested_join", HandsOn, Carried, "the parenthesised join")                               \
    /* (a function in FROM is a join partner of the table beside it: the join's */                       \
    /* row judges what the pair hands on, as in the grouping SELECT) */                                   \
    X(TableFunction, "table_function", Repeats, Carried, "the table function")                             \
    X(Unnest, "unnest", Repeats, AtRead, "the UNNEST")                                                     \
    X(RowsFrom, "rows_from", Repeats, Carried, "the ROWS FROM")                                            \
    X(JsonTable, "json_table", Mixes, AtRead, "the JSON table")                                            \
    X(Pivot, "pivot", Groups, AtRead, "the PIVOT")                                                         \
    X(Unpivot, "unpivot", Repeats, AtRead, "the UNPIVOT")                                                  \
    X(MatchRecognize, "match_recognize", Numbers, AtRead, "the MATCH_RECOGNIZE")                           \
    X(ArrayJoin, "array_join", Repeats, AtRead, "the ARRAY JOIN")                                          \
    X(FinalTable, "final_table", Groups, Carried, "the FINAL read")                                        \
    X(SampledTable, "sampled_table", Samples, AtRead, "the sampled read")                                  \
    /* joins */                                                                                            \
    X(InnerJoin, "inner_join", Repeats, Carried, "the inner join")                                         \
    X(LeftJoin, "left_join", Pads, Carried, "the left join")                                               \
    X(RightJoin, "right_join", Pads, Carried, "the right join")                                            \
    X(FullJoin, "full_join", Pads, Carried, "the full join")                                               \
    X(CrossJoin, "cross_join", Repeats, Carried, "the cross join")                                         \
    X(SemiJoin, "semi_join", Filters, Carried, "the semi join")                                            \
    X(AntiJoin, "anti_join", Filters, Carried, "the anti join")                                            \
    X(AsofJoin, "asof_join", Repeats, Carried, "the ASOF join")                                            \
    X(AsofLeftJoin, "asof_left_join", Pads, Carried, "the ASOF LEFT join")                                 \
    X(PositionalJoin, "positional_join", Pads, Carried, "the positional join")                             \
    X(Lateral, "lateral", Repeats, Carried, "the lateral join")                                            \
    X(OuterLateral, "outer_lateral", Pads, Carried, "the OUTER APPLY")                                     \
    /* query bodies */                                                                                     \
    X(Select, "select", HandsOn, Carried, "the SELECT")                                                    \
    X(NestedQuery, "nested_query", HandsOn, Carried, "the parenthesised query")                            \
    X(NestedWith, "nested_with", HandsOn, Carried, "the nested WITH")                                      \
    X(UnionAll, "union_all", HandsOn, Carried, "the UNION ALL")                                            \
    X(Union, "union", Groups, AtRead, "the UNION")                                                         \
    X(Intersect, "intersect", Filters, AtRead, "the INTERSECT")                                            \
    X(Except, "except", Filters, AtRead, "the EXCEPT")                                                     \
    X(Values, "values", Mixes, Refused, "a VALUES branch of the UNION ALL")                                \
    X(TableBody, "table_body", HandsOn, AtRead, "the TABLE read")                                          \
    X(ConstantSelect, "constant_select", Mixes, Refused, "a UNION ALL branch that reads no table")         \
    X(OtherTableBranch, "other_table_branch", Mixes, Refused,                                              \
      "a UNION ALL branch that reads none of the policy's rows")                                           \
    /* clauses of a query and its SELECT */                                                                \
    X(Where, "where", Filters, Carried, "the WHERE")                                                       \
    X(GroupBy, "group_by", Groups, AtRead, "the grouping")                                                 \
    X(Distinct, "distinct", Groups, AtRead, "the DISTINCT")                                                \
    X(DistinctOn, "distinct_on", Groups, AtRead, "the DISTINCT ON")                                        \
    X(Window, "window", Numbers, AtRead, "the window function")                                            \
    X(Qualify, "qualify", Numbers, AtRead, "the QUALIFY")                                                  \
    X(Limit, "limit", Limits, AtRead, "the LIMIT, OFFSET or FETCH")                                        \
    X(LimitBy, "limit_by", Limits, AtRead, "the LIMIT BY")                                                 \
    X(WithFill, "with_fill", Mixes, AtRead, "the ORDER BY ... WITH FILL")                                  \
    X(Sample, "sample", Samples, AtRead, "the sample")                                                     \
    X(SetReturningCall, "set_returning_call", Repeats, AtRead, "the set-returning call")                   \
    X(RecursiveWith, "recursive_with", Mixes, AtRead, "the WITH RECURSIVE")

enum class HandoverKind : std::uint8_t {
#define QUORVEL_HANDOVER_ENUMERATOR(kind, name, effect, check, words) kind,
    QUORVEL_HANDOVER_KINDS(QUORVEL_HANDOVER_ENUMERATOR)
#undef QUORVEL_HANDOVER_ENUMERATOR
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
// The kind's row; a value outside the enum (a cast) is an internal failure,
// never a read past the table.
const HandoverKindInfo& handover_info(HandoverKind kind);
// What the group check does at the kind: handover_info(kind).check.
GroupCheck group_check_at(HandoverKind kind);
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
// counts as repeating the rows; `call`, when given, gets its name. With
// `limit_hands_on`, a row limit (LIMIT or FETCH, no OFFSET) is taken to hand
// on the rows it chooses.
std::optional<HandoverKind> rows_withheld_by(const vsql::Query& query, const vsql::Select& body, bool read_sampled,
                                             SqlDialect dialect, std::string* call = nullptr,
                                             bool limit_hands_on = false);

// The first relation or join of the SELECT's FROM (parenthesised joins
// entered) whose kind's check is not carried: UNNEST, PIVOT, a sampled read, ARRAY
// JOIN, ..., beside the policy's table or holding it (a table function's and
// ROWS FROM's rows carry it: each is a join partner there, which its join's
// row judges). A body that reads the policy's rows with one keeps the check
// where the table is read (or is refused, as the kind's row says); nothing
// when every one carries it.
std::optional<HandoverKind> relation_withholding_rows(const vsql::Select& body);

// How a refusal names a relation: "the derived table 't'", "the CTE 'x'",
// "a derived table without an alias".
std::string relation_words(HandoverKind kind, std::string_view name);

}  // namespace quorvel
