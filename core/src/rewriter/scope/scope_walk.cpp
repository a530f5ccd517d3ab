#include "rewriter/scope/scope_walk.h"

#include <algorithm>
#include <chrono>
#include <optional>
#include <unordered_set>
#include <utility>
#include <vector>

#include "catalog/scope_analysis.h"
#include "planner/branch_planner.h"
#include "planner/planner.h"
#include "registry/policy_registry.h"
#include "registry/policy_spans.h"
#include "rewriter/actions/resolution.h"
#include "rewriter/predicates/order_by_rebinding.h"
#include "rewriter/scope/scope_plan_application.h"
#include "rewriter/scope/scope_planning.h"
#include "rewriter/policy_inputs/insert_output_policies.h"
#include "source_sets/scope_hooks.h"
#include "sql/builders.h"
#include "sql/relation_names.h"
#include "sql/statement_analysis.h"
#include "sql/tree_names.h"
#include "sql/walk_rules.h"
#include "vsql/visitor.h"

namespace quorvel {

namespace {

// What a SELECT's steps before its nested queries leave for the steps after.
struct SelectFrame {
    ScopePolicyIds exists_handled;
    std::vector<InSemijoinFilter> filters;
    std::optional<DerivedPolicies> derived;
    // The SELECT's rows are grouped, by itself or by a SELECT above.
    bool feeds_groups = false;
    // The call that keeps this SELECT, or a body between it and the SELECT
    // that groups its rows again, from handing them on one by one.
    std::string regrouped_call;
};

const std::optional<vsql::With>* statement_with(const vsql::Statement* statement) {
    if (statement == nullptr) return nullptr;
    if (const auto* insert = statement->as<vsql::Insert>()) return &insert->with;
    if (const auto* update = statement->as<vsql::Update>()) return &update->with;
    if (const auto* del = statement->as<vsql::Delete>()) return &del->with;
    if (const auto* merge = statement->as<vsql::Merge>()) return &merge->with;
    return nullptr;
}

// TABLE t reads the whole of t, as SELECT * FROM t does: where a policy
// names t it becomes that SELECT, a scope like any other. The sides of a set
// operation are turned before the operation's own steps see them.
void select_policed_table_bodies(const PolicyRegistry& registry, vsql::QueryBodyPtr& body) {
    const auto turn = [&](vsql::QueryBodyPtr& slot) {
        const auto* table = slot ? slot->as<vsql::TableBody>() : nullptr;
        if (table == nullptr) return;
        NameKeySet tables;
        insert_relation_name(tables, table->name);
        const auto sets = lookup_candidate_policy_sets(registry, tables, std::nullopt, true);
        PolicyIdMerge merge = policy_id_cursor(sets, registry.compiled_policies);
        if (!merge_active_policy_ids(merge)) return;
        auto read = std::make_unique<vsql::NamedTable>();
        read->name = table->name;
        slot = select_star_from(std::move(read), nullptr);
    };
    vsql::QueryBodyPtr* at = &body;
    while (*at && (*at)->kind == vsql::BodyKind::SetOperation) {
        auto& operation = static_cast<vsql::SetOperation&>(**at);
        turn(operation.right);
        at = &operation.left;
    }
    turn(*at);
}

// Whether a query inside another query or a statement sorts its rows, with
// no LIMIT, OFFSET or FETCH, by what its SELECT does not return: a KILL wrap
// returns only those outputs, so the sort could not follow it. Its KILL
// checks go where its tables are read instead, and the sort stays.
bool sorts_apart_from_a_wrap(const vsql::Query& query, int depth) {
    if (depth <= 1 || !query.order_by || query.limit || query.offset || query.fetch || query.limit_by) return false;
    const auto* select = query.body->as<vsql::Select>();
    return select != nullptr && !rebind_order_by_to_outputs(*query.order_by, *select);
}

// Which CTEs of a WITH hand their rows to a SELECT that groups them again:
// a read of the CTE (by its one-part name, in any query of the walked tree)
// in the FROM of a SELECT that aggregates, or of one whose rows reach such a
// SELECT, through derived tables and parenthesised queries, the main part of
// the query that has the WITH (when its own rows are regrouped) or another
// CTE that is, of this WITH or of a WITH nested anywhere in the tree. A name
// that a nested WITH also defines counts as a read of both CTEs: the answer
// may say regrouped where it is not, never the reverse.
//
// One walk of the tree: each query's state is known outright (regrouped or
// not) or is that of the CTE whose body it is in; a read of a CTE in a body
// whose state is another CTE's is an edge between the two, and the regrouped
// CTEs are those reached from the reads known outright.
class CteRegrouping : public vsql::Visitor<CteRegrouping, EveryQuery> {
public:
    CteRegrouping(const vsql::With& with, const vsql::Query* owner, bool owner_regrouped,
                  const AggregateRegistry& aggregates, SqlDialect dialect)
        : with_(with), owner_(owner), owner_regrouped_(owner_regrouped), aggregates_(aggregates) {
        for (std::size_t i = 0; i < with.ctes.size(); ++i) by_name_[cte_name_key(with.ctes[i].name, dialect)].push_back(i);
        dialect_ = dialect;
    }

    // By the CTE's query: whether its rows are regrouped, over the reads in
    // `root` (the query or statement the WITH begins).
    template <class Root>
    std::unordered_map<const vsql::Query*, bool> find(const Root& root) {
        const std::size_t count = with_.ctes.size();
        regrouped_.assign(count, false);
        edges_.assign(count, {});
        traverse(root);
        std::vector<std::size_t> todo;
        for (std::size_t i = 0; i < regrouped_.size(); ++i)
            if (regrouped_[i]) todo.push_back(i);
        while (!todo.empty()) {
            const std::size_t from = todo.back();
            todo.pop_back();
            for (const std::size_t to : edges_[from]) {
                if (regrouped_[to]) continue;
                regrouped_[to] = true;
                todo.push_back(to);
            }
        }
        std::unordered_map<const vsql::Query*, bool> out;
        for (std::size_t i = 0; i < count; ++i) out[with_.ctes[i].query.get()] = regrouped_[i];
        return out;
    }

    vsql::Walk enter_query(const vsql::Query& query) {
        const auto found = pending_.find(&query);
        queries_.push_back(&query == owner_ ? (owner_regrouped_ ? kRegrouped : kNot)
                                            : found != pending_.end() ? found->second : kNot);
        return vsql::Walk::Continue;
    }
    void leave_query(const vsql::Query&) { queries_.pop_back(); }
    // A CTE of a nested WITH is a state of its own too: a CTE of this WITH
    // that it reads hands its rows on to whatever regroups the nested one's.
    vsql::Walk visit_cte(const vsql::Cte& cte) {
        for (std::size_t i = 0; i < with_.ctes.size(); ++i) {
            if (&with_.ctes[i] != &cte) continue;
            pending_[cte.query.get()] = static_cast<int>(i);
            return vsql::Walk::Continue;
        }
        const std::size_t nested = regrouped_.size();
        regrouped_.push_back(false);
        edges_.emplace_back();
        by_name_[cte_name_key(cte.name, dialect_)].push_back(nested);
        pending_[cte.query.get()] = static_cast<int>(nested);
        return vsql::Walk::Continue;
    }
    vsql::Walk enter_body(const vsql::QueryBody& body) {
        const int state = queries_.empty() ? kNot : queries_.back();
        if (const auto* nested = body.as<vsql::NestedQuery>()) pending_[nested->query.get()] = state;
        // TABLE c hands on the CTE's rows as the query's own.
        if (const auto* table = body.as<vsql::TableBody>(); table != nullptr && table->name.parts.size() == 1)
            note_read(table->name.parts.front(), state);
        if (const auto* select = body.as<vsql::Select>())
            selects_.push_back(select_aggregates(*select, RegistryAggregateTest(aggregates_)) ? kRegrouped : state);
        return vsql::Walk::Continue;
    }
    void leave_body(const vsql::QueryBody& body) {
        if (body.is<vsql::Select>() && !selects_.empty()) selects_.pop_back();
    }
    vsql::Walk enter_relation(const vsql::Relation& relation) {
        const int feeds = selects_.empty() ? kNot : selects_.back();
        if (const auto* derived = relation.as<vsql::DerivedTable>()) pending_[derived->subquery.get()] = feeds;
        const auto* table = relation.as<vsql::NamedTable>();
        if (feeds == kNot || table == nullptr || table->has_args || table->name.parts.size() != 1)
            return vsql::Walk::Continue;
        note_read(table->name.parts.front(), feeds);
        return vsql::Walk::Continue;
    }

private:
    // A read of the name by a query or SELECT of state `feeds`.
    void note_read(const vsql::Ident& name, int feeds) {
        if (feeds == kNot) return;
        const auto found = by_name_.find(cte_name_key(name, dialect_));
        if (found == by_name_.end()) return;
        for (const std::size_t i : found->second) {
            if (feeds == kRegrouped) regrouped_[i] = true;
            else edges_[static_cast<std::size_t>(feeds)].push_back(i);
        }
    }

    // A query's state: not regrouped, regrouped, or (0, 1, ...) that of
    // the CTE of that index.
    static constexpr int kNot = -2;
    static constexpr int kRegrouped = -1;

    const vsql::With& with_;
    const vsql::Query* owner_;
    bool owner_regrouped_;
    const AggregateRegistry& aggregates_;
    SqlDialect dialect_ = SqlDialect::DuckDb;
    NameKeyMap<std::vector<std::size_t>> by_name_;
    std::vector<bool> regrouped_;
    std::vector<std::vector<std::size_t>> edges_;
    std::vector<int> queries_;
    std::vector<int> selects_;
    std::unordered_map<const vsql::Query*, int> pending_;
};

// Whether a query's rows are grouped again above, and the relation they
// reach that SELECT through, as a refusal names it.
struct Regrouping {
    bool regrouped = false;
    std::string through;
    std::string call;  // as SelectFrame::regrouped_call
};

std::string cte_words(const vsql::With& with, const vsql::Query* body) {
    for (const vsql::Cte& cte : with.ctes)
        if (cte.query.get() == body) return relation_named(true, cte.name.value);
    return {};
}

class ScopeWalk : public vsql::MutatingVisitor<ScopeWalk, EveryQuery> {
public:
    ScopeWalk(const Planner& planner, RewriteContext& context, ScopeWalkRecord& record)
        : planner_(planner), context_(context), record_(record) {}

    vsql::Walk enter_query(vsql::QueryPtr& query) {
        if (!query) return vsql::Walk::Continue;
        // A query below the main SELECT of an INSERT's source is walked as
        // nested, until it is left.
        markers_.push_back(context_.cte_name);
        ++context_.query_depth;
        queries_.push_back(query.get());
        subquery_marks_.push_back(context_.in_expression_subquery);
        context_.in_expression_subquery =
            context_.query_depth > 1 &&
            std::find(from_queries_.begin(), from_queries_.end(), query.get()) == from_queries_.end();
        // Whether the query's rows are grouped again above: as found for it
        // by the SELECT or WITH that reads it; an expression's subquery's
        // are not. The first query of a walk started inside another's (the
        // limit-first rewrite's) keeps what the walk around it found.
        {
            const auto found = regrouped_queries_.find(query.get());
            const bool first = regrouped_marks_.empty();
            regrouped_marks_.push_back(
                Regrouping{context_.rows_regrouped, context_.regrouped_through, context_.regrouped_call});
            if (!first || found != regrouped_queries_.end())
                context_.rows_regrouped = found != regrouped_queries_.end() && found->second.regrouped;
            if (found != regrouped_queries_.end() && !found->second.through.empty())
                context_.regrouped_through = found->second.through;
            if (found != regrouped_queries_.end()) context_.regrouped_call = found->second.call;
        }
        if (output_source() != nullptr && query.get() != output_source() &&
            context_.cte_name.state == CtePosition::State::TopLevel) {
            context_.cte_name = CtePosition{CtePosition::State::Nested, {}};
        }
        if (failure_) return vsql::Walk::Continue;
        select_policed_table_bodies(planner_.registry, query->body);
        push_cte_level(query->with ? &*query->with : nullptr);
        // (The limit-first rewrite reads the CTE names around the query only
        // where the query has a row limit.)
        const bool limited = query->limit || query->offset || query->fetch;
        NameKeySet enclosing = limited ? visible_cte_names() : NameKeySet();
        NameKeySet own;
        if (limited) {
            own = context_.enclosing_own_ctes;
            for (const OwnCte& cte : own_ctes_) own.insert(cte.name);
            swap_enclosing(enclosing);
            std::swap(own, context_.enclosing_own_ctes);
        }
        Result<LimitFirst> limit = rewrite_limit_first_in_place(planner_, query, context_);
        if (limited) {
            swap_enclosing(enclosing);
            std::swap(own, context_.enclosing_own_ctes);
        }
        if (!limit) return fail(std::move(limit).error());
        if (limit.value().kill_checks_at_reads && query->body && query->body->is<vsql::Select>())
            kill_checks_at_reads_.insert(query->body->as<vsql::Select>());
        else if (limit.value().outcome != LimitFirstOutcome::Replaced && query && query->body &&
                 query->body->is<vsql::Select>() && sorts_apart_from_a_wrap(*query, context_.query_depth))
            kill_checks_at_reads_.insert(query->body->as<vsql::Select>());
        if (limit.value().outcome == LimitFirstOutcome::Replaced) {
            record_.applied_policy_ids.insert(limit.value().enforced.begin(), limit.value().enforced.end());
            query = std::move(limit.value().replacement);
            finish_query(*query);
            return vsql::Walk::Replaced;
        }
        // Before the CTEs are walked: the checks carried out of them leave
        // their bodies and wait for the SELECTs that read them.
        if (query->with) {
            RewriteStatsSlot* const parse_stats = context_.collect_stats ? &planner_.stats : nullptr;
            const auto* own_select = query->body ? query->body->as<vsql::Select>() : nullptr;
            Result<std::vector<CteCarriedChecks>> carried = carry_policies_out_of_ctes(
                planner_, *query, context_.dialect, parse_stats,
                own_select != nullptr && forms_the_result(*own_select) ? own_select : nullptr);
            if (!carried) return fail(std::move(carried).error());
            for (CteCarriedChecks& reader : carried.value()) {
                record_carried_policies(context_, reader.derived);
                cte_checks_.push_back(PendingChecks{reader.reader, query.get(), std::move(reader.derived)});
            }
            if (tracks_regrouping()) {
                CteRegrouping regrouping(*query->with, query.get(), context_.rows_regrouped,
                                         context_.aggregate_registry, context_.dialect);
                for (const auto& [cte_query, regrouped] : regrouping.find(static_cast<const vsql::Query&>(*query)))
                    regrouped_queries_[cte_query] = Regrouping{regrouped, cte_words(*query->with, cte_query), {}};
            }
        }
        return vsql::Walk::Continue;
    }

    // WITH before INSERT, UPDATE, DELETE or MERGE: its CTEs are visible to
    // the whole statement.
    vsql::Walk enter_statement(vsql::StatementPtr& statement) {
        const std::optional<vsql::With>* with = statement_with(statement.get());
        push_cte_level(with && *with ? &**with : nullptr);
        if (with && *with && statement && tracks_regrouping()) {
            CteRegrouping regrouping(**with, nullptr, false, context_.aggregate_registry, context_.dialect);
            for (const auto& [cte_query, regrouped] : regrouping.find(static_cast<const vsql::Statement&>(*statement)))
                regrouped_queries_[cte_query] = Regrouping{regrouped, cte_words(**with, cte_query), {}};
        }
        return vsql::Walk::Continue;
    }
    void leave_statement(vsql::StatementPtr&) { pop_cte_level(); }

    // A data-modifying CTE changes tables while the statement reads them; its
    // reads cannot be filtered where they happen, so it is refused.
    vsql::Walk visit_cte(vsql::Place<vsql::Cte> cte) {
        if (failure_) return vsql::Walk::Continue;
        if (cte->statement) return fail(data_modifying_cte_refusal());
        from_queries_.push_back(cte->query.get());
        scope_cte_body(cte);
        // The CTEs of an INSERT's source query: the queries inside one are
        // walked under its name.
        if (const vsql::Query* source = output_source(); source && source->with && cte.list == &source->with->ctes) {
            context_.cte_name = CtePosition::named(cte->name.value);
        }
        return vsql::Walk::Continue;
    }

    void leave_query(vsql::QueryPtr& query) {
        // A reader that never took the checks carried out of this query's
        // CTEs (the walk rewrote it apart) would leave them unenforced.
        for (const PendingChecks& pending : cte_checks_) {
            if (pending.owner != query.get() || failure_) continue;
            failure_.emplace(unsupported_statement_error(
                "a policy check carried out of a CTE found no place in the statement; it is refused"));
        }
        std::erase_if(cte_checks_, [&](const PendingChecks& pending) { return pending.owner == query.get(); });
        pop_cte_level();
        leave_cte_body(query.get());
        if (query && !markers_.empty()) {
            context_.cte_name = markers_.back();
            markers_.pop_back();
            context_.in_expression_subquery = subquery_marks_.back();
            subquery_marks_.pop_back();
            context_.rows_regrouped = regrouped_marks_.back().regrouped;
            context_.regrouped_through = std::move(regrouped_marks_.back().through);
            context_.regrouped_call = std::move(regrouped_marks_.back().call);
            regrouped_marks_.pop_back();
            --context_.query_depth;
            queries_.pop_back();
        }
        if (failure_ || !query) return;
        if (Result<void> ok = rebind_order_by_after_kill_wrap(*query, context_); !ok) {
            failure_.emplace(std::move(ok).error());
            return;
        }
        finish_query(*query);
    }

    vsql::Walk enter_relation(vsql::RelationPtr& slot) {
        if (slot && record_.generated.contains(slot.get())) return vsql::Walk::Skip;
        if (const auto* derived = slot ? slot->as<vsql::DerivedTable>() : nullptr) {
            from_queries_.push_back(derived->subquery.get());
            if (tracks_regrouping())
                regrouped_queries_[derived->subquery.get()] =
                    Regrouping{!frames_.empty() && frames_.back().feeds_groups,
                               relation_named(false, derived->alias ? std::string_view(derived->alias->name.value)
                                                                    : std::string_view()),
                               frames_.empty() ? std::string() : frames_.back().regrouped_call};
        }
        if (const auto* pivot = slot ? slot->as<vsql::PivotTable>() : nullptr) {
            if (Result<void> ok = check_pivot_source(pivot->source.get()); !ok) return fail(std::move(ok).error());
        }
        if (const auto* table = slot ? slot->as<vsql::NamedTable>() : nullptr) {
            const bool cte = table->name.parts.size() == 1 && any_cte_visible() &&
                             reads_cte(table->name, visible_cte_names(), context_.dialect);
            insert_relation_name(cte ? record_.cte_reads : record_.table_reads, table->name);
        }
        return vsql::Walk::Continue;
    }

    vsql::Walk enter_body(vsql::QueryBodyPtr& body) {
        enter_source_branch(body);
        enter_recursive_term(body);
        if (failure_ || !body) return vsql::Walk::Continue;
        // The left side of a set operation just entered was turned with the
        // rest of its chain: turning each link's chain again would cost the
        // square of the chain's length.
        const bool turned = body.get() == turned_left_;
        turned_left_ = nullptr;
        if (!turned) select_policed_table_bodies(planner_.registry, body);
        if (body->kind == vsql::BodyKind::SetOperation) {
            const vsql::Walk walk = enter_set_operation(body);
            // Left is walked next, with nothing between.
            if (walk == vsql::Walk::Continue) turned_left_ = static_cast<vsql::SetOperation&>(*body).left.get();
            return walk;
        }
        if (auto* pivot = body->as<vsql::PivotBody>()) {
            if (Result<void> ok = check_pivot_source(pivot->source.get()); !ok) return fail(std::move(ok).error());
            return read_through_select(pivot->source);
        }
        if (auto* unpivot = body->as<vsql::UnpivotBody>()) return read_through_select(unpivot->source);
        if (const auto* nested = body->as<vsql::NestedQuery>(); nested != nullptr && tracks_regrouping())
            regrouped_queries_[nested->query.get()] =
                Regrouping{context_.rows_regrouped, context_.regrouped_through, context_.regrouped_call};
        const vsql::Query* source = output_source();
        if (source != nullptr && &body == &source->body) context_.cte_name = CtePosition::top_level();
        if (body->kind != vsql::BodyKind::Select) return vsql::Walk::Continue;
        auto& select = static_cast<vsql::Select&>(*body);
        // The SELECT's nodes as the walk finds it, before any rewrite of it.
        if (context_.collect_stats) add_rewrite_ast_nodes(planner_.stats, count_select_ast_nodes(select));
        SelectFrame frame;
        // The EXISTS and IN rewrites read a subquery's tables by name: where a
        // CTE in scope is named like a policed table they decline, and the
        // subquery's own scope applies its policies.
        if (!cte_shadows_policed_table()) {
            const vsql::Query* owner = !queries_.empty() && &queries_.back()->body == &body ? queries_.back() : nullptr;
            Result<EnforcedPolicyIds> exists = rewrite_exists_subqueries(planner_, select, record_.generated, context_.spelled, owner);
            if (!exists) return fail(std::move(exists).error());
            for (const auto id : exists.value()) frame.exists_handled.insert(id);
            count_rows_of_killed_exists(planner_, select, context_.dialect);
            Result<InRewrite> in = rewrite_in_subqueries(planner_, select, context_.spelled);
            if (!in) return fail(std::move(in).error());
            for (const auto id : in.value().enforced) frame.exists_handled.insert(id);
            record_.made_partners.insert(in.value().made.begin(), in.value().made.end());
            frame.filters = std::move(in.value().filters);
        }
        RewriteStatsSlot* const parse_stats = context_.collect_stats ? &planner_.stats : nullptr;
        const bool own_body = !queries_.empty() && &queries_.back()->body == &body;
        Result<std::optional<DerivedPolicies>> derived =
            collect_derived_policies(planner_, select, planner_.aggregate_registry, parse_stats, context_.dialect,
                                     record_.made_partners, any_cte_visible() ? &visible_cte_names() : nullptr,
                                     own_body && forms_the_result(select), own_body ? queries_.back() : nullptr);
        if (!derived) return fail(std::move(derived).error());
        if (derived.value()) {
            if (Result<void> ok = apply_deferred_derived_policies(select, *derived.value(), planner_,
                                                                  planner_.aggregate_registry, parse_stats,
                                                                  record_.made_partners);
                !ok) {
                return fail(std::move(ok).error());
            }
            // The carried ids reach the planning of this SELECT and of the
            // bodies of the derived tables they were carried through, and no
            // other scope walked later.
            record_carried_policies(context_, *derived.value());
            frame.derived = std::move(derived).value();
        }
        for (auto pending = cte_checks_.begin(); pending != cte_checks_.end(); ++pending) {
            if (pending->reader != &select) continue;
            if (!frame.derived) frame.derived.emplace();
            merge_derived_policies(*frame.derived, std::move(pending->derived));
            cte_checks_.erase(pending);
            break;
        }
        // The aggregation CTE's own SELECT computes the output policies'
        // terms (not a query nested inside it).
        if (source != nullptr && &body == aggregation_cte_body(*source)) {
            if (Result<void> ok = rewrite_insert_select_output_policies(
                    select, clone_insert_output_state(*context_.insert_output), planner_, planner_.aggregate_registry);
                !ok) {
                return fail(std::move(ok).error());
            }
            record_.output_terms_added = true;
        }
        const bool aggregates = select_aggregates(select, RegistryAggregateTest(context_.aggregate_registry));
        frame.feeds_groups = tracks_regrouping() && (context_.rows_regrouped || aggregates);
        if (frame.feeds_groups && context_.rows_regrouped && !aggregates) {
            if (!queries_.empty() && queries_.back()->body.get() == &select)
                frame.regrouped_call = row_repeating_call(*queries_.back(), select, context_.dialect);
            if (frame.regrouped_call.empty()) frame.regrouped_call = context_.regrouped_call;
        }
        frames_.push_back(std::move(frame));
        return vsql::Walk::Continue;
    }

    void leave_body(vsql::QueryBodyPtr& body) {
        // A recursive term is planned while its own CTE is still visible
        // there: it reads the CTE, not the table.
        rewrite_left_body(body);
        leave_recursive_term(body);
        source_bodies_.pop_back();
    }

    void rewrite_left_body(vsql::QueryBodyPtr& body) {
        if (!body || body->kind != vsql::BodyKind::Select || frames_.empty()) return;
        SelectFrame frame = std::move(frames_.back());
        frames_.pop_back();
        if (failure_) return;
        if (Result<void> ok = rewrite_scope(static_cast<vsql::Select&>(*body), std::move(frame)); !ok) {
            failure_.emplace(std::move(ok).error());
        }
    }

    std::optional<RewriteError>& failure() { return failure_; }

private:
    // Each body entered, with its branch of an INSERT's source, carried down
    // from the body around it (the branch of a SELECT is asked for once its
    // nested queries are walked, while the tree above has been rewritten
    // in part: a search from the source's top for each would cost the square
    // of a deep set operation's size).
    void enter_source_branch(const vsql::QueryBodyPtr& slot) {
        SourceBranch branch = SourceBranch::Absent;
        if (const vsql::Query* source = context_.insert_source; source != nullptr && slot) {
            if (&slot == &source->body) {
                branch = SourceBranch::Written;
            } else if (!source_bodies_.empty()) {
                const auto& [parent, parent_branch] = source_bodies_.back();
                if (*parent) branch = source_branch_below(**parent, parent_branch, slot);
            } else {
                // A body with none around it in this walk: a CTE of the
                // statement, or the first of a walk started inside another's
                // (the limit-first rewrite's).
                branch = source_branch_of(*source, *slot);
            }
        }
        source_bodies_.push_back(EnteredBody{&slot, branch});
    }

    // A PIVOT or UNPIVOT statement reads its source outside any SELECT; the
    // source is read through (SELECT * FROM source WHERE true) AS source,
    // whose SELECT the walk then enters and plans like any other.
    vsql::Walk read_through_select(vsql::RelationPtr& source) {
        if (!source || source->kind != vsql::RelationKind::Named) return vsql::Walk::Continue;
        auto& table = static_cast<vsql::NamedTable&>(*source);
        if (table.name.parts.empty()) return vsql::Walk::Continue;
        vsql::Ident alias = table.alias ? table.alias->name : table.name.parts.back();
        alias.pos = {};
        source = filtered_derived_table(std::move(source), bool_literal(true), std::move(alias));
        return vsql::Walk::Continue;
    }

    const vsql::Query* output_source() const {
        return context_.insert_output ? context_.insert_source : nullptr;
    }

    // The body slot of the CTE the INSERT's output plan computes its terms
    // in: the first of its name, as the plan chose it.
    static const vsql::QueryBodyPtr* aggregation_cte_body_of(const vsql::Query& source, const std::string& name) {
        if (!source.with) return nullptr;
        for (const vsql::Cte& cte : source.with->ctes)
            if (cte.name.value == name) return cte.query ? &cte.query->body : nullptr;
        return nullptr;
    }
    const vsql::QueryBodyPtr* aggregation_cte_body(const vsql::Query& source) const {
        return aggregation_cte_body_of(source, context_.insert_output->output_cte_name);
    }

    vsql::Walk fail(RewriteError error) {
        failure_.emplace(std::move(error));
        return vsql::Walk::Stop;
    }

    void finish_query(vsql::Query& query) {
        // An INSERT's RELATION UDF actions are carried out over its source
        // query once the walk is done.
        if (context_.sink_table && !context_.in_write_queries) return;
        if (Result<void> ok = resolve_relation_udfs(planner_, query, context_); !ok) failure_.emplace(std::move(ok).error());
    }

    // A set operation whose sides a policy spans is rewritten side by side
    // under the split policies, or refused.
    vsql::Walk enter_set_operation(vsql::QueryBodyPtr& body) {
        auto& op = static_cast<vsql::SetOperation&>(*body);
        if (!op.left || !op.right || !policy_spans_set_operation(planner_.registry, *op.left, *op.right)) {
            return vsql::Walk::Continue;
        }
        Result<std::optional<SideBranchPolicies>> split = split_by_source_sets(planner_, *op.left, *op.right);
        if (!split) return fail(std::move(split).error());
        if (!split.value()) {
            if (op.op == vsql::SetOperator::Except) {
                return fail(not_supported_yet(ErrorKind::UnsupportedPolicyCombination,
                                              "an EXCEPT whose sides a policy spans"));
            }
            return vsql::Walk::Continue;
        }
        std::vector<AppliedBranch> sides;
        for (auto [side, policies] : {std::pair{&op.left, &split.value()->left}, std::pair{&op.right, &split.value()->right}}) {
            Result<AppliedBranch> applied = rewrite_side(*side, std::move(*policies));
            if (!applied) return fail(std::move(applied).error());
            sides.push_back(std::move(applied).value());
        }
        // A policy divided between the sides counts as enforced only when
        // each side enforced its part.
        for (const auto id : host_policies_enforced(sides)) record_.applied_policy_ids.insert(id);
        return vsql::Walk::Skip;
    }

    Result<AppliedBranch> rewrite_side(vsql::QueryBodyPtr& side, BranchPolicies policies) {
        AppliedBranch applied{branch_host_ids(policies), {}};
        Result<Planner> branch = branch_planner(planner_, std::move(policies), clone_catalog(planner_.catalog));
        if (!branch) return make_err(std::move(branch).error());
        ScopeWalkRecord inner;
        // The output plan names host policies; the branch planner's ids are
        // its own, so the side is walked without the plan (the plan's CTE
        // and main SELECT are plain SELECTs, never a side).
        std::optional<InsertOutputState> plan = std::move(context_.insert_output);
        context_.insert_output.reset();
        ScopeWalk walk(branch.value(), context_, inner);
        walk.source_bodies_.push_back(source_bodies_.back());
        walk.traverse_body(side);
        context_.insert_output = std::move(plan);
        if (walk.failure()) return make_err(std::move(*walk.failure()));
        record_.generated.merge(inner.generated);
        record_.made_partners.merge(inner.made_partners);
        // The branch's ids name its own registry's policies, never the host's.
        applied.applied = std::move(inner.applied_policy_ids);
        return applied;
    }

    // A PIVOT groups its source's rows by the pivoted values and the columns
    // it keeps, and aggregates each group into a cell: a policy over
    // aggregates would be judged where the table is read, row by row, not
    // over those groups. Refused when the source reads such a policy's table
    // anywhere: directly, in its subqueries or through the CTEs it names.
    Result<void> check_pivot_source(const vsql::Relation* source) const {
        if (source == nullptr || failure_) return {};
        struct Reads : vsql::Visitor<Reads, EveryQuery> {
            std::vector<const vsql::NamedTable*> tables;
            vsql::Walk visit_named_table(const vsql::NamedTable& table) {
                if (!table.has_args && !table.name.parts.empty()) tables.push_back(&table);
                return vsql::Walk::Continue;
            }
        };
        Reads reads;
        reads.traverse(*source);
        NameKeySet seen;
        for (std::size_t i = 0; i < reads.tables.size(); ++i) {
            const vsql::ObjectName& name = reads.tables[i]->name;
            const NameKey key = relation_name_of(name);
            if (!seen.insert(key).second) continue;
            NameKeySet one;
            one.insert(key);
            for (const std::uint64_t id : candidate_policies_for_tables(planner_.registry, one)) {
                const CompiledPolicy& policy = *planner_.registry.compiled_policies[id];
                if (!policy.active || policy.aggregate_analysis.aggregate_count == 0) continue;
                return make_err(not_supported_yet(ErrorKind::UnsupportedStatement,
                                                  "a PIVOT over a table that a policy over aggregates covers ('" +
                                                      object_name_text(name) +
                                                      "'), whose groups the policy would not judge"));
            }
            // A CTE of that name: the tables its query reads are read too.
            if (name.parts.size() != 1) continue;
            for (const CteLevel& level : cte_levels_) {
                if (level.with == nullptr) continue;
                for (const vsql::Cte& cte : level.with->ctes) {
                    if (cte.query && cte_name_key(cte.name, context_.dialect) == cte_name_key(name.parts.front(),
                                                                                              context_.dialect))
                        reads.traverse(*cte.query);
                }
            }
        }
        return {};
    }

    // Only a policy over aggregates asks whether rows are grouped again.
    bool tracks_regrouping() const { return planner_.registry.function_policy_count > 0; }

    bool cte_shadows_policed_table() const {
        visible_cte_names();
        return visible_.policed;
    }

    bool any_cte_visible() const { return !visible_cte_names().empty(); }

    // The CTE names visible where the walk is, kept from one call to the
    // next: where the one change is that the body of the next CTE of the
    // innermost WITH sees one CTE more (a chain of CTEs, walked in order),
    // the names are added to those kept, so that a WITH of N CTEs costs N
    // names, not N times N.
    const NameKeySet& visible_cte_names() const {
        VisibleState now = visible_state();
        if (visible_.valid && grows_by_prefix(visible_.state, now)) {
            const CteLevel& level = cte_levels_[now.levels.back().index];
            NameKeySet added;
            for (std::size_t i = visible_.state.levels.back().prefix; i < now.levels.back().prefix; ++i)
                if (level.keys[i]) added.insert(*level.keys[i]);
            note_policed(added);
            visible_.names.insert(added.begin(), added.end());
            visible_.state = std::move(now);
            return visible_.names;
        }
        if (visible_.valid && visible_.state == now) return visible_.names;
        NameKeySet all = context_.enclosing_cte_names;
        for (const LevelState& seen : now.levels) {
            const CteLevel& level = cte_levels_[seen.index];
            switch (level.mode) {
                case LevelMode::All: all.insert(level.all.begin(), level.all.end()); break;
                case LevelMode::AllBut:
                    for (const NameKey& name : level.all)
                        if (name != level.excluded) all.insert(name);
                    break;
                case LevelMode::Prefix:
                    for (std::size_t i = 0; i < level.prefix; ++i)
                        if (level.keys[i]) all.insert(*level.keys[i]);
                    break;
            }
        }
        for (const RecursiveTerm& term : recursive_terms_)
            if (term.entered) all.insert(term.name);
        visible_.names = std::move(all);
        visible_.policed = false;
        note_policed(visible_.names);
        visible_.state = std::move(now);
        visible_.valid = true;
        return visible_.names;
    }

    // CTE scoping, as each engine scopes its WITH. The main part of a query
    // (or of a statement that a WITH begins) reads every CTE of its WITH. The
    // body of one CTE reads the CTEs before it in DuckDB and in a plain WITH
    // of PostgreSQL; every other CTE of its WITH in ClickHouse and in a
    // PostgreSQL WITH RECURSIVE; every CTE of its WITH, itself included, in
    // SQLite (RECURSIVE or not). Under RECURSIVE a CTE reads itself in the
    // recursive term of its set operation (right of its top operator); its
    // first term reads the table in DuckDB and ClickHouse (PostgreSQL refuses
    // it). Any other dialect is scoped as DuckDB: where an engine lets a body
    // see more still, a read taken here for the table is filtered as one, so
    // a policy is never dropped because a name might be a CTE.
    // Which CTEs of its WITH the part being walked sees: every one, every
    // one but the CTE whose body it is, or those before it (the first
    // `prefix`).
    enum class LevelMode : std::uint8_t { All, AllBut, Prefix };
    struct CteLevel {
        const vsql::With* with = nullptr;
        NameKeySet all;
        std::vector<std::optional<NameKey>> keys;  // by CTE, none for one that names no relation
        std::unordered_map<const vsql::Query*, std::size_t> body_of;  // CTE query to its index
        LevelMode mode = LevelMode::All;
        std::size_t prefix = 0;
        NameKey excluded;
    };
    // What the kept visible names were made from: the levels with a WITH,
    // each level's mode and prefix, the recursive terms entered and the
    // enclosing names.
    struct LevelState {
        std::size_t index = 0;
        const vsql::With* with = nullptr;
        LevelMode mode = LevelMode::All;
        std::size_t prefix = 0;
        NameKey excluded;
        friend bool operator==(const LevelState&, const LevelState&) = default;
    };
    struct VisibleState {
        std::vector<LevelState> levels;
        std::size_t recursive_entered = 0;
        std::size_t enclosing_generation = 0;
        friend bool operator==(const VisibleState&, const VisibleState&) = default;
    };
    struct VisibleNames {
        bool valid = false;
        VisibleState state;
        NameKeySet names;
        bool policed = false;  // a visible name is a policed table's
    };
    VisibleState visible_state() const {
        VisibleState state;
        for (const std::size_t i : with_levels_) {
            const CteLevel& level = cte_levels_[i];
            state.levels.push_back(LevelState{i, level.with, level.mode,
                                              level.mode == LevelMode::Prefix ? level.prefix : 0,
                                              level.mode == LevelMode::AllBut ? level.excluded : NameKey()});
        }
        for (const RecursiveTerm& term : recursive_terms_) state.recursive_entered += term.entered ? 1 : 0;
        state.enclosing_generation = enclosing_generation_;
        return state;
    }
    static bool grows_by_prefix(const VisibleState& before, const VisibleState& now) {
        if (before.levels.size() != now.levels.size() || now.levels.empty() ||
            before.recursive_entered != now.recursive_entered ||
            before.enclosing_generation != now.enclosing_generation || before.recursive_entered != 0)
            return false;
        for (std::size_t i = 0; i + 1 < now.levels.size(); ++i)
            if (!(before.levels[i] == now.levels[i])) return false;
        const LevelState& was = before.levels.back();
        const LevelState& is = now.levels.back();
        return was.index == is.index && was.with == is.with && was.mode == LevelMode::Prefix &&
               is.mode == LevelMode::Prefix && was.prefix <= is.prefix;
    }
    void note_policed(const NameKeySet& names) const {
        if (!visible_.policed && !names.empty() && !candidate_policies_for_tables(planner_.registry, names).empty())
            visible_.policed = true;
    }
    struct RecursiveTerm {
        const vsql::Query* cte_query = nullptr;
        const vsql::QueryBodyPtr* term = nullptr;
        NameKey name;
        bool entered = false;
    };
    // A CTE whose body may read itself: the query of its body, its name.
    struct OwnCte {
        const vsql::Query* query = nullptr;
        NameKey name;
    };

    // Whether the SELECT reads, in its own FROM, a CTE around it from inside
    // that CTE's body: the recursive part of a recursive CTE. Its KILL checks
    // go where its tables are read, for the engines allow the recursive read
    // in the recursive SELECT itself only (SQLite refuses it inside the kill
    // wrap's CTE: "circular reference").
    bool reads_own_cte(const vsql::Select& select) const {
        if (own_ctes_.empty() && context_.enclosing_own_ctes.empty()) return false;
        const NameKeySet& visible = visible_cte_names();
        NameKeySet own;
        for (const OwnCte& cte : own_ctes_)
            if (visible.contains(cte.name)) own.insert(cte.name);
        for (const NameKey& name : context_.enclosing_own_ctes)
            if (visible.contains(name)) own.insert(name);
        if (own.empty()) return false;
        const auto reads_own = [&](const vsql::Relation* relation) {
            const auto* table = relation != nullptr ? relation->as<vsql::NamedTable>() : nullptr;
            return table != nullptr && table->name.parts.size() == 1 && reads_cte(table->name, own, context_.dialect);
        };
        for (const vsql::FromItem& item : select.from) {
            if (reads_own(item.relation.get())) return true;
            for (const vsql::Join& join : item.joins)
                if (reads_own(join.relation.get())) return true;
        }
        return false;
    }

    void swap_enclosing(NameKeySet& names) {
        std::swap(names, context_.enclosing_cte_names);
        ++enclosing_generation_;
    }

    void push_cte_level(const vsql::With* with) {
        CteLevel level;
        level.with = with;
        if (with != nullptr) {
            for (std::size_t i = 0; i < with->ctes.size(); ++i) {
                const vsql::Cte& cte = with->ctes[i];
                level.body_of[cte.query.get()] = i;
                if (!names_relation(cte)) {
                    level.keys.emplace_back();
                    continue;
                }
                level.keys.emplace_back(cte_name_key(cte.name, context_.dialect));
                level.all.insert(*level.keys.back());
            }
        }
        if (with != nullptr && !level.all.empty()) with_levels_.push_back(cte_levels_.size());
        cte_levels_.push_back(std::move(level));
    }
    void pop_cte_level() {
        if (cte_levels_.empty()) return;
        if (!with_levels_.empty() && with_levels_.back() == cte_levels_.size() - 1) with_levels_.pop_back();
        cte_levels_.pop_back();
    }

    void scope_cte_body(vsql::Place<vsql::Cte> cte) {
        if (cte_levels_.empty()) return;
        CteLevel& level = cte_levels_.back();
        if (level.with == nullptr || cte.list != &level.with->ctes) return;
        level.mode = LevelMode::Prefix;
        level.prefix = std::min(cte.index, level.keys.size());
        const NameKey own = cte_name_key(cte->name, context_.dialect);
        if (context_.dialect == SqlDialect::Sqlite) {
            // SQLite lets a body read every CTE of its WITH, RECURSIVE or
            // not, itself included: a read of itself is its recursive part
            // (or an error: a read outside the recursive part, a cycle).
            level.mode = LevelMode::All;
            own_ctes_.push_back(OwnCte{cte->query.get(), own});
            return;
        }
        // ClickHouse lets a body read the CTEs after it too, and so does
        // PostgreSQL's WITH RECURSIVE; a read of itself is the table outside
        // the recursive term (ClickHouse) or an error (PostgreSQL).
        if (context_.dialect == SqlDialect::ClickHouse ||
            (context_.dialect == SqlDialect::PostgreSql && level.with->recursive)) {
            level.mode = LevelMode::AllBut;
            level.excluded = own;
        }
        if (!level.with->recursive || !cte->query || !cte->query->body) return;
        if (cte->query->body->kind != vsql::BodyKind::SetOperation) return;
        const auto& operation = static_cast<const vsql::SetOperation&>(*cte->query->body);
        recursive_terms_.push_back(RecursiveTerm{cte->query.get(), &operation.right, own, false});
        own_ctes_.push_back(OwnCte{cte->query.get(), own});
    }
    // Leaving a CTE's query: the rest of its query reads every CTE again.
    void leave_cte_body(const vsql::Query* query) {
        if (query == nullptr) return;
        if (!recursive_terms_.empty() && recursive_terms_.back().cte_query == query) recursive_terms_.pop_back();
        if (!own_ctes_.empty() && own_ctes_.back().query == query) own_ctes_.pop_back();
        if (cte_levels_.empty() || cte_levels_.back().with == nullptr) return;
        CteLevel& level = cte_levels_.back();
        if (level.body_of.contains(query)) level.mode = LevelMode::All;
    }
    void enter_recursive_term(const vsql::QueryBodyPtr& body) {
        if (!recursive_terms_.empty() && recursive_terms_.back().term == &body) recursive_terms_.back().entered = true;
    }
    void leave_recursive_term(const vsql::QueryBodyPtr& body) {
        if (!recursive_terms_.empty() && recursive_terms_.back().term == &body) recursive_terms_.back().entered = false;
    }

    Result<void> rewrite_scope(vsql::Select& select, SelectFrame frame) {
        const SelectScope scope = planning_select_scope(select, context_.aggregate_registry);
        if (!frame.filters.empty()) {
            if (Result<void> ok = apply_in_semijoin_filters(select, std::move(frame.filters), scope.is_aggregation,
                                                            context_);
                !ok) {
                return ok;
            }
        }
        RewriteStatsSlot* stats = context_.collect_stats ? &planner_.stats : nullptr;
        if (stats != nullptr) count_select_scope(*stats);
        std::optional<NameKey> sink;
        if (context_.sink_table) sink = normalized_identifier_key(*context_.sink_table);
        Result<std::optional<BranchPolicies>> split =
            split_policies_for_scope(planner_, select, scope.tables.direct_tables, sink);
        if (!split) return make_err(std::move(split).error());
        // Under split policies the SELECT is planned with a planner of its
        // own; everything before planning ran once, with the host's policies.
        std::optional<Planner> branch;
        BranchHostIds host_ids;
        if (split.value()) {
            host_ids = branch_host_ids(*split.value());
            Result<Planner> made = branch_planner(planner_, std::move(*split.value()), clone_catalog(planner_.catalog));
            if (!made) return make_err(std::move(made).error());
            branch.emplace(std::move(made).value());
        }
        const Planner& scope_planner = branch ? *branch : planner_;
        // Host ids as the ids of the planner this SELECT is planned with.
        const auto planning_ids = [&](const auto& ids) {
            ScopePolicyIds out;
            if (!branch) {
                out.insert(ids.begin(), ids.end());
                return out;
            }
            for (std::size_t id = 0; id < host_ids.size(); ++id)
                if (host_ids[id].host_id && ids.contains(*host_ids[id].host_id)) out.insert(id);
            return out;
        };
        RewriteContext scope_context = clone_rewrite_context(context_);
        scope_context.rows_regrouped = context_.rows_regrouped && !scope.is_aggregation;
        if (!frame.regrouped_call.empty()) scope_context.regrouped_call = frame.regrouped_call;
        if (kill_checks_at_reads_.contains(&select) || reads_own_cte(select)) scope_context.kill_checks_at_reads = true;
        if (!queries_.empty() && queries_.back()->body.get() == &select && queries_.back()->order_by)
            scope_context.query_order_by = &*queries_.back()->order_by;
        // Under an INSERT's output plan, the main SELECT of the source query
        // is the one scope that plans the recorded output policies.
        if (const vsql::Query* source = output_source()) {
            if (&select == source->body.get()) {
                // The recorded policies are host policies: a SELECT planned
                // under split policies could not find them by id.
                if (branch) {
                    return make_err(not_supported_yet(
                        ErrorKind::UnsupportedPolicyCombination,
                        "a main SELECT of an INSERT with output policies that is planned under split policies"));
                }
                scope_context.cte_name = CtePosition::top_level();
            } else if (branch) {
                scope_context.insert_output.reset();
            } else if (scope_context.cte_name.state != CtePosition::State::Named) {
                scope_context.cte_name = CtePosition{CtePosition::State::Nested, {}};
            }
        }
        // Policies whose check a HAVING carries (this SELECT's, or that of the
        // SELECT whose derived table this is) are not planned here as well.
        const PolicyIdSet64 carried =
            carried_policy_ids_for_planning(context_, select, frame.derived ? &*frame.derived : nullptr);
        ScopePolicyIds handled = planning_ids(frame.exists_handled);
        scope_context.derived_policy_ids.clear();
        for (const auto id : planning_ids(carried)) {
            scope_context.derived_policy_ids.insert(id);
            handled.insert(id);
        }
        if (context_.insert_source != nullptr) {
            // In an INSERT, the written values are named where they are
            // projected into the target, by position; elsewhere not at all.
            const SourceBranch branch = source_bodies_.back().branch;
            scope_context.output_aliases =
                written_value_aliases(*context_.insert_source, select, branch, context_.insert_columns,
                                      context_.output_aliases, scope_planner.catalog);
            scope_context.unwritten_source_form = unwritten_source_form(*context_.insert_source, branch);
        } else if (scope_context.output_aliases.outputs.empty() &&
                   (context_.sink_table || scope_planner.registry.output_reference_policy_count > 0)) {
            // Only a sink policy's references and `_OUTPUT_` references read
            // the projection; without either nothing asks for it.
            scope_context.output_aliases = collect_projection_aliases(select, scope_planner.catalog);
        }
        if (context_.dialect == SqlDialect::ClickHouse)
            qualify_alias_shadowed_columns(scope_context.output_aliases, select, scope_planner.catalog);
        const auto started = stats != nullptr ? StatClock::now() : StatClock::time_point{};
        Result<ScopePlan> planned = plan_scope(scope_planner, scope_planner.catalog, stats, select, scope,
                                               scope_context, handled, visible_cte_names());
        if (stats != nullptr) add_planning_time(*stats, duration_since(started));
        if (!planned) return make_err(std::move(planned).error());
        ScopePlan plan = std::move(planned).value();
        // The UDF wrap reads the SELECT in a CTE of its own, where SQLite
        // refuses the recursive read of a CTE ("circular reference").
        if (context_.dialect == SqlDialect::Sqlite && reads_own_cte(select)) {
            for (const PlannedResolution& planned_one : plan.resolutions) {
                if (!repairs_rows(planned_one.action)) continue;
                return make_err(not_supported_yet(ErrorKind::UnsupportedStatement,
                                                  "UDF resolution of a SELECT that reads its own recursive CTE, on "
                                                  "SQLite (which reads the CTE there in the recursive SELECT only)"));
            }
        }
        push_policy_plan(planner_.policy_plans, plan.summary);
        if (stats != nullptr) {
            add_policy_counts(*stats, plan.summary.candidate_policies, plan.summary.applicable_policies,
                              plan.summary.dominated_policies);
        }
        if (branch) {
            // A split policy counts as enforced only when each part was.
            std::vector<AppliedBranch> applied{{host_ids, {plan.placed_policy_ids.begin(), plan.placed_policy_ids.end()}}};
            for (const auto id : host_policies_enforced(applied)) record_.applied_policy_ids.insert(id);
        } else {
            record_.applied_policy_ids.insert(plan.placed_policy_ids.begin(), plan.placed_policy_ids.end());
        }
        // What the EXISTS and IN rewrites enforced through their join partners.
        record_.applied_policy_ids.insert(frame.exists_handled.begin(), frame.exists_handled.end());
        // The checks carried out of derived tables and CTEs judge this
        // SELECT's groups: REMOVE in its HAVING, KILL in its wrap.
        if (frame.derived) {
            for (const auto id : frame.derived->derived_policy_ids) record_.applied_policy_ids.insert(id);
            for (std::size_t i = 0; i < frame.derived->derived_predicates.size(); ++i) {
                PlannedResolution carried;
                carried.policy_id = frame.derived->predicate_ids[i];
                carried.action = frame.derived->kills[i] ? Resolution::kill() : Resolution::remove();
                carried.predicate = std::move(frame.derived->derived_predicates[i]);
                // (A KILL's check of rows, carried to a SELECT that does not
                // group, judges its rows.)
                carried.over_groups = scope.is_aggregation;
                plan.resolutions.push_back(std::move(carried));
            }
        }
        if (context_.rows_regrouped && scope.is_aggregation) {
            PolicyIdSet64 judged(plan.placed_policy_ids.begin(), plan.placed_policy_ids.end());
            if (frame.derived) judged.insert(frame.derived->derived_policy_ids.begin(), frame.derived->derived_policy_ids.end());
            if (Result<void> ok = check_checks_of_regrouped_groups(scope_planner, context_, judged, branch.has_value()); !ok)
                return ok;
        }
        return apply_scope_plan(select, std::move(plan), scope.is_aggregation, scope_context, scope_planner,
                                scope_planner.catalog);
    }

    const Planner& planner_;
    RewriteContext& context_;
    ScopeWalkRecord& record_;
    std::vector<CteLevel> cte_levels_;
    std::vector<std::size_t> with_levels_;  // the levels with CTE names, innermost last
    mutable VisibleNames visible_;
    std::size_t enclosing_generation_ = 0;  // counts the changes of context_.enclosing_cte_names
    std::vector<RecursiveTerm> recursive_terms_;
    std::vector<OwnCte> own_ctes_;
    std::vector<CtePosition> markers_;
    // Of each query the walk is in, whether the one around it was an
    // expression's subquery; the queries of derived tables and CTE bodies
    // met so far.
    std::vector<bool> subquery_marks_;
    std::vector<const vsql::Query*> from_queries_;
    // Of each query the walk is in, whether the one around it had its rows
    // grouped again above; the queries met so far whose rows are (derived
    // tables, parenthesised queries and CTE bodies), by the query.
    std::vector<Regrouping> regrouped_marks_;
    std::unordered_map<const vsql::Query*, Regrouping> regrouped_queries_;
    // The queries the walk is in, innermost last.
    std::vector<const vsql::Query*> queries_;
    std::vector<SelectFrame> frames_;
    // The checks carried out of the CTEs of a query being walked, each for
    // the SELECT that reads them, until it takes them.
    struct PendingChecks {
        const vsql::Select* reader = nullptr;
        const vsql::Query* owner = nullptr;
        DerivedPolicies derived;
    };
    std::vector<PendingChecks> cte_checks_;
    // The limited SELECTs inside other queries, whose KILL checks go where
    // their tables are read.
    std::unordered_set<const vsql::Select*> kill_checks_at_reads_;

    // Whether the SELECT is the body of the query a query statement returns,
    // whose kill wrap judges the rows and groups that reach the result (and
    // that its OFFSET skips): the KILL checks of rows read in its derived
    // tables and CTEs go out with their rows to it.
    bool forms_the_result(const vsql::Select& select) const {
        return context_.query_depth == 1 && context_.insert_source == nullptr && !context_.in_write_queries &&
               !context_.in_expression_subquery && !kill_checks_at_reads_.contains(&select);
    }
    std::optional<RewriteError> failure_;
    const vsql::QueryBody* turned_left_ = nullptr;
    struct EnteredBody {
        const vsql::QueryBodyPtr* slot;
        SourceBranch branch;
    };
    std::vector<EnteredBody> source_bodies_;
};

template <class Entry>
Result<void> run_walk(const Planner& planner, RewriteContext& context, ScopeWalkRecord& record, Entry&& entry) {
    ScopeWalk walk(planner, context, record);
    entry(walk);
    if (walk.failure()) return make_err(std::move(*walk.failure()));
    return {};
}

}  // namespace

Result<void> rewrite_statement_queries(const Planner& planner, vsql::StatementPtr& statement, RewriteContext& context,
                                       ScopeWalkRecord& record) {
    const bool query = statement && statement->is<vsql::QueryStatement>();
    name_unaliased_derived_tables(planner, statement);
    if (!query) ++context.query_depth;
    Result<void> walked =
        run_walk(planner, context, record, [&](ScopeWalk& walk) { walk.traverse_statement(statement); });
    if (!query) --context.query_depth;
    // (only a KILL or UDF policy makes the wraps these passes look for)
    if (walked && planner.registry.kill_udf_policy_count > 0) {
        read_group_wraps_having_once(statement, context.dialect);
        judge_scalar_subqueries_in_their_value(statement, context.dialect);
    }
    return walked;
}

Result<void> rewrite_query(const Planner& planner, vsql::QueryPtr& query, RewriteContext& context,
                           ScopeWalkRecord& record) {
    return run_walk(planner, context, record, [&](ScopeWalk& walk) { walk.traverse_query(query); });
}

}  // namespace quorvel
