/*
 * Gives Python three classes that can only be read, one for each C++ result struct, and turns
 * finished results into instances of them. Pointers to members passed as template arguments give a
 * small read function per field, the macros pair each one with its Python name, and
 * add_result_classes lists the resulting constants in the class builders. The two conversion
 * functions at the end move a result into a new Python object, so later reads go to that object's
 * own data. Each class has to be listed by a module's set-up before Python can see it by name.
 */
#include "bindings/results.h"

#include <utility>

#include "vpy/convert.h"
#include "vpy/type.h"

namespace quorvel::bindings {

namespace {

// Field is fixed at compile time, so each instantiation is a plain function whose address can sit
// in a constexpr Getter. The value reaches Python as a float.
template <auto Field>
vpy::Ref timing(const RewriteStatsTimings& t) {
    return vpy::floating(t.*Field);
}

// Field must be a member of RewriteStats, while the getter belongs to StatsResult: the read goes
// through s.counters.
template <auto Field>
vpy::Ref counter(const StatsResult& s) {
    return vpy::integer(s.counters.*Field);
}

template <auto Field>
vpy::Ref summary_count(const SummaryResult& s) {
    return vpy::integer(s.*Field);
}

// The one argument serves as the suffix of the constant, the Python attribute and the C++ member:
// elapsed_parse_ms gives k_elapsed_parse_ms and the attribute "elapsed_parse_ms". Renaming the
// struct member therefore renames what Python code reads.
#define QUORVEL_TIMING_GETTER(name) \
    constexpr vpy::Getter<RewriteStatsTimings> k_##name{#name, &timing<&RewriteStatsTimings::name>};
QUORVEL_TIMING_GETTER(elapsed_parse_ms)
QUORVEL_TIMING_GETTER(elapsed_analysis_ms)
QUORVEL_TIMING_GETTER(elapsed_statement_tables_ms)
QUORVEL_TIMING_GETTER(elapsed_scope_analysis_ms)
QUORVEL_TIMING_GETTER(elapsed_candidate_lookup_ms)
QUORVEL_TIMING_GETTER(elapsed_planning_ms)
QUORVEL_TIMING_GETTER(elapsed_rewrite_ms)
QUORVEL_TIMING_GETTER(elapsed_format_ms)
QUORVEL_TIMING_GETTER(elapsed_total_ms)
#undef QUORVEL_TIMING_GETTER

#define QUORVEL_COUNTER_GETTER(name) constexpr vpy::Getter<StatsResult> k_##name{#name, &counter<&RewriteStats::name>};
QUORVEL_COUNTER_GETTER(total_policies)
QUORVEL_COUNTER_GETTER(candidate_policies)
QUORVEL_COUNTER_GETTER(applicable_policies)
QUORVEL_COUNTER_GETTER(dominated_policies)
QUORVEL_COUNTER_GETTER(query_nodes)
QUORVEL_COUNTER_GETTER(select_scopes_analyzed)
QUORVEL_COUNTER_GETTER(ast_nodes_visited_analysis)
QUORVEL_COUNTER_GETTER(ast_nodes_visited_rewrite)
QUORVEL_COUNTER_GETTER(policy_constraints_parsed_during_rewrite)
#undef QUORVEL_COUNTER_GETTER

// Every read gives a new timings object.
constexpr vpy::Getter<StatsResult> k_timings{
    "timings", [](const StatsResult& s) { return vpy::NativeClass<RewriteStatsTimings>::create(s.timings); }};

// The extra summary_ in the constant's name is needed because candidate_policies,
// applicable_policies and dominated_policies occur in both structs, and k_candidate_policies would
// otherwise be defined twice. The Python attribute has no such prefix.
#define QUORVEL_SUMMARY_GETTER(name) \
    constexpr vpy::Getter<SummaryResult> k_summary_##name{#name, &summary_count<&SummaryResult::name>};
QUORVEL_SUMMARY_GETTER(scope_count)
QUORVEL_SUMMARY_GETTER(candidate_policies)
QUORVEL_SUMMARY_GETTER(applicable_policies)
QUORVEL_SUMMARY_GETTER(dominated_policies)
#undef QUORVEL_SUMMARY_GETTER

// A new list on every read.
constexpr vpy::Getter<SummaryResult> k_summary_warnings{
    "warnings", [](const SummaryResult& s) { return vpy::text_list(s.warnings); }};

}  // namespace

// A getter constant has no effect until it is listed here, so a new field needs both its macro
// line and a .getter entry.
void add_result_classes(vpy::ModuleBuilder& module) {
    module.add("PyRewriteStatsTimings",
               vpy::Ref::borrow(vpy::ClassBuilder<RewriteStatsTimings>("veltrane._quorvel.PyRewriteStatsTimings")
                                    .getter<k_elapsed_parse_ms>()
                                    .getter<k_elapsed_analysis_ms>()
                                    .getter<k_elapsed_statement_tables_ms>()
                                    .getter<k_elapsed_scope_analysis_ms>()
                                    .getter<k_elapsed_candidate_lookup_ms>()
                                    .getter<k_elapsed_planning_ms>()
                                    .getter<k_elapsed_rewrite_ms>()
                                    .getter<k_elapsed_format_ms>()
                                    .getter<k_elapsed_total_ms>()
                                    .build()));
    // The first nine attributes read from counters, and timings makes a PyRewriteStatsTimings
    // object. The builder's dotted name is fixed, so the class carries it even when another module
    // calls this function.
    module.add("PyRewriteStats", vpy::Ref::borrow(vpy::ClassBuilder<StatsResult>("veltrane._quorvel.PyRewriteStats")
                                                      .getter<k_total_policies>()
                                                      .getter<k_candidate_policies>()
                                                      .getter<k_applicable_policies>()
                                                      .getter<k_dominated_policies>()
                                                      .getter<k_query_nodes>()
                                                      .getter<k_select_scopes_analyzed>()
                                                      .getter<k_ast_nodes_visited_analysis>()
                                                      .getter<k_ast_nodes_visited_rewrite>()
                                                      .getter<k_policy_constraints_parsed_during_rewrite>()
                                                      .getter<k_timings>()
                                                      .build()));
    module.add("PyStatementRewriteSummary",
               vpy::Ref::borrow(vpy::ClassBuilder<SummaryResult>("veltrane._quorvel.PyStatementRewriteSummary")
                                    .getter<k_summary_scope_count>()
                                    .getter<k_summary_candidate_policies>()
                                    .getter<k_summary_applicable_policies>()
                                    .getter<k_summary_dominated_policies>()
                                    .getter<k_summary_warnings>()
                                    .build()));
}

vpy::Ref stats_result_to_py(StatsResult result) { return vpy::NativeClass<StatsResult>::create(std::move(result)); }

// Taken by value and moved on, so a caller that gives up its summary pays for no copy of the
// warnings.
vpy::Ref summary_result_to_py(SummaryResult result) {
    return vpy::NativeClass<SummaryResult>::create(std::move(result));
}

}  // namespace quorvel::bindings
