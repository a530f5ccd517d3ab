#include "rewriter/predicates/columns.h"

#include <algorithm>
#include <optional>
#include <unordered_set>
#include <utility>

#include "base/text_util.h"
#include "catalog/table_naming.h"
#include "rewriter/predicates/expression_walks.h"
#include "rewriter/predicates/helpers.h"
#include "sql/expr_helpers.h"
#include "sql/walk_rules.h"
#include "rewriter/predicates/projection_aliases.h"
#include "sql/tree_names.h"
#include "vsql/operators.h"
#include "vsql/printer.h"
#include "vsql/tree.h"

namespace quorvel {

namespace {

// The reference's parts become the qualifier's name parts followed by its
// last part as written.
void set_qualifier(vsql::CompoundIdentifier& reference, const std::vector<vsql::Ident>& qualifier) {
    vsql::Ident column = std::move(reference.parts.back());
    reference.parts = qualifier;
    reference.parts.push_back(std::move(column));
}

void set_qualifier(vsql::CompoundIdentifier& reference, std::string_view qualifier) {
    set_qualifier(reference, name_parts_of_text(qualifier));
}

struct Requalifier : ExpressionEdit<Requalifier> {
    const NameMap& map;
    // The name parts of each qualifier the walk has set, read from its text
    // once.
    std::vector<std::pair<const std::string*, std::vector<vsql::Ident>>> qualifier_parts;
    explicit Requalifier(const NameMap& m) : map(m) {}

    const std::vector<vsql::Ident>& parts_of(const std::string& qualifier) {
        for (const auto& [text, parts] : qualifier_parts)
            if (text == &qualifier) return parts;
        qualifier_parts.emplace_back(&qualifier, name_parts_of_text(qualifier));
        return qualifier_parts.back().second;
    }

    // The target of the qualifier's parts [first, last).
    const std::string* target_of(const vsql::Ident* first, const vsql::Ident* last) const {
        // A map of one name (the usual one) is read without hashing.
        if (map.size() == 1) {
            return normalized_name_is(first, last, map.begin()->first) ? &map.begin()->second : nullptr;
        }
        const auto it = map.find(normalized_name_text(first, last));
        return it == map.end() ? nullptr : &it->second;
    }

    vsql::Walk visit_compound_identifier(vsql::CompoundIdentifier& reference) {
        if (reference.parts.size() < 2) return vsql::Walk::Continue;
        const vsql::Ident* first = reference.parts.data();
        if (const std::string* target = target_of(first, first + reference.parts.size() - 1)) {
            // A qualifier of one part under a target of one plain part (the
            // usual read, by the table's name or an alias) becomes that part
            // written bare, unless it is so already, without reading the
            // target's parts.
            if (reference.parts.size() == 2 && target->find_first_of(".\"") == std::string::npos &&
                vsql::is_sql_name(*target)) {
                if (first->quote != vsql::QuoteStyle::None || first->value != *target)
                    reference.parts.front() = vsql::Ident(*target);
                return vsql::Walk::Continue;
            }
            const std::vector<vsql::Ident>& qualifier = parts_of(*target);
            if (!written_as(reference, qualifier)) set_qualifier(reference, qualifier);
        }
        return vsql::Walk::Continue;
    }

    // Whether the reference's qualifier is already the qualifier's parts as
    // written (texts and quotes), so that setting it would change nothing.
    static bool written_as(const vsql::CompoundIdentifier& reference, const std::vector<vsql::Ident>& qualifier) {
        if (reference.parts.size() != qualifier.size() + 1) return false;
        for (std::size_t i = 0; i < qualifier.size(); ++i) {
            const vsql::Ident& part = reference.parts[i];
            if (part.quote != qualifier[i].quote || part.value != qualifier[i].value) return false;
        }
        return true;
    }
};

struct AliasExpander : ExpressionEdit<AliasExpander> {
    const NameMap& aliases;
    explicit AliasExpander(const NameMap& a) : aliases(a) {}

    vsql::Walk visit_compound_identifier(vsql::CompoundIdentifier& reference) {
        const std::optional<std::string> qualifier = qualifier_name_text(reference.parts);
        if (!qualifier) return vsql::Walk::Continue;
        auto it = aliases.find(ascii_lower(*qualifier));
        if (it == aliases.end()) it = aliases.find(normalize_identifier(*qualifier));
        if (it != aliases.end()) set_qualifier(reference, it->second);
        return vsql::Walk::Continue;
    }
};

// Replaces `qualifier.column` references by the projected expression. With
// `strict`, ambiguous and unknown names are errors; otherwise they stay. A
// replacement is not entered: its references are the statement's own.
struct OutputMapper : ExpressionEdit<OutputMapper> {
    std::string_view qualifier;
    const ProjectionAliases& outputs;
    bool strict;
    std::optional<RewriteError> error;

    // The qualifier as identifiers compare, normalised once.
    std::string normalized_qualifier;

    OutputMapper(std::string_view q, const ProjectionAliases& o, bool s)
        : qualifier(q), outputs(o), strict(s), normalized_qualifier(normalize_identifier(trim_unicode_white_space(q))) {}

    vsql::Walk enter_expr(vsql::ExprPtr& slot) {
        const auto* reference = slot->as<vsql::CompoundIdentifier>();
        if (reference == nullptr) return vsql::Walk::Continue;
        const std::optional<std::string> written = qualifier_name_text(reference->parts);
        if (!written) return vsql::Walk::Continue;
        // A table is named as the policy lookup matched it: `archive.amount`
        // reads the written row of `main.archive`.
        const std::string name_written = normalize_identifier(*written);
        if (name_written != normalized_qualifier &&
            (strict || !table_names_may_match(name_written, normalized_qualifier))) {
            return vsql::Walk::Continue;
        }
        const std::string column = ident_text(reference->parts.back());
        const std::string name = normalize_identifier(column);
        if (const auto it = outputs.outputs.find(name); it != outputs.outputs.end()) {
            if (const vsql::FunctionCall* call = volatile_call(*it->second)) {
                error = RewriteError(UnsupportedError{
                    ErrorKind::UnsupportedStatement,
                    "the written value of " + column + " calls " + vsql::to_sql(call->name) +
                        ", whose value may differ between the write and the policy check that reads it"});
                return vsql::Walk::Stop;
            }
            // The check stands in WHERE or HAVING, before any window runs.
            if (computes_window(*it->second)) {
                error = RewriteError(UnsupportedError{
                    ErrorKind::UnsupportedStatement,
                    "the written value of " + column +
                        " computes a window function, which the policy check that reads it cannot evaluate where "
                        "it filters the rows"});
                return vsql::Walk::Stop;
            }
            // The written value stands where a column stood: parenthesised
            // unless it is closed, so `x % 3` over `x = y + 2` reads
            // `(y + 2) % 3`.
            slot = vsql::clone(*it->second);
            if (vsql::needs_parentheses(*slot, {vsql::kClosedStrength, vsql::kPostfixStrength})) {
                auto nested = std::make_unique<vsql::NestedExpr>();
                nested->inner = std::move(slot);
                slot = std::move(nested);
            }
            return vsql::Walk::Replaced;
        }
        if (!strict) return vsql::Walk::Continue;
        if (outputs.ambiguous.contains(name)) {
            error = RewriteError(UnsupportedError{
                ErrorKind::InvalidSinkColumn,
                "ambiguous _OUTPUT_ column '" + column + "': multiple projected expressions share this output name"});
        } else {
            error = catalog_error(ErrorKind::InvalidSinkColumn,
                                  std::string(qualifier) + "." + column + " is not a projected output column",
                                  std::string(qualifier), column, std::nullopt, std::nullopt);
        }
        return vsql::Walk::Stop;
    }
};

// The names a query's own FROM lists define: table names (whole and last
// part), aliases, and the names of its CTEs. With `aliased_tables`, also the
// names of tables that have an alias: ClickHouse still reads `orders.id` as
// a column of `orders AS o2`.
struct DefinedNames : vsql::Visitor<DefinedNames, DirectRelations> {
    std::unordered_set<std::string> names;
    bool aliased_tables = false;
    vsql::Walk visit_named_table(const vsql::NamedTable& table) {
        if (table.alias) {
            names.insert(normalize_identifier_part(ident_text(table.alias->name)));
        }
        if ((!table.alias || aliased_tables) && !table.name.parts.empty()) {
            names.insert(normalize_identifier(object_name_text(table.name)));
            names.insert(normalize_identifier_part(ident_text(table.name.parts.back())));
        }
        return vsql::Walk::Continue;
    }
    vsql::Walk visit_derived_table(const vsql::DerivedTable& table) {
        if (table.alias) names.insert(normalize_identifier_part(ident_text(table.alias->name)));
        return vsql::Walk::Continue;
    }
};

std::unordered_set<std::string> names_defined_by(const vsql::Query& query, bool aliased_tables = false) {
    DefinedNames defined;
    defined.aliased_tables = aliased_tables;
    defined.traverse(query);
    if (query.with) {
        for (const vsql::Cte& cte : query.with->ctes) {
            defined.names.insert(normalize_identifier_part(ident_text(cte.name)));
        }
    }
    return std::move(defined.names);
}

using DefinedNameScopes = std::vector<std::unordered_set<std::string>>;

// The normalised qualifier of a reference inside a subquery that reads a
// name no enclosing subquery defines; nothing for the subqueries' own
// references.
std::optional<std::string> outer_qualifier(const DefinedNameScopes& scopes, const vsql::CompoundIdentifier& reference) {
    if (scopes.empty()) return std::nullopt;
    const auto split = split_qualified_name(reference.parts);
    if (!split) return std::nullopt;
    std::string qualifier = normalize_identifier(split->first);
    const std::string first = normalize_identifier_part(ident_text(reference.parts.front()));
    for (const auto& names : scopes) {
        if (names.contains(qualifier) || names.contains(first)) return std::nullopt;
    }
    return qualifier;
}

// The first outer reference whose qualifier is among the names (`named`) or
// is not (`!named`).
struct OuterReferenceSearch : vsql::Visitor<OuterReferenceSearch> {
    std::unordered_set<std::string> names;
    bool named = false;
    DefinedNameScopes scopes;
    std::optional<std::string> found;

    vsql::Walk enter_query(const vsql::Query& query) {
        scopes.push_back(names_defined_by(query));
        return vsql::Walk::Continue;
    }
    void leave_query(const vsql::Query&) { scopes.pop_back(); }

    vsql::Walk visit_compound_identifier(const vsql::CompoundIdentifier& reference) {
        const std::optional<std::string> qualifier = outer_qualifier(scopes, reference);
        if (!qualifier || names.contains(*qualifier) != named) return vsql::Walk::Continue;
        found = vsql::to_sql(reference);
        return vsql::Walk::Stop;
    }
};

// Which references are outer ones follows the constraint's own reading (an
// alias hides its table's name); which names may capture the requalified
// reference follows the engine's (`captures`, the names each enclosing
// subquery lets the engine resolve).
struct OuterReferenceRequalifier : vsql::MutatingVisitor<OuterReferenceRequalifier, vsql::EveryChild> {
    const NameMap& map;
    const bool aliased_tables_visible;
    DefinedNameScopes scopes;
    DefinedNameScopes captures;
    std::optional<std::string> captured;
    OuterReferenceRequalifier(const NameMap& m, bool aliased_visible)
        : map(m), aliased_tables_visible(aliased_visible) {}

    vsql::Walk enter_query(vsql::QueryPtr& query) {
        scopes.push_back(names_defined_by(*query));
        if (aliased_tables_visible) captures.push_back(names_defined_by(*query, true));
        return vsql::Walk::Continue;
    }
    void leave_query(vsql::QueryPtr&) {
        scopes.pop_back();
        if (aliased_tables_visible) captures.pop_back();
    }

    vsql::Walk visit_compound_identifier(vsql::CompoundIdentifier& reference) {
        const std::optional<std::string> qualifier = outer_qualifier(scopes, reference);
        if (!qualifier) return vsql::Walk::Continue;
        const auto it = map.find(*qualifier);
        // An outer reference the map leaves as it is can still be captured
        // where the engine reads aliased tables by their names.
        if (it == map.end() && !aliased_tables_visible) return vsql::Walk::Continue;
        const std::string target = it == map.end() ? *qualifier : normalize_identifier(it->second);
        const std::string target_last =
            it == map.end() ? normalize_identifier_part(ident_text(reference.parts[reference.parts.size() - 2]))
                            : target;
        for (const auto& names : aliased_tables_visible ? captures : scopes) {
            if (names.contains(target) || names.contains(target_last)) {
                captured = vsql::to_sql(reference);
                return vsql::Walk::Stop;
            }
        }
        if (it != map.end()) set_qualifier(reference, it->second);
        return vsql::Walk::Continue;
    }
};

}  // namespace

Result<void> requalify_outer_references(vsql::ExprPtr& expr, const NameMap& qualifier_map, SqlDialect dialect) {
    const bool aliased_tables_visible = dialect == SqlDialect::ClickHouse;
    if (qualifier_map.empty() && !aliased_tables_visible) return {};
    OuterReferenceRequalifier requalifier(qualifier_map, aliased_tables_visible);
    requalifier.traverse_expr(expr);
    if (!requalifier.captured) return {};
    return make_err(unsupported_statement_error("policy column '" + *requalifier.captured +
                                                "' inside a subquery of the constraint would read the subquery's own "
                                                "relation of the same name"));
}

bool subquery_reads_outer_columns(const vsql::Expr& expr, const std::vector<std::string>& names) {
    OuterReferenceSearch search;
    search.named = true;
    for (const std::string& name : names) {
        search.names.insert(normalize_identifier(name));
        const std::vector<std::string> parts = normalize_identifier_parts(name);
        if (!parts.empty()) search.names.insert(parts.back());
    }
    search.traverse(expr);
    return search.found.has_value();
}

Result<void> check_subquery_columns(const vsql::Expr& constraint, const std::vector<std::string>& sources) {
    OuterReferenceSearch search;
    for (const std::string& source : sources) search.names.insert(normalize_identifier(source));
    search.traverse(constraint);
    if (!search.found) return {};
    return make_err(unsupported_statement_error("policy column '" + *search.found +
                                                "' inside a subquery of the constraint is not supported yet"));
}

std::vector<vsql::Ident> name_parts_of_text(std::string_view text) {
    std::vector<vsql::Ident> parts;
    if (!vsql::is_sql_name(text)) {
        parts.emplace_back(std::string(text), vsql::QuoteStyle::Double);
        return parts;
    }
    std::size_t i = 0;
    while (i <= text.size()) {
        if (i < text.size() && text[i] == '"') {
            std::string value;
            std::size_t j = i + 1;
            while (j < text.size()) {
                if (text[j] == '"') {
                    if (j + 1 < text.size() && text[j + 1] == '"') {
                        value.push_back('"');
                        j += 2;
                        continue;
                    }
                    break;
                }
                value.push_back(text[j++]);
            }
            parts.emplace_back(std::move(value), vsql::QuoteStyle::Double);
            i = j + 2;  // the closing quote and the dot
        } else {
            const std::size_t dot = std::min(text.find('.', i), text.size());
            parts.emplace_back(std::string(text.substr(i, dot - i)));
            i = dot + 1;
        }
    }
    return parts;
}

void requalify_columns(vsql::ExprPtr& expr, const NameMap& qualifier_map) {
    if (!expr || qualifier_map.empty()) return;
    Requalifier walk(qualifier_map);
    walk.traverse_expr(expr);
}

vsql::ExprPtr expand_qualifier_aliases(vsql::ExprPtr expr, const NameMap& alias_map) {
    if (!expr || alias_map.empty()) return expr;
    AliasExpander walk(alias_map);
    walk.traverse_expr(expr);
    return expr;
}

Result<vsql::ExprPtr> replace_output_references(vsql::ExprPtr expr, std::string_view qualifier,
                                                const ProjectionAliases& outputs) {
    if (!expr) return expr;
    OutputMapper walk(qualifier, outputs, true);
    walk.traverse_expr(expr);
    if (walk.error) return make_err(std::move(*walk.error));
    return expr;
}

Result<std::vector<vsql::ExprPtr>> map_exprs_output_references(std::vector<vsql::ExprPtr> exprs,
                                                               std::string_view qualifier,
                                                               const ProjectionAliases& outputs) {
    for (vsql::ExprPtr& expr : exprs) {
        Result<vsql::ExprPtr> mapped = replace_output_references(std::move(expr), qualifier, outputs);
        if (!mapped) return make_err(std::move(mapped).error());
        expr = std::move(mapped).value();
    }
    return exprs;
}

Result<vsql::ExprPtr> map_sink_table_references(vsql::ExprPtr expr, std::string_view qualifier,
                                                const ProjectionAliases& outputs) {
    if (!expr) return expr;
    OutputMapper walk(qualifier, outputs, false);
    walk.traverse_expr(expr);
    if (walk.error) return make_err(std::move(*walk.error));
    return expr;
}

Result<vsql::ExprPtr> map_sink_references(vsql::ExprPtr expr, std::string_view target_table,
                                          const std::optional<std::string>& sink_alias,
                                          const std::vector<std::string>& sources,
                                          const ProjectionAliases& outputs) {
    bool target_is_source = false;
    for (const std::string& source : sources) {
        target_is_source = target_is_source || ascii_iequals(source, target_table);
    }
    // Also with no output name known: an `_OUTPUT_` reference left as
    // written would bind to whatever the statement calls `_OUTPUT_`.
    Result<vsql::ExprPtr> mapped = replace_output_references(std::move(expr), kOutputQualifier, outputs);
    if (!mapped) return mapped;
    expr = std::move(mapped).value();
    if (sink_alias) {
        mapped = map_sink_table_references(std::move(expr), *sink_alias, outputs);
        if (!mapped) return mapped;
        expr = std::move(mapped).value();
    }
    if (!sink_alias || !target_is_source) return map_sink_table_references(std::move(expr), target_table, outputs);
    return expr;
}

}  // namespace quorvel
