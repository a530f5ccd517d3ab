// PyPlanner: one Planner held inline, guarded by the object's borrow flag.
// Registration, catalog sync and deletion borrow it exclusively, everything
// else shares it. Arguments are matched before the borrow and converted in
// parameter order after it.
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "base/text_util.h"
#include "bindings/errors.h"
#include "bindings/explain_methods.h"
#include "bindings/module_init.h"
#include "bindings/results.h"
#include "catalog/aggregates.h"
#include "catalog/catalog_snapshot.h"
#include "planner/planner.h"
#include "policy/policy.h"
#include "policy/policy_json.h"
#include "registry/deletion.h"
#include "registry/registration.h"
#include "vjson/writer.h"
#include "vpy/convert.h"
#include "vpy/type.h"

namespace quorvel::bindings {

namespace {

// For core calls that fail with a rewrite error: the error is moved into a QuorvelRewriteError and
// raised, otherwise the value is moved out to the caller. The raise does not return, so the last
// line always has a value.
template <class T>
T value_or_raise(Result<T> result) {
    if (!result) raise_rewrite_error(std::move(result).error());
    return std::move(result).value();
}

// Copies a borrowed argument text into a string that can outlive the call's arguments. None stays
// an empty optional, while "" becomes a present, empty string, so the core can tell an omitted
// argument from an empty one.
std::optional<std::string> owned(std::optional<std::string_view> text) {
    if (!text) return std::nullopt;
    return std::string(*text);
}

// Takes no arguments; every PyPlanner starts from a fresh planner state.
constexpr vpy::Constructor<Planner> kPlannerNew{{}, [](const vpy::Args&) { return new_planner_state(); }};

constexpr vpy::Param kQueryParam[] = {{"query"}};
// Without an active policy the text comes back at once, the planner untouched.
vpy::Ref transform_query(Planner& planner, const vpy::Args& args) {
    // Read before the policy count is looked at, so the argument is converted even when no
    // rewriting follows.
    const std::string_view query = args.text(0);
    if (planner.registry.active_policy_count == 0) {
        PyObject* given = args.get(0);
        // An exact str is immutable and can be returned as the same object with a new reference
        // and no copy. An instance of a str subclass is rebuilt as a plain str, so the result type
        // does not depend on what the caller passed.
        return PyUnicode_CheckExact(given) ? vpy::Ref::borrow(given) : vpy::str(query);
    }
    return vpy::str(value_or_raise(run_transform_query(planner, query)));
}
constexpr vpy::Method<Planner> kTransformQuery{"transform_query", kQueryParam, vpy::Borrow::Shared, &transform_query};

// ON FAIL texts are read before anything else happens.
Resolution on_fail_argument(std::string_view text) {
    // Bad text raises the policy-text ValueError here, not a rewrite error.
    auto parsed = parse_resolution(text);
    if (!parsed) raise_policy_parse_error(parsed.error());
    return std::move(parsed).value();
}

constexpr vpy::Param kPoliciesJsonParam[] = {{"policies_json"}};
// Works in two passes. The first turns all specs into records and the second registers them, so a
// malformed spec anywhere in the list raises before the registry is touched. With three specs of
// which the third is malformed, none is registered; if all three convert and the third is refused
// by the registry, the first two stay. An empty list does nothing and returns None.
vpy::Ref register_policy_specs(Planner& planner, const vpy::Args& args) {
    auto specs = parse_policy_specs_json(args.text(0));
    if (!specs) vpy::raise_value_error(specs.error().display());
    std::vector<PolicyRecord> records;
    records.reserve(specs.value().size());
    // The records take the specs' texts over: a bulk registration holds one
    // copy of them, not two, and leaves no freed copies behind.
    for (PolicySpec& spec : specs.value()) {
        // Leaves `spec` moved from; nothing reads the specs after this loop.
        auto record = policy_record_from_spec(std::move(spec));
        if (!record) raise_policy_parse_error(record.error());
        records.push_back(std::move(record).value());
    }
    // The first refusal ends the call; the policies before it stay registered.
    for (PolicyRecord& record : records) {
        // Registration works against the planner's own registry, aggregates, catalog and default
        // dialect, so a policy is judged by the catalog and aggregates known at this moment. Sync
        // the catalog and register custom aggregates first if policies depend on them.
        const RegistrationTarget target{planner.registry, planner.aggregate_registry, planner.catalog,
                                        planner.default_dialect};
        (void)value_or_raise(register_policy_spec(target, std::move(record)));
    }
    return vpy::none();
}
constexpr vpy::Method<Planner> kRegisterPolicySpecs{"register_policy_specs", kPoliciesJsonParam,
                                                    vpy::Borrow::Exclusive, &register_policy_specs};

constexpr vpy::Param kCatalogJsonParam[] = {{"catalog_json"}};
vpy::Ref sync_catalog(Planner& planner, const vpy::Args& args) {
    // The snapshot is parsed in full before the planner is touched, so invalid JSON raises
    // ValueError and leaves the current catalog as it was.
    auto snapshot = parse_catalog_snapshot_json(args.text(0));
    if (!snapshot) vpy::raise_value_error(snapshot.error().display());
    sync_catalog_snapshot(planner, std::move(snapshot).value());
    return vpy::none();
}
constexpr vpy::Method<Planner> kSyncCatalog{"sync_catalog", kCatalogJsonParam, vpy::Borrow::Exclusive, &sync_catalog};

constexpr vpy::Param kAggregateParams[] = {{"name"}, {"schema", "None"}, {"classification", "None"}};
vpy::Ref register_aggregate_function_name(Planner& planner, const vpy::Args& args) {
    // Name and schema are copied because the arguments are only views and the registry receives
    // the strings by move.
    std::string name(args.text(0));
    std::optional<std::string> schema = owned(args.optional_text(1));
    const std::optional<std::string_view> classification = args.optional_text(2);
    // An omitted classification means UnknownCustom. A given one goes through the parser, whose
    // result is used directly with no error branch here.
    register_aggregate_function(planner.aggregate_registry, std::move(name), std::move(schema),
                                classification ? parse_aggregate_classification(*classification)
                                               : AggregateClassification::UnknownCustom);
    return vpy::none();
}
constexpr vpy::Method<Planner> kRegisterAggregateFunctionName{
    "register_aggregate_function_name", kAggregateParams, vpy::Borrow::Exclusive, &register_aggregate_function_name};

constexpr vpy::Param kDeleteParams[] = {
    {"sources", "None"}, {"sink", "None"}, {"constraint", "None"}, {"on_fail", "None"}, {"description", "None"}};
// Collects the optional filters into one request and passes it to the registry. The outcome comes
// back as a bool: a false result is returned as False, not raised.
vpy::Ref delete_policy(Planner& planner, const vpy::Args& args) {
    DeleteRequest request;
    request.sources = args.optional_text_list(0);
    request.sink = owned(args.optional_text(1));
    request.constraint = owned(args.optional_text(2));
    // Held as a view until the description is converted too, so a wrong argument type is reported
    // ahead of bad ON FAIL text. An omitted on_fail leaves the request field at its default.
    const std::optional<std::string_view> on_fail = args.optional_text(3);
    request.description = owned(args.optional_text(4));
    if (on_fail) request.on_fail = on_fail_argument(*on_fail);
    return vpy::boolean(delete_registered_policy(planner.registry, request));
}
constexpr vpy::Method<Planner> kDeletePolicy{"delete_policy", kDeleteParams, vpy::Borrow::Exclusive, &delete_policy};

constexpr vpy::Param kTransformRegisteredParams[] = {{"query"},
                                                     {"use_partial_push", "False"},
                                                     {"collect_stats", "False"},
                                                     {"dialect", "None"},
                                                     {"ui_stream_endpoint", "None"},
                                                     {"ui_update_mode", "None"}};
// All six arguments are converted before the content of the dialect or the mode is examined. A
// wrong type in the last argument is therefore reported before an unknown mode, and nothing runs
// in the planner until every option is accepted.
vpy::Ref transform_registered(Planner& planner, const vpy::Args& args) {
    const std::string_view query = args.text(0);
    TransformOptions options;
    // The false fallbacks here repeat the "False" defaults in the parameter table; change both
    // together.
    options.use_partial_push = args.flag(1, false);
    options.collect_stats = args.flag(2, false);
    const std::optional<std::string_view> dialect = args.optional_text(3);
    options.ui_stream_endpoint = owned(args.optional_text(4));
    // An omitted mode takes the same path through the parser as an explicit one. The fallback is a
    // view of a string literal, so it stays valid for the rest of the call.
    const std::string_view mode_text = args.optional_text(5).value_or("approval_only");
    if (dialect) options.dialect = parse_dialect_name(*dialect);
    const std::optional<UiUpdateMode> mode = parse_ui_update_mode(mode_text);
    if (!mode) {
        // The message shows the mode in lower case, so "Both" is reported as "both".
        vpy::raise_value_error("invalid ui_update_mode " + debug_quoted(ascii_lower(mode_text)) +
                               ": expected 'approval_only' or 'edited_rows'");
    }
    options.ui_update_mode = *mode;
    // `options` is moved in and must not be read afterwards. `query` remains a view of the
    // argument, which lives for the whole call.
    return vpy::str(value_or_raise(run_transform_registered(planner, query, std::move(options))));
}
constexpr vpy::Method<Planner> kTransformRegistered{"transform_registered", kTransformRegisteredParams,
                                                    vpy::Borrow::Shared, &transform_registered};

vpy::Ref last_rewrite_stats(Planner& planner, const vpy::Args&) {
    StatsResult result;
    result.counters = rewrite_stats_snapshot(planner);
    // Timings are computed from the snapshot just taken, not from the planner again, so counters
    // and timings in one result describe the same state.
    result.timings = rewrite_stats_timings(result.counters);
    return stats_result_to_py(std::move(result));
}
constexpr vpy::Method<Planner> kLastRewriteStats{"last_rewrite_stats", {}, vpy::Borrow::Shared, &last_rewrite_stats};

vpy::Ref last_ui_followup_sql(Planner& planner, const vpy::Args&) {
    const std::optional<std::string> text = last_ui_followup_take(planner);
    // No follow-up text gives None, while an empty text would still come back as an empty str.
    return text ? vpy::str(*text) : vpy::none();
}
constexpr vpy::Method<Planner> kLastUiFollowupSql{"last_ui_followup_sql", {}, vpy::Borrow::Shared,
                                                  &last_ui_followup_sql};

vpy::Ref last_statement_rewrite_summary(Planner& planner, const vpy::Args&) {
    const std::vector<PolicyPlan> plans = statement_summaries_snapshot(planner);
    // The per-statement plans are folded into one total. The number of plans is reported beside
    // it, because the sum alone no longer shows how many statements it covers.
    PolicyPlan sum = sum_policy_plans(plans);
    // Only the warnings are moved out of `sum`; the counts are plain reads. The order of these
    // values must follow the fields of SummaryResult.
    return summary_result_to_py(SummaryResult{plans.size(), sum.candidate_policies, sum.applicable_policies,
                                              sum.dominated_policies, std::move(sum.warnings)});
}
constexpr vpy::Method<Planner> kLastStatementRewriteSummary{"last_statement_rewrite_summary", {},
                                                            vpy::Borrow::Shared, &last_statement_rewrite_summary};

vpy::Ref policies_json(Planner& planner, const vpy::Args&) {
    // One writer spans the whole array, with each record serialised as one element by the same
    // function parse_policy_to_json uses. Without registered policies the result is an empty
    // array, not None.
    vjson::Writer writer(vjson::Writer::Layout::Pretty);
    writer.begin_array();
    for (const PolicyRecord& record : registered_policy_specs(planner.registry)) serialize_policy_record(record, writer);
    writer.end_array();
    // Tested once after the array is closed, so a failure in any record discards the whole
    // document and raises ValueError.
    if (!writer.ok()) vpy::raise_value_error(writer.error());
    return vpy::str(writer.text());
}
constexpr vpy::Method<Planner> kPoliciesJson{"policies_json", {}, vpy::Borrow::Shared, &policies_json};

vpy::Ref has_registered_policies(Planner& planner, const vpy::Args&) {
    // The same count decides whether transform_query returns its input unchanged, so False here
    // means that method does no rewriting.
    return vpy::boolean(planner.registry.active_policy_count != 0);
}
constexpr vpy::Method<Planner> kHasRegisteredPolicies{"has_registered_policies", {}, vpy::Borrow::Shared,
                                                      &has_registered_policies};

}  // namespace

// Builds the Python class from the descriptors and adds it to the module. A descriptor that is
// defined but not chained here is unreachable from Python; the two explain methods come from
// explain_methods.h. The borrow mode travels with each descriptor, so a method that starts
// changing the registry, catalog or aggregates needs Exclusive there, not here.
void add_planner_class(vpy::ModuleBuilder& module) {
    module.add("PyPlanner", vpy::Ref::borrow(vpy::ClassBuilder<Planner>("veltrane._quorvel.PyPlanner")
                                                 .constructor<kPlannerNew>()
                                                 .method<kTransformQuery>()
                                                 .method<kRegisterPolicySpecs>()
                                                 .method<kSyncCatalog>()
                                                 .method<kRegisterAggregateFunctionName>()
                                                 .method<kDeletePolicy>()
                                                 .method<kTransformRegistered>()
                                                 .method<kLastRewriteStats>()
                                                 .method<kLastUiFollowupSql>()
                                                 .method<kLastStatementRewriteSummary>()
                                                 .method<kExplainRewriteRegistered>()
                                                 .method<kPoliciesJson>()
                                                 .method<kHasRegisteredPolicies>()
                                                 .method<kExplainRewrite>()
                                                 .build()));
}

}  // namespace quorvel::bindings
