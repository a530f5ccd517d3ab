/*
 * Runs the statement analysis with the registry's aggregate test and, given a statistics slot,
 * passes it a `SlotSink` that forwards timings and node counts to that slot.
 */
#include "planner/analysis_timing.h"

namespace quorvel {

namespace {

class SlotSink final : public AnalysisStatsSink {
public:
    explicit SlotSink(RewriteStatsSlot& slot) : slot_(&slot) {}
    void add_statement_tables_time(std::chrono::nanoseconds d) override {
        // Qualified because the member of the same name would otherwise hide the namespace
        // function.
        quorvel::add_statement_tables_time(*slot_, StatDuration::from_chrono(d));
    }
    void add_scope_analysis_time(std::chrono::nanoseconds d) override {
        quorvel::add_scope_analysis_time(*slot_, StatDuration::from_chrono(d));
    }
    void add_ast_nodes(std::uint64_t count) override { add_analysis_ast_nodes(*slot_, count); }

private:
    RewriteStatsSlot* slot_;
};

}  // namespace

StatementAnalysis analyze_statement(const vsql::Statement& statement, const AggregateRegistry& registry,
                                    RewriteStatsSlot* stats) {
    const RegistryAggregateTest aggregates(registry);
    if (!stats) return analyze_statement(statement, aggregates, nullptr);
    // Lives on this stack frame, so it serves this one call.
    SlotSink sink(*stats);
    return analyze_statement(statement, aggregates, &sink);
}

}  // namespace quorvel
