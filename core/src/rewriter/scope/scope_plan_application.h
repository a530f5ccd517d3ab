// Applies one SELECT scope's plan to the SELECT: filtered derived tables,
// ON conditions, WHERE, then the planned ON FAIL actions.
#pragma once

#include "base/errors.h"
#include "base/result.h"
#include "rewriter/scope/scope_planning.h"
#include "vsql/ast_fwd.h"

namespace quorvel {

struct CatalogIndex;
struct Planner;
struct RewriteContext;

Result<void> apply_scope_plan(vsql::Select& select, ScopePlan plan, bool is_aggregation,
                              const RewriteContext& context, const Planner& planner, const CatalogIndex& catalog);

}  // namespace quorvel
