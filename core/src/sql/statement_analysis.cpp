/*
 * Reduces a parsed statement to the facts that policy checks need: the relations it names, the
 * table it writes, one scope per SELECT and the shape of its grouping. Visitors do the collecting,
 * and the walk rule each one is built on decides whether it enters subqueries or stays within one
 * FROM list. analyze_statement builds full scopes, while statement_lookup walks the tree without
 * building them and must agree with it on tables and scope count. The later functions work on
 * single expressions and joins: they read thresholds on distinct counts and refuse groupings whose
 * rows a policy cannot check. The visitors hold borrowed pointers to their results, which must be
 * set before traverse is called.
 */
#include "sql/statement_analysis.h"

#include <chrono>
#include <cmath>
#include <cstdlib>

#include "base/internal_failure.h"
#include "base/text_util.h"
#include "sql/expr_helpers.h"
#include "sql/table_reads.h"
#include "sql/text_reading_functions.h"
#include "sql/tree_names.h"
#include "sql/walk_rules.h"
#include "vsql/operators.h"
#include "vsql/printer.h"
#include "vsql/visitor.h"

// Statement and relation kinds are decided here one by one.
#pragma GCC diagnostic push
#pragma GCC diagnostic error "-Wswitch-enum"

namespace quorvel {

namespace {

using Clock = std::chrono::steady_clock;

// Measured on the steady clock, which does not jump when the system time is changed, so a start
// taken earlier cannot give a negative time.
std::chrono::nanoseconds elapsed_since(Clock::time_point start) {
    return std::chrono::duration_cast<std::chrono::nanoseconds>(Clock::now() - start);
}

// ---- scope walk

// Appends one scope per SELECT block, before the walk goes into it, for every
// SELECT anywhere in the node.
struct ScopeWalk : vsql::Visitor<ScopeWalk, EveryQuery> {
    // Both pointers are dereferenced without a check, so walk_scopes sets them before it
    // traverses.
    const AggregateCallTest* aggregates = nullptr;
    std::vector<SelectScope>* scopes = nullptr;

    vsql::Walk visit_select(const vsql::Select& select) {
        // The scope is pushed before the walk descends, so an outer SELECT stands before its
        // subqueries in the vector.
        scopes->push_back(analyze_select_scope(select, *aggregates));
        return vsql::Walk::Continue;
    }
    // TABLE t is the scope of SELECT * FROM t, which the rewrite makes of it.
    vsql::Walk visit_table_body(const vsql::TableBody& body) {
        vsql::Select whole;
        auto read = std::make_unique<vsql::NamedTable>();
        read->name = body.name;
        whole.from.emplace_back();
        whole.from.back().relation = std::move(read);
        scopes->push_back(analyze_select_scope(whole, *aggregates));
        return vsql::Walk::Continue;
    }
};

// Appends to `scopes` and never clears it: analyze_statement relies on this to keep the scope of
// an UPDATE or a DELETE ahead of those found here. A template, because walks start at statements,
// queries, bodies and expressions alike.
template <class Node>
void walk_scopes(const Node& node, const AggregateCallTest& aggregates, std::vector<SelectScope>& scopes) {
    ScopeWalk walk;
    walk.aggregates = &aggregates;
    walk.scopes = &scopes;
    walk.traverse(node);
}

// Counts the scopes the scope walk makes and adds the tables each reads
// directly, as collect_scope_tables' direct_tables holds them.
// With `text_reading`, the same walk also finds the statement's first call
// of a function that reads tables named in text.
struct LookupWalk : vsql::Visitor<LookupWalk, EveryQuery> {
    // Required, while `text_reading` may be null, which turns the four search hooks below into
    // plain passes.
    StatementLookup* lookup = nullptr;
    TextReadingCallSearch* text_reading = nullptr;

    vsql::Walk visit_named_table(const vsql::NamedTable& table) {
        if (text_reading != nullptr) text_reading->named_table(table);
        return vsql::Walk::Continue;
    }
    vsql::Walk visit_table_function(const vsql::TableFunction& table) {
        if (text_reading != nullptr) text_reading->table_function(table);
        return vsql::Walk::Continue;
    }
    vsql::Walk visit_rows_from(const vsql::RowsFromTable& table) {
        if (text_reading != nullptr) text_reading->rows_from(table);
        return vsql::Walk::Continue;
    }
    vsql::Walk visit_function_call(const vsql::FunctionCall& call) {
        if (text_reading != nullptr) text_reading->function_call(call);
        return vsql::Walk::Continue;
    }

    // Only declared here, since its body needs DirectTableWalk, which is defined further down.
    void add_direct_tables(const vsql::FromItem& item);
    vsql::Walk visit_select(const vsql::Select& select) {
        // Has to count the same nodes for which ScopeWalk pushes a scope, as statement_lookup_of
        // takes its count from the size of that vector. `SELECT * FROM a JOIN (SELECT * FROM b) d`
        // counts 2: the outer SELECT adds `a`, the inner one adds `b` when the walk reaches it.
        ++lookup->scope_count;
        for (const vsql::FromItem& item : select.from) add_direct_tables(item);
        return vsql::Walk::Continue;
    }
    vsql::Walk visit_table_body(const vsql::TableBody& body) {
        // ScopeWalk makes a scope of TABLE t, so it counts as one here too.
        ++lookup->scope_count;
        insert_relation_name(lookup->tables, body.name);
        return vsql::Walk::Continue;
    }
    vsql::Walk visit_cte(const vsql::Cte& cte) {
        // Set for a CTE of either form, a plain query or a data-modifying statement. Only the
        // second form can add a target below, and targets are kept in walk order with duplicates.
        lookup->has_ctes = true;
        if (cte.statement)
            if (std::optional<NameKey> target = statement_target_table(*cte.statement))
                lookup->data_modifying_targets.push_back(std::move(*target));
        return vsql::Walk::Continue;
    }
};

// The named tables of a FROM list itself, not those inside derived tables.
struct DirectTableWalk : vsql::Visitor<DirectTableWalk, DirectRelations> {
    RelationNameSet* tables = nullptr;
    vsql::Walk visit_named_table(const vsql::NamedTable& t) {
        insert_relation_name(*tables, t.name);
        return vsql::Walk::Continue;
    }
};

// A template so that both FROM items and bare relations, such as the table of a DELETE, can be
// walked. Adds to `tables` and keeps what is already there.
template <class Node>
void add_direct_tables_of(RelationNameSet& tables, const Node& node) {
    DirectTableWalk walk;
    walk.tables = &tables;
    walk.traverse(node);
}

void LookupWalk::add_direct_tables(const vsql::FromItem& item) { add_direct_tables_of(lookup->tables, item); }

// ---- scope tables

// The tables a SELECT's FROM list names itself; derived tables are not
// entered.
struct ScopeTableWalk : vsql::Visitor<ScopeTableWalk, DirectRelations> {
    // Borrowed from the caller and filled over several walks, one for each FROM item.
    ScopeTables* tables = nullptr;

    vsql::Walk visit_named_table(const vsql::NamedTable& t) {
        // The normalized name is the key of all three containers, so spellings that normalize
        // alike share one entry.
        NameKey key = relation_name_of(t.name);
        tables->direct_tables.insert(key);
        // Each read under the name that qualifies its columns here: its
        // alias, else the table's name, as a name text.
        std::string read = t.alias ? ident_text(t.alias->name) : object_name_text(t.name);
        // A table read twice keeps its last name here and all its names in `table_aliases`. `FROM
        // orders AS a JOIN orders AS b` maps `orders` to `b` here and to `a`, `b` there. This line
        // copies `read` and must come before the next, which moves it away.
        tables->table_alias.insert_or_assign(key.str(), read);
        tables->table_aliases[key.str()].push_back(std::move(read));
        return vsql::Walk::Continue;
    }
};

void add_from_item_to_scope(ScopeTables& tables, const vsql::FromItem& item) {
    ScopeTableWalk walk;
    walk.tables = &tables;
    walk.traverse(item);
}

// Null when the derived table has no body, or when its body is something other than a SELECT
// itself, such as a UNION. The pointer is borrowed from `d`.
const vsql::Select* plain_select_of(const vsql::DerivedTable& d) {
    if (!d.subquery || !d.subquery->body) return nullptr;
    return d.subquery->body->as<vsql::Select>();
}

// The names a FROM list sees: its named tables and derived-table aliases, and
// through every derived table with a plain SELECT body the names that SELECT
// sees, at any depth. With `own_only` the walk stops at such a SELECT (it is
// a scope of its own, whose names its own walk collects).
struct VisibleRelationWalk : vsql::Visitor<VisibleRelationWalk, ScopeTableRelations> {
    RelationNameSet* names = nullptr;
    // Set by ScopesVisibleWalk, which visits the inner SELECTs itself, and clear when one SELECT
    // has to answer for its whole depth.
    bool own_only = false;

    vsql::Walk visit_named_table(const vsql::NamedTable& t) {
        insert_relation_name(*names, t.name);
        return vsql::Walk::Continue;
    }
    vsql::Walk visit_derived_table(const vsql::DerivedTable& d) {
        // The alias is added before the choice to skip, so a derived table is visible by name even
        // when its inside is left to another walk. The two pointers form a range of one name part.
        if (d.alias) names->insert(NameKey(normalized_name_text(&d.alias->name, &d.alias->name + 1)));
        return own_only && plain_select_of(d) != nullptr ? vsql::Walk::Skip : vsql::Walk::Continue;
    }
};

// Adds to `names` without clearing it, so that ScopesVisibleWalk can gather many FROM lists into
// one set.
void add_visible_relations(RelationNameSet& names, const std::vector<vsql::FromItem>& items, bool own_only) {
    VisibleRelationWalk walk;
    walk.names = &names;
    walk.own_only = own_only;
    for (const auto& item : items) walk.traverse(item);
}

// The union of what every SELECT scope sees: each SELECT adds the names of its
// own FROM list, so no derived table is walked twice.
struct ScopesVisibleWalk : vsql::Visitor<ScopesVisibleWalk, EveryQuery> {
    RelationNameSet names;

    vsql::Walk visit_select(const vsql::Select& select) {
        add_visible_relations(names, select.from, true);
        return vsql::Walk::Continue;
    }
    // The scope of TABLE t sees t.
    vsql::Walk visit_table_body(const vsql::TableBody& body) {
        insert_relation_name(names, body.name);
        return vsql::Walk::Continue;
    }
};

// The statement's own scope of an UPDATE or a DELETE: the tables it names
// in its target, FROM or USING items.
SelectScope statement_scope(const vsql::FromItem* target, const vsql::Relation* table,
                            const std::vector<vsql::FromItem>& items) {
    // Only the tables are filled in; the aggregation flag and the name counts keep their defaults.
    // An UPDATE passes its target as a FROM item and a DELETE passes a relation, each leaving the
    // other pointer null.
    SelectScope scope;
    if (target) add_from_item_to_scope(scope.tables, *target);
    if (table) add_relation_to_scope(scope.tables, *table);
    for (const auto& item : items) add_from_item_to_scope(scope.tables, item);
    return scope;
}

void add_names(RelationNameSet& into, const RelationNameSet& from) { into.insert(from.begin(), from.end()); }

// The relations the CTEs of a WITH read: their query bodies, and every
// table a data-modifying CTE's statement reads or writes.
void add_with_relation_names(RelationNameSet& out, const std::optional<vsql::With>& with) {
    if (!with) return;
    for (const auto& cte : with->ctes) {
        // This recurses: statement_relation_names comes back to this function for the WITH of the
        // inner statement, so nested data-modifying CTEs are covered too.
        if (cte.statement) add_names(out, statement_relation_names(*cte.statement));
        if (!cte.query || !cte.query->body) continue;
        add_set_expr_relation_names(out, *cte.query->body);
    }
}

// A query without a body still yields what its WITH reads.
RelationNameSet query_relation_names(const vsql::Query& query) {
    RelationNameSet out;
    if (query.body) add_set_expr_relation_names(out, *query.body);
    add_with_relation_names(out, query.with);
    return out;
}

// ---- node counting

// Counts the nodes the statistics know (CountedNodes): every query, CTE,
// body but a parenthesised one, relation (a joined one weighs 2) and
// expression it enters.
struct NodeCountWalk : vsql::Visitor<NodeCountWalk, CountedNodes> {
    // Starts at zero for each walk, so one NodeCountWalk object serves one count.
    std::uint64_t n = 0;

    vsql::Walk counted() {
        ++n;
        return vsql::Walk::Continue;
    }
    vsql::Walk enter_statement(const vsql::Statement&) { return counted(); }
    vsql::Walk enter_query(const vsql::Query&) { return counted(); }
    vsql::Walk visit_cte(const vsql::Cte&) { return counted(); }
    vsql::Walk enter_body(const vsql::QueryBody& b) {
        // Parentheses add nothing of their own, but the walk goes on inside them, so the query
        // they hold is still counted.
        return b.is<vsql::NestedQuery>() ? vsql::Walk::Continue : counted();
    }
    vsql::Walk enter_relation(const vsql::Relation&) { return counted(); }
    // This one comes on top of the one enter_relation adds for the joined relation, which gives it
    // its weight of 2: `a JOIN b` counts 1 for `a` and 2 for `b`.
    vsql::Walk visit_join(const vsql::Join&) { return counted(); }
    vsql::Walk enter_expr(const vsql::Expr&) { return counted(); }
};

template <class Node>
std::uint64_t count_with_walk(const Node& node) {
    NodeCountWalk walk;
    walk.traverse(node);
    return walk.n;
}

}  // namespace

// ---- analysis

bool select_aggregates(const vsql::Select& select, const AggregateCallTest& aggregates) {
    // GROUP BY ALL is known by its flag and needs no expressions. A clause with neither the flag
    // nor an expression does not settle the matter, and HAVING and the projection decide.
    if (select.group_by && (select.group_by->all || !select.group_by->exprs.empty())) return true;
    // HAVING makes the SELECT an aggregation even without GROUP BY, as the whole input is then one
    // group.
    if (select.having) return true;
    // Null items and wildcards are passed over, so `SELECT *` alone is no aggregation. One
    // aggregate anywhere in the list is enough.
    for (const auto& item : select.projection)
        if (item.expr && !item.expr->is<vsql::Wildcard>() && aggregates.contains_aggregate(*item.expr)) return true;
    return false;
}

// `stats` may be null; the node count, which costs a walk of its own, is then left out. The result
// does not depend on it.
StatementAnalysis analyze_statement(const vsql::Statement& statement, const AggregateCallTest& aggregates,
                                    AnalysisStatsSink* stats) {
    StatementAnalysis analysis;
    auto start = Clock::now();
    analysis.relation_names = statement_relation_names(statement);
    analysis.target_table = statement_target_table(statement);
    if (stats) stats->add_statement_tables_time(elapsed_since(start));

    // The clock starts again, so the time for names and target is not counted a second time in the
    // scope time.
    start = Clock::now();
    switch (statement.kind) {
        case vsql::StatementNodeKind::Update: {
            const auto& update = *statement.as<vsql::Update>();
            // The statement's own scope is pushed before walk_scopes runs and so comes first;
            // scopes of subqueries, say in its WHERE, follow it.
            analysis.scopes.push_back(statement_scope(&update.target, nullptr, update.from));
            break;
        }
        case vsql::StatementNodeKind::Delete: {
            const auto& del = *statement.as<vsql::Delete>();
            analysis.scopes.push_back(statement_scope(nullptr, del.table.get(), del.using_items));
            break;
        }
        // These kinds add no scope of their own here. What they have comes from the walk below,
        // such as the SELECT that feeds an INSERT.
        case vsql::StatementNodeKind::Query:
        case vsql::StatementNodeKind::Insert:
        case vsql::StatementNodeKind::Merge:
        case vsql::StatementNodeKind::Copy:
        case vsql::StatementNodeKind::CreateTable:
        case vsql::StatementNodeKind::Drop:
        case vsql::StatementNodeKind::Explain:
        case vsql::StatementNodeKind::Command:
            break;
    }
    walk_scopes(statement, aggregates, analysis.scopes);
    if (stats) {
        stats->add_scope_analysis_time(elapsed_since(start));
        // Counted after the scope time has been reported, so the counting walk does not inflate
        // that figure.
        stats->add_ast_nodes(count_statement_ast_nodes(statement));
    }
    return analysis;
}

// Gets the lookup from a finished analysis with no further walk of the tree. The analysis records
// neither CTEs nor their targets, so `has_ctes` and `data_modifying_targets` keep their defaults;
// a caller that needs them uses statement_lookup.
StatementLookup statement_lookup_of(const StatementAnalysis& analysis) {
    StatementLookup lookup;
    lookup.tables = analysis.relation_names;
    for (const SelectScope& scope : analysis.scopes)
        lookup.tables.insert(scope.tables.direct_tables.begin(), scope.tables.direct_tables.end());
    lookup.target_table = analysis.target_table;
    lookup.scope_count = analysis.scopes.size();
    return lookup;
}

namespace {

// Fills one lookup from three sources: the names statement_relation_names finds, the scope of an
// UPDATE or a DELETE, and one walk over every query.
StatementLookup walk_statement_lookup(const vsql::Statement& statement, TextReadingCallSearch* text_reading) {
    StatementLookup lookup;
    // Every relation the statement names, also where no SELECT scope reads
    // it (a PIVOT's source, a data-modifying CTE, a target, MERGE's source).
    lookup.tables = statement_relation_names(statement);
    lookup.target_table = statement_target_table(statement);
    // The statement's own scope of an UPDATE or a DELETE (statement_scope).
    if (const auto* update = statement.as<vsql::Update>()) {
        // Keeps the count equal to the number of scopes analyze_statement makes. `UPDATE t SET x =
        // 1 WHERE id IN (SELECT id FROM u)` gives 2: one here for the statement and one in the
        // walk for the subquery.
        ++lookup.scope_count;
        add_direct_tables_of(lookup.tables, update->target);
        for (const vsql::FromItem& item : update->from) add_direct_tables_of(lookup.tables, item);
    } else if (const auto* del = statement.as<vsql::Delete>()) {
        ++lookup.scope_count;
        if (del->table) add_direct_tables_of(lookup.tables, *del->table);
        for (const vsql::FromItem& item : del->using_items) add_direct_tables_of(lookup.tables, item);
    }
    // Must be set before the walk, because visit_cte only ever turns it to true.
    lookup.has_ctes = false;
    LookupWalk walk;
    walk.lookup = &lookup;
    walk.text_reading = text_reading;
    walk.traverse(statement);
    return lookup;
}

}  // namespace

StatementLookup statement_lookup(const vsql::Statement& statement) { return walk_statement_lookup(statement, nullptr); }

// One walk serves both results. The search is set up first, is fed by the hooks of LookupWalk, and
// gives up its finding only after the walk has ended.
StatementReads statement_reads(const vsql::Statement& statement, SqlDialect dialect) {
    TextReadingCallSearch search(statement, dialect);
    StatementReads reads;
    reads.lookup = walk_statement_lookup(statement, &search);
    reads.text_reading_call = search.take();
    return reads;
}

// The full scope: tables with their aliases, the aggregation flag, and how often each table is
// read.
SelectScope analyze_select_scope(const vsql::Select& select, const AggregateCallTest& aggregates) {
    SelectScope scope;
    scope.tables = collect_scope_tables(select);
    scope.is_aggregation = select_aggregates(select, aggregates);
    scope.table_name_counts = collect_scope_table_aliases(select);
    return scope;
}

// A lighter scope than analyze_select_scope makes: the alias maps and the name counts stay empty,
// so it does not suit code that has to resolve a qualified column.
SelectScope planning_select_scope(const vsql::Select& select, const AggregateCallTest& aggregates) {
    SelectScope scope;
    scope.tables.direct_tables = scope_direct_tables(select);
    scope.is_aggregation = select_aggregates(select, aggregates);
    return scope;
}

// Adds to `scopes` and leaves what the caller already has there; the two functions below do the
// same.
void analyze_query_scopes(const vsql::Query& query, const AggregateCallTest& aggregates,
                          std::vector<SelectScope>& scopes) {
    walk_scopes(query, aggregates, scopes);
}

void analyze_set_expr_scopes(const vsql::QueryBody& body, const AggregateCallTest& aggregates,
                             std::vector<SelectScope>& scopes) {
    walk_scopes(body, aggregates, scopes);
}

// An expression is no scope itself. One without a subquery, such as `a + 1`, adds nothing.
void analyze_expr_subqueries(const vsql::Expr& expr, const AggregateCallTest& aggregates,
                             std::vector<SelectScope>& scopes) {
    walk_scopes(expr, aggregates, scopes);
}

RelationNameSet scope_direct_tables(const vsql::Select& select) {
    // The walk collect_scope_tables makes, keeping the names alone.
    RelationNameSet tables;
    for (const vsql::FromItem& item : select.from) add_direct_tables_of(tables, item);
    return tables;
}

// All items fill the same ScopeTables, so a table named in two comma-separated items ends up with
// both aliases in `table_aliases`.
ScopeTables collect_scope_tables(const vsql::Select& select) {
    ScopeTables tables;
    for (const auto& item : select.from) add_from_item_to_scope(tables, item);
    return tables;
}

// The entry for a relation that stands outside a FROM item, such as the table of a DELETE. Adds to
// what `tables` already holds.
void add_relation_to_scope(ScopeTables& tables, const vsql::Relation& relation) {
    ScopeTableWalk walk;
    walk.tables = &tables;
    walk.traverse(relation);
}

// Looks through derived tables, unlike scope_direct_tables. For `FROM (SELECT * FROM a) d` this
// gives `d` and `a`, and scope_direct_tables gives nothing.
RelationNameSet scope_visible_relations(const vsql::Select& select) {
    RelationNameSet names;
    add_visible_relations(names, select.from, false);
    return names;
}

RelationNameSet query_scopes_visible_relations(const vsql::Query& query) {
    ScopesVisibleWalk walk;
    walk.traverse(query);
    // The move is written out because a member of a local object is not moved implicitly on
    // return; without it the set would be copied.
    return std::move(walk.names);
}

// Names are gathered from the target, the sources and the WITH clause, and repeated ones collapse
// in the set. A statement whose parts are absent yields an empty set rather than an error.
RelationNameSet statement_relation_names(const vsql::Statement& statement) {
    RelationNameSet out;
    switch (statement.kind) {
        case vsql::StatementNodeKind::Query:
            if (const auto& q = statement.as<vsql::QueryStatement>()->query) out = query_relation_names(*q);
            break;
        case vsql::StatementNodeKind::Insert: {
            const auto& insert = *statement.as<vsql::Insert>();
            // This assigns and the later lines add, so it has to come first: after them it would
            // wipe the target and the WITH names. The other cases follow the same order.
            if (insert.source) out = query_relation_names(*insert.source);
            insert_relation_name(out, insert.table);
            add_with_relation_names(out, insert.with);
            break;
        }
        case vsql::StatementNodeKind::Update: {
            const auto& update = *statement.as<vsql::Update>();
            out = from_item_relation_names(update.target);
            for (const auto& item : update.from) add_names(out, from_item_relation_names(item));
            add_with_relation_names(out, update.with);
            break;
        }
        case vsql::StatementNodeKind::Delete: {
            const auto& del = *statement.as<vsql::Delete>();
            if (del.table) out = table_factor_relation_names(*del.table);
            for (const auto& item : del.using_items) add_names(out, from_item_relation_names(item));
            add_with_relation_names(out, del.with);
            break;
        }
        case vsql::StatementNodeKind::Merge: {
            const auto& merge = *statement.as<vsql::Merge>();
            if (merge.target) out = table_factor_relation_names(*merge.target);
            if (merge.source) add_names(out, table_factor_relation_names(*merge.source));
            // Further relations joined to the source are kept in a list of their own, so reading
            // `source` alone would leave them out.
            for (const auto& join : merge.source_joins)
                if (join.relation) add_names(out, table_factor_relation_names(*join.relation));
            add_with_relation_names(out, merge.with);
            break;
        }
        case vsql::StatementNodeKind::Copy:
        case vsql::StatementNodeKind::CreateTable:
        case vsql::StatementNodeKind::Drop:
        case vsql::StatementNodeKind::Explain:
        case vsql::StatementNodeKind::Command:
            break;
    }
    return out;
}

// An INSERT holds its target as a name. UPDATE and MERGE hold a relation, from which the first
// name is taken, and yield nothing when that relation is null.
std::optional<NameKey> statement_target_table(const vsql::Statement& statement) {
    switch (statement.kind) {
        case vsql::StatementNodeKind::Insert:
            return relation_name_of(statement.as<vsql::Insert>()->table);
        case vsql::StatementNodeKind::Update: {
            const auto& target = statement.as<vsql::Update>()->target;
            if (!target.relation) return std::nullopt;
            return first_relation_name(*target.relation);
        }
        case vsql::StatementNodeKind::Merge: {
            const auto& target = statement.as<vsql::Merge>()->target;
            if (!target) return std::nullopt;
            return first_relation_name(*target);
        }
        case vsql::StatementNodeKind::Query:
        case vsql::StatementNodeKind::Delete:
        case vsql::StatementNodeKind::Copy:
        case vsql::StatementNodeKind::CreateTable:
        case vsql::StatementNodeKind::Drop:
        case vsql::StatementNodeKind::Explain:
        case vsql::StatementNodeKind::Command:
            return std::nullopt;
    }
    return std::nullopt;
}

RewriteError data_modifying_cte_refusal() {
    return not_supported_yet(ErrorKind::UnsupportedStatement, "a data-modifying WITH query under policies");
}

// Runs LookupWalk for the CTE targets alone and drops the rest of the lookup. The target of the
// statement itself is not among them, as only visit_cte fills this list.
std::vector<NameKey> data_modifying_cte_targets(const vsql::Statement& statement) {
    StatementLookup lookup;
    LookupWalk walk;
    walk.lookup = &lookup;
    walk.traverse(statement);
    return std::move(lookup.data_modifying_targets);
}

namespace {

struct TableCountWalk : vsql::Visitor<TableCountWalk, DirectRelations> {
    TableNameCounts counts;
    vsql::Walk visit_named_table(const vsql::NamedTable& t) {
        // Counts reads and not aliases. The text is lower-cased, so `FROM Orders o1 JOIN orders
        // o2` gives a single entry of 2.
        ++counts[ascii_lower(object_name_text(t.name))];
        return vsql::Walk::Continue;
    }
};

}  // namespace

// One walk object is used for all items, so reads add up over the whole FROM list.
TableNameCounts collect_scope_table_aliases(const vsql::Select& select) {
    TableCountWalk walk;
    for (const auto& item : select.from) walk.traverse(item);
    return std::move(walk.counts);
}

namespace {

// The value of a number literal, signed or not.
std::optional<double> signed_number(const vsql::Expr& expr) {
    // Parentheses are removed both around the whole and around the operand, so `(-(5))` is -5.
    // Only one sign is taken: in `- -5` the operand is again a unary expression, not a literal,
    // and there is no value.
    const vsql::Expr* operand = &inside_parentheses(expr);
    double sign = 1;
    if (const auto* unary = operand->as<vsql::UnaryExpr>(); unary != nullptr && unary->operand) {
        if (unary->op != vsql::UnaryOperator::Minus && unary->op != vsql::UnaryOperator::Plus) return std::nullopt;
        sign = unary->op == vsql::UnaryOperator::Minus ? -1 : 1;
        operand = &inside_parentheses(*unary->operand);
    }
    const auto* literal = operand->as<vsql::Literal>();
    // The test for an empty text matters: strtod would consume nothing, the end test below would
    // hold, and the result would be 0.
    if (literal == nullptr || literal->literal_kind != vsql::LiteralKind::Number || literal->value.empty()) {
        return std::nullopt;
    }
    // strtod itself would accept more than plain decimals, such as `0x10`, `inf` or `nan`; this
    // check keeps them out.
    for (const char c : literal->value) {
        const bool allowed = (c >= '0' && c <= '9') || c == '.' || c == 'e' || c == 'E' || c == '+' || c == '-';
        if (!allowed) return std::nullopt;  // hexadecimal, digit separators
    }
    char* end = nullptr;
    const double value = std::strtod(literal->value.c_str(), &end);
    // The end test refuses text that is a number only at its start, such as `1e` or `1-2`. The
    // finite test refuses overflow, as in `1e999`.
    if (end != literal->value.c_str() + literal->value.size() || !std::isfinite(value)) return std::nullopt;
    return sign * value;
}

// The whole printed name is compared, in any letter case, so `COUNT(DISTINCT x)` matches and a
// schema-qualified `s.count` does not.
bool is_plain_count_distinct(const vsql::Expr& expr) {
    const auto* call = inside_parentheses(expr).as<vsql::FunctionCall>();
    return call != nullptr && call->distinct && ascii_lower(vsql::to_sql(call->name)) == "count";
}

}  // namespace

// Turns a comparison of a distinct count with a number into a bound on whole counts. Other
// expressions, and comparisons that say nothing about a count, give nullopt.
std::optional<CountDistinctThreshold> count_distinct_threshold(const vsql::Expr& expr) {
    const auto* b = inside_parentheses(expr).as<vsql::BinaryExpr>();
    if (!b || !b->left || !b->right) return std::nullopt;
    using O = vsql::BinaryOperator;
    O op = b->op;
    std::optional<double> value;
    if (is_plain_count_distinct(*b->left)) {
        value = signed_number(*b->right);
    } else if (is_plain_count_distinct(*b->right)) {
        value = signed_number(*b->left);
        // With the count on the right the operator is turned round, so that what follows can read
        // it as count first: `5 < count(DISTINCT x)` becomes count > 5 and ends as at least 6.
        op = vsql::mirrored_comparison(op);
    }
    // Within 1e15 a double holds whole numbers exactly, so the casts to long long and the steps of
    // one below neither overflow nor round.
    if (!value || std::fabs(*value) > 1e15) return std::nullopt;
    const double v = *value;
    using B = CountDistinctThreshold::Bound;
    CountDistinctThreshold t;
    if (op == O::Gt) {
        // The next whole number above v: `> 2` and `> 2.5` both mean at least 3.
        t = {B::AtLeast, static_cast<long long>(std::floor(v)) + 1};
    } else if (op == O::GtEq) {
        // A fraction rounds up, as no count lies in between: `>= 2.5` means at least 3, and `>= 3`
        // stays 3.
        t = {B::AtLeast, static_cast<long long>(std::ceil(v))};
    } else if (op == O::Lt) {
        // The last whole number below v: `< 3` and `< 2.5` both mean at most 2.
        t = {B::AtMost, static_cast<long long>(std::ceil(v)) - 1};
    } else if (op == O::LtEq) {
        // A fraction rounds down: `<= 2.5` means at most 2.
        t = {B::AtMost, static_cast<long long>(std::floor(v))};
    } else if (op == O::Eq || op == O::NotEq) {
        if (v != std::floor(v) || v < 0) return std::nullopt;  // no count is it
        t = {op == O::Eq ? B::Exactly : B::AnyBut, static_cast<long long>(v)};
    } else {
        return std::nullopt;
    }
    // Every count meets it (at least 0) or none does (at most -1).
    if (t.bound == B::AtLeast && t.count <= 0) return std::nullopt;
    // `< 0` arrives as at most -1 and is dropped, whereas `< 1` arrives as at most 0 and stays,
    // since an empty count meets it. On the other side `> -1` arrives as at least 0 and is
    // dropped.
    if (t.bound == B::AtMost && t.count < 0) return std::nullopt;
    return t;
}

// True for a comparison that sets a count of one apart (`= 1`, `<> 1`) or allows at most one. It
// works on the normalized bound, so `< 2` passes as at most 1, while `>= 2` and `= 3` do not.
bool is_count_comparison(const vsql::Expr& expr) {
    const std::optional<CountDistinctThreshold> t = count_distinct_threshold(expr);
    if (!t) return false;
    using B = CountDistinctThreshold::Bound;
    switch (t->bound) {
        case B::Exactly:
        case B::AnyBut: return t->count == 1;
        case B::AtMost: return t->count <= 1;
        case B::AtLeast: return false;
    }
    return false;
}

// ---- node counting

std::uint64_t count_statement_ast_nodes(const vsql::Statement& statement) {
    // The kinds are weighed differently. A query statement counts its query with no extra one for
    // the statement, an INSERT adds one to its source, and an UPDATE is walked from the statement
    // itself.
    switch (statement.kind) {
        case vsql::StatementNodeKind::Query: {
            const auto& q = statement.as<vsql::QueryStatement>()->query;
            return q ? count_query_ast_nodes(*q) : 1;
        }
        case vsql::StatementNodeKind::Insert: {
            const auto& q = statement.as<vsql::Insert>()->source;
            return 1 + (q ? count_query_ast_nodes(*q) : 0);
        }
        case vsql::StatementNodeKind::Update:
            // The statement, its target and FROM relations and its WHERE.
            return count_with_walk(statement);
        case vsql::StatementNodeKind::Merge: {
            const auto& source = statement.as<vsql::Merge>()->source;
            // Only a source written as a subquery is walked. A MERGE from a plain table counts 1.
            const auto* d = source ? source->as<vsql::DerivedTable>() : nullptr;
            return 1 + (d && d->subquery ? count_query_ast_nodes(*d->subquery) : 0);
        }
        case vsql::StatementNodeKind::Delete:
        case vsql::StatementNodeKind::Copy:
        case vsql::StatementNodeKind::CreateTable:
        case vsql::StatementNodeKind::Drop:
        case vsql::StatementNodeKind::Explain:
        case vsql::StatementNodeKind::Command:
            return 1;
    }
    return 1;
}

std::uint64_t count_query_ast_nodes(const vsql::Query& query) { return count_with_walk(query); }
std::uint64_t count_set_expr_ast_nodes(const vsql::QueryBody& body) { return count_with_walk(body); }
std::uint64_t count_select_ast_nodes(const vsql::Select& select) {
    // The cast makes the walk start at the base type, so a SELECT gets the same count here as from
    // count_set_expr_ast_nodes.
    return count_with_walk(static_cast<const vsql::QueryBody&>(select));
}
std::uint64_t count_expr_ast_nodes(const vsql::Expr& expr) { return count_with_walk(expr); }

// True when one result can hold rows of more than one grouping. The list is checked item by item,
// so `GROUP BY a, GROUPING SETS ((b), ())` is found by its second item.
bool groups_by_grouping_sets(const vsql::Select& select) {
    if (!select.group_by) return false;
    // WITH ROLLUP, WITH CUBE and WITH TOTALS add rows over several groups.
    if (select.group_by->modifier != vsql::GroupByModifier::None || select.group_by->with_totals) return true;
    for (const vsql::ExprPtr& item : select.group_by->exprs)
        if (item && item->is<vsql::GroupingSetsExpr>()) return true;
    return false;
}

// Success means that each result row stands for one group of a single grouping. WITH TOTALS meets
// the same refusal as the forms the message names.
Result<void> check_single_grouping(const vsql::Select& select) {
    if (!groups_by_grouping_sets(select)) return {};
    return make_err(not_supported_yet(ErrorKind::UnsupportedStatement,
                                      "GROUPING SETS, ROLLUP or CUBE under a policy that checks groups"));
}

namespace {

// Whether a join leaves its left side's rows as read (`left`) or its right
// side's (`right`): an outer join pads the side it may null-extend, a semi
// or anti join keeps the rows of one side only.
struct JoinSides {
    // Both default to true, so the empty braces join_sides returns for inner and cross joins mean
    // that neither side is padded or merely tested.
    bool left = true;
    bool right = true;
};

// Tells only which sides lose their rows as read; whether that is by padding or by testing is for
// find_group_rows to decide from the operator.
JoinSides join_sides(vsql::JoinOperator op) {
    using Op = vsql::JoinOperator;
    switch (op) {
        case Op::Inner:
        case Op::Cross:
        case Op::AsOf:
        case Op::CrossApply:
        case Op::Array: return {};
        // Semi and Anti without a side are grouped with the left forms: the left rows are kept and
        // the right side is only tested.
        case Op::Left:
        case Op::AsOfLeft:
        case Op::OuterApply:
        case Op::LeftArray:
        case Op::Semi:
        case Op::Anti:
        case Op::LeftSemi:
        case Op::LeftAnti: return {true, false};
        case Op::Right:
        case Op::RightSemi:
        case Op::RightAnti: return {false, true};
        case Op::Full:
        // A full join may pad either side, and a positional join pads the shorter side, which is
        // not known beforehand.
        case Op::Positional: return {false, false};
    }
    internal_failure("join without an operator");
}

// How a relation's rows reach the groups: as read, padded by an outer join
// that may null-extend them, or only tested by a semi or anti join.
enum class GroupRows : std::uint8_t { AsRead, Padded, Tested };

// The policy's rows in the groups of a FROM item, worst first: Tested, then
// Padded, then AsRead.
struct GroupRowsFound {
    // Both flags can be set by one FROM clause; check_group_rows looks at `tested` first.
    bool padded = false;
    bool tested = false;
};

// Declared ahead because this function and relation_group_rows call each other for joins nested in
// parentheses.
void find_group_rows(const vsql::FromItem& item, GroupRows outer,
                     const std::function<bool(const vsql::Relation&)>& holds, GroupRowsFound& found);

// Relies on the order of the enumerators: AsRead, Padded, Tested. Reordering them would change
// which verdict wins.
GroupRows worse(GroupRows a, GroupRows b) { return a > b ? a : b; }

void relation_group_rows(const vsql::Relation* relation, GroupRows rows,
                         const std::function<bool(const vsql::Relation&)>& holds, GroupRowsFound& found) {
    if (relation == nullptr) return;
    // A relation read as it is needs no question to `holds`. Once a relation is found to hold
    // policy rows its verdict is recorded for the whole of it, and a nested join is not opened any
    // more.
    if (rows != GroupRows::AsRead && holds(*relation)) {
        (rows == GroupRows::Tested ? found.tested : found.padded) = true;
        return;
    }
    // A nested join is opened even when its own rows are read as they are, since a join inside it
    // may still pad one of its sides. It starts from the state of the whole, which can only get
    // worse inside.
    if (const auto* nested = relation->as<vsql::NestedJoin>()) find_group_rows(nested->item, rows, holds, found);
}

void find_group_rows(const vsql::FromItem& item, GroupRows outer,
                     const std::function<bool(const vsql::Relation&)>& holds, GroupRowsFound& found) {
    using Op = vsql::JoinOperator;
    // Left-deep: a join's left side is everything before it.
    std::vector<GroupRows> rows(item.joins.size() + 1, outer);
    // Slot 0 is the item's first relation and slot i + 1 the relation of join i. In `a LEFT JOIN b
    // RIGHT JOIN c` the first join marks `b` as Padded, then the second marks `a` and `b`, and `c`
    // stays AsRead.
    for (std::size_t i = 0; i < item.joins.size(); ++i) {
        const Op op = item.joins[i].op;
        const bool semi = op == Op::Semi || op == Op::Anti || op == Op::LeftSemi || op == Op::LeftAnti;
        const bool right_semi = op == Op::RightSemi || op == Op::RightAnti;
        const JoinSides sides = join_sides(op);
        // The join changes everything read so far, hence the loop over slots 0 to i. A right semi
        // or anti join turns even slots already Padded into Tested.
        if (!sides.left)
            for (std::size_t j = 0; j <= i; ++j)
                rows[j] = worse(rows[j], right_semi ? GroupRows::Tested : GroupRows::Padded);
        if (!sides.right) rows[i + 1] = worse(rows[i + 1], semi ? GroupRows::Tested : GroupRows::Padded);
    }
    // Relations are judged only after all joins have been applied, because a later join can still
    // change the state of an earlier relation.
    relation_group_rows(item.relation.get(), rows[0], holds, found);
    for (std::size_t i = 0; i < item.joins.size(); ++i)
        relation_group_rows(item.joins[i].relation.get(), rows[i + 1], holds, found);
}

// Looks for a count that counts rows rather than the values of a column, and stops at the first
// one.
struct RowCountFinder : vsql::Visitor<RowCountFinder, ScopeExpressions> {
    bool found = false;
    vsql::Walk visit_function_call(const vsql::FunctionCall& call) {
        if (call.name.parts.empty()) return vsql::Walk::Continue;
        // Only the last part of the name is compared, so a schema-qualified count is recognized as
        // well.
        const std::string& name = call.name.parts.back().value;
        if (!ascii_iequals(name, "count") && !ascii_iequals(name, "count_star")) return vsql::Walk::Continue;
        // `count(*)`, `count()` and `count(1)` read no column and so count padded rows too.
        // `count(o.id)` reads one and skips the NULLs an outer join puts there, so it is passed
        // over and the walk goes on.
        bool reads = false;
        for (const vsql::FunctionArg& arg : call.args)
            if (arg.value && !arg.value->is<vsql::Wildcard>() && reads_column_outside_subqueries(*arg.value))
                reads = true;
        if (reads) return vsql::Walk::Continue;
        found = true;
        return vsql::Walk::Stop;
    }
};

}  // namespace

bool constraint_counts_rows(const vsql::Expr& expr) {
    RowCountFinder finder;
    finder.traverse(expr);
    return finder.found;
}

// `holds_policy_rows` tells which relations the policy covers. `counts` is asked only when such a
// relation may be padded and the dialect is not ClickHouse, so a costly answer can be put off
// until then.
Result<void> check_group_rows(const vsql::Select& select,
                              const std::function<bool(const vsql::Relation&)>& holds_policy_rows,
                              const std::function<bool()>& counts, SqlDialect dialect) {
    GroupRowsFound found;
    for (const vsql::FromItem& item : select.from) find_group_rows(item, GroupRows::AsRead, holds_policy_rows, found);
    // Rows that a join only tests do not reach the groups, so a check on groups would not see
    // them. This is refused in every dialect and before padding is considered.
    if (found.tested) {
        return make_err(not_supported_yet(ErrorKind::UnsupportedStatement,
                                          "a policy that checks groups over a table that a semi or anti join only "
                                          "tests"));
    }
    if (!found.padded) return {};
    // ClickHouse fills an unmatched row's columns with their types' default
    // values (0, ''), not NULL, unless join_use_nulls = 1: every aggregate,
    // not only a count of rows, reads the padding as values.
    if (dialect == SqlDialect::ClickHouse) {
        return make_err(not_supported_yet(ErrorKind::UnsupportedStatement,
                                          "on ClickHouse, a policy that checks groups over a table that an outer "
                                          "join may null-extend (ClickHouse pads the unmatched rows with default "
                                          "values, which every aggregate reads, unless join_use_nulls = 1)"));
    }
    // A padded row is still a row: a customer without orders, left-joined to orders, has count(*)
    // = 1 though no order was read. Aggregates over a column skip its NULL, so padding alone is
    // accepted when the policy counts no rows.
    if (counts()) {
        return make_err(not_supported_yet(ErrorKind::UnsupportedStatement,
                                          "a policy that counts the rows of groups over a table that an outer join "
                                          "may null-extend"));
    }
    return {};
}

}  // namespace quorvel

#pragma GCC diagnostic pop
