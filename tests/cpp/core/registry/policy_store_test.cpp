/*
 * Tests a policy's path through the registry: registration, the compiled form, lookup of
 * candidates, the coverage check and deletion. Most tests build a Store, add policies from short
 * Spec values and then examine the records by id. Ids are slot positions handed out in order, so
 * the expected numbers depend on the order of the adds. Lookup yields candidates, which can be
 * more than the policies that apply; coverage then decides for one policy. Deletion marks a copy
 * of the record inactive and keeps its slot and index entries.
 */
#include <gtest/gtest.h>

// Cases name only the fields they set.
#pragma GCC diagnostic ignored "-Wmissing-field-initializers"

#include "catalog/catalog.h"
#include "catalog/catalog_snapshot.h"
#include "base/rewrite_stats.h"
#include "registry/coverage.h"
#include "registry/deletion.h"
#include "registry/name_parts.h"
#include "registry/registration.h"
#include "vsql/printer.h"

namespace quorvel {
namespace {

// Cases fill this by position, so the order of the fields is part of how they read: {{"a"}, text,
// Resolution::kill(), std::string("t")} gives sources, constraint, outcome and sink. What a case
// leaves out makes a REMOVE policy on sum(a.x) > 1 with no sink.
struct Spec {
    std::vector<std::string> sources;
    std::string constraint = "sum(a.x) > 1";
    Resolution on_fail = Resolution::remove();
    std::optional<std::string> sink;
    std::vector<std::string> required = {};
    std::optional<std::string> description = std::nullopt;
    std::vector<std::string> dimensions = {};
};

// Copies field by field, so a field added to Spec needs a line here before cases can use it.
PolicyRecord record_of(const Spec& s) {
    PolicyRecord r;
    r.sources = s.sources;
    r.constraint = s.constraint;
    r.on_fail = s.on_fail;
    r.sink = s.sink;
    r.required_sources = s.required;
    r.description = s.description;
    r.dimension_tables = s.dimensions;
    return r;
}

// A registry with DuckDB's aggregates and an empty catalog.
struct Store {
    PolicyRegistry registry = new_policy_registry();
    AggregateRegistry aggregates = new_aggregate_registry(SqlDialect::DuckDb);
    CatalogIndex catalog = new_catalog_index();

    // The dialect is passed on its own and the aggregates remain DuckDB's, so a test that varies
    // the dialect changes nothing else.
    Result<std::uint64_t> add(const Spec& s, SqlDialect dialect = SqlDialect::DuckDb) {
        return register_policy_spec(RegistrationTarget{registry, aggregates, catalog, dialect}, record_of(s));
    }
    // A refusal is reported without ending the test. The id returned then is the largest one,
    // which `policy` rejects through at() instead of reading past the slots.
    std::uint64_t must_add(const Spec& s) {
        Result<std::uint64_t> id = add(s);
        EXPECT_TRUE(id.ok()) << s.constraint;
        return id.ok() ? id.value() : ~std::uint64_t{0};
    }
    // The reference is to the record, not to the slot. It survives later adds, but deletion puts
    // another record into the slot, so look the id up again afterwards unless something else holds
    // the old one.
    const CompiledPolicy& policy(std::uint64_t id) const { return *registry.compiled_policies.at(id); }
    bool remove(DeleteRequest request) { return delete_registered_policy(registry, request); }
};

NameKeySet tables(std::initializer_list<const char*> names) {
    NameKeySet set;
    for (const char* n : names) set.insert(normalized_identifier_key(n));
    return set;
}

// Runs lookup and merge together: the lookup picks the id sets by table names and target, and the
// walk over them drops deleted ids and repeats.
std::vector<std::uint64_t> candidates(const PolicyRegistry& registry, const NameKeySet& t,
                                      std::optional<const char*> target = std::nullopt, bool any = false) {
    std::optional<NameKey> key;
    if (target) key = normalized_identifier_key(*target);
    PolicyIdMerge merge =
        policy_id_cursor(lookup_candidate_policy_sets(registry, t, key, any), registry.compiled_policies);
    return collect_candidate_policy_ids(merge);
}

using Ids = std::vector<std::uint64_t>;

// What registration may touch: a refused one must leave all of it as it was.
struct Footprint {
    std::size_t slots, tables, columns, sinks, singles, sets, ids, qualified;
    std::uint64_t active, ui, kill_udf, relation_udf;
    friend bool operator==(const Footprint&, const Footprint&) = default;
};

Footprint footprint(const PolicyRegistry& r) {
    // Filled by position with plain unsigned numbers, so a swapped pair would still compile. Keep
    // this in the order of the Footprint fields.
    return {r.compiled_policies.size(), r.table_names.size(), r.column_names.size(), r.sink_policy_ids.size(), r.single_source_policy_ids.size(), r.source_sets.sets.size(),
            r.policy_ids.size(), r.qualified_names_by_last_part.size(), r.active_policy_count, r.ui_policy_count,
            r.kill_udf_policy_count, r.relation_udf_policy_count};
}

TEST(Registration, IdsCountUpAndARefusedPolicyLeavesNothing) {
    Store s;
    EXPECT_EQ(s.must_add({{"a"}}), 0u);
    EXPECT_EQ(s.must_add({{"b"}, "count(b.y) < 3", Resolution::kill()}), 1u);
    const Footprint before = footprint(s.registry);

    // Does not compile.
    Result<std::uint64_t> bad = s.add({{"zz"}, "sum(zz.q) >", Resolution::ui(), std::string("sink_zz")});
    // The refused policy brings a new table, column and sink and a UI outcome, so interning,
    // indexing or counting it before it compiles would change the footprint.
    ASSERT_FALSE(bad.ok());
    EXPECT_EQ(display_rewrite_error(bad.error()), "unsupported query form: Invalid constraint SQL expression 'sum(zz.q) >'");
    EXPECT_EQ(footprint(s.registry), before);

    // Refused by the synced catalog: an unknown table.
    CatalogSnapshot snapshot;
    CatalogTableInfo info;
    info.columns = {"x"};
    snapshot.tables.insert_or_assign("a", std::move(info));
    // Once a snapshot is installed, source tables are checked against it. It knows table a alone,
    // so "nowhere" is refused.
    install_catalog(s.catalog, std::move(snapshot));
    Result<std::uint64_t> unknown = s.add({{"nowhere"}, "sum(nowhere.x) > 1", Resolution::udf("f")});
    ASSERT_FALSE(unknown.ok());
    EXPECT_EQ(footprint(s.registry), before);
    // Policies registered before the sync stay.
    EXPECT_EQ(s.registry.active_policy_count, 2u);

    ASSERT_TRUE(s.remove({}));  // deletes policy 0
    // Slot 0 stays taken by the deleted policy, so the next id is 2, not 0.
    EXPECT_EQ(s.must_add({{"a"}}), 2u);
    EXPECT_EQ(s.registry.active_policy_count, 2u);
    // This is policy 1, a KILL policy. The refused UDF policy must not have been counted.
    EXPECT_EQ(s.registry.kill_udf_policy_count, 1u);
}

TEST(Registration, FunctionNamesAreIdentifierChains) {
    struct Row {
        Resolution on_fail;
        const char* refusal;  // nullptr: registers
    };
    // A function name is one or more identifiers joined by dots. Quotes allow a space within a
    // part, while a call, a semicolon, an empty name or an empty part is refused. The message
    // repeats the name as given, so the empty name leaves a trailing space.
    const std::vector<Row> rows = {
        {Resolution::udf("fix_row"), nullptr},
        {Resolution::udf("repair.Fix_Row"), nullptr},
        {Resolution::relation_udf("\"Audit Batch\""), nullptr},
        {Resolution::udf("f(1) OR TRUE OR g"), "invalid resolution: UDF f(1) OR TRUE OR g"},
        {Resolution::relation_udf("audit; DROP TABLE t"), "invalid resolution: RELATION UDF audit; DROP TABLE t"},
        {Resolution::relation_udf(""), "invalid resolution: RELATION UDF "},
        {Resolution::udf("a..b"), "invalid resolution: UDF a..b"},
    };
    for (const Row& row : rows) {
        // With a new store per row, a refused row must leave the active count at 0 whatever
        // earlier rows registered.
        Store s;
        Result<std::uint64_t> id = s.add({{"a"}, "a.x > 1", row.on_fail});
        if (row.refusal == nullptr) {
            EXPECT_TRUE(id.ok()) << row.on_fail.function();
            continue;
        }
        ASSERT_FALSE(id.ok()) << row.on_fail.function();
        EXPECT_EQ(display_rewrite_error(id.error()), row.refusal);
        EXPECT_EQ(s.registry.active_policy_count, 0u);
    }
}

TEST(Registration, WithoutCatalogUnknownTablesRegister) {
    Store s;
    // The same table and constraint are refused in the first test, where a catalog was installed.
    EXPECT_TRUE(s.add({{"nowhere"}, "sum(nowhere.x) > 1"}).ok());
}

TEST(Registration, ListsActiveRecordsWithPreprocessedConstraints) {
    Store s;
    s.must_add({{"a"}, "sum(a.x) > 1"});
    s.must_add({{"b"}, "UNIQUE b.y"});
    s.must_add({{"c"}, "max(c.z) < 2"});
    ASSERT_TRUE(s.remove({.sources = std::vector<std::string>{"a"}}));
    const std::vector<PolicyRecord> listed = registered_policy_specs(s.registry);
    ASSERT_EQ(listed.size(), 2u);
    EXPECT_EQ(listed[0].sources, std::vector<std::string>{"b"});
    // The stored constraint is the preprocessed text, not what was passed in: UNIQUE has become a
    // COUNT(DISTINCT ...) comparison.
    EXPECT_NE(listed[0].constraint, "UNIQUE b.y");
    EXPECT_NE(listed[0].constraint.find("COUNT(DISTINCT"), std::string::npos) << listed[0].constraint;
    EXPECT_EQ(listed[1].sources, std::vector<std::string>{"c"});
}

TEST(Registration, InternsNames) {
    Store s;
    const auto a = s.must_add({{"Orders"}, "sum(orders.x) > 1"});
    const auto b = s.must_add({{"\"orders\""}, "sum(orders.x) > 1"});
    // One allocation per normalised name.
    EXPECT_EQ(&s.policy(a).source_names[0].str(), &s.policy(b).source_names[0].str());
    EXPECT_EQ(s.policy(a).source_names[0].str(), "orders");
    // The record keeps each source as it was written; the normalised name lives in source_names.
    EXPECT_EQ(s.policy(a).record.sources[0], "Orders");
    EXPECT_EQ(s.policy(b).record.sources[0], "\"orders\"");
    // Table names in column references come from the same interning table as source names, so they
    // share the allocation too.
    EXPECT_EQ(&s.policy(a).column_refs[0].table.str(), &s.policy(a).source_names[0].str());
    EXPECT_EQ(&s.policy(a).column_refs[0].column.str(), &s.policy(b).column_refs[0].column.str());
    EXPECT_EQ(s.registry.table_names.size(), 1u);
    EXPECT_EQ(s.registry.column_names.size(), 1u);
}

TEST(CompiledPolicy, TableFilterFlag) {
    struct Case {
        Spec spec;
        bool filter;
    };
    const std::vector<Case> cases = {
        {{{"a"}}, true},
        {{{"a"}, "sum(a.x) > 1", Resolution::remove(), std::nullopt, {"a"}}, false},
        {{{"a"}, "sum(a.x) > 1", Resolution::remove(), std::string("t")}, false},
        {{{"a", "b"}, "sum(a.x) > 1"}, false},
        {{{"a"}, "sum(a.x) > 1", Resolution::kill()}, false},
    };
    Store s;
    // The flag needs a REMOVE policy with one source, no required source and no sink. Each case
    // after the first breaks one of these conditions.
    for (const Case& c : cases) {
        const std::uint64_t id = s.must_add(c.spec);
        EXPECT_EQ(s.policy(id).is_table_filter, c.filter) << id;
        // Table a is a source of each policy added here, yet the count stays at 1 because the
        // lookup returns flagged policies alone.
        EXPECT_EQ(policies_for_flagged_source(s.registry, normalized_identifier_key("a")).size(),
                  std::size_t{1}) << id;  // only the first
    }
}

TEST(CompiledPolicy, PerSourcePartsOnlyForSplittablePolicies) {
    // Each side of the AND reads one source, so the constraint can be cut into a part for a and a
    // part for b.
    const std::string both = "sum(a.x) > 1 AND count(b.y) < 5";
    struct Case {
        Spec spec;
        bool split;
    };
    const std::vector<Case> cases = {
        {{{"a", "b"}, both, Resolution::kill()}, true},
        {{{"a", "b"}, both, Resolution::remove()}, true},
        {{{"a", "b"}, both, Resolution::udf("f")}, false},
        {{{"a", "b"}, both, Resolution::kill(), std::string("t")}, false},
        {{{"a", "b"}, both, Resolution::kill(), std::nullopt, {}, std::nullopt, {"d"}}, false},
        {{{"a", "b"}, "sum(a.x) > count(b.y)", Resolution::kill()}, false},
    };
    Store s;
    // A split needs a KILL or REMOVE outcome, no sink and no dimension tables. The last case fails
    // for another reason: its single comparison reads both sources, so no part belongs to one of
    // them.
    for (const Case& c : cases) {
        const CompiledPolicy& p = s.policy(s.must_add(c.spec));
        ASSERT_EQ(p.per_source_constraints.has_value(), c.split) << c.spec.constraint;
        EXPECT_EQ(p.constraint_source_names.size(), 2u);
        if (!c.split) continue;
        ASSERT_EQ(p.per_source_constraints->size(), 2u);
        // The parts follow the sources: index 0 belongs to a and index 1 to b.
        EXPECT_EQ((*p.per_source_constraints)[0].source.str(), "a");
        EXPECT_EQ(vsql::to_sql(*(*p.per_source_constraints)[1].constraint), "count(b.y) < 5");
    }
}

// A copy of a record (as deletion and the per-row form make) keeps the
// fields that only some policies set: the sink shares its interned name, the
// per-source parts are copies of their own.
TEST(CompiledPolicy, CopyKeepsSinkAndPerSourceParts) {
    Store s;
    const CompiledPolicy& sink = s.policy(s.must_add({{"a"}, "sum(a.x) > 1", Resolution::remove(), std::string("Out")}));
    // This add may make the slot vector grow, but `sink` stays valid because the slots hold
    // pointers and the record itself does not move.
    const CompiledPolicy& split = s.policy(s.must_add({{"a", "b"}, "sum(a.x) > 1 AND count(b.y) < 5", Resolution::kill()}));
    const CompiledPolicy sink_copy = clone_compiled_policy(sink);
    ASSERT_TRUE(sink_copy.sink_name.has_value());
    EXPECT_EQ(&sink_copy.sink_name->str(), &sink.sink_name->str());
    // The sink was written "Out"; the compiled name is the normalised one.
    EXPECT_EQ(sink_copy.sink_name->str(), "out");
    EXPECT_FALSE(sink_copy.per_source_constraints.has_value());
    const CompiledPolicy split_copy = clone_compiled_policy(split);
    EXPECT_FALSE(split_copy.sink_name.has_value());
    ASSERT_TRUE(split_copy.per_source_constraints.has_value());
    ASSERT_EQ(split_copy.per_source_constraints->size(), 2u);
    for (std::size_t i = 0; i < 2; ++i) {
        const SourceConstraint& original = (*split.per_source_constraints)[i];
        const SourceConstraint& copied = (*split_copy.per_source_constraints)[i];
        EXPECT_EQ(copied.source, original.source);
        EXPECT_NE(copied.constraint.get(), original.constraint.get());
        EXPECT_EQ(vsql::to_sql(*copied.constraint), vsql::to_sql(*original.constraint));
    }
}

TEST(CompiledPolicy, ColumnRefsDistinctSortedNormalised) {
    Store s;
    const CompiledPolicy& p =
        s.policy(s.must_add({{"a", "b"}, "max(b.y) > 1 AND sum(A.x) > 1 AND min(\"a\".\"X\") < 9", Resolution::udf("f")}));
    // A.x and "a"."X" both normalise to a.x, so three references leave two. They are sorted by
    // table, which puts a.x first although b.y comes first in the text.
    ASSERT_EQ(p.column_refs.size(), 2u);
    EXPECT_EQ(p.column_refs[0].table.str(), "a");
    EXPECT_EQ(p.column_refs[0].column.str(), "x");
    EXPECT_EQ(p.column_refs[1].table.str(), "b");
    EXPECT_EQ(p.column_refs[1].column.str(), "y");
}

TEST(CompiledPolicy, UncompilableConstraintRegistersUncheckedWithoutParsedForm) {
    PolicyRegistry registry = new_policy_registry();
    const AggregateRegistry aggregates = new_aggregate_registry(SqlDialect::DuckDb);
    // The unchecked call returns a plain id and has no way to refuse, so a constraint that does
    // not parse still takes a slot and becomes active.
    const std::uint64_t id = register_policy_spec_unchecked(
        registry, aggregates, record_of({{"a"}, "sum(a.x) >", Resolution::remove(), std::nullopt, {}, {}, {"d"}}));
    const CompiledPolicy& p = *registry.compiled_policies[id];
    EXPECT_TRUE(p.active);
    EXPECT_EQ(p.parsed_constraint, nullptr);
    // The raw text is listed as non-distributive behind a marker prefix. Together with
    // all_distributive being false, this keeps the policy from passing as one whose aggregates can
    // be combined.
    EXPECT_EQ(p.aggregate_analysis.non_distributive, std::vector<std::string>{"unparseable::sum(a.x) >"});
    EXPECT_EQ(p.aggregate_analysis.aggregate_count, 0u);
    EXPECT_FALSE(p.aggregate_analysis.all_distributive);
    EXPECT_TRUE(p.column_refs.empty());
    // The spec names dimension table d, but without a parsed constraint no dimensions are
    // compiled.
    EXPECT_FALSE(p.dimensions.has_value());
}

TEST(CompiledPolicy, ThresholdOfCompiledConstraintAndOfBranchForm) {
    Store s;
    const CompiledPolicy& kill = s.policy(s.must_add({{"a"}, "sum(a.x) > 10", Resolution::kill()}));
    ASSERT_TRUE(kill.threshold.has_value());
    // The threshold is the literal 10 on the right of the comparison.
    EXPECT_EQ(kill.threshold->value, 10.0);
    // Form B: a KILL policy gets no threshold, a REMOVE policy one from its text.
    PolicyRegistry branch = new_policy_registry();
    // This entry point takes a constraint that is already parsed. The tree is cloned for each
    // call, since `kill` has to keep its own.
    const auto b_kill = register_compiled_policy(branch, record_of({{"a"}, "sum(a.x) > 10", Resolution::kill()}),
                                                 vsql::clone(*kill.parsed_constraint));
    const auto b_remove = register_compiled_policy(branch, record_of({{"a"}, "sum(a.x) > 10"}),
                                                   vsql::clone(*kill.parsed_constraint));
    // Both records got the same tree and the same text, so the outcome alone decides whether there
    // is a threshold.
    EXPECT_FALSE(branch.compiled_policies[b_kill]->threshold.has_value());
    EXPECT_TRUE(branch.compiled_policies[b_remove]->threshold.has_value());
    EXPECT_EQ(branch.active_policy_count, 2u);
}

TEST(CompiledPolicy, PerRowFormStoredAndConstraintLookupAfterDeletion) {
    Store s;
    const std::uint64_t id = s.must_add({{"a"}, "sum(a.x) > 10"});
    ASSERT_NE(s.policy(id).per_row_constraint, nullptr);
    // Over a single row the sum of x is x itself, so the aggregate falls away and the comparison
    // with 10 stays.
    EXPECT_EQ(vsql::to_sql(*s.policy(id).per_row_constraint), "a.x > 10");
    RewriteStatsSlot stats;
    // While the policy is active its stored tree is used and the text argument is not parsed, so
    // "ignored" has no effect and the counter stays at 0.
    Result<vsql::ExprPtr> cached = policy_constraint_for_id(s.registry, id, "ignored", &stats);
    ASSERT_TRUE(cached.ok());
    EXPECT_EQ(vsql::to_sql(*cached.value()), "sum(a.x) > 10");
    EXPECT_EQ(copy_rewrite_stats(stats).policy_constraints_parsed_during_rewrite, 0u);
    ASSERT_TRUE(s.remove({}));
    // After deletion the lookup falls back to the text it is given. It is a different constraint
    // here, so the result shows which source was used, and the counter rises to 1.
    Result<vsql::ExprPtr> reparsed = policy_constraint_for_id(s.registry, id, "max(a.y) < 2", &stats);
    ASSERT_TRUE(reparsed.ok());
    EXPECT_EQ(vsql::to_sql(*reparsed.value()), "max(a.y) < 2");
    EXPECT_EQ(copy_rewrite_stats(stats).policy_constraints_parsed_during_rewrite, 1u);
}

TEST(CompiledPolicy, AveragesDivideByDialect) {
    struct Case {
        SqlDialect dialect;
        const char* text;
    };
    // In PostgreSQL and SQLite, dividing integers drops the fraction: a sum of 7 over 2 rows gives
    // 3, and 3 > 3.2 is false though the average 3.5 passes. The factor 1.0 keeps the fraction.
    // Division in DuckDB and ClickHouse already yields one.
    for (const Case& c : std::vector<Case>{{SqlDialect::DuckDb, "sum(t.x) / count(t.x) > 3.2"},
                                           {SqlDialect::ClickHouse, "sum(t.x) / count(t.x) > 3.2"},
                                           {SqlDialect::PostgreSql, "sum(t.x) * 1.0 / count(t.x) > 3.2"},
                                           {SqlDialect::Sqlite, "sum(t.x) * 1.0 / count(t.x) > 3.2"}}) {
        Store s;
        Result<std::uint64_t> id = s.add({{"t"}, "avg(t.x) > 3.2"}, c.dialect);
        ASSERT_TRUE(id.ok());
        EXPECT_EQ(vsql::to_sql(*s.policy(id.value()).parsed_constraint), c.text);
        // Neither form has a per-row form that divides by a per-row count.
        EXPECT_EQ(s.policy(id.value()).per_row_constraint, nullptr);
    }
}

TEST(CandidateLookup, WhichPoliciesApply) {
    Store s;
    const auto none = s.must_add({{}, "1 = 1"});                                   // 0
    const auto single = s.must_add({{"a"}});                                       // 1
    const auto multi = s.must_add({{"a", "b"}, "sum(a.x) > 1 AND sum(b.y) > 1"});  // 2
    const auto sink_only = s.must_add({{}, "1 = 1", Resolution::remove(), std::string("t")});  // 3
    const auto sink_a = s.must_add({{"a"}, "sum(a.x) > 1", Resolution::kill(), std::string("t")});  // 4
    const auto deleted = s.must_add({{"c"}, "sum(c.x) > 1"});                      // 5
    // Policy 5 was the only one on table c, so naming c below adds no id.
    ASSERT_TRUE(s.remove({.sources = std::vector<std::string>{"c"}}));
    struct Case {
        NameKeySet tables;
        std::optional<const char*> target;
        bool any;
        Ids ids;
    };
    // A policy with neither sources nor sink is in each result. The `any` flag lets policy 2 in
    // when just one of its sources is read. Policy 4 can be found by its source or by its sink, so
    // it shows up without a target as well, and must come out once when both match.
    const std::vector<Case> cases = {
        {{}, std::nullopt, false, {none}},
        {tables({"a", "b", "c"}), std::nullopt, false, {none, single, multi, sink_a}},
        {tables({"a"}), std::nullopt, false, {none, single, sink_a}},
        {tables({"a"}), std::nullopt, true, {none, single, multi, sink_a}},
        {tables({"b"}), std::nullopt, true, {none, multi}},
        {{}, "t", false, {none, sink_only, sink_a}},
        {tables({"a"}), "t", false, {none, single, sink_only, sink_a}},  // sink_a once
        {tables({"c"}), std::nullopt, false, {none}},
    };
    for (const Case& c : cases) EXPECT_EQ(candidates(s.registry, c.tables, c.target, c.any), c.ids);
    EXPECT_EQ(candidate_policies_for_tables(s.registry, tables({"b", "a"})), (Ids{none, single, multi, sink_a}));
    const auto branch = branch_candidate_policies(s.registry, tables({"a"}), normalized_identifier_key("t"));
    ASSERT_EQ(branch.size(), 4u);
    // The ids are 0, 1, 3 and 4 in ascending order, so position 2 is the policy that has a sink
    // and no source.
    EXPECT_EQ(branch[2].first, sink_only);
    EXPECT_EQ(branch[2].second.sink, std::optional<std::string>("t"));
    EXPECT_EQ(collect_active_policies(s.registry, s.registry.source_sets.multi_source_policy_ids), Ids{multi});
    // Policy 5 is still listed in policy_ids; the active filter takes it out.
    EXPECT_EQ(collect_active_policies(s.registry, s.registry.policy_ids), (Ids{0, 1, 2, 3, 4}));
    (void)deleted;
}

TEST(CandidateLookup, QualifiedNamesMatchByTheirParts) {
    Store s;
    const auto plain = s.must_add({{"orders"}, "sum(orders.x) > 1"});
    // The constraint uses the last part of the source name alone, even though the source is
    // qualified.
    const auto sales = s.must_add({{"sales.orders"}, "sum(orders.x) > 1"});
    const auto pair = s.must_add({{"sales.orders", "items"}, "sum(orders.x) > 1 AND sum(items.y) > 1"});
    const auto sink = s.must_add({{}, "1 = 1", Resolution::remove(), std::string("main.log")});
    struct Case {
        const char* table;
        Ids ids;
    };
    // Two names match when the shorter one equals the last parts of the longer. The source orders
    // thus matches hr.orders, while sales.orders matches orders and db.sales.orders but not
    // hr.orders or sales.db.orders, where another part comes before the last. Parts are compared
    // whole, so "order" finds nothing. The two-source policy is absent because items is not read.
    const std::vector<Case> cases = {
        {"orders", {plain, sales}},
        {"\"orders\"", {plain, sales}},
        {"ORDERS", {plain, sales}},
        {"main.orders", {plain}},
        {"db.main.orders", {plain}},
        {"sales.orders", {plain, sales}},
        {"SALES.\"ORDERS\"", {plain, sales}},
        {"hr.orders", {plain}},
        // A name with more parts names the same table as its last parts do.
        {"db.sales.orders", {plain, sales}},
        {"db.hr.orders", {plain}},
        {"sales.db.orders", {plain}},
        {"order", {}},
    };
    for (const Case& c : cases) {
        EXPECT_EQ(candidates(s.registry, tables({c.table})), c.ids) << c.table;
        EXPECT_EQ(candidate_policies_for_tables(s.registry, tables({c.table})), c.ids) << c.table;
    }
    // main.items stands for items and orders for sales.orders, so both sources of the pair are
    // present.
    EXPECT_EQ(candidates(s.registry, tables({"orders", "main.items"})), (Ids{plain, sales, pair}));
    // hr.orders cannot stand for sales.orders, so the pair is left out although items is read.
    EXPECT_EQ(candidates(s.registry, tables({"hr.orders", "items"})), Ids{plain});
    // Sinks follow the same rule as sources: main.log matches log and MAIN.LOG but not other.log.
    EXPECT_EQ(candidates(s.registry, tables({"x"}), "log"), Ids{sink});
    EXPECT_EQ(candidates(s.registry, tables({"x"}), "MAIN.LOG"), Ids{sink});
    EXPECT_EQ(candidates(s.registry, tables({"x"}), "other.log"), Ids{});
    EXPECT_EQ(policies_for_flagged_source(s.registry, normalized_identifier_key("public.orders")), Ids{plain});
    EXPECT_EQ(policies_for_flagged_source(s.registry, normalized_identifier_key("db.sales.orders")),
              (Ids{plain, sales}));
    // A policy with more parts covers the table read with fewer.
    Store deep;
    const auto full = deep.must_add({{"memory.main.payroll"}, "sum(payroll.x) > 1"});
    for (const char* read : {"payroll", "main.payroll", "memory.main.payroll", "MEMORY.Main.\"payroll\""})
        EXPECT_EQ(candidates(deep.registry, tables({read})), Ids{full}) << read;
    // Each of these differs from memory.main.payroll in a part that both names have, so the
    // shorter length does not help.
    for (const char* read : {"other.payroll", "x.main.payroll", "main.payroll2"})
        EXPECT_EQ(candidates(deep.registry, tables({read})), Ids{}) << read;
    EXPECT_EQ(policies_for_flagged_source(s.registry, normalized_identifier_key("orders")), (Ids{plain, sales}));

    const CompiledPolicy& p = s.policy(pair);
    EXPECT_EQ(policy_sources_covered(p, tables({"orders", "items"}), std::nullopt, false), Coverage::Applies);
    // Coverage compares names by the same rule as the lookup, so the two agree that hr.orders is
    // not sales.orders.
    EXPECT_EQ(policy_sources_covered(p, tables({"hr.orders", "items"}), std::nullopt, false),
              Coverage::DoesNotApply);
    EXPECT_EQ(policy_sources_covered(s.policy(sink), {}, normalized_identifier_key("log"), false), Coverage::Applies);
    EXPECT_TRUE(policies_for_table_sets(s.registry, tables({"main.orders"}), {}));
    EXPECT_FALSE(policies_for_table_sets(s.registry, tables({"hr.order"}), {}));
}

TEST(Coverage, Codes) {
    Store s;
    const auto two = s.must_add({{"a", "b"}, "sum(a.x) > 1"});
    const auto two_required = s.must_add({{"a", "b"}, "sum(a.x) > 1", Resolution::remove(), std::nullopt, {"b"}});
    const auto sink = s.must_add({{"a", "b"}, "sum(a.x) > 1", Resolution::remove(), std::string("T"), {"b"}});
    const auto none = s.must_add({{}, "1 = 1"});
    // The sink is written as "T" and still matches, because both names are normalised.
    const std::optional<NameKey> t = normalized_identifier_key("t");
    struct Case {
        std::uint64_t id;
        NameKeySet tables;
        std::optional<NameKey> target;
        bool any;
        Coverage code;
    };
    // With `any` unset, both sources must be read; with it set, one is enough, but a required
    // source must still be there. RequiredSourceMissing comes up when the target matches the sink
    // and the missing source is b, the required one. If a is missing instead, or the policy has no
    // sink, the answer is DoesNotApply.
    const std::vector<Case> cases = {
        {none, {}, std::nullopt, false, Coverage::Applies},
        {two, tables({"a", "b"}), std::nullopt, false, Coverage::Applies},
        {two, tables({"a"}), std::nullopt, false, Coverage::DoesNotApply},
        {two, tables({"a"}), std::nullopt, true, Coverage::Applies},
        {two, tables({"c"}), std::nullopt, true, Coverage::DoesNotApply},
        {two, {}, std::nullopt, true, Coverage::DoesNotApply},
        {two_required, tables({"a"}), std::nullopt, true, Coverage::DoesNotApply},
        {sink, tables({"a", "b"}), std::nullopt, false, Coverage::DoesNotApply},
        {sink, tables({"a", "b"}), t, false, Coverage::Applies},
        {sink, tables({"a"}), t, false, Coverage::RequiredSourceMissing},
        {sink, tables({"b"}), t, false, Coverage::DoesNotApply},
        {sink, {}, t, true, Coverage::DoesNotApply},
        {sink, tables({"a", "b"}), normalized_identifier_key("u"), false, Coverage::DoesNotApply},
    };
    for (const Case& c : cases) {
        EXPECT_EQ(policy_sources_covered(s.policy(c.id), c.tables, c.target, c.any), c.code) << c.id;
    }
}

TEST(Coverage, PoliciesForTableSets) {
    Store single;
    single.must_add({{"a"}});
    // A source found in either of the two sets is enough for a policy without a sink.
    EXPECT_TRUE(policies_for_table_sets(single.registry, tables({"a"}), {}));
    EXPECT_TRUE(policies_for_table_sets(single.registry, {}, tables({"a"})));
    EXPECT_FALSE(policies_for_table_sets(single.registry, tables({"b"}), tables({"c"})));
    Store sink;
    sink.must_add({{"a"}, "sum(a.x) > 1", Resolution::remove(), std::string("t")});
    // With a sink the two sets are not interchangeable: having a in both gives false, and having
    // it in the second set alone gives true.
    EXPECT_FALSE(policies_for_table_sets(sink.registry, tables({"a"}), tables({"a"})));
    EXPECT_TRUE(policies_for_table_sets(sink.registry, tables({"b"}), tables({"a"})));
}

TEST(Deletion, LowestMatchingIdByEachField) {
    Store s;
    const auto k1 = s.must_add({{"a"}, "sum(a.x) > 1", Resolution::kill(), std::string("Sink"), {}, "d"});  // 0
    // Equal to policy 0 in each field, so a request that matches one matches both and the lower id
    // has to go first.
    const auto k2 = s.must_add({{"a"}, "sum(a.x) > 1", Resolution::kill(), std::string("Sink"), {}, "d"});  // 1
    const auto ab = s.must_add({{"a", "b"}, "sum(a.x) > 1 AND sum(b.y) > 1", Resolution::udf("f")});  // 2
    const auto uq = s.must_add({{"c"}, "UNIQUE c.z", Resolution::ui()});                                 // 3
    // Taken from the stored record because deletion compares the preprocessed text; the UNIQUE
    // form that was passed in finds nothing.
    const std::string uq_text = s.policy(uq).record.constraint;
    using Strings = std::vector<std::string>;
    struct Case {
        const char* name;
        DeleteRequest request;
        std::optional<std::uint64_t> removed;
    };
    // The cases share one store and run in order, and each removal changes what later cases find:
    // {"a"} removes policy 0, then policy 1, then nothing. A field left unset matches any policy.
    // Sinks are compared as written and sources as an ordered list, unlike in the candidate
    // lookup.
    const std::vector<Case> cases = {
        {"sink in other case", {.sink = std::string("sink")}, std::nullopt},
        {"b, a order matters", {.sources = Strings{"b", "a"}}, std::nullopt},
        {"udf of another name", {.on_fail = Resolution::udf("g")}, std::nullopt},
        {"UNIQUE as written", {.constraint = std::string("UNIQUE c.z")}, std::nullopt},
        {"description missing", {.sources = Strings{"a", "b"}, .description = std::string("d")}, std::nullopt},
        {"multi-source by sources", {.sources = Strings{"a", "b"}}, ab},
        {"sink and source", {.sources = Strings{"a"}, .sink = std::string("Sink")}, k1},
        {"same fields again", {.sources = Strings{"a"}, .on_fail = Resolution::kill()}, k2},
        {"none left", {.sources = Strings{"a"}}, std::nullopt},
        {"UNIQUE as listed", {.constraint = uq_text}, uq},
    };
    for (const Case& c : cases) {
        const std::uint64_t active_before = s.registry.active_policy_count;
        EXPECT_EQ(s.remove(c.request), c.removed.has_value()) << c.name;
        if (!c.removed) {
            // A request that finds nothing must leave the count alone as well as return false.
            EXPECT_EQ(s.registry.active_policy_count, active_before) << c.name;
            continue;
        }
        EXPECT_FALSE(s.policy(*c.removed).active) << c.name;
        EXPECT_EQ(s.registry.active_policy_count, active_before - 1) << c.name;
    }
    EXPECT_EQ(s.registry.active_policy_count, 0u);
    EXPECT_EQ(s.registry.ui_policy_count, 0u);
    EXPECT_EQ(s.registry.kill_udf_policy_count, 0u);
    // An empty request matches any active policy, so false here means that none is left.
    EXPECT_FALSE(s.remove({}));
    // Deleted policies stay indexed and never come back.
    EXPECT_EQ(s.registry.policy_ids.size(), 4u);
    // The widest lookup, with each table, the sink and `any` set, still yields nothing, since the
    // walk checks the active flag.
    EXPECT_TRUE(candidates(s.registry, tables({"a", "b", "c"}), "sink", true).empty());
    EXPECT_TRUE(registered_policy_specs(s.registry).empty());
    // Policy 2 exists but is already inactive, and 99 has no slot; both report that nothing was
    // changed.
    EXPECT_FALSE(deactivate_policy(s.registry, ab));
    EXPECT_FALSE(deactivate_policy(s.registry, 99));
}

TEST(Deletion, NoFieldRemovesTheLowestActiveAndKeepsTheOldRecordForHolders) {
    Store s;
    s.must_add({{"a"}});
    s.must_add({{"b"}});
    // Holds the record itself, so it can be compared after deletion has put a changed copy into
    // the slot.
    const SharedCompiledPolicy held = s.registry.compiled_policies[0];
    ASSERT_TRUE(s.remove({}));
    EXPECT_TRUE(held->active);  // the old record is unchanged
    EXPECT_FALSE(s.policy(0).active);
    // The copy differs in its active flag; compiled fields such as this one are carried over.
    EXPECT_TRUE(s.policy(0).is_table_filter);
    ASSERT_TRUE(s.remove({}));
    EXPECT_FALSE(s.policy(1).active);
    EXPECT_FALSE(s.remove({}));
}

TEST(SourceSetIndex, SetsByTheirSortedNames) {
    PolicyRegistry r = new_policy_registry();
    // The registry serves here to intern the names. The index under test is a separate object, not
    // the one inside r.
    auto names = [&](std::initializer_list<const char*> list) {
        std::vector<NameKey> out;
        for (const char* n : list) out.push_back(intern_table_name(r, n));
        return out;
    };
    SourceSetIndex index;
    EXPECT_TRUE(source_set_lookup(index, tables({"a"}), false).empty());
    // Order does not matter, so ids 0 and 1 share one set. The repeated a, a makes a set that
    // table a alone covers, yet id 2 still counts as multi-source. Four inserts therefore leave
    // three sets.
    source_set_insert(index, names({"b", "a"}), 0);
    source_set_insert(index, names({"a", "b"}), 1);
    source_set_insert(index, names({"a", "a"}), 2);
    source_set_insert(index, names({"c", "b", "a"}), 3);
    ASSERT_EQ(index.sets.size(), 3u);
    EXPECT_EQ(index.set_policy_ids[0].ids(), (Ids{0, 1}));
    EXPECT_EQ(index.multi_source_policy_ids, (Ids{0, 1, 2, 3}));
    auto found = [&](const NameKeySet& t, bool any) {
        std::vector<Ids> out;
        for (const PolicyIdSet* set : source_set_lookup(index, t, any)) out.push_back(set->ids());
        // Sorted so that the expectations do not depend on the order in which the lookup returns
        // its sets.
        std::sort(out.begin(), out.end());
        return out;
    };
    // Without `any`, each name of a set must be among the tables; with it, one shared name is
    // enough. Tables b and c therefore find the sets of ids 0 and 1 and of id 3, but not the one
    // made of a alone.
    EXPECT_EQ(found(tables({"a", "b", "c"}), false), (std::vector<Ids>{{0, 1}, {2}, {3}}));
    EXPECT_EQ(found(tables({"a"}), false), (std::vector<Ids>{{2}}));
    EXPECT_EQ(found(tables({"a"}), true), (std::vector<Ids>{{0, 1}, {2}, {3}}));
    EXPECT_EQ(found(tables({"b", "c"}), true), (std::vector<Ids>{{0, 1}, {3}}));
    // With no tables there is no name to share, so even `any` finds nothing.
    EXPECT_EQ(found({}, true), std::vector<Ids>{});
    // This finds a set by its exact names in whatever order. b by itself is part of two sets but
    // is not one of them.
    EXPECT_NE(source_set_of(index, names({"b", "a"})), nullptr);
    EXPECT_EQ(source_set_of(index, names({"b"})), nullptr);
}

TEST(NameParts, QuoteStyleKept) {
    // Blanks around the parts are dropped, a doubled quote stands for one quote character, and
    // letter case is kept, since this splits a name without normalising it.
    const std::vector<vsql::Ident> parts = identifier_parts_of_name(" Sales . \"Or\"\"ders\" ");
    ASSERT_EQ(parts.size(), 2u);
    EXPECT_EQ(parts[0].value, "Sales");
    EXPECT_EQ(parts[0].quote, vsql::QuoteStyle::None);
    EXPECT_EQ(parts[1].value, "Or\"ders");
    EXPECT_EQ(parts[1].quote, vsql::QuoteStyle::Double);
    // A dot inside quotes belongs to the name and does not split it.
    EXPECT_EQ(identifier_parts_of_name("\"a.b\"").size(), 1u);
    EXPECT_TRUE(identifier_parts_of_name("  ").empty());
    // A hostile name prints as one quoted identifier, never as SQL.
    EXPECT_EQ(vsql::to_sql(identifier_parts_of_name("x); DROP TABLE t; --")[0]), "\"x); DROP TABLE t; --\"");
}

}  // namespace
}  // namespace quorvel
