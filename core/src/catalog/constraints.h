// Compilation of policy constraints: preprocessed once at registration into
// the parsed expression, its column references, aggregate analysis and
// threshold, which later steps read instead of parsing the text again.
#pragma once

#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "base/result.h"
#include "catalog/semiring.h"
#include "catalog/thresholds.h"
#include "sql/dialect.h"
#include "vsql/ast_fwd.h"

namespace quorvel {

struct AggregateRegistry;

struct CompiledConstraint {
    // The parsed constraint with avg and mean decomposed.
    vsql::ExprPtr expr;
    std::string preprocessed_text;
    // (qualifier, column) of every compound column reference, as rendered.
    std::vector<std::pair<std::string, std::string>> qualified_columns;
    // Every bare column name, without quote characters.
    std::vector<std::string> unqualified_columns;
    SemiringAnalysis semiring;
    std::optional<ThresholdSpec> threshold;
    // True when an average was decomposed, so that `expr` differs from
    // `preprocessed_text` parsed.
    bool averages_decomposed = false;
};

// Fails with "Invalid constraint SQL expression '{preprocessed text}'" when
// the text does not parse as one expression. The dialect is the one the
// constraint will run in: it decides how averages divide.
Result<CompiledConstraint> compile_constraint(std::string_view text, const AggregateRegistry& registry,
                                              SqlDialect dialect = SqlDialect::DuckDb);

// Through QualifiedColumnForms (sql/walk_rules.h), in visiting order.
void collect_qualified_columns(const vsql::Expr& expr, std::vector<std::pair<std::string, std::string>>& out);
// Through BareColumnForms (sql/walk_rules.h), in visiting order.
void collect_unqualified_columns(const vsql::Expr& expr, std::vector<std::string>& out);

}  // namespace quorvel
