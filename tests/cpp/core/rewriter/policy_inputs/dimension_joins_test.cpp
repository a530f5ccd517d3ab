/*
 * Checks how the dimension tables and dimension subqueries of a policy become LEFT JOINs on a
 * query's SELECT, comparing the printed SQL, the warnings reduced to short codes and the list of
 * dimensions given up. Small builders turn literal data into a catalog and a policy record; plan
 * registers that record, runs plan_dimension_joins on freshly parsed copies of the query and hands
 * back one outcome. The tests for refusals and for a second policy call plan_dimension_joins
 * directly, as they need the error itself or a statement kept between calls. Planning edits the
 * statement in place and appends to the caller's warnings, so whoever reuses either one sees the
 * results pile up.
 */
#include <gtest/gtest.h>

#include "catalog/catalog.h"
#include "planner/planner.h"
#include "registry/registration.h"
#include "rewriter/policy_inputs/dimension_joins.h"
#include "registry/dimensions.h"
#include "sql/parsing.h"
#include "sql_test_support.h"
#include "vsql/printer.h"

namespace quorvel {
namespace {

using testing::first_select_mut;
using testing::parse_one;

// Fills both kinds of map a policy uses: alias to table name, as in c to customers, and subquery
// alias to SQL text, as in d to SELECT 1 AS id.
NameMap map_of(std::initializer_list<std::pair<const char*, const char*>> entries) {
    NameMap m;
    for (const auto& [k, v] : entries) m.emplace(k, v);
    return m;
}

// An empty rows value lists a table whose size is unknown, which is different from 0. A count of
// exactly 1 is what lets a dimension without a usable link join ON TRUE.
struct TableRows {
    const char* table;
    std::optional<std::uint64_t> rows;
};

// Each listed table gets the same single name, id, so the cases differ only in row counts and
// unique keys. The unique pairs are table then column, and they may name a table that the first
// list leaves out.
CatalogIndex catalog_of(std::vector<TableRows> tables, std::vector<std::pair<std::string, std::string>> unique) {
    CatalogSnapshot snapshot;
    // A table listed twice keeps its last row count.
    for (const TableRows& t : tables) snapshot.tables.insert_or_assign(t.table, CatalogTableInfo{{"id"}, {}, t.rows});
    snapshot.unique_columns = std::move(unique);
    return build_catalog_from_snapshot(std::move(snapshot));
}

// "W1 name", "W2 name", "W3 name" for the three diagnostics.
std::vector<std::string> codes(const std::vector<std::string>& warnings) {
    std::vector<std::string> out;
    for (const std::string& w : warnings) {
        // The name is whatever stands between the first two single quotes. In a text starting with
        // dimension 'c', the quotes are at 10 and 12, so the length is 12 - 10 - 1 = 1. Double
        // quotes inside the name are kept, which is why quoted names appear with them in the
        // expected codes. With no quote at all the unsigned arithmetic wraps round and the name
        // becomes the whole text.
        const std::size_t open = w.find('\'');
        const std::string name = w.substr(open + 1, w.find('\'', open + 1) - open - 1);
        // The first matching fragment decides the code. A message with none of the three fragments
        // is kept whole behind a question mark, so an unknown or reworded warning breaks the
        // comparison and shows its text instead of vanishing.
        if (w.find("is joined for policy evaluation") != std::string::npos) out.push_back("W1 " + name);
        else if (w.find("not marked unique") != std::string::npos) out.push_back("W2 " + name);
        else if (w.find("was not joined") != std::string::npos) out.push_back("W3 " + name);
        else out.push_back("? " + w);
    }
    return out;
}

// aliases maps the name the constraint uses to a table in tables; a table without an alias is read
// by its own name. queries stands apart from both: its keys are names the constraint uses and its
// values are the subqueries to join.
struct Dims {
    std::vector<std::string> tables;
    NameMap aliases;
    NameMap queries;
};

// The only source is orders, so a link reaches a source directly when its other side is a column
// of orders, and any other link has to go through a second dimension.
PolicyRecord dimension_policy(const Dims& dims, std::string constraint) {
    PolicyRecord record;
    record.sources = {"orders"};
    record.dimension_tables = dims.tables;
    record.dimension_aliases = dims.aliases;
    record.dimension_queries = dims.queries;
    record.constraint = std::move(constraint);
    record.on_fail = Resolution::kill();
    return record;
}

// warnings holds the codes in the order the planner gave them, so comparing it also checks which
// dimension was joined first.
struct JoinOutcome {
    std::string sql;
    std::vector<std::string> warnings;
    std::vector<std::string> not_joined;
};

// Plans the joins once with the policy's compiled links and once computing
// them from its constraint; both must agree.
JoinOutcome plan(const char* query, const PolicyRecord& record, const CatalogIndex& catalog) {
    // Registration serves only to obtain the compiled links. The joins are planned from the record
    // and the catalog passed in, not from the planner's own catalog.
    Planner planner = new_planner();
    Result<std::uint64_t> id = register_policy_spec(
        RegistrationTarget{planner.registry, planner.aggregate_registry, planner.catalog, planner.default_dialect},
        record);
    EXPECT_TRUE(id.ok()) << display_rewrite_error(id.error());
    const CompiledPolicy& compiled = *planner.registry.compiled_policies.at(id.value());
    // Compiled links may be absent only when the policy names neither a dimension table nor a
    // dimension subquery.
    EXPECT_TRUE(compiled.dimensions.has_value() || (record.dimension_tables.empty() && record.dimension_queries.empty()));

    JoinOutcome outcomes[2];
    for (int computed = 0; computed < 2; ++computed) {
        // Each round needs its own parse: after the first round the dimension is already in the
        // FROM clause, and a second round on the same statement would add no join and give no
        // warning.
        vsql::StatementPtr statement = parse_one(query);
        std::vector<std::string> warnings;
        // A policy without compiled links gets a null pointer in both rounds, so the two rounds
        // then do the same work.
        const DimensionLinks* links = computed == 0 && compiled.dimensions ? &*compiled.dimensions : nullptr;
        Result<std::vector<std::string>> result =
            plan_dimension_joins(first_select_mut(*statement), record, catalog, warnings, links, SqlDialect::DuckDb);
        // The ASSERT macros need a function that returns void, so a failed plan is only recorded
        // here, and the outcome below falls back to an empty list of dimensions given up.
        EXPECT_TRUE(result.ok()) << display_rewrite_error(result.error());
        outcomes[computed] = {vsql::to_sql(*statement), codes(warnings), result.ok() ? result.value() : std::vector<std::string>{}};
        // What the join planning prints parses back to the same statement.
        EXPECT_EQ(vsql::to_sql(*parse_one(outcomes[computed].sql)), outcomes[computed].sql);
    }
    EXPECT_EQ(outcomes[0].sql, outcomes[1].sql) << query;
    EXPECT_EQ(outcomes[0].warnings, outcomes[1].warnings) << query;
    return outcomes[0];
}

// Pending dimensions are tried in the policy's order, pass after pass, until nothing more can be
// joined. With regions listed before customers and an empty catalog, regions must wait because its
// link needs c; customers joins on orders.customer_id, and the next pass joins regions on
// c.region_id. If regions is known to have one row it does not wait, and so it comes first in the
// SQL and in the warnings.
TEST(DimensionJoins, JoinsWarningsAndDimensionsGivenUp) {
    const Dims customers{{"customers"}, map_of({{"c", "customers"}}), {}};
    const Dims customers_regions{{"customers", "regions"}, map_of({{"c", "customers"}, {"r", "regions"}}), {}};
    // The same two dimensions in reverse order, so that regions comes up before the dimension its
    // link depends on.
    const Dims regions_customers{{"regions", "customers"}, map_of({{"c", "customers"}, {"r", "regions"}}), {}};
    // The first conjunct is what reads the dimension; the second is the link that becomes the ON
    // condition, printed with the dimension's column on the left whichever way round it was
    // written.
    const char* linked = "max(c.risk) < 5 AND c.id = orders.customer_id";
    // regions has no link to orders of its own, only one through c.region_id, so it can join on
    // its key only once customers is in.
    const char* chained = "max(r.risk) < 5 AND c.id = orders.customer_id AND c.region_id = r.id";
    const CatalogIndex empty = catalog_of({}, {});
    // The row count stays unknown, so it is the unique key alone that removes the W2 warning here.
    const CatalogIndex unique_id = catalog_of({{"customers", std::nullopt}}, {{"customers", "id"}});
    const CatalogIndex one_region = catalog_of({{"regions", 1}}, {});
    // Neither the 2 rows under the table name nor the 0 rows under the alias count as one row, so
    // ON TRUE is refused.
    const CatalogIndex two_regions = catalog_of({{"regions", 2}, {"r", 0}}, {});
    const CatalogIndex one_r = catalog_of({{"r", 1}}, {});
    // catalog points at one of the local catalogs above, which outlive the cases. not_joined holds
    // table names, not aliases.
    struct Case {
        const char* query;
        Dims dims;
        const char* constraint;
        const CatalogIndex* catalog;
        const char* sql;
        std::vector<std::string> warnings;
        std::vector<std::string> not_joined;
    };
    // A dimension joined ON TRUE draws W1 alone: there is no key whose uniqueness could be in
    // doubt.
    const std::vector<Case> cases = {
        // No dimensions: nothing happens.
        {"SELECT orders.id FROM orders", {}, "max(orders.x) < 5", &empty, "SELECT orders.id FROM orders", {}, {}},
        // A link to a source joins even when the catalog knows nothing; W2
        // comes first unless the key is unique.
        {"SELECT orders.id FROM orders", customers, linked, &empty,
         "SELECT orders.id FROM orders LEFT JOIN customers AS c ON c.id = orders.customer_id", {"W2 customers", "W1 customers"}, {}},
        {"SELECT orders.id FROM orders", customers, linked, &unique_id,
         "SELECT orders.id FROM orders LEFT JOIN customers AS c ON c.id = orders.customer_id", {"W1 customers"}, {}},
        {"SELECT orders.id FROM orders", customers, "max(c.risk) < 5 AND orders.customer_id = c.id", &unique_id,
         "SELECT orders.id FROM orders LEFT JOIN customers AS c ON c.id = orders.customer_id", {"W1 customers"}, {}},
        // Joined to the last FROM item, the source by the name the query
        // gives it.
        {"SELECT orders.id FROM a, orders o LEFT JOIN b ON b.x = o.x", customers, linked, &unique_id,
         "SELECT orders.id FROM a, orders AS o LEFT JOIN b ON b.x = o.x LEFT JOIN customers AS c ON c.id = o.customer_id",
         {"W1 customers"}, {}},
        // Already read by the query under the name the constraint reads it
        // by (the policy's alias, else its name).
        {"SELECT orders.id FROM orders JOIN customers AS c ON c.id = orders.customer_id", customers, linked, &empty,
         "SELECT orders.id FROM orders JOIN customers AS c ON c.id = orders.customer_id", {}, {}},
        {"SELECT orders.id FROM orders, customers", {{"customers"}, {}, {}},
         "max(customers.risk) < 5 AND customers.id = orders.customer_id", &empty,
         "SELECT orders.id FROM orders, customers", {}, {}},
        // Read under another name, or only inside a derived table, it is not
        // there for the constraint's c: joined.
        {"SELECT orders.id FROM orders JOIN customers ON customers.id = orders.customer_id", customers, linked, &empty,
         "SELECT orders.id FROM orders JOIN customers ON customers.id = orders.customer_id LEFT JOIN customers AS c ON "
         "c.id = orders.customer_id",
         {"W2 customers", "W1 customers"}, {}},
        {"SELECT orders.id FROM orders JOIN (SELECT c.id FROM customers AS c) AS x ON x.id = orders.customer_id",
         customers, linked, &empty,
         "SELECT orders.id FROM orders JOIN (SELECT c.id FROM customers AS c) AS x ON x.id = orders.customer_id LEFT "
         "JOIN customers AS c ON c.id = orders.customer_id",
         {"W2 customers", "W1 customers"}, {}},
        // A dimension linked to another dimension joins once that one is in,
        // in the same pass or the next.
        {"SELECT orders.id FROM orders", customers_regions, chained, &empty,
         "SELECT orders.id FROM orders LEFT JOIN customers AS c ON c.id = orders.customer_id LEFT JOIN regions AS r ON r.id = "
         "c.region_id",
         {"W2 customers", "W1 customers", "W2 regions", "W1 regions"}, {}},
        {"SELECT orders.id FROM orders", regions_customers, chained, &empty,
         "SELECT orders.id FROM orders LEFT JOIN customers AS c ON c.id = orders.customer_id LEFT JOIN regions AS r ON r.id = "
         "c.region_id",
         {"W2 customers", "W1 customers", "W2 regions", "W1 regions"}, {}},
        // With one row and the other dimension still pending: joined ON TRUE
        // at once.
        {"SELECT orders.id FROM orders", regions_customers, chained, &one_region,
         "SELECT orders.id FROM orders LEFT JOIN regions AS r ON TRUE LEFT JOIN customers AS c ON c.id = orders.customer_id",
         {"W1 regions", "W2 customers", "W1 customers"}, {}},
        // No link: one row (by alias or by name) joins ON TRUE, anything else
        // gives the dimension up.
        {"SELECT orders.id FROM orders", {{"regions"}, map_of({{"r", "regions"}}), {}}, "max(r.risk) < 5", &one_region,
         "SELECT orders.id FROM orders LEFT JOIN regions AS r ON TRUE", {"W1 regions"}, {}},
        {"SELECT orders.id FROM orders", {{"regions"}, map_of({{"r", "regions"}}), {}}, "max(r.risk) < 5", &one_r,
         "SELECT orders.id FROM orders LEFT JOIN regions AS r ON TRUE", {"W1 regions"}, {}},
        {"SELECT orders.id FROM orders", {{"regions"}, map_of({{"r", "regions"}}), {}}, "max(r.risk) < 5", &two_regions,
         "SELECT orders.id FROM orders", {"W3 regions"}, {"regions"}},
        {"SELECT orders.id FROM orders", {{"regions"}, {}, {}}, "max(regions.risk) < 5", &empty, "SELECT orders.id FROM orders",
         {"W3 regions"}, {"regions"}},
        // Dimension subqueries: joined on their link, or joined ON TRUE.
        {"SELECT orders.id FROM orders", {{}, {}, map_of({{"d", "SELECT id, flag FROM flags"}})},
         "max(d.flag) < 1 AND d.id = orders.id", &empty,
         "SELECT orders.id FROM orders LEFT JOIN (SELECT id, flag FROM flags) AS d ON d.id = orders.id", {"W2 d", "W1 d"}, {}},
        {"SELECT orders.id FROM orders", {{}, {}, map_of({{"d", "SELECT id, flag FROM flags"}})}, "max(d.flag) < 1",
         &empty, "SELECT orders.id FROM orders LEFT JOIN (SELECT id, flag FROM flags) AS d ON TRUE", {"W1 d"}, {}},
        // A SELECT that projects an unqualified * gets no join (see below)
        // unless nothing is to be joined.
        {"SELECT * FROM orders, customers AS c", customers, linked, &empty, "SELECT * FROM orders, customers AS c", {},
         {}},
        // A subquery that the query already reads under its alias is not
        // joined.
        {"SELECT orders.id FROM orders JOIN (SELECT 1 AS id) AS d ON d.id = orders.id",
         {{}, {}, map_of({{"d", "SELECT 1 AS id"}})}, "max(d.id) < 1", &empty,
         "SELECT orders.id FROM orders JOIN (SELECT 1 AS id) AS d ON d.id = orders.id", {}, {}},
        // No FROM: the first dimension becomes the FROM item.
        {"SELECT 1", regions_customers, chained, &one_region, "SELECT 1 FROM regions AS r LEFT JOIN customers AS c ON c.id = orders.customer_id",
         {"W1 regions", "W2 customers", "W1 customers"}, {}},
        // Names that are not plain names are quoted as names.
        {"SELECT orders.id FROM orders", {{"\"Customer Data\""}, map_of({{"cd", "\"Customer Data\""}}), {}},
         "max(cd.risk) < 5 AND cd.id = orders.customer_id", &empty,
         "SELECT orders.id FROM orders LEFT JOIN \"Customer Data\" AS cd ON cd.id = orders.customer_id",
         {"W2 \"Customer Data\"", "W1 \"Customer Data\""}, {}},
        {"SELECT orders.id FROM orders", {{}, {}, map_of({{"\"My Dim\"", "SELECT 1 AS id"}})},
         "max(\"My Dim\".id) < 1", &empty, "SELECT orders.id FROM orders LEFT JOIN (SELECT 1 AS id) AS \"My Dim\" ON TRUE",
         {"W1 \"My Dim\""}, {}},
    };
    for (const Case& c : cases) {
        const JoinOutcome outcome = plan(c.query, dimension_policy(c.dims, c.constraint), *c.catalog);
        // The constraint is printed beside the query because many rows share the same query text.
        EXPECT_EQ(outcome.sql, c.sql) << c.query << " / " << c.constraint;
        EXPECT_EQ(outcome.warnings, c.warnings) << c.query << " / " << c.constraint;
        EXPECT_EQ(outcome.not_joined, c.not_joined) << c.query << " / " << c.constraint;
    }
}

// One record planned twice over one statement stands for two policies sharing a dimension. The
// second call finds customers already read as c and adds neither a join nor a warning, so the
// shared vector ends with one W1. No W2 appears because the catalog marks customers.id unique.
TEST(DimensionJoins, SecondPolicyFindsTheDimensionJoined) {
    const PolicyRecord record =
        dimension_policy({{"customers"}, map_of({{"c", "customers"}}), {}}, "max(c.risk) < 5 AND c.id = orders.customer_id");
    const CatalogIndex catalog = catalog_of({}, {{"customers", "id"}});
    vsql::StatementPtr statement = parse_one("SELECT orders.id FROM orders");
    std::vector<std::string> warnings;
    ASSERT_TRUE(plan_dimension_joins(first_select_mut(*statement), record, catalog, warnings, nullptr, SqlDialect::DuckDb).ok());
    ASSERT_TRUE(plan_dimension_joins(first_select_mut(*statement), record, catalog, warnings, nullptr, SqlDialect::DuckDb).ok());
    EXPECT_EQ(vsql::to_sql(*statement), "SELECT orders.id FROM orders LEFT JOIN customers AS c ON c.id = orders.customer_id");
    EXPECT_EQ(codes(warnings), (std::vector<std::string>{"W1 customers"}));
}

// Each row must fail as an unsupported statement. The expected text is only a prefix, so whatever
// a parser adds after the colon is not pinned down.
TEST(DimensionJoins, BadDimensionSubqueriesAndConstraintsEndThePlanning) {
    const CatalogIndex catalog = catalog_of({}, {});
    const Dims customers{{"customers"}, map_of({{"c", "customers"}}), {}};
    const Dims subquery{{}, {}, map_of({{"d", "SELECT 1 AS id"}})};
    const char* linked = "max(c.risk) < 5 AND c.id = orders.customer_id";
    // A join under an unqualified * would add the dimension's columns to the query's output. The
    // first three rows use this query as well, which shows that a bad subquery or constraint is
    // reported ahead of that refusal; a name clash in a * query is also reported first.
    const char* star = "SELECT * FROM orders";
    const char* taken = "unsupported query form: the relation ";
    struct Case {
        const char* query;
        Dims dims;
        const char* constraint;
        const char* error;  // prefix of the display text
    };
    const std::vector<Case> cases = {
        {star, {{}, {}, map_of({{"d", "DELETE FROM t"}})}, "max(d.x) < 1",
         "unsupported query form: dimension subquery must be a query"},
        {star, {{}, {}, map_of({{"d", "SELEC 1"}})}, "max(d.x) < 1", "unsupported query form: dimension subquery: "},
        {star, {{"customers"}, {}, {}}, "max(customers.x) <", "unsupported query form: dimension join analysis: "},
        {star, customers, linked,
         "unsupported query form: dimension 'customers' cannot be joined into a SELECT that projects an unqualified *"},
        {star, subquery, "max(d.id) < 5",
         "unsupported query form: dimension 'd' cannot be joined into a SELECT that projects an unqualified *"},
        // A relation of the query read under the name a policy gives its
        // dimension would answer for the dimension in the constraint.
        {"SELECT orders.id FROM orders, c", customers, linked, taken},
        {"SELECT orders.id FROM orders JOIN notes AS c ON c.id = orders.id", customers, linked, taken},
        {"SELECT * FROM orders, (SELECT 1 AS risk) AS c", customers, "max(c.risk) < 5", taken},
        {"SELECT orders.id FROM orders JOIN d ON d.id = orders.id", subquery, "max(d.id) < 1", taken},
        {"SELECT orders.id FROM orders JOIN (SELECT 2 AS id) AS d ON d.id = orders.id", subquery, "max(d.id) < 1",
         taken},
    };
    for (const Case& c : cases) {
        vsql::StatementPtr statement = parse_one(c.query);
        std::vector<std::string> warnings;
        Result<std::vector<std::string>> result =
            plan_dimension_joins(first_select_mut(*statement), dimension_policy(c.dims, c.constraint), catalog,
                                 warnings, nullptr, SqlDialect::DuckDb);
        // This has to be an ASSERT, since the lines below read the error and there is none when
        // planning succeeds.
        ASSERT_FALSE(result.ok()) << c.query << " / " << c.constraint;
        const std::string text = display_rewrite_error(result.error());
        // Searching backwards from position 0 can match only at the very start, so this is a
        // prefix test.
        EXPECT_EQ(text.rfind(c.error, 0), 0u) << text;
        // This compares pointers, not text: the rows built from taken hold that very pointer.
        // Their message goes on with the relation's name, so the wording after it is checked
        // separately.
        if (c.error == taken) {
            EXPECT_NE(text.find(" of the query is named like a dimension"), std::string::npos) << text;
        }
        EXPECT_EQ(error_kind_text(result.error()), "unsupported_statement");
    }
}

// The operand's qualifier is turned into a table through the aliases, or taken as the table name
// itself; that table must be the dimension asked about, and the column must be listed unique for
// it. So c.id becomes customers.id and is unique for customers but not for regions, c.name is not
// listed, and a bare id has no qualifier to resolve.
TEST(DimensionJoins, KeyUniquenessThroughAliases) {
    // d has no entry in the aliases, so d.k is matched by the table's own name.
    const CatalogIndex catalog = catalog_of({{"customers", std::nullopt}, {"d", std::nullopt}}, {{"customers", "id"}, {"d", "k"}});
    const NameMap aliases = map_of({{"c", "customers"}});
    struct Case {
        const char* operand;
        const char* dimension;
        bool unique;
    };
    const std::vector<Case> cases = {
        {"c.id", "customers", true},       {"customers.id", "customers", true}, {"c.name", "customers", false},
        {"c.id", "regions", false},        {"id", "customers", false},          {"d.k", "d", true},
        {"C.id", "customers", false},  // the alias is looked up as written
    };
    for (const Case& c : cases) {
        EXPECT_EQ(dimension_key_is_unique(*testing::parse_expr(c.operand), c.dimension, aliases, catalog), c.unique)
            << c.operand;
    }
}

}  // namespace
}  // namespace quorvel
