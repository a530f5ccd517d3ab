// The two explain methods of PyPlanner: a JSON report of how a statement
// would be rewritten, under no policies or under the registered ones. Neither
// writes anything of the planner.
#pragma once

#include "planner/planner.h"
#include "vpy/type.h"

namespace quorvel::bindings {

vpy::Ref explain_rewrite(Planner& planner, const vpy::Args& args);
vpy::Ref explain_rewrite_registered(Planner& planner, const vpy::Args& args);

inline constexpr vpy::Param kExplainQueryParam[] = {{"query"}};
inline constexpr vpy::Method<Planner> kExplainRewrite{"explain_rewrite", kExplainQueryParam, vpy::Borrow::Shared,
                                                      &explain_rewrite};
inline constexpr vpy::Method<Planner> kExplainRewriteRegistered{"explain_rewrite_registered", kExplainQueryParam,
                                                                vpy::Borrow::Shared, &explain_rewrite_registered};

}  // namespace quorvel::bindings
