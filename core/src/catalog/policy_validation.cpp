/*
 * Checks a policy and its compiled constraint against a catalog: the named tables must exist, each
 * qualified column must resolve to one of them, and, for a policy that has sources but no sink,
 * source columns must stand inside aggregates unless exempt. validate_policy_against_catalog first
 * builds column sets for sources, sink and dimensions, then derives the names by which sources and
 * the output side may be called, and last looks up each reference in those sets. The syntax-tree
 * visitors gather unaggregated, compared and joined source columns as lower-cased
 * "qualifier.column" texts, and exempt_unaggregated_columns subtracts by exact text, so the
 * spellings must agree. The first failure is returned and ends the check.
 * validate_constraint_syntax compiles a constraint on its own, with no catalog.
 */
#include "catalog/policy_validation.h"

#include <algorithm>
#include <optional>
#include <unordered_map>

#include "catalog/aggregates.h"
#include "catalog/catalog.h"
#include "catalog/constraints.h"
#include "base/errors.h"
#include "policy/policy.h"
#include "sql/parsing.h"
#include "sql/tree_names.h"
#include "sql/walk_rules.h"
#include "vsql/visitor.h"
#include "base/text_util.h"
#include "base/trailing_parts.h"
#include "vsql/printer.h"

namespace quorvel {

namespace {

using vsql::Expr;
using vsql::ExprKind;
using vsql::Walk;

// The phase tells the two entry points apart in the errors they build: validation_error passes
// this one, validate_constraint_syntax the next.
constexpr std::string_view kCatalogPhase = "catalog_validation";
constexpr std::string_view kSyntaxPhase = "constraint_syntax";

using ColumnMap = std::unordered_map<std::string, TextSet, SeededHash, TransparentEqual>;

// Scalar functions through whose arguments the unaggregated-column search
// keeps looking.
bool is_transparent_scalar(std::string_view name) {
    // Entries must be spelled as normalize_aggregate_name returns them, since the lookup compares
    // only that form.
    static const TextSet kNames = {
        "abs",      "ceil",         "ceiling", "char_length", "coalesce", "concat",      "date_trunc",
        "day",      "extract",      "floor",   "greatest",    "ifnull",   "isnull",      "least",
        "len",      "length",       "lower",   "ltrim",       "md5",      "month",       "nullif",
        "nvl",      "octet_length", "regexp_replace", "replace", "round", "rtrim",       "sha256",
        "sqrt",     "strpos",       "substr",  "substring",   "to_char",  "to_date",     "to_timestamp",
        "trim",     "try_cast",     "upper",   "year",        "cast",
    };
    return kNames.contains(normalize_aggregate_name(name));
}

// The six comparisons and the NULL-safe ones (IS [NOT] DISTINCT FROM, <=>).
bool is_comparison_or_null_safe(vsql::BinaryOperator op) {
    using O = vsql::BinaryOperator;
    return op == O::Gt || op == O::Lt || op == O::GtEq || op == O::LtEq || op == O::Eq || op == O::NotEq ||
           op == O::IsDistinctFrom || op == O::IsNotDistinctFrom || op == O::Spaceship;
}

// "qualifier.column" of a compound identifier whose normalised qualifier is
// in the set, ASCII lower-cased.
std::optional<std::string> source_column_text(const Expr& e, const NameKeySet& tables) {
    // The qualifier is matched in normalised form, but the text returned is only lower-cased:
    // `Orders.Amount` gives "orders.amount". The found, compared and joined collections all rely
    // on this spelling to recognise the same column. A bare identifier, or a qualifier outside the
    // set, gives nullopt.
    const auto* compound = e.as<vsql::CompoundIdentifier>();
    if (compound == nullptr) return std::nullopt;
    std::optional<std::pair<std::string, std::string>> split = split_qualified_name(compound->parts);
    if (!split || !tables.contains(normalize_identifier(split->first))) return std::nullopt;
    return ascii_lower(split->first + "." + split->second);
}

// State inherited from the enclosing calls. A column is reported only while both flags are false,
// that is, when no aggregate and no unlisted function shields it.
struct Flags {
    bool inside_aggregate = false;
    bool inside_other_function = false;
};

// Every expression form outside subqueries (ScopeExpressions): a source
// column anywhere in the constraint must be aggregated.
struct UnaggregatedSearch : vsql::Visitor<UnaggregatedSearch, ScopeExpressions> {
    // Both pointers are borrowed and must be set before traverse, because enter_expr dereferences
    // them without a check.
    const AggregateRegistry* registry = nullptr;
    const NameKeySet* tables = nullptr;
    // Kept in order of first appearance, so error messages list columns as the constraint reads;
    // the set beside it only drops repeats.
    std::vector<std::string> found;
    TextSet seen;
    // The flags that the children of each entered expression see.
    std::vector<Flags> frames;

    // Each entered expression starts from its parent's flags, adjusts them if it is a call, and
    // pushes the result for its children. In `lower(t.x) > 1` both flags are still false at t.x,
    // so it is reported; in `sum(lower(t.x))` inside_aggregate carries through lower and t.x
    // passes.
    Walk enter_expr(const Expr& e) {
        Flags flags = frames.empty() ? Flags{} : frames.back();
        if (e.kind == ExprKind::CompoundIdentifier) {
            if (!flags.inside_aggregate && !flags.inside_other_function) {
                if (std::optional<std::string> text = source_column_text(e, *tables)) {
                    if (seen.insert(*text).second) found.push_back(std::move(*text));
                }
            }
            // A column has no children to read this frame, but leave_expr pops one for each
            // expression, so returning without a push would remove the parent's flags instead.
            frames.push_back(flags);
            return Walk::Continue;
        }
        if (const auto* call = e.as<vsql::FunctionCall>()) {
            const std::string name = function_name_text(*call);
            if (is_aggregate_name(*registry, name)) {
                // An aggregate starts afresh: whatever function surrounds it, columns below it
                // count as aggregated.
                flags = Flags{true, false};
            } else if (is_transparent_scalar(name)) {
                flags.inside_other_function = false;
            } else {
                // A function that is neither an aggregate nor in the transparent list hides its
                // direct column arguments from the report.
                flags.inside_other_function = true;
            }
        }
        frames.push_back(flags);
        return Walk::Continue;
    }
    void leave_expr(const Expr&) { frames.pop_back(); }
};

// Looks at the top node only and accepts only qualified columns; `lower(t.x)` and a bare `x` are
// both "not a column" here, and so is a null pointer.
bool is_column(const vsql::ExprPtr& e) { return e && e->is<vsql::CompoundIdentifier>(); }

// Whether a column reference stands anywhere in the expression, outside
// subqueries.
struct ColumnSearch : vsql::Visitor<ColumnSearch, ScopeExpressions> {
    bool found = false;
    Walk enter_expr(const Expr& e) {
        // Broader than is_column: unqualified identifiers count too, and at any depth.
        if (e.kind != ExprKind::CompoundIdentifier && e.kind != ExprKind::Identifier) return Walk::Continue;
        found = true;
        // One hit settles the answer, so the rest of the tree need not be walked.
        return Walk::Stop;
    }
};

bool holds_column(const Expr& e) {
    ColumnSearch search;
    search.traverse(e);
    return search.found;
}

// The pattern matches written as operators: the LIKE family (DuckDB's ~~,
// !~~, ~~*, !~~*, ~~~), the regular-expression matches (~, ~*, !~, !~*) and
// the prefix test ^@.
bool is_pattern_match(vsql::BinaryOperator op) {
    using O = vsql::BinaryOperator;
    return op == O::LikeOp || op == O::NotLikeOp || op == O::ILikeOp || op == O::NotILikeOp || op == O::GlobOp ||
           op == O::RegexMatch || op == O::RegexIMatch || op == O::RegexNotMatch || op == O::RegexNotIMatch ||
           op == O::StartsWith;
}

// A source column tested against values that are no column references: a
// comparison (the six, IS [NOT] DISTINCT FROM, <=>, a quantified ANY / ALL
// over a list) with a column on one side only, BETWEEN, an IN list, a NULL
// or truth test (IS [NOT] NULL / TRUE / FALSE / UNKNOWN) and a pattern match (LIKE, ILIKE, GLOB, SIMILAR TO, REGEXP, the
// operator forms). Such a test reads each row's own value and needs no
// aggregate.
struct ComparedColumns : vsql::Visitor<ComparedColumns, ComparisonForms> {
    const NameKeySet* tables = nullptr;
    TextSet out;

    void tested(const vsql::Expr& column) {
        // A column whose qualifier is not a source name or alias yields no text and is dropped
        // silently.
        if (auto text = source_column_text(column, *tables)) out.insert(std::move(*text));
    }

    Walk visit_binary(const vsql::BinaryExpr& b) {
        if ((is_comparison_or_null_safe(b.op) || is_pattern_match(b.op)) && b.left && b.right) {
            const bool left_column = is_column(b.left);
            const bool right_column = is_column(b.right);
            // Comparisons accept the column on either side, so `5 < t.x` counts, while `t.a = u.b`
            // has a column on both and does not. A pattern match counts only with the column as
            // the matched value on the left, not as the pattern. Only the operands' top nodes
            // matter: in `t.x = lower(t.y)` the column t.x is tested, and t.y is not.
            if (is_pattern_match(b.op) ? left_column && !right_column : left_column != right_column)
                tested(left_column ? *b.left : *b.right);
        }
        return Walk::Continue;
    }
    Walk visit_between(const vsql::BetweenExpr& b) {
        // Both bounds must be present and neither may itself be a column: `t.x BETWEEN 1 AND 9`
        // counts, `t.x BETWEEN 1 AND u.y` does not.
        if (is_column(b.operand) && b.low && b.high && !is_column(b.low) && !is_column(b.high)) tested(*b.operand);
        return Walk::Continue;
    }
    Walk visit_in_list(const vsql::InListExpr& in) {
        if (!is_column(in.operand)) return Walk::Continue;
        // One column or null entry disqualifies the whole list: `t.x IN (1, u.y)` exempts nothing.
        if (std::any_of(in.list.begin(), in.list.end(), [](const vsql::ExprPtr& v) { return !v || is_column(v); }))
            return Walk::Continue;
        tested(*in.operand);
        return Walk::Continue;
    }
    // IS [NOT] NULL and the truth tests IS [NOT] TRUE / FALSE / UNKNOWN.
    Walk visit_is(const vsql::IsExpr& is) {
        if (is_column(is.operand)) tested(*is.operand);
        return Walk::Continue;
    }
    // The right side is searched to full depth with holds_column, since the columns of a list sit
    // below its top node: is_column would overlook the one in `t.x = ANY ([u.a, 1])`.
    Walk visit_any_all(const vsql::AnyAllExpr& q) {
        // `x = ANY (list)`: a list of values, not a subquery.
        if (is_comparison_or_null_safe(q.op) && is_column(q.left) && q.right && !holds_column(*q.right) &&
            !q.right->is<vsql::SubqueryExpr>()) {
            tested(*q.left);
        }
        return Walk::Continue;
    }
    Walk visit_like(const vsql::LikeExpr& like) {
        // The Match kind shares this node with the LIKE family but is not treated as a per-row
        // pattern test.
        const bool pattern_match = like.like != vsql::LikeKind::Match;
        // The escape operand is optional; when it is present it must not be a column either, so
        // that the test depends on one column alone.
        if (pattern_match && is_column(like.operand) && like.pattern && !is_column(like.pattern) &&
            !(like.escape && is_column(like.escape))) {
            tested(*like.operand);
        }
        return Walk::Continue;
    }
};

// Source columns tied to the output side by = or <>, as in `t.id = _output_.id`. ComparedColumns
// passes these over because both operands are columns. Both set pointers must be set before
// traverse.
struct JoinedColumns : vsql::Visitor<JoinedColumns, JoinConditionForms> {
    const NameKeySet* sources = nullptr;
    const NameKeySet* output_side = nullptr;
    TextSet out;

    Walk visit_binary(const vsql::BinaryExpr& b) {
        if ((b.op == vsql::BinaryOperator::Eq || b.op == vsql::BinaryOperator::NotEq) && b.left && b.right) {
            // Tries source on the left and output on the right, then the mirrored order, so
            // `_output_.id = t.id` also records t.id. Two source columns compared with each other
            // record nothing.
            auto source_left = qualified_column_in_set(*b.left, *sources);
            if (source_left && qualified_column_in_set(*b.right, *output_side)) {
                // Lower-cased to match the texts source_column_text produces; otherwise the lookup
                // in exempt_unaggregated_columns would miss it.
                out.insert(ascii_lower(*source_left));
            } else if (auto source_right = qualified_column_in_set(*b.right, *sources);
                       source_right && qualified_column_in_set(*b.left, *output_side)) {
                out.insert(ascii_lower(*source_right));
            }
        }
        return Walk::Continue;
    }
};

// Attaches the constraint's preprocessed text and the catalog phase, so callers supply only the
// kind, the message and the table or column at fault.
RewriteError validation_error(ErrorKind kind, std::string message, std::optional<std::string> table,
                              std::optional<std::string> column, const CompiledConstraint& constraint) {
    return catalog_error(kind, std::move(message), std::move(table), std::move(column),
                         constraint.preprocessed_text, kCatalogPhase);
}

std::string unqualified_message(const std::vector<std::string>& columns) {
    return "All columns in constraints and dimensions must be qualified with table names. Unqualified columns "
           "found: " +
           join_texts(columns, ", ");
}

std::string debug_list(const std::vector<std::string>& names) {
    std::string out = "[";
    for (std::size_t i = 0; i < names.size(); ++i) {
        if (i > 0) out += ", ";
        out += debug_quoted(names[i]);
    }
    return out + "]";
}

std::string debug_optional(const std::optional<std::string>& name) {
    return name ? "Some(" + debug_quoted(*name) + ")" : "None";
}

// The columns of the table; of several that the name may read, those they
// all have.
TextSet normalized_columns_of(const CatalogIndex& catalog, std::string_view table) {
    // Intersects the column lists, so a column is accepted only if it exists whichever table the
    // name means. For tables with {id, amount} and {id, note} the result is {id}. An unknown name
    // gives an empty set, so callers test has_table first in order to report a missing table
    // rather than missing columns.
    TextSet columns;
    const std::vector<const std::vector<std::string>*> lists = catalog_tables_named(catalog, table);
    if (lists.empty()) return columns;
    insert_normalized_columns(columns, *lists.front());
    for (std::size_t i = 1; i < lists.size(); ++i) {
        TextSet other;
        insert_normalized_columns(other, *lists[i]);
        std::erase_if(columns, [&](const std::string& c) { return !other.contains(c); });
    }
    return columns;
}

bool has_table(const CatalogIndex& catalog, std::string_view normalised) {
    return !catalog_tables_named(catalog, normalised).empty();
}

std::string column_text(const std::pair<std::string, std::string>& ref) { return ref.first + "." + ref.second; }

}  // namespace

// Adds to what the set already holds; a caller that wants one list's columns alone passes an empty
// set.
void insert_normalized_columns(TextSet& set, const std::vector<std::string>& columns) {
    for (const std::string& c : columns) set.insert(normalize_identifier(c));
}

// Compares whole names and ignores ASCII case only; quoting and qualification are not normalised,
// unlike lookups through normalize_identifier.
bool contains_name_ignore_ascii_case(const std::vector<std::string>& names, std::string_view name) {
    for (const std::string& n : names) {
        if (ascii_iequals(n, name)) return true;
    }
    return false;
}

// Returns each column once, in order of first appearance, with no exemptions applied; those are
// subtracted by exempt_unaggregated_columns.
std::vector<std::string> find_unaggregated_source_columns(const Expr& expr, const AggregateRegistry& registry,
                                                          const NameKeySet& source_or_alias) {
    UnaggregatedSearch search;
    search.registry = &registry;
    search.tables = &source_or_alias;
    search.traverse(expr);
    return std::move(search.found);
}

TextSet collect_table_columns(const Expr& expr, const NameKeySet& source_or_alias, const NameKeySet& output_side) {
    JoinedColumns walk;
    walk.sources = &source_or_alias;
    walk.output_side = &output_side;
    walk.traverse(expr);
    return std::move(walk.out);
}

TextSet collect_compared_table_columns(const Expr& expr, const NameKeySet& source_or_alias) {
    ComparedColumns walk;
    walk.tables = &source_or_alias;
    walk.traverse(expr);
    return std::move(walk.out);
}

// Keeps the columns for which none of three exemptions holds: unique in the catalog, tested
// against a value, or joined to the output side. Exemption goes by column text, so one qualifying
// test of `t.x` covers its other uses in the same constraint. Order is preserved for the message.
std::vector<std::string> exempt_unaggregated_columns(const std::vector<std::string>& found,
                                                     const CatalogIndex& catalog, const TextSet& compared,
                                                     const TextSet& joined) {
    std::vector<std::string> left;
    for (const std::string& text : found) {
        // Splits at the last dot because the qualifier may contain dots itself:
        // "main.orders.amount" becomes "main.orders" and "amount".
        const std::size_t dot = text.rfind('.');
        if (dot != std::string::npos &&
            is_unique_column(catalog, std::string_view(text).substr(0, dot), std::string_view(text).substr(dot + 1))) {
            continue;
        }
        if (compared.contains(text) || joined.contains(text)) continue;
        left.push_back(text);
    }
    return left;
}

// Descends through nested queries, one level per turn, until it reaches a SELECT; any other body
// is an error that quotes its SQL. The returned pointer points into `body`, which the caller must
// keep alive while using it.
Result<const vsql::Select*> dimension_subquery_select(const vsql::QueryBody& body) {
    const vsql::QueryBody* current = &body;
    for (;;) {
        if (const auto* select = current->as<vsql::Select>()) return select;
        const auto* nested = current->as<vsql::NestedQuery>();
        if (nested == nullptr || !nested->query || !nested->query->body) {
            return make_err(unsupported_statement_error("dimension subquery must be a SELECT, got " + vsql::to_sql(*current)));
        }
        current = nested->query->body.get();
    }
}

// Gives the normalised output names of a dimension subquery, in projection order. The parsed
// statement stays in a local until the end because the SELECT pointer refers into it.
Result<std::vector<std::string>> dimension_subquery_columns(std::string_view subquery) {
    Result<vsql::StatementPtr, SqlParseError> parsed = parse_single_statement(subquery, SqlDialect::DuckDb);
    if (!parsed) return make_err(RewriteError(std::move(parsed).error()));
    const auto* statement = parsed.value()->as<vsql::QueryStatement>();
    if (statement == nullptr || !statement->query || !statement->query->body) {
        return make_err(unsupported_statement_error("dimension subquery must be a query"));
    }
    Result<const vsql::Select*> select = dimension_subquery_select(*statement->query->body);
    if (!select) return make_err(std::move(select).error());
    std::vector<std::string> names;
    for (const vsql::SelectItem& item : select.value()->projection) {
        // An alias wins because it is the name the column has outside the subquery: `t.a AS b`
        // exposes b, and an aliased expression of any form is accepted.
        if (item.alias) {
            names.push_back(normalize_identifier(item.alias->value));
        } else if (const auto* id = item.expr->as<vsql::Identifier>()) {
            names.push_back(normalize_identifier(ident_text(id->name)));
        } else if (const auto* compound = item.expr->as<vsql::CompoundIdentifier>(); compound && !compound->parts.empty()) {
            // Only the last part becomes the output name: `t.a` exposes a.
            names.push_back(normalize_identifier(ident_text(compound->parts.back())));
        } else if (item.expr->is<vsql::Wildcard>()) {
            // The names behind * would have to come from the tables it reads, and this function
            // has nothing but the subquery's text.
            return make_err(
                unsupported_statement_error("dimension subquery projections with * are not supported for catalog validation"));
        } else {
            // An expression without an alias, such as `a + 1`, has no explicit name that a
            // constraint could refer to.
            return make_err(
                unsupported_statement_error("dimension subquery projection must name columns explicitly: " + vsql::to_sql(item)));
        }
    }
    if (names.empty()) return make_err(unsupported_statement_error("dimension subquery must project at least one column"));
    return names;
}

Result<void> validate_policy_against_catalog(const CatalogIndex& catalog, const AggregateRegistry& registry,
                                             const PolicyRecord& policy, const CompiledConstraint& constraint) {
    // Comes first because all later lookups start from a qualifier.
    if (!constraint.unqualified_columns.empty()) {
        return make_err(validation_error(ErrorKind::UnqualifiedColumn, unqualified_message(constraint.unqualified_columns),
                                         std::nullopt, std::nullopt, constraint));
    }

    ColumnMap source_columns;
    NameKeySet source_set;
    for (const std::string& source : policy.sources) {
        std::string key = normalize_identifier(trim_unicode_white_space(source));
        if (!has_table(catalog, key)) {
            return make_err(validation_error(ErrorKind::UnknownTable, "Source table '" + source + "' does not exist",
                                             source, std::nullopt, constraint));
        }
        // Must precede the insertion into source_set, which moves the key away. The two containers
        // hold the same keys, and later lookups depend on that.
        source_columns.insert_or_assign(key, normalized_columns_of(catalog, key));
        source_set.insert(NameKey(std::move(key)));
    }

    // Stays empty without a sink, so it may only be consulted after checking policy.sink.
    TextSet sink_columns;
    if (policy.sink) {
        const std::string key = normalize_identifier(trim_unicode_white_space(*policy.sink));
        if (!has_table(catalog, key)) {
            return make_err(validation_error(ErrorKind::UnknownTable, "Sink table '" + *policy.sink + "' does not exist",
                                             *policy.sink, std::nullopt, constraint));
        }
        sink_columns = normalized_columns_of(catalog, key);
    }

    ColumnMap dimension_columns;
    auto missing_dimension = [&](const std::string& table) {
        return make_err(validation_error(ErrorKind::UnknownTable, "Dimension table '" + table + "' does not exist",
                                         table, std::nullopt, constraint));
    };
    for (const std::string& table : policy.dimension_tables) {
        const std::string key = normalize_identifier(table);
        if (!has_table(catalog, key)) return missing_dimension(table);
        dimension_columns.insert_or_assign(key, normalized_columns_of(catalog, key));
    }
    // An aliased dimension can be referenced by its alias or its table name, so its columns are
    // stored under both. Aliases that stand for a subquery are skipped here because the next loop
    // takes their columns from the projection.
    for (const auto& [alias, table] : policy.dimension_aliases) {
        if (policy.dimension_queries.contains(alias)) continue;
        const std::string key = normalize_identifier(table);
        if (!has_table(catalog, key)) return missing_dimension(table);
        TextSet columns = normalized_columns_of(catalog, key);
        dimension_columns.insert_or_assign(normalize_identifier(alias), columns);
        dimension_columns.insert_or_assign(key, std::move(columns));
    }
    for (const auto& [alias, subquery] : policy.dimension_queries) {
        Result<std::vector<std::string>> names = dimension_subquery_columns(subquery);
        if (!names) {
            // The subquery's own error is folded into the message as text, and the alias takes the
            // place of the table name.
            return make_err(validation_error(ErrorKind::UnknownColumn,
                                             "Dimension subquery '" + alias +
                                                 "' has invalid projection for catalog validation: " +
                                                 display_rewrite_error(names.error()),
                                             alias, std::nullopt, constraint));
        }
        TextSet columns;
        insert_normalized_columns(columns, names.value());
        dimension_columns.insert_or_assign(normalize_identifier(alias), std::move(columns));
    }

    // Names that mark a column as a source column for the searches below: the source tables, their
    // aliases and, once resolved, unambiguous trailing parts.
    NameKeySet source_or_alias = source_set;
    for (const auto& [alias, table] : policy.source_aliases) source_or_alias.insert(normalized_identifier_key(alias));
    // A qualified source named by its last parts (`orders.amount` for
    // `main.orders`), where exactly one source ends in them and no alias
    // takes the name: the source's own columns.
    std::unordered_map<std::string, std::string> by_trailing_parts;
    for (const auto& ref : constraint.qualified_columns) {
        const std::string k = normalize_identifier(ref.first);
        if (source_or_alias.contains(k) || by_trailing_parts.contains(k)) continue;
        // Points at a key in source_columns; the lookup below cannot fail because every member of
        // source_set was entered there too.
        const std::string* found = nullptr;
        std::size_t matches = 0;
        for (const NameKey& source : source_set) {
            if (!same_trailing_parts(source.view(), k)) continue;
            ++matches;
            found = &source_columns.find(std::string(source.view()))->first;
        }
        // With sources main.orders and archive.orders, `orders` matches twice and gets no entry,
        // rather than being bound to an arbitrary one of them.
        if (matches == 1) by_trailing_parts.emplace(k, *found);
    }
    // Lets the aggregation search treat `orders.amount` as a source column just like
    // `main.orders.amount`.
    for (const auto& entry : by_trailing_parts) source_or_alias.insert(NameKey(std::string(entry.first)));
    NameKeySet output_side;
    // When the sink is also a source and has an alias, its plain name means the source, and the
    // output side is reached through the alias or `_output_`. Without an alias the name is entered
    // here as well.
    if (policy.sink && !(contains_name_ignore_ascii_case(policy.sources, *policy.sink) && policy.sink_alias)) {
        output_side.insert(normalized_identifier_key(*policy.sink));
    }
    output_side.insert(normalized_identifier_key("_output_"));
    if (policy.sink_alias) output_side.insert(normalized_identifier_key(*policy.sink_alias));

    // Applies only to policies with sources and no sink; with a sink, plain source columns are
    // allowed. The order of the found list carries over into the message.
    if (!policy.sources.empty() && !policy.sink) {
        const TextSet joined = collect_table_columns(*constraint.expr, source_or_alias, output_side);
        const TextSet compared = collect_compared_table_columns(*constraint.expr, source_or_alias);
        const std::vector<std::string> found = find_unaggregated_source_columns(*constraint.expr, registry, source_or_alias);
        const std::vector<std::string> left = exempt_unaggregated_columns(found, catalog, compared, joined);
        if (!left.empty()) {
            return make_err(validation_error(ErrorKind::UnaggregatedSourceColumn,
                                             "Source columns in Policy constraints must be aggregated: " + join_texts(left, ", "),
                                             std::nullopt, std::nullopt, constraint));
        }
    }

    // Resolves each qualifier in a fixed order: source name, trailing parts, source alias, output
    // side, dimension. The first match decides, and a column missing there is an error even if a
    // later candidate has it. So a sink that is also a source is checked as the source when called
    // by its plain name.
    for (const auto& ref : constraint.qualified_columns) {
        const auto& [t, c] = ref;
        const std::string k = normalize_identifier(t);
        const std::string n = normalize_identifier(c);
        auto column_error = [&](std::string where) {
            return make_err(validation_error(ErrorKind::UnknownColumn,
                                             "Column '" + column_text(ref) +
                                                 "' referenced in constraint does not exist in " + where,
                                             t, c, constraint));
        };
        if (source_set.contains(k)) {
            // The subscript never inserts an empty entry, since k is in source_set and thus a key
            // of source_columns.
            if (!source_columns[k].contains(n)) return column_error("source table '" + k + "'");
            continue;
        }
        if (const auto named = by_trailing_parts.find(k); named != by_trailing_parts.end()) {
            if (!source_columns[named->second].contains(n)) return column_error("source table '" + named->second + "'");
            continue;
        }
        if (const auto alias = policy.source_aliases.find(k); alias != policy.source_aliases.end()) {
            const std::string* aliased = &alias->second;
            const std::string table = normalize_identifier(*aliased);
            // An alias whose table is not among the sources is not settled here; the reference
            // goes on to the output-side and dimension lookups.
            if (source_set.contains(table)) {
                if (!source_columns[table].contains(n)) return column_error("source table '" + table + "'");
                continue;
            }
        }
        if (output_side.contains(k)) {
            // Without a sink there is no table to check against, so any column of `_output_` is
            // accepted.
            if (policy.sink && !sink_columns.contains(n)) return column_error("sink table '" + *policy.sink + "'");
            continue;
        }
        if (const auto it = dimension_columns.find(k); it != dimension_columns.end()) {
            if (!it->second.contains(n)) {
                // Names the table behind a dimension alias in the message; for a plain table or a
                // subquery the qualifier as written is used.
                const auto alias = policy.dimension_aliases.find(k);
                const std::string& table = alias != policy.dimension_aliases.end() ? alias->second : t;
                return column_error("dimension table '" + table + "'");
            }
            continue;
        }
        // Reached when the qualifier matched nothing. The message lists the sources and the sink
        // to show what was available.
        return make_err(validation_error(ErrorKind::UnknownColumn,
                                         "Column '" + column_text(ref) + "' referenced in constraint references table '" +
                                             t + "', which is not in sources (" + debug_list(policy.sources) +
                                             ") or sink ('" + debug_optional(policy.sink) + "')",
                                         t, c, constraint));
    }
    return {};
}

// Compiles against a fresh DuckDB registry and then requires qualified columns. Tables and columns
// are not looked up, so a reference to a nonexistent table passes here and is caught only by
// validate_policy_against_catalog.
Result<void> validate_constraint_syntax(std::string_view text) {
    const AggregateRegistry registry = new_aggregate_registry(SqlDialect::DuckDb);
    Result<CompiledConstraint> compiled = compile_constraint(text, registry);
    if (!compiled) return make_err(std::move(compiled).error());
    if (!compiled->unqualified_columns.empty()) {
        return make_err(catalog_error(ErrorKind::UnqualifiedColumn, unqualified_message(compiled->unqualified_columns),
                                      std::nullopt, std::nullopt, compiled->preprocessed_text, kSyntaxPhase));
    }
    return {};
}

}  // namespace quorvel
