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
#define QUORVEL_HANDOVER_ROW(kind, name, effect, check, words) {K::kind, name, E::effect, C::check, words},
    QUORVEL_HANDOVER_KINDS(QUORVEL_HANDOVER_ROW)
#undef QUORVEL_HANDOVER_ROW
};

// The number of kinds the list names, counted apart from the table.
constexpr std::size_t listed_kinds = 0
#define QUORVEL_HANDOVER_COUNT(kind, name, effect, check, words) +1
    QUORVEL_HANDOVER_KINDS(QUORVEL_HANDOVER_COUNT)
#undef QUORVEL_HANDOVER_COUNT
    ;

constexpr bool in_enum_order() {
    for (std::size_t i = 0; i < std::size(kinds); ++i)
        if (static_cast<std::size_t>(kinds[i].kind) != i) return false;
    return true;
}
static_assert(std::size(kinds) == listed_kinds, "every kind of the list has its row");
static_assert(in_enum_order(), "the table of relation kinds lists each kind once, in the order of the enum");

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

// The first relation or join of a FROM item (parenthesised joins entered)
// whose row in the table does not carry the check.
std::optional<HandoverKind> relation_withholding(const vsql::FromItem& item) {
    const auto one = [](const vsql::RelationPtr& relation) -> std::optional<HandoverKind> {
        if (!relation) return std::nullopt;
        if (const auto* nested = relation->as<vsql::NestedJoin>())
            if (std::optional<HandoverKind> kind = relation_withholding(nested->item)) return kind;
        // (A CTE read and a table read have one check.)
        const HandoverKind kind = handover_kind_of(*relation, false);
        if (group_check_at(kind) != C::Carried) return kind;
        return std::nullopt;
    };
    if (std::optional<HandoverKind> kind = one(item.relation)) return kind;
    for (const vsql::Join& join : item.joins) {
        if (const HandoverKind kind = handover_kind_of(join.op); group_check_at(kind) != C::Carried) return kind;
        if (std::optional<HandoverKind> kind = one(join.relation)) return kind;
    }
    return std::nullopt;
}

}  // namespace

std::span<const HandoverKindInfo> handover_kinds() { return kinds; }

const HandoverKindInfo& handover_info(HandoverKind kind) {
    const auto row = static_cast<std::size_t>(kind);
    if (row >= std::size(kinds)) internal_failure("a relation kind outside the table of relation kinds");
    return kinds[row];
}

GroupCheck group_check_at(HandoverKind kind) { return handover_info(kind).check; }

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
                                             SqlDialect dialect, std::string* call, bool limit_hands_on) {
    if (query.with && query.with->recursive) return K::RecursiveWith;
    if (!body.distinct_on.empty()) return K::DistinctOn;
    if (body.distinct) return K::Distinct;
    if (body.qualify) return K::Qualify;
    if (!body.windows.empty() || computes_windows(body, query.order_by ? &*query.order_by : nullptr)) return K::Window;
    if ((query.limit || query.offset || query.fetch) && !(limit_hands_on && !query.offset)) return K::Limit;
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

std::optional<HandoverKind> relation_withholding_rows(const vsql::Select& body) {
    for (const vsql::FromItem& item : body.from)
        if (std::optional<HandoverKind> kind = relation_withholding(item)) return kind;
    return std::nullopt;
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
