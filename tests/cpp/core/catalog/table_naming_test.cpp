/*
 * Checks when two table names may mean the same table. By default names are compared by their
 * parts, and a live scope for DuckDB also lets the first of two parts be a catalog. A catalog
 * listing handed to the scope can then separate names that would otherwise match. The comparison
 * takes just the two names, so dialect and listing reach it through the scope that is currently
 * alive.
 */
#include "catalog/table_naming.h"

#include <gtest/gtest.h>

#include <optional>
#include <string>
#include <vector>

#include "catalog/catalog.h"
#include "catalog/catalog_snapshot.h"

namespace quorvel {
namespace {

struct NamePair {
    const char* a;
    const char* b;
    // True when the shorter name equals the trailing parts of the longer: main.orders fits
    // db.main.orders, but not memory.orders.
    bool by_parts;     // every dialect
    // Here memory.orders may also be read as memory.main.orders, so it matches main.orders. It
    // does not match db.main.orders, since neither reading, schema or catalog, agrees with that
    // name.
    bool in_duckdb;    // with DuckDB's catalog reading
};

// Normalised names, as the lookups hand them over.
const NamePair kPairs[] = {
    {"orders", "orders", true, true},
    {"orders", "main.orders", true, true},
    {"orders", "memory.orders", true, true},
    {"main.orders", "db.main.orders", true, true},
    {"main.orders", "memory.orders", false, true},
    {"memory.orders", "memory.main.orders", false, true},
    {"memory.orders", "main.orders", false, true},
    {"memory.orders", "x.orders", false, false},
    {"memory.orders", "db.main.orders", false, false},
    {"main.orders", "memory.y.orders", false, false},
    {"sales.orders", "x.orders", false, false},
    {"sales.orders", "hr.orders", false, false},
    {"x.orders", "x.main.orders", false, true},
    {"main.orders", "main.items", false, false},
    {"orders", "items", false, false},
};

TEST(TableNaming, TwoPartNamesMayBeCatalogsOnlyUnderDuckDb) {
    for (const NamePair& pair : kPairs) {
        EXPECT_EQ(table_names_may_match(pair.a, pair.b), pair.by_parts) << pair.a << " " << pair.b;
        for (const SqlDialect dialect : {SqlDialect::DuckDb, SqlDialect::PostgreSql, SqlDialect::Sqlite,
                                         SqlDialect::ClickHouse}) {
            // A new scope is made for each dialect and ends with the iteration. The null pointer
            // means no catalog listing takes part.
            const TableNamingScope naming(dialect, nullptr);
            const bool expected = dialect == SqlDialect::DuckDb ? pair.in_duckdb : pair.by_parts;
            EXPECT_EQ(table_names_may_match(pair.a, pair.b), expected) << pair.a << " " << pair.b;
            // Matching must not depend on the order of the two names.
            EXPECT_EQ(table_names_may_match(pair.b, pair.a), expected) << pair.b << " " << pair.a;
        }
        // the scope has ended: names compare by their parts again
        EXPECT_EQ(table_names_may_match(pair.a, pair.b), pair.by_parts) << pair.a << " " << pair.b;
    }
}

// Builds a catalog from names alone, with default table details, because these tests look only at
// which names are listed.
CatalogIndex listing(std::vector<std::string> names) {
    CatalogSnapshot snapshot;
    for (std::string& name : names) snapshot.tables.insert(snapshot.tables.end(), {std::move(name), CatalogTableInfo{}});
    return build_catalog_from_snapshot(std::move(snapshot));
}

TEST(TableNaming, ACatalogListingBothNamesKeepsThemApart) {
    const CatalogIndex both = listing({"main.orders", "x.orders"});
    const CatalogIndex one = listing({"x.orders"});
    const CatalogIndex bare = listing({"orders", "x.orders"});
    {
        const TableNamingScope naming(SqlDialect::DuckDb, &both);
        // Without a listing this pair would match, x.orders being read as x.main.orders. Both
        // being listed shows that they are two tables.
        EXPECT_FALSE(table_names_may_match("main.orders", "x.orders"));
        EXPECT_FALSE(table_names_may_match("x.orders", "main.orders"));
        // y.orders is not listed: it may still be catalog y's
        EXPECT_TRUE(table_names_may_match("main.orders", "y.orders"));
    }
    {
        // listed alone, x.orders may be the policed table under another name
        const TableNamingScope naming(SqlDialect::DuckDb, &one);
        EXPECT_TRUE(table_names_may_match("main.orders", "x.orders"));
    }
    {
        const TableNamingScope naming(SqlDialect::DuckDb, &bare);
        // The listed bare name orders stands for main.orders here, so this pair counts as listed
        // on both sides.
        EXPECT_FALSE(table_names_may_match("main.orders", "x.orders"));
        // a bare name matches by its parts, whatever the listing
        EXPECT_TRUE(table_names_may_match("orders", "x.orders"));
    }
}

TEST(TableNaming, ScopesNest) {
    const TableNamingScope outer(SqlDialect::DuckDb, nullptr);
    {
        const TableNamingScope inner(SqlDialect::Sqlite, nullptr);
        // The inner scope replaces the outer one, and under SQLite aux is not read as a catalog
        // that could hold main.orders.
        EXPECT_FALSE(table_names_may_match("main.orders", "aux.orders"));
    }
    // Once the inner scope ends, the outer DuckDB reading must be back in force, not the default
    // comparison by parts.
    EXPECT_TRUE(table_names_may_match("main.orders", "aux.orders"));
}

}  // namespace
}  // namespace quorvel
