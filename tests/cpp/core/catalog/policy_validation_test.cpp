/*
 * Tests the validation of a policy against a catalog, from the existence of its tables to the
 * columns its constraint names. The shared helpers compile the constraint, run the validation and
 * reduce the result to an error kind, a message, a table and a column, or to nothing when the
 * policy passes. The tables of cases then vary one aspect at a time: tables, dimension subqueries,
 * unaggregated source columns and column references. Exact messages are compared, so their
 * wording, quoting and list order are part of what is checked. The last tests call the syntax
 * check and the smaller helpers directly.
 */
#include "catalog/policy_validation.h"

#include <gtest/gtest.h>

#include "catalog/aggregates.h"
#include "catalog/catalog.h"
#include "catalog/catalog_snapshot.h"
#include "catalog/constraints.h"
#include "base/errors.h"
#include "policy/policy.h"
#include "vsql/parser.h"

namespace quorvel {
namespace {

// Without the unique argument no column is unique, so nothing is excused from aggregation on that
// ground. The capital in Amount lets the tests check that column names match in any case.
CatalogIndex sample_catalog(std::vector<std::pair<std::string, std::string>> unique = {}) {
    CatalogSnapshot s;
    // Inserting at end() works for a sequence and for a map, whichever the snapshot uses.
    auto add = [&](std::string name, std::vector<std::string> columns) {
        CatalogTableInfo info;
        info.columns = std::move(columns);
        s.tables.insert(s.tables.end(), {std::move(name), std::move(info)});
    };
    add("orders", {"id", "Amount", "status", "x", "a", "b", "c"});
    add("items", {"order_id", "qty"});
    add("out", {"order_id", "total"});
    add("dims", {"k", "v"});
    s.unique_columns = std::move(unique);
    return build_catalog_from_snapshot(std::move(s));
}

// Sink, aliases and dimensions stay at their defaults; tests that need them set the fields on the
// returned record.
PolicyRecord policy(std::vector<std::string> sources, std::string constraint) {
    PolicyRecord r;
    r.sources = std::move(sources);
    r.constraint = std::move(constraint);
    return r;
}

// Table and column stay empty for errors that list several columns, such as unqualified or
// unaggregated ones.
struct Expected {
    ErrorKind kind;
    std::string message;
    std::optional<std::string> table;
    std::optional<std::string> column;
};

// nullopt: the policy passes.
std::optional<Expected> outcome(const CatalogIndex& catalog, const PolicyRecord& record) {
    // One registry serves both compilation and validation, so the two agree on which calls are
    // aggregates.
    const AggregateRegistry registry = new_aggregate_registry(SqlDialect::DuckDb);
    Result<CompiledConstraint> compiled = compile_constraint(record.constraint, registry);
    EXPECT_TRUE(compiled.ok()) << record.constraint;
    // The value returned here looks like a pass, but the expectation above has already marked the
    // test as failed.
    if (!compiled) return std::nullopt;
    Result<void> r = validate_policy_against_catalog(catalog, registry, record, compiled.value());
    if (r.ok()) return std::nullopt;
    // Null when the error is of another kind, which is why it is tested before the fields are
    // read.
    const CatalogErrorDetails* d = r.error().catalog();
    EXPECT_NE(d, nullptr);
    if (d == nullptr) return std::nullopt;
    // The phase and the constraint are the same in every catalog failure, so they are checked here
    // once and left out of Expected. The constraint reported is the preprocessed text, not the one
    // the policy was written with.
    EXPECT_EQ(d->validation_phase, std::optional<std::string>("catalog_validation"));
    EXPECT_EQ(d->constraint, std::optional<std::string>(compiled->preprocessed_text));
    // The details belong to the local result, so their fields are copied out before it is
    // destroyed.
    return Expected{d->kind, d->message, d->table, d->column};
}

void expect_outcome(const CatalogIndex& catalog, const PolicyRecord& record, const std::optional<Expected>& want) {
    const std::optional<Expected> got = outcome(catalog, record);
    // A failed ASSERT leaves only this helper, so the loops that call it still run their remaining
    // cases. It also guards the dereferences below.
    ASSERT_EQ(got.has_value(), want.has_value()) << record.constraint << (got ? ": " + got->message : "");
    if (!got) return;
    EXPECT_EQ(got->kind, want->kind) << record.constraint;
    EXPECT_EQ(got->message, want->message) << record.constraint;
    EXPECT_EQ(got->table, want->table) << record.constraint;
    EXPECT_EQ(got->column, want->column) << record.constraint;
}

// The column names follow this prefix in order of appearance with repeats kept: sum(a) > b AND a >
// 1 ends in "a, b, a".
const char* const kUnqualified =
    "All columns in constraints and dimensions must be qualified with table names. Unqualified columns found: ";

TEST(PolicyValidation, TablesAndUnqualifiedColumns) {
    const CatalogIndex catalog = sample_catalog();
    // This catalog counts as synced but holds no tables, so any source is missing from it.
    const CatalogIndex empty = build_catalog_from_snapshot(CatalogSnapshot{});
    // The catalog is held by pointer, so both indexes above must outlive the list of cases.
    struct Case {
        const CatalogIndex* catalog;
        PolicyRecord record;
        std::optional<Expected> expected;
    };
    // The constraint also reads an output column, but the missing sink table is what gets
    // reported.
    PolicyRecord with_sink = policy({"orders"}, "max(_output_.total) > 0");
    with_sink.sink = "missing_out";
    PolicyRecord dim_table = policy({"orders"}, "sum(orders.x) > 0");
    dim_table.dimension_tables = {"nope"};
    // The error names the table the alias points to, dims_missing, and not the alias d.
    PolicyRecord dim_alias = policy({"orders"}, "sum(orders.x) > 0");
    dim_alias.dimension_aliases = single_identifier_map("d", "dims_missing");
    // Has two faults, a missing source and an unqualified column. The expected error is the
    // unqualified column, which fixes the order of the checks.
    PolicyRecord both = policy({"missing"}, "amount > 100");
    // Lookups fold the policy's names, so ' Orders ' finds orders. Messages quote the name just as
    // the policy spells it, spaces included.
    const std::vector<Case> cases = {
        {&empty, policy({"orders"}, "sum(orders.x) > 0"),
         Expected{ErrorKind::UnknownTable, "Source table 'orders' does not exist", "orders", std::nullopt}},
        {&catalog, policy({" Orders "}, "sum(orders.x) > 0"), std::nullopt},
        {&empty, policy({" Orders "}, "sum(orders.x) > 0"),
         Expected{ErrorKind::UnknownTable, "Source table ' Orders ' does not exist", " Orders ", std::nullopt}},
        {&catalog, policy({"orders"}, "amount > 100"),
         Expected{ErrorKind::UnqualifiedColumn, std::string(kUnqualified) + "amount", std::nullopt, std::nullopt}},
        {&catalog, policy({"orders"}, "sum(a) > b AND a > 1"),
         Expected{ErrorKind::UnqualifiedColumn, std::string(kUnqualified) + "a, b, a", std::nullopt, std::nullopt}},
        {&catalog, both,
         Expected{ErrorKind::UnqualifiedColumn, std::string(kUnqualified) + "amount", std::nullopt, std::nullopt}},
        {&catalog, with_sink,
         Expected{ErrorKind::UnknownTable, "Sink table 'missing_out' does not exist", "missing_out", std::nullopt}},
        {&catalog, dim_table, Expected{ErrorKind::UnknownTable, "Dimension table 'nope' does not exist", "nope", std::nullopt}},
        {&catalog, dim_alias,
         Expected{ErrorKind::UnknownTable, "Dimension table 'dims_missing' does not exist", "dims_missing", std::nullopt}},
    };
    for (const Case& c : cases) expect_outcome(*c.catalog, c.record, c.expected);
}

TEST(PolicyValidation, DimensionSubqueries) {
    const CatalogIndex catalog = sample_catalog();
    // The reason that follows this prefix is itself a displayed error, so the expected messages
    // carry a second prefix such as "unsupported query form: ".
    const std::string prefix = "Dimension subquery 'd' has invalid projection for catalog validation: ";
    struct Case {
        std::string subquery;
        std::string constraint;
        std::optional<std::string> message;  // of an UnknownColumn error with table d
    };
    // The projection alone supplies the column names: an alias wins, t.b counts as b, and a plain
    // c as c. A star or an unnamed expression gives no name and is refused. The tables t and u
    // inside the subqueries are not in the catalog, and that causes no error. Outer parentheses
    // around a SELECT are accepted.
    const std::vector<Case> cases = {
        {"SELECT * FROM t", "max(d.x) > 0",
         prefix + "unsupported query form: dimension subquery projections with * are not supported for catalog validation"},
        {"SELECT a + 1 FROM t", "max(d.x) > 0",
         prefix + "unsupported query form: dimension subquery projection must name columns explicitly: a + 1"},
        {"SELECT a AS x, t.b, c FROM t", "max(d.x) + max(d.b) + max(d.c) > 0", std::nullopt},
        {"(SELECT a AS x, t.b, c FROM t)", "max(d.x) > 0", std::nullopt},
        {"SELECT a FROM t UNION SELECT b FROM u", "max(d.x) > 0",
         prefix + "unsupported query form: dimension subquery must be a SELECT, got SELECT a FROM t UNION SELECT b FROM u"},
        {"INSERT INTO t VALUES (1)", "max(d.x) > 0", prefix + "unsupported query form: dimension subquery must be a query"},
        {"SELECT FROM", "max(d.x) > 0", std::nullopt},  // checked below: a parse error
    };
    for (const Case& c : cases) {
        PolicyRecord r = policy({"orders"}, c.constraint);
        r.dimension_queries = single_identifier_map("d", c.subquery);
        // The rest of this message is the parser's own wording, so only its beginning is compared
        // instead of the whole text.
        if (c.subquery == "SELECT FROM") {
            const std::optional<Expected> got = outcome(catalog, r);
            ASSERT_TRUE(got.has_value());
            EXPECT_EQ(got->kind, ErrorKind::UnknownColumn);
            // With position 0, rfind can match only at the very start, so a result of 0 means that
            // the message begins with this text.
            EXPECT_EQ(got->message.rfind(prefix + "SQL parse error: ", 0), 0u) << got->message;
            continue;
        }
        expect_outcome(catalog, r,
                       c.message ? std::optional<Expected>(Expected{ErrorKind::UnknownColumn, *c.message, "d", std::nullopt})
                                 : std::nullopt);
    }
    // The subquery renames a to x, so it offers x, b and c. The inner name a is not visible to the
    // constraint.
    PolicyRecord r = policy({"orders"}, "max(d.a) > 0");
    r.dimension_queries = single_identifier_map("d", "SELECT a AS x, t.b, c FROM t");
    expect_outcome(catalog, r,
                   Expected{ErrorKind::UnknownColumn,
                            "Column 'd.a' referenced in constraint does not exist in dimension table 'd'", "d", "a"});
    // An alias naming a subquery is not read as a table alias.
    r.dimension_aliases = single_identifier_map("d", "missing_table");
    // Goes back to a column the subquery does offer, so only the alias to the missing table could
    // still cause an error.
    r.constraint = "max(d.x) > 0";
    expect_outcome(catalog, r, std::nullopt);
}

TEST(PolicyValidation, UnaggregatedSourceColumns) {
    // The columns follow in lower case, each once, in order of first appearance. That order is not
    // alphabetical: orders.amount can stand before orders.a.
    const std::string m = "Source columns in Policy constraints must be aggregated: ";
    struct Case {
        std::string constraint;
        std::optional<std::string> left;  // the listed columns
    };
    // A bare column tested against plain values passes, but arithmetic or a known scalar function
    // around it brings the rule back: lower(orders.status) = 'x' is reported. The unknown my_fn
    // and the qualified pg_catalog.lower are not. Equating orders.id with an output column excuses
    // it in the whole constraint, so its later use beside sum(orders.x) passes too. Columns inside
    // a subquery or an aggregate's FILTER are not reported.
    const std::vector<Case> cases = {
        {"orders.amount > 100", std::nullopt},
        {"sum(orders.amount) > 100", std::nullopt},
        {"my_fn(orders.status) = 'x'", std::nullopt},
        {"orders.amount + sum(orders.x) > 0", "orders.amount"},
        {"lower(orders.status) = 'x'", "orders.status"},
        {"Orders.A + Orders.B > sum(Orders.C)", "orders.a, orders.b"},
        {"orders.id = _output_.order_id AND orders.id + sum(orders.x) > 0", std::nullopt},
        {"coalesce(orders.a, 0) + sum(orders.x) > 0", "orders.a"},
        {"pg_catalog.lower(orders.status) || 'x' = sum(orders.x)", std::nullopt},
        {"orders.a + orders.a + sum(orders.x) > 0", "orders.a"},
        // Every expression form is searched, subqueries excepted.
        {"CAST(orders.a AS INT) + sum(orders.x) > 0", "orders.a"},
        {"orders.a IN (1, orders.b)", "orders.a, orders.b"},
        // A column tested against values that are no column references
        // reads each row's own value: the comparisons, BETWEEN, IN lists,
        // NULL tests and pattern matches in every spelling.
        {"orders.status IN ('EU', 'US')", std::nullopt},
        {"orders.status NOT IN ('EU')", std::nullopt},
        {"orders.amount BETWEEN 1 AND 5", std::nullopt},
        {"orders.amount NOT BETWEEN -1 AND 2 * 3", std::nullopt},
        {"orders.status IS NOT NULL", std::nullopt},
        {"orders.status IS NULL OR orders.status NOTNULL", std::nullopt},
        {"orders.status LIKE 'x%'", std::nullopt},
        {"orders.status NOT ILIKE 'x%' ESCAPE '!'", std::nullopt},
        {"orders.status GLOB 'x*'", std::nullopt},
        {"orders.status SIMILAR TO 'x%'", std::nullopt},
        {"orders.status ~~ 'x%' AND orders.a !~~* 'y'", std::nullopt},
        {"NOT (orders.status LIKE 'x%') AND orders.amount IN (1, 2)", std::nullopt},
        // The null-safe comparisons, the regular-expression matches and a
        // quantified comparison over a list count as comparisons.
        {"orders.status IS DISTINCT FROM 'a'", std::nullopt},
        {"orders.status IS NOT DISTINCT FROM 'a' OR 'b' IS DISTINCT FROM orders.status", std::nullopt},
        {"orders.status <=> 'a'", std::nullopt},
        {"orders.a IS TRUE OR orders.b IS NOT FALSE OR (orders.x > 1) IS UNKNOWN", std::nullopt},
        {"orders.status ~ '^a' AND orders.a !~* 'b' AND orders.x ^@ 'c'", std::nullopt},
        {"orders.amount = ANY([1, 2]) AND orders.a <> ALL([3])", std::nullopt},
        // Against a column, or through a function or arithmetic, the rule
        // holds.
        {"orders.status IS DISTINCT FROM orders.x", "orders.status, orders.x"},
        {"orders.amount + 1 IS NOT DISTINCT FROM 2", "orders.amount"},
        {"orders.amount = ANY([orders.a])", "orders.amount, orders.a"},
        {"orders.amount = ANY(SELECT 1)", "orders.amount"},
        {"orders.status LIKE orders.x", "orders.status, orders.x"},
        {"orders.amount BETWEEN orders.a AND 5", "orders.amount, orders.a"},
        {"orders.amount IN (orders.a)", "orders.amount, orders.a"},
        {"lower(orders.status) LIKE 'x%'", "orders.status"},
        {"orders.amount + 1 BETWEEN 1 AND 5", "orders.amount"},
        {"orders.a + orders.b IS NULL", "orders.a, orders.b"},
        {"(SELECT orders.a) > sum(orders.x)", std::nullopt},
        {"sum(orders.x) FILTER (WHERE orders.status = 'a') > 0", std::nullopt},
    };
    // Built without unique columns, since a unique one would be excused and hide the result.
    const CatalogIndex catalog = sample_catalog();
    for (const Case& c : cases) {
        PolicyRecord r = policy({"orders"}, c.constraint);
        expect_outcome(catalog, r,
                       c.left ? std::optional<Expected>(Expected{ErrorKind::UnaggregatedSourceColumn, m + *c.left,
                                                                 std::nullopt, std::nullopt})
                              : std::nullopt);
    }
    // A sink, or a unique column, lifts the requirement.
    PolicyRecord sinked = policy({"orders"}, "orders.amount + sum(orders.x) > 0");
    // The constraint would fail without this line: the table above reports orders.amount when it
    // is added to sum(orders.x).
    sinked.sink = "out";
    expect_outcome(catalog, sinked, std::nullopt);
    // Here the policy has no sink, so the unique pair for orders.amount is the only difference
    // from the failing case.
    expect_outcome(sample_catalog({{"orders", "amount"}}), policy({"orders"}, "orders.amount + sum(orders.x) > 0"),
                   std::nullopt);
}

TEST(PolicyValidation, ColumnReferences) {
    const CatalogIndex catalog = sample_catalog();
    struct Case {
        PolicyRecord record;
        std::optional<Expected> expected;
    };
    // Filled step by step, because many records need a sink, alias or dimension set before they
    // are added.
    std::vector<Case> cases;
    cases.push_back({policy({"orders"}, "sum(orders.missing) > 0"),
                     Expected{ErrorKind::UnknownColumn,
                              "Column 'orders.missing' referenced in constraint does not exist in source table 'orders'",
                              "orders", "missing"}});
    // The message names the real table behind the alias, orders, while the table field of the
    // error keeps the qualifier as written, o.
    PolicyRecord aliased = policy({"orders"}, "sum(o.missing) > 0");
    aliased.source_aliases = single_identifier_map("o", "orders");
    cases.push_back({aliased, Expected{ErrorKind::UnknownColumn,
                                       "Column 'o.missing' referenced in constraint does not exist in source table 'orders'",
                                       "o", "missing"}});
    // Alias, table and column must all match without regard to case or quotes: O leads to o, then
    // to Orders, and "AMOUNT" to Amount.
    PolicyRecord aliased_ok = policy({"orders"}, "sum(O.\"AMOUNT\") > 0");
    aliased_ok.source_aliases = single_identifier_map("o", "Orders");
    cases.push_back({aliased_ok, std::nullopt});
    // Without a sink there is no table to check output columns against, so any name is accepted
    // after _output_.
    cases.push_back({policy({"orders"}, "max(_output_.anything) > 0"), std::nullopt});
    PolicyRecord sink = policy({"orders"}, "max(_output_.anything) > 0");
    // With a sink the same reference is checked against the columns of out, which has only
    // order_id and total.
    sink.sink = "out";
    cases.push_back({sink, Expected{ErrorKind::UnknownColumn,
                                    "Column '_output_.anything' referenced in constraint does not exist in sink table 'out'",
                                    "_output_", "anything"}});
    // A sink's columns can be named through the table itself as well as through _output_.
    PolicyRecord sink_ok = policy({"orders"}, "max(out.total) > sum(orders.x)");
    sink_ok.sink = "out";
    cases.push_back({sink_ok, std::nullopt});
    // A qualifier that matches nothing gets a longer message, which prints the policy's sources as
    // a quoted list and an unset sink as None.
    cases.push_back({policy({"orders"}, "sum(other.x) > 0"),
                     Expected{ErrorKind::UnknownColumn,
                              "Column 'other.x' referenced in constraint references table 'other', which is not in "
                              "sources ([\"orders\"]) or sink ('None')",
                              "other", "x"}});
    PolicyRecord other_sink = policy({"orders", "items"}, "sum(other.x) > 0");
    // A sink that is set is printed inside Some(...) with its own quotes, so the expected text
    // needs both kinds of quotes.
    other_sink.sink = "out";
    cases.push_back({other_sink, Expected{ErrorKind::UnknownColumn,
                                          "Column 'other.x' referenced in constraint references table 'other', which "
                                          "is not in sources ([\"orders\", \"items\"]) or sink ('Some(\"out\")')",
                                          "other", "x"}});
    cases.push_back({policy({"orders"}, "sum(\"Orders\".\"Amount\") > 0"), std::nullopt});
    // The reference keeps its quotes in the message and in both fields, while the source table
    // appears as the policy spells it.
    cases.push_back({policy({"orders"}, "sum(\"Orders\".\"Nope\") > 0"),
                     Expected{ErrorKind::UnknownColumn,
                              "Column '\"Orders\".\"Nope\"' referenced in constraint does not exist in source table "
                              "'orders'",
                              "\"Orders\"", "\"Nope\""}});
    // Only the alias dd is registered, yet dims.v passes too: a table brought in by an alias can
    // also be named directly.
    PolicyRecord dims = policy({"orders"}, "max(dd.k) > sum(orders.x) AND max(dims.v) > 0");
    dims.dimension_aliases = single_identifier_map("dd", "Dims");
    cases.push_back({dims, std::nullopt});
    PolicyRecord dims_bad = policy({"orders"}, "max(dd.zz) > 0");
    // The message shows Dims as the alias entry spells it, although the catalog has the table as
    // dims.
    dims_bad.dimension_aliases = single_identifier_map("dd", "Dims");
    cases.push_back({dims_bad, Expected{ErrorKind::UnknownColumn,
                                        "Column 'dd.zz' referenced in constraint does not exist in dimension table 'Dims'",
                                        "dd", "zz"}});
    PolicyRecord dim_table = policy({"orders"}, "max(dims.zz) > 0");
    // Here the dimension is listed by name and has no alias, a second way for a qualifier to be
    // resolved.
    dim_table.dimension_tables = {"dims"};
    cases.push_back({dim_table, Expected{ErrorKind::UnknownColumn,
                                         "Column 'dims.zz' referenced in constraint does not exist in dimension table 'dims'",
                                         "dims", "zz"}});
    // The first failing reference decides, in reference order.
    cases.push_back({policy({"orders"}, "sum(other.x) + sum(orders.missing) > 0"),
                     Expected{ErrorKind::UnknownColumn,
                              "Column 'other.x' referenced in constraint references table 'other', which is not in "
                              "sources ([\"orders\"]) or sink ('None')",
                              "other", "x"}});
    // A sink that is also a source and has an alias leaves the output side to the alias.
    PolicyRecord self_sink = policy({"orders"}, "max(orders.x) > 0 AND max(o2.Amount) > 0");
    // The capitals check that the sink is recognised as the source orders whatever its case.
    self_sink.sink = "ORDERS";
    // With the alias set, o2.Amount reads the output side, so orders.x can only mean the source.
    self_sink.sink_alias = "o2";
    cases.push_back({self_sink, std::nullopt});
    for (const Case& c : cases) expect_outcome(catalog, c.record, c.expected);
}

TEST(PolicyValidation, ConstraintSyntax) {
    // No catalog is passed in, so the table t need not exist anywhere; only the form of the
    // constraint is judged.
    Result<void> ok = validate_constraint_syntax("sum(t.amount) > 100");
    EXPECT_TRUE(ok.ok());
    Result<void> bare = validate_constraint_syntax("amount > 100");
    ASSERT_FALSE(bare.ok());
    const CatalogErrorDetails* d = bare.error().catalog();
    ASSERT_NE(d, nullptr);
    EXPECT_EQ(d->kind, ErrorKind::UnqualifiedColumn);
    EXPECT_EQ(d->message, std::string(kUnqualified) + "amount");
    // The table stays empty because an unqualified column names none, and the column itself is
    // given only in the message.
    EXPECT_EQ(d->table, std::nullopt);
    EXPECT_EQ(d->column, std::nullopt);
    EXPECT_EQ(d->constraint, std::optional<std::string>("amount > 100"));
    // The phase differs from the catalog_validation of the full check, so a caller can tell which
    // of the two refused the constraint.
    EXPECT_EQ(d->validation_phase, std::optional<std::string>("constraint_syntax"));
    Result<void> broken = validate_constraint_syntax("sum(");
    ASSERT_FALSE(broken.ok());
    // Text that does not parse comes back as an unsupported-query error and not as catalog
    // details, so callers have to handle both kinds.
    ASSERT_NE(broken.error().unsupported(), nullptr);
    EXPECT_EQ(broken.error().unsupported()->message, "Invalid constraint SQL expression 'sum('");
    // UNIQUE t.c is no plain SQL expression. It passes because it is expanded to a COUNT(DISTINCT
    // ...) test, which leaves only the qualified t.c.
    Result<void> unique = validate_constraint_syntax("UNIQUE t.c");
    EXPECT_TRUE(unique.ok());
}

TEST(PolicyValidation, Helpers) {
    TextSet set;
    // Column names are trimmed, unquoted and lower-cased on the way into the set.
    insert_normalized_columns(set, {"A", "\"B\"", " c "});
    EXPECT_EQ(set, (TextSet{"a", "b", "c"}));
    EXPECT_TRUE(contains_name_ignore_ascii_case({"Orders", "x"}, "ORDERS"));
    // Unlike the catalog lookups, this helper ignores only letter case, so quotes and leading
    // spaces make names differ.
    EXPECT_FALSE(contains_name_ignore_ascii_case({"\"orders\""}, "orders"));
    EXPECT_FALSE(contains_name_ignore_ascii_case({" orders"}, "orders"));

    // The column may stand on either side of the comparison, and the search goes through AND and
    // NOT. Comparing o.c with another column does not count, and x.e has a qualifier outside the
    // given set.
    vsql::ExprResult e = vsql::parse_expression("o.a = 1 AND 2 < o.b AND o.c = o.d AND x.e > 1 AND NOT o.f IS NULL");
    ASSERT_TRUE(e.ok());
    NameKeySet sources{NameKey("o")};
    EXPECT_EQ(collect_compared_table_columns(*e.expr, sources), (TextSet{"o.a", "o.b", "o.f"}));
    // Only = and <> between a source and an output column count, in either order and through
    // parentheses. The test o.z = 1 has no output side, and o.y > _output_.y uses another
    // operator.
    vsql::ExprResult j = vsql::parse_expression("(O.Id = _output_.id) AND _output_.k <> o.k AND o.z = 1 AND o.y > _output_.y");
    ASSERT_TRUE(j.ok());
    NameKeySet output{NameKey("_output_")};
    EXPECT_EQ(collect_table_columns(*j.expr, sources, output), (TextSet{"o.id", "o.k"}));

    const CatalogIndex catalog = sample_catalog({{"orders", "id"}});
    // A column is dropped when the catalog has it as unique (orders.id) or when it is in one of
    // the two sets (o.b and o.c). The others keep their order, and a name without a dot is kept as
    // it is.
    EXPECT_EQ(exempt_unaggregated_columns({"orders.id", "orders.a", "o.b", "o.c", "nodot"}, catalog, {"o.b"}, {"o.c"}),
              (std::vector<std::string>{"orders.a", "nodot"}));

    vsql::ExprResult q = vsql::parse_expression("qualified(o.x)");
    ASSERT_TRUE(q.ok());
    // A call is not itself a column reference, even when its argument is a column of a matching
    // table.
    EXPECT_EQ(qualified_column_in_set(*q.expr, sources), std::nullopt);
    vsql::ExprResult c = vsql::parse_expression("O.\"Amount\"");
    ASSERT_TRUE(c.ok());
    // The qualifier O matches the key o whatever its case, but the text returned keeps the
    // spelling and quotes of the reference.
    EXPECT_EQ(qualified_column_in_set(*c.expr, sources), std::optional<std::string>("O.\"Amount\""));
    EXPECT_EQ(qualified_column_in_set(*c.expr, NameKeySet{NameKey("p")}), std::nullopt);
    vsql::ExprResult plain = vsql::parse_expression("amount");
    // A column without a qualifier belongs to no table in the set, so there is nothing to return.
    EXPECT_EQ(qualified_column_in_set(*plain.expr, sources), std::nullopt);
}

}  // namespace
}  // namespace quorvel
