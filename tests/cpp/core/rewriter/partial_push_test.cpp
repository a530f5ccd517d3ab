// The partial-push strategy through the transform pipeline: the forms it
// prints for scans, groups and limited groups, the null-safe key join per
// dialect, the ORDER BY repeated over output names, the query's own WITH list
// first, and every shape it refuses rather than leave a policy unapplied.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "planner/planner.h"
#include "planner/transform.h"
#include "registry/registration.h"
#include "rewriter/partial_push.h"
#include "sql/parsing.h"
#include "vsql/printer.h"

namespace quorvel {
namespace {

void add_policy(Planner& planner, std::vector<std::string> sources, std::string constraint,
                Resolution on_fail = Resolution::remove()) {
    PolicyRecord record;
    record.sources = std::move(sources);
    record.constraint = std::move(constraint);
    record.on_fail = std::move(on_fail);
    auto id = register_policy_spec(
        RegistrationTarget{planner.registry, planner.aggregate_registry, planner.catalog, planner.default_dialect},
        std::move(record));
    ASSERT_TRUE(id.ok()) << display_rewrite_error(id.error());
}

// One non-distributive policy on sales: the strategy takes it unasked.
Planner median_planner() {
    Planner planner = new_planner();
    add_policy(planner, {"sales"}, "median(sales.amount) > 10");
    return planner;
}

struct Outcome {
    std::string text;  // the output, or the error's display text
    std::string kind;  // "" on success
};

Outcome run(const Planner& planner, std::string_view sql, bool use_partial_push = false,
            std::optional<SqlDialect> dialect = std::nullopt) {
    TransformOptions options;
    options.use_partial_push = use_partial_push;
    options.dialect = dialect;
    auto result = run_transform_registered(planner, sql, std::move(options));
    if (result) return {result.value(), ""};
    return {display_rewrite_error(result.error()), std::string(error_kind_text(result.error()))};
}

struct Case {
    const char* sql;
    const char* expected;  // the rewrite, or the refusal's display text
};

void expect_cases(const Planner& planner, const std::vector<Case>& cases, bool use_partial_push = false,
                  std::optional<SqlDialect> dialect = std::nullopt) {
    for (const Case& c : cases) {
        const Outcome outcome = run(planner, c.sql, use_partial_push, dialect);
        EXPECT_EQ(outcome.text, c.expected) << c.sql;
    }
}

TEST(PartialPush, GroupsAreJoinedToTheirPolicyEvaluationNullSafely) {
    expect_cases(median_planner(), {
        {"SELECT region, median(amount) FROM sales GROUP BY region",
         "WITH base_query AS (SELECT region, median(amount) AS median_amount FROM sales GROUP BY region), "
         "policy_eval AS (SELECT region AS region FROM sales GROUP BY region HAVING median(sales.amount) > 10) "
         "SELECT base_query.* FROM base_query JOIN policy_eval "
         "ON base_query.region IS NOT DISTINCT FROM policy_eval.region"},
    });
}

}  // namespace
}  // namespace quorvel
