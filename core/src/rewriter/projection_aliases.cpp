/*
 * Maps the output names of a SELECT to the expressions that compute them, so that a name can be
 * replaced by its source. Names are keyed in lower case, and each one goes through
 * resolve_output_alias, which moves a name with conflicting meanings from `outputs` to
 * `ambiguous`. Wildcards are spelled out from the catalog's column lists, for named tables only.
 */
#include "rewriter/projection_aliases.h"

#include <utility>

#include "base/text_util.h"
#include "catalog/catalog.h"
#include "sql/tree_names.h"
#include "vsql/printer.h"
#include "vsql/tree.h"

namespace quorvel {

// The expressions are owned by the map, so each tree is cloned; every stored expression must be
// non-null.
ProjectionAliases clone_projection_aliases(const ProjectionAliases& aliases) {
    ProjectionAliases copy;
    copy.outputs.reserve(aliases.outputs.size());
    for (const auto& [name, expr] : aliases.outputs) copy.outputs.emplace(name, vsql::clone(*expr));
    copy.ambiguous = aliases.ambiguous;
    return copy;
}

// Ambiguity is final. With a.id AS x, b.id AS x, a.id AS x, the first is stored, the second
// removes it and marks x, and the third is ignored; without the early return it would bring x
// back.
void resolve_output_alias(ProjectionAliases& aliases, std::string name, vsql::ExprPtr expr) {
    std::string key = ascii_lower(name);
    if (aliases.ambiguous.contains(key)) return;
    const auto it = aliases.outputs.find(key);
    if (it == aliases.outputs.end()) {
        aliases.outputs.emplace(std::move(key), std::move(expr));
        return;
    }
    // Sameness is judged on the printed SQL, so id and t.id count as different even if they read
    // one column.
    if (vsql::to_sql(*it->second) == vsql::to_sql(*expr)) return;
    aliases.outputs.erase(it);
    aliases.ambiguous.insert(std::move(key));
}

// A null `qualifier` stands for an unqualified star, which covers every table. Relations that are
// not named tables, and tables the catalog does not list, add nothing.
void add_projection_item_aliases(const vsql::Relation& relation, const CatalogIndex& catalog,
                                 const std::vector<vsql::Ident>* qualifier, ProjectionAliases& aliases) {
    const auto* table = relation.as<vsql::NamedTable>();
    if (table == nullptr) return;
    const std::string name = object_name_text(table->name);
    if (qualifier != nullptr && !ascii_iequals(object_name_text(*qualifier), name)) return;
    const std::vector<std::string>* columns = lookup_table_info(catalog, name);
    if (columns == nullptr) return;
    for (const std::string& column : *columns) {
        auto reference = std::make_unique<vsql::CompoundIdentifier>();
        // The statement's own spelling, quotes included; the column comes
        // from the catalog and relies on the printer's rule.
        if (table->alias) {
            reference->parts.push_back(table->alias->name);
        } else {
            reference->parts = table->name.parts;
        }
        reference->parts.emplace_back(column);
        // The copied parts carry positions from the FROM clause, which do not apply to a reference
        // built here.
        for (auto& part : reference->parts) part.pos = {};
        resolve_output_alias(aliases, column, std::move(reference));
    }
}

ProjectionAliases collect_projection_aliases(const vsql::Select& select, const CatalogIndex& catalog) {
    ProjectionAliases aliases;
    for (const vsql::SelectItem& item : select.projection) {
        if (!item.expr) continue;
        if (const auto* star = item.expr->as<vsql::Wildcard>()) {
            const std::vector<vsql::Ident>* qualifier = star->qualifier.empty() ? nullptr : &star->qualifier;
            // Joined tables are visited like the first one, so under a plain star a column id
            // found in both a and b becomes a.id, then b.id, and ends up ambiguous.
            for (const vsql::FromItem& from : select.from) {
                if (from.relation) add_projection_item_aliases(*from.relation, catalog, qualifier, aliases);
                for (const vsql::Join& join : from.joins) {
                    if (join.relation) add_projection_item_aliases(*join.relation, catalog, qualifier, aliases);
                }
            }
            continue;
        }
        // An explicit alias wins over the column's own name. Without one, only column references
        // have a name to record, and other expressions are left out.
        if (item.alias) {
            resolve_output_alias(aliases, item.alias->value, vsql::clone(*item.expr));
        } else if (const auto* column = item.expr->as<vsql::Identifier>()) {
            resolve_output_alias(aliases, column->name.value, vsql::clone(*item.expr));
        } else if (const auto* compound = item.expr->as<vsql::CompoundIdentifier>()) {
            if (!compound->parts.empty()) {
                resolve_output_alias(aliases, compound->parts.back().value, vsql::clone(*item.expr));
            }
        }
    }
    return aliases;
}

}  // namespace quorvel
