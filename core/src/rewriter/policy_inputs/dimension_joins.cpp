#include "rewriter/policy_inputs/dimension_joins.h"

#include <algorithm>
#include <optional>
#include <string>
#include <unordered_set>
#include <utility>

#include "base/text_util.h"
#include "catalog/catalog.h"
#include "policy/constraint_preprocess.h"
#include "policy/policy.h"
#include "rewriter/predicates/columns.h"
#include "rewriter/predicates/projection_helpers.h"
#include "registry/dimensions.h"
#include "registry/name_parts.h"
#include "sql/builders.h"
#include "sql/expr_helpers.h"
#include "sql/parsing.h"
#include "sql/relation_names.h"
#include "sql/statement_analysis.h"
#include "sql/tree_names.h"
#include "sql/walk_rules.h"
#include "vsql/printer.h"
#include "vsql/stack_room.h"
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

RewriteError dimension_error(std::string message) { return unsupported_statement_error(message); }

// What a relation read under a name of the SELECT is: a named table's name
// (normalised), or for a derived table its query as SQL text, marked so that
// it never equals a table's name.
constexpr std::string_view derived_mark = "\x01";

std::string derived_read(const vsql::Query& query) { return std::string(derived_mark) + vsql::to_sql(query); }

// A table is known by its last name part, as a dimension table is matched;
// a table function is no table.
std::string table_read(const vsql::NamedTable& table) {
    const std::string last = normalized_identifier_key(ident_text(table.name.parts.back())).str();
    return table.has_args ? std::string(derived_mark) + last + "()" : last;
}

std::string dimension_table_read(std::string_view dimension) {
    const std::vector<vsql::Ident> parts = identifier_parts_of_name(dimension);
    return parts.empty() ? std::string() : normalized_identifier_key(ident_text(parts.back())).str();
}

// The refusal of a relation of the SELECT read under a name a policy gives
// one of its dimensions, the relation not being that dimension.
RewriteError named_like_dimension(std::string_view name) {
    return dimension_error("the relation " + std::string(name) +
                           " of the query is named like a dimension its policy reads by that name");
}

// The names (normalised) under which the SELECT's own clauses read its
// relations: an alias, or an unaliased table's name and its last part; an
// unaliased parenthesised join's relations are read there too. Tables
// inside derived tables are not read there.
void add_read_names(const vsql::FromItem& item, ReadNames& names) {
    vsql::check_stack_room();
    const auto one = [&](const vsql::Relation* relation) {
        if (relation == nullptr) return;
        if (const auto* nested = relation->as<vsql::NestedJoin>(); nested && !nested->alias) {
            add_read_names(nested->item, names);
            return;
        }
        const auto* table = relation->as<vsql::NamedTable>();
        std::string what;
        if (table != nullptr && !table->name.parts.empty()) {
            what = table_read(*table);
        } else if (const auto* derived = relation->as<vsql::DerivedTable>(); derived && derived->subquery) {
            what = derived_read(*derived->subquery);
        }
        if (const vsql::Ident* alias = relation_alias_ident(*relation)) {
            names.emplace(normalize_identifier_part(ident_text(*alias)), what);
        } else if (table != nullptr && !table->name.parts.empty()) {
            names.emplace(relation_name_of(table->name).str(), what);
            names.emplace(normalize_identifier_part(ident_text(table->name.parts.back())), what);
        }
    };
    one(item.relation.get());
    for (const vsql::Join& join : item.joins) one(join.relation.get());
}

ReadNames read_names_of(const vsql::Select& select) {
    ReadNames names;
    for (const vsql::FromItem& item : select.from) add_read_names(item, names);
    return names;
}

// The names a link between two dimensions may lean on: what the SELECT's
// clauses read (tables, derived tables, aliases), the policy's sources and
// the dimensions joined so far.
NameKeySet available_names(const ReadNames& read, const NameKeySet& sources) {
    NameKeySet names;
    for (const auto& [name, what] : read) names.insert(NameKey(name));
    names.insert(sources.begin(), sources.end());
    return names;
}

// The equality that joins the dimension under `key`: its link to a source,
// else the first link to a dimension already available, turned so that the
// dimension's own column stands on the left.
vsql::ExprPtr choose_link(const DimensionLinks& links, const NameKey& key, const NameKeySet& available) {
    if (const auto it = links.query_links.find(key); it != links.query_links.end()) return vsql::clone(*it->second);
    for (const CompiledDimension& pair : links.dimension_pairs) {
        if (pair.left_dimension == key && available.count(pair.right_dimension) != 0) {
            return vsql::clone(*pair.equality);
        }
        if (pair.right_dimension == key && available.count(pair.left_dimension) != 0) {
            vsql::ExprPtr swapped = vsql::clone(*pair.equality);
            auto& eq = static_cast<vsql::BinaryExpr&>(*swapped);
            std::swap(eq.left, eq.right);
            return swapped;
        }
    }
    return nullptr;
}

// Bare column references of one SELECT's own clauses, qualified with the name
// under which its one relation is read; output names the clauses may refer
// to stay bare.
// When the relation's columns are known, a bare column it does not have
// (one of an enclosing query, a lambda's parameter) stays bare.
struct BareColumnQualifier : vsql::MutatingVisitor<BareColumnQualifier, ScopeExpressions> {
    const std::vector<vsql::Ident>& qualifier;
    const std::unordered_set<std::string>& outputs;
    const std::optional<std::vector<std::string>>& columns;
    BareColumnQualifier(const std::vector<vsql::Ident>& q, const std::unordered_set<std::string>& o,
                        const std::optional<std::vector<std::string>>& c)
        : qualifier(q), outputs(o), columns(c) {}

    BoundNames bound;

    vsql::Walk enter_expr(vsql::ExprPtr& slot) {
        if (const std::optional<vsql::Walk> binder = bound.enter(*this, slot)) return *binder;
        const auto* bare = slot->as<vsql::Identifier>();
        if (bare == nullptr || bound.contains(bare->name) ||
            outputs.contains(normalize_identifier_part(vsql::to_sql(bare->name)))) {
            return vsql::Walk::Continue;
        }
        if (columns && std::find(columns->begin(), columns->end(), normalize_identifier_part(ident_text(bare->name))) ==
                           columns->end()) {
            return vsql::Walk::Continue;
        }
        auto reference = std::make_unique<vsql::CompoundIdentifier>();
        reference->parts = qualifier;
        reference->parts.push_back(bare->name);
        slot = std::move(reference);
        return vsql::Walk::Replaced;
    }
    void leave_expr(vsql::ExprPtr& slot) { bound.leave(slot); }
};

std::unordered_set<std::string> output_names(const vsql::Select& select);

// The projection's bare columns without an alias, as written: qualified,
// each keeps its name as an alias, so that an ORDER BY of the query that
// names the output column still reads it alone.
std::vector<std::pair<std::size_t, vsql::Ident>> bare_projection_columns(const vsql::Select& select) {
    std::vector<std::pair<std::size_t, vsql::Ident>> bare;
    for (std::size_t i = 0; i < select.projection.size(); ++i) {
        const vsql::SelectItem& item = select.projection[i];
        const auto* column = item.expr ? item.expr->as<vsql::Identifier>() : nullptr;
        if (column == nullptr || item.alias) continue;
        bare.emplace_back(i, column->name);
        bare.back().second.pos = {};
    }
    return bare;
}

void keep_output_names(vsql::Select& select, const std::vector<std::pair<std::size_t, vsql::Ident>>& bare) {
    for (const auto& [i, name] : bare) {
        vsql::SelectItem& item = select.projection[i];
        if (item.expr && item.expr->is<vsql::CompoundIdentifier>()) item.alias = name;
    }
}

// A joined dimension brings its own columns into the SELECT, where a bare
// column of the same name would no longer say which relation it reads. With
// one relation in FROM the bare columns read that relation and are qualified
// before the join; with several, the rewrite cannot tell which one a bare
// column reads, and a dimension that shares its name leaves the engine to
// refuse it. Gives the name the one relation is read under, if any.
std::optional<std::vector<vsql::Ident>> single_relation_qualifier(const vsql::Select& select) {
    if (select.from.size() != 1 || !select.from.front().joins.empty() || !select.from.front().relation) {
        return std::nullopt;
    }
    const vsql::Relation& relation = *select.from.front().relation;
    std::vector<vsql::Ident> qualifier;
    if (relation.kind == vsql::RelationKind::Named) {
        const auto& table = static_cast<const vsql::NamedTable&>(relation);
        qualifier = table.alias ? std::vector<vsql::Ident>{table.alias->name} : table.name.parts;
        if (table.alias && !table.alias->columns.empty()) return std::nullopt;
    } else if (relation.kind == vsql::RelationKind::Derived) {
        const auto& derived = static_cast<const vsql::DerivedTable&>(relation);
        if (!derived.alias || !derived.alias->columns.empty()) return std::nullopt;
        qualifier = {derived.alias->name};
    } else {
        return std::nullopt;
    }
    for (vsql::Ident& part : qualifier) part.pos = {};
    return qualifier;
}

void qualify_bare_columns(vsql::Select& select, const std::optional<std::vector<std::string>>& columns) {
    const std::optional<std::vector<vsql::Ident>> qualifier = single_relation_qualifier(select);
    if (!qualifier) return;
    const std::unordered_set<std::string> outputs = output_names(select);
    const auto bare = bare_projection_columns(select);
    BareColumnQualifier walk(*qualifier, outputs, columns);
    walk.traverse_fields<vsql::Select>(select);
    keep_output_names(select, bare);
}

// What dimensions joined into a SELECT bring into it: the names they are
// read under (lower case) and their columns (normalised), when the catalog
// or the subqueries' own projections tell them all.
struct JoinedDimensions {
    std::unordered_set<std::string> names;
    std::optional<std::vector<std::string>> columns = std::vector<std::string>{};
    std::string display;

    void add_name(std::string_view name) { names.insert(ascii_lower(normalized_identifier_key(name).str())); }
    void add_columns(const std::optional<std::vector<std::string>>& more) {
        if (!more) columns.reset();
        if (!columns) return;
        for (const std::string& column : *more) columns->push_back(ascii_lower(column));
    }
};

// The columns (normalised) of the relations a SELECT's clauses read, for
// telling which relation a bare column reads.
std::vector<FromRelation> clause_relations(const vsql::Select& select, const CatalogIndex& catalog) {
    std::vector<FromRelation> relations;
    for (const vsql::FromItem& item : select.from) add_from_relations(item, catalog, relations);
    return relations;
}

bool has_column(const std::optional<std::vector<std::string>>& columns, const std::string& name) {
    return columns && std::find(columns->begin(), columns->end(), name) != columns->end();
}

// Reads of a SELECT's own clauses that a dimension joined into it would
// change: a wildcard other than count(*)'s, COLUMNS(...), a qualified name
// whose qualifier is one the dimension is read under (the FROM reads no such
// relation: the reference is an outer one, or none), and a bare column that
// no relation of the FROM has by the catalog and that the dimension may have,
// or that names the dimension (a row value).
struct JoinCaptureSearch : vsql::Visitor<JoinCaptureSearch, ScopeExpressions> {
    const JoinedDimensions& dimensions;
    const std::vector<FromRelation>& relations;
    const std::unordered_set<std::string>& outputs;
    const ReadNames& read;
    std::optional<RewriteError> found;
    const vsql::Wildcard* counted_rows = nullptr;
    // In the query's ORDER BY, which the joins leave as written: a bare
    // column there names an output column, or is read from the FROM as is.
    bool in_order_by = false;
    std::unordered_set<std::string> projected;
    // Whether the walk of the SELECT's clauses looks at its qualified names
    // too (the ORDER BY is looked at whole). A SELECT that the rewrite made
    // names the dimension's columns itself before joining it.
    bool qualified = true;
    JoinCaptureSearch(const JoinedDimensions& d, const std::vector<FromRelation>& r,
                      const std::unordered_set<std::string>& o, const ReadNames& n)
        : dimensions(d), relations(r), outputs(o), read(n) {}

    vsql::Walk stop(std::string message) {
        found = dimension_error(std::move(message));
        return vsql::Walk::Stop;
    }
    bool names_dimension(const vsql::Ident& part) const {
        const std::string name = ascii_lower(normalize_identifier_part(ident_text(part)));
        return dimensions.names.contains(name) && !read.contains(normalize_identifier_part(ident_text(part)));
    }
    vsql::Walk visit_function_call(const vsql::FunctionCall& call) {
        if (const vsql::Wildcard* star = counted_rows_star(call)) counted_rows = star;
        return vsql::Walk::Continue;
    }
    vsql::Walk visit_wildcard(const vsql::Wildcard& star) {
        if (&star == counted_rows) return vsql::Walk::Continue;
        if (star.qualifier.empty()) {
            return stop("dimension '" + dimensions.display +
                        "' cannot be joined into a SELECT that projects an unqualified *: its columns would "
                        "become part of the output");
        }
        for (const vsql::Ident& part : star.qualifier)
            if (names_dimension(part)) return stop(qualified_refusal(vsql::to_sql(static_cast<const vsql::Expr&>(star))));
        return vsql::Walk::Continue;
    }
    vsql::Walk visit_columns(const vsql::ColumnsExpr&) {
        return stop("dimension '" + dimensions.display +
                    "' cannot be joined into a SELECT that reads COLUMNS(...): its columns would be among those "
                    "it selects");
    }
    vsql::Walk visit_compound_identifier(const vsql::CompoundIdentifier& reference) {
        if (!qualified && !in_order_by) return vsql::Walk::Continue;
        for (std::size_t i = 0; i + 1 < reference.parts.size(); ++i)
            if (names_dimension(reference.parts[i])) {
                return stop(qualified_refusal(vsql::to_sql(static_cast<const vsql::Expr&>(reference))));
            }
        return vsql::Walk::Continue;
    }
    vsql::Walk visit_identifier(const vsql::Identifier& bare) {
        const std::string name = normalize_identifier_part(ident_text(bare.name));
        if (outputs.contains(name) || (in_order_by && projected.contains(name))) return vsql::Walk::Continue;
        if (!captured(name)) return vsql::Walk::Continue;
        if (relations.size() == 1) {
            return stop("the bare column '" + ident_text(bare.name) +
                        "', which the catalog gives to no relation of its SELECT (a column of an enclosing query, "
                        "or none), may read the dimension '" + dimensions.display +
                        "' joined for a policy; qualify it");
        }
        return stop("the bare column '" + ident_text(bare.name) +
                    "' of a SELECT over several relations may read the dimension '" + dimensions.display +
                    "' joined for a policy, and the catalog does not tell which relation has it; qualify it");
    }
    // With one relation whose columns are unknown, a bare column is that
    // relation's (it is qualified so); otherwise one that no relation claims
    // alone may be the dimension's.
    bool captured(const std::string& name) const {
        const std::string lower = ascii_lower(name);
        const bool dimension_may_have =
            !dimensions.columns || has_column(dimensions.columns, lower) || dimensions.names.contains(lower);
        if (!dimension_may_have) return false;
        // The ORDER BY is not qualified: there the dimension's column of the
        // name would be read too.
        if (in_order_by) return true;
        if (relations.size() == 1) return relations.front().columns && !has_column(relations.front().columns, name);
        std::size_t owners = 0;
        for (const FromRelation& relation : relations)
            if (!relation.qualifier.empty() && has_column(relation.columns, name)) ++owners;
        return owners != 1;
    }
    std::string qualified_refusal(const std::string& text) const {
        return "the SELECT reads " + text + " under a name that a policy gives its dimension '" + dimensions.display +
               "' and that no relation of its FROM has: joined, the dimension would answer it";
    }
};

// Reads of the queries nested in a SELECT (subqueries of its clauses and of
// its ORDER BY, derived tables of its FROM, at any depth) that the dimension
// joined into it would answer: a name qualified like the dimension that no
// nested query between reads under that name, and a bare column that no
// nested query between has by the catalog and that the dimension may have.
// A nested query's relation whose columns the catalog does not tell may or
// may not have the column: the dimension may answer it too.
struct NestedCaptureSearch : vsql::Visitor<NestedCaptureSearch, vsql::EveryChild> {
    struct Scope {
        ReadNames read;
        std::vector<FromRelation> relations;
    };
    const JoinedDimensions& dimensions;
    const ReadNames& outer_read;
    const CatalogIndex& catalog;
    bool qualified = true;
    std::vector<Scope> scopes;
    std::optional<RewriteError> found;
    NestedCaptureSearch(const JoinedDimensions& d, const ReadNames& r, const CatalogIndex& c)
        : dimensions(d), outer_read(r), catalog(c) {}

    vsql::Walk enter_body(const vsql::QueryBody& body) {
        const auto* select = body.as<vsql::Select>();
        if (select == nullptr) return vsql::Walk::Continue;
        scopes.push_back({read_names_of(*select), clause_relations(*select, catalog)});
        return vsql::Walk::Continue;
    }
    void leave_body(const vsql::QueryBody& body) {
        if (body.as<vsql::Select>() != nullptr && !scopes.empty()) scopes.pop_back();
    }
    bool read_inside(const std::string& name) const {
        for (const Scope& scope : scopes)
            if (scope.read.contains(name)) return true;
        return false;
    }
    bool names_dimension(const vsql::Ident& part) const {
        const std::string name = normalize_identifier_part(ident_text(part));
        return dimensions.names.contains(ascii_lower(name)) && !outer_read.contains(name) && !read_inside(name);
    }
    vsql::Walk stop(const std::string& text) {
        found = dimension_error("the SELECT's nested query reads " + text + ", which the dimension '" +
                                dimensions.display + "' joined for a policy may answer");
        return vsql::Walk::Stop;
    }
    vsql::Walk visit_wildcard(const vsql::Wildcard& star) {
        if (scopes.empty() || !qualified) return vsql::Walk::Continue;
        for (const vsql::Ident& part : star.qualifier)
            if (names_dimension(part)) return stop(vsql::to_sql(static_cast<const vsql::Expr&>(star)));
        return vsql::Walk::Continue;
    }
    vsql::Walk visit_compound_identifier(const vsql::CompoundIdentifier& reference) {
        if (scopes.empty() || !qualified) return vsql::Walk::Continue;
        for (std::size_t i = 0; i + 1 < reference.parts.size(); ++i)
            if (names_dimension(reference.parts[i])) return stop(vsql::to_sql(static_cast<const vsql::Expr&>(reference)));
        return vsql::Walk::Continue;
    }
    vsql::Walk visit_identifier(const vsql::Identifier& bare) {
        if (scopes.empty()) return vsql::Walk::Continue;
        const std::string name = normalize_identifier_part(ident_text(bare.name));
        const std::string lower = ascii_lower(name);
        if (dimensions.columns && !has_column(dimensions.columns, lower) && !dimensions.names.contains(lower)) {
            return vsql::Walk::Continue;
        }
        for (const Scope& scope : scopes)
            for (const FromRelation& relation : scope.relations)
                if (has_column(relation.columns, name)) return vsql::Walk::Continue;
        return stop("the bare column '" + ident_text(bare.name) + "'");
    }
};

// `order_by`: the ORDER BY of the query whose body the SELECT is, if any. A
// dimension the SELECT reads itself is not joined, and changes nothing.
Result<void> check_join_keeps_reads(const vsql::Select& select, const CatalogIndex& catalog,
                                    const JoinedDimensions& dimensions, const vsql::OrderBy* order_by,
                                    DimensionReadCheck what) {
    const ReadNames read = read_names_of(select);
    for (const auto& [name, relation] : read)
        if (dimensions.names.contains(ascii_lower(name))) return {};
    const std::vector<FromRelation> relations = clause_relations(select, catalog);
    const std::unordered_set<std::string> outputs = output_names(select);
    JoinCaptureSearch search(dimensions, relations, outputs, read);
    search.qualified = what == DimensionReadCheck::Everything;
    search.traverse_fields<vsql::Select>(select);
    if (order_by != nullptr && !search.found) {
        search.in_order_by = true;
        for (const auto& [i, name] : bare_projection_columns(select))
            search.projected.insert(normalize_identifier_part(ident_text(name)));
        for (const vsql::OrderByItem& item : order_by->items) {
            if (item.expr) search.traverse(*item.expr);
            if (search.found) break;
        }
    }
    if (search.found) return make_err(std::move(*search.found));
    NestedCaptureSearch nested(dimensions, read, catalog);
    nested.qualified = search.qualified;
    nested.traverse_fields<vsql::Select>(select);
    if (order_by != nullptr && !nested.found) {
        for (const vsql::OrderByItem& item : order_by->items) {
            if (item.expr) nested.traverse(*item.expr);
            if (nested.found) break;
        }
    }
    if (nested.found) return make_err(std::move(*nested.found));
    return {};
}

// One dimension table as it is joined: its names, the policy's aliases, and
// its catalog columns.
JoinedDimensions joined_table(const PolicyRecord& record, std::string_view table, const CatalogIndex& catalog) {
    JoinedDimensions joined;
    joined.display = std::string(table);
    joined.add_name(trim_unicode_white_space(table));
    const std::vector<vsql::Ident> parts = identifier_parts_of_name(table);
    if (!parts.empty()) joined.add_name(ident_text(parts.back()));
    for (const auto& [alias, aliased] : record.dimension_aliases) joined.add_name(alias);
    joined.add_columns(catalog_table_columns(catalog, table));
    return joined;
}

JoinedDimensions joined_query(std::string_view alias, const vsql::Query& query) {
    JoinedDimensions joined;
    joined.display = std::string(alias);
    joined.add_name(alias);
    joined.add_columns(query_output_columns(query));
    return joined;
}

// Bare column references of a SELECT over several relations, qualified with
// the one relation that the catalog (or a derived table's projection) says
// has the column. A bare column that no such relation claims alone is left
// as written unless the dimension about to be joined may have a column of
// that name: then the statement is refused, since the engine would read
// either.
struct SeveralRelationsQualifier : vsql::MutatingVisitor<SeveralRelationsQualifier, ScopeExpressions> {
    const std::vector<FromRelation>& relations;
    const std::unordered_set<std::string>& outputs;
    const std::optional<std::vector<std::string>>& dimension_columns;
    std::string_view dimension;
    std::optional<RewriteError> error;
    SeveralRelationsQualifier(const std::vector<FromRelation>& r, const std::unordered_set<std::string>& o,
                              const std::optional<std::vector<std::string>>& d, std::string_view name)
        : relations(r), outputs(o), dimension_columns(d), dimension(name) {}

    vsql::Walk enter_expr(vsql::ExprPtr& slot) {
        const auto* bare = slot->as<vsql::Identifier>();
        if (bare == nullptr) return vsql::Walk::Continue;
        const std::string name = normalize_identifier_part(ident_text(bare->name));
        if (outputs.contains(name)) return vsql::Walk::Continue;
        const FromRelation* owner = nullptr;
        std::size_t owners = 0;
        for (const FromRelation& relation : relations) {
            if (!relation.columns || relation.qualifier.empty()) continue;
            if (std::find(relation.columns->begin(), relation.columns->end(), name) == relation.columns->end()) continue;
            owner = &relation;
            ++owners;
        }
        if (owners == 1) {
            auto reference = std::make_unique<vsql::CompoundIdentifier>();
            reference->parts = owner->qualifier;
            reference->parts.push_back(bare->name);
            slot = std::move(reference);
            return vsql::Walk::Replaced;
        }
        const bool may_clash =
            !dimension_columns ||
            std::find(dimension_columns->begin(), dimension_columns->end(), name) != dimension_columns->end();
        if (!may_clash) return vsql::Walk::Continue;
        error = dimension_error("the bare column '" + ident_text(bare->name) +
                                "' of a SELECT over several relations may read the dimension '" +
                                std::string(dimension) +
                                "' joined for a policy, and the catalog does not tell which relation has it; "
                                "qualify it");
        return vsql::Walk::Stop;
    }
};

std::unordered_set<std::string> output_names(const vsql::Select& select) {
    std::unordered_set<std::string> outputs;
    for (const vsql::SelectItem& item : select.projection)
        if (item.alias) outputs.insert(normalize_identifier_part(vsql::to_sql(*item.alias)));
    return outputs;
}

// Bare columns qualified before a dimension (`dimension`, with its columns
// when known) is joined: with one relation in FROM, by that relation; with
// several, by the one that has the column.
Result<void> qualify_before_join(vsql::Select& select, const CatalogIndex& catalog, std::string_view dimension,
                                 const std::optional<std::vector<std::string>>& dimension_columns) {
    if (select.from.empty()) return {};
    std::vector<FromRelation> relations = clause_relations(select, catalog);
    if (select.from.size() == 1 && select.from.front().joins.empty()) {
        qualify_bare_columns(select, relations.size() == 1 ? relations.front().columns : std::nullopt);
        return {};
    }
    const std::unordered_set<std::string> outputs = output_names(select);
    const auto bare = bare_projection_columns(select);
    SeveralRelationsQualifier walk(relations, outputs, dimension_columns, dimension);
    walk.traverse_fields<vsql::Select>(select);
    if (walk.error) return make_err(std::move(*walk.error));
    keep_output_names(select, bare);
    return {};
}

vsql::RelationPtr dimension_table_relation(const DimensionName& name) {
    auto table = std::make_unique<vsql::NamedTable>();
    table->name.parts = name.table;
    if (name.alias) table->alias = vsql::TableAlias{*name.alias, {}};
    return table;
}

// ClickHouse fills the columns of an unmatched LEFT JOIN row with their
// type's default (0, '') unless join_use_nulls is set, which the statement's
// own SETTINGS may unset: a row without its dimension row would then pass a
// check such as `c.id = orders.customer_id AND c.risk < 5` where SQL gives
// NULL. The dimension is joined as a derived table of its columns made
// Nullable, whose default is NULL: `(SELECT toNullable(id) AS id, ... FROM
// customers) AS c`, under the name the policy reads it by.
Result<vsql::RelationPtr> nullable_dimension(vsql::RelationPtr relation, const vsql::Ident& name,
                                             const std::optional<std::vector<std::string>>& columns,
                                             std::string_view display) {
    if (!columns || columns->empty()) {
        return make_err(dimension_error("on ClickHouse the dimension '" + std::string(display) +
                                        "' is joined through its columns made Nullable (an unmatched row must read "
                                        "NULL), and neither the catalog nor its query tells them"));
    }
    // The columns are read qualified by the inner name, so that no bare name
    // of the SELECT around seems read here.
    constexpr std::string_view inner = "__quorvel_dimension";
    std::vector<vsql::SelectItem> items;
    for (const std::string& column : *columns) {
        std::vector<vsql::ExprPtr> args;
        auto read = std::make_unique<vsql::CompoundIdentifier>();
        read->parts = {sql_ident(inner), sql_ident(column)};
        args.push_back(std::move(read));
        items.push_back(expr_with_alias(function_call("toNullable", std::move(args)), column));
    }
    if (auto* table = relation->as<vsql::NamedTable>()) table->alias = vsql::TableAlias{sql_ident(inner), {}};
    if (auto* query = relation->as<vsql::DerivedTable>()) query->alias = vsql::TableAlias{sql_ident(inner), {}};
    vsql::FromItem from;
    from.relation = std::move(relation);
    std::vector<vsql::FromItem> from_list;
    from_list.push_back(std::move(from));
    auto derived = std::make_unique<vsql::DerivedTable>();
    derived->subquery = select_query(build_select(std::move(items), std::move(from_list), nullptr, {}));
    derived->alias = vsql::TableAlias{name, {}};
    return vsql::RelationPtr(std::move(derived));
}

// The policy reads each dimension table by its name and aliases, each
// dimension subquery by its alias. A relation of the scope under one of these
// names that is not the dimension itself (a derived table, a table function,
// a nested join's alias, another table aliased so) would be read in its
// place, or would hide it from the join: refused. A read of the dimension
// table (matched by its last name part) is that dimension, and so is a
// derived table whose query is the dimension subquery itself.
Result<void> refuse_relations_named_like_dimensions(const vsql::Select& select, const PolicyRecord& record) {
    NameKeySet names;
    NameKeySet tables;
    for (const std::string& table : record.dimension_tables) {
        names.insert(normalized_identifier_key(trim_unicode_white_space(table)));
        const std::vector<vsql::Ident> parts = identifier_parts_of_name(table);
        if (!parts.empty()) tables.insert(normalized_identifier_key(ident_text(parts.back())));
    }
    for (const auto& [alias, table] : record.dimension_aliases) names.insert(normalized_identifier_key(alias));
    NameMap queries;
    for (const auto& [alias, text] : record.dimension_queries) insert_by_identifier(queries, alias, text);
    if (names.empty() && queries.empty()) return {};
    const auto is_the_dimension_query = [&](const vsql::Relation& relation, const std::string& text) {
        const auto* derived = relation.as<vsql::DerivedTable>();
        if (derived == nullptr || !derived->subquery) return false;
        Result<vsql::StatementPtr, SqlParseError> parsed = parse_single_statement(text, SqlDialect::DuckDb);
        if (!parsed) return false;
        const auto* statement = parsed.value()->as<vsql::QueryStatement>();
        return statement != nullptr && statement->query &&
               vsql::to_sql(*statement->query) == vsql::to_sql(*derived->subquery);
    };
    std::optional<std::string> taken;
    const auto check = [&](const vsql::Relation& relation, auto& self) -> void {
        if (taken) return;
        vsql::check_stack_room();
        if (const auto* nested = relation.as<vsql::NestedJoin>()) {
            if (nested->item.relation) self(*nested->item.relation, self);
            for (const vsql::Join& join : nested->item.joins)
                if (join.relation) self(*join.relation, self);
        }
        const vsql::Ident* alias = relation_alias_ident(relation);
        const auto* named = relation.as<vsql::NamedTable>();
        if (named != nullptr && named->name.parts.empty()) return;
        // The dimension table itself, under any name (a CTE of its name is
        // refused with the CTEs named like a check's tables).
        if (named != nullptr && !named->has_args &&
            tables.contains(normalized_identifier_key(ident_text(named->name.parts.back())))) {
            return;
        }
        // The names the SELECT reads the relation under: its alias, else a
        // table's name, whole and by its last part.
        std::vector<std::string> read_as;
        if (alias != nullptr) {
            read_as.push_back(ident_text(*alias));
        } else if (named != nullptr) {
            read_as.push_back(object_name_text(named->name));
            if (named->name.parts.size() > 1) read_as.push_back(ident_text(named->name.parts.back()));
        }
        for (const std::string& name : read_as) {
            const std::string* text = lookup_by_identifier(queries, name);
            if (names.contains(normalize_identifier(name)) ||
                (text != nullptr && !is_the_dimension_query(relation, *text))) {
                taken = name;
                return;
            }
        }
    };
    for (const vsql::FromItem& item : select.from) {
        if (item.relation) check(*item.relation, check);
        for (const vsql::Join& join : item.joins)
            if (join.relation) check(*join.relation, check);
    }
    if (!taken) return {};
    return make_err(named_like_dimension(*taken));
}

}  // namespace

Result<void> dimension_joins_keep_reads(const vsql::Select& select, const PolicyRecord& record,
                                        const CatalogIndex& catalog, const vsql::OrderBy* order_by,
                                        DimensionReadCheck what) {
    JoinedDimensions joined;
    for (const std::string& table : record.dimension_tables) {
        JoinedDimensions one = joined_table(record, table, catalog);
        if (joined.display.empty()) joined.display = one.display;
        joined.names.insert(one.names.begin(), one.names.end());
        joined.add_columns(one.columns);
    }
    for (const auto& [alias, text] : record.dimension_queries) {
        if (joined.display.empty()) joined.display = alias;
        joined.add_name(alias);
        Result<vsql::StatementPtr, SqlParseError> parsed = parse_single_statement(text, SqlDialect::DuckDb);
        const auto* statement = parsed ? parsed.value()->as<vsql::QueryStatement>() : nullptr;
        joined.add_columns(statement != nullptr && statement->query ? query_output_columns(*statement->query) : std::nullopt);
    }
    return check_join_keeps_reads(select, catalog, joined, order_by, what);
}

Result<bool> dimension_in_query(std::string_view table, const NameKey& key, const ReadNames& read) {
    const auto it = read.find(key.str());
    if (it == read.end()) return false;
    if (it->second == dimension_table_read(table)) return true;
    // (refuse_relations_named_like_dimensions refuses such a read first)
    return make_err(named_like_dimension(key.view()));
}

bool dimension_key_is_unique(const vsql::Expr& operand, std::string_view dimension,
                             const NameMap& dimension_aliases, const CatalogIndex& catalog) {
    const auto* column = operand.as<vsql::CompoundIdentifier>();
    if (column == nullptr || column->parts.size() < 2) return false;
    std::string table = column->parts[0].value;
    if (const auto it = dimension_aliases.find(table); it != dimension_aliases.end()) table = it->second;
    if (!ascii_iequals(table, dimension)) return false;
    return is_unique_column(catalog, table, column->parts[1].value);
}

DimensionJoinDecision decide_dimension_join(std::string_view name, const std::optional<std::string>& alias,
                                            const vsql::Expr* link, const CatalogIndex& catalog,
                                            const NameMap& dimension_aliases) {
    DimensionJoinDecision decision;
    if (link != nullptr) {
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
    std::optional<std::uint64_t> rows = catalog_row_count(catalog, alias ? std::string_view(*alias) : name);
    if (rows != std::uint64_t{1}) rows = catalog_row_count(catalog, name);
    if (rows == std::uint64_t{1}) {
        decision.joined = true;
        decision.warnings.push_back(joined_warning(name));
    }
    return decision;
}

namespace {

// The qualifiers (normalised) of the columns an expression reads.
std::unordered_set<std::string> column_qualifiers(const vsql::Expr& expr) {
    struct Search : vsql::Visitor<Search, ScopeExpressions> {
        std::unordered_set<std::string> found;
        vsql::Walk visit_compound_identifier(const vsql::CompoundIdentifier& reference) {
            if (reference.parts.size() >= 2) found.insert(normalize_identifier_part(ident_text(reference.parts[0])));
            return vsql::Walk::Continue;
        }
    };
    Search search;
    search.traverse(expr);
    return std::move(search.found);
}

// The FROM item whose relations the condition reads: the last one that reads
// a relation under one of its qualifiers, else the last item. A join's ON
// sees only the relations of its own item (PostgreSQL keeps to that).
std::size_t join_item_for(const vsql::Select& select, const vsql::Expr* condition) {
    if (condition == nullptr) return select.from.size() - 1;
    const std::unordered_set<std::string> qualifiers = column_qualifiers(*condition);
    for (std::size_t i = select.from.size(); i-- > 0;) {
        ReadNames names;
        add_read_names(select.from[i], names);
        for (const auto& [name, what] : names)
            if (qualifiers.contains(name)) return i;
    }
    return select.from.size() - 1;
}

}  // namespace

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
    const std::size_t item = join_item_for(select, condition.get());
    join.relation = std::move(relation);
    join.op = vsql::JoinOperator::Left;
    join.constraint = vsql::JoinConstraintKind::On;
    join.on = condition ? std::move(condition) : bool_literal(true);
    select.from[item].joins.push_back(std::move(join));
}

void qualify_order_by_before_dimension_joins(const vsql::Select& select, vsql::OrderBy& order_by) {
    const std::optional<std::vector<vsql::Ident>> qualifier = single_relation_qualifier(select);
    if (!qualifier) return;
    const std::unordered_set<std::string> outputs = output_names(select);
    const std::optional<std::vector<std::string>> unknown;
    BareColumnQualifier walk(*qualifier, outputs, unknown);
    for (vsql::OrderByItem& item : order_by.items) walk.traverse_expr(item.expr);
}

Result<std::vector<std::string>> plan_dimension_joins(vsql::Select& select, const PolicyRecord& record,
                                                      const CatalogIndex& catalog,
                                                      std::vector<std::string>& warnings,
                                                      const DimensionLinks* compiled, SqlDialect dialect) {
    std::vector<std::string> given_up;
    if (record.dimension_tables.empty() && record.dimension_queries.empty()) return given_up;
    NameKeySet sources;
    for (const std::string& source : record.sources) sources.insert(normalized_identifier_key(source));

    DimensionLinks links;
    if (compiled != nullptr) {
        links = clone_dimension_links(*compiled);
    } else {
        Result<vsql::ExprPtr> parsed = parse_constraint_expression(preprocess_constraint(record.constraint));
        if (!parsed) return make_err(dimension_error("dimension join analysis: " + display_rewrite_error(parsed.error())));
        if (auto made = compile_policy_dimensions(*parsed.value(), record.dimension_tables, record.dimension_aliases,
                                                  record.dimension_queries, sources)) {
            links = std::move(*made);
        }
    }
    if (Result<void> ok = refuse_relations_named_like_dimensions(select, record); !ok) return make_err(std::move(ok).error());
    ScopeTables tables = collect_scope_tables(select);
    ReadNames read = read_names_of(select);
    NameKeySet available = available_names(read, sources);

    // The links name the dimension tables in the policy's order, then its
    // subqueries.
    if (links.names.size() != record.dimension_tables.size() + record.dimension_queries.size()) {
        return make_err(dimension_error("dimension join analysis: the policy's dimension names are inconsistent"));
    }
    std::vector<std::size_t> pending;
    for (std::size_t i = 0; i < record.dimension_tables.size(); ++i) {
        Result<bool> present = dimension_in_query(record.dimension_tables[i], links.names[i].key, read);
        if (!present) return make_err(std::move(present).error());
        if (!present.value()) pending.push_back(i);
    }

    while (!pending.empty()) {
        std::vector<std::size_t> next;
        bool progress = false;
        for (const std::size_t index : pending) {
            const std::string* table = &record.dimension_tables[index];
            const DimensionName* name = &links.names[index];
            Result<bool> present = dimension_in_query(*table, name->key, read);
            if (!present) return make_err(std::move(present).error());
            if (present.value()) {
                progress = true;
                continue;
            }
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
            if (Result<void> ok = check_join_keeps_reads(select, catalog, joined_table(record, *table, catalog), nullptr,
                                                         DimensionReadCheck::WildcardsAndBareColumns);
                !ok)
                return make_err(std::move(ok).error());
            if (decision.condition) requalify_columns(decision.condition, tables.table_alias);
            if (Result<void> ok = qualify_before_join(select, catalog, *table, catalog_table_columns(catalog, *table)); !ok)
                return make_err(std::move(ok).error());
            vsql::RelationPtr joined = dimension_table_relation(*name);
            if (dialect == SqlDialect::ClickHouse) {
                if (!name->alias && name->table.size() > 1) {
                    return make_err(dimension_error("on ClickHouse the dimension '" + *table +
                                                    "' named with its database needs an alias in the policy"));
                }
                Result<vsql::RelationPtr> nullable =
                    nullable_dimension(std::move(joined), name->alias ? *name->alias : name->table.back(),
                                       catalog_table_columns(catalog, *table), *table);
                if (!nullable) return make_err(std::move(nullable).error());
                joined = std::move(nullable).value();
            }
            add_dimension_join(select, std::move(joined), std::move(decision.condition));
            available.insert(name->key);
            tables = collect_scope_tables(select);
            read = read_names_of(select);
            progress = true;
        }
        if (!progress) {
            for (const std::size_t index : next) {
                warnings.push_back(not_joined_warning(record.dimension_tables[index]));
                given_up.push_back(record.dimension_tables[index]);
            }
            break;
        }
        pending = std::move(next);
    }

    for (const auto& [alias_text, query_text] : record.dimension_queries) {
        const NameKey key = normalized_identifier_key(alias_text);
        const auto read_as = read.find(key.str());
        if (available.count(key) != 0 && read_as == read.end()) continue;
        Result<vsql::StatementPtr, SqlParseError> parsed = parse_single_statement(query_text, SqlDialect::DuckDb);
        if (!parsed) return make_err(dimension_error("dimension subquery: " + display_sql_parse_error(parsed.error())));
        auto* statement = parsed.value()->as<vsql::QueryStatement>();
        if (statement == nullptr || !statement->query) {
            return make_err(dimension_error("dimension subquery must be a query"));
        }
        // Joined already (for another policy of the scope) when the SELECT
        // reads this very query under the name.
        if (read_as != read.end()) {
            if (read_as->second == derived_read(*statement->query)) continue;
            return make_err(named_like_dimension(alias_text));
        }
        auto derived = std::make_unique<vsql::DerivedTable>();
        derived->subquery = std::move(statement->query);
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
            warnings.push_back(joined_warning(alias_text));
        }
        if (Result<void> ok = check_join_keeps_reads(select, catalog, joined_query(alias_text, *derived->subquery),
                                                     nullptr, DimensionReadCheck::WildcardsAndBareColumns);
            !ok)
            return make_err(std::move(ok).error());
        if (decision.condition) requalify_columns(decision.condition, collect_scope_tables(select).table_alias);
        const std::optional<std::vector<std::string>> columns = query_output_columns(*derived->subquery);
        if (Result<void> ok = qualify_before_join(select, catalog, alias_text, columns); !ok)
            return make_err(std::move(ok).error());
        vsql::RelationPtr joined = std::move(derived);
        if (dialect == SqlDialect::ClickHouse) {
            const vsql::Ident name = joined->as<vsql::DerivedTable>()->alias->name;
            Result<vsql::RelationPtr> nullable = nullable_dimension(std::move(joined), name, columns, alias_text);
            if (!nullable) return make_err(std::move(nullable).error());
            joined = std::move(nullable).value();
        }
        add_dimension_join(select, std::move(joined), std::move(decision.condition));
        available.insert(key);
        read = read_names_of(select);
    }
    return given_up;
}

}  // namespace quorvel
