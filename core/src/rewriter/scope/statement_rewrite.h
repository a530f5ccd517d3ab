// The entry of the rewrite engine, as the full-push strategy calls it: a
// narrow header the planner may include.
#pragma once

#include "base/result.h"
#include "planner/transform.h"
#include "vsql/ast_fwd.h"

namespace quorvel {

struct Planner;
struct TransformOptions;

// Rewrites the statement in place so that its printed text enforces the
// registered policies; a form that is not rewritten (DELETE and the others
// beyond query, INSERT, UPDATE and MERGE) is left as it is. On failure the
// statement may be partly rewritten; callers work on a copy. `lookup`,
// when given, is that of the statement as it is (or of the tree it was
// copied from), so that it is not found again; `candidates`, when given,
// the active policy ids that lookup's tables and target find, ascending.
Result<void> rewrite_statement(const Planner& planner, vsql::StatementPtr& statement,
                               const TransformOptions& options, const StatementLookup* lookup = nullptr,
                               const std::vector<std::uint64_t>* candidates = nullptr);

// The output policies of an INSERT are not chosen by the statement's tables
// alone: any active KILL, UDF or RELATION UDF policy may be one.
bool may_have_output_policies(const Planner& planner, StatementKind kind);

}  // namespace quorvel
