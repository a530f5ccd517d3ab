/*
 * Answers questions about expression trees and rewrites or joins predicates. The questions are
 * short visitor walks that stop at the first hit; the walk rule given to a visitor decides which
 * children it enters, and so whether a subquery counts. The functions that build or rename take
 * ownership of the expression, and those returning one may hand back a different root node, so
 * callers must go on with the returned pointer. Conjunctions are joined through and_expr, which
 * keeps OR operands grouped. The walk that adds qualifiers relies on BoundNames, a stack of lambda
 * and comprehension names, to tell columns from local variables.
 */
#include "sql/expr_helpers.h"

#include <algorithm>
#include <string_view>

#include "base/internal_failure.h"
#include "sql/builders.h"
#include "sql/tree_names.h"
#include "base/text_util.h"
#include "sql/walk_rules.h"
#include "vsql/printer.h"
#include "vsql/tree.h"
#include "vsql/visitor.h"

namespace quorvel {

namespace {

// Rule sets which children the walk enters, so both callers share one search and differ just in
// whether a call inside a subquery counts.
template <class Rule>
bool calls_function_in(const vsql::Expr& expr) {
    struct Search : vsql::Visitor<Search, Rule> {
        bool found = false;
        vsql::Walk visit_function_call(const vsql::FunctionCall&) {
            found = true;
            return vsql::Walk::Stop;
        }
    };
    Search search;
    search.traverse(expr);
    return search.found;
}

// Names (lower case) of functions whose value may change from one call to
// the next within a statement; a name beginning with one of `prefixes` too.
bool volatile_function_name(std::string_view name) {
    static constexpr std::string_view exact[] = {
        "uuid", "newid", "nextval", "setval", "clock_timestamp", "timeofday", "random", "rand", "randomblob",
        "sysdate", "statement_timestamp", "txid_current", "now64", "nowinblock", "rownumberinblock",
        "rownumberinallblocks", "blocknumber", "generateserialid", "normal_rand"};
    // Entries must be lower case, as the callers' name is lowered first. A prefix also takes
    // longer names: "randn" matches through "rand", while "now" matches nothing, because "now64"
    // and "nowinblock" are listed as whole names.
    static constexpr std::string_view prefixes[] = {"random", "rand", "uuid", "gen_random_", "generateuuid",
                                                    "generatesnowflake", "generateulid", "fuzzbits",
                                                    "uuid_generate_"};
    for (const std::string_view e : exact)
        if (name == e) return true;
    for (const std::string_view p : prefixes)
        if (name.starts_with(p)) return true;
    return false;
}

// Any identifier node counts as a column here, even a special value such as current_date, which
// the tree also holds as a bare name.
struct ColumnSearch : vsql::Visitor<ColumnSearch, ScopeExpressions> {
    bool found = false;
    vsql::Walk visit_identifier(const vsql::Identifier&) { return found_one(); }
    vsql::Walk visit_compound_identifier(const vsql::CompoundIdentifier&) { return found_one(); }
    vsql::Walk found_one() {
        found = true;
        return vsql::Walk::Stop;
    }
};

}  // namespace

bool calls_any_function(const vsql::Expr& expr) { return calls_function_in<vsql::EveryChild>(expr); }

bool calls_function_outside_subqueries(const vsql::Expr& expr) { return calls_function_in<ScopeExpressions>(expr); }

namespace {

struct VolatileCallSearch : vsql::Visitor<VolatileCallSearch, vsql::EveryChild> {
    const vsql::FunctionCall* found = nullptr;
    vsql::Walk visit_function_call(const vsql::FunctionCall& call) {
        // The walk goes on below a call that is not volatile, so round(random()) is still found
        // through its argument.
        if (!is_volatile_call(call)) return vsql::Walk::Continue;
        found = &call;
        return vsql::Walk::Stop;
    }
};

}  // namespace

bool is_volatile_call(const vsql::FunctionCall& call) {
    return !call.name.parts.empty() && volatile_function_name(ascii_lower(call.name.parts.back().value));
}

// Peels nested parentheses, so ((x)) gives x. The result refers into the given tree, and a
// parenthesised node with nothing inside is returned itself.
const vsql::Expr& inside_parentheses(const vsql::Expr& expr) {
    const vsql::Expr* e = &expr;
    while (const auto* nested = e->as<vsql::NestedExpr>()) {
        if (!nested->inner) break;
        e = nested->inner.get();
    }
    return *e;
}

// The result points into the given tree and must not outlive it; null means that no volatile call
// was met.
const vsql::FunctionCall* volatile_call(const vsql::Expr& expr) {
    VolatileCallSearch search;
    search.traverse(expr);
    return search.found;
}

const vsql::FunctionCall* volatile_call(const vsql::Query& query) {
    VolatileCallSearch search;
    search.traverse(query);
    return search.found;
}

bool reads_column_outside_subqueries(const vsql::Expr& expr) {
    ColumnSearch search;
    search.traverse(expr);
    return search.found;
}

// Without the grouping, joining a OR b with c would print as a OR b AND c, which SQL reads as a OR
// (b AND c).
vsql::ExprPtr and_expr(vsql::ExprPtr left, vsql::ExprPtr right) {
    return binary_op(group_for_and(std::move(left)), vsql::BinaryOperator::And, group_for_and(std::move(right)));
}

// Needs at least one predicate: unlike and_all, which gives null for an empty list, this treats
// one as an internal failure.
vsql::ExprPtr conjoin_all(std::vector<vsql::ExprPtr> predicates) {
    if (predicates.empty()) internal_failure("predicates should not be empty");
    vsql::ExprPtr acc = std::move(predicates.front());
    for (std::size_t i = 1; i < predicates.size(); ++i) acc = and_expr(std::move(acc), std::move(predicates[i]));
    return acc;
}

// Wraps the operands of the top-level AND that read neither a column nor a query in materialize(),
// which in ClickHouse turns a constant into an ordinary column. So a = 1 AND 1 = 0 becomes a = 1
// AND materialize(1 = 0). The predicate must not be null.
vsql::ExprPtr materialize_constant_conjuncts(vsql::ExprPtr predicate) {
    // The operands of the AND tree, left to right (parentheses kept).
    std::vector<const vsql::Expr*> parts;
    std::vector<const vsql::Expr*> pending{predicate.get()};
    while (!pending.empty()) {
        const vsql::Expr* node = pending.back();
        pending.pop_back();
        const auto* binary = node->as<vsql::BinaryExpr>();
        // A parenthesised AND is a different node type and is not opened: (a = 1 AND 1 = 0) stays
        // one part, which reads a column and so is not wrapped.
        if (binary == nullptr || binary->op != vsql::BinaryOperator::And || !binary->left || !binary->right) {
            parts.push_back(node);
            continue;
        }
        // The right side goes on the stack first so that the left is popped first; (a AND b) AND c
        // thus gives a, b, c in written order.
        pending.push_back(binary->right.get());
        pending.push_back(binary->left.get());
    }
    // Both tests are needed: the column search stays out of subqueries, so a lone EXISTS (SELECT
    // ...) would look constant to it.
    const auto constant = [](const vsql::Expr* part) {
        return !reads_column_outside_subqueries(*part) && !reads_a_query(*part);
    };
    if (std::none_of(parts.begin(), parts.end(), constant)) return predicate;
    std::vector<vsql::ExprPtr> rebuilt;
    for (auto part = parts.begin(); part != parts.end(); ++part) {
        // The parts point into the tree that predicate still owns, so they are cloned rather than
        // moved.
        vsql::ExprPtr copy = vsql::clone(**part);
        if (constant(*part)) {
            std::vector<vsql::ExprPtr> args;
            args.push_back(std::move(copy));
            copy = function_call("materialize", std::move(args));
        }
        rebuilt.push_back(std::move(copy));
    }
    return conjoin_all(std::move(rebuilt));
}

// The old condition is moved out of the clause first and becomes the left operand of the new AND;
// an absent clause simply takes the predicate.
void add_select_conjunct(vsql::Select& select, vsql::ExprPtr predicate, bool having) {
    vsql::ExprPtr& clause = having ? select.having : select.where;
    vsql::ExprPtr old = std::move(clause);
    clause = old ? and_expr(std::move(old), std::move(predicate)) : std::move(predicate);
}

// Replaces a named table in place by a filtered subquery under the name the statement already uses
// for it: its alias, or else the last name part, so main.orders becomes a subquery called orders
// and orders.id still resolves. For a null or another kind of relation nothing changes and the
// predicate is handed back with false.
Result<FilterWrap> wrap_table_with_filter(vsql::RelationPtr& relation, vsql::ExprPtr predicate) {
    auto* table = relation ? relation->as<vsql::NamedTable>() : nullptr;
    if (!table) return FilterWrap{false, std::move(predicate)};
    // Copied as a whole identifier, quoting included, before the relation is moved below; table
    // points into that relation.
    vsql::Ident alias;
    if (table->alias) {
        alias = table->alias->name;
    } else if (!table->name.parts.empty()) {
        alias = table->name.parts.back();
    } else {
        return make_err(unsupported_statement_error("table without name"));
    }
    relation = filtered_derived_table(std::move(relation), std::move(predicate), std::move(alias));
    return FilterWrap{true, nullptr};
}

// Gives nothing for a relation that is not a named table. The alias comes as text without its
// quote style, and is unset when the table has none.
std::optional<std::pair<std::string, std::optional<std::string>>> table_factor_name_and_alias(
    const vsql::Relation& relation) {
    const auto* table = relation.as<vsql::NamedTable>();
    if (!table) return std::nullopt;
    std::optional<std::string> alias;
    if (table->alias) alias = table->alias->name.value;
    return std::pair{object_name_text(table->name), std::move(alias)};
}

// Returns a copy, so the call keeps its argument. Null stands for no argument list, an empty one,
// or a star as in count(*).
vsql::ExprPtr first_function_arg(const vsql::FunctionCall& call) {
    if (call.args_kind != vsql::FunctionArgs::List || call.args.empty()) return nullptr;
    const vsql::ExprPtr& value = call.args.front().value;
    if (!value || value->is<vsql::Wildcard>()) return nullptr;
    return vsql::clone(*value);
}

namespace {

// Removes the relation's qualifier from the column references reached
// through UnqualifyForms.
struct Unqualifier : vsql::MutatingVisitor<Unqualifier, UnqualifyForms> {
    std::string_view relation;

    bool matches(const vsql::Ident& first) const {
        return first.value.size() == relation.size() && ascii_iequals(first.value, relation);
    }

    vsql::Walk enter_expr(vsql::ExprPtr& slot) {
        auto* compound = slot->as<vsql::CompoundIdentifier>();
        if (!compound || compound->parts.size() < 2 || !matches(compound->parts.front())) return vsql::Walk::Continue;
        auto id = std::make_unique<vsql::Identifier>();
        // Moved out before the slot is assigned, because that assignment frees the compound node
        // owning the name.
        id->name = std::move(compound->parts.back());
        slot = std::move(id);
        return vsql::Walk::Replaced;
    }
};

// The SQL names of special values, which parse as bare names but read no
// column (ASCII lower case).
constexpr std::string_view special_value_names[] = {
    "current_date", "current_time", "current_timestamp", "localtime",      "localtimestamp", "current_user",
    "session_user", "user",         "current_role",      "current_catalog", "current_schema",
};

bool names_special_value(const vsql::Ident& name) {
    // A quoted name is an ordinary column: "user" in quotes gets a qualifier, bare user does not.
    if (name.quote != vsql::QuoteStyle::None) return false;
    const std::string lower = ascii_lower(name.value);
    for (std::string_view special : special_value_names)
        if (special == lower) return true;
    return false;
}

// The parameter names of a lambda: one name or a parenthesised list of them.
void add_lambda_params(const vsql::Expr* params, std::vector<std::string>& out) {
    // Recursion covers the written forms x, (x) and (x, y); another kind of node adds no name.
    if (params == nullptr) return;
    if (const auto* id = params->as<vsql::Identifier>()) {
        out.push_back(id->name.value);
    } else if (const auto* nested = params->as<vsql::NestedExpr>()) {
        add_lambda_params(nested->inner.get(), out);
    } else if (const auto* tuple = params->as<vsql::TupleExpr>()) {
        for (const vsql::ExprPtr& item : tuple->items) add_lambda_params(item.get(), out);
    }
}

struct BareColumnQualifier : vsql::MutatingVisitor<BareColumnQualifier, ScopeExpressions> {
    // Borrowed from the caller; must be set before the walk, since enter_expr dereferences it.
    const std::vector<vsql::Ident>* qualifier = nullptr;
    BoundNames bound;

    vsql::Walk enter_expr(vsql::ExprPtr& slot) {
        // Binders come first: when bound.enter answers for a node, that answer steers the walk and
        // the renaming below is skipped.
        if (const std::optional<vsql::Walk> binder = bound.enter(*this, slot)) return *binder;
        auto* id = slot->as<vsql::Identifier>();
        if (id == nullptr || bound.contains(id->name) || names_special_value(id->name)) return vsql::Walk::Continue;
        auto compound = std::make_unique<vsql::CompoundIdentifier>();
        // Copied, not moved, since the same qualifier is needed again for the next column.
        compound->parts = *qualifier;
        compound->parts.push_back(std::move(id->name));
        slot = std::move(compound);
        return vsql::Walk::Replaced;
    }
    // Names must be dropped when their binder is left, or a later column of the same name would
    // stay unqualified.
    void leave_expr(vsql::ExprPtr& slot) { bound.leave(slot); }
};

}  // namespace

bool BoundNames::contains(const vsql::Ident& name) const {
    return std::find(names_.begin(), names_.end(), name.value) != names_.end();
}

// Records one count per call, even 0 when the node binds nothing, so that pushes and pops stay
// paired. For x -> (y -> ...) the names are x, y and the counts 1, 1.
void BoundNames::push(const vsql::Expr& binder) {
    const std::size_t before = names_.size();
    if (const auto* lambda = binder.as<vsql::LambdaExpr>()) add_lambda_params(lambda->params.get(), names_);
    if (const auto* comprehension = binder.as<vsql::ListComprehensionExpr>())
        for (const vsql::Ident& name : comprehension->names) names_.push_back(name.value);
    counts_.push_back(names_.size() - before);
}

// Removes just the names of the latest push, so an outer x survives when an inner binder also
// named x is left.
void BoundNames::pop() {
    if (counts_.empty()) return;
    names_.resize(names_.size() - counts_.back());
    counts_.pop_back();
}

// The qualifier may have several parts: with s, t a bare a becomes s.t.a. An empty one returns
// early, as it would otherwise turn names into compound identifiers of a single part.
vsql::ExprPtr qualify_bare_columns(vsql::ExprPtr expr, const std::vector<vsql::Ident>& qualifier) {
    if (!expr || qualifier.empty()) return expr;
    BareColumnQualifier walk;
    walk.qualifier = &qualifier;
    walk.traverse_expr(expr);
    return expr;
}

// Looks at the top node alone; a test inside parentheses or under NOT gives false.
bool is_distinct_from_test(const vsql::Expr& expr) {
    const auto* b = expr.as<vsql::BinaryExpr>();
    return b && (b->op == vsql::BinaryOperator::IsDistinctFrom || b->op == vsql::BinaryOperator::IsNotDistinctFrom);
}

namespace {

// Whether the walk under the policy meets a query.
template <class Rule>
struct QuerySearch : vsql::Visitor<QuerySearch<Rule>, Rule> {
    bool found = false;
    vsql::Walk enter_query(const vsql::Query&) {
        found = true;
        return vsql::Walk::Stop;
    }
};

template <class Rule, class Node>
bool meets_query(const Node& node) {
    QuerySearch<Rule> walk;
    walk.traverse(node);
    return walk.found;
}

}  // namespace

bool holds_query(const vsql::Expr& expr) { return meets_query<OwnQueries>(expr); }

bool reads_a_query(const vsql::Expr& expr) { return meets_query<EveryQuery>(expr); }

// The cast makes the walk start from the block as a query body, so the block itself is not taken
// for a query; one found within it is.
bool select_holds_query(const vsql::Select& select) {
    return meets_query<EveryQuery>(static_cast<const vsql::QueryBody&>(select));
}

// Bare names pass, so an expression without qualified references gives true. The qualifier must be
// unquoted and match in case: for t, t.a passes, while T.a, "t".a and s.t.a fail.
bool qualified_only_as(const vsql::Expr& expr, std::string_view qualifier) {
    struct Search : vsql::Visitor<Search, ScopeExpressions> {
        std::string_view qualifier;
        bool other = false;
        vsql::Walk visit_compound_identifier(const vsql::CompoundIdentifier& reference) {
            if (reference.parts.size() < 2) return vsql::Walk::Continue;
            if (reference.parts.size() == 2 && reference.parts.front().quote == vsql::QuoteStyle::None &&
                reference.parts.front().value == qualifier) {
                return vsql::Walk::Continue;
            }
            other = true;
            return vsql::Walk::Stop;
        }
    };
    Search search;
    search.qualifier = qualifier;
    search.traverse(expr);
    return !search.other;
}

// A query anywhere in the expression gives false without a look at what it reads. Otherwise each
// part of the compound names is searched for the output qualifier, ignoring ASCII case; a part
// that merely contains it inside a longer text counts too.
bool reads_own_columns_only(const vsql::Expr& expr) {
    struct Search : vsql::Visitor<Search> {
        bool found = false;
        vsql::Walk enter_query(const vsql::Query&) {
            found = true;
            return vsql::Walk::Stop;
        }
        vsql::Walk visit_compound_identifier(const vsql::CompoundIdentifier& reference) {
            for (const vsql::Ident& part : reference.parts) {
                const auto lower = [](char c) { return c >= 'A' && c <= 'Z' ? static_cast<char>(c - 'A' + 'a') : c; };
                const auto at = std::search(part.value.begin(), part.value.end(), kOutputQualifier.begin(),
                                            kOutputQualifier.end(),
                                            [&](char a, char b) { return lower(a) == lower(b); });
                if (at == part.value.end()) continue;
                found = true;
                return vsql::Walk::Stop;
            }
            return vsql::Walk::Continue;
        }
    };
    Search search;
    search.traverse(expr);
    return !search.found;
}

// The walk receives the owning pointer itself, so even a root such as t.a can be replaced by a.
// Null returns early because the walk dereferences the slot.
vsql::ExprPtr unqualify_columns(vsql::ExprPtr expr, std::string_view relation) {
    if (!expr) return expr;
    Unqualifier walk;
    walk.relation = relation;
    walk.traverse_expr(expr);
    return expr;
}

// Accepts a single plain star only: count(t.*) or a star with EXCLUDE, REPLACE or RENAME gives
// null. The whole printed name is compared, so COUNT matches and s.count does not. The result
// points into the call.
const vsql::Wildcard* counted_rows_star(const vsql::FunctionCall& call) {
    const auto* star =
        call.args.size() == 1 && call.args.front().value ? call.args.front().value->as<vsql::Wildcard>() : nullptr;
    if (star && star->qualifier.empty() && star->exclude.empty() && star->replace.empty() && star->rename.empty() &&
        ascii_iequals(vsql::to_sql(call.name), "count"))
        return star;
    return nullptr;
}

}  // namespace quorvel
