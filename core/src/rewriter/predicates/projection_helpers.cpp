/*
 * Works out which names a SELECT's output columns have, gives names to those that lack one, and
 * builds column lists that read them back. The rewrites that wrap a SELECT depend on this:
 * wrap_output_names first aliases the unnamed items in place, then returns one distinct name per
 * item or a refusal, and those names feed the builders of qualified columns. Names are compared
 * with ASCII case ignored throughout, while the identifiers handed out keep their own spelling.
 * The rest answers questions about expressions: whether a SELECT aggregates, whether a column is
 * mentioned, and how a policy comparison splits into operands and operator.
 */
#include "rewriter/predicates/projection_helpers.h"

#include <algorithm>
#include <unordered_set>
#include <utility>

#include "base/errors.h"
#include "base/identifiers.h"
#include "base/text_util.h"
#include "catalog/aggregates.h"
#include "catalog/spelled_names.h"
#include "rewriter/predicates/columns.h"
#include "rewriter/predicates/policy_predicates.h"
#include "sql/builders.h"
#include "sql/expr_helpers.h"
#include "sql/tree_names.h"
#include "sql/walk_rules.h"
#include "vsql/operators.h"
#include "vsql/printer.h"
#include "vsql/tree.h"
#include "vsql/visitor.h"

namespace quorvel {

namespace {

// Whether an expression holds DuckDB's COLUMNS(...), which makes one column
// per match, each named by DuckDB, whatever alias the item has.
struct ColumnsSearch : vsql::Visitor<ColumnsSearch, ScopeExpressions> {
    bool found = false;
    vsql::Walk visit_columns(const vsql::ColumnsExpr&) {
        found = true;
        return vsql::Walk::Stop;
    }
};

// A compound identifier without parts does not count, which matches column_ident returning null
// for it.
bool is_column_reference(const vsql::Expr& expr) {
    if (expr.is<vsql::Identifier>()) return true;
    const auto* compound = expr.as<vsql::CompoundIdentifier>();
    return compound != nullptr && !compound->parts.empty();
}

// The column name of an expression: the identifier, or the last part of a
// qualified column, with its quoting.
const vsql::Ident* column_ident(const vsql::Expr& expr) {
    if (const auto* id = expr.as<vsql::Identifier>()) return &id->name;
    if (const auto* compound = expr.as<vsql::CompoundIdentifier>(); compound && !compound->parts.empty())
        return &compound->parts.back();
    return nullptr;
}

bool is_wildcard(const vsql::SelectItem& item) {
    return !item.expr || item.expr->is<vsql::Wildcard>() || expands_into_columns(*item.expr);
}

// An alias wins over the column's own name: `t.a AS b` yields b and `t.a` yields a. Null means a
// wildcard or an unaliased expression such as `a + 1`. The pointer refers into the item and lives
// only as long as that part of it is left unchanged.
const vsql::Ident* output_ident(const vsql::SelectItem& item) {
    if (is_wildcard(item)) return nullptr;
    if (item.alias) return &*item.alias;
    return column_ident(*item.expr);
}

RewriteError refusal(std::string message) {
    return RewriteError(UnsupportedError{ErrorKind::UnsupportedStatement, std::move(message)});
}

}  // namespace

// Tells whether a call may become several output columns, looking through parentheses and at the
// last part of the function name only. `untuple` does regardless of its arguments. `unnest` is
// taken to do so unless its single, unnamed argument is a list written in place: `unnest([1, 2])`
// gives false, while `unnest(s)` gives true because s could be a struct.
bool expands_into_columns(const vsql::Expr& expr) {
    const auto* call = inside_parentheses(expr).as<vsql::FunctionCall>();
    if (call == nullptr || call->name.parts.empty()) return false;
    const std::string& name = call->name.parts.back().value;
    if (ascii_iequals(name, "untuple")) return true;
    if (!ascii_iequals(name, "unnest")) return false;
    // Anything but exactly one listed argument falls on the cautious side and counts as expanding.
    if (call->args_kind != vsql::FunctionArgs::List || call->args.size() != 1) return true;
    const vsql::FunctionArg& arg = call->args.front();
    return arg.name || !arg.value || arg.value->kind != vsql::ExprKind::List;
}

// Gives each unnamed expression an alias derived from its own SQL text; wildcards, plain columns
// and aliased items stay as they are.
void alias_projection_items(vsql::Select& select) {
    std::unordered_set<std::string> taken;
    // All existing names are gathered before any alias is made up, so a generated alias cannot
    // collide with a name that stands later in the projection.
    for (const vsql::SelectItem& item : select.projection)
        if (const vsql::Ident* name = output_ident(item)) taken.insert(ascii_lower(name->value));
    for (vsql::SelectItem& item : select.projection) {
        if (item.alias || is_wildcard(item) || is_column_reference(*item.expr)) continue;
        const std::string base = sanitize_identifier(vsql::to_sql(*item.expr));
        std::string alias = base;
        // The first holder keeps the bare base, so numbering starts at 2: of three equal unnamed
        // expressions the second gets suffix 2 and the third gets 3, unless those are taken as
        // well.
        for (int suffix = 2; taken.contains(ascii_lower(alias)); ++suffix)
            alias = underscore_join(base, std::to_string(suffix));
        taken.insert(ascii_lower(alias));
        item.alias = sql_ident(alias);
    }
}

namespace {

// Whether the SELECT reads `name` other than as the column of a qualified
// reference: bare, as a qualifier, or as a relation's name (ASCII case
// aside, which finds more than any engine would). The query of a derived
// table of a FROM clause, unless LATERAL, reads none of the SELECT's names:
// only its alias counts.
struct ReadsName : vsql::Visitor<ReadsName, EveryQuery> {
    std::string_view name;
    bool found = false;

    vsql::Walk seen(std::string_view part) {
        if (ascii_iequals(part, name)) found = true;
        return found ? vsql::Walk::Stop : vsql::Walk::Continue;
    }
    vsql::Walk visit_identifier(const vsql::Identifier& id) { return seen(id.name.value); }
    // Only the first part is tested: `t.amount` reads t but not amount, since a qualified column
    // cannot be captured by an alias named amount.
    vsql::Walk visit_compound_identifier(const vsql::CompoundIdentifier& id) {
        return id.parts.empty() ? vsql::Walk::Continue : seen(id.parts.front().value);
    }
    vsql::Walk enter_relation(const vsql::Relation& relation) {
        vsql::Walk walk = vsql::Walk::Continue;
        // An alias hides the table's own name, so the latter is looked at only where there is no
        // alias.
        if (const vsql::Ident* alias = relation_alias_ident(relation)) walk = seen(alias->value);
        else if (const auto* table = relation.as<vsql::NamedTable>(); table && !table->name.parts.empty())
            walk = seen(table->name.parts.back().value);
        const auto* derived = relation.as<vsql::DerivedTable>();
        // Skip keeps the walk out of the subquery but lets it go on to the neighbouring relations;
        // a match found on the alias has already turned into Stop and must not be overwritten.
        if (walk == vsql::Walk::Continue && derived != nullptr && !derived->lateral) return vsql::Walk::Skip;
        return walk;
    }
};

// Expressions in also_read count as if they stood in the SELECT; null entries are allowed and
// passed over.
bool reads_name(const vsql::Select& select, const std::vector<const vsql::Expr*>& also_read, std::string_view name) {
    ReadsName reads;
    reads.name = name;
    reads.traverse(static_cast<const vsql::QueryBody&>(select));
    for (const vsql::Expr* expr : also_read)
        if (expr != nullptr && !reads.found) reads.traverse(*expr);
    return reads.found;
}

}  // namespace

// Turns `t.amount` into `t.amount AS amount`, except where the name is also read in another way.
// In `SELECT t.amount FROM t WHERE amount > 5` the item stays unaliased, because an engine that
// resolves bare names to aliases first could then read the WHERE differently.
void alias_qualified_columns(vsql::Select& select, const std::vector<const vsql::Expr*>& also_read) {
    for (vsql::SelectItem& item : select.projection) {
        if (item.alias || is_wildcard(item)) continue;
        const auto* compound = item.expr->as<vsql::CompoundIdentifier>();
        if (compound == nullptr || compound->parts.size() < 2) continue;
        const vsql::Ident& column = compound->parts.back();
        if (reads_name(select, also_read, column.value)) continue;
        item.alias = column;
        item.alias->pos = {};
    }
}

// Items without a name are left out, so the result can be shorter than the projection and its
// positions then no longer match. Callers that need one name per item must compare the sizes.
std::vector<vsql::Ident> projection_output_names(const std::vector<vsql::SelectItem>& projection) {
    std::vector<vsql::Ident> names;
    names.reserve(projection.size());
    for (const vsql::SelectItem& item : projection) {
        if (const vsql::Ident* name = output_ident(item)) {
            names.push_back(*name);
            names.back().pos = {};
        }
    }
    return names;
}

// Makes the SELECT ready to be read by column name from outside. The aliases are added to `select`
// itself and remain there even when a later check refuses it.
Result<std::vector<vsql::Ident>> wrap_output_names(vsql::Select& select, std::string_view what) {
    for (const vsql::SelectItem& item : select.projection) {
        ColumnsSearch search;
        // This has to be checked separately from the wildcard test: an aliased COLUMNS(...) would
        // otherwise pass as one named column.
        if (item.expr) search.traverse(*item.expr);
        if (search.found) {
            return make_err(refusal(std::string(what) + " of a SELECT whose projection has COLUMNS(...), whose "
                                                        "columns the wrap cannot read back by name, is not supported yet"));
        }
    }
    alias_projection_items(select);
    std::vector<vsql::Ident> names = projection_output_names(select.projection);
    // A projection made of wildcards alone also ends here, as none of its items yields a name.
    if (names.empty()) return make_err(refusal(std::string(what) + " requires a non-empty SELECT projection"));
    // The wrap reads the SELECT's columns back by name: a wildcard's columns
    // would not come out of it, and of two columns of one name it would read
    // the first twice.
    if (names.size() != select.projection.size()) {
        return make_err(refusal(std::string(what) + " of a SELECT whose projection has a wildcard beside named "
                                                    "columns is not supported yet"));
    }
    std::unordered_set<std::string> seen;
    for (const vsql::Ident& name : names) {
        // Lower-casing makes `Id` and `id` count as the same output column.
        if (!seen.insert(ascii_lower(name.value)).second) {
            return make_err(refusal(std::string(what) + " of a SELECT with two output columns named " +
                                    vsql::to_sql(name) + " is not supported yet"));
        }
    }
    return names;
}

// Tries the usual name, then the same name with 2, 3 and so on, until it is neither in `taken` nor
// spelled in the statement being transformed.
std::string fresh_column_name(std::string_view usual, const std::vector<vsql::Ident>& taken) {
    const auto is_taken = [&](const std::string& name) {
        return std::any_of(taken.begin(), taken.end(), [&](const vsql::Ident& t) { return ascii_iequals(t.value, name); }) ||
               transformed_statement_spells(name);
    };
    std::string name(usual);
    for (int suffix = 2; is_taken(name); ++suffix) name = underscore_join(usual, std::to_string(suffix));
    return name;
}

// Builds `prefix.name` for each name, in the order given and with the name's own quoting.
std::vector<vsql::SelectItem> qualified_output_columns(std::string_view prefix,
                                                       const std::vector<vsql::Ident>& names) {
    std::vector<vsql::SelectItem> items;
    items.reserve(names.size());
    for (const vsql::Ident& name : names) {
        auto column = std::make_unique<vsql::CompoundIdentifier>();
        column->parts.push_back(sql_ident(prefix));
        column->parts.push_back(name);
        items.push_back(unnamed_item(std::move(column)));
    }
    return items;
}

std::vector<vsql::SelectItem> tuple_input_columns(std::string_view input, const std::vector<vsql::Ident>& names) {
    return qualified_output_columns(input, names);
}

std::vector<vsql::ExprPtr> tuple_udf_call_args(std::string_view input, const std::vector<vsql::Ident>& names) {
    std::vector<vsql::ExprPtr> args;
    args.reserve(names.size());
    // Each expression is moved out of its temporary item, which lives until the loop ends.
    for (vsql::SelectItem& item : tuple_input_columns(input, names)) args.push_back(std::move(item.expr));
    return args;
}

// The prefix is fixed, so the query that holds these items must have a relation of exactly that
// name in scope.
std::vector<vsql::SelectItem> tuple_resolution_items(const std::vector<vsql::Ident>& names) {
    return qualified_output_columns("__quorvel_resolved_row", names);
}

std::vector<vsql::SelectItem> relation_input_columns(std::string_view input, const std::vector<vsql::Ident>& names) {
    return qualified_output_columns(input, names);
}

// HAVING alone is enough, even without GROUP BY, and so is one aggregate call in the projection. A
// GROUP BY that has neither ALL nor an expression does not decide the matter by itself.
bool select_is_aggregation(const vsql::Select& select, const AggregateRegistry& registry) {
    if (select.group_by && (select.group_by->all || !select.group_by->exprs.empty())) return true;
    if (select.having) return true;
    for (const vsql::SelectItem& item : select.projection)
        if (!is_wildcard(item) && contains_aggregate_call(registry, *item.expr)) return true;
    return false;
}

// Splits a constraint into printed operands and an operator: a parsed `a.x <> 5` gives `a.x`, `5`
// and `!=`. The comparison must be the outermost expression; a parse error is passed on unchanged.
Result<PolicyComparison> parse_policy_comparison(const Planner& planner, std::uint64_t policy_id,
                                                 std::string_view constraint_text, RewriteStatsSlot* stats) {
    Result<vsql::ExprPtr> parsed = policy_constraint_expr(PolicyHandle{planner, policy_id, stats}, constraint_text);
    if (!parsed) return make_err(std::move(parsed).error());
    const auto* binary = parsed.value()->as<vsql::BinaryExpr>();
    if (binary == nullptr || !binary->left || !binary->right)
        return make_err(refusal("partial-push policy constraint must be a comparison"));
    if (!vsql::is_comparison(binary->op))
        return make_err(refusal("partial-push policy constraint uses unsupported comparison operator"));
    // Written with != for <>, as the strategy rewrites print it.
    const std::string_view op =
        binary->op == vsql::BinaryOperator::NotEq ? "!=" : vsql::binary_operator_info(binary->op).text;
    return PolicyComparison{vsql::to_sql(*binary->left), vsql::to_sql(*binary->right), std::string(op)};
}

namespace {

struct ColumnMention : vsql::Visitor<ColumnMention, ColumnMentionForms> {
    std::string_view column;
    bool found = false;

    vsql::Walk visit_identifier(const vsql::Identifier& id) {
        if (ascii_iequals(id.name.value, column)) found = true;
        return found ? vsql::Walk::Stop : vsql::Walk::Continue;
    }
    vsql::Walk visit_compound_identifier(const vsql::CompoundIdentifier& id) {
        // Here the last part counts, the opposite of ReadsName: `t.amount` mentions amount but not
        // t. The qualifier is ignored, so a column of that name from another relation matches too.
        if (!id.parts.empty() && ascii_iequals(id.parts.back().value, column)) found = true;
        return found ? vsql::Walk::Stop : vsql::Walk::Continue;
    }
    // A star is not taken as a mention, and nothing inside it is searched.
    vsql::Walk visit_wildcard(const vsql::Wildcard&) { return vsql::Walk::Skip; }
};

}  // namespace

bool expr_mentions_column(const vsql::Expr& expr, std::string_view column) {
    ColumnMention mention;
    mention.column = column;
    mention.traverse(expr);
    return mention.found;
}

}  // namespace quorvel
