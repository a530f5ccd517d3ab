/*
 * Takes predicates apart and rebuilds them, and answers the questions about windows, row limits
 * and aggregates on which the rewrites base their choices. Splitting and joining are counterparts:
 * conjuncts are read left to right and put back as a left-deep AND chain, so order survives the
 * round trip. The window and column walks stay in the expression's own scope and do not enter
 * nested queries. The row-limit test builds on the window test and on the test for limits that
 * take a share of the rows.
 */
#include "rewriter/predicates/helpers.h"

#include <algorithm>
#include <string_view>
#include <utility>

#include "base/text_util.h"
#include "registry/policy_registry.h"
#include "rewriter/predicates/expression_walks.h"
#include "rewriter/predicates/row_windows.h"
#include "sql/builders.h"
#include "sql/expr_helpers.h"
#include "sql/relation_names.h"
#include "vsql/printer.h"
#include "vsql/stack_room.h"
#include "vsql/tree.h"
#include "sql/tree_names.h"

namespace quorvel {

namespace {

struct WindowCallFinder : ExpressionRead<WindowCallFinder> {
    bool found = false;
    vsql::Walk visit_function_call(const vsql::FunctionCall& call) {
        if (call.over == vsql::OverKind::None) return vsql::Walk::Continue;
        found = true;
        return vsql::Walk::Stop;
    }
};

}  // namespace

// One finder serves the three places, as `found` is only ever set, never cleared. Items without an
// expression are skipped.
bool computes_windows(const vsql::Select& select, const vsql::OrderBy* order_by) {
    WindowCallFinder finder;
    for (const vsql::SelectItem& item : select.projection)
        if (item.expr) finder.traverse(*item.expr);
    if (select.qualify) finder.traverse(*select.qualify);
    if (order_by != nullptr)
        for (const vsql::OrderByItem& item : order_by->items)
            if (item.expr) finder.traverse(*item.expr);
    return finder.found;
}

bool computes_window(const vsql::Expr& expr) {
    WindowCallFinder finder;
    finder.traverse(expr);
    return finder.found;
}

bool limit_judges_padded_rows(const vsql::Query& query, bool aggregating, SqlDialect dialect) {
    // A body that is not a plain SELECT, such as a UNION, leaves `select` null and gives false;
    // the null test has to come first because later operands read through it.
    const auto* select = query.body ? query.body->as<vsql::Select>() : nullptr;
    if (select == nullptr || !(query.limit || query.offset || query.fetch) || aggregating || select->distinct ||
        select->qualify || computes_windows(*select, query.order_by ? &*query.order_by : nullptr) ||
        row_limit_takes_share(query, dialect)) {
        return false;
    }
    using Op = vsql::JoinOperator;
    bool pads = false;
    for (const vsql::FromItem& item : select->from) {
        for (const vsql::Join& join : item.joins) {
            const Op op = join.op;
            // One such join anywhere in the FROM list settles the answer, whatever the other joins
            // do.
            if (join.strictness != vsql::JoinStrictness::None || op == Op::Semi || op == Op::LeftSemi ||
                op == Op::RightSemi || op == Op::Anti || op == Op::LeftAnti || op == Op::RightAnti) {
                return false;
            }
            pads = pads || padded_side(op) != PaddedSide::None;
        }
    }
    // `pads` counts only for SQLite, and there only with several FROM items; in other dialects a
    // query without an outer join reaches true as well.
    return !(dialect == SqlDialect::Sqlite && pads && select->from.size() > 1);
}

bool row_limit_takes_share(const vsql::Query& query, SqlDialect dialect) {
    if (query.limit_percent || (query.fetch && query.fetch->percent)) return true;
    if (dialect != SqlDialect::ClickHouse) return false;
    // A limit that does not reduce to a constant row count is taken as a possible fraction, so the
    // uncertain case answers true.
    return (query.limit && !constant_row_count(*query.limit)) || (query.offset && !constant_row_count(*query.offset));
}

// For `a AND b AND c`, parsed as `(a AND b) AND c`, the loop collects c, then b, and stops at a; a
// is appended first and the rights in reverse, giving a, b, c. The pointers lead into `expr` and
// are valid only while it lives. An AND that lacks an operand is kept whole as one part.
std::vector<const vsql::Expr*> conjunct_parts(const vsql::Expr& expr) {
    // The right operands down the left spine, collected without recursion.
    std::vector<const vsql::Expr*> rights;
    const vsql::Expr* node = &expr;
    while (const auto* binary = node->as<vsql::BinaryExpr>()) {
        if (binary->op != vsql::BinaryOperator::And || !binary->left || !binary->right) break;
        rights.push_back(binary->right.get());
        node = binary->left.get();
    }
    std::vector<const vsql::Expr*> out;
    out.reserve(rights.size() + 1);
    // A right operand that is itself a bare AND (built, never parsed) splits too.
    auto append = [&out](const vsql::Expr& part, auto& self) -> void {
        // This recursion is as deep as the nesting of right operands, which the loop above does
        // not flatten.
        vsql::check_stack_room();
        const auto* binary = part.as<vsql::BinaryExpr>();
        if (binary && binary->op == vsql::BinaryOperator::And && binary->left && binary->right) {
            self(*binary->left, self);
            self(*binary->right, self);
            return;
        }
        out.push_back(&part);
    };
    append(*node, append);
    for (auto it = rights.rbegin(); it != rights.rend(); ++it) append(**it, append);
    return out;
}

std::vector<vsql::ExprPtr> split_conjuncts(const vsql::Expr& expr) {
    std::vector<vsql::ExprPtr> out;
    for (const vsql::Expr* part : conjunct_parts(expr)) out.push_back(vsql::clone(*part));
    return out;
}

vsql::ExprPtr combine_conjuncts(std::vector<vsql::ExprPtr> conjuncts) { return and_all(std::move(conjuncts)); }

// Joining `a` with `b AND c` gives `(a AND b) AND c`, not `a AND (b AND c)`. Only `right` is taken
// apart; `left` keeps its shape. `right` must not be null, as it is read at once.
vsql::ExprPtr and_conjuncts(vsql::ExprPtr left, vsql::ExprPtr right) {
    auto* binary = right->as<vsql::BinaryExpr>();
    if (binary == nullptr || binary->op != vsql::BinaryOperator::And || !binary->left || !binary->right) {
        return and_expr(std::move(left), std::move(right));
    }
    left = and_conjuncts(std::move(left), std::move(binary->left));
    return and_conjuncts(std::move(left), std::move(binary->right));
}

// The first predicate becomes the start of the chain unchanged, so an AND nested on its right side
// stays nested.
vsql::ExprPtr conjoin_flat(std::vector<vsql::ExprPtr> predicates) {
    vsql::ExprPtr out;
    for (vsql::ExprPtr& p : predicates) out = out ? and_conjuncts(std::move(out), std::move(p)) : std::move(p);
    return out;
}

namespace {

// Keys must be lower-case, since the column's text is lowered before the lookup. Qualified
// references are another node kind and stay as they are. A new name is not looked up again, so a
// map that swaps `a` and `b` works.
struct ColumnRenamer : ExpressionEdit<ColumnRenamer> {
    const NameMap& renames;
    explicit ColumnRenamer(const NameMap& r) : renames(r) {}
    vsql::Walk visit_identifier(vsql::Identifier& column) {
        const auto it = renames.find(ascii_lower(column.name.value));
        if (it != renames.end()) column.name = vsql::Ident(it->second);
        return vsql::Walk::Continue;
    }
};

struct QualifiedColumnCollector : ExpressionRead<QualifiedColumnCollector> {
    QualifiedColumnMap& out;
    explicit QualifiedColumnCollector(QualifiedColumnMap& o) : out(o) {}
    vsql::Walk visit_compound_identifier(const vsql::CompoundIdentifier& reference) {
        if (reference.parts.size() < 2) return vsql::Walk::Continue;
        // Keyed by the last part alone: `o.id` and `i.id` share the entry `id`, and the one met
        // first is kept, including one left in `out` by an earlier call.
        std::string name = normalize_identifier(ident_text(reference.parts.back()));
        if (!out.contains(name)) out.emplace(std::move(name), vsql::clone(static_cast<const vsql::Expr&>(reference)));
        return vsql::Walk::Continue;
    }
};

// `pick` returns a reference into this function's own copy of the diagnostics, so the text is
// moved out and not copied again.
template <class Pick>
std::vector<std::string> non_distributive(std::vector<AggregateDiagnostic> diagnostics, Pick pick) {
    std::vector<std::string> out;
    for (AggregateDiagnostic& d : diagnostics) {
        if (!d.distributive) out.push_back(std::move(pick(d)));
    }
    return out;
}

}  // namespace

// Changes the expression in place; a null expression or an empty map leaves it untouched.
void collect_column_names(vsql::ExprPtr& expr, const NameMap& renames) {
    if (!expr || renames.empty()) return;
    ColumnRenamer walk(renames);
    walk.traverse_expr(expr);
}

void collect_mapped_qualified_columns(const vsql::Expr& expr, QualifiedColumnMap& out) {
    QualifiedColumnCollector walk(out);
    walk.traverse(expr);
}

// Compares printed SQL, not meaning: `a + b` and `b + a` are different.
bool exprs_equal_by_text(const vsql::Expr& a, const vsql::Expr& b) { return vsql::to_sql(a) == vsql::to_sql(b); }

bool expr_text_equals(const vsql::Expr& expr, std::string_view text) { return vsql::to_sql(expr) == text; }

std::vector<std::string> non_distributive_aggregate_names(std::vector<AggregateDiagnostic> diagnostics) {
    return non_distributive(std::move(diagnostics),
                            [](AggregateDiagnostic& d) -> std::string& { return d.function_name; });
}

std::vector<std::string> non_distributive_aggregate_calls(std::vector<AggregateDiagnostic> diagnostics) {
    return non_distributive(std::move(diagnostics),
                            [](AggregateDiagnostic& d) -> std::string& { return d.expression; });
}

bool engine_runs_check_in_aggregate(const CompiledPolicy& policy, SqlDialect dialect) {
    if (dialect != SqlDialect::ClickHouse) return true;
    // Both forms of the check have to be free of queries; a form the policy does not have passes.
    return !(policy.parsed_constraint && reads_a_query(*policy.parsed_constraint)) &&
           !(policy.per_row_constraint && reads_a_query(*policy.per_row_constraint));
}

}  // namespace quorvel
