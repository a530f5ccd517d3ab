/*
 * Checks how the constraint of a policy becomes predicate SQL for a given scope. Qualifiers turn
 * into the names the scope's FROM gives its tables, _OUTPUT_ and sink references turn into
 * projected or written expressions, and references that cannot be mapped come back as errors. Some
 * tests ask for one read of a source table, others for a whole SELECT scope. Both paths take a
 * handle on a planner, whose registry may hold constraints parsed earlier; the last test shows
 * when those replace the text and how parses are counted. Predicates and errors alike are compared
 * as text.
 */
#include "rewriter/predicates/policy_predicates.h"

#include <gtest/gtest.h>

#include <optional>
#include <string>
#include <vector>

#include "catalog/scope_analysis.h"
#include "planner/planner.h"
#include "policy/policy.h"
#include "registry/registration.h"
#include "rewriter/predicates/projection_aliases.h"
#include "rewriter/scope/rewrite_context.h"
#include "sql/statement_analysis.h"
#include "sql_test_support.h"
#include "vsql/printer.h"

namespace quorvel {
namespace {

using testing::first_select;
using testing::parse_expr;
using testing::parse_one;

// Fills in a record by hand, without registering it. The sink and its alias are left for the test
// to set, so a plain call gives a policy that has only sources.
PolicyRecord policy(std::vector<std::string> sources, std::string constraint, NameMap aliases = {}) {
    PolicyRecord r;
    r.sources = std::move(sources);
    r.constraint = std::move(constraint);
    r.source_aliases = std::move(aliases);
    return r;
}

// Folds success and failure into one string so that a table row can expect either; the prefix
// keeps an error from being taken for a predicate.
std::string text_of(Result<vsql::ExprPtr> r) {
    return r ? vsql::to_sql(*r.value()) : "error: " + display_rewrite_error(r.error());
}

// The predicate of the policy for the scope of `select`, as the ON FAIL
// planning asks for it.
std::string insert_predicate(const PolicyRecord& record, const char* select, RewriteContext context,
                             bool required_source_missing = false) {
    // This planner has no compiled policies, so id 0 in the handle below matches no slot and the
    // constraint text is parsed. The null in the handle means that no statistics are kept.
    const Planner planner = new_planner();
    auto statement = parse_one(select);
    const SelectScope scope = analyze_select_scope_default(first_select(*statement));
    // Aliases the caller has set are kept. Otherwise they come from the SELECT itself, which is
    // how _OUTPUT_.total can become sum(o.amount) without any setup in the row.
    if (context.output_aliases.empty()) {
        context.output_aliases = collect_projection_aliases(first_select(*statement), planner.catalog);
    }
    // Whether the scope aggregates comes from its analysis, not from the caller, and it decides if
    // aggregate calls stay in the predicate. The last flag tells the builder whether the policy
    // has a sink.
    const PolicyPredicateRequest request{record.sources, record.constraint, record.sink_alias, record.source_aliases,
                                         required_source_missing, scope.is_aggregation, record.sink.has_value()};
    return text_of(build_insert_policy_predicate(request, context, scope.tables, PolicyHandle{planner, 0, nullptr}));
}

TEST(RewriterPolicyPredicates, ScopePredicateTexts) {
    // With no compiled policy and no output aliases, each row depends on its text alone, and
    // _OUTPUT_.total has nothing to resolve to.
    const Planner planner = new_planner();
    const RewriteContext context = new_rewrite_context();
    struct Row {
        PolicyRecord record;
        // The name the read gives the table, as SQL text, so a quoted alias brings its quotes
        // along. Without a value the table's own name is the qualifier.
        std::optional<std::string> alias;
        const char* predicate;
    };
    // Predicates here apply to single rows, so sum(orders.amount) > 0 shrinks to o.amount > 0: the
    // sum over one row is its value. A median is not reduced. Alone it becomes a scalar subquery
    // that reads all of orders; in a parenthesized conjunction with orders.region it is refused.
    const std::vector<Row> rows = {
        {policy({"orders"}, "orders.amount > 0"), "o", "o.amount > 0"},
        {policy({"orders"}, "sum(orders.amount) > 0"), "o", "o.amount > 0"},
        {policy({"orders"}, "x.amount > 0", {{"x", "orders"}}), "o", "o.amount > 0"},
        {policy({"orders"}, "orders.amount > 0"), std::nullopt, "orders.amount > 0"},
        {policy({"orders"}, "orders.amount > 0"), "\"Select\"", "\"Select\".amount > 0"},
        {policy({"orders"}, "median(orders.amount) > 5"), "o", "(SELECT median(orders.amount) > 5 FROM orders)"},
        // No bound predicates in a row-level place.
        {policy({"orders"}, "orders.status = 'ok'"), "o", "o.status = 'ok'"},
        {policy({"orders"}, "(median(orders.amount) > 5 AND orders.region = 'EU')"), "o",
         "error: unsupported query form: non-distributive policy aggregate(s) require Partial-Push: "
         "median(o.amount)"},
        {policy({"orders"}, "_OUTPUT_.total > 1"), "o",
         "error: _OUTPUT_.total is not a projected output column"},
        // A subquery's own references stay; an outer reference to the
        // policy's table reads the scope's name for it; any other outer
        // reference would stay unmapped and is refused, and so is one that
        // the subquery's own relation of the scope's name would capture.
        {policy({"orders"}, "orders.amount < (SELECT max(t.x) FROM limits t WHERE t.k IN (SELECT u.k FROM u))"), "o",
         "o.amount < (SELECT max(t.x) FROM limits AS t WHERE t.k IN (SELECT u.k FROM u))"},
        {policy({"orders"}, "(SELECT max(x.v) FROM x) > 1 AND orders.id > 0"), "o",
         "(SELECT max(x.v) FROM x) > 1 AND o.id > 0"},
        {policy({"orders"}, "EXISTS (SELECT 1 FROM t WHERE t.id = orders.id)"), "o",
         "EXISTS (SELECT 1 FROM t WHERE t.id = o.id)"},
        {policy({"orders"}, "EXISTS (SELECT 1 FROM t WHERE t.id = orders.id)"), std::nullopt,
         "EXISTS (SELECT 1 FROM t WHERE t.id = orders.id)"},
        {policy({"orders"}, "orders.k IN (SELECT t.k FROM t WHERE EXISTS (SELECT 1 FROM u WHERE u.id = ORDERS.id))"),
         "o", "o.k IN (SELECT t.k FROM t WHERE EXISTS (SELECT 1 FROM u WHERE u.id = o.id))"},
        // The subquery reads orders itself: orders.id is its own column.
        {policy({"orders"}, "EXISTS (SELECT 1 FROM orders WHERE orders.id > 1)"), "o",
         "EXISTS (SELECT 1 FROM orders WHERE orders.id > 1)"},
        {policy({"orders"}, "EXISTS (SELECT 1 FROM t AS o WHERE o.id = orders.id)"), "o",
         "error: unsupported query form: policy column 'orders.id' inside a subquery of the constraint would read "
         "the subquery's own relation of the same name"},
        {policy({"orders"}, "EXISTS (SELECT 1 FROM t WHERE t.id = x.id)", {{"x", "orders"}}), "o",
         "error: unsupported query form: policy column 'x.id' inside a subquery of the constraint is not "
         "supported yet"},
        {policy({"orders"}, "orders.a IN (SELECT s.a FROM s WHERE s.b = _OUTPUT_.b)"), "o",
         "error: unsupported query form: policy column '_OUTPUT_.b' inside a subquery of the constraint is not "
         "supported yet"},
    };
    // Every row is built for a read of orders, so only the constraint, the source aliases and the
    // name of the read vary.
    for (const Row& row : rows) {
        EXPECT_EQ(text_of(build_scope_policy_predicate(row.record, PolicyHandle{planner, 0, nullptr}, "orders",
                                                       row.alias, context)),
                  row.predicate)
            << row.record.constraint;
    }
}

TEST(RewriterPolicyPredicates, InsertPredicateTexts) {
    const RewriteContext none = new_rewrite_context();
    struct Row {
        PolicyRecord record;
        const char* select;
        const char* predicate;
    };
    // The FROM clause decides how often a constraint is written. With one source, orders o1,
    // orders o2 gives one copy for each read, joined with AND, and every reference in a copy uses
    // that read's name. With two sources there is a single copy, orders.cust = customers.id
    // becoming o.cust = c.id, so a second read of orders would leave the qualifier undecided.
    // Source names match whatever their case, quotes or leading blank.
    const std::vector<Row> rows = {
        {policy({"orders"}, "orders.amount > 0"), "SELECT o.id FROM orders o", "o.amount > 0"},
        // Every occurrence gets its predicate, however the source is written.
        {policy({"orders"}, "orders.amount > 0"), "SELECT 1 FROM orders o1, orders o2",
         "o1.amount > 0 AND o2.amount > 0"},
        {policy({"\"orders\""}, "orders.amount > 0"), "SELECT 1 FROM orders o1, orders o2",
         "o1.amount > 0 AND o2.amount > 0"},
        {policy({" Orders"}, "Orders.amount > 0 AND orders.id <> 1"), "SELECT 1 FROM orders o1 JOIN orders o2 ON true",
         "o1.amount > 0 AND o1.id <> 1 AND o2.amount > 0 AND o2.id <> 1"},
        {policy({"orders"}, "orders.amount > 0"), "SELECT id FROM orders", "orders.amount > 0"},
        // An alias is one name, whatever it holds.
        {policy({"orders"}, "orders.amount > 0"), "SELECT 1 FROM orders AS \"my.o\"", "\"my.o\".amount > 0"},
        {policy({"orders"}, "orders.amount > 0"), "SELECT 1 FROM orders AS \"select\", orders AS \"a b\"",
         "\"select\".amount > 0 AND \"a b\".amount > 0"},
        // An unaliased read counts under the table's name, quoted or not.
        {policy({"orders"}, "orders.amount > 0"), "SELECT 1 FROM orders, orders o",
         "orders.amount > 0 AND o.amount > 0"},
        {policy({"orders"}, "orders.amount > 0"), "SELECT 1 FROM \"Orders\" JOIN orders AS \"O\" ON true",
         "\"Orders\".amount > 0 AND \"O\".amount > 0"},
        {policy({"orders"}, "orders.amount > 0"), "SELECT 1 FROM orders \"o\", orders",
         "\"o\".amount > 0 AND orders.amount > 0"},
        // A derived table's names are not in scope here.
        {policy({"orders"}, "orders.amount > 0"), "SELECT 1 FROM orders, (SELECT * FROM orders o) o",
         "orders.amount > 0"},
        {policy({"orders", "customers"}, "orders.cust = customers.id"),
         "SELECT 1 FROM orders o JOIN customers c ON o.cust = c.id", "o.cust = c.id"},
        {policy({"orders", "customers"}, "orders.cust = customers.id"),
         "SELECT 1 FROM \"Orders\" JOIN customers AS \"C\" ON true", "\"Orders\".cust = \"C\".id"},
        // One qualifier cannot stand for two reads of a source.
        {policy({"orders", "customers"}, "orders.cust = customers.id"),
         "SELECT 1 FROM orders o1 JOIN customers c ON o1.cust = c.id, orders o2",
         "error: unsupported query form: a policy over several tables whose table 'orders' is read more than "
         "once in one scope is not supported yet"},
        // An aggregating scope keeps the aggregate calls.
        {policy({"orders"}, "_OUTPUT_.total > 100"),
         "SELECT o.region, sum(o.amount) AS total FROM orders o GROUP BY o.region", "sum(o.amount) > 100"},
        {policy({"orders"}, "median(orders.amount) > 5"), "SELECT o.region FROM orders o GROUP BY o.region",
         "median(o.amount) > 5"},
        {policy({"orders"}, "_OUTPUT_.total > 100"), "SELECT o.id FROM orders o",
         "error: _OUTPUT_.total is not a projected output column"},
        {policy({"orders"}, "_OUTPUT_.id > 100"), "SELECT a.id, b.id FROM orders a, orders b",
         "error: unsupported query form: ambiguous _OUTPUT_ column 'id': multiple projected expressions share "
         "this output name"},
    };
    // A fresh context for each row keeps the output names of one SELECT from resolving references
    // in the next.
    for (const Row& row : rows) {
        EXPECT_EQ(insert_predicate(row.record, row.select, new_rewrite_context()), row.predicate) << row.select;
    }
    // A missing required source makes every row fail, even for a text that
    // does not parse.
    EXPECT_EQ(insert_predicate(policy({"orders"}, "((("), "SELECT 1 FROM t", new_rewrite_context(), true), "FALSE");
}

TEST(RewriterPolicyPredicates, SinkReferencesWhileWritingATable) {
    // The written value is registered before the helper runs, so the helper does not collect
    // aliases itself. Both s.total, through the sink alias, and _OUTPUT_.total read o.amount * 2,
    // while orders.amount belongs to the source and only changes its qualifier to o.
    RewriteContext context = new_rewrite_context();
    context.sink_table = "archive";
    resolve_output_alias(context.output_aliases, "total", parse_expr("o.amount * 2"));
    PolicyRecord record = policy({"orders"}, "s.total < 100 AND _OUTPUT_.total > 0 AND orders.amount > 1");
    record.sink = "archive";
    record.sink_alias = "s";
    EXPECT_EQ(insert_predicate(record, "SELECT o.amount * 2 AS total FROM orders o", std::move(context)),
              "(o.amount * 2) < 100 AND (o.amount * 2) > 0 AND o.amount > 1");
    // A written value keeps its grouping where the column stood: y + 2 under
    // `% 3` is (y + 2) % 3, NOT a under `= false` is (NOT a) = false; a
    // column, literal or call stands as it is.
    struct Grouped {
        // The expression written into total. It is registered as the alias and also projected by
        // the SELECT, so both agree.
        const char* value;
        const char* constraint;
        const char* predicate;
    };
    for (const Grouped& row : std::initializer_list<Grouped>{
             {"o.y + 2", "_OUTPUT_.total % 3 <> 0", "(o.y + 2) % 3 <> 0"},
             {"NOT o.flag", "_OUTPUT_.total = false", "(NOT o.flag) = FALSE"},
             {"o.a OR o.b", "_OUTPUT_.total AND o.c", "(o.a OR o.b) AND o.c"},
             {"o.y", "_OUTPUT_.total % 3 <> 0", "o.y % 3 <> 0"},
             {"abs(o.y)", "-_OUTPUT_.total < 0", "-abs(o.y) < 0"},
             {"7", "_OUTPUT_.total * 2 > 1", "7 * 2 > 1"},
         }) {
        // The context cannot be shared between rows: a second, different value for total would
        // make the name ambiguous, and the call below moves the context away.
        RewriteContext grouped = new_rewrite_context();
        grouped.sink_table = "archive";
        resolve_output_alias(grouped.output_aliases, "total", parse_expr(row.value));
        PolicyRecord sinked = policy({"orders"}, row.constraint);
        sinked.sink = "archive";
        EXPECT_EQ(insert_predicate(sinked, (std::string("SELECT ") + row.value + " AS total FROM orders o").c_str(),
                                   std::move(grouped)),
                  row.predicate)
            << row.value;
    }
    // A policy without a sink reads the written table where it is read,
    // never the values written into it.
    RewriteContext writing = new_rewrite_context();
    writing.sink_table = "orders";
    // If the written value were used, the predicate would be 1000 > 1 and hold for every row. The
    // expected o.amount > 1 still tests the row that is read.
    resolve_output_alias(writing.output_aliases, "amount", parse_expr("1000"));
    EXPECT_EQ(insert_predicate(policy({"orders"}, "orders.amount > 1"), "SELECT 1000 AS amount FROM orders o",
                               std::move(writing)),
              "o.amount > 1");
}

TEST(RewriterPolicyPredicates, SinkReferencesNoWrittenValueStandsForAreRefused) {
    // An INSERT's scope: a sink reference that no written value maps is
    // refused; one the target's name makes to a source is the source's.
    const auto insert_vsql = parse_one("INSERT INTO archive (total) SELECT 1");
    struct Row {
        const char* constraint;
        // A further name for the sink. Without it, a constraint can refer to the sink by its table
        // name or through _OUTPUT_.
        std::optional<std::string> alias;
        std::vector<std::string> sources;
        const char* predicate;
    };
    // The only written value is total, so archive.total becomes (o.amount * 2) and archive.n is
    // refused. Giving the sink the alias s does not free the name archive: it still means the sink
    // until archive is also listed as a source. Then s.total is the written value and
    // archive.amount is a source column, left as it stands.
    const std::vector<Row> rows = {
        {"archive.total < 100", std::nullopt, {"orders"}, "(o.amount * 2) < 100"},
        {"archive.n < 100", std::nullopt, {"orders"}, "error: archive.n is not a projected output column"},
        {"s.n < 100 AND orders.amount > 1", "s", {"orders"}, "error: s.n is not a projected output column"},
        {"s.total < 100 AND archive.n < 1", "s", {"orders"}, "error: archive.n is not a projected output column"},
        // the written table is a source the sink alias sets apart
        {"s.total < 100 AND archive.amount > 1", "s", {"orders", "archive"},
         "(o.amount * 2) < 100 AND archive.amount > 1"},
    };
    for (const Row& row : rows) {
        RewriteContext context = new_rewrite_context();
        context.sink_table = "archive";
        // Tells the builder that the scope belongs to an INSERT. The pointer is borrowed, so
        // insert_vsql has to outlive every context made in this loop.
        context.insert_source = insert_vsql->as<vsql::Insert>()->source.get();
        resolve_output_alias(context.output_aliases, "total", parse_expr("o.amount * 2"));
        PolicyRecord record = policy(row.sources, row.constraint);
        record.sink = "archive";
        record.sink_alias = row.alias;
        EXPECT_EQ(insert_predicate(record, "SELECT o.amount * 2 AS total FROM orders o", std::move(context)),
                  row.predicate)
            << row.constraint;
    }
    // An UPDATE's target is in scope: its unwritten columns read the row.
    RewriteContext update = new_rewrite_context();
    update.sink_table = "archive";
    resolve_output_alias(update.output_aliases, "total", parse_expr("5"));
    // The same constraint is refused above for an INSERT. Here insert_source is left unset, so n,
    // which has no written value, stays a column of archive instead of becoming an error.
    PolicyRecord record = policy({"orders"}, "archive.n < 100");
    record.sink = "archive";
    EXPECT_EQ(insert_predicate(record, "SELECT 5 AS total FROM orders o", std::move(update)), "archive.n < 100");
}

TEST(RewriterPolicyPredicates, BoundPredicates) {
    // No policy is registered, so the bounds are worked out from the constraint text of each row.
    const Planner planner = new_planner();
    const PolicyHandle handle{planner, 0, nullptr};
    struct Row {
        const char* constraint;
        const char* bounds;  // empty: none
    };
    // A comparison between a source column and a literal turns into three conditions on a group:
    // one distinct value, and a minimum and maximum that both satisfy the comparison. For amounts
    // 7 and 7 with > 5, the count is 1 and both ends pass; for 4 and 7 the count is 2 and the
    // group fails. A literal on the left is swapped over, 5 < orders.amount becoming a test with >
    // 5, so that the aggregate stands first. The column keeps its spelling.
    const std::vector<Row> rows = {
        {"orders.status = 'ok'",
         "count(DISTINCT orders.status) = 1 AND min(orders.status) = 'ok' AND max(orders.status) = 'ok'"},
        {"5 < orders.amount",
         "count(DISTINCT orders.amount) = 1 AND min(orders.amount) > 5 AND max(orders.amount) > 5"},
        {"orders.amount > 5",
         "count(DISTINCT orders.amount) = 1 AND min(orders.amount) > 5 AND max(orders.amount) > 5"},
        {"ORDERS.\"Amount\" <= 5",
         "count(DISTINCT ORDERS.\"Amount\") = 1 AND min(ORDERS.\"Amount\") <= 5 AND max(ORDERS.\"Amount\") <= 5"},
        {"a.x = b.y", ""},
        {"(orders.amount > 5)", ""},
        {"sum(orders.amount) > 5", ""},
        {"dim.x = 1", ""},
        {"(((", ""},
    };
    for (const Row& row : rows) {
        // No bounds is a null result, not an error, and prints as an empty string here. That
        // covers a comparison of two columns, an outer pair of parentheses, an aggregate call, a
        // table outside the given sources and text that does not parse.
        vsql::ExprPtr bounds = build_aggregate_bound_predicates(row.constraint, {"orders", "a", "b"}, handle);
        EXPECT_EQ(bounds ? vsql::to_sql(*bounds) : "", row.bounds) << row.constraint;
    }
}

// A registered constraint under each name a read gives its table: one
// whose columns are all written under the table's plain name is left as it
// stands where the read uses that name, and every other spelling of the
// qualifier is written under the read's name.
TEST(RewriterPolicyPredicates, RegisteredConstraintUnderTheReadsName) {
    struct Row {
        const char* constraint;
        const char* alias;
        const char* predicate;
    };
    // A bare amount comes out qualified even when the read uses the table's plain name, while
    // orders.id next to it needs no change. Upper-case and quoted qualifiers are brought to that
    // same plain form.
    const std::vector<Row> rows = {
        {"orders.amount > 10", "orders", "orders.amount > 10"},
        {"orders.amount > 10", "o", "o.amount > 10"},
        {"amount > 10 AND orders.id IS NOT NULL", "orders", "orders.amount > 10 AND orders.id IS NOT NULL"},
        {"ORDERS.amount > 10", "orders", "orders.amount > 10"},
        {"\"orders\".amount > 10", "orders", "orders.amount > 10"},
    };
    const RewriteContext context = new_rewrite_context();
    for (const Row& row : rows) {
        // A planner for each row keeps its registry down to the one policy under test.
        Planner planner = new_planner();
        // Registering the policy, unlike the hand-built records above, gives the handle a compiled
        // entry to work from, and the record used below is the one the registry stores.
        auto id = register_policy_spec(
            RegistrationTarget{planner.registry, planner.aggregate_registry, planner.catalog, planner.default_dialect},
            policy({"orders"}, row.constraint));
        // Stops the test on a failed registration, because the id is used as an index on the next
        // line.
        ASSERT_TRUE(id.ok()) << display_rewrite_error(id.error());
        const CompiledPolicy& compiled = *planner.registry.compiled_policies[id.value()];
        // Carries the registered id, so that the builder can find the compiled entry that belongs
        // to this record.
        const PolicyHandle handle{planner, id.value(), nullptr};
        EXPECT_EQ(text_of(build_scope_policy_predicate(compiled.record, handle, "orders", row.alias, context)),
                  row.predicate)
            << row.constraint << " under " << row.alias;
    }
}

TEST(RewriterPolicyPredicates, CachedFormsAndCountedParses) {
    Planner planner = new_planner();
    // Filled in by hand so that the two cached forms differ: the parsed constraint keeps the sum,
    // the per-row form has it reduced to the plain column. Being the first entry, it gets id 0.
    auto compiled = std::make_shared<CompiledPolicy>();
    compiled->record = policy({"orders"}, "sum(orders.amount) > 10");
    compiled->parsed_constraint = parse_expr("sum(orders.amount) > 10");
    compiled->per_row_constraint = parse_expr("orders.amount > 10");
    planner.registry.compiled_policies.push_back(compiled);
    const RewriteContext context = new_rewrite_context();

    // Passing the planner's statistics makes each parse count, which the zero below depends on.
    const PolicyHandle cached{planner, 0, &planner.stats};
    // The text argument would give a column named ignored if it were parsed, so these results can
    // only come from the cached trees. The first call returns the per-row form, the second the
    // constraint as written.
    EXPECT_EQ(text_of(policy_rewrite_constraint(cached, "ignored")), "orders.amount > 10");
    EXPECT_EQ(text_of(policy_constraint_expr(cached, "ignored")), "sum(orders.amount) > 10");
    EXPECT_EQ(text_of(build_scope_policy_predicate(compiled->record, cached, "orders", "o", context)), "o.amount > 10");
    // Three requests were answered from the compiled policy, so nothing has been parsed yet.
    EXPECT_EQ(copy_rewrite_stats(planner.stats).policy_constraints_parsed_during_rewrite, 0u);

    // An id beyond the slots, or an inactive policy: the text is parsed and
    // counted, also when it does not parse.
    const PolicyHandle unknown{planner, 7, &planner.stats};
    EXPECT_EQ(text_of(policy_constraint_expr(unknown, "orders.amount > 1")), "orders.amount > 1");
    EXPECT_FALSE(policy_constraint_expr(unknown, "(((").ok());
    // A changed copy takes over the slot, while the entry held by compiled stays active and
    // unmodified.
    auto deleted = std::make_shared<CompiledPolicy>(clone_compiled_policy(*compiled));
    deleted->active = false;
    planner.registry.compiled_policies[0] = deleted;
    // The handle was made before the slot was replaced, yet it must see the inactive policy. The
    // new text differs from the cached form, > 2 against > 10, which shows which one was used.
    EXPECT_EQ(text_of(policy_rewrite_constraint(cached, "orders.amount > 2")), "orders.amount > 2");
    // Two parses for the unknown id, one of them failed, and one for the inactive policy: 2 + 1 =
    // 3.
    EXPECT_EQ(copy_rewrite_stats(planner.stats).policy_constraints_parsed_during_rewrite, 3u);
}

}  // namespace
}  // namespace quorvel
