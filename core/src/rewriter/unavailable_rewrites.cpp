// The partial-push rewrite is not built yet. Until it is, its entry is exact
// where nothing has to change and refuses wherever a policy could apply:
// it never hands a statement back unchanged while a policy applies to it.
#include "planner/transform.h"
#include "rewriter/partial_push.h"
#include "rewriter/statement_rewrite.h"

namespace quorvel {

Result<std::optional<std::string>> partial_push_rewrite(const Planner& planner, const TransformContext& context) {
    // A DELETE is not rewritten; the pipeline has checked what it reads.
    if (context.kind == StatementKind::Delete) return std::optional<std::string>();
    if (context.candidate_count > 0 || may_have_output_policies(planner, context.kind)) {
        return make_err(not_supported_yet(ErrorKind::RewriteStrategyUnavailable, "the partial-push rewrite"));
    }
    return std::optional<std::string>();
}

}  // namespace quorvel
