#include "rewriter/predicates/projection_aliases.h"

#include <algorithm>
#include <utility>

#include "base/text_util.h"
#include "catalog/catalog.h"
#include "rewriter/predicates/columns.h"
#include "rewriter/predicates/expression_walks.h"
#include "rewriter/predicates/projection_helpers.h"
#include "rewriter/predicates/relation_columns.h"
#include "sql/tree_names.h"
#include "vsql/operators.h"
#include "vsql/printer.h"
#include "vsql/stack_room.h"
#include "vsql/tree.h"

namespace quorvel {

ProjectionAliases clone_projection_aliases(const ProjectionAliases& aliases) {
    ProjectionAliases copy;
    copy.outputs.reserve(aliases.outputs.size());
    for (const auto& [name, expr] : aliases.outputs) copy.outputs.emplace(name, vsql::clone(*expr));
    copy.ambiguous = aliases.ambiguous;
    return copy;
}

void resolve_output_alias(ProjectionAliases& aliases, std::string name, vsql::ExprPtr expr) {
    std::string key = ascii_lower(name);
    if (aliases.ambiguous.contains(key)) return;
    const auto it = aliases.outputs.find(key);
    if (it == aliases.outputs.end()) {
        aliases.outputs.emplace(std::move(key), std::move(expr));
        return;
    }
    if (vsql::to_sql(*it->second) == vsql::to_sql(*expr)) return;
    aliases.outputs.erase(it);
    aliases.ambiguous.insert(std::move(key));
}

namespace {

// `alias.column`, or `table.column`: the statement's own spelling, quotes
// included; the column comes from the catalog and relies on the printer's
// rule.
vsql::ExprPtr table_column(const vsql::NamedTable& table, const std::string& column) {
    auto reference = std::make_unique<vsql::CompoundIdentifier>();
    if (table.alias) {
        reference->parts.push_back(table.alias->name);
    } else {
        reference->parts = table.name.parts;
    }
    reference->parts.emplace_back(column);
    for (auto& part : reference->parts) part.pos = {};
    return reference;
}

}  // namespace

void add_projection_item_aliases(const vsql::Relation& relation, const CatalogIndex& catalog,
                                 const vsql::Wildcard& star, ProjectionAliases& aliases) {
    const auto* table = relation.as<vsql::NamedTable>();
    if (table == nullptr) return;
    const std::string name = object_name_text(table->name);
    if (!star.qualifier.empty() && !ascii_iequals(object_name_text(star.qualifier), name)) return;
    const std::vector<std::string>* columns = lookup_table_info(catalog, name);
    if (columns == nullptr) return;
    for (const std::string& column : *columns) {
        const WildcardColumn spelled = wildcard_column(star, column);
        if (spelled.excluded) continue;
        // REPLACE gives the column's output another value, RENAME another name.
        vsql::ExprPtr value = table_column(*table, column);
        for (const vsql::WildcardReplace& r : star.replace)
            if (ascii_iequals(r.name.value, column)) value = vsql::clone(*r.expr);
        std::string output = spelled.renamed != nullptr ? spelled.renamed->value : column;
        resolve_output_alias(aliases, std::move(output), std::move(value));
    }
}

ProjectionAliases collect_projection_aliases(const vsql::Select& select, const CatalogIndex& catalog) {
    ProjectionAliases aliases;
    for (const vsql::SelectItem& item : select.projection) {
        if (!item.expr) continue;
        if (const auto* star = item.expr->as<vsql::Wildcard>()) {
            for (const vsql::FromItem& from : select.from) {
                if (from.relation) add_projection_item_aliases(*from.relation, catalog, *star, aliases);
                for (const vsql::Join& join : from.joins) {
                    if (join.relation) add_projection_item_aliases(*join.relation, catalog, *star, aliases);
                }
            }
            continue;
        }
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

namespace {

// The one relation of `SELECT * FROM r` (one unqualified star, one FROM item,
// no join), or nothing.
const vsql::Relation* only_star_relation(const vsql::Select& select) {
    if (select.projection.size() != 1 || select.from.size() != 1 || !select.from.front().joins.empty()) return nullptr;
    const vsql::SelectItem& item = select.projection.front();
    const auto* star = item.expr ? item.expr->as<vsql::Wildcard>() : nullptr;
    if (star == nullptr || !star->qualifier.empty()) return nullptr;
    return select.from.front().relation.get();
}

const vsql::Cte* source_cte(const vsql::Query& source, const vsql::NamedTable& table) {
    if (!source.with || table.name.parts.size() != 1) return nullptr;
    for (const vsql::Cte& cte : source.with->ctes)
        if (ascii_iequals(cte.name.value, table.name.parts.front().value)) return &cte;
    return nullptr;
}

// Each INSERT column over the item of its position; none when an item is a
// star (the positions after it are not known).
ProjectionAliases positional_aliases(const std::vector<std::string>& columns, std::vector<vsql::ExprPtr> values) {
    ProjectionAliases aliases;
    for (std::size_t i = 0; i < columns.size() && i < values.size(); ++i) {
        if (!values[i]) return ProjectionAliases{};
        resolve_output_alias(aliases, columns[i], std::move(values[i]));
    }
    return aliases;
}

std::vector<vsql::ExprPtr> item_values(const vsql::Select& select) {
    std::vector<vsql::ExprPtr> values;
    for (const vsql::SelectItem& item : select.projection) {
        const bool star = !item.expr || item.expr->is<vsql::Wildcard>() || item.expr->is<vsql::ColumnsExpr>() ||
                          expands_into_columns(*item.expr);
        values.push_back(star ? nullptr : vsql::clone(*item.expr));
    }
    return values;
}

// The search for `target` below `body` (of branch `branch`), one step down
// at a time.
SourceBranch branch_of(const vsql::QueryBody& body, const vsql::QueryBody& target, SourceBranch branch) {
    vsql::check_stack_room();
    if (&body == &target) return branch;
    const auto search = [&](const vsql::QueryBodyPtr& slot) {
        if (!slot) return SourceBranch::Absent;
        const SourceBranch below = source_branch_below(body, branch, slot);
        return below == SourceBranch::Absent ? below : branch_of(*slot, target, below);
    };
    if (const auto* nested = body.as<vsql::NestedQuery>()) return nested->query ? search(nested->query->body) : SourceBranch::Absent;
    const auto* operation = body.as<vsql::SetOperation>();
    if (operation == nullptr) return SourceBranch::Absent;
    if (const SourceBranch found = search(operation->left); found != SourceBranch::Absent) return found;
    return search(operation->right);
}

// Whether a main SELECT's item passes on values of the one relation it
// reads as they are, row by row: no bare column (a qualified one names the
// relation's output), no function call (an aggregate or a window would
// combine rows), no subquery.
struct PassedOnValue : vsql::Visitor<PassedOnValue> {
    bool passes = true;
    vsql::Walk enter_expr(const vsql::Expr& expr) {
        if (expr.is<vsql::Identifier>() || expr.is<vsql::FunctionCall>() || expr.is<vsql::SubqueryExpr>() ||
            expr.is<vsql::ExistsExpr>() || expr.is<vsql::InSubqueryExpr>()) {
            passes = false;
            return vsql::Walk::Stop;
        }
        return vsql::Walk::Continue;
    }
};

// The main SELECT writes one row for each row of its one relation: no
// join, filter, grouping, DISTINCT or window, and no limit on the source.
bool writes_each_row_read(const vsql::Query& source, const vsql::Select& main) {
    return main.from.size() == 1 && main.from.front().joins.empty() && !main.distinct && main.distinct_on.empty() &&
           !main.prewhere && !main.where && !main.group_by && !main.having && !main.qualify &&
           main.windows.empty() && !source.limit && !source.offset && !source.fetch && !source.limit_by;
}

// The values a main SELECT that passes on the rows of its one relation
// writes, by position, as the body of that relation computes them: a bare
// column is the body's output of its name, a reference `r.c` likewise; an
// item of another form gives none (and no later item is named).
std::vector<vsql::ExprPtr> passed_on_values(const vsql::Select& main, std::string_view reference,
                                            const vsql::Select& body, const CatalogIndex& catalog) {
    const ProjectionAliases outputs = collect_projection_aliases(body, catalog);
    std::vector<vsql::ExprPtr> values;
    for (const vsql::SelectItem& item : main.projection) {
        vsql::ExprPtr value;
        if (!item.expr || item.expr->is<vsql::Wildcard>() || item.expr->is<vsql::ColumnsExpr>() ||
            expands_into_columns(*item.expr))
            break;
        if (const auto* column = item.expr->as<vsql::Identifier>()) {
            const auto found = outputs.outputs.find(ascii_lower(column->name.value));
            if (found != outputs.outputs.end()) value = vsql::clone(*found->second);
        } else {
            PassedOnValue check;
            check.traverse_expr(item.expr);
            if (check.passes) {
                Result<vsql::ExprPtr> mapped = replace_output_references(vsql::clone(*item.expr), reference, outputs);
                if (mapped) value = std::move(mapped).value();
            }
        }
        if (!value) break;
        values.push_back(std::move(value));
    }
    return values;
}

}  // namespace

namespace {

// ClickHouse's reading of a bare name in a SELECT: the expression of the
// item aliased so (case and all), itself read so, unless that alias is being
// read already (`amount - 50 AS amount` reads the column amount); else a
// column, qualified with the one relation of the FROM clause that has it
// where an alias shadows it. `unknown` when such a column has no single
// relation to be qualified with.
struct ClickHouseNameReader : ExpressionEdit<ClickHouseNameReader> {
    const std::vector<std::pair<std::string, const vsql::Expr*>>& items;
    const std::vector<FromRelation>& relations;
    std::vector<std::string> reading;
    bool unknown = false;
    ClickHouseNameReader(const std::vector<std::pair<std::string, const vsql::Expr*>>& i,
                         const std::vector<FromRelation>& r, std::vector<std::string> being_read)
        : items(i), relations(r), reading(std::move(being_read)) {}

    vsql::Walk enter_expr(vsql::ExprPtr& slot) {
        const auto* column = slot->as<vsql::Identifier>();
        if (column == nullptr) return vsql::Walk::Continue;
        const std::string& written = column->name.value;
        const auto item = std::find_if(items.begin(), items.end(), [&](const auto& i) { return i.first == written; });
        if (item == items.end()) return vsql::Walk::Continue;
        if (std::find(reading.begin(), reading.end(), written) == reading.end()) {
            std::vector<std::string> deeper = reading;
            deeper.push_back(written);
            ClickHouseNameReader inner(items, relations, std::move(deeper));
            vsql::ExprPtr value = vsql::clone(*item->second);
            inner.traverse_expr(value);
            unknown = unknown || inner.unknown;
            if (vsql::needs_parentheses(*value, {vsql::kClosedStrength, vsql::kPostfixStrength})) {
                auto nested = std::make_unique<vsql::NestedExpr>();
                nested->inner = std::move(value);
                value = std::move(nested);
            }
            slot = std::move(value);
            return vsql::Walk::Replaced;
        }
        const std::string name = normalize_identifier_part(ident_text(column->name));
        // (a FROM clause of one relation has every column the SELECT reads)
        if (relations.size() == 1 && !relations.front().qualifier.empty()) {
            slot = qualified(relations.front(), column->name);
            return vsql::Walk::Replaced;
        }
        const FromRelation* owner = nullptr;
        for (const FromRelation& relation : relations) {
            if (!relation.columns) {
                unknown = true;
                return vsql::Walk::Stop;
            }
            if (std::find(relation.columns->begin(), relation.columns->end(), name) == relation.columns->end())
                continue;
            if (owner != nullptr || relation.qualifier.empty()) {
                unknown = true;
                return vsql::Walk::Stop;
            }
            owner = &relation;
        }
        if (owner == nullptr) {
            unknown = true;
            return vsql::Walk::Stop;
        }
        slot = qualified(*owner, column->name);
        return vsql::Walk::Replaced;
    }

    static vsql::ExprPtr qualified(const FromRelation& relation, const vsql::Ident& column) {
        auto reference = std::make_unique<vsql::CompoundIdentifier>();
        reference->parts = relation.qualifier;
        reference->parts.push_back(column);
        for (auto& part : reference->parts) part.pos = {};
        return reference;
    }
};

}  // namespace

void qualify_alias_shadowed_columns(ProjectionAliases& aliases, const vsql::Select& select,
                                    const CatalogIndex& catalog) {
    std::vector<std::pair<std::string, const vsql::Expr*>> items;
    for (const vsql::SelectItem& item : select.projection)
        if (item.alias && item.expr) items.emplace_back(item.alias->value, item.expr.get());
    if (items.empty() || aliases.outputs.empty()) return;
    std::vector<FromRelation> relations;
    for (const vsql::FromItem& item : select.from) add_from_relations(item, catalog, relations);
    std::vector<std::string> unknown;
    for (auto& [name, value] : aliases.outputs) {
        // A value that is an aliased item's expression is read as that item
        // reads it: its own alias names the column there.
        std::vector<std::string> being_read;
        const std::string text = vsql::to_sql(*value);
        for (const auto& [alias, expr] : items)
            if (vsql::to_sql(*expr) == text) being_read.push_back(alias);
        ClickHouseNameReader walk(items, relations, std::move(being_read));
        walk.traverse_expr(value);
        if (walk.unknown) unknown.push_back(name);
    }
    for (std::string& name : unknown) {
        aliases.outputs.erase(name);
        aliases.ambiguous.insert(std::move(name));
    }
}

SourceBranch source_branch_below(const vsql::QueryBody& parent, SourceBranch parent_branch,
                                 const vsql::QueryBodyPtr& slot) {
    if (parent_branch == SourceBranch::Absent) return SourceBranch::Absent;
    if (const auto* nested = parent.as<vsql::NestedQuery>())
        return nested->query && &nested->query->body == &slot ? parent_branch : SourceBranch::Absent;
    const auto* operation = parent.as<vsql::SetOperation>();
    if (operation == nullptr || (&slot != &operation->left && &slot != &operation->right)) return SourceBranch::Absent;
    const bool by_name = operation->quantifier == vsql::SetQuantifier::ByName ||
                         operation->quantifier == vsql::SetQuantifier::AllByName ||
                         operation->quantifier == vsql::SetQuantifier::DistinctByName;
    return by_name || operation->op != vsql::SetOperator::Union ? SourceBranch::Filtered : parent_branch;
}

SourceBranch source_branch_of(const vsql::Query& source, const vsql::QueryBody& body) {
    return source.body ? branch_of(*source.body, body, SourceBranch::Written) : SourceBranch::Absent;
}

std::string_view unwritten_source_form(const vsql::Query& source, SourceBranch branch) {
    if (!source.body) return {};
    if (source.body->is<vsql::ValuesBody>()) return "in a subquery of its VALUES";
    if (branch == SourceBranch::Filtered) return "in a side of an INTERSECT, EXCEPT or union by name";
    return {};
}

ProjectionAliases written_value_aliases(const vsql::Query& source, const vsql::Select& select, SourceBranch branch,
                                        const std::vector<std::string>& insert_columns,
                                        const ProjectionAliases& insert_aliases, const CatalogIndex& catalog) {
    const auto* main = source.body ? source.body->as<vsql::Select>() : nullptr;
    if (main == nullptr) {
        // A SELECT in parentheses, or a side of a union, writes its items.
        if (branch == SourceBranch::Written)
            return positional_aliases(insert_columns, item_values(select));
        return ProjectionAliases{};
    }
    const vsql::Relation* relation = only_star_relation(*main);
    if (&select == main) {
        if (!insert_aliases.empty()) return clone_projection_aliases(insert_aliases);
        const auto* table = relation ? relation->as<vsql::NamedTable>() : nullptr;
        const auto* star = relation ? main->projection.front().expr->as<vsql::Wildcard>() : nullptr;
        const bool reshaped = star != nullptr && (!star->exclude.empty() || !star->replace.empty() ||
                                                  !star->rename.empty());
        if (table == nullptr || reshaped) {
            // Wildcards over joins, qualified ones, beside other items, with
            // EXCLUDE, REPLACE or RENAME: the values they stand for, where
            // the catalog spells them out.
            std::unique_ptr<vsql::Select> spelled(
                static_cast<vsql::Select*>(vsql::clone(static_cast<const vsql::QueryBody&>(*main)).release()));
            const bool known = expand_projection_wildcards(*spelled, catalog, [&](const vsql::ObjectName& name) {
                vsql::NamedTable read;
                read.name = name;
                return source_cte(source, read) != nullptr;
            });
            if (!known) return ProjectionAliases{};
            return positional_aliases(insert_columns, item_values(*spelled));
        }
        if (source_cte(source, *table) != nullptr) return ProjectionAliases{};
        const std::vector<std::string>* columns = lookup_table_info(catalog, object_name_text(table->name));
        if (columns == nullptr) return ProjectionAliases{};
        std::vector<vsql::ExprPtr> values;
        for (const std::string& column : *columns) values.push_back(table_column(*table, column));
        return positional_aliases(insert_columns, std::move(values));
    }
    // The body of the one relation the main SELECT reads, when that SELECT
    // passes each of its rows on: the written values as the body computes
    // them (its items in order, under a main `SELECT *`).
    const vsql::Relation* read_relation =
        relation != nullptr ? relation
                            : (writes_each_row_read(source, *main) ? main->from.front().relation.get() : nullptr);
    if (read_relation == nullptr) return ProjectionAliases{};
    const vsql::Query* read = nullptr;
    std::string reference;
    if (const auto* derived = read_relation->as<vsql::DerivedTable>()) {
        read = derived->subquery.get();
        if (derived->alias && derived->alias->columns.empty()) reference = derived->alias->name.value;
    } else if (const auto* table = read_relation->as<vsql::NamedTable>()) {
        const vsql::Cte* cte = source_cte(source, *table);
        if (cte != nullptr) read = cte->query.get();
        if (cte != nullptr && cte->columns.empty() && (!table->alias || table->alias->columns.empty()))
            reference = table->alias ? table->alias->name.value : cte->name.value;
    }
    if (read == nullptr || read->body.get() != &select) return ProjectionAliases{};
    if (relation != nullptr) return positional_aliases(insert_columns, item_values(select));
    if (reference.empty()) return ProjectionAliases{};
    return positional_aliases(insert_columns, passed_on_values(*main, reference, select, catalog));
}

}  // namespace quorvel
