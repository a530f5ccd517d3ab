/*
 * Tests how a catalog index is built from a snapshot and how it answers lookups of tables, row
 * counts and unique columns. Names go in as the snapshot spells them and are folded to keys, so
 * the tests ask for one table in several spellings and expect one answer. The last test follows a
 * whole planner through repeated syncs, where the index, the default dialect and the aggregate
 * registry are replaced together while the statistics stay. Most tests build their own index from
 * the shared sample snapshot, so no state passes between them.
 */
#include "catalog/catalog.h"
#include "planner/planner.h"

#include <gtest/gtest.h>

#include "catalog/catalog_snapshot.h"
#include "planner/planner.h"

namespace quorvel {
namespace {

// Leaving out rows gives a table whose row count is unknown, which the lookups keep apart from a
// count of 0.
CatalogTableInfo table(std::vector<std::string> columns, std::optional<std::uint64_t> rows = std::nullopt) {
    CatalogTableInfo info;
    info.columns = std::move(columns);
    info.row_count = rows;
    return info;
}

// True for containers with front(), such as std::vector, and false for std::map. The duplicate-key
// test uses it to decide whether insertion order can be relied on.
template <class Tables>
constexpr bool keeps_document_order = requires(Tables& t) { t.front(); };

// Appends in document order, whatever container the snapshot keeps its tables in.
void add_table(CatalogSnapshot& s, std::string name, CatalogTableInfo info) {
    // This form compiles for sequences and maps alike. In a sequence end() appends, while in a
    // std::map it is only a position hint.
    s.tables.insert(s.tables.end(), {std::move(name), std::move(info)});
}

// The unique pairs are mixed on purpose: t appears in three spellings with column a twice, absent
// has no table entry, and the quoted "ID" belongs to Orders.
CatalogSnapshot sample_snapshot() {
    CatalogSnapshot s;
    add_table(s, "Orders", table({"ID", "Amount", "amount"}, 10));
    add_table(s, "main.orders", table({"x"}));
    add_table(s, "empty_t", table({}, 0));
    s.unique_columns = {{"t", "B"}, {"T", "a"}, {"\"t\"", "a"}, {"absent", "k"}, {"Orders", "\"ID\""}};
    return s;
}

TEST(CatalogIndex, NewIndexAnswersNothing) {
    const CatalogIndex index = new_catalog_index();
    // The synced flag is what tells a new index from one built from an empty snapshot, as both
    // hold no tables.
    EXPECT_FALSE(index.synced);
    EXPECT_EQ(lookup_table_info(index, "orders"), nullptr);
    EXPECT_EQ(catalog_row_count(index, "orders"), std::nullopt);
    EXPECT_FALSE(is_unique_column(index, "t", "a"));
    EXPECT_TRUE(unique_columns_of_table(index, "t").empty());
}

TEST(CatalogIndex, LookupsByAnySpelling) {
    const CatalogIndex index = build_catalog_from_snapshot(sample_snapshot());
    EXPECT_TRUE(index.synced);
    const std::vector<std::string> orders_columns = {"ID", "Amount", "amount"};
    // Letter case, surrounding quotes and outer whitespace must all fold to the one key orders.
    for (std::string_view name : {"Orders", "orders", "ORDERS", "\"Orders\"", "  orders\t"}) {
        const std::vector<std::string>* columns = lookup_table_info(index, name);
        ASSERT_NE(columns, nullptr) << name;
        EXPECT_EQ(*columns, orders_columns);  // as the snapshot spelled them, duplicates kept
        EXPECT_EQ(catalog_row_count(index, name), std::optional<std::uint64_t>(10));
    }
    // Dotted names are keys of their own.
    ASSERT_NE(lookup_table_info(index, "main.orders"), nullptr);
    // Folding works on each part of a dotted name, so Main."ORDERS" becomes main.orders. It must
    // not fall back to the plain orders entry, whose columns differ.
    EXPECT_EQ(*lookup_table_info(index, "Main.\"ORDERS\""), std::vector<std::string>{"x"});
    EXPECT_EQ(lookup_table_info(index, "main"), nullptr);
    // The table exists but was added without a row count, so the answer is nullopt and not 0.
    EXPECT_EQ(catalog_row_count(index, "main.orders"), std::nullopt);
    // An empty column list is a list, not none; a zero row count is a count.
    ASSERT_NE(lookup_table_info(index, "empty_t"), nullptr);
    EXPECT_TRUE(lookup_table_info(index, "empty_t")->empty());
    EXPECT_EQ(catalog_row_count(index, "EMPTY_T"), std::optional<std::uint64_t>(0));
    EXPECT_EQ(lookup_table_info(index, "unknown"), nullptr);
}

TEST(CatalogIndex, UniqueColumns) {
    const CatalogIndex index = build_catalog_from_snapshot(sample_snapshot());
    // The pairs arrive as B, a, a under three spellings of t. They merge into one table, lose the
    // duplicate and come back sorted in lower case.
    EXPECT_EQ(unique_columns_of_table(index, "t"), (std::vector<std::string>{"a", "b"}));
    EXPECT_EQ(unique_columns_of_table(index, "\"T\""), (std::vector<std::string>{"a", "b"}));
    EXPECT_TRUE(is_unique_column(index, "T", "\"B\""));
    EXPECT_TRUE(is_unique_column(index, "t", "A"));
    EXPECT_FALSE(is_unique_column(index, "t", "c"));
    // A pair of a table that `tables` lacks still counts.
    EXPECT_TRUE(is_unique_column(index, "absent", "k"));
    EXPECT_EQ(lookup_table_info(index, "absent"), nullptr);
    EXPECT_TRUE(is_unique_column(index, "orders", "id"));
    EXPECT_EQ(unique_columns_of_table(index, "orders"), std::vector<std::string>{"id"});
    EXPECT_TRUE(unique_columns_of_table(index, "nothing").empty());
}

TEST(CatalogIndex, UniqueColumnsSortedByBytes) {
    CatalogSnapshot s;
    // Sorting has to follow the lower-casing: B_ becomes b_ and lands last, whereas the raw B
    // (0x42) would sort before _ (0x5F). The second a is dropped, and zz stays with table u.
    s.unique_columns = {{"t", "ab"}, {"t", "a"}, {"t", "B_"}, {"t", "a"}, {"u", "zz"}, {"t", "_x"}};
    const CatalogIndex index = build_catalog_from_snapshot(std::move(s));
    EXPECT_EQ(unique_columns_of_table(index, "t"), (std::vector<std::string>{"_x", "a", "ab", "b_"}));
}

TEST(CatalogIndex, LaterTableOfTheSameKeyStands) {
    CatalogSnapshot s;
    add_table(s, "Orders", table({"first"}, 1));
    add_table(s, " orders ", table({"second"}, 2));
    add_table(s, "\"ORDERS\"", table({"third"}));
    add_table(s, "Items", table({"a"}, 5));
    add_table(s, "items", table({"b"}, 6));
    // The body is not a template, so both branches must compile; the condition only picks the one
    // that runs.
    if constexpr (keeps_document_order<CatalogTableMap>) {
        const CatalogIndex index = build_catalog_from_snapshot(std::move(s));
        EXPECT_EQ(*lookup_table_info(index, "orders"), std::vector<std::string>{"third"});
        // The third entry has no row count, so the earlier count of 2 must vanish with its
        // columns. Entries are replaced whole, not merged field by field.
        EXPECT_EQ(catalog_row_count(index, "orders"), std::nullopt);
        EXPECT_EQ(*lookup_table_info(index, "items"), std::vector<std::string>{"b"});
        EXPECT_EQ(catalog_row_count(index, "items"), std::optional<std::uint64_t>(6));
    } else {
        GTEST_SKIP() << "the snapshot's table map does not keep document order";
    }
}

TEST(CatalogIndex, EmptySnapshotIsSynced) {
    const CatalogIndex index = build_catalog_from_snapshot(CatalogSnapshot{});
    EXPECT_TRUE(index.synced);
    EXPECT_TRUE(index.tables.empty());
}

TEST(CatalogIndex, CloneIsIndependent) {
    const CatalogIndex index = build_catalog_from_snapshot(sample_snapshot());
    CatalogIndex copy = clone_catalog(index);
    EXPECT_TRUE(copy.synced);
    EXPECT_EQ(*lookup_table_info(copy, "orders"), *lookup_table_info(index, "orders"));
    // Emptying the copy would empty the original too if the two shared their table storage.
    copy.tables.clear();
    EXPECT_NE(lookup_table_info(index, "orders"), nullptr);
}

TEST(CatalogSync, ReplacesIndexDialectAndRegistryWhole) {
    Planner planner = new_planner();
    // This function is registered by hand and is in neither snapshot, so it shows whether a sync
    // rebuilds the registry or adds to it.
    register_aggregate_function(planner.aggregate_registry, "my_agg", std::nullopt,
                                AggregateClassification::DistributiveInline);
    add_analysis_ast_nodes(planner.stats, 3);

    CatalogSnapshot first = sample_snapshot();
    // The padding and the capital letter check that the dialect name is trimmed and compared
    // without regard to case.
    first.dialect = "  Postgres ";
    AggregateFunctionSnapshot f;
    f.name = "Snap_Agg";
    first.aggregate_functions.push_back(f);
    sync_catalog_snapshot(planner, std::move(first));
    EXPECT_EQ(planner.default_dialect, SqlDialect::PostgreSql);
    EXPECT_TRUE(planner.catalog.synced);
    EXPECT_NE(lookup_table_info(planner.catalog, "orders"), nullptr);
    EXPECT_FALSE(is_aggregate_name(planner.aggregate_registry, "my_agg"));  // dropped by the sync
    EXPECT_TRUE(is_aggregate_name(planner.aggregate_registry, "snap_agg"));
    EXPECT_TRUE(is_aggregate_name(planner.aggregate_registry, "json_agg"));  // PostgreSQL built-in
    EXPECT_FALSE(is_aggregate_name(planner.aggregate_registry, "median"));

    // A second sync without dialect: DuckDB again; earlier tables and functions gone.
    CatalogSnapshot second;
    add_table(second, "other", table({"c"}));
    sync_catalog_snapshot(planner, std::move(second));
    EXPECT_EQ(planner.default_dialect, SqlDialect::DuckDb);
    EXPECT_EQ(lookup_table_info(planner.catalog, "orders"), nullptr);
    EXPECT_FALSE(is_unique_column(planner.catalog, "t", "a"));
    EXPECT_NE(lookup_table_info(planner.catalog, "other"), nullptr);
    EXPECT_FALSE(is_aggregate_name(planner.aggregate_registry, "snap_agg"));
    EXPECT_TRUE(is_aggregate_name(planner.aggregate_registry, "median"));
    // Equal sizes with a fresh DuckDB registry show that the two syncs left no extra entries
    // behind.
    EXPECT_EQ(planner.aggregate_registry.entries.size(),
              new_aggregate_registry(SqlDialect::DuckDb).entries.size());
    // Statistics are untouched.
    EXPECT_EQ(copy_rewrite_stats(planner.stats).ast_nodes_visited_analysis, 3u);

    // Unknown and empty dialect names mean DuckDB; ClickHouse enables combinators.
    for (const auto& [name, dialect] : std::vector<std::pair<std::string, SqlDialect>>{
             {"", SqlDialect::DuckDb}, {"mysql", SqlDialect::DuckDb}, {"clickhouse", SqlDialect::ClickHouse}}) {
        // The same planner is reused in each round, so a round also has to undo the dialect set by
        // the one before it.
        CatalogSnapshot s;
        s.dialect = name;
        sync_catalog_snapshot(planner, std::move(s));
        EXPECT_EQ(planner.default_dialect, dialect) << name;
        EXPECT_EQ(planner.aggregate_registry.combinator_suffixes, dialect == SqlDialect::ClickHouse);
        EXPECT_TRUE(planner.catalog.synced);
    }
}

}  // namespace
}  // namespace quorvel
