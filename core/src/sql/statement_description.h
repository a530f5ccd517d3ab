// A text-level description of one statement, as the explain reports read
// it. Texts other than identifier names are the printer's rendering of the
// tree piece; `sql` always keeps the statement text exactly as passed in.
#pragma once

#include <optional>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

#include "base/errors.h"
#include "base/result.h"
#include "vsql/ast_fwd.h"

namespace quorvel {

struct TableReference {
    std::string name;
    std::optional<std::string> alias;
};

struct JoinDescription {
    // The joined relation as a FROM relation, alias included.
    std::string relation;
    std::optional<std::string> constraint;
};

struct FromItemDescription {
    // Copies of the first element of `relations`.
    std::string name;
    std::optional<std::string> alias;
    // The item's own relation, then each joined relation that can be
    // described.
    std::vector<TableReference> relations;
    std::vector<JoinDescription> joins;
};

struct ProjectionDescription {
    std::string expression;
    std::optional<std::string> alias;
};

struct SelectDescription {
    std::vector<ProjectionDescription> projection;
    std::vector<FromItemDescription> from;
    std::optional<std::string> where_text;
    std::vector<std::string> group_by;
    std::optional<std::string> having;
    // Zero texts, or one beginning with "ORDER BY".
    std::vector<std::string> order_by;
    std::optional<std::string> limit;
    std::vector<std::string> ctes;
    bool distinct = false;
    std::string sql;
};

struct InsertDescription {
    TableReference table;
    std::vector<std::string> columns;
    SelectDescription source;
    std::string sql;
};

struct AssignmentDescription {
    std::string target;
    std::string value;
};

struct UpdateDescription {
    TableReference table;
    std::vector<AssignmentDescription> assignments;
    std::vector<FromItemDescription> from;
    std::optional<std::string> where_text;
    std::string sql;
};

struct OtherDescription {
    std::string kind;
    std::string sql;
};

using StatementDescription = std::variant<SelectDescription, InsertDescription, UpdateDescription, OtherDescription>;

// A query description is a SELECT or, for any other body, an Other.
using QueryDescription = std::variant<SelectDescription, OtherDescription>;

Result<StatementDescription, SqlParseError> describe_statement_sql(std::string_view sql);
Result<vsql::StatementPtr, SqlParseError> parse_duckdb_statement(std::string_view sql);
Result<StatementDescription, SqlParseError> describe_statement(vsql::StatementPtr statement, std::string_view sql);
Result<QueryDescription, SqlParseError> describe_query(vsql::QueryPtr query, std::string_view sql);
Result<FromItemDescription, SqlParseError> describe_from_item(const vsql::FromItem& item);
Result<std::vector<FromItemDescription>, SqlParseError> describe_update_from(const std::vector<vsql::FromItem>& from);
Result<TableReference, SqlParseError> describe_table_factor(const vsql::Relation& relation);
// Appends the join's relation to `relations` when it can be described.
JoinDescription describe_join(const vsql::Join& join, std::vector<TableReference>& relations);
std::optional<std::string> describe_join_constraint(const vsql::Join& join);
std::string describe_cte(const vsql::Cte& cte);
// "query", "insert", "update", "delete" or "other".
std::string statement_kind_name(const vsql::Statement& statement);

}  // namespace quorvel
