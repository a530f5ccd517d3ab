// Whether a SELECT groups, read before the statement is analysed.
#pragma once

#include "sql/relation_names.h"
#include "sql/statement_analysis.h"
#include "vsql/ast_fwd.h"

namespace quorvel {

// Whether the SELECT groups: GROUP BY, HAVING or an aggregate call in its
// projection.
bool select_aggregates(const vsql::Select& select, const AggregateCallTest& aggregates);

}  // namespace quorvel
