// The state that travels with the rewrite walk of one statement: where the
// walk is, what the statement writes, and what the per-scope steps leave for
// later ones. A copy (clone_rewrite_context, one per SELECT scope and
// set-operation branch) is not deep: it copies the values it holds, but the
// pointers into the statement's tree stay pointers into the same tree, and
// the relation UDF ledger is shared, so that every copy made during one
// statement's walk records into one ledger. The ORDER BY of the scope being
// planned is not copied.
#pragma once

#include <cstdint>
#include <memory>
#include <optional>
#include <set>
#include <string>
#include <string_view>
#include <unordered_map>
#include <unordered_set>
#include <vector>

#include "base/id_set.h"
#include "base/identifiers.h"
#include "catalog/aggregates.h"
#include "catalog/spelled_names.h"
#include "sql/dialect.h"
#include "rewriter/predicates/projection_aliases.h"
#include "vsql/ast_fwd.h"

namespace quorvel {

using PolicyIdSet64 = IdSet;

// A metric comparison that the IN rewrite leaves for its scope.
struct InSemijoinFilter {
    std::string hidden_column;
    std::string relation;
    std::string column;
    std::string threshold;
    std::string op;
};

// The output plan of the INSERT being rewritten.
struct InsertOutputState {
    std::string output_cte_name;
    PolicyIdSet64 output_policy_ids;
    NameKeySet output_relation_names;
    std::unordered_map<std::string, std::string, SeededHash, TransparentEqual> output_columns;
};

// The ids of the policies carried through one derived table, by the SELECT
// that is the table's body.
struct CarriedPolicies {
    const vsql::Select* derived_body = nullptr;
    PolicyIdSet64 policy_ids;
};

// One column a carried check reads: `body` projects the argument of
// `constraint`, the policy's comparison as that SELECT reads its relations.
// `column_list` is the list that names the relation's outputs as it is read
// (a derived table's, a CTE's or the CTE read's), when there is one: when
// it names every output, the added column's name is appended to it.
// In a branch of a UNION ALL every branch's column goes first, under the
// first branch's `name`, where the union's outputs line up.
struct CarriedColumn {
    const vsql::Select* body = nullptr;
    std::uint64_t policy_id = 0;
    vsql::ExprPtr constraint;
    std::string name;
    std::vector<vsql::Ident>* column_list = nullptr;
    // A CTE's own column list where the read renames its columns again.
    std::vector<vsql::Ident>* cte_column_list = nullptr;
};

// What the derived-policy pass carries out of the derived tables and CTEs a
// SELECT reads. The ids are those of the planner the pass ran with; a
// carried policy is left out of the planning of the carrying SELECT and of
// the bodies it was carried through (`carried`: the derived tables' and
// CTEs' between the SELECT and the table), and of nothing else.
// `derived_predicates[i]` is the check of policy `predicate_ids[i]`, a KILL
// check where `kills[i]`.
struct DerivedPolicies {
    std::vector<vsql::ExprPtr> derived_predicates;
    std::vector<std::uint64_t> predicate_ids;
    std::vector<bool> kills;
    PolicyIdSet64 derived_policy_ids;
    // Of those, the ones the carrying SELECT also checks where it reads their
    // source itself (a second read of the table beside the carried one).
    PolicyIdSet64 checked_at_direct_reads;
    std::vector<CarriedPolicies> carried;
    // The columns to add, each body's before those of the bodies reading it.
    std::vector<CarriedColumn> columns;
    // The carrying SELECT's own FROM relations that checks were carried
    // through.
    std::vector<const vsql::Relation*> reads;
    // The reads of CTEs of WITHs nested in the relations on the way (a
    // derived table's or a CTE body's own WITH) that checks were carried
    // through, by the read: the CTE read.
    std::unordered_map<const vsql::NamedTable*, vsql::Cte*> nested_cte_reads;
    // The dialect the relations were judged in (which calls give one value
    // per row): the columns are added by the same judgement.
    SqlDialect dialect = SqlDialect::DuckDb;
};

// Where the walk of an INSERT source is: in one of its CTEs (Named), in its
// main SELECT (TopLevel), or in a query nested below the main SELECT
// (Nested).
struct CtePosition {
    enum class State : std::uint8_t { Unset, TopLevel, Named, Nested };
    State state = State::Unset;
    std::string name;  // the CTE's name as written, for Named

    static CtePosition top_level() { return CtePosition{State::TopLevel, {}}; }
    static CtePosition named(std::string n) { return CtePosition{State::Named, std::move(n)}; }
    friend bool operator==(const CtePosition&, const CtePosition&) = default;
};

// Which statement UI resolution works in.
enum class UiMode : std::uint8_t {
    None = 0,             // query or UPDATE without UI policies, MERGE, new contexts
    InsertTarget = 1,     // INSERT: the target must be the UI policy's sink
    Query = 2,            // query with a UI policy registered
    UpdateApproval = 3,   // UPDATE, approval only
    UpdateEditedRows = 4, // UPDATE, approval and the edited-rows follow-up
};

// The RELATION UDF actions of one statement: every policy id planned for a
// scope, and every one a query-level resolution carried out, and the names
// of the CTEs those resolutions made. A copy of the context shares its
// statement's ledger.
struct RelationUdfLedger {
    std::unordered_multiset<std::uint64_t> planned;
    std::unordered_multiset<std::uint64_t> resolved;
    std::set<std::string> cte_names;
};

struct RewriteContext {
    std::vector<InSemijoinFilter> deferred_semijoin_filters;
    // The names the statement and the catalog spell, which the relations and
    // columns the rewrite adds beside the statement's own never take.
    SpelledNames spelled;
    // The INSERT or UPDATE target as rendered from the statement.
    std::optional<std::string> sink_table;
    std::optional<InsertOutputState> insert_output;
    std::optional<std::string> ui_stream_endpoint;
    CtePosition cte_name;
    AggregateRegistry aggregate_registry;
    // What `_OUTPUT_.column` and sink references resolve to.
    ProjectionAliases output_aliases;
    // The walk is in the queries of an UPDATE or MERGE, whose target is the
    // sink: no value written is named there, so a sink policy that reads the
    // written row has no form in them.
    bool in_write_queries = false;
    // The source query of the INSERT being rewritten (not owned; the walk
    // recognises its CTEs and its main SELECT by it) and the INSERT's target
    // columns, lower-cased, in order.
    const vsql::Query* insert_source = nullptr;
    std::vector<std::string> insert_columns;
    // The form of the INSERT's source that writes no row of the SELECT being
    // planned as it is (`unwritten_source_form`), for the refusal of a sink
    // policy that reads the written row there; empty elsewhere.
    std::string_view unwritten_source_form;
    PolicyIdSet64 derived_policy_ids;
    // By the body SELECT of a derived table: the ids of the policies an
    // enclosing SELECT carried out through that table, which the body's own
    // planning leaves out (and no other SELECT does). Shared by the copies
    // of a context until one of them records more (record_carried_policies
    // copies it then): a copy per scope costs nothing however many bodies
    // the statement carries checks through.
    std::shared_ptr<std::unordered_map<const vsql::Select*, PolicyIdSet64>> carried_policy_ids;
    // The CTE names a query rewritten apart from the walk that found it (the
    // limit-first rewrite's) sees from the queries around it: a table name
    // they hide names the CTE there, not the table.
    NameKeySet enclosing_cte_names;
    // Of those, the CTEs whose own body the query rewritten apart stands in
    // and that may read themselves there (a recursive CTE; any CTE in
    // SQLite): a read of one in a SELECT's FROM is the recursive read.
    NameKeySet enclosing_own_ctes;
    // The dialect of the statement: it decides which names read a CTE.
    SqlDialect dialect = SqlDialect::DuckDb;
    bool match_any_source = false;
    bool suppress_scope_planning = false;
    // The KILL checks of rows go where their tables are read, whatever the
    // join shape: the limit-first rewrite checks the rows of a SELECT that
    // groups, or reads an outer join, before the LIMIT, and its groups after.
    bool kill_checks_at_reads = false;
    // The queries the walk is inside, the one it plans included; a statement
    // other than a query counts as one. Above 1, what the query returns is
    // read by an enclosing query or statement, whose own conditions an
    // engine may evaluate first.
    int query_depth = 0;
    // The query being walked is a subquery of an expression (scalar, EXISTS,
    // IN), the one kind of query that may read the columns of the query
    // around it; a derived table or a CTE body is not.
    bool in_expression_subquery = false;
    // The rows of the query being walked reach a SELECT that groups them
    // again: they are read by an aggregating SELECT as a derived table, a
    // CTE or a set-operation branch, directly or through queries that do not
    // aggregate. A policy over aggregates checked row by row there stands in
    // for a check of those groups only where every group of passing rows
    // passes too.
    bool rows_regrouped = false;
    // How a refusal names the relation through which those rows reach the
    // SELECT that groups them again ("the derived table 't'", "the CTE 'x'");
    // empty where it has no name.
    std::string regrouped_through;
    // The call, as written, that keeps a body on the way from handing those
    // rows on one by one (one the dialect's list does not know to give one
    // value per row); empty where no call does.
    std::string regrouped_call;
    // The ORDER BY of the query whose body is the SELECT being planned (not
    // owned; set for that one scope, not copied with the context).
    const vsql::OrderBy* query_order_by = nullptr;
    bool collect_stats = false;
    UiMode ui_mode = UiMode::None;
    std::shared_ptr<RelationUdfLedger> relation_udfs = std::make_shared<RelationUdfLedger>();
};

// Nothing set, DuckDB's built-in aggregates.
RewriteContext new_rewrite_context();
RewriteContext clone_rewrite_context(const RewriteContext& context);
InsertOutputState clone_insert_output_state(const InsertOutputState& state);

// Runs `walk` with the context's CTE marker set to `name` while an INSERT's
// output plan is present, and restores the marker afterwards: top level when
// it was unset, the earlier value otherwise.
template <class Walk>
auto with_cte_name(RewriteContext& context, CtePosition name, Walk&& walk) {
    if (!context.insert_output) return walk();
    const CtePosition before = context.cte_name;
    context.cte_name = std::move(name);
    auto result = walk();
    context.cte_name = before.state == CtePosition::State::Unset ? CtePosition::top_level() : before;
    return result;
}

}  // namespace quorvel
