// The analysis of a parsed statement: the relations it names, its target
// table and its SELECT scopes, each with the tables it reads and whether it
// aggregates; and the counting of its syntax-tree nodes for the statistics.
// The analysis only reads the tree and never fails.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <unordered_map>
#include <vector>

#include "catalog/aggregates.h"
#include "base/identifiers.h"
#include "planner/rewrite_stats.h"
#include "sql/relation_names.h"
#include "vsql/ast.h"

namespace quorvel {

// Normalised table name to the list of its alias texts, in the order met.
using NameListMap = std::unordered_map<std::string, std::vector<std::string>, SeededHash, TransparentEqual>;
// Table name as written (quotes kept, ASCII lower-cased) to its count.
using TableNameCounts = std::unordered_map<std::string, std::uint64_t, SeededHash, TransparentEqual>;

struct ScopeTables {
    // Named tables of the FROM list, also those read inside derived tables
    // with a plain SELECT body (at any depth), plus derived-table aliases.
    RelationNameSet visible_relations;
    // Named tables written directly as a FROM item or a joined relation.
    RelationNameSet direct_tables;
    // Normalised table name to its last alias (text without quotes).
    NameMap table_alias;
    // Normalised table name to all its aliases in order.
    NameListMap table_aliases;
};

struct SelectScope {
    ScopeTables tables;
    TableNameCounts table_name_counts;
    bool is_aggregation = false;
};

struct StatementAnalysis {
    // In pre-order of the SELECT blocks; a scope's index is its number.
    std::vector<SelectScope> scopes;
    RelationNameSet relation_names;
    std::optional<NameKey> target_table;
};

// With stats, records the durations of both phases and the node count.
StatementAnalysis analyze_statement(const vsql::Statement& statement, const AggregateRegistry& registry,
                                    RewriteStatsSlot* stats = nullptr);
SelectScope analyze_select_scope(const vsql::Select& select, const AggregateRegistry& registry);
// With a fresh registry of DuckDB's built-ins.
SelectScope analyze_select_scope_default(const vsql::Select& select);
void analyze_query_scopes(const vsql::Query& query, const AggregateRegistry& registry,
                          std::vector<SelectScope>& scopes);
void analyze_set_expr_scopes(const vsql::QueryBody& body, const AggregateRegistry& registry,
                             std::vector<SelectScope>& scopes);
void analyze_expr_subqueries(const vsql::Expr& expr, const AggregateRegistry& registry,
                             std::vector<SelectScope>& scopes);

ScopeTables collect_scope_tables(const vsql::Select& select);
void add_relation_to_scope(ScopeTables& tables, const vsql::Relation& relation, bool direct);

// The relations of the statement's FROM clauses, CTE bodies and target.
RelationNameSet statement_relation_names(const vsql::Statement& statement);
// INSERT: its table; UPDATE and MERGE: the first relation written as the
// target; nothing for other statements.
std::optional<NameKey> statement_target_table(const vsql::Statement& statement);

// For each named table among the SELECT's FROM items and their joins (not
// inside nested joins or derived tables): its name as written, ASCII
// lower-cased, to the number of relations carrying it.
TableNameCounts collect_scope_table_aliases(const vsql::Select& select);

// count(DISTINCT ...) compared with the number literal 1 by >, <, >=, <=, =
// or <>, after any number of enclosing parentheses.
bool is_count_comparison(const vsql::Expr& expr);

// Syntax-tree nodes as the statistics count them (at least 1).
std::uint64_t count_statement_ast_nodes(const vsql::Statement& statement);
std::uint64_t count_query_ast_nodes(const vsql::Query& query);
std::uint64_t count_set_expr_ast_nodes(const vsql::QueryBody& body);
std::uint64_t count_select_ast_nodes(const vsql::Select& select);
std::uint64_t count_expr_ast_nodes(const vsql::Expr& expr);

}  // namespace quorvel
