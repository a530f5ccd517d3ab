// Forms of a query that stand for another query of the same rows.
#include <cstddef>
#include <memory>
#include <utility>
#include <vector>

#include "sql/plain_forms.h"
#include "base/identifiers.h"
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
    return derived;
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

}  // namespace quorvel
