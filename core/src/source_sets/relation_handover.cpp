#include "source_sets/relation_handover.h"

#include <algorithm>
#include <array>
#include <iterator>

#include "base/internal_failure.h"
#include "base/text_util.h"
#include "catalog/aggregates.h"
#include "rewriter/predicates/helpers.h"
#include "sql/row_functions.h"
#include "sql/walk_rules.h"
#include "vsql/printer.h"
#include "vsql/tree.h"
#include "vsql/visitor.h"

namespace quorvel {

namespace {

using K = HandoverKind;
using E = RowEffect;
using C = GroupCheck;

constexpr HandoverKindInfo kinds[] = {
    {K::BaseTable, "base_table", E::HandsOn, C::Carried, "the table"},
    {K::CteRead, "cte_read", E::HandsOn, C::Carried, "the CTE"},
    {K::DerivedTable, "derived_table", E::HandsOn, C::Carried, "the derived table"},
    {K::NestedJoin, "nested_join", E::HandsOn, C::Carried, "the parenthesised join"},
    {K::TableFunction, "table_function", E::Mixes, C::AtRead, "the table function"},
    {K::Unnest, "unnest", E::Repeats, C::AtRead, "the UNNEST"},
    {K::RowsFrom, "rows_from", E::Mixes, C::AtRead, "the ROWS FROM"},
    {K::JsonTable, "json_table", E::Mixes, C::AtRead, "the JSON table"},
    {K::Pivot, "pivot", E::Groups, C::AtRead, "the PIVOT"},
    {K::Unpivot, "unpivot", E::Repeats, C::AtRead, "the UNPIVOT"},
    {K::MatchRecognize, "match_recognize", E::Numbers, C::AtRead, "the MATCH_RECOGNIZE"},
    {K::ArrayJoin, "array_join", E::Repeats, C::AtRead, "the ARRAY JOIN"},
    {K::FinalTable, "final_table", E::Groups, C::Carried, "the FINAL read"},
    {K::SampledTable, "sampled_table", E::Samples, C::AtRead, "the sampled read"},
    {K::InnerJoin, "inner_join", E::Repeats, C::Carried, "the inner join"},
    {K::LeftJoin, "left_join", E::Pads, C::Carried, "the left join"},
    {K::RightJoin, "right_join", E::Pads, C::Carried, "the right join"},
    {K::FullJoin, "full_join", E::Pads, C::Carried, "the full join"},
    {K::CrossJoin, "cross_join", E::Repeats, C::Carried, "the cross join"},
    {K::SemiJoin, "semi_join", E::Filters, C::Carried, "the semi join"},
    {K::AntiJoin, "anti_join", E::Filters, C::Carried, "the anti join"},
    {K::AsofJoin, "asof_join", E::Repeats, C::Carried, "the ASOF join"},
    {K::AsofLeftJoin, "asof_left_join", E::Pads, C::Carried, "the ASOF LEFT join"},
    {K::PositionalJoin, "positional_join", E::Pads, C::Carried, "the positional join"},
    {K::Lateral, "lateral", E::Repeats, C::Carried, "the lateral join"},
    {K::OuterLateral, "outer_lateral", E::Pads, C::Carried, "the OUTER APPLY"},
    {K::Select, "select", E::HandsOn, C::Carried, "the SELECT"},
    {K::NestedQuery, "nested_query", E::HandsOn, C::Carried, "the parenthesised query"},
    {K::NestedWith, "nested_with", E::HandsOn, C::Carried, "the nested WITH"},
    {K::UnionAll, "union_all", E::HandsOn, C::Carried, "the UNION ALL"},
    {K::Union, "union", E::Groups, C::AtRead, "the UNION"},
    {K::Intersect, "intersect", E::Filters, C::AtRead, "the INTERSECT"},
    {K::Except, "except", E::Filters, C::AtRead, "the EXCEPT"},
    {K::Values, "values", E::Mixes, C::Refused, "a VALUES branch of the UNION ALL"},
    {K::TableBody, "table_body", E::HandsOn, C::AtRead, "the TABLE read"},
    {K::ConstantSelect, "constant_select", E::Mixes, C::Refused, "a UNION ALL branch that reads no table"},
    {K::OtherTableBranch, "other_table_branch", E::Mixes, C::Refused,
     "a UNION ALL branch that reads none of the policy's rows"},
    {K::Where, "where", E::Filters, C::Carried, "the WHERE"},
    {K::GroupBy, "group_by", E::Groups, C::AtRead, "the grouping"},
    {K::Distinct, "distinct", E::Groups, C::AtRead, "the DISTINCT"},
    {K::DistinctOn, "distinct_on", E::Groups, C::AtRead, "the DISTINCT ON"},
    {K::Window, "window", E::Numbers, C::AtRead, "the window function"},
    {K::Qualify, "qualify", E::Numbers, C::AtRead, "the QUALIFY"},
    {K::Limit, "limit", E::Limits, C::AtRead, "the LIMIT, OFFSET or FETCH"},
    {K::LimitBy, "limit_by", E::Limits, C::AtRead, "the LIMIT BY"},
    {K::WithFill, "with_fill", E::Mixes, C::AtRead, "the ORDER BY ... WITH FILL"},
    {K::Sample, "sample", E::Samples, C::AtRead, "the sample"},
    {K::SetReturningCall, "set_returning_call", E::Repeats, C::AtRead, "the set-returning call"},
    {K::RecursiveWith, "recursive_with", E::Mixes, C::AtRead, "the WITH RECURSIVE"},
};

constexpr bool in_enum_order() {
    for (std::size_t i = 0; i < std::size(kinds); ++i)
        if (static_cast<std::size_t>(kinds[i].kind) != i) return false;
    return true;
}
static_assert(in_enum_order(), "the table of relation kinds lists each kind once, in the order of the enum");
static_assert(static_cast<std::size_t>(K::RecursiveWith) + 1 == std::size(kinds), "every kind has its row");

// Whether a call gives one value per row: a function of the dialect's list
// (scalar built-ins, DuckDB's generate_series and range, which return a
// list), a built-in aggregate or a window function. Any other call may
// repeat the rows: a set-returning one (unnest, PostgreSQL's generate_series,
// ClickHouse's arrayJoin, ...), a user's, one the list does not know.
bool one_value_per_row(const vsql::FunctionCall& call, SqlDialect dialect) {
    if (call.over != vsql::OverKind::None || yields_one_value_per_row(call, dialect)) return true;
    static const std::array<AggregateRegistry, 7> builtins = {
        new_aggregate_registry(SqlDialect::DuckDb),     new_aggregate_registry(SqlDialect::PostgreSql),
        new_aggregate_registry(SqlDialect::Sqlite),     new_aggregate_registry(SqlDialect::ClickHouse),
        new_aggregate_registry(SqlDialect::DataFusion), new_aggregate_registry(SqlDialect::Umbra),
        new_aggregate_registry(SqlDialect::Generic)};
    const auto at = static_cast<std::size_t>(dialect);
    return call.name.parts.size() == 1 && at < builtins.size() && is_aggregate_call(builtins[at], call);
}

// The first clause of a query that repeats the rows it reads: a call not
// known to give one value per row, in any of its clauses and its body's
// (projection, WHERE, GROUP BY, HAVING, QUALIFY, windows, ORDER BY, limits,
// ClickHouse's WITH aliases: ClickHouse evaluates arrayJoin wherever it is
// written), or an ARRAY JOIN in its FROM. A function read in FROM (a table
// function, ROWS FROM, UNNEST) is a relation joined to the others, judged by
// its own row of the table; its arguments are not the query's calls.
struct RowRepeats : vsql::Visitor<RowRepeats, ScopeExpressions> {
    SqlDialect dialect = SqlDialect::DuckDb;
    std::optional<HandoverKind> found;
    std::string call;  // the call's name as written
    vsql::Walk visit_function_call(const vsql::FunctionCall& function) {
        if (one_value_per_row(function, dialect)) return vsql::Walk::Continue;
        found = K::SetReturningCall;
        call = vsql::to_sql(function.name);
        return vsql::Walk::Stop;
    }
    vsql::Walk enter_relation(const vsql::Relation& relation) {
        if (relation.as<vsql::ArrayJoinList>()) {
            found = K::ArrayJoin;
            return vsql::Walk::Stop;
        }
        const auto* table = relation.as<vsql::NamedTable>();
        if ((table != nullptr && table->has_args) || relation.kind == vsql::RelationKind::TableFunction ||
            relation.kind == vsql::RelationKind::RowsFrom || relation.kind == vsql::RelationKind::Unnest)
            return vsql::Walk::Skip;
        return vsql::Walk::Continue;
    }
};

// A FROM relation of the SELECT, or of its joins, that keeps rows back or
// repeats them by itself: a sampled or FINAL read.
std::optional<HandoverKind> withholding_relation(const vsql::Select& body) {
    for (const vsql::FromItem& item : body.from) {
        const auto one = [](const vsql::RelationPtr& relation) -> std::optional<HandoverKind> {
            const auto* table = relation ? relation->as<vsql::NamedTable>() : nullptr;
            if (table == nullptr) return std::nullopt;
            if (table->sample) return K::SampledTable;
            return std::nullopt;
        };
        if (auto kind = one(item.relation)) return kind;
        for (const vsql::Join& join : item.joins)
            if (auto kind = one(join.relation)) return kind;
    }
    return std::nullopt;
}

}  // namespace

std::span<const HandoverKindInfo> handover_kinds() { return kinds; }

const HandoverKindInfo& handover_info(HandoverKind kind) { return kinds[static_cast<std::size_t>(kind)]; }

std::string_view row_effect_name(RowEffect effect) {
    switch (effect) {
        case E::HandsOn: return "hands_on";
        case E::Filters: return "filters";
        case E::Repeats: return "repeats";
        case E::Pads: return "pads";
        case E::Groups: return "groups";
        case E::Limits: return "limits";
        case E::Samples: return "samples";
        case E::Numbers: return "numbers";
        case E::Mixes: return "mixes";
    }
    internal_failure("a row effect without a name");
}

std::string_view group_check_name(GroupCheck check) {
    switch (check) {
        case C::Carried: return "carried";
        case C::AtRead: return "at_read";
        case C::Refused: return "refused";
    }
    internal_failure("a group check without a name");
}

HandoverKind handover_kind_of(const vsql::Relation& relation, bool cte_read) {
    switch (relation.kind) {
        case vsql::RelationKind::Named: {
            const auto& table = static_cast<const vsql::NamedTable&>(relation);
            if (table.has_args) return K::TableFunction;
            if (table.sample) return K::SampledTable;
            if (table.final) return K::FinalTable;
            return cte_read ? K::CteRead : K::BaseTable;
        }
        case vsql::RelationKind::Derived: return K::DerivedTable;
        case vsql::RelationKind::NestedJoin: return K::NestedJoin;
        case vsql::RelationKind::TableFunction: return K::TableFunction;
        case vsql::RelationKind::Unnest: return K::Unnest;
        case vsql::RelationKind::RowsFrom: return K::RowsFrom;
        case vsql::RelationKind::Pivot: return K::Pivot;
        case vsql::RelationKind::Unpivot: return K::Unpivot;
        case vsql::RelationKind::JsonTable:
        case vsql::RelationKind::OpenJsonTable: return K::JsonTable;
        case vsql::RelationKind::MatchRecognize: return K::MatchRecognize;
        case vsql::RelationKind::ArrayJoin: return K::ArrayJoin;
    }
    internal_failure("a relation of no kind");
}

HandoverKind handover_kind_of(vsql::JoinOperator op) {
    using Op = vsql::JoinOperator;
    switch (op) {
        case Op::Inner: return K::InnerJoin;
        case Op::Left: return K::LeftJoin;
        case Op::Right: return K::RightJoin;
        case Op::Full: return K::FullJoin;
        case Op::Cross: return K::CrossJoin;
        case Op::Semi:
        case Op::LeftSemi:
        case Op::RightSemi: return K::SemiJoin;
        case Op::Anti:
        case Op::LeftAnti:
        case Op::RightAnti: return K::AntiJoin;
        case Op::AsOf: return K::AsofJoin;
        case Op::AsOfLeft: return K::AsofLeftJoin;
        case Op::Positional: return K::PositionalJoin;
        case Op::CrossApply: return K::Lateral;
        case Op::OuterApply: return K::OuterLateral;
        case Op::Array:
        case Op::LeftArray: return K::ArrayJoin;
    }
    internal_failure("a join of no kind");
}

HandoverKind handover_kind_of(const vsql::QueryBody& body) {
    switch (body.kind) {
        case vsql::BodyKind::Select: {
            const auto& select = static_cast<const vsql::Select&>(body);
            return select.from.empty() ? K::ConstantSelect : K::Select;
        }
        case vsql::BodyKind::SetOperation: {
            const auto& operation = static_cast<const vsql::SetOperation&>(body);
            switch (operation.op) {
                case vsql::SetOperator::Union:
                    return operation.quantifier == vsql::SetQuantifier::All ? K::UnionAll : K::Union;
                case vsql::SetOperator::Intersect: return K::Intersect;
                case vsql::SetOperator::Except: return K::Except;
            }
            internal_failure("a set operation of no operator");
        }
        case vsql::BodyKind::Nested: return K::NestedQuery;
        case vsql::BodyKind::Values: return K::Values;
        case vsql::BodyKind::Table: return K::TableBody;
        case vsql::BodyKind::Pivot: return K::Pivot;
        case vsql::BodyKind::Unpivot: return K::Unpivot;
    }
    internal_failure("a query body of no kind");
}

std::optional<HandoverKind> rows_withheld_by(const vsql::Query& query, const vsql::Select& body, bool read_sampled,
                                             SqlDialect dialect, std::string* call) {
    if (query.with && query.with->recursive) return K::RecursiveWith;
    if (!body.distinct_on.empty()) return K::DistinctOn;
    if (body.distinct) return K::Distinct;
    if (body.qualify) return K::Qualify;
    if (!body.windows.empty() || computes_windows(body, query.order_by ? &*query.order_by : nullptr)) return K::Window;
    if (query.limit || query.offset || query.fetch) return K::Limit;
    if (query.limit_by) return K::LimitBy;
    // ClickHouse's ORDER BY ... WITH FILL adds rows around those read.
    if (query.order_by)
        for (const vsql::OrderByItem& item : query.order_by->items)
            if (item.with_fill) return K::WithFill;
    if (read_sampled || body.sample.has_value()) return K::Sample;
    if (std::optional<HandoverKind> kind = withholding_relation(body)) return kind;
    RowRepeats repeats;
    repeats.dialect = dialect;
    repeats.traverse(query);
    if (!repeats.found && query.body.get() != &body) repeats.traverse(body);
    if (repeats.found && call != nullptr) *call = std::move(repeats.call);
    return repeats.found;
}

std::string relation_words(HandoverKind kind, std::string_view name) {
    std::string words(handover_info(kind).words);
    if (name.empty()) {
        if (kind == K::DerivedTable) return "a derived table without an alias";
        return words;
    }
    return words + " '" + std::string(name) + "'";
}

}  // namespace quorvel
