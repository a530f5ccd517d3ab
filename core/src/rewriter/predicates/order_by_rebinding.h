// An ORDER BY moved from a SELECT onto a query that reads that SELECT's
// output: every sort key is rewritten over the output names.
#pragma once

#include <optional>

#include "vsql/ast_fwd.h"

namespace quorvel {

// The ORDER BY over the named outputs of `select` (whose computed items are
// aliased already): a key equal to a projected expression becomes that
// item's output name; a column reference becomes the output name that is
// that column (an unqualified name that is itself an output name stays);
// a position stays while the projection has no wildcard. Nothing when some
// key reads what no output carries.
std::optional<vsql::OrderBy> rebind_order_by_to_outputs(const vsql::OrderBy& order_by, const vsql::Select& select);

}  // namespace quorvel
