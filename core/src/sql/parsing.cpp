/*
 * Parses SQL text along two paths. Statements are read with the grammar of their dialect, and
 * single_statement reduces the parser's result to one tree or an error. Constraint and policy
 * texts are put behind SELECT and read with one fixed grammar, after which single_projection takes
 * the lone expression out of that SELECT or refuses the text.
 */
#include "sql/parsing.h"

#include <utility>

#include "sql/statement_parsing.h"
#include "vsql/parser.h"
#include "vsql/printer.h"

namespace quorvel {

namespace {

// Selects only the wording of the errors; both uses pass the same checks.
enum class ExpressionUse { Constraint, Policy };

struct ExpressionTexts {
    const char* not_expression;  // not a query, not a plain SELECT, or more than one expression
    const char* empty;
    const char* projection;      // "{} projection {}" prefix for a wildcard
};

const ExpressionTexts& texts_of(ExpressionUse use) {
    static const ExpressionTexts constraint{"constraint expression", "empty constraint expression",
                                            "constraint projection "};
    static const ExpressionTexts policy{"policy expression", "empty policy expression", "policy projection "};
    return use == ExpressionUse::Constraint ? constraint : policy;
}

// True when the SELECT and its query carry nothing but the projection.
bool has_only_projection(const vsql::Query& query, const vsql::Select& select) {
    return !query.with && !query.order_by && !query.limit && !query.offset && !query.fetch &&
           !query.limit_percent && query.locks.empty() && !query.limit_by && query.settings.empty() &&
           !query.format && !select.distinct && select.distinct_on.empty() && select.from.empty() &&
           !select.prewhere && !select.where && !select.group_by && !select.having && select.windows.empty() &&
           !select.qualify && !select.sample;
}

// Takes the one expression out of a parsed "SELECT {text}".
Result<vsql::ExprPtr> single_projection(vsql::Statement& statement, ExpressionUse use) {
    const ExpressionTexts& texts = texts_of(use);
    auto* query_statement = statement.as<vsql::QueryStatement>();
    vsql::Query* query = query_statement ? query_statement->query.get() : nullptr;
    auto* select = query && query->body ? query->body->as<vsql::Select>() : nullptr;
    // A set operation ends here too: the text `a UNION SELECT b` parses, but its body is no plain
    // SELECT.
    if (!select) return make_err(unsupported_statement_error(texts.not_expression));
    if (select->projection.empty()) return make_err(unsupported_statement_error(texts.empty));
    vsql::SelectItem& first = select->projection.front();
    // Tested before the count of items, so `*, a` is reported as a wildcard projection and not
    // with the general message.
    if (first.expr && first.expr->is<vsql::Wildcard>()) {
        return make_err(unsupported_statement_error(texts.projection + vsql::to_sql(first)));
    }
    // Anything beyond the one expression would be registered but never
    // enforced, so it is refused instead of dropped.
    if (select->projection.size() != 1 || !has_only_projection(*query, *select) || !first.expr) {
        return make_err(unsupported_statement_error(texts.not_expression));
    }
    // Only the expression is moved out, so the text `a AS b` gives `a`; the caller owns it and the
    // rest dies with the statement.
    return std::move(first.expr);
}

}  // namespace

vsql::Dialect grammar_of(SqlDialect dialect) {
    switch (dialect) {
        case SqlDialect::DuckDb: return vsql::Dialect::DuckDb;
        case SqlDialect::PostgreSql: return vsql::Dialect::PostgreSql;
        case SqlDialect::Sqlite: return vsql::Dialect::Sqlite;
        case SqlDialect::ClickHouse: return vsql::Dialect::ClickHouse;
        case SqlDialect::DataFusion:
        case SqlDialect::Umbra:
        case SqlDialect::Generic: return vsql::Dialect::Generic;
    }
    // The switch has no default label, which lets compilers warn about an enumerator without a
    // case; this return covers a value outside the enumerators.
    return vsql::Dialect::Generic;
}

namespace {

Result<vsql::StatementPtr, SqlParseError> single_statement(vsql::ParseResult parsed) {
    // The parser's error goes first, so the count is judged only for text that parsed; no
    // statement at all fails the count just as two do.
    if (parsed.error) return make_err(SqlParseError::from_sql(std::move(*parsed.error)));
    if (parsed.statements.size() != 1) return make_err(SqlParseError::expected_single_statement());
    return std::move(parsed.statements.front());
}

}  // namespace

Result<vsql::StatementPtr, SqlParseError> parse_single_statement(std::string_view sql, SqlDialect dialect) {
    return single_statement(vsql::parse(sql, grammar_of(dialect)));
}

// Builds the error as a parser result would hold it, so that it takes the same conversion as the
// errors in single_statement.
SqlParseError recursion_limit_error() {
    vsql::ParseError error;
    error.kind = vsql::ParseError::Kind::RecursionLimit;
    error.message = "recursion limit exceeded";
    return SqlParseError::from_sql(std::move(error));
}

Result<vsql::StatementPtr, SqlParseError> parse_planner_statement(std::string_view sql, SqlDialect dialect) {
    vsql::ParseOptions options;
    options.dialect = grammar_of(dialect);
    // The one difference from parse_single_statement, which leaves the parser's own nesting limit
    // in place.
    options.max_depth = kStatementDepthBudget;
    return single_statement(vsql::parse(sql, options));
}

namespace {

// A policy's text is read in the DuckDB grammar, where a name part that is a
// keyword still qualifies a column (`default.orders.amount`).
vsql::ParseResult parse_policy_text(std::string_view text) {
    // The text is appended unchecked and may bring clauses of its own: `a > 1 FROM t` parses as a
    // whole SELECT, and single_projection refuses it for its FROM.
    std::string sql = "SELECT ";
    sql.append(text);
    vsql::ParseOptions options;
    options.dialect = vsql::Dialect::DuckDb;
    options.keyword_qualifiers = true;
    return vsql::parse(sql, options);
}

}  // namespace

Result<vsql::ExprPtr> parse_constraint_expression(std::string_view text) {
    auto statement = single_statement(parse_policy_text(text));
    // A parse error, or a text such as `a; SELECT b` that makes two statements, is wrapped here;
    // what single_projection refuses is an unsupported statement error instead.
    if (!statement) return make_err(RewriteError(std::move(statement).error()));
    return single_projection(*statement.value(), ExpressionUse::Constraint);
}

Result<vsql::ExprPtr> parse_policy_expression(std::string_view text) {
    // Reads the parser's result directly instead of through single_statement, whose failures are
    // SqlParseError values, so that each failure here can be worded as an unsupported statement.
    vsql::ParseResult parsed = parse_policy_text(text);
    if (parsed.error) {
        return make_err(unsupported_statement_error("policy expression: " + parsed.error->display()));
    }
    if (parsed.statements.empty()) return make_err(unsupported_statement_error("empty policy expression"));
    if (parsed.statements.size() != 1) return make_err(unsupported_statement_error("policy expression"));
    return single_projection(*parsed.statements.front(), ExpressionUse::Policy);
}

}  // namespace quorvel
