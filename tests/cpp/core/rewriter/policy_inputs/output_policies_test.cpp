/*
 * Follows policies about the rows an INSERT writes when the aggregation happens in a CTE below the
 * main SELECT. Terms are picked out of a policy's constraint and given hidden column names;
 * planning then records the CTE, the policy ids, the tables and the term columns in one
 * InsertOutputState. That state feeds two later steps: one appends the columns to the CTE, the
 * other rewrites the constraint to read them from the main SELECT. Planning must therefore run
 * before either, and the tests take the steps in that order. Plans are compared as text with their
 * parts sorted.
 */
#include <gtest/gtest.h>

#include <algorithm>
#include <map>

#include "catalog/aggregates.h"
#include "planner/planner.h"
#include "registry/registration.h"
#include "rewriter/predicates/projection_aliases.h"
#include "rewriter/scope/rewrite_context.h"
#include "rewriter/policy_inputs/insert_output_policies.h"
#include "rewriter/policy_inputs/output_predicates.h"
#include "sql/statement_analysis.h"
#include "sql_test_support.h"
#include "vsql/printer.h"

namespace quorvel {
namespace {

using testing::parse_expr;
using testing::parse_one;

// A planner whose engine offers `arbitrary`, an aggregate that is not
// distributive.
Planner arbitrary_planner() {
    // arbitrary has to be registered before any policy is added, because registering a policy uses
    // the same aggregate registry. In a planner without it, a call of arbitrary yields no term.
    Planner planner = new_planner();
    register_aggregate_function(planner.aggregate_registry, "arbitrary", std::nullopt,
                                AggregateClassification::NonDistributive);
    return planner;
}

// The defaults suit most rows, so {kPolicy} alone is a kill policy on orders with the sink
// region_report. Rows are filled by position, so a row that changes the sources must also spell
// out the resolution and the sink. An empty sink means the policy names none.
struct PolicyShape {
    const char* constraint;
    Resolution on_fail = Resolution::kill();
    std::optional<std::string> sink = std::string("region_report");
    std::vector<std::string> sources = {"orders"};
};

// The first policy added to a new planner gets id 0 and later ones count up, which the expected
// plan texts and error messages rely on. A failed registration also returns 0, but only after
// recording a test failure.
std::uint64_t add(Planner& planner, const PolicyShape& shape) {
    PolicyRecord record;
    record.sources = shape.sources;
    record.constraint = shape.constraint;
    record.on_fail = shape.on_fail;
    record.sink = shape.sink;
    Result<std::uint64_t> id = register_policy_spec(
        RegistrationTarget{planner.registry, planner.aggregate_registry, planner.catalog, planner.default_dialect},
        std::move(record));
    EXPECT_TRUE(id.ok()) << shape.constraint << ": " << display_rewrite_error(id.error());
    return id.ok() ? id.value() : 0;
}

// Terms are kept in the order found and not merged, so the comparison also catches a wrong order
// or a duplicate.
std::vector<std::string> term_list(const OutputTerms& terms) {
    std::vector<std::string> out;
    for (const OutputTerm& t : terms) out.push_back(vsql::to_sql(*t.term) + " -> " + t.hidden_column);
    return out;
}

// There are two kinds of term. A conjunct that sets count(DISTINCT ...) equal to 1 is taken whole,
// comparison included, while for arbitrary only the call is taken. Calls are found under
// comparisons, NOT and CASE, but not inside another function or a CAST. In the last row the
// parentheses keep the AND from being split, so its count comparison is no conjunct and only
// arbitrary(y) is found.
TEST(OutputPolicyTerms, CountDistinctOneConjunctsAndArbitraryCalls) {
    const Planner planner = arbitrary_planner();
    const std::string cdo(kCountDistinctOneColumn);
    struct Case {
        const char* constraint;
        std::vector<std::string> terms;
    };
    // The hidden name comes from the column inside the call: a space becomes an underscore, and an
    // argument that is no plain column gives the suffix value. Names may still clash at this
    // stage, as with o.region and x.region; telling them apart is left to assign_hidden_column. A
    // term that prints the same as an earlier one is listed once.
    const std::vector<Case> cases = {
        {"count(DISTINCT orders.customer_id) = 1 AND arbitrary(orders.region) = _OUTPUT_.region",
         {"count(DISTINCT orders.customer_id) = 1 -> " + cdo, "arbitrary(orders.region) -> __quorvel_arbitrary_region"}},
        {"count(DISTINCT a.x) = 1 AND count(DISTINCT a.y) = 1 AND count(DISTINCT a.x) = 1",
         {"count(DISTINCT a.x) = 1 -> " + cdo, "count(DISTINCT a.y) = 1 -> " + cdo}},
        {"arbitrary(o.region) = 1 AND arbitrary(o.region) > 0", {"arbitrary(o.region) -> __quorvel_arbitrary_region"}},
        {"arbitrary(o.region) = arbitrary(x.region)",
         {"arbitrary(o.region) -> __quorvel_arbitrary_region", "arbitrary(x.region) -> __quorvel_arbitrary_region"}},
        {"arbitrary(amount * 2) = 1", {"arbitrary(amount * 2) -> __quorvel_arbitrary_value"}},
        {"arbitrary(\"Region\") = 1", {"arbitrary(\"Region\") -> __quorvel_arbitrary_Region"}},
        {"arbitrary(t.\"a b\") = 1", {"arbitrary(t.\"a b\") -> __quorvel_arbitrary_a_b"}},
        {"coalesce(arbitrary(x.a), 0) = 1", {}},
        {"CAST(arbitrary(x.a) AS INT) = 1", {}},
        {"CASE WHEN arbitrary(x.a) = 1 THEN 1 END = 1", {"arbitrary(x.a) -> __quorvel_arbitrary_a"}},
        {"NOT arbitrary(x.a) = 1", {"arbitrary(x.a) -> __quorvel_arbitrary_a"}},
        {"\"arbitrary\"(x.a) = 1", {}},
        {"s.arbitrary(x.a) = 1", {}},
        {"count(x) = 1", {}},
        {"count(ALL x) = 1", {}},
        {"count(DISTINCT x) = 2", {}},
        // count(DISTINCT x) = 1 however written
        {"1 = count(DISTINCT x)", {"1 = count(DISTINCT x) -> " + cdo}},
        {"count(DISTINCT x) = 1.0", {"count(DISTINCT x) = 1.0 -> " + cdo}},
        {"count(DISTINCT x) <= 1", {}},
        {"count(DISTINCT x, y) = 1", {"count(DISTINCT x, y) = 1 -> " + cdo}},
        {"(count(DISTINCT x) = 1 AND arbitrary(y) = 2)", {"arbitrary(y) -> __quorvel_arbitrary_y"}},
    };
    for (const Case& c : cases) {
        // The planner holds no policies here; the terms come from the constraint text passed in.
        Result<OutputTerms> terms = output_policy_conjuncts(planner, 99, c.constraint, planner.aggregate_registry);
        ASSERT_TRUE(terms.ok()) << c.constraint;
        EXPECT_EQ(term_list(terms.value()), c.terms) << c.constraint;
    }
    // arbitrary is a term only where the engine knows it as an aggregate.
    const Planner plain = new_planner();
    Result<OutputTerms> unknown = output_policy_conjuncts(plain, 0, "arbitrary(x.a) = 1", plain.aggregate_registry);
    ASSERT_TRUE(unknown.ok());
    EXPECT_TRUE(unknown.value().empty());
    // A constraint that cannot be parsed is an error, not an empty list, so a caller can tell it
    // from a constraint that simply has no terms.
    EXPECT_FALSE(output_policy_conjuncts(planner, 0, "count(", planner.aggregate_registry).ok());
}

// All steps share one state, so their order matters. The printed term is the key: the third step
// repeats the first and gets the same column back. A new term whose wished name is taken gets the
// next free number, and names are compared without regard to letter case, so
// __quorvel_arbitrary_Region becomes _2 although only the lower-case name was in use.
TEST(OutputPolicyTerms, EveryDistinctTermHasAHiddenColumnOfItsOwn) {
    InsertOutputState plan;
    const std::string cdo(kCountDistinctOneColumn);
    struct Step {
        const char* printed;
        const char* base;
        std::string name;
    };
    const std::vector<Step> steps = {
        {"count(DISTINCT a.x) = 1", kCountDistinctOneColumn.data(), cdo},
        {"count(DISTINCT a.y) = 1", kCountDistinctOneColumn.data(), cdo + "_2"},
        {"count(DISTINCT a.x) = 1", kCountDistinctOneColumn.data(), cdo},
        {"arbitrary(o.region)", "__quorvel_arbitrary_region", "__quorvel_arbitrary_region"},
        {"arbitrary(x.Region)", "__quorvel_arbitrary_Region", "__quorvel_arbitrary_Region_2"},
        {"arbitrary(y.region)", "__quorvel_arbitrary_region", "__quorvel_arbitrary_region_3"},
        {"count(DISTINCT a.z) = 1", kCountDistinctOneColumn.data(), cdo + "_3"},
    };
    for (const Step& s : steps) EXPECT_EQ(assign_hidden_column(plan, s.printed, s.base), s.name) << s.printed;
    // Seven steps with one repeated term leave six columns.
    EXPECT_EQ(plan.output_columns.size(), 6u);
}

// Every part of the qualifier goes, so s.t.amount becomes amount. The walk enters operators,
// function arguments, CASE, IS NULL, FILTER and unary minus, but leaves the operands of IN,
// BETWEEN, CAST and LIKE as they are: CAST(o.a AS INT) = o.b turns into CAST(o.a AS INT) = b.
TEST(OutputPolicyTerms, ColumnQualifiersStripped) {
    struct Case {
        const char* expr;
        const char* stripped;
    };
    const std::vector<Case> cases = {
        {"s.t.amount > 3 AND f(o.x)", "amount > 3 AND f(x)"},
        {"o.x IN (1, 2)", "o.x IN (1, 2)"},
        {"o.x BETWEEN 1 AND 2", "o.x BETWEEN 1 AND 2"},
        {"CASE WHEN o.a THEN o.\"B\" END IS NULL", "CASE WHEN a THEN \"B\" END IS NULL"},
        {"count(*) FILTER (WHERE o.a > 1) + (-o.b)", "count(*) FILTER (WHERE a > 1) + (-b)"},
        {"CAST(o.a AS INT) = o.b", "CAST(o.a AS INT) = b"},
        {"o.a LIKE 'x%'", "o.a LIKE 'x%'"},
    };
    for (const Case& c : cases) {
        // Stripping edits the expression in place, so each row parses its own.
        vsql::ExprPtr e = parse_expr(c.expr);
        strip_column_qualifiers(e);
        EXPECT_EQ(vsql::to_sql(*e), c.stripped) << c.expr;
    }
}

// _OUTPUT_ counts in any letter case, as a qualifier or as a bare column, but not as a column of
// another table. This walk covers other node kinds than the qualifier stripping: it enters IN
// lists and BETWEEN but not IS NULL or FILTER, so the reach of one cannot be inferred from the
// other.
TEST(OutputPolicyTerms, MentionsOfTheWrittenRows) {
    struct Case {
        const char* expr;
        bool mentions;
    };
    const std::vector<Case> cases = {
        {"_OUTPUT_.x = 1", true},          {"_output_.x = 1", true},
        {"1 = 2 OR x IN (_OUTPUT_.a)", true}, {"f(1, _OUTPUT_.a) > 0", true},
        {"y BETWEEN 0 AND _OUTPUT_.a", true}, {"CASE WHEN _OUTPUT_.a THEN 1 END = 1", true},
        {"-_OUTPUT_.a > 0", true},          {"_OUTPUT_ > 0", true},
        {"CAST(_OUTPUT_.a AS INT) = 1", false}, {"_OUTPUT_.a IS NULL", false},
        {"_OUTPUT_.a LIKE 'x'", false},     {"_OUTPUTS_.a = 1", false},
        {"x._OUTPUT_ = 1", false},          {"count(*) FILTER (WHERE _OUTPUT_.a) > 0", false},
    };
    for (const Case& c : cases) EXPECT_EQ(mentions_output_table(*parse_expr(c.expr)), c.mentions) << c.expr;
}

// Each output name stands for a plain column of the same name, as if the main SELECT projected it
// unchanged. That is why _OUTPUT_.region later prints as region.
ProjectionAliases outputs_of(std::initializer_list<const char*> names) {
    ProjectionAliases aliases;
    for (const char* n : names) aliases.outputs.emplace(n, parse_expr(n));
    return aliases;
}

// The statement must be an INSERT. The result refers into it, so the statement has to outlive
// every use of the query.
const vsql::Query& source_of(const vsql::Statement& statement) {
    const auto* insert = statement.as<vsql::Insert>();
    EXPECT_NE(insert, nullptr);
    return *insert->source;
}

// "cte | ids | tables | printed term -> column, ..." or "none" or the error.
std::string plan_text(const Planner& planner, const char* sql) {
    vsql::StatementPtr statement = parse_one(sql);
    // The outputs are fixed as region and total and the sink as region_report, whatever the
    // statement itself selects, so a case is decided by the shape of its CTEs and main SELECT.
    Result<std::optional<InsertOutputState>> plan = rewrite_insert_output_policies(
        planner, source_of(*statement), outputs_of({"region", "total"}), planner.aggregate_registry, "region_report");
    if (!plan) return "error: " + display_rewrite_error(plan.error());
    if (!plan.value()) return "none";
    const InsertOutputState& p = *plan.value();
    std::vector<std::uint64_t> ids(p.output_policy_ids.begin(), p.output_policy_ids.end());
    // Ids and table names are sorted, and the columns pass through an ordered map, so the text
    // does not depend on how the plan's containers iterate.
    std::sort(ids.begin(), ids.end());
    std::string text = p.output_cte_name + " |";
    for (std::uint64_t id : ids) text += " " + std::to_string(id);
    text += " |";
    for (const std::string& t : testing::sorted(p.output_relation_names)) text += " " + t;
    text += " |";
    std::map<std::string, std::string> columns(p.output_columns.begin(), p.output_columns.end());
    for (const auto& [term, column] : columns) text += " " + term + " -> " + column + ";";
    return text;
}

// agg reads orders by way of base and calls it orders again. The detour through another CTE is
// needed for a plan, and the alias lets a policy's term such as arbitrary(orders.region) be placed
// in agg as it was written.
constexpr const char* kInsert =
    "INSERT INTO region_report WITH base AS (SELECT * FROM orders), agg AS (SELECT orders.region AS region, "
    "sum(orders.amount) AS total FROM base AS orders GROUP BY orders.region) SELECT region, total FROM agg";
// Has one term of each kind and one mention of the written row, which is what an output policy
// needs.
constexpr const char* kPolicy =
    "count(DISTINCT orders.customer_id) = 1 AND arbitrary(orders.region) = _OUTPUT_.region";
// The arbitrary term stands first only because the text sorts terms by their printed form; in the
// constraint the count comes first.
constexpr const char* kPlan =
    "agg | 0 | orders | arbitrary(orders.region) -> __quorvel_arbitrary_region; count(DISTINCT orders.customer_id) = "
    "1 -> __quorvel_count_distinct_one;";

// A plan needs a main query that is a single SELECT without aggregation, reading an aggregating
// CTE in its own FROM, and that CTE must reach the policy's source through another CTE. The cases
// without a plan lack at least one of these. In the cycle, a and b name only each other, so the
// search from agg never arrives at orders and has to stop on its own.
TEST(InsertOutputPlanning, WhichStatementsGetAPlan) {
    Planner planner = arbitrary_planner();
    add(planner, {kPolicy});
    struct Case {
        const char* sql;
        const char* plan;
    };
    const std::vector<Case> cases = {
        {kInsert, kPlan},
        {"INSERT INTO region_report VALUES ('x', 1)", "none"},
        {"INSERT INTO region_report SELECT region, sum(amount) FROM orders GROUP BY region", "none"},
        {"INSERT INTO region_report WITH agg AS (SELECT region, sum(amount) AS total FROM orders GROUP BY region) "
         "SELECT region, total FROM agg UNION SELECT 'x', 1",
         "none"},
        {"INSERT INTO region_report WITH base AS (SELECT * FROM orders), agg AS (SELECT orders.region AS region, "
         "sum(orders.amount) AS total FROM base AS orders GROUP BY orders.region) SELECT region, sum(total) FROM agg "
         "GROUP BY region",
         "none"},
        // The aggregating CTE reads the source directly: no reach.
        {"INSERT INTO region_report WITH agg AS (SELECT region, sum(amount) AS total FROM orders GROUP BY region) "
         "SELECT region, total FROM agg",
         "none"},
        // Read only in a subquery of the main SELECT.
        {"INSERT INTO region_report WITH base AS (SELECT * FROM orders), agg AS (SELECT orders.region AS region, "
         "sum(orders.amount) AS total FROM base AS orders GROUP BY orders.region) SELECT region, 1 FROM t WHERE "
         "region IN (SELECT region FROM agg)",
         "none"},
        // A non-aggregating CTE is never the aggregation CTE.
        {"INSERT INTO region_report WITH base AS (SELECT * FROM orders) SELECT region, amount FROM base", "none"},
        // Through a chain of CTEs, in any letter case.
        {"INSERT INTO region_report WITH b0 AS (SELECT * FROM orders), b1 AS (SELECT * FROM B0), Agg AS (SELECT "
         "o.region AS region, count(*) AS total FROM b1 AS o GROUP BY o.region) SELECT region, total FROM agg",
         "Agg | 0 | orders | arbitrary(orders.region) -> __quorvel_arbitrary_region; count(DISTINCT "
         "orders.customer_id) = 1 -> __quorvel_count_distinct_one;"},
        // CTEs naming each other in a cycle end the searches.
        {"INSERT INTO region_report WITH RECURSIVE a AS (SELECT * FROM b), b AS (SELECT * FROM a), agg AS (SELECT "
         "region, count(*) AS total FROM a GROUP BY region) SELECT region, total FROM agg",
         "none"},
    };
    for (const Case& c : cases) EXPECT_EQ(plan_text(planner, c.sql), c.plan) << c.sql;
}

// To be recorded, a policy must resolve by kill or by one of the two udf forms, hold an arbitrary
// term, mention a written column, and have at least one source with all of them reached by the
// CTE. With the sources orders and customers the policy is left out, since agg reaches only
// orders. A column named through the sink counts only if it is a projected output, so
// region_report.nope does not.
TEST(InsertOutputPlanning, WhichPoliciesAreOutputPolicies) {
    struct Case {
        PolicyShape policy;
        bool recorded;
    };
    const std::vector<Case> cases = {
        {{kPolicy}, true},
        {{kPolicy, Resolution::udf("fix")}, true},
        {{kPolicy, Resolution::relation_udf("fix")}, true},
        {{kPolicy, Resolution::remove()}, false},
        {{kPolicy, Resolution::ui()}, false},
        // Distributive aggregates alone are enforced by the ordinary rewrite.
        {{"count(DISTINCT orders.customer_id) = 1 AND max(orders.region) = _OUTPUT_.region"}, false},
        // Without a sink only `_OUTPUT_` speaks about the written rows.
        {{"count(DISTINCT orders.customer_id) = 1 AND arbitrary(orders.region) = 'x'", Resolution::kill(), std::nullopt},
         false},
        {{"count(DISTINCT orders.customer_id) = 1 AND arbitrary(orders.region) = _output_.region", Resolution::kill(),
          std::nullopt},
         true},
        // With a sink, a written column by the sink's name counts.
        {{"count(DISTINCT orders.customer_id) = 1 AND arbitrary(orders.region) = Region_Report.REGION"}, true},
        {{"count(DISTINCT orders.customer_id) = 1 AND arbitrary(orders.region) = region_report.nope"}, false},
        // No sources, no terms, or a source the CTE does not read.
        {{kPolicy, Resolution::kill(), std::string("region_report"), {}}, false},
        {{"median(orders.amount) > 1 AND _OUTPUT_.total > 0"}, false},
        {{kPolicy, Resolution::kill(), std::string("region_report"), {"orders", "customers"}}, false},
    };
    for (const Case& c : cases) {
        // Policies stay registered, so each row needs a planner of its own; otherwise an earlier
        // row's policy would produce the plan.
        Planner planner = arbitrary_planner();
        add(planner, c.policy);
        EXPECT_EQ(plan_text(planner, kInsert) != "none", c.recorded) << c.policy.constraint;
    }
}

// Policies that use the same CTE are merged into one plan, with a column for each distinct printed
// term. Policies 0 and 2 both count distinct customer_id and share that column, while
// arbitrary(o.region) prints differently from arbitrary(orders.region) and so gets a second column
// with the suffix _2.
TEST(InsertOutputPlanning, SeveralPolicies) {
    Planner planner = arbitrary_planner();
    add(planner, {kPolicy});
    add(planner, {"count(DISTINCT orders.product) = 1 AND arbitrary(orders.region) = _OUTPUT_.region"});
    add(planner, {"count(DISTINCT orders.customer_id) = 1 AND arbitrary(o.region) = _OUTPUT_.region",
                  Resolution::kill(), std::string("region_report"), {"orders"}});
    EXPECT_EQ(plan_text(planner, kInsert),
              "agg | 0 1 2 | orders | arbitrary(o.region) -> __quorvel_arbitrary_region_2; arbitrary(orders.region) "
              "-> __quorvel_arbitrary_region; count(DISTINCT orders.customer_id) = 1 -> __quorvel_count_distinct_one; "
              "count(DISTINCT orders.product) = 1 -> __quorvel_count_distinct_one_2;");

    // Two policies whose sources only two different CTEs read.
    Planner split = arbitrary_planner();
    // A plan has room for one CTE name. The first policy needs agg, which reaches orders, and the
    // second needs iagg, which reaches items, so the statement is refused instead of being
    // rewritten with one policy left out.
    add(split, {kPolicy});
    add(split, {"count(DISTINCT items.sku) = 1 AND arbitrary(items.region) = _OUTPUT_.region", Resolution::kill(),
                std::string("region_report"), {"items"}});
    const std::string refused = plan_text(
        split,
        "INSERT INTO region_report WITH base AS (SELECT * FROM orders), ib AS (SELECT * FROM items), agg AS (SELECT "
        "orders.region AS region, sum(orders.amount) AS total FROM base AS orders GROUP BY orders.region), iagg AS "
        "(SELECT items.region AS region FROM ib AS items GROUP BY items.region) SELECT agg.region, agg.total FROM agg "
        "JOIN iagg ON iagg.region = agg.region");
    EXPECT_EQ(refused.rfind("error: unsupported query form: output policies 0 and 1 of this INSERT need different "
                            "aggregation CTEs",
                            0),
              0u)
        << refused;
}

// The statement must be an INSERT with a WITH list, and the CTE found must be a plain SELECT.
// Names are matched exactly, letter case included. If there is no such CTE the failure is recorded
// and the main SELECT returned, since a reference has to refer to something.
vsql::Select& cte_select_of(vsql::Statement& statement, std::string_view name) {
    auto* insert = statement.as<vsql::Insert>();
    for (vsql::Cte& cte : insert->source->with->ctes)
        if (cte.name.value == name) return *cte.query->body->as<vsql::Select>();
    ADD_FAILURE() << "no CTE " << name;
    return *insert->source->body->as<vsql::Select>();
}

// The hidden columns go after the CTE's own, in the order the terms have in the constraint. A
// column already there is used only if both its expression and its name fit; the right name over
// another expression is an error, because the predicate would then read a value that is not the
// policy's term. Under GROUP BY ALL the grouping stays as it was, since both added columns are
// aggregates.
TEST(InsertOutputColumns, TermsAppendedToTheAggregationCte) {
    Planner planner = arbitrary_planner();
    add(planner, {kPolicy});
    struct Case {
        const char* agg;  // the agg CTE's SELECT
        const char* result;  // the agg CTE's SELECT after, or the error's display text
    };
    const std::vector<Case> cases = {
        {"SELECT orders.region AS region, sum(orders.amount) AS total FROM base AS orders GROUP BY orders.region",
         "SELECT orders.region AS region, sum(orders.amount) AS total, count(DISTINCT orders.customer_id) = 1 AS "
         "__quorvel_count_distinct_one, arbitrary(orders.region) AS __quorvel_arbitrary_region FROM base AS orders "
         "GROUP BY orders.region"},
        {"SELECT *, count(*) AS total FROM base AS orders GROUP BY ALL",
         "SELECT *, count(*) AS total, count(DISTINCT orders.customer_id) = 1 AS __quorvel_count_distinct_one, "
         "arbitrary(orders.region) AS __quorvel_arbitrary_region FROM base AS orders GROUP BY ALL"},
        // The same term under another name does not count.
        {"SELECT count(DISTINCT orders.customer_id) = 1 AS single_customer FROM base AS orders GROUP BY orders.region",
         "SELECT count(DISTINCT orders.customer_id) = 1 AS single_customer, count(DISTINCT orders.customer_id) = 1 AS "
         "__quorvel_count_distinct_one, arbitrary(orders.region) AS __quorvel_arbitrary_region FROM base AS orders "
         "GROUP BY orders.region"},
        // The term already under its hidden name is used.
        {"SELECT arbitrary(orders.region) AS __quorvel_arbitrary_region FROM base AS orders GROUP BY orders.region",
         "SELECT arbitrary(orders.region) AS __quorvel_arbitrary_region, count(DISTINCT orders.customer_id) = 1 AS "
         "__quorvel_count_distinct_one FROM base AS orders GROUP BY orders.region"},
        // A hidden name over anything else, in any letter case, is refused.
        {"SELECT TRUE AS __quorvel_count_distinct_one FROM base AS orders GROUP BY orders.region",
         "unsupported query form: the projection of CTE 'agg' already has a column named "
         "'__quorvel_count_distinct_one', a name the rewrite reserves for an output policy's term"},
        {"SELECT TRUE AS __QUORVEL_ARBITRARY_REGION FROM base AS orders GROUP BY orders.region",
         "unsupported query form: the projection of CTE 'agg' already has a column named "
         "'__QUORVEL_ARBITRARY_REGION', a name the rewrite reserves for an output policy's term"},
    };
    for (const Case& c : cases) {
        // Only the body of agg varies. base and the main SELECT stay fixed, so each row meets the
        // conditions for a plan.
        const std::string sql = std::string("INSERT INTO region_report WITH base AS (SELECT * FROM orders), agg AS (") +
                                c.agg + ") SELECT region, total FROM agg";
        vsql::StatementPtr statement = parse_one(sql);
        Result<std::optional<InsertOutputState>> plan = rewrite_insert_output_policies(
            planner, source_of(*statement), outputs_of({"region", "total"}), planner.aggregate_registry,
            "region_report");
        // The refused rows must also get a plan: a clash with a hidden name is found when the
        // columns are appended, not during planning.
        ASSERT_TRUE(plan.ok() && plan.value()) << c.agg;
        // agg refers into the statement and is edited in place by the next call, so printing it
        // afterwards shows the added columns.
        vsql::Select& agg = cte_select_of(*statement, "agg");
        Result<void> done = rewrite_insert_select_output_policies(agg, *plan.value(), planner, planner.aggregate_registry);
        EXPECT_EQ(done.ok() ? vsql::to_sql(agg) : display_rewrite_error(done.error()), c.result) << c.agg;
    }
}

// The count conjunct is replaced by its bare hidden column, since that column already holds the
// result of the comparison. A call of arbitrary becomes its column, and a written column becomes
// the output's expression, so arbitrary(orders.region) = _OUTPUT_.region reads
// __quorvel_arbitrary_region = region. A missing required source turns the whole predicate into
// FALSE, whatever the terms are.
TEST(OutputPolicyPredicate, TermsReadFromTheirHiddenColumns) {
    struct Case {
        const char* constraint;
        bool required_source_missing;
        const char* predicate;  // or the error's display text
    };
    // An empty predicate marks a refusal. The two rows with IN differ only in a separate arbitrary
    // conjunct: with it, the call inside the list reads that conjunct's hidden column; without it,
    // there is no column to read and the policy is refused.
    const std::vector<Case> cases = {
        {kPolicy, false, "__quorvel_count_distinct_one AND __quorvel_arbitrary_region = region"},
        {kPolicy, true, "FALSE"},
        {"count(DISTINCT orders.customer_id) = 1 AND arbitrary(orders.region) = region_report.region", false,
         "__quorvel_count_distinct_one AND __quorvel_arbitrary_region = region"},
        {"count(DISTINCT orders.customer_id) = 1 AND (arbitrary(orders.region) = _OUTPUT_.region OR "
         "CASE WHEN arbitrary(orders.region) = 'a' THEN true END)",
         false,
         "__quorvel_count_distinct_one AND (__quorvel_arbitrary_region = region OR "
         "CASE WHEN __quorvel_arbitrary_region = 'a' THEN TRUE END)"},
        {"count(DISTINCT orders.customer_id) = 1 AND arbitrary(orders.region) = _OUTPUT_.region AND _OUTPUT_.region "
         "IN ('a', arbitrary(orders.region))",
         false,
         "__quorvel_count_distinct_one AND __quorvel_arbitrary_region = region AND region IN ('a', "
         "__quorvel_arbitrary_region)"},
        {"count(DISTINCT orders.customer_id) = 1 AND _OUTPUT_.region IN ('a', arbitrary(orders.region))", false, ""},
        // Terms the CTE does not carry: inside another call, or a count
        // comparison that is no conjunct of its own.
        {"count(DISTINCT orders.customer_id) = 1 AND coalesce(arbitrary(orders.region), '') = _OUTPUT_.region", false,
         ""},
        {"(count(DISTINCT orders.customer_id) = 1 OR arbitrary(orders.region) = 'x') AND _OUTPUT_.region = 'x'",
         false, ""},
        {"count(DISTINCT orders.customer_id) = 1 AND arbitrary(orders.region) = _OUTPUT_.nope", false,
         "_OUTPUT_.nope is not a projected output column"},
    };
    for (const Case& c : cases) {
        Planner planner = arbitrary_planner();
        const std::uint64_t id = add(planner, {c.constraint});
        vsql::StatementPtr statement = parse_one(kInsert);
        const ProjectionAliases outputs = outputs_of({"region", "total"});
        Result<std::optional<InsertOutputState>> plan = rewrite_insert_output_policies(
            planner, source_of(*statement), outputs, planner.aggregate_registry, "region_report");
        ASSERT_TRUE(plan.ok()) << c.constraint;
        // Having no plan is not a failure here. An empty state has no hidden columns, so a
        // constraint with aggregate terms must then be refused and not printed with its aggregates
        // still in place.
        const InsertOutputState state = plan.value() ? *plan.value() : InsertOutputState{};
        RewriteContext context = new_rewrite_context();
        // The context repeats the sink and the outputs given to planning, so both steps resolve
        // written columns against the same names.
        context.sink_table = "region_report";
        context.output_aliases = clone_projection_aliases(outputs);
        // The predicate belongs to the main SELECT, which reads only agg. orders is out of scope
        // there, which is why the terms have to arrive as columns of the CTE. The columns are not
        // appended in this test; the names recorded in the state are enough to build the
        // predicate.
        const vsql::Select& main = *source_of(*statement).body->as<vsql::Select>();
        Result<vsql::ExprPtr> predicate =
            output_policy_predicate(planner, id, planner.registry.compiled_policies[id]->record,
                                    c.required_source_missing, context, collect_scope_tables(main), state);
        const std::string text = predicate.ok() ? vsql::to_sql(*predicate.value()) : display_rewrite_error(predicate.error());
        // For refusals only the start of the message is compared, and it names policy 0 because
        // each row uses a new planner.
        if (std::string_view(c.predicate).empty()) {
            // Terms the CTE cannot carry refuse the statement.
            EXPECT_EQ(text.rfind("unsupported query form: output policy 0 has aggregate terms", 0), 0u) << text;
        } else {
            EXPECT_EQ(text, c.predicate) << c.constraint;
        }
    }
}

}  // namespace
}  // namespace quorvel
