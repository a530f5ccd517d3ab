// Deeply nested statements through the whole transform, on threads whose
// stacks range from 64 KiB to 8 MiB: the deepest statement a thread accepts
// is transformed there (every walk of the rewrite and the printer fits its
// stack), deeper ones are refused with "recursion limit exceeded", and an
// 8 MiB stack takes a thousand levels.
#include <gtest/gtest.h>

#include <cstddef>
#include <functional>
#include <string>
#include <utility>
#include <vector>

#include "../../thread_stack.h"
#include "planner/planner.h"
#include "planner/transform.h"
#include "registry/registration.h"

namespace quorvel {
namespace {

using testing_support::on_stack;

Planner policed_planner() {
    Planner planner = new_planner();
    for (const char* table : {"t0", "t1", "t2", "t3"}) {
        PolicyRecord record;
        record.sources = {table};
        record.constraint = std::string(table) + ".a > 0";
        record.on_fail = Resolution::remove();
        auto id = register_policy_spec(
            RegistrationTarget{planner.registry, planner.aggregate_registry, planner.catalog, planner.default_dialect},
            std::move(record));
        EXPECT_TRUE(id.ok()) << display_rewrite_error(id.error());
    }
    return planner;
}

// A statement: `head`, then each level's text before the inner one from the
// outermost in, `innermost`, each level's text after it from the innermost
// out, and `tail`.
struct Form {
    const char* name;
    const char* head;
    const char* innermost;
    const char* tail;
    std::pair<std::string, std::string> (*level)(const std::string& i, const std::string& t);
};

const Form kForms[] = {
    {"derived", "", "SELECT t0.a, t0.b FROM t0", "",
     [](const std::string& i, const std::string& t) {
         return std::pair{"SELECT s" + i + ".a, s" + i + ".b FROM (",
                          ") AS s" + i + " JOIN " + t + " ON " + t + ".a = s" + i + ".a"};
     }},
    {"in_subqueries", "", "SELECT t0.a FROM t0", "",
     [](const std::string&, const std::string& t) {
         return std::pair{"SELECT " + t + ".a FROM " + t + " WHERE " + t + ".a IN (", std::string(")")};
     }},
    {"derived_in_subqueries", "", "SELECT t0.a FROM t0", "",
     [](const std::string& i, const std::string& t) {
         return std::pair{"SELECT d" + i + ".a FROM (SELECT " + t + ".a FROM " + t + " WHERE " + t + ".a IN (",
                          ")) AS d" + i};
     }},
    {"plain_derived", "", "SELECT t0.a FROM t0", "",
     [](const std::string& i, const std::string&) {
         return std::pair{std::string("SELECT d") + i + ".a FROM (", ") AS d" + i};
     }},
    {"parentheses", "SELECT t0.a FROM t0 WHERE ", "1", "",
     [](const std::string&, const std::string&) { return std::pair{std::string("("), std::string(")")}; }},
    // query bodies: set operations nested to the left and to the right,
    // parenthesised queries, alone and inside a CTE, a derived table, an
    // EXISTS and an INSERT
    {"left_union_all", "", "SELECT t0.a FROM t0", "",
     [](const std::string&, const std::string& t) {
         return std::pair{std::string("("), " UNION ALL SELECT " + t + ".a FROM " + t + ")"};
     }},
    {"right_union_all", "", "SELECT t0.a FROM t0", "",
     [](const std::string&, const std::string& t) {
         return std::pair{"SELECT " + t + ".a FROM " + t + " UNION ALL (", std::string(")")};
     }},
    {"left_except_in_a_cte", "WITH c AS (", "SELECT t0.a FROM t0", ") SELECT c.a FROM c",
     [](const std::string&, const std::string& t) {
         return std::pair{std::string("("), " EXCEPT SELECT " + t + ".a FROM " + t + ")"};
     }},
    {"right_intersect_in_a_derived_table", "SELECT d.a FROM (", "SELECT t0.a FROM t0", ") AS d",
     [](const std::string&, const std::string& t) {
         return std::pair{"SELECT " + t + ".a FROM " + t + " INTERSECT (", std::string(")")};
     }},
    {"right_union_in_exists", "SELECT t1.a FROM t1 WHERE EXISTS (", "SELECT t0.a FROM t0", ")",
     [](const std::string&, const std::string& t) {
         return std::pair{"SELECT " + t + ".a FROM " + t + " UNION (", std::string(")")};
     }},
    {"parenthesised_query_in_an_insert", "INSERT INTO sink ", "SELECT t0.a FROM t0", "",
     [](const std::string&, const std::string&) { return std::pair{std::string("("), std::string(")")}; }},
};

std::string nested(const Form& form, int depth) {
    std::vector<std::string> before, after;
    for (int i = 0; i < depth; ++i) {
        auto [b, a] = form.level(std::to_string(i), "t" + std::to_string(i % 3 + 1));
        before.push_back(std::move(b));
        after.push_back(std::move(a));
    }
    std::string sql = form.head;
    for (auto it = before.rbegin(); it != before.rend(); ++it) sql += *it;
    sql += form.innermost;
    for (const std::string& a : after) sql += a;
    return sql + form.tail;
}

// Whether the statement transforms; a refusal must be the parser's.
bool transforms(const Planner& planner, const std::string& sql) {
    auto result = run_transform_registered(planner, sql, TransformOptions{});
    if (result) return true;
    EXPECT_EQ(display_rewrite_error(result.error()), "SQL parse error: sql parser error: recursion limit exceeded");
    return false;
}

TEST(Nesting, EachThreadStackTransformsWhatItAcceptsAndRefusesTheRest) {
    const Planner planner = policed_planner();
    for (std::size_t kib : {64, 256, 1024, 8192}) {
        for (const Form& form : kForms) {
            SCOPED_TRACE(std::string(form.name) + " on " + std::to_string(kib) + " KiB");
            int deepest = -1;
            on_stack(kib * 1024, [&] {
                int low = -1, high = 3000;  // low transforms (or is -1), high is refused
                while (low + 1 < high) {
                    const int mid = (low + high) / 2;
                    (transforms(planner, nested(form, mid)) ? low : high) = mid;
                }
                deepest = low;
                EXPECT_FALSE(transforms(planner, nested(form, 30000)));
            });
            if (kib >= 256) {
                EXPECT_GE(deepest, 0);
            }
#if !defined(__SANITIZE_ADDRESS__)  // whose frames are several times larger
            if (kib >= 1024) {
                EXPECT_GE(deepest, 100);
            }
            if (kib >= 8192) {
                EXPECT_GE(deepest, 1000);
            }
#endif
        }
    }
}

}  // namespace
}  // namespace quorvel
