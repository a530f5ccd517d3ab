/*
 * Brings the dimension tables and subqueries that a policy's constraint mentions into the SELECT
 * that evaluates it, as LEFT JOINs added in place. The planning first gets the constraint's links,
 * compiled beforehand or parsed here, then joins tables in rounds until a round gets nowhere, then
 * handles the subqueries in one pass. Each step picks a link whose other side is already
 * available, lets the catalog settle uniqueness or the one-row case, qualifies bare columns and
 * only then adds the join. The set of available names grows with each join and is what lets one
 * dimension hang on another. Tables that could not be joined are returned by name, each with a
 * warning.
 */
#include "source_sets/dimension_joins.h"

#include <algorithm>
#include <string>
#include <unordered_set>
#include <utility>

#include "base/text_util.h"
#include "catalog/catalog.h"
#include "policy/constraint_preprocess.h"
#include "policy/policy.h"
#include "rewriter/predicates/columns.h"
#include "registry/dimensions.h"
#include "sql/builders.h"
#include "sql/parsing.h"
#include "sql/statement_analysis.h"
#include "sql/walk_policies.h"
#include "vsql/printer.h"
#include "vsql/tree.h"

namespace quorvel {

namespace {

std::string joined_warning(std::string_view name) {
    return "Dimension '" + std::string(name) +
           "' is joined for policy evaluation; query output multiplicity may increase if dimension cardinality "
           "or key relationships change";
}

std::string not_unique_warning(std::string_view name) {
    return "Dimension '" + std::string(name) +
           "' join uses constraint equality but the dimension key column is not marked unique in the catalog; "
           "rows may duplicate if the relationship is not one-to-one";
}

std::string not_joined_warning(std::string_view name) {
    return "Dimension '" + std::string(name) +
           "' was not joined: no equality link to the query or another dimension in the policy constraint and "
           "catalog row count is not 1";
}

// Refusals raised while dimensions are planned, parse failures included, reach the caller as
// unsupported-statement errors carrying the given text.
RewriteError dimension_error(std::string message) { return unsupported_statement_error(message); }

// The names a link between two dimensions may lean on: what the SELECT reads
// (tables, derived tables, aliases), the policy's sources and the dimensions
// joined so far.
NameKeySet available_names(const ScopeTables& tables, const RelationNameSet& visible, const NameKeySet& sources) {
    NameKeySet names = visible;
    // Aliases are added to the visible names so that a link may lean on a relation by whichever
    // name the SELECT gives it; the set removes duplicates.
    for (const auto& [table, aliases] : tables.table_aliases)
        for (const std::string& alias : aliases) names.insert(normalized_identifier_key(alias));
    for (const auto& [table, alias] : tables.table_alias) names.insert(normalized_identifier_key(alias));
    names.insert(sources.begin(), sources.end());
    return names;
}

// The equality that joins the dimension under `key`: its link to a source,
// else the first link to a dimension already available, turned so that the
// dimension's own column stands on the left.
vsql::ExprPtr choose_link(const DimensionLinks& links, const NameKey& key, const NameKeySet& available) {
    // A link to a source wins over any link between dimensions, since it does not depend on the
    // order of the joins. The caller gets a clone, so the shared links stay intact for other
    // lookups.
    if (const auto it = links.query_links.find(key); it != links.query_links.end()) return vsql::clone(*it->second);
    // With the pair a.id = b.a_id and a already available, asking for b matches the second test
    // and returns b.a_id = a.id; asking for a while b is not available matches neither. The first
    // usable pair in list order is taken.
    for (const CompiledDimension& pair : links.dimension_pairs) {
        if (pair.left_dimension == key && available.count(pair.right_dimension) != 0) {
            return vsql::clone(*pair.equality);
        }
        if (pair.right_dimension == key && available.count(pair.left_dimension) != 0) {
            vsql::ExprPtr swapped = vsql::clone(*pair.equality);
            // The cast relies on each stored equality being a binary expression; only the clone's
            // sides are swapped.
            auto& eq = static_cast<vsql::BinaryExpr&>(*swapped);
            std::swap(eq.left, eq.right);
            return swapped;
        }
    }
    // Null means no link can be used now. For a table this may change in a later round, once
    // another dimension has become available.
    return nullptr;
}

// A joined dimension adds its columns to what an unqualified * projects:
// the statement would return (or write) other columns than it asks for.
Result<void> check_projection_keeps(const vsql::Select& select, std::string_view dimension) {
    // Only an unqualified star is refused: o.* keeps naming the columns of o after the join. The
    // check must run before the join is added, so that a refused dimension is not put into the
    // SELECT.
    for (const vsql::SelectItem& item : select.projection) {
        const auto* star = item.expr ? item.expr->as<vsql::Wildcard>() : nullptr;
        if (star != nullptr && star->qualifier.empty()) {
            return make_err(dimension_error("dimension '" + std::string(dimension) +
                                            "' cannot be joined into a SELECT that projects an unqualified *: its "
                                            "columns would become part of the output"));
        }
    }
    return {};
}

// Bare column references of one SELECT's own clauses, qualified with the name
// under which its one relation is read; output names the clauses may refer
// to stay bare.
struct BareColumnQualifier : vsql::MutatingVisitor<BareColumnQualifier, ScopeExpressions> {
    // Both members are references, so the qualifier and the output names must outlive the walk.
    const std::vector<vsql::Ident>& qualifier;
    const std::unordered_set<std::string>& outputs;
    BareColumnQualifier(const std::vector<vsql::Ident>& q, const std::unordered_set<std::string>& o)
        : qualifier(q), outputs(o) {}

    vsql::Walk enter_expr(vsql::ExprPtr& slot) {
        const auto* bare = slot->as<vsql::Identifier>();
        // Names are normalised before they are compared, so a reference is matched to an output
        // alias by its identifier and not by its spelling. In SELECT amount AS total ... ORDER BY
        // total, total stays bare while amount is qualified.
        if (bare == nullptr || outputs.contains(normalize_identifier_part(vsql::to_sql(bare->name)))) {
            return vsql::Walk::Continue;
        }
        // With the qualifier o, amount becomes o.amount; for an unaliased sales.orders it becomes
        // sales.orders.amount.
        auto reference = std::make_unique<vsql::CompoundIdentifier>();
        reference->parts = qualifier;
        reference->parts.push_back(bare->name);
        slot = std::move(reference);
        return vsql::Walk::Replaced;
    }
};

// A joined dimension brings its own columns into the SELECT, where a bare
// column of the same name would no longer say which relation it reads. With
// one relation in FROM the bare columns read that relation and are qualified
// before the join; with several, the rewrite cannot tell which one a bare
// column reads, and a dimension that shares its name leaves the engine to
// refuse it.
void qualify_bare_columns(vsql::Select& select) {
    // Once a join hangs on the FROM item this returns at once, so the qualifying has to happen
    // before the join is added.
    if (select.from.size() != 1 || !select.from.front().joins.empty() || !select.from.front().relation) return;
    const vsql::Relation& relation = *select.from.front().relation;
    std::vector<vsql::Ident> qualifier;
    if (relation.kind == vsql::RelationKind::Named) {
        const auto& table = static_cast<const vsql::NamedTable&>(relation);
        // An alias hides the table's own name in SQL, so it is the only valid qualifier when
        // present; otherwise the whole written name is used.
        qualifier = table.alias ? std::vector<vsql::Ident>{table.alias->name} : table.name.parts;
        if (table.alias && !table.alias->columns.empty()) return;
    } else if (relation.kind == vsql::RelationKind::Derived) {
        const auto& derived = static_cast<const vsql::DerivedTable&>(relation);
        // A derived table without an alias offers no name to qualify with, so its SELECT is left
        // as written.
        if (!derived.alias || !derived.alias->columns.empty()) return;
        qualifier = {derived.alias->name};
    } else {
        return;
    }
    // The parts are copied into references that stand elsewhere in the statement, so they drop the
    // source position of the FROM item.
    for (vsql::Ident& part : qualifier) part.pos = {};
    std::unordered_set<std::string> outputs;
    for (const vsql::SelectItem& item : select.projection)
        if (item.alias) outputs.insert(normalize_identifier_part(vsql::to_sql(*item.alias)));
    BareColumnQualifier walk(qualifier, outputs);
    walk.traverse_fields<vsql::Select>(select);
}

vsql::RelationPtr dimension_table_relation(const DimensionName& name) {
    auto table = std::make_unique<vsql::NamedTable>();
    table->name.parts = name.table;
    if (name.alias) table->alias = vsql::TableAlias{*name.alias, {}};
    return table;
}

}  // namespace

bool dimension_in_query(std::string_view table, const NameMap& dimension_aliases, const ScopeTables& tables,
                        const RelationNameSet& visible) {
    const NameKey key = normalized_identifier_key(trim_unicode_white_space(table));
    if (visible.count(key) != 0 || tables.table_alias.count(key.str()) != 0) return true;
    for (const auto& [alias, value] : dimension_aliases) {
        if (ascii_iequals(value, table) && visible.count(normalized_identifier_key(alias)) != 0) {
            return true;
        }
    }
    return false;
}

bool dimension_key_is_unique(const vsql::Expr& operand, std::string_view dimension,
                             const NameMap& dimension_aliases, const CatalogIndex& catalog) {
    const auto* column = operand.as<vsql::CompoundIdentifier>();
    // The first part is read as the relation and the second as its column, so a bare column cannot
    // prove uniqueness and gives false.
    if (column == nullptr || column->parts.size() < 2) return false;
    std::string table = column->parts[0].value;
    // With the policy alias d standing for dims, d.id is looked up as column id of dims. The
    // comparison that follows rejects the operand that belongs to the other side of the link.
    if (const auto it = dimension_aliases.find(table); it != dimension_aliases.end()) table = it->second;
    if (!ascii_iequals(table, dimension)) return false;
    return is_unique_column(catalog, table, column->parts[1].value);
}

DimensionJoinDecision decide_dimension_join(std::string_view name, const std::optional<std::string>& alias,
                                            const vsql::Expr* link, const CatalogIndex& catalog,
                                            const NameMap& dimension_aliases) {
    DimensionJoinDecision decision;
    if (link != nullptr) {
        // One unique side that belongs to the dimension is enough. Uniqueness never decides
        // whether to join, it only decides whether the duplicate-rows warning is added.
        const auto* eq = link->as<vsql::BinaryExpr>();
        const bool unique = eq != nullptr && eq->op == vsql::BinaryOperator::Eq &&
                            ((eq->left && dimension_key_is_unique(*eq->left, name, dimension_aliases, catalog)) ||
                             (eq->right && dimension_key_is_unique(*eq->right, name, dimension_aliases, catalog)));
        if (!unique) decision.warnings.push_back(not_unique_warning(name));
        decision.warnings.push_back(joined_warning(name));
        decision.joined = true;
        decision.condition = vsql::clone(*link);
        return decision;
    }
    // Without a link, only a row count of exactly one allows the join, because ON TRUE then pairs
    // each row with at most one dimension row. The alias is looked up first and the name second;
    // an unknown count compares unequal to 1, so it does not join.
    std::optional<std::uint64_t> rows = catalog_row_count(catalog, alias ? std::string_view(*alias) : name);
    if (rows != std::uint64_t{1}) rows = catalog_row_count(catalog, name);
    if (rows == std::uint64_t{1}) {
        decision.joined = true;
        decision.warnings.push_back(joined_warning(name));
    }
    return decision;
}

void add_dimension_join(vsql::Select& select, vsql::RelationPtr relation, vsql::ExprPtr condition) {
    if (select.from.empty()) {
        vsql::FromItem item;
        item.relation = std::move(relation);
        select.from.push_back(std::move(item));
        return;
    }
    // A LEFT JOIN, so that a row without its dimension row (or a dimension
    // that turns out empty) stays in the scope and fails the policy there,
    // instead of vanishing before any action, a KILL or a UDF, could see it.
    vsql::Join join;
    join.relation = std::move(relation);
    join.op = vsql::JoinOperator::Left;
    join.constraint = vsql::JoinConstraintKind::On;
    join.on = condition ? std::move(condition) : bool_literal(true);
    select.from.back().joins.push_back(std::move(join));
}

Result<std::vector<std::string>> plan_dimension_joins(vsql::Select& select, const PolicyRecord& record,
                                                      const CatalogIndex& catalog,
                                                      std::vector<std::string>& warnings,
                                                      const DimensionLinks* compiled) {
    std::vector<std::string> given_up;
    if (record.dimension_tables.empty() && record.dimension_queries.empty()) return given_up;
    NameKeySet sources;
    for (const std::string& source : record.sources) sources.insert(normalized_identifier_key(source));

    DimensionLinks links;
    // The compiled links belong to the caller and are cloned; without them the constraint is
    // parsed here and yields the same structure.
    if (compiled != nullptr) {
        links = clone_dimension_links(*compiled);
    } else {
        Result<vsql::ExprPtr> parsed = parse_constraint_expression(preprocess_constraint(record.constraint));
        if (!parsed) return make_err(dimension_error("dimension join analysis: " + display_rewrite_error(parsed.error())));
        // When nothing is compiled the links stay empty, and the size check below turns that into
        // an error, since the record names at least one dimension here.
        if (auto made = compile_policy_dimensions(*parsed.value(), record.dimension_tables, record.dimension_aliases,
                                                  record.dimension_queries, sources)) {
            links = std::move(*made);
        }
    }
    ScopeTables tables = collect_scope_tables(select);
    RelationNameSet visible = scope_visible_relations(select);
    NameKeySet available = available_names(tables, visible, sources);

    // The links name the dimension tables in the policy's order, then its
    // subqueries.
    if (links.names.size() != record.dimension_tables.size() + record.dimension_queries.size()) {
        return make_err(dimension_error("dimension join analysis: the policy's dimension names are inconsistent"));
    }
    // Positions are kept instead of names because one index serves both the record's tables and
    // the link names.
    std::vector<std::size_t> pending;
    for (std::size_t i = 0; i < record.dimension_tables.size(); ++i)
        if (!dimension_in_query(record.dimension_tables[i], record.dimension_aliases, tables, visible))
            pending.push_back(i);

    // Rounds make the result independent of the order in which the policy lists linked tables.
    // With b listed before a, b linked only to a, and a linked to a source, round one defers b and
    // joins a, and round two joins b. Every round with progress removes at least one index, so the
    // loop ends.
    while (!pending.empty()) {
        std::vector<std::size_t> next;
        bool progress = false;
        for (const std::size_t index : pending) {
            const std::string* table = &record.dimension_tables[index];
            // Asked again because a join made since the list was built may already have brought
            // this table in.
            if (dimension_in_query(*table, record.dimension_aliases, tables, visible)) {
                progress = true;
                continue;
            }
            const DimensionName* name = &links.names[index];
            const vsql::ExprPtr link = choose_link(links, name->key, available);
            const std::optional<std::string> alias =
                name->alias ? std::optional<std::string>(name->alias->value) : std::nullopt;
            DimensionJoinDecision decision =
                decide_dimension_join(*table, alias, link.get(), catalog, record.dimension_aliases);
            if (!decision.joined) {
                next.push_back(index);
                continue;
            }
            warnings.insert(warnings.end(), decision.warnings.begin(), decision.warnings.end());
            // The link names the policy's tables; in the SELECT they may
            // stand under aliases.
            if (Result<void> ok = check_projection_keeps(select, *table); !ok) return make_err(std::move(ok).error());
            // The aliases come from the SELECT as it stands before this join, including dimensions
            // joined earlier.
            if (decision.condition) requalify_columns(decision.condition, tables.table_alias);
            qualify_bare_columns(select);
            add_dimension_join(select, dimension_table_relation(*name), std::move(decision.condition));
            available.insert(name->key);
            // Both snapshots are taken again after the join, since the next dimension's presence
            // test and its alias mapping read them.
            tables = collect_scope_tables(select);
            visible = scope_visible_relations(select);
            progress = true;
        }
        // Nothing was joined or found present, so another round would see the same names and fail
        // alike; what is left is reported and given up.
        if (!progress) {
            for (const std::size_t index : next) {
                warnings.push_back(not_joined_warning(record.dimension_tables[index]));
                given_up.push_back(record.dimension_tables[index]);
            }
            break;
        }
        pending = std::move(next);
    }

    // Subqueries are visited once, without retries, so one can link to a table or to a subquery
    // handled before it, but not to a later one.
    for (const auto& [alias_text, query_text] : record.dimension_queries) {
        const NameKey key = normalized_identifier_key(alias_text);
        // A name that is already available, be it a relation of the SELECT, a source or a joined
        // dimension, is not joined a second time.
        if (available.count(key) != 0) continue;
        Result<vsql::StatementPtr, SqlParseError> parsed = parse_single_statement(query_text, SqlDialect::DuckDb);
        if (!parsed) return make_err(dimension_error("dimension subquery: " + display_sql_parse_error(parsed.error())));
        auto* statement = parsed.value()->as<vsql::QueryStatement>();
        if (statement == nullptr || !statement->query) {
            return make_err(dimension_error("dimension subquery must be a query"));
        }
        auto derived = std::make_unique<vsql::DerivedTable>();
        derived->subquery = std::move(statement->query);
        // The alias is taken from the links when they have one, and the query flag keeps a
        // dimension table of the same key from matching.
        const auto named = std::find_if(links.names.begin(), links.names.end(),
                                        [&](const DimensionName& n) { return n.is_query && n.key == key; });
        vsql::Ident alias = named != links.names.end() && named->alias ? *named->alias : vsql::Ident(alias_text);
        derived->alias = vsql::TableAlias{std::move(alias), {}};
        const vsql::ExprPtr link = choose_link(links, key, available);
        DimensionJoinDecision decision =
            decide_dimension_join(alias_text, alias_text, link.get(), catalog, record.dimension_aliases);
        if (decision.joined) {
            warnings.insert(warnings.end(), decision.warnings.begin(), decision.warnings.end());
        } else {
            // Unlike a table, a subquery without a link or a known row count is still joined, with
            // ON TRUE, so it never appears among the names given up.
            warnings.push_back(joined_warning(alias_text));
        }
        if (Result<void> ok = check_projection_keeps(select, alias_text); !ok) return make_err(std::move(ok).error());
        // The scope is collected afresh because the snapshot used for the tables is not updated in
        // this loop.
        if (decision.condition) requalify_columns(decision.condition, collect_scope_tables(select).table_alias);
        qualify_bare_columns(select);
        add_dimension_join(select, std::move(derived), std::move(decision.condition));
        available.insert(key);
    }
    return given_up;
}

}  // namespace quorvel
