// The planned ON FAIL actions of one SELECT scope applied to that SELECT, in
// plan order: REMOVE narrows it, UDF replaces it by its tuple resolution and,
// after every other action, the KILL predicates, ANDed, become one kill wrap.
// RELATION UDF actions are recorded for the query-level resolution.
#include <tuple>
#include <utility>

#include "base/text_util.h"
#include "rewriter/resolution.h"
#include "rewriter/resolution_rewrites.h"
#include "rewriter/rewrite_context.h"
#include "sql/builders.h"
#include "sql/expr_helpers.h"

namespace quorvel {

namespace {

void and_into(vsql::ExprPtr& slot, vsql::ExprPtr predicate) {
    slot = slot ? and_expr(std::move(slot), std::move(predicate)) : std::move(predicate);
}

bool is_kill(const PlannedResolution& planned) {
    return planned.action.tag() == Resolution::Tag::Kill ||
           (planned.action.tag() == Resolution::Tag::Udf && ascii_iequals(planned.action.function(), kill_function_name));
}

// Every field of one SELECT moved into another, so that a SELECT held by
// reference can be replaced as a whole.
void move_select(vsql::Select& to, vsql::Select& from) {
    std::apply([&](auto... member) { ((to.*member = std::move(from.*member)), ...); }, vsql::Select::fields());
}

// The SELECT replaced by the wrap that `function_name` makes of it under P.
Result<void> replace_by_wrap(vsql::Select& select, vsql::ExprPtr predicate, std::string_view function_name) {
    auto taken = std::make_unique<vsql::Select>();
    move_select(*taken, select);
    Result<std::unique_ptr<vsql::Select>> wrapped =
        rewrite_tuple_udf_resolution(std::move(taken), std::move(predicate), function_name);
    if (!wrapped) return make_err(std::move(wrapped).error());
    move_select(select, *wrapped.value());
    return {};
}

}  // namespace

Result<void> apply_scope_resolutions(vsql::Select& select, PlannedResolutions resolutions, bool,
                                     const RewriteContext& context, const Planner&, const CatalogIndex&) {
    bool replaces = false;
    bool judged = false;
    for (const PlannedResolution& planned : resolutions) {
        if (planned.action.tag() == Resolution::Tag::Ui)
            return make_err(not_supported_yet(ErrorKind::UnsupportedResolution, "UI resolution in a SELECT scope"));
        replaces = replaces || is_kill(planned) || planned.action.tag() == Resolution::Tag::Udf;
        judged = judged || planned.action.tag() == Resolution::Tag::RelationUdf;
    }
    // The relation UDF reads the scope's own SELECT, which a wrap would hide.
    if (replaces && judged)
        return make_err(not_supported_yet(ErrorKind::UnsupportedPolicyCombination,
                                          "RELATION UDF together with KILL or UDF policies in one SELECT scope"));
    std::vector<vsql::ExprPtr> kills;
    for (PlannedResolution& planned : resolutions) {
        switch (planned.action.tag()) {
            case Resolution::Tag::Remove:
                and_into(planned.over_groups ? select.having : select.where, std::move(planned.predicate));
                break;
            case Resolution::Tag::Kill:
            case Resolution::Tag::Udf:
                if (is_kill(planned)) {
                    kills.push_back(std::move(planned.predicate));
                } else if (Result<void> done =
                               replace_by_wrap(select, std::move(planned.predicate), planned.action.function());
                           !done) {
                    return done;
                }
                break;
            case Resolution::Tag::RelationUdf:
                context.relation_udfs->planned.insert(planned.policy_id);
                break;
            case Resolution::Tag::Ui:
                break;
        }
    }
    if (!kills.empty()) return replace_by_wrap(select, and_all(std::move(kills)), kill_function_name);
    return {};
}

void rebind_order_by_after_kill_wrap(vsql::Query& query, const RewriteContext& context) {
    rebind_order_by_after_wrap(query, &context.output_aliases);
}

}  // namespace quorvel
