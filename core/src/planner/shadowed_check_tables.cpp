/*
 * Walks a statement and refuses it if a policy's check would land where a visible CTE has the name
 * of a table the check reads. ShadowWalk keeps a stack with one level per statement or query
 * entered, holding the keys of its WITH and the CTE whose body is being walked. At a query, or at
 * a write with its own WITH, it gathers the tables read, looks up the candidate policies and
 * compares their check tables with the visible CTE names. The first clash is stored, stops the
 * walk and becomes the returned error.
 */
#include "planner/shadowed_check_tables.h"

#include <optional>
#include <string>
#include <vector>

#include "base/errors.h"
#include "base/identifiers.h"
#include "registry/policy_registry.h"
#include "sql/relation_names.h"
#include "sql/statement_analysis.h"
#include "sql/table_reads.h"
#include "sql/tree_names.h"
#include "sql/walk_rules.h"
#include "vsql/visitor.h"

namespace quorvel {

namespace {

// The generic dialect stands for any engine: its names match as the engines
// that fold every name match them.
NameKey shadow_key(const vsql::Ident& ident, SqlDialect dialect) {
    return cte_name_key(ident, dialect == SqlDialect::Generic ? SqlDialect::DuckDb : dialect);
}

// Whether the body of a CTE sees the CTEs after it (and itself) in its WITH.
bool body_sees_whole_with(SqlDialect dialect, bool recursive) {
    // False limits a body to the CTEs before it. DuckDB answers false even for a recursive WITH,
    // because visible() adds the CTE's own name there.
    switch (dialect) {
        case SqlDialect::DuckDb: return false;
        case SqlDialect::PostgreSql:
        case SqlDialect::DataFusion:
        case SqlDialect::Umbra: return recursive;
        case SqlDialect::Sqlite:
        case SqlDialect::ClickHouse:
        case SqlDialect::Generic: return true;
    }
    // A value without a case gets the wider view: more visible names can only lead to more
    // refusals.
    return true;
}

// Null means the statement is none of these four writes. A non-null result may still point at an
// empty optional, so the caller tests both.
const std::optional<vsql::With>* write_with(const vsql::Statement& statement) {
    if (const auto* insert = statement.as<vsql::Insert>()) return &insert->with;
    if (const auto* update = statement.as<vsql::Update>()) return &update->with;
    if (const auto* del = statement.as<vsql::Delete>()) return &del->with;
    if (const auto* merge = statement.as<vsql::Merge>()) return &merge->with;
    return nullptr;
}

// Gathers the names of the tables read at any depth below the node it is run on. CTE references
// are not filtered out, so they are collected like table names.
struct TableReads : vsql::Visitor<TableReads> {
    NameKeySet tables;
    vsql::Walk visit_named_table(const vsql::NamedTable& table) {
        insert_relation_name(tables, table.name);
        return vsql::Walk::Continue;
    }
    vsql::Walk visit_table_body(const vsql::TableBody& body) {
        insert_relation_name(tables, body.name);
        return vsql::Walk::Continue;
    }
};

// Every enter pushes one level and the matching leave pops it, so levels_ mirrors the nesting at
// the walk's current place, outermost first. inserts_ does the same for INSERT statements.
class ShadowWalk : public vsql::Visitor<ShadowWalk, EveryQuery> {
public:
    ShadowWalk(const PolicyRegistry& registry, SqlDialect dialect) : registry_(registry), dialect_(dialect) {}

    vsql::Walk enter_statement(const vsql::Statement& statement) {
        const std::optional<vsql::With>* with = write_with(statement);
        // A level is pushed even without a WITH, because leave_statement pops one unconditionally.
        push_level(with && *with ? &**with : nullptr);
        if (const auto* insert = statement.as<vsql::Insert>()) {
            // Remembers the source query by address, so that enter_query can recognise it and add
            // the target's policies there.
            inserts_.push_back({insert->source.get(), statement_target_table(statement)});
        }
        // Without a WITH of its own the write hides nothing at this level; the queries inside it
        // are judged in enter_query.
        if (levels_.back().with == nullptr) return vsql::Walk::Continue;
        // The checks of a write's target land in the statement itself.
        TableReads reads;
        reads.traverse(statement);
        std::optional<NameKey> target = statement_target_table(statement);
        if (target) reads.tables.insert(*target);
        return judge(reads.tables, target);
    }
    void leave_statement(const vsql::Statement& statement) {
        pop_level();
        if (statement.is<vsql::Insert>() && !inserts_.empty()) inserts_.pop_back();
    }

    vsql::Walk enter_query(const vsql::Query& query) {
        // Pushed before the early returns below, so that the pop in leave_query matches on each
        // path.
        push_level(query.with ? &*query.with : nullptr);
        if (failure_ || !query.body) return vsql::Walk::Continue;
        std::optional<NameKey> target;
        // Only the source query itself takes the target; a subquery nested in it has another
        // address and gets none.
        if (!inserts_.empty() && inserts_.back().source == &query) target = inserts_.back().target;
        if (!any_visible()) return vsql::Walk::Continue;
        TableReads reads;
        // Only the body is searched. The CTE bodies of this query's own WITH are queries
        // themselves and are judged when the walk enters them, with their own view of the names.
        reads.traverse(*query.body);
        // The checks of an INSERT's written rows land in its source query.
        if (target) reads.tables.insert(*target);
        return judge(reads.tables, target);
    }
    void leave_query(const vsql::Query& query) {
        // The pop comes first, so that back() is then the level that surrounds this query and may
        // hold it as a CTE body.
        pop_level();
        // Leaving the body of a CTE: the rest of its WITH's query sees every
        // CTE again.
        if (levels_.empty()) return;
        Level& level = levels_.back();
        if (level.body && level.with && *level.body < level.with->ctes.size() &&
            level.with->ctes[*level.body].query.get() == &query) {
            level.body.reset();
        }
    }

    // Records which CTE's body comes next, found by address in the innermost WITH. Until
    // leave_query clears it, visible() may limit that WITH to the names the body can see.
    vsql::Walk visit_cte(const vsql::Cte& cte) {
        if (levels_.empty()) return vsql::Walk::Continue;
        Level& level = levels_.back();
        if (level.with == nullptr) return vsql::Walk::Continue;
        for (std::size_t i = 0; i < level.with->ctes.size(); ++i) {
            if (&level.with->ctes[i] != &cte) continue;
            // (an entry without a query has no body the walk would leave)
            if (cte.query) {
                level.body = i;
            } else {
                level.body.reset();
            }
            break;
        }
        return vsql::Walk::Continue;
    }

    std::optional<RewriteError>& failure() { return failure_; }

private:
    struct Level {
        const vsql::With* with = nullptr;
        // Per CTE of the WITH: its key, or nothing for a WITH entry that
        // names a value.
        std::vector<std::optional<NameKey>> keys;
        // The CTE whose body the walk is in.
        std::optional<std::size_t> body;
    };
    struct InsertSource {
        const vsql::Query* source = nullptr;
        std::optional<NameKey> target;
    };

    void push_level(const vsql::With* with) {
        Level level;
        level.with = with;
        if (with != nullptr) {
            for (const vsql::Cte& cte : with->ctes) {
                if (names_relation(cte)) {
                    level.keys.push_back(shadow_key(cte.name, dialect_));
                } else {
                    // The empty slot keeps keys and ctes aligned by index. For a, a value, b the
                    // keys are a, nothing, b, so a body index of 2 still means b.
                    level.keys.emplace_back();
                }
            }
        }
        levels_.push_back(std::move(level));
    }
    void pop_level() {
        if (!levels_.empty()) levels_.pop_back();
    }

    // The CTE names visible at the walk's place, keyed, with each CTE's name
    // as written.
    void visible(NameKeyMap<const vsql::Ident*>& out) const {
        for (const Level& level : levels_) {
            if (level.with == nullptr) continue;
            std::size_t count = level.keys.size();
            if (level.body && !body_sees_whole_with(dialect_, level.with->recursive)) {
                // DuckDB's recursive term reads its own CTE as well.
                count = *level.body + (level.with->recursive ? 1 : 0);
            }
            for (std::size_t i = 0; i < count && i < level.keys.size(); ++i)
                if (level.keys[i]) out.emplace(*level.keys[i], &level.with->ctes[i].name);
        }
    }
    // A cheap first test that ignores body positions and value entries, so it can say true where
    // visible() then finds no name.
    bool any_visible() const {
        for (const Level& level : levels_)
            if (level.with != nullptr && !level.keys.empty()) return true;
        return false;
    }

    // Compares the check tables of each candidate policy with the CTE names visible here.
    // Candidates are not narrowed by coverage as in policies_for_scope, so a clash with one
    // refuses the statement even if its coverage would not apply.
    vsql::Walk judge(const NameKeySet& tables, const std::optional<NameKey>& target) {
        NameKeyMap<const vsql::Ident*> names;
        visible(names);
        if (names.empty()) return vsql::Walk::Continue;
        const auto sets = lookup_candidate_policy_sets(registry_, tables, target, true);
        PolicyIdMerge merge = policy_id_cursor(sets, registry_.compiled_policies);
        while (const auto id = merge_active_policy_ids(merge)) {
            const CompiledPolicy& policy = *registry_.compiled_policies[*id];
            for (const vsql::Ident& table : policy.check_table_reads) {
                // Both sides are keyed by shadow_key, so they follow one case rule. In the generic
                // dialect a CTE Limits hides a table limits.
                const auto found = names.find(shadow_key(table, dialect_));
                if (found == names.end()) continue;
                failure_.emplace(unsupported_statement_error(
                    "the CTE " + ident_text(*found->second) + " would be read in place of the table " +
                    ident_text(table) + " that the check of policy " + std::to_string(*id) +
                    " reads: a CTE visible where a policy's check goes may not be named like a table the check reads"));
                return vsql::Walk::Stop;
            }
        }
        return vsql::Walk::Continue;
    }

    const PolicyRegistry& registry_;
    const SqlDialect dialect_;
    std::vector<Level> levels_;
    std::vector<InsertSource> inserts_;
    std::optional<RewriteError> failure_;
};

}  // namespace

Result<void> refuse_shadowed_check_tables(const PolicyRegistry& registry, const vsql::Statement& statement,
                                          SqlDialect dialect) {
    ShadowWalk walk(registry, dialect);
    // The outcome is read from failure() afterwards, not from the traversal itself.
    walk.traverse(statement);
    if (walk.failure()) return make_err(std::move(*walk.failure()));
    return {};
}

}  // namespace quorvel
