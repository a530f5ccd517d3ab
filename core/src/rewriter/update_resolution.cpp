// ON FAIL actions on an UPDATE: REMOVE narrows the UPDATE's WHERE; the other
// actions are refused until their UPDATE forms exist.
#include <utility>

#include "rewriter/resolution.h"
#include "sql/expr_helpers.h"

namespace quorvel {

Result<void> resolve_update_policy(UpdateResolutionRequest request, const RewriteContext&, const Planner&,
                                   const CatalogIndex&, UiFollowupSlot&) {
    switch (request.action.tag()) {
        case Resolution::Tag::Remove:
            request.where =
                request.where ? and_expr(std::move(request.where), std::move(request.predicate)) : std::move(request.predicate);
            return {};
        case Resolution::Tag::RelationUdf:
            return make_err(not_supported_yet(ErrorKind::UnsupportedResolution, "relation UDF resolution on UPDATE"));
        case Resolution::Tag::Kill:
        case Resolution::Tag::Udf:
        case Resolution::Tag::Ui:
            break;
    }
    return make_err(not_supported_yet(ErrorKind::UnsupportedResolution,
                                      "ON FAIL " + resolution_text(request.action) + " resolution on UPDATE"));
}

}  // namespace quorvel
