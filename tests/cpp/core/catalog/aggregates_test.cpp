/*
 * Exercises the per-dialect registry of aggregate functions, from name normalisation and lookup to
 * the classification that says how an aggregate may be treated. A registry starts with the
 * built-ins of its dialect, then grows through register_aggregate_function or through a merge with
 * the functions of a catalog snapshot. Lookups normalise the name and can fall back to its last
 * dotted part, and the search for aggregate calls in parsed expressions relies on the same
 * registry. Copies share no visible changes, so a test can alter one registry and compare it with
 * another.
 */
#include "catalog/aggregates.h"

#include <gtest/gtest.h>

#include "catalog/catalog_snapshot.h"
#include "vsql/parser.h"

namespace quorvel {
namespace {

using C = AggregateClassification;

// The dialects that the loops below run over. The list is kept by hand, so a new dialect is not
// covered until it is added here.
constexpr SqlDialect kAllDialects[] = {SqlDialect::DuckDb,     SqlDialect::PostgreSql, SqlDialect::Sqlite,
                                       SqlDialect::ClickHouse, SqlDialect::DataFusion, SqlDialect::Umbra,
                                       SqlDialect::Generic};

// Normalising strips the double quotes at both ends and lowers ASCII letters, nothing else. Spaces
// and inner quotes stay, and the text is not split at dots, so "Stats"."Median" keeps the quotes
// around its dot. The two bytes of a non-ASCII capital pass through unchanged while the GG after
// them is lowered.
TEST(AggregateNames, Normalisation) {
    EXPECT_EQ(normalize_aggregate_name("\"\"SUM\"\""), "sum");
    EXPECT_EQ(normalize_aggregate_name(" sum"), " sum");
    EXPECT_EQ(normalize_aggregate_name("My\"Agg"), "my\"agg");
    EXPECT_EQ(normalize_aggregate_name("\"Stats\".\"Median\""), "stats\".\"median");
    EXPECT_EQ(normalize_aggregate_name("\xC3\x84GG"), "\xC3\x84gg");
    EXPECT_EQ(normalize_aggregate_name("\"\"\""), "");
    EXPECT_EQ(normalize_alias_names({"A", "\"B\""}), (std::vector<std::string>{"a", "b"}));
    const AggregateRegistry duck = new_aggregate_registry(SqlDialect::DuckDb);
    // The leading space survives normalising, so the key does not match and the lookup gives a
    // null pointer.
    EXPECT_EQ(lookup_aggregate(duck, " sum"), nullptr);
}

TEST(AggregateRegistry, CommonBuiltInsInEveryDialect) {
    struct Case {
        std::string_view key;
        std::string_view name;
        C classification;
        std::vector<std::string> aliases;
    };
    // The key is what gets looked up and the name is what the entry found there says. Aliases come
    // in two shapes: "mean" has an entry under its own name with no aliases, while "every" leads
    // to an entry named bool_and that still lists "every" as its alias.
    const std::vector<Case> cases = {
        {"count", "count", C::DistributiveInline, {}},
        {"sum", "sum", C::DistributiveInline, {}},
        {"min", "min", C::DistributiveInline, {}},
        {"max", "max", C::DistributiveInline, {}},
        {"bool_or", "bool_or", C::DistributiveInline, {}},
        {"avg", "avg", C::DecomposableInline, {"mean"}},
        {"mean", "mean", C::DecomposableInline, {}},
        {"every", "bool_and", C::DistributiveInline, {"every"}},
        {"bool_and", "bool_and", C::DistributiveInline, {"every"}},
        {"array_agg", "array_agg", C::ScanTransformable, {"list"}},
    };
    for (SqlDialect dialect : kAllDialects) {
        const AggregateRegistry r = new_aggregate_registry(dialect);
        for (const Case& c : cases) {
            const AggregateFunctionEntry* e = lookup_aggregate(r, c.key);
            // ASSERT rather than EXPECT, because the checks after it dereference the entry.
            ASSERT_NE(e, nullptr) << c.key;
            EXPECT_EQ(e->name, c.name) << c.key;
            EXPECT_EQ(e->classification, c.classification) << c.key;
            EXPECT_EQ(e->aliases, c.aliases) << c.key;
            EXPECT_EQ(e->source, AggregateSource::BuiltIn);
            EXPECT_FALSE(e->schema.has_value());
        }
        EXPECT_EQ(r.combinator_suffixes, dialect == SqlDialect::ClickHouse);
    }
}

TEST(AggregateRegistry, ListAndCountIfDependOnDialect) {
    for (SqlDialect dialect : kAllDialects) {
        const AggregateRegistry r = new_aggregate_registry(dialect);
        const AggregateFunctionEntry* list = lookup_aggregate(r, "list");
        ASSERT_NE(list, nullptr);
        EXPECT_EQ(list->classification, C::ScanTransformable);
        const bool duck = dialect == SqlDialect::DuckDb;
        // DuckDB has an entry of its own for list; in the other dialects the same key leads to the
        // array_agg entry. Both are ScanTransformable, so the classification does not depend on
        // which one is found.
        EXPECT_EQ(list->name, duck ? "list" : "array_agg");
        const AggregateFunctionEntry* countif = lookup_aggregate(r, "countif");
        EXPECT_EQ(countif != nullptr, duck);
        EXPECT_EQ(lookup_aggregate(r, "count_if") != nullptr, duck);
        if (countif != nullptr) {
            // The spelling without the underscore is an alias: the entry reached through "countif"
            // carries the name count_if.
            EXPECT_EQ(countif->name, "count_if");
            EXPECT_EQ(countif->classification, C::ScanTransformable);
        }
    }
}

TEST(AggregateRegistry, DialectLists) {
    struct Case {
        SqlDialect dialect;
        std::vector<std::string_view> present;
        std::vector<std::string_view> absent;
    };
    // The names listed as present go beyond the built-ins common to the dialects. Those listed as
    // absent mostly belong to another dialect, so an entry that leaks from one list into another
    // is noticed. Generic has no extra names to check, just absent ones.
    const std::vector<Case> cases = {
        {SqlDialect::DuckDb,
         {"any_value", "arg_max", "arg_min", "argmax", "argmin", "first", "last", "string_agg", "product", "median",
          "quantile_cont", "quantile_disc", "approx_count_distinct", "histogram", "bit_and", "bit_or", "bit_xor",
          "stddev_pop", "stddev_samp", "var_pop", "var_samp", "mode"},
         {"total", "json_agg", "uniq", "grouping"}},
        {SqlDialect::PostgreSql,
         {"json_agg", "jsonb_agg", "json_object_agg", "jsonb_object_agg", "bit_xor", "bit_and", "bit_or", "xmlagg",
          "range_agg", "regr_count", "regr_avgx", "regr_avgy", "regr_slope", "regr_intercept", "mode",
          "percentile_cont", "percentile_disc", "any_value", "string_agg", "stddev_pop", "stddev_samp", "var_pop",
          "var_samp"},
         {"median", "countif", "total"}},
        {SqlDialect::Sqlite,
         {"total", "group_concat", "median", "percentile", "percentile_cont", "percentile_disc", "json_group_array",
          "json_group_object", "string_agg"},
         {"any_value", "json_agg"}},
        {SqlDialect::ClickHouse,
         {"any", "anylast", "argmax", "argmin", "avgweighted", "corr", "covarpop", "covarsamp", "grouparray",
          "groupbitmap", "groupconcat", "median", "quantile", "quantileexact", "quantiletdigest", "sumkahan", "uniq",
          "uniqexact", "uniqcombined", "uniqtheta", "varpop", "varsamp", "first_value", "last_value"},
         {"any_value", "string_agg"}},
        {SqlDialect::DataFusion,
         {"median", "first_value", "last_value", "var_pop", "var_samp", "stddev_pop", "stddev_samp", "quantile_cont",
          "bit_and", "bit_or", "bit_xor", "grouping"},
         {"any_value", "mode"}},
        {SqlDialect::Umbra, {"json_agg", "regr_count", "percentile_disc", "bit_xor", "var_samp"}, {"median"}},
        {SqlDialect::Generic, {}, {"median", "any_value", "total", "mode"}},
    };
    for (const Case& c : cases) {
        const AggregateRegistry r = new_aggregate_registry(c.dialect);
        for (std::string_view name : c.present) {
            const AggregateFunctionEntry* e = lookup_aggregate(r, name);
            ASSERT_NE(e, nullptr) << name;
            EXPECT_EQ(e->classification, C::NonDistributive) << name;
            // These names are stored under themselves and not as aliases, so DuckDB's "arg_max"
            // and "argmax" are two separate entries.
            EXPECT_EQ(e->name, name);
        }
        for (std::string_view name : c.absent) EXPECT_FALSE(is_aggregate_name(r, name)) << name;
    }
    // Umbra: the PostgreSQL list plus two repeated names, nothing more.
    EXPECT_EQ(new_aggregate_registry(SqlDialect::Umbra).entries.size(),
              new_aggregate_registry(SqlDialect::PostgreSql).entries.size());
}

TEST(AggregateRegistry, LookupFallsBackToLastPart) {
    const AggregateRegistry r = new_aggregate_registry(SqlDialect::DuckDb);
    struct Case {
        std::string_view name;
        std::optional<std::string_view> found;
    };
    // A qualified name falls back to the text after its last dot, with the quotes of that part
    // removed as well: "MAIN"."SUM" ends up at sum. A trailing dot leaves an empty last part, so
    // "sum." finds nothing even though the part before the dot is an aggregate.
    const std::vector<Case> cases = {
        {"main.sum", "sum"},
        {"\"MAIN\".\"SUM\"", "sum"},
        {"SUM", "sum"},
        {"a.b.median", "median"},
        {"main.", std::nullopt},
        {"sum.", std::nullopt},
        {"lower", std::nullopt},
        {"", std::nullopt},
    };
    for (const Case& c : cases) {
        const AggregateFunctionEntry* e = lookup_aggregate(r, c.name);
        // A null entry is turned into an empty optional, so hits and misses are compared by one
        // expression.
        EXPECT_EQ(e ? std::optional<std::string_view>(e->name) : std::nullopt, c.found) << c.name;
    }
}

TEST(AggregateRegistry, ClickHouseCombinators) {
    // A known aggregate followed by one combinator suffix counts as an aggregate in ClickHouse:
    // uniqExactDistinct is uniqExact plus Distinct. In "db.sumIf" this works together with the
    // fallback to the last part. Plain "SUM" is the control that holds in every dialect.
    const std::vector<std::string_view> aggregates = {"sumIf",         "sumOrNull", "sumOrNaN",
                                                      "uniqExactDistinct", "sumForEach", "sumMap",
                                                      "sumResample",   "sumSimpleState", "avgState",
                                                      "sumMerge",      "db.sumIf",  "SUM"};
    // Near misses. "sumIfState" would need two suffixes removed, "if" and "state" have no
    // aggregate in front, "lowerIf" has a base that is not an aggregate, and "sumX" ends in no
    // combinator.
    const std::vector<std::string_view> not_aggregates = {"sumIfState", "if", "state", "lowerIf", "sumX"};
    for (SqlDialect dialect : kAllDialects) {
        const AggregateRegistry r = new_aggregate_registry(dialect);
        const bool clickhouse = dialect == SqlDialect::ClickHouse;
        for (std::string_view name : aggregates) {
            EXPECT_EQ(is_aggregate_name(r, name), clickhouse || name == "SUM") << name;
        }
        for (std::string_view name : not_aggregates) EXPECT_FALSE(is_aggregate_name(r, name)) << name;
        // countIf: a DuckDB built-in by name, a combinator of count in ClickHouse.
        EXPECT_EQ(is_aggregate_name(r, "countIf"), clickhouse || dialect == SqlDialect::DuckDb);
    }
}

TEST(AggregateRegistry, ParseClassification) {
    struct Case {
        std::string_view text;
        C classification;
    };
    // The text is trimmed and compared without regard to case. Anything not recognised, the empty
    // text included, becomes NonDistributive and is not an error, so a misspelt value yields that
    // class silently. UnknownCustom has to be spelled out, in either of two forms.
    const std::vector<Case> cases = {
        {"distributive_inline", C::DistributiveInline},
        {"DECOMPOSABLE_INLINE", C::DecomposableInline},
        {"  Scan_Transformable\t", C::ScanTransformable},
        {"unknown_custom", C::UnknownCustom},
        {"Unknown_Custom_Aggregate", C::UnknownCustom},
        {"distributive", C::NonDistributive},
        {"", C::NonDistributive},
        {"non_distributive", C::NonDistributive},
        {"scan transformable", C::NonDistributive},
    };
    for (const Case& c : cases) EXPECT_EQ(parse_aggregate_classification(c.text), c.classification) << c.text;
    // Just the two inline classes count as distributive; the scan form does not.
    EXPECT_TRUE(counts_as_distributive(C::DistributiveInline));
    EXPECT_TRUE(counts_as_distributive(C::DecomposableInline));
    EXPECT_FALSE(counts_as_distributive(C::ScanTransformable));
    EXPECT_FALSE(counts_as_distributive(C::NonDistributive));
    EXPECT_FALSE(counts_as_distributive(C::UnknownCustom));
}

// Registries share their entries until one changes: a change never shows in
// a copy made before or after it, nor in a new registry of the dialect.
TEST(AggregateRegistry, CopiesAreIndependent) {
    const AggregateRegistry fresh = new_aggregate_registry(SqlDialect::DuckDb);
    AggregateRegistry changed = new_aggregate_registry(SqlDialect::DuckDb);
    // The two clones are taken on either side of the first registration: this one must miss both
    // additions, while the later one must hold both.
    const AggregateRegistry before = clone_aggregate_registry(changed);
    register_aggregate_function(changed, "MyAgg", std::nullopt, C::NonDistributive);
    AggregateRegistry after = clone_aggregate_registry(changed);
    register_aggregate_function(after, "other_agg", std::nullopt, C::DistributiveInline);
    EXPECT_TRUE(is_aggregate_name(changed, "myagg"));
    EXPECT_FALSE(is_aggregate_name(changed, "other_agg"));
    EXPECT_TRUE(is_aggregate_name(after, "myagg"));
    EXPECT_TRUE(is_aggregate_name(after, "other_agg"));
    for (const AggregateRegistry* untouched : {&fresh, &before}) {
        EXPECT_FALSE(is_aggregate_name(*untouched, "myagg"));
        EXPECT_FALSE(is_aggregate_name(*untouched, "other_agg"));
        // Exactly one entry separates them: "MyAgg" adds a single key to the changed registry, and
        // "other_agg" went into its clone.
        EXPECT_EQ(untouched->entries.size(), changed.entries.size() - 1);
    }
    EXPECT_FALSE(is_aggregate_name(new_aggregate_registry(SqlDialect::DuckDb), "myagg"));
    // Every dialect keeps its own built-ins.
    EXPECT_TRUE(is_aggregate_name(new_aggregate_registry(SqlDialect::PostgreSql), "jsonb_agg"));
    EXPECT_FALSE(is_aggregate_name(new_aggregate_registry(SqlDialect::DuckDb), "jsonb_agg"));
}

TEST(AggregateRegistry, RegisterFunctionStoresNameOnly) {
    AggregateRegistry r = new_aggregate_registry(SqlDialect::DuckDb);
    // The schema is kept in the entry but not in the key. "s.myagg" is therefore not a key of the
    // map and is found below through the fallback to the last part. Contrast the catalog merge,
    // which does add a key with the schema.
    register_aggregate_function(r, "MyAgg", std::string("s"), C::UnknownCustom);
    EXPECT_EQ(r.entries.count("myagg"), 1u);
    EXPECT_EQ(r.entries.count("s.myagg"), 0u);
    const AggregateFunctionEntry* e = lookup_aggregate(r, "s.myagg");
    ASSERT_NE(e, nullptr);
    EXPECT_EQ(e->name, "myagg");
    EXPECT_EQ(e->schema, std::optional<std::string>("s"));
    EXPECT_EQ(e->source, AggregateSource::UserDeclared);
    // Replaces a built-in.
    register_aggregate_function(r, "Median", std::nullopt, C::DistributiveInline);
    // Registering over a built-in takes effect without a flag or an error: "Median" normalises to
    // the built-in key, and both the class and the source change.
    EXPECT_EQ(lookup_aggregate(r, "median")->classification, C::DistributiveInline);
    EXPECT_EQ(lookup_aggregate(r, "median")->source, AggregateSource::UserDeclared);
    // Copies are independent.
    AggregateRegistry copy = clone_aggregate_registry(r);
    register_aggregate_function(copy, "other", std::nullopt, C::UnknownCustom);
    EXPECT_TRUE(is_aggregate_name(copy, "other"));
    EXPECT_FALSE(is_aggregate_name(r, "other"));
}

TEST(AggregateRegistry, ScanTransformable) {
    AggregateRegistry duck = new_aggregate_registry(SqlDialect::DuckDb);
    // The three declarations matter because a name must be known as an aggregate before its
    // spelling is considered. Without them, "arbitrary" and "my_array_agg_v2" would be refused for
    // being unknown, and "listagg" would not show that a declared name can still fail the name
    // test.
    register_aggregate_function(duck, "my_array_agg_v2", std::nullopt, C::UnknownCustom);
    register_aggregate_function(duck, "arbitrary", std::nullopt, C::NonDistributive);
    register_aggregate_function(duck, "listagg", std::nullopt, C::NonDistributive);
    struct Case {
        std::string_view name;
        bool scan;
    };
    // Two conditions have to hold: the registry knows the aggregate, and its class or its name
    // allows a scan. "approx_distinct" is count-like by name but is no DuckDB aggregate, so it is
    // refused; "median" is known, but neither its class nor its name fits.
    const std::vector<Case> cases = {
        {"any_value", true},       // NonDistributive, listed by name
        {"list", true},            // ScanTransformable
        {"array_agg", true},
        {"count_if", true},
        {"countif", true},
        {"count", true},           // count-like
        {"approx_count_distinct", true},
        {"arbitrary", true},       // declared aggregate, listed by name
        {"my_array_agg_v2", true}, // declared aggregate whose name holds a scan word
        {"listagg", false},
        {"main.count", false},     // the whole name is not count-like
        {"sum", false},
        {"median", false},
        // Names the registry does not know as aggregates have no scan form,
        // whatever they look like.
        {"recountify", false},
        {"approx_distinct", false},
        {"array_agg_helper", false},
    };
    for (const Case& c : cases) EXPECT_EQ(is_scan_transformable_aggregate(duck, c.name), c.scan) << c.name;

    const AggregateRegistry generic = new_aggregate_registry(SqlDialect::Generic);
    // The listed name alone is not enough: Generic has no any_value entry. "count" passes on the
    // next line because it is among the built-ins common to the dialects.
    EXPECT_FALSE(is_scan_transformable_aggregate(generic, "any_value"));
    EXPECT_TRUE(is_scan_transformable_aggregate(generic, "count"));
}

TEST(AggregateRegistry, CountLikeNames) {
    for (std::string_view n : {"count", "count_star", "regr_count", "approx_distinct", "approx_count_distinct"}) {
        EXPECT_TRUE(is_count_like_name(n)) << n;
    }
    // The match is exact, on the whole name and with case, so raw SQL text has to be normalised
    // first. A name that merely starts with count, or carries a schema, does not qualify.
    for (std::string_view n : {"COUNT", "count_if", "main.count", "counts", ""}) EXPECT_FALSE(is_count_like_name(n));
}

// Builds a catalog function in one expression. Fields left out stay absent rather than empty, and
// the merge tests depend on that: a missing classification protects a built-in, while a given one
// replaces it.
AggregateFunctionSnapshot snapshot_function(std::string name, std::optional<std::string> schema = std::nullopt,
                                            std::vector<std::string> aliases = {},
                                            std::optional<std::string> classification = std::nullopt,
                                            std::optional<std::string> source = std::nullopt) {
    AggregateFunctionSnapshot f;
    f.name = std::move(name);
    f.schema = std::move(schema);
    f.aliases = std::move(aliases);
    f.classification = std::move(classification);
    f.source = std::move(source);
    return f;
}

TEST(MergeCatalogAggregates, BuiltInWithoutClassificationStays) {
    const AggregateRegistry base = new_aggregate_registry(SqlDialect::DuckDb);
    // A catalog entry that names a built-in but gives no classification is dropped whole. Neither
    // "s.median" nor the alias "med" becomes a key, and the user_declared source does not change
    // that.
    const AggregateRegistry merged = merge_catalog_aggregates(
        base, {snapshot_function("Median", std::string("s"), {"med"}, std::nullopt, std::string("user_declared"))});
    EXPECT_EQ(merged.entries.size(), base.entries.size());  // name, schema key and alias all skipped
    EXPECT_EQ(*lookup_aggregate(merged, "median"), *lookup_aggregate(base, "median"));
    EXPECT_EQ(lookup_aggregate(merged, "med"), nullptr);

    // A stated classification is what lets a catalog entry take the place of a built-in. With no
    // source text given, the new entry is marked as coming from the catalog.
    const AggregateRegistry replaced =
        merge_catalog_aggregates(base, {snapshot_function("median", std::nullopt, {}, std::string("distributive_inline"))});
    const AggregateFunctionEntry* e = lookup_aggregate(replaced, "median");
    ASSERT_NE(e, nullptr);
    EXPECT_EQ(e->classification, C::DistributiveInline);
    EXPECT_EQ(e->source, AggregateSource::Catalog);

    // PostgreSQL has no median built-in: it becomes UnknownCustom.
    const AggregateRegistry pg =
        merge_catalog_aggregates(new_aggregate_registry(SqlDialect::PostgreSql), {snapshot_function("median")});
    // The same bare entry that left DuckDB alone is added here. A missing classification gives
    // UnknownCustom, unlike an empty text passed to parse_aggregate_classification, which gives
    // NonDistributive.
    EXPECT_EQ(lookup_aggregate(pg, "median")->classification, C::UnknownCustom);
}

TEST(MergeCatalogAggregates, SchemaAndAliasKeys) {
    // The first function yields three keys: its name, its name with the schema in front, and its
    // alias, each in lower case. The padded, mixed-case source and classification texts also check
    // that both are trimmed and read without regard to case.
    const AggregateRegistry merged = merge_catalog_aggregates(
        new_aggregate_registry(SqlDialect::DuckDb),
        {snapshot_function("My_Agg", std::string("Analytics"), {"MyAgg"}, std::nullopt, std::string("  User_Declared ")),
         snapshot_function("plain", std::nullopt, {}, std::string("  Scan_Transformable "), std::string("catalog"))});
    struct Case {
        std::string key;
        std::vector<std::string> aliases;
    };
    // The three keys hold equal entries except for the alias list, which is empty under the alias
    // key itself. The name is stored normalised, while the schema field keeps its written form
    // "Analytics" although the key uses "analytics".
    for (const Case& c : std::vector<Case>{{"my_agg", {"myagg"}}, {"analytics.my_agg", {"myagg"}}, {"myagg", {}}}) {
        const auto it = merged.entries.find(c.key);
        ASSERT_NE(it, merged.entries.end()) << c.key;
        EXPECT_EQ(it->second.name, "my_agg");
        EXPECT_EQ(it->second.aliases, c.aliases) << c.key;
        EXPECT_EQ(it->second.schema, std::optional<std::string>("Analytics"));
        EXPECT_EQ(it->second.source, AggregateSource::UserDeclared);
        EXPECT_EQ(it->second.classification, C::UnknownCustom);
    }
    const AggregateFunctionEntry* plain = lookup_aggregate(merged, "PLAIN");
    ASSERT_NE(plain, nullptr);
    EXPECT_EQ(plain->classification, C::ScanTransformable);
    EXPECT_EQ(plain->source, AggregateSource::Catalog);
}

TEST(MergeCatalogAggregates, LaterEntriesOverrideEarlierOnes) {
    // Entries are applied in list order, so order decides the result. Key "f" is first
    // distributive, then replaced by "F", and finally taken over by the alias of "g", which is why
    // the lookups below see the name g and its decomposable class. An alias can thus displace a
    // function declared earlier under that name.
    const AggregateRegistry merged = merge_catalog_aggregates(
        new_aggregate_registry(SqlDialect::Generic),
        {snapshot_function("f", std::nullopt, {}, std::string("distributive_inline")),
         snapshot_function("F"),  // no classification, earlier entry is not a built-in: replaced
         snapshot_function("sum"),  // built-in kept
         snapshot_function("g", std::nullopt, {"f"}, std::string("decomposable_inline"))});
    EXPECT_EQ(lookup_aggregate(merged, "f")->classification, C::DecomposableInline);
    EXPECT_EQ(lookup_aggregate(merged, "f")->name, "g");
    EXPECT_EQ(lookup_aggregate(merged, "sum")->source, AggregateSource::BuiltIn);
}

TEST(ContainsAggregateCall, EveryFormButSubqueries) {
    const AggregateRegistry duck = new_aggregate_registry(SqlDialect::DuckDb);
    struct Case {
        std::string expr;
        bool contains;
    };
    // The search goes through casts, lists, CASE branches, subscripts and the ORDER BY of a
    // window, but stops at a subquery, whose aggregates belong to the inner SELECT. In the rows
    // with a SELECT, the sum is inside it and nothing outside is an aggregate, so they give false.
    const std::vector<Case> cases = {
        {"sum(x) > 3", true},
        {"coalesce(max(x), 0)", true},
        {"x IN (1, sum(y))", true},
        {"CAST(sum(x) AS INT) > 3", true},
        {"sum(x)::INT > 3", true},
        {"max(x) LIKE 'a%'", true},
        {"max(x) IS DISTINCT FROM 1", true},
        {"x = ANY([max(y)])", true},
        {"CASE WHEN x > 0 THEN median(y) END", true},
        {"row_number() OVER (ORDER BY sum(x))", true},
        {"[sum(x)][1]", true},
        {"EXISTS (SELECT sum(x) FROM t)", false},
        {"(SELECT sum(x) FROM t)", false},
        {"x IN (SELECT sum(x) FROM t)", false},
        {"lower(x) = 'a'", false},
        {"recountify(t.x) > 1", false},
        {"\"SUM\"(x)", true},
        {"main.sum(x)", true},
    };
    for (const Case& c : cases) {
        vsql::ExprResult e = vsql::parse_expression(c.expr);
        // The expression is dereferenced on the next line, so a row that does not parse has to end
        // the test here.
        ASSERT_TRUE(e.ok()) << c.expr;
        EXPECT_EQ(contains_aggregate_call(duck, *e.expr), c.contains) << c.expr;
    }
    vsql::ExprResult call = vsql::parse_expression("\"Stats\".Median(x)");
    ASSERT_TRUE(call.ok());
    const auto* f = call.expr->as<vsql::FunctionCall>();
    ASSERT_NE(f, nullptr);
    // The name text joins the parts with a dot, without quotes and with their case kept.
    // Lower-casing and the fallback to "median" are left to the registry lookup.
    EXPECT_EQ(function_name_text(*f), "Stats.Median");
    EXPECT_TRUE(is_aggregate_call(duck, *f));
    // The answer depends on the registry and not on the shape of the call: PostgreSQL has no
    // median among its built-ins.
    EXPECT_FALSE(is_aggregate_call(new_aggregate_registry(SqlDialect::PostgreSql), *f));
}

}  // namespace
}  // namespace quorvel
