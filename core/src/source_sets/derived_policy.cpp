// Policies carried out of derived tables and CTEs (derived_policy.h). The
// collection walks the FROM relations of an aggregating SELECT down through
// the derived tables and CTE reads that hand its rows on (asking
// relation_handover.h what each relation does to them) and gives each
// carried policy its form over the SELECT's groups. The application appends
// the hidden columns the checks read to the bodies on the way, refusing a
// name that a wildcard there may bring in (the output-columns service,
// relation_columns.h, tells the names), lists the reader's wildcards over a
// widened table, and folds the checks into its HAVING. The CTE pass does the
// same for the reads of one WITH's CTEs.
#include "source_sets/derived_policy.h"

#include "source_sets/relation_handover.h"

#include <algorithm>
#include <functional>
#include <string>
#include <type_traits>
#include <unordered_set>

#include "base/internal_failure.h"
#include "base/text_util.h"
#include "catalog/catalog.h"
#include "catalog/semiring.h"
#include "catalog/spelled_names.h"
#include "base/rewrite_stats.h"
#include "rewriter/predicates/columns.h"
#include "rewriter/predicates/helpers.h"
#include "rewriter/predicates/projection_helpers.h"
#include "sql/builders.h"
#include "sql/relation_names.h"
#include "sql/expr_helpers.h"
#include "sql/parsing.h"
#include "sql/statement_analysis.h"
#include "sql/walk_rules.h"
#include "vsql/operators.h"
#include "vsql/printer.h"
#include "vsql/stack_room.h"
#include "vsql/tree.h"
#include "sql/tree_names.h"

namespace quorvel {

namespace {

RewriteError unsupported(std::string message) {
    return RewriteError(UnsupportedError{ErrorKind::UnsupportedStatement, std::move(message)});
}

// How a derived table exposes a policy's aggregate argument.
struct DerivedPolicyColumn {
    vsql::ExprPtr argument;
    std::string argument_text;
    vsql::Ident column;
};

bool select_aggregates(const vsql::Select& select, const AggregateRegistry& aggregates) {
    if (select.group_by && (select.group_by->all || !select.group_by->exprs.empty())) return true;
    if (select.having) return true;
    for (const vsql::SelectItem& item : select.projection) {
        if (item.expr && item.expr->kind != vsql::ExprKind::Wildcard && contains_aggregate_call(aggregates, *item.expr)) {
            return true;
        }
    }
    return false;
}

// Whether a derived table's column list leaves every output of its body
// named: one name per item from the first on, over items that are no
// wildcard (whose columns could not be counted). Outputs past the list, the
// hidden columns among them, keep their own names.
bool alias_columns_name_outputs(const std::vector<vsql::Ident>& columns, const vsql::Select& body) {
    if (columns.empty()) return true;
    if (columns.size() > body.projection.size()) return false;
    return std::none_of(body.projection.begin(), body.projection.end(), [](const vsql::SelectItem& item) {
        return !item.expr || item.expr->kind == vsql::ExprKind::Wildcard || expands_into_columns(*item.expr);
    });
}

// Every FROM relation of the SELECT and of its joins, in order (nested joins
// are not entered: their relations are not the SELECT's own derived tables).
template <class Select, class Visit>
void for_each_from_relation(Select& select, Visit&& visit) {
    for (auto& item : select.from) {
        visit(item.relation);
        for (auto& join : item.joins) visit(join.relation);
    }
}

// Every FROM relation of the SELECT, of its joins and of the parenthesised
// joins without an alias among them (whose tables the SELECT reads by
// their own names).
template <class Visit>
void for_each_table_relation(const vsql::Select& select, Visit&& visit) {
    std::function<void(const vsql::Relation*)> one = [&](const vsql::Relation* relation) {
        if (relation == nullptr) return;
        if (const auto* nested = relation->as<vsql::NestedJoin>(); nested != nullptr && !nested->alias) {
            one(nested->item.relation.get());
            for (const vsql::Join& join : nested->item.joins) one(join.relation.get());
            return;
        }
        visit(*relation);
    };
    for_each_from_relation(select, [&](const vsql::RelationPtr& relation) { one(relation.get()); });
}

// A query whose body is a parenthesised query and which adds nothing to it
// (no WITH, ORDER BY, limit or setting) is that query: `((SELECT ...)) t`
// hands on what the SELECT inside does.
bool adds_nothing(const vsql::Query& query) {
    return query.body && !query.with && !query.order_by && !query.limit && !query.offset && !query.fetch &&
           !query.limit_by && query.settings.empty() && query.locks.empty();
}

const vsql::Query* unparenthesised(const vsql::Query* query) {
    while (query != nullptr && adds_nothing(*query)) {
        const auto* nested = query->body->as<vsql::NestedQuery>();
        if (nested == nullptr || !nested->query) break;
        query = nested->query.get();
    }
    return query;
}

// Whether a derived table's query hands its outer query each row it reads
// once and by itself, so that an aggregate over the outer groups sees the
// rows the policy would judge (relation_handover.h says which clauses keep
// rows back). Otherwise its rows depend on those of the failing groups, and
// the derived table's own scope keeps the policy where its table is read.
// `refused` gets a clause or relation whose row refuses the check.
bool passes_rows_through(bool read_sampled, const vsql::Query& query, const vsql::Select& body, SqlDialect dialect,
                         std::optional<HandoverKind>* refused = nullptr) {
    const std::optional<HandoverKind> kind = rows_withheld_by(query, body, read_sampled, dialect);
    if (!kind || group_check_at(*kind) == GroupCheck::Carried) return true;
    if (group_check_at(*kind) == GroupCheck::Refused && refused != nullptr && !*refused) *refused = kind;
    return false;
}

// The reads of the CTEs of one WITH inside the query that has it, and the
// names no read can be followed by: a CTE of that name in a nested WITH (a
// read there may be of either), a TABLE read, two CTEs of the name.
struct CteReadFinder : vsql::Visitor<CteReadFinder, EveryQuery> {
    const vsql::With* own = nullptr;
    SqlDialect dialect = SqlDialect::DuckDb;
    const std::vector<std::pair<NameKey, vsql::Cte*>>* ctes = nullptr;
    const NameKeyMap<vsql::Cte*>* by_name = nullptr;  // the first CTE of each name
    NameKeySet visible;
    std::optional<NameKey> excluded;  // a visible name read as no CTE (the body's own)
    CteReads* reads = nullptr;
    NameKeySet* unfollowed = nullptr;

    vsql::Walk visit_cte(const vsql::Cte& cte) {
        for (const vsql::Cte& mine : own->ctes)
            if (&mine == &cte) return vsql::Walk::Skip;  // walked apart, with what its body sees
        unfollowed->insert(cte_name_key(cte.name, dialect));
        return vsql::Walk::Continue;
    }
    vsql::Walk visit_named_table(const vsql::NamedTable& table) {
        if (table.has_args || table.name.parts.size() != 1 || !reads_cte(table.name, visible, dialect))
            return vsql::Walk::Continue;
        const NameKey key = cte_name_key(table.name.parts.front(), dialect);
        if (excluded && key == *excluded) return vsql::Walk::Continue;
        if (const auto found = by_name->find(key); found != by_name->end()) (*reads)[&table] = found->second;
        return vsql::Walk::Continue;
    }
    vsql::Walk visit_table_body(const vsql::TableBody& body) {
        if (body.name.parts.size() == 1) unfollowed->insert(cte_name_key(body.name.parts.front(), dialect));
        return vsql::Walk::Continue;
    }
};

// SQLite reads every other CTE of the WITH in a CTE's body; ClickHouse
// reads later ones too. A read that may be of a CTE counts as one.
bool reads_every_other_cte(SqlDialect dialect) {
    return dialect == SqlDialect::Sqlite || dialect == SqlDialect::ClickHouse;
}

// The CTEs of a query's own WITH that reads may be followed to (by key),
// every read of them in the query, and the names no read can be followed by.
struct WithReads {
    std::vector<std::pair<NameKey, vsql::Cte*>> ctes;
    NameKeySet names;
    NameKeySet unfollowed;
    CteReads reads;
};

WithReads find_with_reads(vsql::Query& query, SqlDialect dialect) {
    WithReads found;
    if (!query.with || query.with->recursive) return found;
    for (vsql::Cte& cte : query.with->ctes) {
        if (!names_relation(cte) || !cte.query) continue;
        const NameKey key = cte_name_key(cte.name, dialect);
        if (!found.names.insert(key).second) found.unfollowed.insert(key);
        found.ctes.emplace_back(key, &cte);
    }
    if (found.ctes.empty()) return found;
    // Every read of each CTE: in the query's main part every CTE is
    // visible; in the body of one, those before it (on SQLite every other).
    CteReadFinder finder;
    finder.own = &*query.with;
    finder.dialect = dialect;
    finder.ctes = &found.ctes;
    finder.reads = &found.reads;
    finder.unfollowed = &found.unfollowed;
    NameKeyMap<vsql::Cte*> by_name;
    for (const auto& [key, cte] : found.ctes) by_name.emplace(key, cte);
    finder.by_name = &by_name;
    finder.visible = found.names;
    finder.traverse(static_cast<const vsql::Query&>(query));
    // (Each body sees those before it, one more than the body before; or
    // every other.)
    if (!reads_every_other_cte(dialect)) finder.visible = NameKeySet();
    for (std::size_t i = 0; i < found.ctes.size(); ++i) {
        if (reads_every_other_cte(dialect)) finder.excluded = found.ctes[i].first;
        else if (i > 0) finder.visible.insert(found.ctes[i - 1].first);
        finder.traverse(static_cast<const vsql::Query&>(*found.ctes[i].second->query));
    }
    return found;
}

// The CTEs of the WITHs nested in the relations a collection follows (a
// derived table's own WITH, a CTE body's): a read of one is followed where
// it is the CTE's one read in the query that has the WITH (a CTE read twice
// keeps the policy in its body, as its other reader needs).
struct NestedCtes {
    std::unordered_set<const vsql::Query*> seen;
    CteReads reads;
    // A path was deeper than the stack has room for: the collection is
    // refused, never left to the per-row form.
    bool too_deep = false;
};

void note_nested_with(NestedCtes* nested, const vsql::Query& query, SqlDialect dialect) {
    if (nested == nullptr || !query.with || query.with->recursive || !nested->seen.insert(&query).second) return;
    WithReads found = find_with_reads(const_cast<vsql::Query&>(query), dialect);
    std::unordered_map<const vsql::Cte*, int> counts;
    for (const auto& [read, cte] : found.reads) ++counts[cte];
    for (const auto& [read, cte] : found.reads)
        if (counts[cte] == 1 && !found.unfollowed.contains(cte_name_key(cte->name, dialect))) nested->reads[read] = cte;
}

// A relation the pass may carry policies through, as the SELECT reading it
// sees it: a derived table, or a read of a CTE that `ctes` resolves (the
// CTE pass's reads). Not one the rewrite made, told by its node (a user's
// relation of the name the rewrite gives its own is any relation): the IN
// rewrite's join partner, and the relation inside it, check their policy by
// its own metric, and a check carried out of them would judge its keys'
// groups.
struct CarriedRead {
    const vsql::Query* query = nullptr;
    const vsql::Ident* alias = nullptr;
    const std::vector<vsql::Ident>* columns = nullptr;
    bool sampled = false;
    const vsql::NamedTable* cte_read = nullptr;
    bool nested = false;  // a read of a CTE of a nested WITH
    const std::vector<vsql::Ident>* cte_columns = nullptr;  // the CTE's own list, under the read's
};

// The CTE a read of a one-part name resolves to among `ctes` (the CTE pass's
// reads), else among `nested` (those of nested WITHs; `in_nested` is set).
vsql::Cte* resolved_cte(const vsql::Relation& relation, const CteReads* ctes, const CteReads* nested, bool& in_nested) {
    const auto* table = relation.as<vsql::NamedTable>();
    if (table == nullptr) return nullptr;
    if (ctes != nullptr)
        if (const auto found = ctes->find(table); found != ctes->end()) return found->second;
    if (nested != nullptr)
        if (const auto found = nested->find(table); found != nested->end()) {
            in_nested = true;
            return found->second;
        }
    return nullptr;
}

std::optional<CarriedRead> carried_read(const vsql::Relation* relation, const GeneratedRelationTest& generated,
                                        const CteReads* ctes, const CteReads* nested = nullptr) {
    if (relation == nullptr) return std::nullopt;
    bool in_nested = false;
    vsql::Cte* const resolved = resolved_cte(*relation, ctes, nested, in_nested);
    // The table of relation kinds says which relations hand their body's
    // rows on to the SELECT reading them: a derived table and a CTE read.
    // Any other (a sampled read, a function in FROM, ...) keeps the check
    // where its rows are read.
    const HandoverKind kind = handover_kind_of(*relation, resolved != nullptr);
    if (group_check_at(kind) != GroupCheck::Carried) return std::nullopt;
    if (kind == HandoverKind::DerivedTable) {
        const auto* derived = relation->as<vsql::DerivedTable>();
        if (!derived->alias || !derived->subquery) return std::nullopt;
        if (generated && generated(*derived)) return std::nullopt;
        return CarriedRead{unparenthesised(derived->subquery.get()), &derived->alias->name, &derived->alias->columns,
                           derived->sample.has_value(), nullptr};
    }
    if (kind != HandoverKind::CteRead || !resolved->query) return std::nullopt;
    const auto* table = relation->as<vsql::NamedTable>();
    if (table->name.parts.empty()) return std::nullopt;
    vsql::Cte& cte = *resolved;
    const bool renamed = table->alias && !table->alias->columns.empty();
    // (Where the read renames the CTE's columns again, its list names them
    // as the reader sees them, by position; the CTE's own list gets the
    // added column too.)
    return CarriedRead{unparenthesised(cte.query.get()), table->alias ? &table->alias->name : &table->name.parts.back(),
                       renamed ? &table->alias->columns : &cte.columns, table->sample.has_value(), table, in_nested,
                       renamed && !cte.columns.empty() ? &cte.columns : nullptr};
}

// The body SELECT of a relation the pass may carry policies through: a
// column list, if any, that names the outputs by position (the outer
// predicate names the outputs as the outer query sees them), a plain SELECT
// body that does not aggregate and passes its rows through (a hidden column
// must not change its rows, and the outer groups must see the rows the
// policy judges).
const vsql::Select* carrying_select(const CarriedRead& read, const AggregateRegistry& aggregates, SqlDialect dialect,
                                    std::optional<HandoverKind>* refused = nullptr) {
    const vsql::Query& query = *read.query;
    const vsql::Select* body = query.body ? query.body->as<vsql::Select>() : nullptr;
    if (body == nullptr || !passes_rows_through(read.sampled, query, *body, dialect, refused)) return nullptr;
    if (!alias_columns_name_outputs(*read.columns, *body)) return nullptr;
    if (read.cte_columns != nullptr && !alias_columns_name_outputs(*read.cte_columns, *body)) return nullptr;
    if (select_aggregates(*body, aggregates)) return nullptr;
    return body;
}

// The SELECTs whose rows the relation hands on: its body SELECT as above, or
// each branch of a UNION ALL of plain SELECTs that pass their rows through,
// under no column list, ORDER BY or limit. Nothing for any other body.
std::vector<const vsql::Select*> carrying_branches(const CarriedRead& read, const AggregateRegistry& aggregates,
                                                   SqlDialect dialect, std::optional<HandoverKind>* mixed = nullptr) {
    if (const vsql::Select* body = carrying_select(read, aggregates, dialect, mixed)) return {body};
    const vsql::Query& query = *read.query;
    if (!query.body || !read.columns->empty() || read.sampled || query.order_by || query.limit || query.offset ||
        query.fetch || query.limit_by)
        return {};
    // The branches of a tree of UNION ALLs of any shape, parenthesised
    // anywhere (a parenthesised query that adds no clause of its own is its
    // body), in order. Any other node in the tree (UNION, INTERSECT, EXCEPT,
    // a parenthesised query with an ORDER BY, a limit or a WITH) hands on no
    // known rows: nothing is carried. (A branch that is no SELECT and whose
    // row in the table refuses the check, VALUES, mixes rows of its own into
    // the groups: left out here, told to the caller, which refuses what it
    // would carry beside it.)
    std::vector<const vsql::Select*> branches;
    std::optional<HandoverKind> refused;
    if (!query.body->is<vsql::SetOperation>()) return {};
    std::vector<const vsql::QueryBody*> pending{query.body.get()};
    while (!pending.empty()) {
        const vsql::QueryBody* at = pending.back();
        pending.pop_back();
        if (const auto* operation = at->as<vsql::SetOperation>()) {
            if (group_check_at(handover_kind_of(*operation)) != GroupCheck::Carried || !operation->left ||
                !operation->right)
                return {};
            pending.push_back(operation->right.get());
            pending.push_back(operation->left.get());
            continue;
        }
        if (const auto* nested = at->as<vsql::NestedQuery>()) {
            if (!nested->query || !adds_nothing(*nested->query)) return {};
            pending.push_back(nested->query->body.get());
            continue;
        }
        const auto* select = at->as<vsql::Select>();
        if (select == nullptr && group_check_at(handover_kind_of(*at)) == GroupCheck::Refused) {
            if (!refused) refused = handover_kind_of(*at);
            continue;
        }
        if (select == nullptr) return {};
        branches.push_back(select);
    }
    if (branches.empty()) return {};
    for (const vsql::Select* one : branches)
        if (!passes_rows_through(false, query, *one, dialect, &refused) || select_aggregates(*one, aggregates))
            return {};
    if (refused && mixed != nullptr) *mixed = refused;
    return branches;
}

// Whether the body reads one plain table and no join, and the read's column
// lists (its own, the CTE's) name the body's outputs.
bool reads_one_table_under_its_names(const CarriedRead& read, const vsql::Select& body) {
    if (body.from.size() != 1 || !body.from.front().joins.empty() || !body.from.front().relation ||
        !body.from.front().relation->is<vsql::NamedTable>())
        return false;
    if (!alias_columns_name_outputs(*read.columns, body)) return false;
    return read.cte_columns == nullptr || alias_columns_name_outputs(*read.cte_columns, body);
}

// A body whose groups a KILL judges, handing each group on by itself to
// the SELECT reading it: one SELECT that groups the rows of one plain table
// (no join, no grouping sets or totals), with nothing that holds rows back
// or repeats them (DISTINCT, windows, a limit, ...). Its groups' verdicts go
// out with them as a hidden column (carry_group_verdicts).
const vsql::Select* grouping_verdict_body(const CarriedRead& read, const AggregateRegistry& aggregates,
                                          SqlDialect dialect) {
    const vsql::Query& query = *read.query;
    const vsql::Select* body = query.body ? query.body->as<vsql::Select>() : nullptr;
    if (body == nullptr || !select_aggregates(*body, aggregates)) return nullptr;
    if (rows_withheld_by(query, *body, read.sampled, dialect)) return nullptr;
    if (groups_by_grouping_sets(*body) || (body->group_by && body->group_by->distinct_sets)) return nullptr;
    return reads_one_table_under_its_names(read, *body) ? body : nullptr;
}

// A limited body whose chosen rows a KILL judges, handing each on with its
// verdict to the SELECT reading it: one SELECT of one plain table that does
// not group, under a LIMIT or FETCH of a number of rows (no OFFSET, share or
// ties), with nothing else that holds rows back or repeats them. The
// verdicts of the rows the limit chooses go out with them as a hidden
// column, which changes neither the order nor the choice: the body sorts
// not by ALL, nor by a position beside a wildcard (the column may go before
// the wildcard's columns).
bool projection_has_wildcard(const vsql::Select& inner);
bool sort_reads_the_added_column(const vsql::Query& query, const vsql::Select& body) {
    if (!query.order_by) return false;
    if (query.order_by->all) return true;
    return projection_has_wildcard(body) &&
           std::any_of(query.order_by->items.begin(), query.order_by->items.end(), [](const vsql::OrderByItem& item) {
               return !item.expr || item.expr->is<vsql::Literal>() || item.expr->is<vsql::NestedExpr>();
           });
}

const vsql::Select* limited_verdict_body(const CarriedRead& read, const AggregateRegistry& aggregates,
                                         SqlDialect dialect) {
    const vsql::Query& query = *read.query;
    const vsql::Select* body = query.body ? query.body->as<vsql::Select>() : nullptr;
    if (body == nullptr || !(query.limit || query.fetch) || query.offset || select_aggregates(*body, aggregates) ||
        (query.fetch && query.fetch->with_ties) || row_limit_takes_share(query, dialect) ||
        sort_reads_the_added_column(query, *body))
        return nullptr;
    if (rows_withheld_by(query, *body, read.sampled, dialect, nullptr, true)) return nullptr;
    return reads_one_table_under_its_names(read, *body) ? body : nullptr;
}

// The body whose rows or groups hand their verdicts on (a grouping or a
// limited one, above).
const vsql::Select* verdict_body(const CarriedRead& read, const AggregateRegistry& aggregates, SqlDialect dialect) {
    if (const vsql::Select* body = grouping_verdict_body(read, aggregates, dialect)) return body;
    return limited_verdict_body(read, aggregates, dialect);
}

// The bodies a relation hands its rows on from, as the pass adds columns to
// them: those that pass their rows through, or a body whose verdicts go out.
std::vector<const vsql::Select*> widened_bodies(const CarriedRead& read, const AggregateRegistry& aggregates,
                                                SqlDialect dialect) {
    std::vector<const vsql::Select*> branches = carrying_branches(read, aggregates, dialect);
    if (branches.empty())
        if (const vsql::Select* body = verdict_body(read, aggregates, dialect)) branches.push_back(body);
    return branches;
}

bool all_sources_in(const CompiledPolicy& policy, const RelationNameSet& tables) {
    return std::all_of(policy.record.sources.begin(), policy.record.sources.end(),
                       [&](const std::string& s) { return policy_table_in(tables, s); });
}
bool no_source_in(const CompiledPolicy& policy, const RelationNameSet& tables) {
    return std::none_of(policy.record.sources.begin(), policy.record.sources.end(),
                        [&](const std::string& s) { return policy_table_in(tables, s); });
}

// A policy that may be carried: REMOVE or KILL (judged over the groups either
// way), no required sources, sink or
// dimensions (a dimension join belongs to the scope that reads the source).
bool carriable_policy(const CompiledPolicy& policy) {
    const PolicyRecord& r = policy.record;
    const bool action = applies_in_parts(r.on_fail);
    return policy.active && action && r.required_sources.empty() && !r.sink &&
           r.dimension_tables.empty() && r.dimension_queries.empty();
}

// A KILL over one source whose constraint judges rows: where it may be
// carried (CarryWalk::carry_row_kills), a body that reads the table alone
// hands on each row's verdict, 0 where it passes and 1 where it fails, as a
// hidden column, and the check goes out with the rows to the SELECT that
// forms the statement's result, where the conditions that drop rows on the
// way hold already. It travels as the group check `max(verdict) = 0`, so
// that every body on the way hands it on as it hands on a check of groups;
// the padding of an outer join reads no verdict and passes.
bool row_kill_carried(const CompiledPolicy& policy) {
    return kills(policy.record.on_fail) && policy.record.sources.size() == 1 &&
           policy.aggregate_analysis.aggregate_count == 0 && !may_read_output_columns(policy);
}

// Whether the relation is one of the SELECT's FROM list or its joins (not
// one inside a parenthesised join).
bool own_from_relation(const vsql::Select& select, const vsql::Relation& relation) {
    bool own = false;
    for_each_from_relation(select, [&](const vsql::RelationPtr& r) { own = own || r.get() == &relation; });
    return own;
}

// Whether a join of the SELECT may null-extend the relation, or only tests
// its rows (a semi or anti join): a check of rows is carried past neither,
// so that it stands where the flat form of the statement checks it (at the
// read of a table so joined). The groups' own test, as strictly as on
// ClickHouse, where any padding counts; a relation inside a parenthesised
// join is taken to be so joined.
bool pads_or_tests(const vsql::Select& select, const vsql::Relation& relation) {
    const auto holds = [&relation](const vsql::Relation& r) { return &r == &relation; };
    return !own_from_relation(select, relation) ||
           !check_group_rows(select, holds, [] { return true; }, SqlDialect::ClickHouse);
}

// Whether the body hands on each row of its one read of the policy's table
// as its joins make it: the read is one of its own FROM relations, and no
// join pads it (a padded row has no row of the table to judge) or only tests
// it (a semi or anti join returns none of its rows). Each row of the body
// then holds one row of the table, whose verdict goes out with it.
bool hands_on_rows_as_read(const CompiledPolicy& policy, const vsql::Select& body) {
    const vsql::Relation* read = nullptr;
    int reads = 0;
    for_each_table_relation(body, [&](const vsql::Relation& relation) {
        const auto* table = relation.as<vsql::NamedTable>();
        if (table == nullptr || table->has_args || table->name.parts.empty()) return;
        if (policy_table_matches(policy.record.sources.front(), relation_name_of(table->name).view())) {
            read = &relation;
            ++reads;
        }
    });
    return reads == 1 && !pads_or_tests(body, *read);
}

// `max(CASE WHEN <row check> THEN 0 ELSE 1 END) = 0`.
vsql::ExprPtr row_verdicts_check(vsql::ExprPtr row_check) {
    std::vector<vsql::ExprPtr> verdict;
    verdict.push_back(case_when(std::move(row_check), number_literal(0), number_literal(1)));
    return binary_op(function_call("max", std::move(verdict)), vsql::BinaryOperator::Eq, number_literal(0));
}

// The carried `max(d.verdict) = 0` as the reading SELECT judges it: over
// each group, `coalesce(max(d.verdict), 0) = 0`; over each row,
// `coalesce(d.verdict, 0) = 0`.
vsql::ExprPtr row_verdicts_judged(vsql::ExprPtr carried, bool over_groups) {
    auto* binary = carried ? carried->as<vsql::BinaryExpr>() : nullptr;
    auto* call = binary != nullptr && binary->left ? binary->left->as<vsql::FunctionCall>() : nullptr;
    if (call == nullptr) internal_failure("a carried check of rows is max(verdict) = 0");
    std::vector<vsql::ExprPtr> args;
    args.push_back(over_groups ? std::move(binary->left) : first_function_arg(*call));
    args.push_back(number_literal(0));
    return binary_op(function_call("coalesce", std::move(args)), vsql::BinaryOperator::Eq, number_literal(0));
}

// The call a carried constraint compares, when it is one the outer HAVING can
// recompute over a single column: one plain argument, no FILTER, ordering,
// WITHIN GROUP, window or parameters (a rebuilt call would drop them).
bool call_carries_exactly(const vsql::FunctionCall& call) {
    return call.args_kind == vsql::FunctionArgs::List && call.args.size() == 1 && !call.filter &&
           call.order_by.empty() && !call.limit && !call.has_within_group && call.over == vsql::OverKind::None &&
           !call.has_params && call.null_treatment == vsql::NullTreatment::None &&
           call.outer_null_treatment == vsql::NullTreatment::None;
}

std::optional<vsql::BinaryOperator> comparison_operator(vsql::BinaryOperator op) {
    if (vsql::is_comparison(op)) return op;
    return std::nullopt;
}

constexpr std::string_view kHiddenPolicyColumnPrefix = "__quorvel_filter_policy_";

// The hidden column name of a policy's argument text, 63 bytes at most.
std::string hidden_column_name(std::uint64_t id, std::string_view argument) {
    std::string text;
    for (char c : argument) {
        if (c == '.' || c == ' ' || c == '(' || c == ')' || c == '*' || c == '+' || c == '-' || c == '/') c = '_';
        const bool keep = (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '_';
        if (keep) text.push_back(c);
    }
    std::string name = std::string(kHiddenPolicyColumnPrefix) + std::to_string(id) + "_" + text;
    // PostgreSQL reads a name as its first 63 bytes: a longer one (a column
    // carried through several relations, a long argument) keeps its head and
    // ends in a digest of the whole, so that two such names stay apart.
    constexpr std::size_t limit = 63;
    if (name.size() <= limit) return name;
    std::uint64_t digest = 1469598103934665603ULL;
    for (const char c : name) {
        digest ^= static_cast<unsigned char>(c);
        digest *= 1099511628211ULL;
    }
    static constexpr char hex[] = "0123456789abcdef";
    std::string tail(16, '0');
    for (std::size_t i = 0; i < tail.size(); ++i) tail[tail.size() - 1 - i] = hex[(digest >> (4 * i)) & 0xF];
    return name.substr(0, limit - tail.size() - 1) + "_" + tail;
}

// The output name of a projection item, as the output-columns service
// tells it.
std::optional<vsql::Ident> output_name(const vsql::SelectItem& item) {
    return projection_item_name(item);
}

// The hidden column name of a policy's argument in the bodies: the usual one
// unless an output of one of them that the statement wrote (not a column the
// rewrite carries) has it, ASCII case aside, or the statement or the catalog
// spells it (transformed_statement_spells); then the first of the names
// with `_2`, `_3`, ... that none has and none spells. The outer check reads the column by the
// name given here, never by its prefix.
std::string fresh_hidden_column_name(std::uint64_t id, std::string_view argument,
                                     const std::vector<const vsql::Select*>& bodies) {
    std::vector<vsql::Ident> taken;
    for (const vsql::Select* body : bodies)
        for (const vsql::SelectItem& item : body->projection)
            if (!is_carried_column(item))
                if (std::optional<vsql::Ident> name = output_name(item)) taken.push_back(std::move(*name));
    const auto is_taken = [&](const std::string& name) {
        return std::any_of(taken.begin(), taken.end(), [&](const vsql::Ident& t) { return ascii_iequals(t.value, name); }) ||
               transformed_statement_spells(name);
    };
    std::string name = hidden_column_name(id, argument);
    for (int suffix = 2; is_taken(name); ++suffix)
        name = hidden_column_name(id, std::string(argument) + "_" + std::to_string(suffix));
    return name;
}

// The left operand's call of `agg(arg) op value`, or the error that says what
// is missing.
Result<const vsql::FunctionCall*> aggregate_call_of(const vsql::Expr& constraint, const AggregateRegistry& aggregates) {
    const auto* binary = constraint.as<vsql::BinaryExpr>();
    if (binary == nullptr || !binary->left) {
        return make_err(unsupported("derived policy propagation requires a comparison constraint"));
    }
    const auto* call = binary->left->as<vsql::FunctionCall>();
    if (call == nullptr || !is_aggregate_name(aggregates, vsql::to_sql(call->name))) {
        return make_err(unsupported("derived policy propagation requires an aggregate constraint"));
    }
    return call;
}

// Whether the item is a bare column that reads the argument `text`, a column
// qualified with the name of the one table the SELECT reads: no other
// relation can hold it, and no alias of the projection is named like it (an
// engine may read the alias there).
bool projects_bare_argument(const vsql::SelectItem& item, const vsql::Select& inner, std::string_view text) {
    const auto* column = item.expr->as<vsql::Identifier>();
    if (column == nullptr || inner.from.size() != 1 || !inner.from.front().joins.empty()) return false;
    const auto* table = inner.from.front().relation ? inner.from.front().relation->as<vsql::NamedTable>() : nullptr;
    if (table == nullptr || table->has_args || table->name.parts.empty()) return false;
    for (const vsql::SelectItem& other : inner.projection)
        if (other.alias && other.alias->value == column->name.value) return false;
    vsql::CompoundIdentifier qualified;
    qualified.parts = {table->alias ? table->alias->name : table->name.parts.back(), column->name};
    return vsql::to_sql(static_cast<const vsql::Expr&>(qualified)) == text;
}

// Whether the item projects the argument `text`: that expression, or the bare
// column standing for it.
bool projects_argument(const vsql::SelectItem& item, const vsql::Select& inner, std::string_view text) {
    return vsql::to_sql(*item.expr) == text || projects_bare_argument(item, inner, text);
}

// Whether an item of the projection holds a wildcard, or expands a value
// into columns whose names the statement does not spell.
bool projection_has_wildcard_item(const vsql::SelectItem& item) {
    if (!item.expr) return false;
    if (expands_into_columns(*item.expr)) return true;
    return !wildcard_qualifiers(*item.expr).empty();
}

bool projection_has_wildcard(const vsql::Select& inner) {
    return std::any_of(inner.projection.begin(), inner.projection.end(), projection_has_wildcard_item);
}

// How the inner projection exposes the policy's argument: the first item that
// projects exactly that expression under an output name, else a hidden name.
// Beside a wildcard no item's name is taken: the wildcard may bring in a
// column of that name that the engine reads in the item's place.
Result<DerivedPolicyColumn> propagate_derived_policy(std::uint64_t id, const vsql::Expr& constraint,
                                                     const vsql::Select& inner, const AggregateRegistry& aggregates) {
    Result<const vsql::FunctionCall*> call = aggregate_call_of(constraint, aggregates);
    if (!call) return make_err(std::move(call).error());
    vsql::ExprPtr argument = first_function_arg(*call.value());
    if (!argument) return make_err(unsupported("policy aggregate is missing an argument"));
    std::string text = vsql::to_sql(*argument);
    const bool beside_wildcard = projection_has_wildcard(inner);
    for (const vsql::SelectItem& item : inner.projection) {
        if (beside_wildcard) break;
        if (!item.expr || item.expr->kind == vsql::ExprKind::Wildcard) continue;
        std::optional<vsql::Ident> name = output_name(item);
        // Another policy's hidden column is not the projection as written:
        // the outer check was named from the projection before it was added.
        if (is_carried_column(item)) continue;
        if (name && projects_argument(item, inner, text)) {
            name->pos = {};
            return DerivedPolicyColumn{std::move(argument), std::move(text), std::move(*name)};
        }
    }
    vsql::Ident hidden(fresh_hidden_column_name(id, text, {&inner}));
    return DerivedPolicyColumn{std::move(argument), std::move(text), std::move(hidden)};
}

// The name the outer query reads a carried column by: the derived table's
// column list renames the output at the same position; a hidden column,
// appended past the list, keeps its own. Nothing when that name is not the
// carried column's alone among the names the outer query sees (`d(amount)`
// over `region, amount` names the region `amount`).
std::optional<vsql::Ident> outer_column_name(const std::vector<vsql::Ident>& renamed, const vsql::Select& inner,
                                             const DerivedPolicyColumn& column) {
    if (renamed.empty()) return column.column;
    std::vector<std::optional<vsql::Ident>> seen;
    std::optional<std::size_t> carried;
    for (std::size_t position = 0; position < inner.projection.size(); ++position) {
        const vsql::SelectItem& item = inner.projection[position];
        const std::optional<vsql::Ident> name = output_name(item);
        seen.push_back(position < renamed.size() ? std::optional<vsql::Ident>(renamed[position]) : name);
        if (!carried && name && name->value == column.column.value && projects_argument(item, inner, column.argument_text))
            carried = position;
    }
    vsql::Ident outer = carried ? *seen[*carried] : column.column;
    outer.pos = {};
    const auto same = [&](const std::optional<vsql::Ident>& name) {
        return name && ascii_iequals(name->value, outer.value);
    };
    if (std::count_if(seen.begin(), seen.end(), same) != (carried ? 1 : 0)) return std::nullopt;
    return outer;
}

// agg(alias.column) op value, with the policy's DISTINCT.
Result<vsql::ExprPtr> check_derived_constraint(const vsql::Expr& constraint, const vsql::Ident& alias,
                                               const vsql::Ident& column) {
    const auto& binary = *constraint.as<vsql::BinaryExpr>();
    const auto op = comparison_operator(binary.op);
    if (!op) return make_err(unsupported("partial-push policy constraint uses unsupported comparison operator"));
    if (!binary.right) return make_err(unsupported("partial-push policy constraint must be a comparison"));
    const auto& call = *binary.left->as<vsql::FunctionCall>();
    auto rebuilt = std::make_unique<vsql::FunctionCall>();
    rebuilt->name = call.name;
    rebuilt->distinct = call.distinct;
    auto reference = std::make_unique<vsql::CompoundIdentifier>();
    vsql::Ident qualifier = alias;
    qualifier.pos = {};
    reference->parts = {std::move(qualifier), column};
    vsql::FunctionArg arg;
    arg.value = std::move(reference);
    rebuilt->args.push_back(std::move(arg));
    return binary_op(std::move(rebuilt), *op, vsql::clone(*binary.right));
}

// The constraint as written (a compiled form with averages decomposed into
// sum / count is no single aggregate call to carry), its policy aliases
// expanded and each source's qualifier renamed to the name the derived
// table's SELECT reads it under. Nothing when that SELECT does not read each
// source exactly once in its own FROM list: the derived table's scope then
// keeps the policy. The compiled form is copied when it is the text as
// written; otherwise the text is parsed, the parse counted in the statistics
// when they are given.
Result<vsql::ExprPtr> constraint_as_written(const CompiledPolicy& policy, RewriteStatsSlot* stats) {
    if (policy.parsed_constraint_as_written && policy.parsed_constraint) return vsql::clone(*policy.parsed_constraint);
    if (stats != nullptr) count_constraint_parse(*stats);
    return parse_constraint_expression(policy.record.constraint);
}

Result<std::optional<vsql::ExprPtr>> carried_constraint(const CompiledPolicy& policy, const vsql::Select& inner,
                                                        RewriteStatsSlot* stats, SqlDialect dialect) {
    Result<vsql::ExprPtr> parsed = constraint_as_written(policy, stats);
    if (!parsed) return make_err(std::move(parsed).error());
    vsql::ExprPtr expr = expand_qualifier_aliases(std::move(parsed).value(), policy.record.source_aliases);
    NameMap renames;
    for (const std::string& source : policy.record.sources) {
        const vsql::NamedTable* read = nullptr;
        int reads = 0;
        for_each_table_relation(inner, [&](const vsql::Relation& relation) {
            const auto* table = relation.as<vsql::NamedTable>();
            if (table != nullptr && policy_table_matches(source, relation_name_of(table->name).view())) {
                read = table;
                ++reads;
            }
        });
        if (reads != 1) return std::optional<vsql::ExprPtr>();
        vsql::Ident name = read->alias ? read->alias->name : read->name.parts.back();
        name.pos = {};
        vsql::Identifier reference;
        reference.name = std::move(name);
        renames[normalize_identifier(source)] = ident_text(reference.name);
    }
    requalify_columns(expr, renames);
    // The outer references of the constraint's subqueries read the body's
    // row too; where a subquery would capture one, the check stays at the
    // read, whose scope refuses it.
    if (!requalify_outer_references(expr, renames, dialect)) return std::optional<vsql::ExprPtr>();
    return std::optional<vsql::ExprPtr>(std::move(expr));
}

const PolicyIdSet64& empty_ids() {
    static const PolicyIdSet64 none;
    return none;
}

// The share of the stack below `base` a carried path may take: half of
// what is left, less a reserve (256 KiB taken where the stack is not known).
std::size_t carry_stack_room(std::uintptr_t base) {
    constexpr std::size_t reserve = 64 * 1024;
    const std::size_t left = vsql::detail::stack_left_below(base, 256 * 1024 + reserve);
    return left > reserve ? (left - reserve) / 2 : 0;
}

// What one collection needs beyond the relation: the registries, the test
// for the rewrite's own relations, the statistics and the CTE reads followed.
struct CarryWalk {
    const PolicyRegistry& registry;
    const AggregateRegistry& aggregates;
    const GeneratedRelationTest& generated;
    RewriteStatsSlot* stats;
    const CteReads* ctes;
    SqlDialect dialect;
    NestedCtes* nested = nullptr;
    // The CTEs in scope where the collection started, which no read here
    // follows (the CTE pass of their WITH does).
    const NameKeySet* visible_ctes = nullptr;
    // The SELECT the collection is for takes the checks of rows of KILL
    // policies too (row_kill_carried).
    bool carry_row_kills = false;
    // The query whose body that SELECT is, where it is the statement's own.
    const vsql::Query* result_query = nullptr;
    // It takes the verdicts of a grouping body's groups under a KILL over
    // aggregates too (one that does not group: a SELECT that groups judges
    // such a policy over its own groups).
    bool carry_group_verdicts = false;
    // Where the collection started on the thread's stack, and the bytes
    // below it that a carried path may use: each relation on the path nests
    // the collection once more, and the rest of the rewrite and the printer
    // still need their share.
    std::uintptr_t stack_base = vsql::detail::stack_position();
    std::size_t stack_room = carry_stack_room(stack_base);

    bool stack_exhausted() const {
        const std::uintptr_t here = vsql::detail::stack_position();
        return (here < stack_base ? stack_base - here : 0) > stack_room;
    }
};

std::optional<CarriedRead> walk_read(const CarryWalk& walk, const vsql::Relation* relation) {
    std::optional<CarriedRead> read =
        carried_read(relation, walk.generated, walk.ctes, walk.nested ? &walk.nested->reads : nullptr);
    if (read) note_nested_with(walk.nested, *read->query, walk.dialect);
    return read;
}

// A policy carried through one relation of the reading SELECT: its checks
// as that SELECT reads the relation, the columns each body on the way
// projects for them (lowest body first), the bodies on the way and the CTE
// reads among them.
struct Carry {
    vsql::ExprPtr predicate;
    std::vector<CarriedColumn> columns;
    std::vector<const vsql::Select*> bodies;
    std::vector<const vsql::NamedTable*> cte_reads;
    CteReads nested_reads;
    bool verdicts = false;  // a grouping body on the way hands on its groups' verdicts
};

// The tables the SELECT's FROM list reads as tables: its direct tables, less
// the names it reads only as CTEs (a CTE named like a table hands on its
// body's rows; it is no read of the table): those the pass follows, and
// those in scope where the collection started, which the CTE pass of their
// WITH judges.
RelationNameSet table_reads_of(const CarryWalk& walk, const vsql::Select& select) {
    RelationNameSet tables = collect_scope_tables(select).direct_tables;
    const CteReads* const ctes = walk.ctes;
    const CteReads* const nested = walk.nested ? &walk.nested->reads : nullptr;
    const bool outer_ctes = walk.visible_ctes != nullptr && !walk.visible_ctes->empty();
    if ((ctes == nullptr || ctes->empty()) && (nested == nullptr || nested->empty()) && !outer_ctes) return tables;
    RelationNameSet as_ctes;
    RelationNameSet as_tables;
    std::function<void(const vsql::Relation*)> one = [&](const vsql::Relation* relation) {
        if (relation == nullptr) return;
        if (const auto* nested = relation->as<vsql::NestedJoin>()) {
            one(nested->item.relation.get());
            for (const vsql::Join& join : nested->item.joins) one(join.relation.get());
            return;
        }
        const auto* table = relation->as<vsql::NamedTable>();
        if (table == nullptr || table->has_args) return;
        bool in_nested = false;
        const bool cte = resolved_cte(*relation, ctes, nested, in_nested) != nullptr ||
                         (outer_ctes && reads_cte(table->name, *walk.visible_ctes, walk.dialect));
        insert_relation_name(cte ? as_ctes : as_tables, table->name);
    };
    for_each_from_relation(select, [&](const vsql::RelationPtr& relation) { one(relation.get()); });
    for (const auto& name : as_ctes)
        if (!as_tables.contains(name)) tables.erase(name);
    return tables;
}

// The refusal of a path deeper than max_carry_depth.
RewriteError recursion_limit_refusal();

// Derived tables and CTEs nest no deeper than this along one carried path.
constexpr int max_carry_depth = 4000;

void conjuncts_of(const vsql::Expr& expr, std::vector<const vsql::Expr*>& into) {
    const auto* binary = expr.as<vsql::BinaryExpr>();
    if (binary != nullptr && binary->op == vsql::BinaryOperator::And && binary->left && binary->right) {
        conjuncts_of(*binary->left, into);
        conjuncts_of(*binary->right, into);
        return;
    }
    if (const auto* nested = expr.as<vsql::NestedExpr>(); nested != nullptr && nested->inner) {
        conjuncts_of(*nested->inner, into);
        return;
    }
    into.push_back(&expr);
}

// The tables the bodies of the relation read, at every depth the pass may
// carry a policy from.
void carried_tables(const CarryWalk& walk, const vsql::Relation* relation, int depth, RelationNameSet& into) {
    if (depth > max_carry_depth || walk.stack_exhausted()) {
        walk.nested->too_deep = true;
        return;
    }
    const std::optional<CarriedRead> read = walk_read(walk, relation);
    if (!read) return;
    // (A grouping body whose verdicts go out, carry_group_verdicts, is one
    // where the SELECT the collection is for takes checks of rows.)
    const std::vector<const vsql::Select*> bodies = walk.carry_row_kills
                                                        ? widened_bodies(*read, walk.aggregates, walk.dialect)
                                                        : carrying_branches(*read, walk.aggregates, walk.dialect);
    for (const vsql::Select* body : bodies) {
        const RelationNameSet tables = table_reads_of(walk, *body);
        into.insert(tables.begin(), tables.end());
        for_each_table_relation(*body, [&](const vsql::Relation& r) { carried_tables(walk, &r, depth + 1, into); });
    }
}

// Whether the SELECT's own clauses name the relation `alias` as a value (its
// whole row, as PostgreSQL and DuckDB read `t`), or a column of that name.
bool reads_row_value(const vsql::Select& select, const vsql::Ident& alias) {
    struct Reads : vsql::Visitor<Reads, ScopeExpressions> {
        const vsql::Ident* alias = nullptr;
        bool found = false;
        vsql::Walk visit_identifier(const vsql::Identifier& id) {
            if (!ascii_iequals(id.name.value, alias->value)) return vsql::Walk::Continue;
            found = true;
            return vsql::Walk::Stop;
        }
    };
    Reads reads;
    reads.alias = &alias;
    reads.traverse(select);
    return reads.found;
}

// The constraint as the body reads it: the policy's own where the body reads
// its sources, the checks carried out of the one relation of the body that
// hands them on otherwise. Nothing when neither holds.
// Each call appends to `into` what it carries (the columns, bodies and CTE
// reads of the relations below first) and takes it back when it carries
// nothing: one carry grows by each level once, however deep the chain.
Result<std::optional<vsql::ExprPtr>> carry_through(const CarryWalk& walk, const CompiledPolicy& policy,
                                                   std::uint64_t id, const vsql::Relation* relation, int depth,
                                                   Carry& into);

// How far a carry had grown, to take back what a failed step added.
struct CarryMark {
    std::size_t columns = 0;
    std::size_t bodies = 0;
    std::size_t cte_reads = 0;
    bool verdicts = false;
};
CarryMark mark_of(const Carry& carry) {
    return {carry.columns.size(), carry.bodies.size(), carry.cte_reads.size(), carry.verdicts};
}
void take_back(Carry& carry, const CarryMark& mark) {
    carry.columns.resize(mark.columns);
    carry.bodies.resize(mark.bodies);
    carry.cte_reads.resize(mark.cte_reads);
    carry.verdicts = mark.verdicts;
}

// A body the check is carried through hands its rows on to the outer groups
// as its own FROM makes them: an outer join there that may null-extend the
// relation holding the policy's rows adds padding rows, which the outer
// count(*) counts (and, on ClickHouse, every aggregate reads as default
// values); a semi or anti join there puts none of them in any group. Refused
// as the same joins in the aggregating SELECT's own FROM are.
Result<void> check_body_group_rows(const CarryWalk& walk, const CompiledPolicy& policy, const vsql::Select& body,
                                   const std::function<bool(const vsql::Relation&)>& holds) {
    return check_group_rows(
        body, holds,
        [&policy] { return policy.parsed_constraint == nullptr || constraint_counts_rows(*policy.parsed_constraint); },
        walk.dialect);
}

Result<std::optional<vsql::ExprPtr>> body_constraint(const CarryWalk& walk, const CompiledPolicy& policy,
                                                     std::uint64_t id, const vsql::Select& body, int depth,
                                                     Carry& into) {
    // A relation or join of the body whose kind the table does not carry
    // the check through (UNNEST, a JSON table, PIVOT, ...) keeps the
    // check where the table is read, or refuses it, as its row says. (A
    // body that reads none of the policy's rows gets nothing either way,
    // and its caller judges what it mixes in.)
    if (const std::optional<HandoverKind> kind = relation_withholding_rows(body)) {
        if (group_check_at(*kind) == GroupCheck::Refused)
            return make_err(unsupported("a policy over aggregates ('" + policy.record.constraint +
                                        "') whose check of groups would be carried through " +
                                        std::string(handover_info(*kind).words)));
        return std::optional<vsql::ExprPtr>();
    }
    const RelationNameSet tables = table_reads_of(walk, body);
    if (all_sources_in(policy, tables)) {
        Result<std::optional<vsql::ExprPtr>> constraint = carried_constraint(policy, body, walk.stats, walk.dialect);
        if (!constraint || !constraint.value()) return constraint;
        const vsql::Expr& expr = **constraint.value();
        // A per-row constraint needs no carrying: the body's own scope
        // filters its rows. A KILL's check of rows goes out with them from
        // a body whose joins neither pad nor only test the table's rows.
        if (!contains_aggregate_call(walk.aggregates, expr)) {
            if (!walk.carry_row_kills || !row_kill_carried(policy) || !hands_on_rows_as_read(policy, body))
                return std::optional<vsql::ExprPtr>();
            return std::optional<vsql::ExprPtr>(row_verdicts_check(std::move(*constraint.value())));
        }
        if (!non_distributive_aggregates(expr, walk.aggregates).empty()) return std::optional<vsql::ExprPtr>();
        const auto reads_source = [&policy](const vsql::Relation& relation) {
            const auto* table = relation.as<vsql::NamedTable>();
            if (table == nullptr || table->has_args || table->name.parts.empty()) return false;
            return std::any_of(policy.record.sources.begin(), policy.record.sources.end(), [&](const std::string& s) {
                return policy_table_matches(s, relation_name_of(table->name).view());
            });
        };
        if (Result<void> ok = check_body_group_rows(walk, policy, body, reads_source); !ok)
            return make_err(std::move(ok).error());
        return constraint;
    }
    if (!no_source_in(policy, tables)) return std::optional<vsql::ExprPtr>();
    const CarryMark mark = mark_of(into);
    std::optional<vsql::ExprPtr> found;
    const vsql::Relation* through = nullptr;
    bool several = false;
    std::optional<RewriteError> failure;
    for_each_table_relation(body, [&](const vsql::Relation& r) {
        if (failure || several) return;
        Result<std::optional<vsql::ExprPtr>> carry = carry_through(walk, policy, id, &r, depth + 1, into);
        if (!carry) failure.emplace(std::move(carry).error());
        else if (carry.value() && found) several = true;
        else if (carry.value()) {
            found = std::move(carry).value();
            through = &r;
        }
    });
    if (failure) return make_err(std::move(*failure));
    // Two relations of one body that hand on the policy's rows: each keeps
    // the policy where its table is read. A body that reads the relation
    // as a row value would take the added column into that value.
    const auto nothing = [&] {
        take_back(into, mark);
        return std::optional<vsql::ExprPtr>();
    };
    if (!found || several) return nothing();
    if (const std::optional<CarriedRead> read = walk_read(walk, through);
        !read || reads_row_value(body, *read->alias))
        return nothing();
    if (row_kill_carried(policy) || into.verdicts)
        return pads_or_tests(body, *through) ? nothing() : std::move(found);
    if (Result<void> ok = check_body_group_rows(walk, policy, body,
                                                [through](const vsql::Relation& relation) { return &relation == through; });
        !ok)
        return make_err(std::move(ok).error());
    return found;
}

RewriteError no_group_form(const CompiledPolicy& policy, const CarriedRead& read);

// `value op aggregate` read as `aggregate op' value` in each term of a
// conjunction, so that `1 <= count(DISTINCT x)` is carried as
// `count(DISTINCT x) >= 1` is.
void put_calls_first(vsql::ExprPtr& expr) {
    if (!expr) return;
    if (auto* nested = expr->as<vsql::NestedExpr>()) {
        put_calls_first(nested->inner);
        return;
    }
    auto* binary = expr->as<vsql::BinaryExpr>();
    if (binary == nullptr || !binary->left || !binary->right) return;
    using O = vsql::BinaryOperator;
    if (binary->op == O::And) {
        put_calls_first(binary->left);
        put_calls_first(binary->right);
        return;
    }
    if (binary->left->is<vsql::FunctionCall>() || !binary->right->is<vsql::FunctionCall>()) return;
    if (!vsql::is_comparison(binary->op)) return;
    binary->op = vsql::mirrored_comparison(binary->op);
    std::swap(binary->left, binary->right);
}

RewriteError recursion_limit_refusal() {
    return unsupported("recursion limit exceeded: a policy check carried through more derived tables and CTEs, "
                       "one reading the next, than the thread's stack has room for");
}

// How a refusal names a relation the pass carries checks through.
std::string read_words(const CarriedRead& read) {
    const std::string_view name = read.alias == nullptr ? std::string_view() : std::string_view(read.alias->value);
    return relation_words(read.cte_read != nullptr ? HandoverKind::CteRead : HandoverKind::DerivedTable, name);
}

// The refusal of a constraint the carried check cannot take: each term of
// the conjunction it carries compares one aggregate call with a value, which
// the grouping SELECT recomputes over the column the relation hands on; an
// OR, arithmetic over aggregates or an aggregate compared with another has
// no such form.
RewriteError no_group_form(const CompiledPolicy& policy, const CarriedRead& read) {
    return unsupported("a policy over aggregates ('" + policy.record.constraint + "') read through " +
                       read_words(read) +
                       " by a SELECT that groups its rows: the check of those groups carries a conjunction of "
                       "aggregate calls each compared with a value, and this constraint is none (an OR, arithmetic "
                       "over aggregates or a comparison of two of them has no such form)");
}

// Whether a SELECT reads a table of the policy through its FROM list (its
// FROM, joins, derived tables, parenthesised joins, the CTEs of their nested
// WITHs); a read inside an expression's subquery hands on none of its rows.
bool reads_policy_table(const CompiledPolicy& policy, const vsql::Select& select) {
    struct Names : vsql::Visitor<Names, FromListRelationsAndCtes> {
        const CompiledPolicy* policy = nullptr;
        bool found = false;
        vsql::Walk visit_named_table(const vsql::NamedTable& table) {
            if (table.has_args || table.name.parts.empty()) return vsql::Walk::Continue;
            for (const std::string& source : policy->record.sources)
                if (policy_table_matches(source, relation_name_of(table.name).view())) found = true;
            return found ? vsql::Walk::Stop : vsql::Walk::Continue;
        }
    };
    Names names;
    names.policy = &policy;
    names.traverse(select);
    return names.found;
}

// Whether a FROM relation of the SELECT reads, by a one-part name, a CTE in
// scope where the collection started that the collection does not follow.
bool reads_unfollowed_cte(const CarryWalk& walk, const vsql::Select& select) {
    if (walk.visible_ctes == nullptr || walk.visible_ctes->empty()) return false;
    bool found = false;
    for_each_table_relation(select, [&](const vsql::Relation& relation) {
        const auto* table = relation.as<vsql::NamedTable>();
        if (found || table == nullptr || table->has_args) return;
        bool in_nested = false;
        if (resolved_cte(relation, walk.ctes, walk.nested ? &walk.nested->reads : nullptr, in_nested) != nullptr) return;
        found = reads_cte(table->name, *walk.visible_ctes, walk.dialect);
    });
    return found;
}

// Whether the call counts the group's rows (count(*)), which any relation
// that hands rows on one by one keeps: the outer group's count(*) is theirs.
bool counts_rows(const vsql::FunctionCall& call) {
    return counted_rows_star(call) != nullptr && call_carries_exactly(call) && !call.distinct;
}

// The CTE read a carry goes through, among the carry's reads.
void note_cte_read(const CarryWalk& walk, const CarriedRead& read, Carry& carry) {
    if (read.cte_read != nullptr && read.nested)
        carry.nested_reads.emplace(read.cte_read, const_cast<vsql::Cte*>(walk.nested->reads.at(read.cte_read)));
    else if (read.cte_read != nullptr)
        carry.cte_reads.push_back(read.cte_read);
}

// Whether a KILL over one source is judged as the verdicts of the groups
// of the relation's body (grouping_verdict_body), or of the rows its limit
// chooses (limited_verdict_body, a check of rows).
bool group_verdicts_carried(const CarryWalk& walk, const CompiledPolicy& policy, const vsql::Relation& relation) {
    if (!walk.carry_row_kills || !kills(policy.record.on_fail) || policy.record.sources.size() != 1 ||
        may_read_output_columns(policy) || (!row_kill_carried(policy) && !walk.carry_group_verdicts))
        return false;
    const std::optional<CarriedRead> read = walk_read(walk, &relation);
    const vsql::Select* body = read ? grouping_verdict_body(*read, walk.aggregates, walk.dialect) : nullptr;
    // (the chosen rows of a limited body are judged one by one)
    if (body == nullptr && read && row_kill_carried(policy))
        body = limited_verdict_body(*read, walk.aggregates, walk.dialect);
    return body != nullptr && all_sources_in(policy, table_reads_of(walk, *body));
}

// A KILL carried out of a grouping body (grouping_verdict_body): the body
// hands on each group's verdict, 0 where it passes and 1 where it fails
// (`max(CASE WHEN <row check> THEN 0 ELSE 1 END)` over its rows, or
// `CASE WHEN <check of groups> THEN 0 ELSE 1 END`), computed after its own
// WHERE and HAVING have chosen the group, and the group is judged where the
// statement's result is formed, as a carried check of rows is:
// `max(d.verdict) = 0` as the reading SELECT reads it. A limited body
// (limited_verdict_body) hands on each chosen row's `CASE WHEN <row check>
// THEN 0 ELSE 1 END` the same way.
Result<std::optional<vsql::ExprPtr>> carry_group_verdicts(const CarryWalk& walk, const CompiledPolicy& policy,
                                                          std::uint64_t id, const vsql::Relation* relation,
                                                          Carry& carry) {
    const std::optional<CarriedRead> read = walk_read(walk, relation);
    const vsql::Select* body = read ? verdict_body(*read, walk.aggregates, walk.dialect) : nullptr;
    if (body == nullptr || read->alias == nullptr) return std::optional<vsql::ExprPtr>();
    const bool limited_rows = !select_aggregates(*body, walk.aggregates);
    if (limited_rows && !row_kill_carried(policy)) return std::optional<vsql::ExprPtr>();
    Result<std::optional<vsql::ExprPtr>> constraint = carried_constraint(policy, *body, walk.stats, walk.dialect);
    if (!constraint || !constraint.value()) return constraint;
    vsql::ExprPtr check = std::move(*constraint.value());
    vsql::ExprPtr verdict;
    if (contains_aggregate_call(walk.aggregates, *check) || limited_rows) {
        verdict = case_when(std::move(check), number_literal(0), number_literal(1));
    } else {
        vsql::ExprPtr rows = row_verdicts_check(std::move(check));
        verdict = std::move(rows->as<vsql::BinaryExpr>()->left);
    }
    std::vector<vsql::ExprPtr> over;
    over.push_back(std::move(verdict));
    const vsql::ExprPtr conjunct = binary_op(function_call("max", std::move(over)), vsql::BinaryOperator::Eq,
                                             number_literal(0));
    Result<DerivedPolicyColumn> column = propagate_derived_policy(id, *conjunct, *body, walk.aggregates);
    if (!column) return make_err(std::move(column).error());
    const std::optional<vsql::Ident> outer = outer_column_name(*read->columns, *body, column.value());
    if (!outer) return std::optional<vsql::ExprPtr>();
    Result<vsql::ExprPtr> predicate = check_derived_constraint(*conjunct, *read->alias, *outer);
    if (!predicate) return make_err(std::move(predicate).error());
    carry.columns.push_back(CarriedColumn{body, id, vsql::clone(*conjunct), {},
                                          const_cast<std::vector<vsql::Ident>*>(read->columns),
                                          const_cast<std::vector<vsql::Ident>*>(read->cte_columns)});
    carry.bodies.push_back(body);
    carry.verdicts = true;
    note_cte_read(walk, *read, carry);
    return std::optional<vsql::ExprPtr>(std::move(predicate).value());
}

Result<std::optional<vsql::ExprPtr>> carry_through(const CarryWalk& walk, const CompiledPolicy& policy,
                                                   std::uint64_t id, const vsql::Relation* relation, int depth,
                                                   Carry& carry) {
    if (depth > max_carry_depth || walk.stack_exhausted()) return make_err(recursion_limit_refusal());
    const std::optional<CarriedRead> read = walk_read(walk, relation);
    std::optional<HandoverKind> mixed;
    const std::vector<const vsql::Select*> branches =
        read ? carrying_branches(*read, walk.aggregates, walk.dialect, &mixed) : std::vector<const vsql::Select*>{};
    if (branches.empty()) {
        if (group_verdicts_carried(walk, policy, *relation))
            return carry_group_verdicts(walk, policy, id, relation, carry);
        return std::optional<vsql::ExprPtr>();
    }
    // A check of rows goes out of one SELECT only (the other branches of a
    // set operation would not hand on its column).
    if (row_kill_carried(policy) && (branches.size() > 1 || mixed)) return std::optional<vsql::ExprPtr>();
    const CarryMark mark = mark_of(carry);
    const auto nothing = [&] {
        take_back(carry, mark);
        return std::optional<vsql::ExprPtr>();
    };
    // The constraint each branch reads and its conjuncts; what was carried
    // below each is in `carry` already.
    std::vector<vsql::ExprPtr> constraints;
    std::vector<std::vector<const vsql::Expr*>> conjuncts;
    for (const vsql::Select* branch : branches) {
        Result<std::optional<vsql::ExprPtr>> constraint = body_constraint(walk, policy, id, *branch, depth, carry);
        if (!constraint) return make_err(std::move(constraint).error());
        if (!constraint.value() && branches.size() > 1 && !reads_policy_table(policy, *branch)) {
            // A branch that reads a CTE this collection does not follow
            // hands on what the CTE's body reads, which the CTE pass of its
            // WITH judges, as it judges the same union of two CTE reads.
            if (reads_unfollowed_cte(walk, *branch)) return nothing();
            // A branch that reads none of the policy's rows mixes its own
            // into the groups, also one that reads the table only in an
            // expression's subquery (a scalar subquery, EXISTS, IN): its
            // rows are not the table's.
            if (!mixed) mixed = handover_kind_of(*branch) == HandoverKind::ConstantSelect ? HandoverKind::ConstantSelect
                                                                                          : HandoverKind::OtherTableBranch;
            continue;
        }
        if (!constraint.value()) return nothing();
        put_calls_first(*constraint.value());
        constraints.push_back(std::move(*constraint.value()));
        conjuncts.emplace_back();
        conjuncts_of(*constraints.back(), conjuncts.back());
        if (conjuncts.back().size() != conjuncts.front().size()) return nothing();
    }
    // (So do the verdicts of a grouping body below.)
    if (carry.verdicts && (branches.size() > 1 || mixed)) return nothing();
    if (mixed && group_check_at(*mixed) == GroupCheck::Refused) {
        // The rows of a group that the other branches add could neither be
        // told from the policy's rows by the group's check (they would
        // rescue a failing group or count against a passing one) nor kept
        // where their group fails: the one rewrite that judges the policy's
        // rows alone would remove those rows only, under every key.
        if (constraints.empty()) return nothing();
        return make_err(unsupported("a policy over aggregates ('" + policy.record.constraint +
                                    "') whose check of groups is carried through " + read_words(*read) + ", where " +
                                    std::string(handover_info(*mixed).words) +
                                    " mixes rows of its own into the groups the check judges"));
    }
    const vsql::Select& body = *branches.front();
    std::vector<vsql::ExprPtr> predicates;
    for (std::size_t k = 0; k < conjuncts.front().size(); ++k) {
        const vsql::Expr& conjunct = *conjuncts.front()[k];
        Result<const vsql::FunctionCall*> call = aggregate_call_of(conjunct, walk.aggregates);
        if (!call) return make_err(no_group_form(policy, *read));
        const vsql::FunctionCall& aggregate = *call.value();
        if (counts_rows(aggregate)) {
            const auto& binary = *conjunct.as<vsql::BinaryExpr>();
            if (!comparison_operator(binary.op) || !binary.right)
                return make_err(unsupported("partial-push policy constraint uses unsupported comparison operator"));
            predicates.push_back(vsql::clone(conjunct));
            continue;
        }
        if (!aggregate.args.empty() && !call_carries_exactly(aggregate)) return nothing();
        if (branches.size() > 1) {
            // Each branch projects its argument first, under the first
            // branch's name, which the union's output takes.
            const vsql::ExprPtr argument = first_function_arg(aggregate);
            if (!argument) return make_err(unsupported("policy aggregate is missing an argument"));
            const vsql::Ident name(fresh_hidden_column_name(id, vsql::to_sql(*argument), branches));
            for (std::size_t b = 0; b < branches.size(); ++b) {
                Result<const vsql::FunctionCall*> own = aggregate_call_of(*conjuncts[b][k], walk.aggregates);
                if (!own) return make_err(std::move(own).error());
                if (!first_function_arg(*own.value())) return nothing();
                carry.columns.push_back(CarriedColumn{branches[b], id, vsql::clone(*conjuncts[b][k]), name.value});
            }
            Result<vsql::ExprPtr> predicate = check_derived_constraint(conjunct, *read->alias, name);
            if (!predicate) return make_err(std::move(predicate).error());
            predicates.push_back(std::move(predicate).value());
            continue;
        }
        Result<DerivedPolicyColumn> column = propagate_derived_policy(id, conjunct, body, walk.aggregates);
        if (!column) return make_err(std::move(column).error());
        // (A name the outer query cannot read the column by leaves the
        // policy where its table is read.)
        const std::optional<vsql::Ident> outer = outer_column_name(*read->columns, body, column.value());
        if (!outer) return nothing();
        Result<vsql::ExprPtr> predicate = check_derived_constraint(conjunct, *read->alias, *outer);
        if (!predicate) return make_err(std::move(predicate).error());
        predicates.push_back(std::move(predicate).value());
        // (The list that names the relation's columns names the added one
        // too: ClickHouse wants a name for each column, SQLite one for each
        // of a CTE's.)
        auto* listed = const_cast<std::vector<vsql::Ident>*>(read->columns);
        carry.columns.push_back(CarriedColumn{&body, id, vsql::clone(conjunct), {}, listed,
                                              const_cast<std::vector<vsql::Ident>*>(read->cte_columns)});
    }
    carry.bodies.insert(carry.bodies.end(), branches.begin(), branches.end());
    note_cte_read(walk, *read, carry);
    return std::optional<vsql::ExprPtr>(and_all(std::move(predicates)));
}

// The policies carried out of each FROM relation of the SELECT (those that
// go through a CTE read only, or none, as `through_ctes` says), with the
// carry of each.
struct ReaderCarry {
    std::uint64_t id = 0;
    const vsql::Relation* relation = nullptr;
    Carry carry;
    bool beside_direct_read = false;  // the carrying SELECT reads the source itself too
    bool verdicts = false;            // a check of rows (or of a body's groups), no check of the reader's groups
};

// A KILL over one source that the carrying SELECT reads itself as well as
// through the relation: the rows of the second read reach the same groups,
// so the check goes out with them and the SELECT's own read keeps its own
// (REMOVE keeps the check at the read: its filter there is what it promises).
// Only a plain read of the SELECT's own FROM list is carried so (a derived
// table that is no LATERAL one, or a CTE read), outside parenthesised joins.
bool carried_beside_direct_read(const CompiledPolicy& policy, const vsql::Select& select,
                                const vsql::Relation& relation) {
    if (!kills(policy.record.on_fail) || policy.record.sources.size() != 1) return false;
    if (const auto* derived = relation.as<vsql::DerivedTable>(); derived != nullptr && derived->lateral) return false;
    return own_from_relation(select, relation);
}

std::optional<std::vector<vsql::Ident>> stated_output_names(const std::vector<vsql::Ident>& renamed,
                                                            const vsql::Select& inner);

// Whether the SELECT's wildcards can be listed as the relation's outputs:
// the SELECT reads the relation alone, each wildcard is a plain star over
// it, and the relation's body names each of its outputs (`SELECT * FROM
// (SELECT id FROM c WHERE …) AS w`).
bool wildcards_list_outputs(const vsql::Select& select, const vsql::Relation& relation, const CarriedRead& read) {
    if (select.from.size() != 1 || !select.from.front().joins.empty() || select.from.front().relation.get() != &relation)
        return false;
    for (const vsql::SelectItem& item : select.projection) {
        if (!item.expr || !projection_has_wildcard_item(item)) continue;
        const auto* star = item.expr->as<vsql::Wildcard>();
        if (star == nullptr || !star->exclude.empty() || !star->replace.empty() || !star->rename.empty()) return false;
    }
    const vsql::Query* query = unparenthesised(read.query);
    const auto* body = query != nullptr && query->body ? query->body->as<vsql::Select>() : nullptr;
    static const std::vector<vsql::Ident> none;
    return body != nullptr && stated_output_names(read.columns != nullptr ? *read.columns : none, *body).has_value();
}

// Whether the statement's own limited SELECT judges the rows an outer join
// of it pads after its limit, where they pass (limit_judges_padded_rows), so
// that a check of rows carried past the padding stands where the flat form
// of the statement judges a padded table's rows: at the rows the limit
// chooses (limit-first's padded reads). Not beside a wildcard, LIMIT BY or
// WITH TIES, whose flat forms are not so judged.
bool judges_padding_after_its_limit(const CarryWalk& walk, const vsql::Select& select,
                                    const vsql::Relation& relation) {
    const vsql::Query* query = walk.result_query;
    if (query == nullptr || query->body.get() != &select || !own_from_relation(select, relation) ||
        projection_has_wildcard(select) || query->limit_by || (query->fetch && query->fetch->with_ties)) {
        return false;
    }
    // (a relation a semi or anti join only tests is refused there too)
    return limit_judges_padded_rows(*query, select_aggregates(select, walk.aggregates), walk.dialect);
}

// Whether the SELECT takes a KILL's check of rows out of the relation: it
// may (CarryWalk::carry_row_kills), does not read the table itself, no join
// pads (but as judges_padding_after_its_limit takes) or only tests the relation, and neither its wildcards nor a row value
// of the relation would show the added column (where it cannot list them,
// the check stays at the read).
bool row_kill_reader(const CarryWalk& walk, const CompiledPolicy& policy, const vsql::Select& select,
                     const vsql::Relation& relation, bool beside_direct_read) {
    if (!walk.carry_row_kills || (beside_direct_read && !carried_beside_direct_read(policy, select, relation))) return false;
    const std::optional<CarriedRead> read = walk_read(walk, &relation);
    if (!read || read->alias == nullptr || reads_row_value(select, *read->alias) ||
        (pads_or_tests(select, relation) && !judges_padding_after_its_limit(walk, select, relation)))
        return false;
    // (ClickHouse reads a listed `w.c` in a policy's place where it is
    // spelled like one of its columns: its wildcards stay as written.)
    return !projection_has_wildcard(select) ||
           (walk.dialect != SqlDialect::ClickHouse && wildcards_list_outputs(select, relation, *read));
}

Result<std::vector<ReaderCarry>> reader_carries(const CarryWalk& walk, const vsql::Select& select, bool through_ctes,
                                                bool aggregating) {
    const RelationNameSet outer_tables = table_reads_of(walk, select);
    std::vector<ReaderCarry> out;
    std::optional<RewriteError> failure;
    for_each_table_relation(select, [&](const vsql::Relation& read) {
        const vsql::Relation* const relation = &read;
        if (failure) return;
        RelationNameSet tables;
        carried_tables(walk, relation, 0, tables);
        if (walk.nested->too_deep) {
            failure.emplace(recursion_limit_refusal());
            return;
        }
        if (tables.empty()) return;
        for (const std::uint64_t id : candidate_policies_for_tables(walk.registry, tables)) {
            const CompiledPolicy& policy = *walk.registry.compiled_policies[id];
            if (!carriable_policy(policy)) continue;
            const bool beside_direct_read = !no_source_in(policy, outer_tables);
            // A KILL over aggregates whose relation hands on the verdicts of
            // a grouping body's groups (carry_group_verdicts), to a SELECT
            // that does not group: carried as a check of rows is. Any other
            // outcome of the attempt is left to the form of checks of groups
            // below.
            Carry carry;
            std::optional<vsql::ExprPtr> verdicts;
            if (!row_kill_carried(policy) && walk.carry_row_kills && !aggregating && kills(policy.record.on_fail)) {
                CarryWalk verdicts_walk = walk;
                verdicts_walk.carry_group_verdicts = true;
                Result<std::optional<vsql::ExprPtr>> attempt =
                    carry_through(verdicts_walk, policy, id, relation, 0, carry);
                if (attempt && attempt.value() && carry.verdicts) verdicts = std::move(attempt).value();
                else carry = Carry{};
            }
            const bool row_check = verdicts || row_kill_carried(policy);
            if (row_check ? !row_kill_reader(walk, policy, select, *relation, beside_direct_read) : !aggregating) continue;
            if (beside_direct_read && !carried_beside_direct_read(policy, select, *relation)) continue;
            // A constraint that calls no function is per row: the body's
            // own scope filters its rows (as below, without the parse).
            if (!policy.constraint_calls_functions && !row_check) continue;
            Result<std::optional<vsql::ExprPtr>> predicate =
                verdicts ? Result<std::optional<vsql::ExprPtr>>(std::move(verdicts))
                         : carry_through(walk, policy, id, relation, 0, carry);
            if (!predicate) {
                failure.emplace(std::move(predicate).error());
                return;
            }
            if (!predicate.value() || carry.cte_reads.empty() == through_ctes) continue;
            carry.predicate = row_check ? row_verdicts_judged(std::move(*predicate.value()), aggregating)
                                        : std::move(*predicate.value());
            out.push_back(ReaderCarry{id, relation, std::move(carry), beside_direct_read, row_check});
        }
    });
    if (failure) return make_err(std::move(*failure));
    return out;
}

void add_carry(DerivedPolicies& out, ReaderCarry carry, const PolicyRegistry& registry) {
    out.derived_policy_ids.insert(carry.id);
    if (carry.beside_direct_read) out.checked_at_direct_reads.insert(carry.id);
    out.predicate_ids.push_back(carry.id);
    out.kills.push_back(kills(registry.compiled_policies[carry.id]->record.on_fail));
    out.derived_predicates.push_back(std::move(carry.carry.predicate));
    for (const vsql::Select* body : carry.carry.bodies) {
        auto at = std::find_if(out.carried.begin(), out.carried.end(),
                               [&](const CarriedPolicies& c) { return c.derived_body == body; });
        if (at == out.carried.end()) {
            out.carried.push_back(CarriedPolicies{body, {}});
            at = std::prev(out.carried.end());
        }
        at->policy_ids.insert(carry.id);
    }
    for (CarriedColumn& column : carry.carry.columns) out.columns.push_back(std::move(column));
    out.nested_cte_reads.insert(carry.carry.nested_reads.begin(), carry.carry.nested_reads.end());
    if (std::find(out.reads.begin(), out.reads.end(), carry.relation) == out.reads.end())
        out.reads.push_back(carry.relation);
}

// Whether a wildcard of the derived table's projection may bring in a column
// named `reserved` (ASCII case-insensitively, as DuckDB and SQLite match
// names): one of the relations it reads has it, or its columns cannot be
// told. `source_unlisted` is set when a wildcard reads a policy source that
// the catalog does not list, which may have a column of that name too.
bool wildcard_may_yield(const vsql::Select& inner, const std::string& reserved, const PolicyRecord& record,
                        const CatalogIndex* catalog, const CteReads* ctes, bool& source_unlisted) {
    WildcardNameSources sources;
    sources.catalog = catalog;
    sources.ctes = ctes;
    sources.max_depth = max_carry_depth;
    sources.unlisted_source = [&](const vsql::NamedTable& table) {
        return std::any_of(record.sources.begin(), record.sources.end(), [&](const std::string& source) {
            return policy_table_matches(source, relation_name_of(table.name).view());
        });
    };
    return wildcard_may_yield(inner, reserved, sources, source_unlisted);
}

// Projection step for one carrying derived table: answers whether it added
// a column. A name the check reserves that the projection already has, under
// any letter case or through a wildcard, would be read in place of the added
// column: refused. A policy source that the catalog does not list, read
// through a wildcard, may have a column of that name too: the column then
// goes before every item, where the name reads it whatever the table holds
// (DuckDB and SQLite read the first output of a name, PostgreSQL refuses a
// name that two outputs have, ClickHouse reads an alias before a column).
RewriteError reserved_name_refusal(const std::string& name) {
    return unsupported("the derived table projects '" + name + "', a name the policy check reserves, as another expression");
}

// A UNION ALL branch's column: first, under the name every branch gives it.
Result<bool> add_branch_column(vsql::Select& inner, const CarriedColumn& carried, const PolicyRecord& record,
                               const AggregateRegistry& aggregates, const CatalogIndex* catalog, const CteReads* ctes) {
    Result<const vsql::FunctionCall*> call = aggregate_call_of(*carried.constraint, aggregates);
    vsql::ExprPtr argument = call ? first_function_arg(*call.value()) : nullptr;
    if (!argument) internal_failure("hidden projection should succeed for deferred policy");
    const std::string text = vsql::to_sql(*argument);
    for (const vsql::SelectItem& item : inner.projection) {
        std::optional<vsql::Ident> name = output_name(item);
        if (!name || !ascii_iequals(name->value, carried.name)) continue;
        if (name->value != carried.name || !projects_argument(item, inner, text)) return make_err(reserved_name_refusal(carried.name));
        return false;
    }
    bool source_unlisted = false;
    if (wildcard_may_yield(inner, carried.name, record, catalog, ctes, source_unlisted)) {
        return make_err(unsupported("a wildcard of the derived table may project '" + carried.name +
                                    "', a name the policy check reserves"));
    }
    inner.projection.insert(inner.projection.begin(), mark_carried_column(expr_with_alias(std::move(argument), carried.name)));
    return true;
}

Result<bool> add_carried_column(vsql::Select& inner, const CarriedColumn& carried, const PolicyRegistry& registry,
                                const AggregateRegistry& aggregates, const CatalogIndex* catalog, const CteReads* ctes) {
    const CompiledPolicy* policy = carried.policy_id < registry.compiled_policies.size()
                                       ? registry.compiled_policies[carried.policy_id].get()
                                       : nullptr;
    if (policy == nullptr) internal_failure("hidden projection should succeed for deferred policy");
    if (!carried.name.empty()) return add_branch_column(inner, carried, policy->record, aggregates, catalog, ctes);
    Result<DerivedPolicyColumn> column = propagate_derived_policy(carried.policy_id, *carried.constraint, inner, aggregates);
    if (!column) internal_failure("hidden projection should succeed for deferred policy");
    DerivedPolicyColumn& c = column.value();
    for (const vsql::SelectItem& item : inner.projection) {
        std::optional<vsql::Ident> name = output_name(item);
        if (!name || !ascii_iequals(name->value, c.column.value)) continue;
        if (name->value != c.column.value || !projects_argument(item, inner, c.argument_text))
            return make_err(reserved_name_refusal(c.column.value));
        return false;
    }
    bool source_unlisted = false;
    if (wildcard_may_yield(inner, c.column.value, policy->record, catalog, ctes, source_unlisted)) {
        return make_err(unsupported("a wildcard of the derived table may project '" + c.column.value +
                                    "', a name the policy check reserves"));
    }
    vsql::SelectItem added = mark_carried_column(expr_with_alias(std::move(c.argument), c.column.value));
    if (source_unlisted) {
        inner.projection.insert(inner.projection.begin(), std::move(added));
    } else {
        // A column list that names every output names the added one too,
        // after them (ClickHouse wants a name for each column, SQLite for
        // each of a CTE's).
        for (std::vector<vsql::Ident>* list : {carried.column_list, carried.cte_column_list})
            if (list != nullptr && !list->empty() && list->size() == inner.projection.size()) list->push_back(c.column);
        inner.projection.push_back(std::move(added));
    }
    return true;
}

// A derived table that was given hidden columns: its alias, and the output
// names of the columns its statement asked for, when every item of its
// projection has one (no wildcard, no unnamed computed item).
struct WidenedTable {
    const vsql::Ident* alias = nullptr;
    std::optional<std::vector<vsql::Ident>> names;
};

std::optional<std::vector<vsql::Ident>> stated_output_names(const std::vector<vsql::Ident>& renamed,
                                                            const vsql::Select& inner) {
    std::vector<vsql::Ident> names;
    for (const vsql::SelectItem& item : inner.projection) {
        if (!item.expr || item.expr->is<vsql::Wildcard>()) return std::nullopt;
        std::optional<vsql::Ident> name =
            names.size() < renamed.size() ? std::optional<vsql::Ident>(renamed[names.size()]) : output_name(item);
        if (!name) return std::nullopt;
        name->pos = {};
        names.push_back(std::move(*name));
    }
    return names;
}

bool names_relation(const vsql::Ident& name, const vsql::Ident& alias) { return ascii_iequals(name.value, alias.value); }

const WidenedTable* widened_named(const std::vector<vsql::Ident>& qualifier, const std::vector<WidenedTable>& widened) {
    if (qualifier.size() != 1) return nullptr;
    for (const WidenedTable& w : widened)
        if (names_relation(qualifier.front(), *w.alias)) return &w;
    return nullptr;
}

RewriteError wildcard_refusal(const vsql::Ident& alias) {
    return unsupported("a wildcard over the derived table " + vsql::to_sql(alias) +
                       ", to which a policy check adds a column, where its columns cannot be listed");
}

// Whether an expression reads a widened derived table whole, other than as
// a projection item of its own: a star or COLUMNS(...) anywhere in it, a
// qualified star of the table, or the table's alias as a row value.
struct WholeRowWalk : vsql::Visitor<WholeRowWalk, ScopeExpressions> {
    const std::vector<WidenedTable>* widened = nullptr;
    const WidenedTable* found = nullptr;
    const vsql::Wildcard* counted_rows = nullptr;  // the star of count(*), which no added column changes

    vsql::Walk hit(const WidenedTable& w) {
        found = &w;
        return vsql::Walk::Stop;
    }
    vsql::Walk visit_function_call(const vsql::FunctionCall& call) {
        if (const vsql::Wildcard* star = counted_rows_star(call)) counted_rows = star;
        return vsql::Walk::Continue;
    }
    vsql::Walk visit_wildcard(const vsql::Wildcard& w) {
        if (&w == counted_rows) return vsql::Walk::Continue;
        if (w.qualifier.empty()) return hit(widened->front());
        if (const WidenedTable* t = widened_named(w.qualifier, *widened)) return hit(*t);
        return vsql::Walk::Continue;
    }
    vsql::Walk visit_columns(const vsql::ColumnsExpr&) { return hit(widened->front()); }
    vsql::Walk visit_identifier(const vsql::Identifier& id) {
        for (const WidenedTable& w : *widened)
            if (names_relation(id.name, *w.alias)) return hit(w);
        return vsql::Walk::Continue;
    }
};

// The columns a wildcard item of the outer SELECT gives of a widened table:
// the names the derived table's statement asked for, less those it excludes,
// each under the name it renames it to.
Result<void> list_columns(const vsql::Wildcard& star, const WidenedTable& table,
                          std::vector<vsql::SelectItem>& into) {
    if (!table.names || !star.replace.empty()) return make_err(wildcard_refusal(*table.alias));
    for (const vsql::Ident& name : *table.names) {
        const WildcardColumn spelled = wildcard_column(star, name.value);
        if (spelled.excluded) continue;
        auto column = std::make_unique<vsql::CompoundIdentifier>();
        vsql::Ident qualifier = *table.alias;
        qualifier.pos = {};
        column->parts.push_back(std::move(qualifier));
        column->parts.push_back(name);
        vsql::SelectItem item = unnamed_item(std::move(column));
        if (spelled.renamed != nullptr) item.alias = *spelled.renamed;
        into.push_back(std::move(item));
    }
    return {};
}

// No column a policy check adds reaches the result: every wildcard of the
// outer SELECT over a widened derived table becomes the list of the columns
// the statement asked for, or the statement is refused. A bare star is
// listed only when the widened table is the SELECT's one relation.
Result<void> list_wildcards_over(vsql::Select& select, const std::vector<WidenedTable>& widened) {
    if (widened.empty()) return {};
    const bool single = select.from.size() == 1 && select.from.front().joins.empty();
    std::vector<vsql::SelectItem> projection;
    for (vsql::SelectItem& item : select.projection) {
        const auto* star = item.expr ? item.expr->as<vsql::Wildcard>() : nullptr;
        if (star != nullptr) {
            const WidenedTable* table = star->qualifier.empty() ? (single ? &widened.front() : nullptr)
                                                                : widened_named(star->qualifier, widened);
            if (star->qualifier.empty() && table == nullptr) return make_err(wildcard_refusal(*widened.front().alias));
            if (table != nullptr) {
                if (Result<void> listed = list_columns(*star, *table, projection); !listed) return listed;
                continue;
            }
        } else if (item.expr) {
            WholeRowWalk walk;
            walk.widened = &widened;
            walk.traverse(*item.expr);
            if (walk.found) return make_err(wildcard_refusal(*walk.found->alias));
        }
        projection.push_back(std::move(item));
    }
    // The table read as a row value where rows are grouped, partitioned or
    // told apart would take the added column in: GROUP BY x, DISTINCT ON (x),
    // PARTITION BY x of a named window.
    std::vector<const vsql::Expr*> clauses = {select.having.get(), select.qualify.get()};
    if (select.group_by)
        for (const vsql::ExprPtr& e : select.group_by->exprs) clauses.push_back(e.get());
    for (const vsql::ExprPtr& e : select.distinct_on) clauses.push_back(e.get());
    for (const vsql::NamedWindow& window : select.windows) {
        for (const vsql::ExprPtr& e : window.spec.partition_by) clauses.push_back(e.get());
        for (const vsql::OrderByItem& order : window.spec.order_by) clauses.push_back(order.expr.get());
    }
    for (const vsql::Expr* clause : clauses) {
        if (clause == nullptr) continue;
        WholeRowWalk walk;
        walk.widened = &widened;
        walk.traverse(*clause);
        if (walk.found) return make_err(wildcard_refusal(*walk.found->alias));
    }
    select.projection = std::move(projection);
    return {};
}

// The SELECTs the pass changes are parts of the tree its caller hands it
// to change; the collection looked at them read-only.
vsql::Select& mutable_select(const vsql::Select* select) { return *const_cast<vsql::Select*>(select); }

// The output names of each relation a reading SELECT carries checks
// through, as its statement asked for them: taken before any column is
// added.
struct ReadNames {
    const vsql::Select* body = nullptr;
    const vsql::Ident* alias = nullptr;
    std::optional<std::vector<vsql::Ident>> names;
};

std::vector<ReadNames> read_names(const DerivedPolicies& derived, const AggregateRegistry& aggregates,
                                  const GeneratedRelationTest& generated, const CteReads* ctes) {
    std::vector<ReadNames> out;
    for (const vsql::Relation* relation : derived.reads) {
        // (A read of a CTE of a WITH nested in the reader's own query, as
        // the carry followed it, is one too.)
        const std::optional<CarriedRead> read = carried_read(relation, generated, ctes, &derived.nested_cte_reads);
        const std::vector<const vsql::Select*> branches =
            read ? widened_bodies(*read, aggregates, derived.dialect) : std::vector<const vsql::Select*>{};
        if (branches.empty()) internal_failure("a carrying relation lost its body before its columns were added");
        // (A union's outputs are named by its first branch.)
        out.push_back(ReadNames{branches.front(), read->alias, stated_output_names(*read->columns, *branches.front())});
    }
    return out;
}

// Adds the columns, each body's before those of the bodies reading it;
// records the bodies that got one.
Result<void> add_carried_columns(const DerivedPolicies& derived, const PolicyRegistry& registry,
                                 const AggregateRegistry& aggregates, const CatalogIndex* catalog,
                                 const CteReads* ctes, std::unordered_set<const vsql::Select*>& widened) {
    // (The reads of nested WITHs' CTEs tell a wildcard's columns too.)
    CteReads combined;
    if (!derived.nested_cte_reads.empty()) {
        if (ctes != nullptr) combined = *ctes;
        combined.insert(derived.nested_cte_reads.begin(), derived.nested_cte_reads.end());
        ctes = &combined;
    }
    for (const CarriedColumn& column : derived.columns) {
        Result<bool> added = add_carried_column(mutable_select(column.body), column, registry, aggregates, catalog, ctes);
        if (!added) return make_err(std::move(added).error());
        if (added.value()) widened.insert(column.body);
    }
    return {};
}

Result<void> list_wildcards_over_widened(vsql::Select& select, std::vector<ReadNames> reads,
                                         const std::unordered_set<const vsql::Select*>& widened) {
    std::vector<WidenedTable> tables;
    for (ReadNames& read : reads)
        if (widened.contains(read.body)) tables.push_back(WidenedTable{read.alias, std::move(read.names)});
    return list_wildcards_over(select, tables);
}

struct SelectFinder : vsql::Visitor<SelectFinder, EveryQuery> {
    std::vector<const vsql::Select*> selects;
    // The query whose body each SELECT is, where it has a WITH of its own.
    std::unordered_map<const vsql::Select*, const vsql::Query*> with_owners;
    vsql::Walk enter_query(const vsql::Query& query) {
        if (const auto* body = query.body ? query.body->as<vsql::Select>() : nullptr; body != nullptr && query.with)
            with_owners.emplace(body, &query);
        return vsql::Walk::Continue;
    }
    vsql::Walk visit_select(const vsql::Select& select) {
        selects.push_back(&select);
        return vsql::Walk::Continue;
    }
};

// A NATURAL join matches on every column of one name on both sides, the
// added ones too: two relations that each get a policy's column would be
// joined on it as well.
bool joins_naturally(const vsql::FromItem& item) {
    for (const vsql::Join& join : item.joins)
        if (join.constraint == vsql::JoinConstraintKind::Natural) return true;
    const auto nested = [](const vsql::RelationPtr& r) {
        const auto* n = r ? r->as<vsql::NestedJoin>() : nullptr;
        return n != nullptr && joins_naturally(n->item);
    };
    if (nested(item.relation)) return true;
    return std::any_of(item.joins.begin(), item.joins.end(), [&](const vsql::Join& j) { return nested(j.relation); });
}

Result<void> check_natural_joins(const vsql::Select& select) {
    for (const vsql::FromItem& item : select.from) {
        if (!joins_naturally(item)) continue;
        return make_err(unsupported("a NATURAL JOIN in a SELECT that a policy check carries a column into"));
    }
    return {};
}

// Whether a policy carried out of the relations counts rows (asked where a
// join pads them); one that did not compile is taken to.
std::function<bool()> carried_counts_rows(const DerivedPolicies& derived, const PolicyRegistry& registry) {
    return [&derived, &registry] {
        return std::any_of(derived.derived_policy_ids.begin(), derived.derived_policy_ids.end(), [&](std::uint64_t id) {
            const CompiledPolicy* policy =
                id < registry.compiled_policies.size() ? registry.compiled_policies[id].get() : nullptr;
            return policy == nullptr || policy->parsed_constraint == nullptr ||
                   constraint_counts_rows(*policy->parsed_constraint);
        });
    };
}

// The relations of the carrying SELECT that checks were carried through:
// the ones that hold the policies' rows.
std::function<bool(const vsql::Relation&)> carried_through(const DerivedPolicies& derived) {
    return [&derived](const vsql::Relation& relation) {
        return std::find(derived.reads.begin(), derived.reads.end(), &relation) != derived.reads.end();
    };
}

}  // namespace

// Of the carries a reader takes, those of checks of groups: the reads they
// go through and their ids (a check of rows reads no outer join's padding,
// and no grouping form).
void note_group_carry(DerivedPolicies& groups, const ReaderCarry& carry) {
    if (carry.verdicts) return;
    groups.derived_policy_ids.insert(carry.id);
    groups.reads.push_back(carry.relation);
}

// The reading SELECT's grouping and joins, as the checks it takes need them.
Result<void> check_reader(const vsql::Select& select, const DerivedPolicies& groups, const PolicyRegistry& registry,
                          bool aggregating, SqlDialect dialect) {
    if (aggregating)
        if (Result<void> ok = check_single_grouping(select); !ok) return ok;
    if (!groups.reads.empty())
        if (Result<void> ok = check_group_rows(select, carried_through(groups), carried_counts_rows(groups, registry),
                                               dialect);
            !ok)
            return ok;
    return check_natural_joins(select);
}

Result<std::optional<DerivedPolicies>> collect_derived_policies(const PolicyRegistry& registry,
                                                                        const vsql::Select& select,
                                                                        const AggregateRegistry& aggregates,
                                                                        const GeneratedRelationTest& generated,
                                                                        RewriteStatsSlot* stats, SqlDialect dialect,
                                                                        const NameKeySet* visible_ctes,
                                                                        bool carry_row_kills,
                                                                        const vsql::Query* result_query) {
    carry_row_kills = carry_row_kills && registry.kill_udf_policy_count > 0;
    // Only a constraint that calls a function can aggregate and be carried
    // (asked first: the count is at hand, the SELECT's aggregates are walked).
    if (registry.function_policy_count == 0 && !carry_row_kills) return std::optional<DerivedPolicies>();
    const bool aggregating = select_aggregates(select, aggregates);
    if (!aggregating && !carry_row_kills) return std::optional<DerivedPolicies>();
    NestedCtes nested;
    CarryWalk walk{registry, aggregates, generated, stats, nullptr, dialect, &nested};
    walk.visible_ctes = visible_ctes;
    walk.carry_row_kills = carry_row_kills;
    if (carry_row_kills) walk.result_query = result_query;
    Result<std::vector<ReaderCarry>> carries = reader_carries(walk, select, false, aggregating);
    if (!carries) return make_err(std::move(carries).error());
    if (carries.value().empty()) return std::optional<DerivedPolicies>();
    DerivedPolicies out;
    out.dialect = dialect;
    DerivedPolicies groups;
    for (ReaderCarry& carry : carries.value()) {
        note_group_carry(groups, carry);
        add_carry(out, std::move(carry), registry);
    }
    if (Result<void> ok = check_reader(select, groups, registry, aggregating, dialect); !ok)
        return make_err(std::move(ok).error());
    return std::optional<DerivedPolicies>(std::move(out));
}

Result<void> apply_deferred_derived_policies(vsql::Select& select, const DerivedPolicies& derived,
                                             const PolicyRegistry& registry, const AggregateRegistry& aggregates,
                                             const GeneratedRelationTest& generated, RewriteStatsSlot*,
                                             const CatalogIndex* catalog) {
    std::vector<ReadNames> reads = read_names(derived, aggregates, generated, nullptr);
    std::unordered_set<const vsql::Select*> widened;
    if (Result<void> ok = add_carried_columns(derived, registry, aggregates, catalog, nullptr, widened); !ok) return ok;
    return list_wildcards_over_widened(select, std::move(reads), widened);
}

Result<std::vector<CteReader>> carry_policies_out_of_ctes(vsql::Query& query, const PolicyRegistry& registry,
                                                          const AggregateRegistry& aggregates, SqlDialect dialect,
                                                          const GeneratedRelationTest& generated,
                                                          RewriteStatsSlot* stats, const CatalogIndex* catalog,
                                                          const vsql::Select* row_reader) {
    std::vector<CteReader> readers;
    if (registry.kill_udf_policy_count == 0) row_reader = nullptr;
    if (!query.with || query.with->recursive || (registry.function_policy_count == 0 && row_reader == nullptr))
        return readers;
    WithReads with_reads = find_with_reads(query, dialect);
    if (with_reads.ctes.empty()) return readers;
    CteReads& reads = with_reads.reads;
    const NameKeySet& unfollowed = with_reads.unfollowed;
    if (reads.empty()) return readers;
    SelectFinder selects;
    selects.traverse(static_cast<const vsql::Query&>(query));
    NestedCtes nested;
    CarryWalk walk{registry, aggregates, generated, stats, &reads, dialect, &nested};
    struct Found {
        const vsql::Select* reader;
        ReaderCarry carry;
        bool dropped = false;
    };
    std::vector<Found> found;
    for (const vsql::Select* select : selects.selects) {
        const bool aggregating = select_aggregates(*select, aggregates);
        walk.carry_row_kills = select == row_reader;
        walk.result_query = walk.carry_row_kills && query.body.get() == select ? &query : nullptr;
        if (!aggregating && !walk.carry_row_kills) continue;
        // A reader whose own query has a WITH nested in this one reads
        // this WITH's CTEs through those of its own as well.
        if (const auto owner = selects.with_owners.find(select);
            owner != selects.with_owners.end() && owner->second != &query)
            note_nested_with(&nested, *owner->second, dialect);
        Result<std::vector<ReaderCarry>> carries = reader_carries(walk, *select, true, aggregating);
        if (!carries) return make_err(std::move(carries).error());
        for (ReaderCarry& carry : carries.value()) found.push_back(Found{select, std::move(carry)});
    }
    if (found.empty()) return readers;
    // A CTE hands a policy on only where every read of it does: a read that
    // does not keeps the policy in the CTE, and every path through it keeps
    // it where its table is read. Dropping one path may leave another CTE
    // with a read that no longer carries: repeated until none changes.
    std::unordered_map<const vsql::Cte*, std::vector<const vsql::NamedTable*>> reads_of;
    for (const auto& [read, cte] : reads) reads_of[cte].push_back(read);
    for (bool changed = true; changed;) {
        changed = false;
        std::unordered_map<const vsql::NamedTable*, PolicyIdSet64> carried_by;
        for (const Found& f : found)
            if (!f.dropped)
                for (const vsql::NamedTable* read : f.carry.carry.cte_reads) carried_by[read].insert(f.carry.id);
        for (Found& f : found) {
            if (f.dropped) continue;
            for (const vsql::NamedTable* read : f.carry.carry.cte_reads) {
                const vsql::Cte* cte = reads.at(read);
                bool every = !unfollowed.contains(cte_name_key(cte->name, dialect));
                for (const vsql::NamedTable* other : reads_of[cte]) every = every && carried_by[other].contains(f.carry.id);
                if (every) continue;
                f.dropped = true;
                changed = true;
                break;
            }
        }
    }
    std::vector<DerivedPolicies> groups;
    for (Found& f : found) {
        if (f.dropped) continue;
        auto at = std::find_if(readers.begin(), readers.end(), [&](const CteReader& r) { return r.reader == f.reader; });
        if (at == readers.end()) {
            readers.push_back(CteReader{f.reader, {}});
            groups.emplace_back();
            at = std::prev(readers.end());
        }
        at->derived.dialect = dialect;
        note_group_carry(groups[static_cast<std::size_t>(at - readers.begin())], f.carry);
        add_carry(at->derived, std::move(f.carry), registry);
    }
    for (std::size_t i = 0; i < readers.size(); ++i)
        if (Result<void> ok = check_reader(*readers[i].reader, groups[i], registry,
                                           select_aggregates(*readers[i].reader, aggregates), dialect);
            !ok)
            return make_err(std::move(ok).error());
    // The names each reader asked for of its relations, before any of them
    // is widened by any reader.
    std::vector<std::vector<ReadNames>> asked;
    for (const CteReader& reader : readers) asked.push_back(read_names(reader.derived, aggregates, generated, &reads));
    std::unordered_set<const vsql::Select*> widened;
    for (const CteReader& reader : readers)
        if (Result<void> ok = add_carried_columns(reader.derived, registry, aggregates, catalog, &reads, widened); !ok)
            return make_err(std::move(ok).error());
    for (std::size_t i = 0; i < readers.size(); ++i)
        if (Result<void> ok = list_wildcards_over_widened(mutable_select(readers[i].reader), std::move(asked[i]), widened);
            !ok)
            return make_err(std::move(ok).error());
    return readers;
}

void fold_derived_predicates(vsql::Select& select, const DerivedPolicies& derived) {
    for (const vsql::ExprPtr& predicate : derived.derived_predicates) {
        select.having = select.having ? and_expr(std::move(select.having), vsql::clone(*predicate))
                                      : vsql::clone(*predicate);
    }
}

const PolicyIdSet64& carried_policy_ids_for(const DerivedPolicies& derived, const vsql::Select& body) {
    for (const CarriedPolicies& c : derived.carried)
        if (c.derived_body == &body) return c.policy_ids;
    return empty_ids();
}

}  // namespace quorvel
