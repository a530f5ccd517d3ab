#include "sql/query_settings.h"

#include <array>
#include <cstdint>
#include <limits>
#include <string_view>

#include "base/text_util.h"
#include "sql/builders.h"
#include "sql/plain_forms.h"
#include "sql/tree_names.h"
#include "sql/walk_rules.h"
#include "vsql/visitor.h"

namespace quorvel {

namespace {

constexpr std::string_view kParameterPrefix = "param_";
constexpr std::array<std::string_view, 2> kKept = {"max_threads", "join_use_nulls"};

// ClickHouse's setting names are case-sensitive: a name is kept only as
// written here.
bool kept_setting(std::string_view name) {
    if (name.size() > kParameterPrefix.size() && name.substr(0, kParameterPrefix.size()) == kParameterPrefix) return true;
    for (const std::string_view kept : kKept)
        if (name == kept) return true;
    return false;
}

struct SettingWalk : vsql::Visitor<SettingWalk, EveryQuery> {
    std::optional<std::string> found;

    vsql::Walk enter_query(const vsql::Query& query) {
        for (const vsql::QuerySetting& setting : query.settings) {
            if (kept_setting(setting.name.value)) continue;
            found = setting.name.value;
            return vsql::Walk::Stop;
        }
        return vsql::Walk::Continue;
    }
};

struct CallSearch : vsql::Visitor<CallSearch, EveryQuery> {
    std::string_view name;
    bool found = false;

    vsql::Walk visit_function_call(const vsql::FunctionCall& call) {
        if (!call.name.parts.empty() && ascii_iequals(call.name.parts.back().value, name)) found = true;
        return found ? vsql::Walk::Stop : vsql::Walk::Continue;
    }
};

// Whether the kill function is called inside the subquery of an expression
// (EXISTS, IN, a scalar subquery) that reads a column of the query around it.
struct KillInExpressionSubquery : vsql::Visitor<KillInExpressionSubquery, EveryQuery> {
    std::string_view name;
    bool found = false;

    vsql::Walk look_into(const vsql::QueryPtr& subquery) {
        if (!subquery) return vsql::Walk::Continue;
        CallSearch search;
        search.name = name;
        search.traverse(*subquery);
        found = search.found && reads_outer_qualifiers(*subquery);
        return found ? vsql::Walk::Stop : vsql::Walk::Continue;
    }
    vsql::Walk visit_exists(const vsql::ExistsExpr& exists) { return look_into(exists.subquery); }
    vsql::Walk visit_in_subquery(const vsql::InSubqueryExpr& in) { return look_into(in.subquery); }
    vsql::Walk visit_subquery(const vsql::SubqueryExpr& subquery) { return look_into(subquery.subquery); }
};

}  // namespace

std::optional<std::string> find_unvetted_setting(const vsql::Statement& statement, SqlDialect dialect) {
    if (dialect != SqlDialect::ClickHouse && dialect != SqlDialect::Generic) return std::nullopt;
    SettingWalk walk;
    walk.traverse(statement);
    return std::move(walk.found);
}

namespace {

// Whether the text of a body ends with a query in parentheses: ClickHouse
// takes no SETTINGS after that in an INSERT's source.
bool ends_in_parentheses(const vsql::QueryBody& body) {
    if (body.is<vsql::NestedQuery>()) return true;
    const auto* operation = body.as<vsql::SetOperation>();
    return operation != nullptr && operation->right && ends_in_parentheses(*operation->right);
}

void keep_kill_guards_out_of_prewhere(vsql::Statement& statement, SqlDialect dialect,
                                      std::string_view kill_function) {
    if (dialect != SqlDialect::ClickHouse) return;
    vsql::Query* query = nullptr;
    auto* insert = statement.as<vsql::Insert>();
    if (auto* select = statement.as<vsql::QueryStatement>()) query = select->query.get();
    if (insert != nullptr) query = insert->source.get();
    if (query == nullptr) return;
    CallSearch search;
    search.name = kill_function;
    search.traverse(*query);
    if (!search.found) return;
    if (insert != nullptr && query->body && ends_in_parentheses(*query->body) && !has_trailing_clauses(*query)) {
        // INSERT INTO t SELECT * FROM (source) AS __quorvel_source SETTINGS ...
        auto derived = std::make_unique<vsql::DerivedTable>();
        derived->subquery = std::move(insert->source);
        derived->alias = vsql::TableAlias{sql_ident("__quorvel_source"), {}};
        insert->source = select_query(select_star_from(std::move(derived), nullptr));
        query = insert->source.get();
    }
    // ClickHouse takes no SETTINGS after VALUES: an INSERT of VALUES carries
    // them before its rows, where they hold for the subqueries of its values.
    std::vector<vsql::QuerySetting>& settings =
        insert != nullptr && query->body && query->body->is<vsql::ValuesBody>() ? insert->settings : query->settings;
    KillInExpressionSubquery nested;
    nested.name = kill_function;
    nested.traverse(*query);
    if (nested.found) {
        settings.push_back(vsql::QuerySetting{
            vsql::Ident("correlated_subqueries_substitute_equivalent_expressions"), number_literal(0)});
    }
    settings.push_back(vsql::QuerySetting{vsql::Ident("optimize_move_to_prewhere"), number_literal(0)});
}

struct KillWrapFences : vsql::MutatingVisitor<KillWrapFences, vsql::EveryChild> {
    vsql::Walk enter_relation(vsql::RelationPtr& slot) {
        if (!is_marked_wrap(slot.get(), WrapMark::Kill)) return vsql::Walk::Continue;
        auto* wrap = slot->as<vsql::DerivedTable>();
        if (!wrap->subquery || !wrap->subquery->with || wrap->subquery->with->ctes.size() != 1) return vsql::Walk::Continue;
        const auto* judge = wrap->subquery->body ? wrap->subquery->body->as<vsql::Select>() : nullptr;
        if (judge == nullptr || !judge->where) return vsql::Walk::Continue;
        vsql::Query* input = wrap->subquery->with->ctes.front().query.get();
        const auto* select = input != nullptr && input->body ? input->body->as<vsql::Select>() : nullptr;
        if (select == nullptr || select->group_by || input->limit || input->limit_all || input->offset ||
            input->fetch || input->limit_by)
            return vsql::Walk::Continue;
        input->limit = number_literal(std::numeric_limits<std::int64_t>::max());
        return vsql::Walk::Continue;
    }
};

void fence_kill_wraps(vsql::StatementPtr& statement, SqlDialect dialect) {
    if (dialect != SqlDialect::PostgreSql) return;
    KillWrapFences walk;
    walk.traverse_statement(statement);
}

}  // namespace

void keep_kill_checks_where_they_judge(vsql::StatementPtr& statement, SqlDialect dialect,
                                       std::string_view kill_function) {
    if (!statement) return;
    keep_kill_guards_out_of_prewhere(*statement, dialect, kill_function);
    fence_kill_wraps(statement, dialect);
}

}  // namespace quorvel
