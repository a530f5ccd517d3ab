#include "catalog/constraints.h"

#include <algorithm>

#include "catalog/aggregates.h"
#include "policy/constraint_preprocess.h"
#include "base/errors.h"
#include "catalog/per_row.h"
#include "sql/parsing.h"
#include "sql/tree_names.h"

namespace quorvel {

namespace {

using vsql::Expr;
using vsql::ExprKind;
using vsql::Walk;

bool is_null_test(const Expr& e) {
    const auto* is = e.as<vsql::IsExpr>();
    if (is == nullptr) return false;
    switch (is->test) {
        case vsql::IsKind::Null: case vsql::IsKind::NotNull: case vsql::IsKind::IsNullKeyword:
        case vsql::IsKind::NotNullKeyword:
            return true;
        default: return false;
    }
}

bool is_call_argument(const vsql::FunctionCall& call, const Expr& child) {
    return std::any_of(call.args.begin(), call.args.end(),
                       [&](const vsql::FunctionArg& a) { return a.value.get() == &child; });
}

struct QualifiedColumns : SelectiveWalk<QualifiedColumns> {
    std::vector<std::pair<std::string, std::string>>* out = nullptr;

    bool enters(const Expr& parent, const Expr& child) const {
        switch (parent.kind) {
            case ExprKind::InList: return &child == parent.as<vsql::InListExpr>()->operand.get();
            case ExprKind::InSubquery: return &child == parent.as<vsql::InSubqueryExpr>()->operand.get();
            case ExprKind::Cast: return &child == parent.as<vsql::CastExpr>()->operand.get();
            case ExprKind::Function: {
                const auto& call = *parent.as<vsql::FunctionCall>();
                return is_call_argument(call, child) || &child == call.filter.get();
            }
            default: return true;
        }
    }
    Walk at(const Expr& e) {
        switch (e.kind) {
            case ExprKind::CompoundIdentifier:
                if (auto pair = split_qualified_name(e.as<vsql::CompoundIdentifier>()->parts)) out->push_back(*pair);
                return Walk::Skip;
            case ExprKind::Is: return is_null_test(e) ? Walk::Continue : Walk::Skip;
            case ExprKind::Unary: case ExprKind::Nested: case ExprKind::Cast: case ExprKind::InList:
            case ExprKind::InSubquery: case ExprKind::Between: case ExprKind::Binary: case ExprKind::Function:
            case ExprKind::Case: case ExprKind::Struct: case ExprKind::Map: case ExprKind::Subscript:
            case ExprKind::List:
                return Walk::Continue;
            default: return Walk::Skip;
        }
    }
};

struct UnqualifiedColumns : SelectiveWalk<UnqualifiedColumns> {
    std::vector<std::string>* out = nullptr;

    bool enters(const Expr& parent, const Expr& child) const {
        if (const auto* call = parent.as<vsql::FunctionCall>()) return is_call_argument(*call, child);
        return true;
    }
    Walk at(const Expr& e) {
        switch (e.kind) {
            case ExprKind::Identifier: out->push_back(e.as<vsql::Identifier>()->name.value); return Walk::Skip;
            case ExprKind::Is: return is_null_test(e) ? Walk::Continue : Walk::Skip;
            case ExprKind::Unary: case ExprKind::Nested: case ExprKind::Binary: case ExprKind::Function:
                return Walk::Continue;
            default: return Walk::Skip;
        }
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
    const bool truncating = dialect == SqlDialect::PostgreSql || dialect == SqlDialect::Sqlite;
    compiled.expr = decompose_average_calls(std::move(parsed).value(),
                                            truncating ? AverageDivision::ScaleSum : AverageDivision::Exact);
    collect_qualified_columns(*compiled.expr, compiled.qualified_columns);
    collect_unqualified_columns(*compiled.expr, compiled.unqualified_columns);
    compiled.semiring = semiring_analysis(*compiled.expr, registry);
    compiled.threshold = threshold_of_comparison(*compiled.expr);
    return compiled;
}

}  // namespace quorvel
