// The policy store: candidate lookup for a statement over 8 tables with 10
// and with 100,000 registered policies (the same 10 apply in both; the rest
// are spread over 10,000 other tables), and registration of simple
// one-source policies (policies/s, and heap bytes per registered policy).
//
//   registry_bench --benchmark_filter=Lookup   ratio of the two lookups
//   registry_bench --benchmark_filter=Register policies/s, bytes_per_policy
#include <benchmark/benchmark.h>
#include <malloc.h>

#include <string>

#include "catalog/aggregates.h"
#include "catalog/catalog.h"
#include "registry/registration.h"

namespace {

using namespace quorvel;

// The bound is written into the constraint text, so policies on the same table still differ: table
// "s3" with bound 3 gives sum(s3.amount) > 3. on_fail keeps its default.
PolicyRecord simple_policy(const std::string& table, int bound) {
    PolicyRecord r;
    r.sources = {table};
    r.constraint = "sum(" + table + ".amount) > " + std::to_string(bound);
    return r;
}

PolicyRecord pair_policy(const std::string& a, const std::string& b) {
    PolicyRecord r;
    r.sources = {a, b};
    r.constraint = "sum(" + a + ".amount) > 1 AND count(" + b + ".id) < 9";
    r.on_fail = Resolution::kill();
    return r;
}

struct Store {
    PolicyRegistry registry = new_policy_registry();
    AggregateRegistry aggregates = new_aggregate_registry(SqlDialect::DuckDb);
    CatalogIndex catalog = new_catalog_index();

    // A rejected policy aborts the run, so a timing or a policy count cannot quietly rest on fewer
    // policies than were asked for.
    void add(PolicyRecord r) {
        if (!register_policy_spec(RegistrationTarget{registry, aggregates, catalog}, std::move(r)).ok()) std::abort();
    }
};

std::string statement_table(int i) { return "s" + std::to_string(i); }

// The 10 policies that apply: one per statement table, two over pairs.
void add_applying(Store& store) {
    // These 8 and the two pairs below make the 10 ids that BM_CandidateLookup checks for.
    for (int i = 0; i < 8; ++i) store.add(simple_policy(statement_table(i), i));
    store.add(pair_policy(statement_table(0), statement_table(1)));
    store.add(pair_policy(statement_table(2), statement_table(7)));
}

// Builds a store on first use and returns the same one afterwards, since the library may call a
// benchmark function several times. There are only two stores: every total above 10 shares the
// large one, and the first such total fixes its size.
Store& store_with(std::int64_t total) {
    static Store small, large;
    Store& store = total <= 10 ? small : large;
    if (store.registry.compiled_policies.empty()) {
        add_applying(store);
        // Counting starts at 10 because add_applying has already registered that many. The "t"
        // names never match an "s" statement table, so these policies add bulk but no candidates.
        for (std::int64_t i = 10; i < total; ++i) {
            const std::string t = "t" + std::to_string(i % 10000);
            // Every tenth policy covers a pair: i = 10 gives t10 with t1, and i = 1230 gives t1230
            // with t123. The two names differ for every i below 100,000; i = 100,000 itself would
            // pair t0 with t0.
            if (i % 10 == 0) {
                store.add(pair_policy(t, "t" + std::to_string((i / 10) % 10000)));
            } else {
                store.add(simple_policy(t, static_cast<int>(i)));
            }
        }
    }
    return store;
}

void BM_CandidateLookup(benchmark::State& state) {
    const Store& store = store_with(state.range(0));
    NameKeySet tables;
    for (int i = 0; i < 8; ++i) tables.insert(normalized_identifier_key(statement_table(i)));
    std::size_t found = 0;
    for (auto _ : state) {
        // The merge is rebuilt in each iteration, so the time covers finding the candidate sets as
        // well as collecting their ids. Building the store and the key set happens before the loop
        // and is not timed.
        PolicyIdMerge merge = policy_id_cursor(lookup_candidate_policy_sets(store.registry, tables, std::nullopt, false),
                                               store.registry.compiled_policies);
        found = collect_candidate_policy_ids(merge).size();
        benchmark::DoNotOptimize(found);
    }
    if (found != 10) state.SkipWithError("the lookup must find the 10 applying policies");
    state.counters["policies"] = static_cast<double>(store.registry.compiled_policies.size());
}
BENCHMARK(BM_CandidateLookup)->Arg(10)->Arg(100000);

void BM_Register(benchmark::State& state) {
    constexpr int kBatch = 10000;
    double bytes_per_policy = 0;
    for (auto _ : state) {
        state.PauseTiming();
        // Held by pointer so that both construction and the delete below fall where the timer is
        // paused.
        auto* store = new Store;
        // Read after the store is built, so what its empty registries allocate is not charged to
        // the policies.
        const std::size_t before = mallinfo2().uordblks;
        state.ResumeTiming();
        // Each of the 1,000 tables receives 10 policies: t7 gets the bounds 7, 1007 and so on up
        // to 9007.
        for (int i = 0; i < kBatch; ++i) store->add(simple_policy("t" + std::to_string(i % 1000), i));
        state.PauseTiming();
        bytes_per_policy = static_cast<double>(mallinfo2().uordblks - before) / kBatch;
        delete store;
        state.ResumeTiming();
    }
    state.counters["policies_per_s"] =
        benchmark::Counter(static_cast<double>(state.iterations()) * kBatch, benchmark::Counter::kIsRate);
    state.counters["bytes_per_policy"] = bytes_per_policy;
}
BENCHMARK(BM_Register)->Unit(benchmark::kMillisecond);

}  // namespace

BENCHMARK_MAIN();
