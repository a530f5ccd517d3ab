// The analysis of a parsed statement: the relations it names, its target
// table and its SELECT scopes, each with the tables it reads and whether it
// aggregates; and the counting of its syntax-tree nodes for the statistics.
// The analysis only reads the tree and never fails.
//
// Every query anywhere in a statement is a scope of its own, wherever it
// stands (FROM, nested joins, any expression, CTEs, set operations, VALUES
// rows, table-function arguments, ...). What the analysis needs of the layers
// above it comes through two small interfaces: whether an expression holds
// an aggregate call (the aggregate registry, catalog/scope_analysis.h) and
// where timings and node counts go (the planner's statistics,
// planner/analysis_timing.h).
#pragma once

#include <chrono>
#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <unordered_map>
#include <vector>

#include "base/errors.h"
#include "base/identifiers.h"
#include "base/result.h"
#include "sql/dialect.h"
#include "sql/relation_names.h"
#include "sql/text_reading_functions.h"
#include "vsql/ast_fwd.h"

namespace quorvel {

// Normalised table name to the list of its alias texts, in the order met.
using NameListMap = std::unordered_map<std::string, std::vector<std::string>, SeededHash, TransparentEqual>;
// Table name as written (quotes kept, ASCII lower-cased) to its count.
using TableNameCounts = std::unordered_map<std::string, std::uint64_t, SeededHash, TransparentEqual>;

// The tables a SELECT's FROM list names itself; what it sees through its
// derived tables is scope_visible_relations.
struct ScopeTables {
    // Named tables written directly as a FROM item or a joined relation.
    RelationNameSet direct_tables;
    // Normalised direct table name to the qualifier of its last read: the
    // alias, else the name, as SQL text with its quotes.
    NameMap table_alias;
    // Normalised direct table name to the qualifiers of all its reads, in
    // order; an unaliased read counts under the table's name.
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

// What the candidate lookup reads of a statement's analysis: the relation
// names together with the tables every scope reads directly, the target
// table, and the number of scopes.
struct StatementLookup {
    RelationNameSet tables;
    std::optional<NameKey> target_table;
    std::uint64_t scope_count = 0;
    // The tables the statement's data-modifying CTEs write (statement_lookup
    // only; see data_modifying_cte_targets).
    std::vector<NameKey> data_modifying_targets;
    // Whether a WITH of the statement, at any depth, has a CTE: cleared only
    // by statement_lookup's walk, which sees every CTE, when it meets none.
    bool has_ctes = true;
};

// Whether an expression holds an aggregate call.
class AggregateCallTest {
public:
    virtual bool contains_aggregate(const vsql::Expr& expr) const = 0;

protected:
    ~AggregateCallTest() = default;
};

// Where the analysis reports how long its two phases took and how many
// syntax-tree nodes the statement has.
class AnalysisStatsSink {
public:
    virtual void add_statement_tables_time(std::chrono::nanoseconds elapsed) = 0;
    virtual void add_scope_analysis_time(std::chrono::nanoseconds elapsed) = 0;
    virtual void add_ast_nodes(std::uint64_t count) = 0;

protected:
    ~AnalysisStatsSink() = default;
};

// Scopes in pre-order. UPDATE and DELETE first get one scope of the tables
// they name themselves (target, FROM or USING), then the scopes of every query
// inside them. With stats, records the durations of both phases and the node
// count.
StatementAnalysis analyze_statement(const vsql::Statement& statement, const AggregateCallTest& aggregates,
                                    AnalysisStatsSink* stats = nullptr);
// The lookup of an analysis, and the same found by a walk that builds no
// scope: statement_lookup(s) equals statement_lookup_of(analyze_statement(s)).
StatementLookup statement_lookup_of(const StatementAnalysis& analysis);
StatementLookup statement_lookup(const vsql::Statement& statement);
// statement_lookup and find_text_reading_call of one statement, from one
// walk of it.
struct StatementReads {
    StatementLookup lookup;
    std::optional<TextReadingCall> text_reading_call;
};
StatementReads statement_reads(const vsql::Statement& statement, SqlDialect dialect);
// Whether the SELECT groups its rows: GROUP BY, HAVING, or an aggregate in
// its projection.
bool select_aggregates(const vsql::Select& select, const AggregateCallTest& aggregates);
SelectScope analyze_select_scope(const vsql::Select& select, const AggregateCallTest& aggregates);
// The same with only the direct table names of its tables and without the
// table-name counts: what planning reads (a step that needs the qualifiers
// of the reads collects them with collect_scope_tables).
SelectScope planning_select_scope(const vsql::Select& select, const AggregateCallTest& aggregates);
// The scopes of every SELECT inside the node, appended in walk order.
void analyze_query_scopes(const vsql::Query& query, const AggregateCallTest& aggregates,
                          std::vector<SelectScope>& scopes);
void analyze_set_expr_scopes(const vsql::QueryBody& body, const AggregateCallTest& aggregates,
                             std::vector<SelectScope>& scopes);
void analyze_expr_subqueries(const vsql::Expr& expr, const AggregateCallTest& aggregates,
                             std::vector<SelectScope>& scopes);

// The tables of the SELECT's FROM list. The tables of nested joins and of
// PIVOT, UNPIVOT and MATCH_RECOGNIZE sources are direct tables of the scope;
// those read by derived tables are not. Costs the FROM list itself, however
// deep the derived tables below it nest.
ScopeTables collect_scope_tables(const vsql::Select& select);
// Its direct_tables alone, in the same order, without the aliases.
RelationNameSet scope_direct_tables(const vsql::Select& select);
void add_relation_to_scope(ScopeTables& tables, const vsql::Relation& relation);
// The names the SELECT sees: the named tables of its FROM list, also those
// read inside derived tables with a plain SELECT body (at any depth), plus
// derived-table aliases. A derived table over a set operation or VALUES adds
// only its alias.
RelationNameSet scope_visible_relations(const vsql::Select& select);
// The union of scope_visible_relations over every SELECT scope of the query
// (its own and those nested anywhere in it; TABLE t sees t), each FROM list
// walked once.
RelationNameSet query_scopes_visible_relations(const vsql::Query& query);

// The relations of the statement's FROM clauses, CTE bodies and target, and
// of a DELETE's table and USING items.
RelationNameSet statement_relation_names(const vsql::Statement& statement);

// A data-modifying CTE changes tables while the statement reads them; its
// reads cannot be filtered where they happen, so a statement with one under
// policies is refused with this.
RewriteError data_modifying_cte_refusal();
// The tables the data-modifying CTEs of a statement write, wherever they
// stand.
std::vector<NameKey> data_modifying_cte_targets(const vsql::Statement& statement);
// INSERT: its table; UPDATE and MERGE: the first relation written as the
// target; nothing for other statements.
std::optional<NameKey> statement_target_table(const vsql::Statement& statement);

// For each named table written in the SELECT's FROM list itself (FROM items,
// joins, nested joins; not inside derived tables): its name as written, ASCII
// lower-cased, to the number of relations carrying it.
TableNameCounts collect_scope_table_aliases(const vsql::Select& select);

// GROUP BY has GROUPING SETS, ROLLUP or CUBE among its items, or a
// ClickHouse WITH ROLLUP, WITH CUBE or WITH TOTALS.
bool groups_by_grouping_sets(const vsql::Select& select);

// A check of groups is sound only where each row of the SELECT is one group
// of a single grouping. GROUPING SETS, ROLLUP and CUBE also return coarser
// groups (subtotals, the grand total) made of the rows of many finest groups,
// so a HAVING that judges each returned row lets a total that passes carry
// the rows of the finest groups that fail: refused here for such a SELECT.
Result<void> check_single_grouping(const vsql::Select& select);

// A check of groups also needs each group to hold the policed rows as they
// were read: a relation that an outer join may null-extend adds padding rows
// to the groups, which a count of rows counts (other aggregates skip their
// NULLs), and one that a semi or anti join only tests has none of its rows
// in any group. `holds_policy_rows` tells whether a FROM relation of the
// SELECT (a table, a derived table, a nested join) may hold the policy's
// rows; `counts_rows` whether the policy counts rows (asked only where a
// join pads them). Such a relation where it matters has the statement
// refused. On ClickHouse a padded relation is refused whatever the policy
// aggregates: the padding rows hold default values (0, ''), not NULL, which
// sums, averages, minima, maxima and counts of a column all read.
Result<void> check_group_rows(const vsql::Select& select,
                              const std::function<bool(const vsql::Relation&)>& holds_policy_rows,
                              const std::function<bool()>& counts_rows, SqlDialect dialect);

// Whether an expression counts rows: count(*), or count of a value that
// reads no column (count(1)), which a padding row of an outer join adds to.
bool constraint_counts_rows(const vsql::Expr& expr);

// count(DISTINCT ...) compared with a number, on either side, read as the
// counts it admits: at least `count`, at most `count`, exactly `count` or
// any but `count` (`count(DISTINCT x) > 1`, `2 <= count(DISTINCT x)` and
// `count(DISTINCT x) >= 1.5` all read as at least 2). A comparison that no
// count or every count meets (`= 1.5`, `>= -1`) is none of these.
struct CountDistinctThreshold {
    enum class Bound { AtLeast, AtMost, Exactly, AnyBut };
    Bound bound = Bound::AtLeast;
    long long count = 0;
};
// After any number of enclosing parentheses; the call is a plain
// count(DISTINCT ...) named count in any case.
std::optional<CountDistinctThreshold> count_distinct_threshold(const vsql::Expr& expr);

// The UNIQUE forms of a count(DISTINCT ...) comparison, however the
// threshold is written: exactly one, any count but one, at most one, none
// (`count(DISTINCT x) = 1`, `1 <> count(DISTINCT x)`, `count(DISTINCT x) < 2`,
// `count(DISTINCT x) < 1`). Lower bounds (`>= 1`, `> 1`) are not among them.
bool is_count_comparison(const vsql::Expr& expr);

// Syntax-tree nodes as the statistics count them (at least 1).
std::uint64_t count_statement_ast_nodes(const vsql::Statement& statement);
std::uint64_t count_query_ast_nodes(const vsql::Query& query);
std::uint64_t count_set_expr_ast_nodes(const vsql::QueryBody& body);
std::uint64_t count_select_ast_nodes(const vsql::Select& select);
std::uint64_t count_expr_ast_nodes(const vsql::Expr& expr);

}  // namespace quorvel
