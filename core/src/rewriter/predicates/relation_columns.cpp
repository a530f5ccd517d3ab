// The output columns of relations and what wildcards stand for
// (relation_columns.h): the exact columns of a FROM relation and the
// spelling of `*` and `q.*` over them, then the names a wildcard may bring
// in, through derived tables and the CTEs a walk follows.
#include "rewriter/predicates/relation_columns.h"

#include <algorithm>
#include <utility>

#include "base/identifiers.h"
#include "base/text_util.h"
#include "catalog/catalog.h"
#include "rewriter/predicates/columns.h"
#include "rewriter/predicates/projection_helpers.h"
#include "sql/expr_helpers.h"
#include "sql/tree_names.h"
#include "sql/walk_rules.h"
#include "vsql/stack_room.h"
#include "vsql/tree.h"
#include "vsql/visitor.h"

namespace quorvel {

namespace {

// What the exact columns of a table or derived table are read from, for
// FromRelation and the spelling of wildcards alike.

// The alias of a table (or table function) or derived table, when written.
const vsql::TableAlias* written_alias(const vsql::Relation& relation) {
    if (const auto* table = relation.as<vsql::NamedTable>()) return table->alias ? &*table->alias : nullptr;
    if (const auto* derived = relation.as<vsql::DerivedTable>()) return derived->alias ? &*derived->alias : nullptr;
    return nullptr;
}

// The qualifier that reads the relation's columns in the SELECT's clauses
// (without positions): its alias, else a table's name; none for the other
// kinds.
std::vector<vsql::Ident> relation_qualifier(const vsql::Relation& relation) {
    std::vector<vsql::Ident> qualifier;
    if (const vsql::TableAlias* alias = written_alias(relation)) {
        qualifier = {alias->name};
    } else if (const auto* table = relation.as<vsql::NamedTable>()) {
        qualifier = table->name.parts;
    }
    for (vsql::Ident& part : qualifier) part.pos = {};
    return qualifier;
}

// The names of what a query outputs, when its body is a SELECT whose
// projection names every output.
std::optional<std::vector<vsql::Ident>> query_output_idents(const vsql::Query& query) {
    const auto* body = query.body ? query.body->as<vsql::Select>() : nullptr;
    if (body == nullptr) return std::nullopt;
    std::vector<vsql::Ident> names = projection_output_names(body->projection);
    if (names.size() != body->projection.size()) return std::nullopt;
    return names;
}

}  // namespace

std::optional<std::vector<std::string>> query_output_columns(const vsql::Query& query) {
    const std::optional<std::vector<vsql::Ident>> names = query_output_idents(query);
    if (!names) return std::nullopt;
    std::vector<std::string> columns;
    for (const vsql::Ident& name : *names) columns.push_back(normalize_identifier_part(ident_text(name)));
    return columns;
}

std::optional<std::vector<std::string>> catalog_table_columns(const CatalogIndex& catalog, std::string_view table) {
    const std::vector<std::string>* listed = lookup_table_info(catalog, table);
    if (listed == nullptr) return std::nullopt;
    std::vector<std::string> columns;
    for (const std::string& column : *listed) columns.push_back(normalize_identifier_part(column));
    return columns;
}

void add_from_relations(const vsql::FromItem& item, const CatalogIndex& catalog, std::vector<FromRelation>& relations) {
    vsql::check_stack_room();
    const auto one = [&](const vsql::Relation* relation) {
        if (relation == nullptr) return;
        FromRelation read;
        if (const auto* nested = relation->as<vsql::NestedJoin>()) {
            if (!nested->alias) {
                add_from_relations(nested->item, catalog, relations);
                return;
            }
            if (nested->alias->columns.empty()) {
                std::vector<FromRelation> inner;
                add_from_relations(nested->item, catalog, inner);
                std::vector<std::string> columns;
                const bool known = std::all_of(inner.begin(), inner.end(), [&](const FromRelation& r) {
                    if (r.columns) columns.insert(columns.end(), r.columns->begin(), r.columns->end());
                    return r.columns.has_value();
                });
                if (known) read.columns = std::move(columns);
            }
            relations.push_back(std::move(read));
            return;
        }
        const auto* table = relation->as<vsql::NamedTable>();
        const auto* derived = relation->as<vsql::DerivedTable>();
        const vsql::TableAlias* alias = written_alias(*relation);
        read.qualifier = relation_qualifier(*relation);
        if (alias != nullptr && !alias->columns.empty()) {
            read.columns.emplace();
            for (const vsql::Ident& column : alias->columns)
                read.columns->push_back(normalize_identifier_part(ident_text(column)));
        } else if (table != nullptr && !table->has_args && !table->name.parts.empty()) {
            read.columns = catalog_table_columns(catalog, object_name_text(table->name));
        } else if (derived != nullptr && derived->subquery) {
            read.columns = query_output_columns(*derived->subquery);
        }
        relations.push_back(std::move(read));
    };
    one(item.relation.get());
    for (const vsql::Join& join : item.joins) one(join.relation.get());
}

namespace {

// One relation a wildcard may stand for: the qualifier its columns are read
// by, and those columns as the relation names them.
struct SpelledRelation {
    std::vector<vsql::Ident> qualifier;
    bool aliased = false;
    std::vector<vsql::Ident> columns;
};

bool joins_keep_every_column(const vsql::Join& join) {
    using O = vsql::JoinOperator;
    if (join.constraint == vsql::JoinConstraintKind::Using || join.constraint == vsql::JoinConstraintKind::Natural)
        return false;
    return join.op == O::Inner || join.op == O::Left || join.op == O::Right || join.op == O::Full ||
           join.op == O::Cross;
}

std::optional<SpelledRelation> spelled_relation(const vsql::Relation* relation, const CatalogIndex& catalog,
                                                const std::function<bool(const vsql::ObjectName&)>& is_cte) {
    if (relation == nullptr) return std::nullopt;
    SpelledRelation out;
    if (const auto* table = relation->as<vsql::NamedTable>()) {
        if (table->has_args || table->name.parts.empty() || is_cte(table->name)) return std::nullopt;
        const std::vector<std::string>* listed = catalog_columns_named(catalog, object_name_text(table->name));
        if (listed == nullptr || listed->empty()) return std::nullopt;
        for (const std::string& column : *listed) {
            std::vector<vsql::Ident> parts = name_parts_of_text(column);
            if (parts.size() != 1) return std::nullopt;
            out.columns.push_back(std::move(parts.front()));
        }
    } else if (const auto* derived = relation->as<vsql::DerivedTable>()) {
        if (!derived->alias || !derived->subquery) return std::nullopt;
        std::optional<std::vector<vsql::Ident>> names = query_output_idents(*derived->subquery);
        if (!names || names->empty()) return std::nullopt;
        out.columns = std::move(*names);
    } else {
        return std::nullopt;
    }
    out.qualifier = relation_qualifier(*relation);
    if (const vsql::TableAlias* alias = written_alias(*relation)) {
        out.aliased = true;
        if (!alias->columns.empty()) {
            if (alias->columns.size() != out.columns.size()) return std::nullopt;
            out.columns = alias->columns;
        }
    }
    for (vsql::Ident& column : out.columns) column.pos = {};
    return out;
}

bool same_name(const vsql::Ident& a, const vsql::Ident& b) {
    return normalize_identifier_part(ident_text(a)) == normalize_identifier_part(ident_text(b));
}

// Whether `q.*` reads the relation: its alias, or a table's name whole or by
// its last parts.
bool qualifies(const std::vector<vsql::Ident>& qualifier, const SpelledRelation& relation) {
    if (qualifier.empty() || qualifier.size() > relation.qualifier.size()) return false;
    if (relation.aliased && qualifier.size() != relation.qualifier.size()) return false;
    const std::size_t skip = relation.qualifier.size() - qualifier.size();
    for (std::size_t i = 0; i < qualifier.size(); ++i)
        if (!same_name(qualifier[i], relation.qualifier[skip + i])) return false;
    return true;
}

// The items one wildcard stands for, or none when it cannot be spelled out.
std::optional<std::vector<vsql::SelectItem>> spell_wildcard(const vsql::Wildcard& star,
                                                            const std::vector<SpelledRelation>& relations) {
    std::vector<const SpelledRelation*> covered;
    for (const SpelledRelation& relation : relations)
        if (star.qualifier.empty() || qualifies(star.qualifier, relation)) covered.push_back(&relation);
    if (covered.empty() || (!star.qualifier.empty() && covered.size() != 1)) return std::nullopt;
    auto named = [](const vsql::ObjectName& name, const vsql::Ident& column) {
        return !name.parts.empty() && same_name(name.parts.back(), column);
    };
    std::vector<vsql::SelectItem> items;
    std::vector<bool> excluded(star.exclude.size(), false);
    for (const SpelledRelation* relation : covered) {
        for (const vsql::Ident& column : relation->columns) {
            bool dropped = false;
            for (std::size_t e = 0; e < star.exclude.size(); ++e) {
                if (!named(star.exclude[e], column)) continue;
                excluded[e] = true;
                dropped = true;
            }
            if (dropped) continue;
            vsql::SelectItem item;
            vsql::Ident name = column;
            for (const vsql::WildcardRename& rename : star.rename)
                if (named(rename.column, column)) name = rename.name;
            const auto replaced = std::find_if(star.replace.begin(), star.replace.end(),
                                               [&](const vsql::WildcardReplace& r) { return same_name(r.name, column); });
            if (replaced != star.replace.end() && replaced->expr) {
                item.expr = vsql::clone(*replaced->expr);
            } else {
                auto reference = std::make_unique<vsql::CompoundIdentifier>();
                reference->parts = relation->qualifier;
                reference->parts.push_back(column);
                item.expr = std::move(reference);
            }
            name.pos = {};
            item.alias = std::move(name);
            items.push_back(std::move(item));
        }
    }
    // An EXCLUDE naming a column no relation has is the engine's to judge,
    // as written; so is a qualified name in it, which names one relation's.
    if (std::find(excluded.begin(), excluded.end(), false) != excluded.end()) return std::nullopt;
    for (const vsql::ObjectName& name : star.exclude)
        if (name.parts.size() != 1) return std::nullopt;
    for (const vsql::WildcardRename& rename : star.rename)
        if (rename.column.parts.size() != 1) return std::nullopt;
    return items;
}

}  // namespace

bool expand_projection_wildcards(vsql::Select& select, const CatalogIndex& catalog,
                                 const std::function<bool(const vsql::ObjectName&)>& is_cte) {
    if (std::none_of(select.projection.begin(), select.projection.end(),
                     [](const vsql::SelectItem& item) { return item.expr && item.expr->is<vsql::Wildcard>(); }))
        return false;
    std::vector<SpelledRelation> relations;
    for (const vsql::FromItem& item : select.from) {
        std::optional<SpelledRelation> first = spelled_relation(item.relation.get(), catalog, is_cte);
        if (!first) return false;
        relations.push_back(std::move(*first));
        for (const vsql::Join& join : item.joins) {
            if (!joins_keep_every_column(join)) return false;
            std::optional<SpelledRelation> joined = spelled_relation(join.relation.get(), catalog, is_cte);
            if (!joined) return false;
            relations.push_back(std::move(*joined));
        }
    }
    if (relations.empty()) return false;
    std::vector<std::optional<std::vector<vsql::SelectItem>>> spelled(select.projection.size());
    for (std::size_t i = 0; i < select.projection.size(); ++i) {
        const vsql::SelectItem& item = select.projection[i];
        const auto* star = item.expr ? item.expr->as<vsql::Wildcard>() : nullptr;
        if (star == nullptr) continue;
        spelled[i] = spell_wildcard(*star, relations);
        if (!spelled[i]) return false;
    }
    std::vector<vsql::SelectItem> projection;
    for (std::size_t i = 0; i < select.projection.size(); ++i) {
        if (!spelled[i]) {
            projection.push_back(std::move(select.projection[i]));
            continue;
        }
        for (vsql::SelectItem& item : *spelled[i]) projection.push_back(std::move(item));
    }
    select.projection = std::move(projection);
    return true;
}

WildcardColumn wildcard_column(const vsql::Wildcard& star, std::string_view column) {
    const auto names = [&](const vsql::ObjectName& written) {
        return !written.parts.empty() && ascii_iequals(written.parts.back().value, column);
    };
    WildcardColumn out;
    out.excluded = std::any_of(star.exclude.begin(), star.exclude.end(), names);
    for (const vsql::WildcardRename& rename : star.rename)
        if (names(rename.column)) out.renamed = &rename.name;
    return out;
}

std::optional<vsql::Ident> projection_item_name(const vsql::SelectItem& item) {
    if (!item.expr || expands_into_columns(*item.expr)) return std::nullopt;
    if (item.alias) return item.alias;
    if (const auto* id = item.expr->as<vsql::Identifier>()) return id->name;
    if (const auto* c = item.expr->as<vsql::CompoundIdentifier>(); c && !c->parts.empty()) return c->parts.back();
    return std::nullopt;
}

namespace {

// The wildcards of a projection: stars (but count(*)'s) and COLUMNS(...),
// anywhere in its items; COLUMNS(...) as an unqualified star.
struct ProjectionWildcards : vsql::Visitor<ProjectionWildcards, ScopeExpressions> {
    std::vector<std::vector<vsql::Ident>> qualifiers;
    const vsql::Wildcard* counted_rows = nullptr;
    vsql::Walk visit_function_call(const vsql::FunctionCall& call) {
        if (const vsql::Wildcard* star = counted_rows_star(call)) counted_rows = star;
        return vsql::Walk::Continue;
    }
    vsql::Walk visit_wildcard(const vsql::Wildcard& star) {
        if (&star != counted_rows) qualifiers.push_back(star.qualifier);
        return vsql::Walk::Continue;
    }
    vsql::Walk visit_columns(const vsql::ColumnsExpr&) {
        qualifiers.emplace_back();
        return vsql::Walk::Continue;
    }
};

}  // namespace

std::vector<std::vector<vsql::Ident>> wildcard_qualifiers(const vsql::Expr& expr) {
    ProjectionWildcards stars;
    stars.traverse(expr);
    return std::move(stars.qualifiers);
}

namespace {

// Every output name of a SELECT, those its wildcards bring in included, when
// they can be told (an unnamed item's, which the engine makes up, is none a
// check reserves).
std::optional<std::vector<std::string>> projection_names(const vsql::Select& body, const WildcardNameSources& sources,
                                                         bool& source_unlisted, int depth) {
    std::optional<std::vector<std::string>> names = wildcard_names(body, sources, source_unlisted, depth);
    if (!names) return std::nullopt;
    for (const vsql::SelectItem& item : body.projection)
        if (std::optional<vsql::Ident> name = item.expr ? projection_item_name(item) : std::nullopt) names->push_back(name->value);
    return names;
}

// The output names of a query body, when they can be told: a SELECT's, a
// parenthesised query's, and for a set operation those of every branch (a
// superset of the first branch's, which name the outputs, and of what BY
// NAME gathers).
std::optional<std::vector<std::string>> body_output_names(const vsql::QueryBody* body, const WildcardNameSources& sources,
                                                          bool& source_unlisted, int depth) {
    if (body == nullptr || depth > sources.max_depth) return std::nullopt;
    vsql::check_stack_room();
    if (const auto* select = body->as<vsql::Select>()) return projection_names(*select, sources, source_unlisted, depth);
    if (const auto* nested = body->as<vsql::NestedQuery>(); nested && nested->query)
        return body_output_names(nested->query->body.get(), sources, source_unlisted, depth + 1);
    if (const auto* set = body->as<vsql::SetOperation>()) {
        std::optional<std::vector<std::string>> names = body_output_names(set->left.get(), sources, source_unlisted, depth + 1);
        if (!names) return std::nullopt;
        std::optional<std::vector<std::string>> right = body_output_names(set->right.get(), sources, source_unlisted, depth + 1);
        if (!right) return std::nullopt;
        names->insert(names->end(), right->begin(), right->end());
        return names;
    }
    return std::nullopt;
}

// The names of a column list, and beyond it those of the query's own
// outputs (which the list may leave named), when they can be told.
std::optional<std::vector<std::string>> query_output_names(const std::vector<vsql::Ident>& renamed,
                                                           const vsql::Query* query, const WildcardNameSources& sources,
                                                           bool& source_unlisted, int depth) {
    std::optional<std::vector<std::string>> names =
        query ? body_output_names(query->body.get(), sources, source_unlisted, depth) : std::nullopt;
    if (!names) return std::nullopt;
    for (const vsql::Ident& column : renamed) names->push_back(column.value);
    return names;
}

// The output names a FROM relation gives a wildcard, when they can be told:
// a table's column aliases or catalog columns, the names of a derived
// table's or a followed CTE's outputs (through their own wildcards). A
// superset does: the names are asked only whether one is reserved.
// `source_unlisted` is set for a source of the policy that the catalog does
// not list: a table, whose columns, whatever their names, the wildcard
// yields after every item written before it.
std::optional<std::vector<std::string>> wildcard_columns(const vsql::Relation& relation, const WildcardNameSources& sources,
                                                         bool& source_unlisted, int depth) {
    if (depth > sources.max_depth) return std::nullopt;
    if (const auto* table = relation.as<vsql::NamedTable>(); table && !table->has_args && !table->name.parts.empty()) {
        if (table->alias && !table->alias->columns.empty()) {
            std::vector<std::string> names;
            for (const vsql::Ident& column : table->alias->columns) names.push_back(column.value);
            return names;
        }
        if (sources.ctes != nullptr) {
            if (const auto cte = sources.ctes->find(table); cte != sources.ctes->end() && cte->second != nullptr)
                return query_output_names(cte->second->columns, cte->second->query.get(), sources,
                                          source_unlisted, depth + 1);
        }
        const std::string name = object_name_text(table->name);
        if (sources.catalog != nullptr) {
            if (const std::vector<std::string>* listed = lookup_table_info(*sources.catalog, name)) return *listed;
        }
        if (sources.unlisted_source && sources.unlisted_source(*table)) {
            source_unlisted = true;
            return std::vector<std::string>{};
        }
        return std::nullopt;
    }
    if (const auto* derived = relation.as<vsql::DerivedTable>(); derived && derived->subquery) {
        static const std::vector<vsql::Ident> none;
        return query_output_names(derived->alias ? derived->alias->columns : none, derived->subquery.get(), sources,
                                  source_unlisted, depth + 1);
    }
    return std::nullopt;
}

// The FROM relations a wildcard with `qualifier` (empty: every one) reads,
// nested joins entered.
void wildcard_relations(const vsql::FromItem& item, const std::vector<vsql::Ident>& qualifier,
                        std::vector<const vsql::Relation*>& into) {
    const auto one = [&](const vsql::Relation* relation) {
        if (relation == nullptr) return;
        if (const auto* nested = relation->as<vsql::NestedJoin>(); nested && !nested->alias) {
            wildcard_relations(nested->item, qualifier, into);
            return;
        }
        if (qualifier.empty()) {
            into.push_back(relation);
            return;
        }
        const vsql::Ident* alias = relation_alias_ident(*relation);
        const auto* table = relation->as<vsql::NamedTable>();
        const vsql::Ident* name = alias != nullptr ? alias
                                  : table != nullptr && !table->name.parts.empty() ? &table->name.parts.back()
                                                                                   : nullptr;
        if (name == nullptr || ascii_iequals(name->value, qualifier.back().value)) into.push_back(relation);
    };
    one(item.relation.get());
    for (const vsql::Join& join : item.joins) one(join.relation.get());
}

}  // namespace

// The names the wildcards of a projection bring in, when they can be told:
// a qualifier that names no relation of the FROM is a struct or composite
// value's, whose fields' names are not told.
std::optional<std::vector<std::string>> wildcard_names(const vsql::Select& inner, const WildcardNameSources& sources,
                                                       bool& source_unlisted, int depth) {
    std::vector<std::string> names;
    for (const vsql::SelectItem& item : inner.projection) {
        if (!item.expr) continue;
        if (expands_into_columns(*item.expr)) return std::nullopt;
        ProjectionWildcards stars;
        stars.traverse(*item.expr);
        for (const std::vector<vsql::Ident>& qualifier : stars.qualifiers) {
            std::vector<const vsql::Relation*> relations;
            for (const vsql::FromItem& from : inner.from) wildcard_relations(from, qualifier, relations);
            if (relations.empty()) return std::nullopt;
            for (const vsql::Relation* relation : relations) {
                std::optional<std::vector<std::string>> columns =
                    wildcard_columns(*relation, sources, source_unlisted, depth);
                if (!columns) return std::nullopt;
                names.insert(names.end(), columns->begin(), columns->end());
            }
        }
    }
    return names;
}

bool wildcard_may_yield(const vsql::Select& inner, const std::string& reserved, const WildcardNameSources& sources,
                        bool& source_unlisted) {
    const std::optional<std::vector<std::string>> names = wildcard_names(inner, sources, source_unlisted, 0);
    if (!names) return true;
    return std::any_of(names->begin(), names->end(), [&](const std::string& name) { return ascii_iequals(name, reserved); });
}

}  // namespace quorvel
