/*
 * Turns the text of a constraint into its compiled form. The text is preprocessed and parsed,
 * averages are split into sums and counts, and only then are columns, aggregate analysis and
 * threshold read from the tree, so that they describe the expression that is kept.
 */
#include "catalog/constraints.h"

#include "catalog/aggregates.h"
#include "policy/constraint_preprocess.h"
#include "base/errors.h"
#include "catalog/per_row.h"
#include "sql/parsing.h"
#include "sql/tree_names.h"
#include "sql/walk_rules.h"
#include "vsql/visitor.h"

namespace quorvel {

namespace {

using vsql::Expr;

// The caller's list must be set before the walk starts; matches are appended to it.
struct QualifiedColumns : vsql::Visitor<QualifiedColumns, QualifiedColumnForms> {
    std::vector<std::pair<std::string, std::string>>* out = nullptr;

    vsql::Walk visit_compound_identifier(const vsql::CompoundIdentifier& c) {
        if (auto pair = split_qualified_name(c.parts)) out->push_back(*pair);
        return vsql::Walk::Continue;
    }
};

struct UnqualifiedColumns : vsql::Visitor<UnqualifiedColumns, BareColumnForms> {
    std::vector<std::string>* out = nullptr;

    vsql::Walk visit_identifier(const vsql::Identifier& id) {
        // Repeated names are kept, one entry for each visit.
        out->push_back(id.name.value);
        return vsql::Walk::Continue;
    }
};

}  // namespace

void collect_qualified_columns(const Expr& expr, std::vector<std::pair<std::string, std::string>>& out) {
    QualifiedColumns walk;
    walk.out = &out;
    walk.traverse(expr);
}

void collect_unqualified_columns(const Expr& expr, std::vector<std::string>& out) {
    UnqualifiedColumns walk;
    walk.out = &out;
    walk.traverse(expr);
}

Result<CompiledConstraint> compile_constraint(std::string_view text, const AggregateRegistry& registry,
                                              SqlDialect dialect) {
    CompiledConstraint compiled;
    compiled.preprocessed_text = preprocess_constraint(text);
    Result<vsql::ExprPtr> parsed = parse_constraint_expression(compiled.preprocessed_text);
    if (!parsed) {
        return make_err(
            unsupported_statement_error("Invalid constraint SQL expression '" + compiled.preprocessed_text + "'"));
    }
    // In these dialects integers divide to an integer, so the sum is scaled first: for the values
    // 1 and 2, 3 / 2 would give 1, while 3 * 1.0 / 2 gives 1.5.
    const bool truncating = dialect == SqlDialect::PostgreSql || dialect == SqlDialect::Sqlite;
    compiled.expr = decompose_average_calls(std::move(parsed).value(),
                                            truncating ? AverageDivision::ScaleSum : AverageDivision::Exact,
                                            &compiled.averages_decomposed);
    // The collectors see the tree after the split, where the argument of avg(t.x) stands twice,
    // once under sum and once under count.
    collect_qualified_columns(*compiled.expr, compiled.qualified_columns);
    collect_unqualified_columns(*compiled.expr, compiled.unqualified_columns);
    compiled.semiring = semiring_analysis(*compiled.expr, registry);
    compiled.threshold = threshold_of_comparison(*compiled.expr);
    return compiled;
}

}  // namespace quorvel
