// Forms of a query that stand for another query of the same rows.
#include <cstddef>
#include <memory>
#include <utility>
#include <vector>

#include "sql/plain_forms.h"
#include "base/identifiers.h"
#include "base/text_util.h"
#include "sql/expr_helpers.h"
#include "sql/row_functions.h"
#include "sql/tree_names.h"
#include "sql/walk_rules.h"
#include "vsql/ast.h"
#include "vsql/tree.h"
#include "vsql/visitor.h"

namespace quorvel {

bool has_trailing_clauses(const vsql::Query& query) {
    return query.order_by || query.limit || query.limit_all || query.offset || query.fetch || !query.locks.empty() ||
           query.limit_by || !query.settings.empty() || query.format;
}

namespace {

// A SELECT with no clause but its projection and one FROM item without
// joins.
const vsql::Relation* only_relation(const vsql::Select& select) {
    if (select.distinct || !select.distinct_on.empty() || select.prewhere || select.where || select.group_by ||
        select.having || !select.windows.empty() || select.qualify || select.sample || select.from.size() != 1 ||
        !select.from.front().joins.empty()) {
        return nullptr;
    }
    return select.from.front().relation.get();
}

// A named table read as written, with nothing that changes its rows: a
// plain name, no arguments, sample, FINAL, index hint, ONLY or `*`.
bool plain_table_read(const vsql::NamedTable& table) {
    return !table.has_args && !table.sample && !table.final && !table.indexed_by && !table.not_indexed &&
           !table.only && !table.children_star && !table.lateral;
}

// The names of every CTE of the query, at any depth (ClickHouse's `WITH expr
// AS name` among them), as FROM would read them.
struct CteNames : vsql::Visitor<CteNames, EveryQuery> {
    SqlDialect dialect = SqlDialect::DuckDb;
    std::vector<NameKey> names;
    vsql::Walk visit_cte(const vsql::Cte& cte) {
        names.push_back(cte_name_key(cte.name, dialect));
        return vsql::Walk::Continue;
    }
};

std::size_t count_of(const std::vector<NameKey>& names, const NameKey& key) {
    std::size_t n = 0;
    for (const NameKey& name : names) n += name.view() == key.view() ? 1 : 0;
    return n;
}

// The table a CTE reads whole, `name AS (SELECT * FROM table)`, with no
// column list, clause or modifier that changes its rows or columns.
const vsql::NamedTable* table_read_whole(const vsql::Cte& cte) {
    if (!names_relation(cte) || !cte.query || !cte.columns.empty() || cte.search || cte.cycle || cte.statement) {
        return nullptr;
    }
    const vsql::Query& body = *cte.query;
    if (body.with || has_trailing_clauses(body) || !body.body) return nullptr;
    const auto* select = body.body->as<vsql::Select>();
    if (select == nullptr || select->projection.size() != 1 || select->projection.front().alias) return nullptr;
    const auto* star = select->projection.front().expr ? select->projection.front().expr->as<vsql::Wildcard>() : nullptr;
    if (star == nullptr || !star->qualifier.empty() || !star->exclude.empty() || !star->replace.empty() ||
        !star->rename.empty()) {
        return nullptr;
    }
    const vsql::Relation* relation = only_relation(*select);
    const auto* table = relation ? relation->as<vsql::NamedTable>() : nullptr;
    if (table == nullptr || !plain_table_read(*table) || (table->alias && !table->alias->columns.empty())) {
        return nullptr;
    }
    return table;
}

struct TableCte {
    NameKey name;
    const vsql::NamedTable* table = nullptr;
    std::size_t index = 0;  // in the WITH list
};

// Puts the table in place of each read of one of the CTEs, under the name
// the read gave it (its alias, else the CTE's name as written there).
struct InlineTableCtes : vsql::MutatingVisitor<InlineTableCtes, EveryQuery> {
    SqlDialect dialect = SqlDialect::DuckDb;
    const std::vector<TableCte>* ctes = nullptr;
    std::size_t visible = 0;  // the CTEs before this index are seen
    vsql::Walk enter_relation(vsql::RelationPtr& slot) {
        auto* read = slot ? slot->as<vsql::NamedTable>() : nullptr;
        if (read == nullptr || read->name.parts.size() != 1 || !plain_table_read(*read)) return vsql::Walk::Continue;
        const NameKey key = cte_name_key(read->name.parts.front(), dialect);
        for (const TableCte& cte : *ctes) {
            if (cte.index >= visible || cte.name.view() != key.view()) continue;
            vsql::RelationPtr table = vsql::clone(static_cast<const vsql::Relation&>(*cte.table));
            auto& named = *table->as<vsql::NamedTable>();
            named.alias = read->alias ? vsql::clone(*read->alias) : vsql::TableAlias(read->name.parts.front(), {});
            slot = std::move(table);
            return vsql::Walk::Replaced;
        }
        return vsql::Walk::Continue;
    }
};

struct FindsTableCte : vsql::Visitor<FindsTableCte, EveryQuery> {
    bool found = false;
    vsql::Walk visit_cte(const vsql::Cte& cte) {
        if (table_read_whole(cte) == nullptr) return vsql::Walk::Continue;
        found = true;
        return vsql::Walk::Stop;
    }
};

struct InlineEachQuery : vsql::MutatingVisitor<InlineEachQuery, EveryQuery> {
    SqlDialect dialect = SqlDialect::DuckDb;
    bool changed = false;
    void leave_query(vsql::QueryPtr& slot) {
        if (!slot) return;
        if (vsql::QueryPtr inlined = table_ctes_inlined(*slot, dialect)) {
            slot = std::move(inlined);
            changed = true;
        }
    }
};

// Whether a CTE body calls the function, and whether it calls anything
// PostgreSQL may take for volatile besides: a function not listed as a
// built-in that gives one value per row, one that draws values anew, a
// table function in FROM.
struct BodyCalls : vsql::Visitor<BodyCalls, EveryQuery> {
    std::string_view function;
    bool calls_function = false;
    bool calls_other = false;
    vsql::Walk visit_function_call(const vsql::FunctionCall& call) {
        if (call.name.parts.size() == 1 && ascii_iequals(call.name.parts.front().value, function)) {
            calls_function = true;
            return vsql::Walk::Continue;
        }
        if (yields_one_value_per_row(call, SqlDialect::PostgreSql) && !is_volatile_call(call))
            return vsql::Walk::Continue;
        calls_other = true;
        return vsql::Walk::Stop;
    }
    vsql::Walk enter_relation(const vsql::Relation& relation) {
        const auto* table = relation.as<vsql::NamedTable>();
        if (table == nullptr || !table->has_args) return vsql::Walk::Continue;
        calls_other = true;
        return vsql::Walk::Stop;
    }
};

// The one-part names that a query reads and that no WITH inside it, seen
// where the read stands, defines: the names a WITH around the query could
// take for its own. (A CTE sees those before it in its WITH, all of them
// under RECURSIVE; the query's body sees all of them.)
struct FreeReads : vsql::Visitor<FreeReads, EveryQuery> {
    SqlDialect dialect = SqlDialect::PostgreSql;
    struct Frame {
        const vsql::Query* query;
        std::size_t mark;
    };
    std::vector<Frame> frames;
    std::vector<NameKey> seen;
    std::vector<NameKey> free;
    void see_ctes(const vsql::Cte* until) {
        const vsql::Query& query = *frames.back().query;
        seen.resize(frames.back().mark);
        for (const vsql::Cte& cte : query.with->ctes) {
            if (&cte == until) break;
            seen.push_back(cte_name_key(cte.name, dialect));
        }
    }
    vsql::Walk enter_query(const vsql::Query& query) {
        frames.push_back(Frame{&query, seen.size()});
        if (query.with && query.with->recursive) see_ctes(nullptr);
        return vsql::Walk::Continue;
    }
    void leave_query(const vsql::Query&) {
        seen.resize(frames.back().mark);
        frames.pop_back();
    }
    vsql::Walk visit_cte(const vsql::Cte& cte) {
        if (!frames.empty() && frames.back().query->with && !frames.back().query->with->recursive) see_ctes(&cte);
        return vsql::Walk::Continue;
    }
    vsql::Walk enter_body(const vsql::QueryBody& body) {
        if (!frames.empty() && frames.back().query->body.get() == &body && frames.back().query->with)
            see_ctes(nullptr);
        return vsql::Walk::Continue;
    }
    vsql::Walk enter_relation(const vsql::Relation& relation) {
        const auto* read = relation.as<vsql::NamedTable>();
        if (read == nullptr || read->name.parts.size() != 1) return vsql::Walk::Continue;
        const NameKey key = cte_name_key(read->name.parts.front(), dialect);
        if (count_of(seen, key) == 0) free.push_back(key);
        return vsql::Walk::Continue;
    }
};

// Puts a CTE's body as a derived table in place of its read, under the
// read's name; `blocked` when the read is not a plain one or stands under a
// WITH that names a table the body reads from outside it.
struct PutBodyAtRead : vsql::MutatingVisitor<PutBodyAtRead, EveryQuery> {
    SqlDialect dialect = SqlDialect::PostgreSql;
    NameKey name;
    const vsql::Cte* cte = nullptr;
    std::vector<NameKey> body_reads;
    std::vector<NameKey> enclosing;  // CTE names of the WITHs around the walk
    std::vector<std::size_t> marks;
    bool blocked = false;
    bool done = false;
    vsql::Walk enter_query(vsql::QueryPtr& slot) {
        marks.push_back(enclosing.size());
        if (slot && slot->with)
            for (const vsql::Cte& nested : slot->with->ctes) enclosing.push_back(cte_name_key(nested.name, dialect));
        return vsql::Walk::Continue;
    }
    void leave_query(vsql::QueryPtr&) {
        enclosing.resize(marks.back());
        marks.pop_back();
    }
    vsql::Walk enter_relation(vsql::RelationPtr& slot) {
        auto* read = slot ? slot->as<vsql::NamedTable>() : nullptr;
        if (read == nullptr || read->name.parts.size() != 1 ||
            cte_name_key(read->name.parts.front(), dialect).view() != name.view()) {
            return vsql::Walk::Continue;
        }
        bool shadowed = false;
        for (const NameKey& around : enclosing) shadowed = shadowed || count_of(body_reads, around) != 0;
        if (shadowed || !plain_table_read(*read) ||
            (read->alias && !read->alias->columns.empty() && !cte->columns.empty())) {
            blocked = true;
            return vsql::Walk::Stop;
        }
        auto derived = std::make_unique<vsql::DerivedTable>();
        derived->subquery = std::make_unique<vsql::Query>(vsql::clone(*cte->query));
        derived->alias = read->alias ? vsql::clone(*read->alias) : vsql::TableAlias(read->name.parts.front(), {});
        if (derived->alias->columns.empty()) derived->alias->columns = cte->columns;
        slot = std::move(derived);
        done = true;
        return vsql::Walk::Replaced;
    }
};

// Inlines the first CTE of the query's WITH that qualifies; whether one
// did.
bool inline_one_cte_read_once(vsql::Query& query, std::string_view function) {
    constexpr SqlDialect dialect = SqlDialect::PostgreSql;
    CteNames all;
    all.dialect = dialect;
    all.traverse(query);
    std::vector<NameKey> reads;
    for (const vsql::Ident& read : one_part_table_reads(query)) reads.push_back(cte_name_key(read, dialect));
    for (std::size_t i = 0; i < query.with->ctes.size(); ++i) {
        const vsql::Cte& cte = query.with->ctes[i];
        if (!names_relation(cte) || !cte.query || cte.statement || cte.search || cte.cycle ||
            cte.materialized == vsql::Materialized::Materialized || !cte.query->locks.empty()) {
            continue;
        }
        const NameKey name = cte_name_key(cte.name, dialect);
        if (count_of(all.names, name) != 1 || count_of(reads, name) != 1) continue;
        BodyCalls calls;
        calls.function = function;
        calls.traverse(*cte.query);
        if (!calls.calls_function || calls.calls_other) continue;
        PutBodyAtRead put;
        put.name = name;
        FreeReads free;
        free.traverse(*cte.query);
        put.body_reads = std::move(free.free);
        // (a name read otherwise, `TABLE name`, counts as read from outside)
        CteNames inner;
        inner.dialect = dialect;
        inner.traverse(*cte.query);
        for (const vsql::Ident& read : one_part_table_reads(*cte.query)) {
            const NameKey key = cte_name_key(read, dialect);
            if (count_of(inner.names, key) == 0) put.body_reads.push_back(key);
        }
        // The read stands in a later CTE's body or in the query's own.
        vsql::With detached = std::move(*query.with);
        query.with.reset();
        put.cte = &detached.ctes[i];
        // The CTEs after this one are seen where it is read, not by its
        // body: a table of the body named like one of them would be read
        // as that CTE.
        for (std::size_t k = i + 1; k < detached.ctes.size(); ++k)
            put.enclosing.push_back(cte_name_key(detached.ctes[k].name, dialect));
        for (std::size_t j = i + 1; j < detached.ctes.size() && !put.done && !put.blocked; ++j)
            if (detached.ctes[j].query) put.traverse_query(detached.ctes[j].query);
        if (!put.done && !put.blocked) put.traverse_fields<vsql::Query>(query);
        if (put.done) detached.ctes.erase(detached.ctes.begin() + static_cast<std::ptrdiff_t>(i));
        if (!detached.ctes.empty()) query.with = std::move(detached);
        if (put.done) return true;
    }
    return false;
}

}  // namespace

namespace {

// The SELECT whose outputs name a query's columns: its body, the first
// SELECT of a set operation, that of a parenthesised query.
const vsql::Select* naming_select(const vsql::Query& query) {
    const vsql::QueryBody* body = query.body.get();
    while (body != nullptr) {
        if (const auto* select = body->as<vsql::Select>()) return select;
        if (const auto* set = body->as<vsql::SetOperation>()) body = set->left.get();
        else if (const auto* nested = body->as<vsql::NestedQuery>(); nested != nullptr && nested->query)
            body = nested->query->body.get();
        else return nullptr;
    }
    return nullptr;
}

// Whether the wrapper's outputs hold the first column of the query it wraps:
// a plain wildcard (no EXCLUDE, REPLACE or RENAME), or a column named as that
// first output (an alias, a column's name). An engine computes no column of
// a derived table that nothing above it reads.
bool returns_first_column(const vsql::Select& wrapper, const vsql::Query& inner) {
    const vsql::Select* select = naming_select(inner);
    const vsql::SelectItem* first = select != nullptr && !select->projection.empty() ? &select->projection.front()
                                                                                     : nullptr;
    const vsql::Ident* name = nullptr;
    if (first != nullptr && first->alias) name = &*first->alias;
    else if (const auto* id = first && first->expr ? first->expr->as<vsql::Identifier>() : nullptr) name = &id->name;
    else if (const auto* c = first && first->expr ? first->expr->as<vsql::CompoundIdentifier>() : nullptr;
             c != nullptr && !c->parts.empty())
        name = &c->parts.back();
    for (const vsql::SelectItem& item : wrapper.projection) {
        const vsql::Expr* expr = item.expr.get();
        if (const auto* star = expr->as<vsql::Wildcard>())
            if (star->exclude.empty() && star->replace.empty() && star->rename.empty()) return true;
        const vsql::Ident* read = nullptr;
        if (const auto* id = expr->as<vsql::Identifier>()) read = &id->name;
        if (const auto* c = expr->as<vsql::CompoundIdentifier>(); c != nullptr && !c->parts.empty())
            read = &c->parts.back();
        if (read != nullptr && name != nullptr && ascii_iequals(read->value, name->value)) return true;
    }
    return false;
}

}  // namespace

const vsql::DerivedTable* whole_query_wrapper(const vsql::Query& query) {
    if (query.with || has_trailing_clauses(query) || !query.body) return nullptr;
    const auto* select = query.body->as<vsql::Select>();
    const vsql::Relation* relation = select ? only_relation(*select) : nullptr;
    const auto* derived = relation ? relation->as<vsql::DerivedTable>() : nullptr;
    if (derived == nullptr || derived->lateral || derived->sample || !derived->subquery) return nullptr;
    // Each output one of the wrapped query's columns, as many rows as it
    // gives.
    for (const vsql::SelectItem& item : select->projection) {
        const vsql::Expr* expr = item.expr.get();
        if (expr == nullptr ||
            !(expr->is<vsql::Wildcard>() || expr->is<vsql::Identifier>() || expr->is<vsql::CompoundIdentifier>())) {
            return nullptr;
        }
    }
    return returns_first_column(*select, *derived->subquery) ? derived : nullptr;
}

vsql::QueryPtr table_ctes_inlined(const vsql::Query& query, SqlDialect dialect) {
    if (!query.with) return nullptr;
    CteNames all;
    all.dialect = dialect;
    all.traverse(query);
    // A CTE whose name or whose table's name another CTE of the statement
    // has could be read as that other one: such a CTE stays.
    std::vector<TableCte> ctes;
    for (std::size_t i = 0; i < query.with->ctes.size(); ++i) {
        const vsql::Cte& cte = query.with->ctes[i];
        const vsql::NamedTable* table = table_read_whole(cte);
        if (table == nullptr) continue;
        const NameKey name = cte_name_key(cte.name, dialect);
        if (count_of(all.names, name) != 1) continue;
        if (table->name.parts.size() == 1 && count_of(all.names, cte_name_key(table->name.parts.front(), dialect)) != 0)
            continue;
        ctes.push_back(TableCte{name, table, i});
    }
    if (ctes.empty()) return nullptr;

    auto inlined = std::make_unique<vsql::Query>(vsql::clone(query));
    vsql::With with = std::move(*inlined->with);
    inlined->with.reset();
    InlineTableCtes walk;
    walk.dialect = dialect;
    walk.ctes = &ctes;
    // A CTE sees those before it, or, under RECURSIVE, all of them.
    for (std::size_t i = 0; i < with.ctes.size(); ++i) {
        walk.visible = with.recursive ? with.ctes.size() : i;
        if (with.ctes[i].query) walk.traverse_query(with.ctes[i].query);
    }
    walk.visible = with.ctes.size();
    walk.traverse_fields<vsql::Query>(*inlined);
    // A CTE still read by its name (TABLE name, or a read with a sample)
    // stays.
    std::vector<vsql::Ident> reads = one_part_table_reads(*inlined);
    for (const vsql::Cte& cte : with.ctes)
        if (cte.query)
            for (vsql::Ident& read : one_part_table_reads(*cte.query)) reads.push_back(std::move(read));
    std::vector<vsql::Cte> kept;
    for (std::size_t i = 0; i < with.ctes.size(); ++i) {
        bool inlined_cte = false;
        for (const TableCte& cte : ctes) {
            if (cte.index != i) continue;
            inlined_cte = true;
            for (const vsql::Ident& read : reads)
                if (cte_name_key(read, dialect).view() == cte.name.view()) inlined_cte = false;
        }
        if (!inlined_cte) kept.push_back(std::move(with.ctes[i]));
    }
    if (kept.size() == with.ctes.size()) return nullptr;
    if (!kept.empty()) {
        with.ctes = std::move(kept);
        inlined->with = std::move(with);
    }
    // A CTE that read an inlined one whole reads its table whole now.
    if (vsql::QueryPtr again = table_ctes_inlined(*inlined, dialect)) return again;
    return inlined;
}

bool has_table_ctes(const vsql::Statement& statement) {
    FindsTableCte search;
    search.traverse(statement);
    return search.found;
}

vsql::StatementPtr statement_table_ctes_inlined(const vsql::Statement& statement, SqlDialect dialect) {
    vsql::StatementPtr copy = vsql::clone(statement);
    InlineEachQuery walk;
    walk.dialect = dialect;
    walk.traverse_statement(copy);
    return walk.changed ? std::move(copy) : nullptr;
}

void ctes_read_once_inlined_for_volatile_call(vsql::Statement& statement, SqlDialect dialect,
                                              std::string_view function) {
    if (dialect != SqlDialect::PostgreSql) return;
    auto* select = statement.as<vsql::QueryStatement>();
    vsql::Query* query = select != nullptr ? select->query.get() : nullptr;
    if (query == nullptr) return;
    while (query->with && !query->with->recursive && inline_one_cte_read_once(*query, function)) {
    }
}

}  // namespace quorvel
