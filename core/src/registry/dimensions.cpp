/*
 * Finds how a policy's constraint ties its dimensions to its sources, by walking the syntax tree
 * and comparing column qualifiers with sets of normalised names. compile_policy_dimensions builds
 * the set of dimension names from tables, aliases and subqueries, then collect_dimension_links
 * fills the links from the equalities it meets. dimension_join_links is a separate check that
 * starts from the constraint text and only asks whether certain dimensions are mentioned. Stored
 * expressions are clones, so the links do not depend on the lifetime of the tree they came from.
 */
#include "registry/dimensions.h"

#include <algorithm>

#include "base/text_util.h"
#include "catalog/constraints.h"
#include "policy/constraint_preprocess.h"
#include "registry/name_parts.h"
#include "sql/builders.h"
#include "registry/split.h"
#include "sql/parsing.h"
#include "sql/walk_rules.h"
#include "vsql/printer.h"
#include "vsql/tree.h"

namespace quorvel {

namespace {

using vsql::Expr;
using vsql::ExprKind;
using vsql::Walk;

// An expression without a qualifier key, such as a bare column, is never a member.
bool qualified_in(const Expr& e, const NameKeySet& names) {
    const auto q = column_qualifier_key(e);
    return q && names.count(*q) != 0;
}

// The source column of a source side: the column itself, or the first
// argument of a max or min call.
const Expr* source_column(const Expr& e, const NameKeySet& sources) {
    if (qualified_in(e, sources)) return &e;
    const auto* call = e.as<vsql::FunctionCall>();
    // The argument list must be an ordinary, non-empty one before its first entry is read.
    if (call == nullptr || call->args_kind != vsql::FunctionArgs::List || call->args.empty()) return nullptr;
    // The call name is printed and lowered, so MAX(s.day) yields the column s.day. Other functions
    // give null, and the equality is then no query link.
    const std::string name = ascii_lower(vsql::to_sql(call->name));
    if (name != "max" && name != "min") return nullptr;
    const vsql::ExprPtr& first = call->args.front().value;
    return first && qualified_in(*first, sources) ? first.get() : nullptr;
}

// Borrows the name sets and the output, so all three pointers must be set before the walk starts
// and must outlive it.
struct LinkWalk : vsql::Visitor<LinkWalk, DimensionLinkForms> {
    const NameKeySet* dimensions = nullptr;
    const NameKeySet* sources = nullptr;
    DimensionLinks* links = nullptr;

    void equality(const vsql::BinaryExpr& eq) {
        const Expr& l = *eq.left;
        const Expr& r = *eq.right;
        // Both orientations are tried, and the stored link has the dimension on the left: s.id =
        // d.id is recorded under d as d.id = s.id.
        for (auto [dim, src] : {std::pair{&l, &r}, std::pair{&r, &l}}) {
            if (!qualified_in(*dim, *dimensions)) continue;
            const Expr* column = source_column(*src, *sources);
            if (column == nullptr) continue;
            // try_emplace leaves an existing link alone, so a second equality for the same
            // dimension is dropped.
            links->query_links.try_emplace(*column_qualifier_key(*dim),
                                           binary_op(vsql::clone(*dim), vsql::BinaryOperator::Eq, vsql::clone(*column)));
            // Returning here keeps an equality that matched as a query link from also being
            // recorded as a pair.
            return;
        }
        // Both columns may belong to the same dimension; such an equality is kept as a pair with
        // equal keys.
        if (qualified_in(l, *dimensions) && qualified_in(r, *dimensions)) {
            links->dimension_pairs.push_back({vsql::clone(static_cast<const Expr&>(eq)), *column_qualifier_key(l), *column_qualifier_key(r)});
        }
    }

    Walk visit_binary(const vsql::BinaryExpr& b) {
        // The operand check protects the dereferences in equality.
        if (b.op == vsql::BinaryOperator::Eq && b.left && b.right) equality(b);
        return Walk::Continue;
    }
};

// A mention anywhere counts (CASE branches, IN lists, casts, subqueries):
// wherever the constraint reads a dimension that is not joined, the
// predicate cannot be evaluated over the scope.
struct QualifierSearch : vsql::Visitor<QualifierSearch> {
    const NameKeySet* names = nullptr;
    bool found = false;

    Walk visit_compound_identifier(const vsql::CompoundIdentifier& e) {
        if (qualified_in(e, *names)) found = true;
        return Walk::Continue;
    }
};

// The keys of `aliases` whose value names one of the tables.
std::vector<const std::string*> aliases_of(const std::vector<std::string>& tables, const NameMap& aliases) {
    // The result points at keys inside `aliases`, so the map must stay alive and unmodified while
    // it is used. Values are compared as whole text, ignoring ASCII case only, and the order is
    // the map's own.
    std::vector<const std::string*> keys;
    for (const auto& [key, value] : aliases) {
        if (std::any_of(tables.begin(), tables.end(), [&](const std::string& t) { return ascii_iequals(t, value); })) {
            keys.push_back(&key);
        }
    }
    return keys;
}

std::optional<vsql::Ident> single_ident(std::string_view name) {
    std::vector<vsql::Ident> parts = identifier_parts_of_name(name);
    // An alias must be one identifier, so text that splits otherwise is kept whole: a.b becomes a
    // single name containing a dot, and blank text an empty name.
    if (parts.size() != 1) return vsql::Ident(std::string(trim_unicode_white_space(name)));
    return std::move(parts.front());
}

}  // namespace

DimensionLinks clone_dimension_links(const DimensionLinks& links) {
    DimensionLinks copy;
    // Expressions have a single owner, so each one is cloned; the name parts can simply be copied.
    for (const auto& [name, link] : links.query_links) copy.query_links.emplace(name, vsql::clone(*link));
    for (const CompiledDimension& pair : links.dimension_pairs) {
        copy.dimension_pairs.push_back({vsql::clone(*pair.equality), pair.left_dimension, pair.right_dimension});
    }
    copy.names = links.names;
    return copy;
}

void collect_dimension_links(const Expr& expr, const NameKeySet& dimension_names, const NameKeySet& source_names,
                             DimensionLinks& links) {
    LinkWalk walk;
    walk.dimensions = &dimension_names;
    walk.sources = &source_names;
    walk.links = &links;
    walk.traverse(expr);
}

std::optional<DimensionLinks> compile_policy_dimensions(const Expr& constraint,
                                                        const std::vector<std::string>& dimension_tables,
                                                        const NameMap& dimension_aliases,
                                                        const NameMap& dimension_queries,
                                                        const NameKeySet& source_names) {
    if (dimension_tables.empty() && dimension_queries.empty()) return std::nullopt;
    DimensionLinks links;
    NameKeySet names;
    for (const std::string& table : dimension_tables) {
        // The table name goes into the match set even when an alias exists, so the constraint may
        // qualify a column with either.
        names.insert(normalized_identifier_key(table));
        DimensionName name;
        name.table = identifier_parts_of_name(table);
        // Searching for this table alone ensures that the alias belongs to it. If several name it,
        // the first in map order supplies the key: table sales with alias s gets the key s.
        const std::vector<const std::string*> aliases = aliases_of({table}, dimension_aliases);
        if (!aliases.empty()) name.alias = single_ident(*aliases.front());
        name.key = normalized_identifier_key(aliases.empty() ? table : *aliases.front());
        links.names.push_back(std::move(name));
    }
    // Every alias is accepted as a qualifier, including those not chosen as a key above.
    for (const std::string* key : aliases_of(dimension_tables, dimension_aliases)) {
        names.insert(normalized_identifier_key(*key));
    }
    // A subquery is known only by its key, which serves as both link key and alias; its query text
    // is not read here.
    for (const auto& [key, query] : dimension_queries) {
        names.insert(normalized_identifier_key(key));
        DimensionName name;
        name.key = normalized_identifier_key(key);
        name.alias = single_ident(key);
        name.is_query = true;
        links.names.push_back(std::move(name));
    }
    // The walk comes last because it needs the complete set of dimension names.
    collect_dimension_links(constraint, names, source_names, links);
    return links;
}

bool dimension_join_links(std::string_view constraint, const std::vector<std::string>& not_joined,
                          const NameMap& dimension_aliases) {
    // This test precedes parsing, so an unparsable constraint still answers false when nothing is
    // left unjoined.
    if (not_joined.empty()) return false;
    NameKeySet names;
    for (const std::string& table : not_joined) names.insert(normalized_identifier_key(table));
    for (const std::string* key : aliases_of(not_joined, dimension_aliases)) {
        names.insert(normalized_identifier_key(*key));
    }
    Result<vsql::ExprPtr> parsed = parse_constraint_expression(preprocess_constraint(constraint));
    // Without a tree no mention can be ruled out, so the answer is the cautious one.
    if (!parsed) return true;
    QualifierSearch search;
    search.names = &names;
    search.traverse(*parsed.value());
    return search.found;
}

}  // namespace quorvel
