// UI policies in SELECT and INSERT scopes and every ON FAIL action on an
// UPDATE, through the whole transform: the SQL that comes back, the follow-up
// UPDATE of the edited-rows form, and the refusals.
#include <gtest/gtest.h>

#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "base/errors.h"
#include "catalog/catalog_snapshot.h"
#include "planner/planner.h"
#include "planner/scope_policy_lookup.h"
#include "planner/transform.h"
#include "registry/deletion.h"
#include "registry/registration.h"
#include "rewriter/actions/resolution.h"
#include "rewriter/scope/rewrite_context.h"
#include "rewriter/actions/ui_resolution.h"
#include "sql/statement_analysis.h"
#include "sql_test_support.h"
#include "vsql/printer.h"

namespace quorvel {
namespace {

// Rows build these positionally: `sink` and `description` come last and default to nullopt, so a
// row that needs neither can stop after `on_fail`. `ui_planner_with` copies the fields into a
// PolicyRecord and sends `on_fail` through `parse_resolution`.
struct PolicyCase {
    std::vector<std::string> sources;
    std::string constraint;
    std::string on_fail;
    // Matched to the statement's target without regard to case, yet refusals print it as
    // registered: sink `Archive` accepts target `archive`, and against `backup` the message says
    // `Archive`.
    std::optional<std::string> sink = std::nullopt;
    // Left unset, it reaches the UI call as the empty literal ''.
    std::optional<std::string> description = std::nullopt;
};

// With `with_unique` false the snapshot has no identity columns, which lets a test supply its own
// list or provoke the refusal that asks for them.
CatalogSnapshot orders_catalog(bool with_unique = true) {
    CatalogSnapshot snapshot;
    CatalogTableInfo orders;
    // An assigned column does not have to come from this list for the printing tests, but `id` and
    // `code` do double duty: they are the columns the tests register as unique.
    orders.columns = {"id", "code", "price", "note", "amount", "region"};
    snapshot.tables.insert_or_assign("orders", orders);
    // Extra tables to serve as INSERT targets, as a second relation in UPDATE ... FROM, and as
    // sinks that may or may not match.
    for (const char* other : {"archive", "backup"}) {
        CatalogTableInfo table;
        table.columns = {"id"};
        snapshot.tables.insert_or_assign(other, table);
    }
    if (with_unique) {
        // This pair makes `id` the row identity of `orders`. It is why UPDATE calls pass
        // `orders.id` even when the statement assigns only `price`, and why follow-ups match on
        // `orders.id = staged.id`.
        snapshot.unique_columns = {{"orders", "id"}};
    }
    return snapshot;
}

// Policies are registered in vector order on a fresh planner, so a single policy has id 0, which
// `ColumnsNeedAnActivePolicy` relies on. Omitting `catalog` gives the `orders` snapshot; passing
// nullopt explicitly leaves the planner without one.
Planner ui_planner_with(const std::vector<PolicyCase>& policies, std::optional<CatalogSnapshot> catalog = orders_catalog()) {
    Planner planner = new_planner();
    // Synced before the loop because registration is handed `planner.catalog` and should see the
    // tables. The parameter is taken by value, so moving out of it leaves the caller's snapshot
    // intact.
    if (catalog) sync_catalog_snapshot(planner, std::move(*catalog));
    for (const PolicyCase& p : policies) {
        PolicyRecord record;
        record.sources = p.sources;
        record.constraint = p.constraint;
        record.on_fail = parse_resolution(p.on_fail).value();
        record.sink = p.sink;
        record.description = p.description;
        // A failed registration is reported but does not stop the helper, so a later mismatch in
        // the same test may only be a consequence of it. The error text is built only on failure,
        // when `id` does hold an error.
        auto id = register_policy_spec(RegistrationTarget{planner.registry, planner.aggregate_registry,
                                                          planner.catalog, planner.default_dialect},
                                       std::move(record));
        EXPECT_TRUE(id.ok()) << display_rewrite_error(id.error());
    }
    return planner;
}

// Folds success and refusal into one string, so a table row can compare either with a single
// EXPECT_EQ. Refusals start with `error: `, which the callers use to tell the two apart.
std::string run(const Planner& planner, std::string_view sql, TransformOptions options = {}) {
    auto result = run_transform_registered(planner, sql, std::move(options));
    if (result) return result.value();
    // Checked on the way out, so a row expecting a refusal also fails when the message is right
    // but the error is of another kind.
    EXPECT_EQ(error_kind_text(result.error()), "unsupported_statement") << sql;
    return "error: " + display_rewrite_error(result.error());
}

// The default mode suits SELECT and INSERT rows, which get `address_violating_rows` under it. On
// an UPDATE the same default gives `quorvel_ui_approve`, and EditedRows has to be asked for.
TransformOptions options(std::optional<std::string> endpoint, UiUpdateMode mode = UiUpdateMode::ApprovalOnly) {
    TransformOptions o;
    o.ui_stream_endpoint = std::move(endpoint);
    o.ui_update_mode = mode;
    return o;
}

// Has no sink, so it works for plain SELECTs but is refused on INSERT ... SELECT. The constraint
// names the table, not an alias: for `FROM orders o` the condition becomes `o.amount <= 1000`
// while the text passed to the UI call stays `orders.amount <= 1000`.
const PolicyCase amount_ui{{"orders"}, "orders.amount <= 1000", "UI"};

// The call sits in the ELSE of a CASE, so it is reached for rows whose condition is false or NULL;
// passing rows yield TRUE. Its leading values pair by position with the JSON list of names: in the
// first row `o.amount, o.id, o.amount` goes with `orders.amount, id, amt`. The constraint,
// description, name list and endpoint follow.
TEST(UiResolution, SelectScopes) {
    struct Row {
        std::vector<PolicyCase> policies;
        const char* sql;
        // Printed as the last argument of the call; nullopt gives ''.
        std::optional<std::string> endpoint;
        const char* expected;
    };
    const std::vector<Row> rows = {
        // The policy's column, then the output columns; the values of an
        // aliased item are its expression.
        {{amount_ui}, "SELECT o.id, o.amount AS amt FROM orders o", std::nullopt,
         "SELECT o.id, o.amount AS amt FROM orders AS o WHERE CASE WHEN o.amount <= 1000 THEN TRUE ELSE "
         "address_violating_rows(o.amount, o.id, o.amount, 'orders.amount <= 1000', '', "
         "'[\"orders.amount\",\"id\",\"amt\"]', '') END"},
        // An existing OR stays together; a computed item gets a name; the
        // texts are string literals with their quotes doubled.
        {{{{"orders"}, "orders.region <> 'x'", "UI", std::nullopt, "it's"}},
         "SELECT price * 2, region FROM orders WHERE id = 1 OR id = 2", "/tmp/o'k",
         "SELECT price * 2 AS \"price_*_2\", region FROM orders WHERE (id = 1 OR id = 2) AND CASE WHEN "
         "orders.region <> 'x' THEN TRUE ELSE address_violating_rows(orders.region, price * 2, region, "
         "'orders.region <> ''x''', 'it''s', '[\"orders.region\",\"price_*_2\",\"region\"]', '/tmp/o''k') END"},
        // An alias spelled like a source column is not passed twice.
        {{amount_ui}, "SELECT amount AS \"orders.amount\", id FROM orders", std::nullopt,
         "SELECT amount AS \"orders.amount\", id FROM orders WHERE CASE WHEN orders.amount <= 1000 THEN TRUE "
         "ELSE address_violating_rows(orders.amount, id, 'orders.amount <= 1000', '', "
         "'[\"orders.amount\",\"id\"]', '') END"},
        // With the catalog a wildcard expands for the names but passes no
        // output column of its own.
        {{amount_ui}, "SELECT * FROM orders", std::nullopt,
         "SELECT * FROM orders WHERE CASE WHEN orders.amount <= 1000 THEN TRUE ELSE "
         "address_violating_rows(orders.amount, 'orders.amount <= 1000', '', '[\"orders.amount\"]', '') END"},
        // An INSERT whose target is the policy's sink (names compared
        // normalised).
        {{{{"orders"}, "orders.amount <= 1000", "UI", "Archive"}},
         "INSERT INTO archive (id) SELECT id FROM orders", std::nullopt,
         "INSERT INTO archive (id) SELECT id FROM orders WHERE CASE WHEN orders.amount <= 1000 THEN TRUE ELSE "
         "address_violating_rows(orders.amount, id, 'orders.amount <= 1000', '', '[\"orders.amount\",\"id\"]', "
         "'') END"},
    };
    for (const Row& row : rows) {
        // A new planner per row, since policies left from an earlier row would join the scope and
        // could trigger the refusal of multiple UI policies.
        const Planner planner = ui_planner_with(row.policies);
        EXPECT_EQ(run(planner, row.sql, options(row.endpoint)), row.expected) << row.sql;
    }
}

TEST(UiResolution, SelectRefusals) {
    struct Row {
        std::vector<PolicyCase> policies;
        const char* sql;
        // Whether the planner gets the `orders` snapshot. The duplicate-name query appears with
        // both values because the refusal must not depend on wildcard expansion being available.
        bool catalog;
        const char* error;
    };
    // Reads no column, and a wildcard contributes no output value either, so with `SELECT *` the
    // call would have nothing to pass. A named projection would give it values.
    const PolicyCase sourceless{{"orders"}, "1 = 1", "UI"};
    // The aggregate INSERT row gives its policy the matching sink `archive`, so the aggregation is
    // what gets refused. The last row does the reverse: an acceptable projection with a policy
    // that has no sink.
    const std::vector<Row> rows = {
        {{amount_ui}, "SELECT * FROM orders", false,
         "UI resolution requires a named SELECT projection (SELECT * without catalog expansion is not supported)"},
        {{sourceless}, "SELECT * FROM orders", true, "UI resolution requires at least one source or output column"},
        {{amount_ui}, "SELECT id, price AS id, note FROM orders", true,
         "UI resolution requires unambiguous output column names"},
        // Every output name a duplicate: the refusal still names the cause.
        {{amount_ui}, "SELECT id, price AS id FROM orders", true,
         "UI resolution requires unambiguous output column names"},
        {{amount_ui}, "SELECT id, price AS id FROM orders", false,
         "UI resolution requires unambiguous output column names"},
        {{amount_ui, {{"orders"}, "orders.id > 0", "UI"}}, "SELECT id FROM orders", true,
         "multiple UI resolution policies in one SELECT scope are not supported yet"},
        {{amount_ui}, "SELECT count(*) FROM orders", true, "UI resolution for a SELECT that aggregates is not supported yet"},
        {{{{"orders"}, "orders.amount > 0", "UI", "archive"}},
         "INSERT INTO archive (id) SELECT min(id) FROM orders", true,
         "UI resolution for aggregate INSERT ... SELECT is not supported yet"},
        {{amount_ui}, "INSERT INTO archive SELECT id FROM orders", true,
         "UI resolution for INSERT ... SELECT requires a policy sink"},
    };
    for (const Row& row : rows) {
        // The nullopt must be passed explicitly; leaving the argument out would bring back the
        // default snapshot.
        const Planner planner =
            ui_planner_with(row.policies, row.catalog ? std::optional<CatalogSnapshot>(orders_catalog()) : std::nullopt);
        EXPECT_EQ(run(planner, row.sql), std::string("error: unsupported query form: ") + row.error) << row.sql;
    }
}

// The statement's target against the policy's sink, by the context's UI
// mode, on the scope `SELECT id FROM orders`.
TEST(UiResolution, TargetChecksByMode) {
    // Query and None compare nothing, so a differing or absent target still applies. InsertTarget
    // demands both a target and a sink, and that they match. The update modes demand a target but
    // allow a missing sink; a sink that is present has to match.
    struct Row {
        UiMode mode;
        std::optional<std::string> statement_target;
        std::optional<std::string> policy_sink;
        const char* error;  // "" when the UI condition is applied
    };
    const std::vector<Row> rows = {
        {UiMode::Query, std::nullopt, "archive", ""},
        {UiMode::None, "backup", "archive", ""},
        {UiMode::InsertTarget, "ARCHIVE", "Archive", ""},
        {UiMode::InsertTarget, std::nullopt, "archive", "UI resolution for INSERT ... SELECT requires an insert target"},
        {UiMode::InsertTarget, "backup", std::nullopt, "UI resolution for INSERT ... SELECT requires a policy sink"},
        {UiMode::InsertTarget, "backup", "Archive", "UI policy sink Archive does not match insert target backup"},
        {UiMode::UpdateApproval, "orders", std::nullopt, ""},
        {UiMode::UpdateEditedRows, std::nullopt, std::nullopt, "UI resolution for UPDATE requires an update target table"},
        {UiMode::UpdateApproval, "orders", "Archive", "UI policy sink Archive does not match update target orders"},
    };
    for (const Row& row : rows) {
        const Planner planner = ui_planner_with({{{"orders"}, "orders.amount > 0", "UI", row.policy_sink}});
        // The context is filled by hand because this test skips `run_transform_registered` and
        // drives planning and application itself, which allows pairs of mode and target such as
        // InsertTarget with no target.
        RewriteContext context = new_rewrite_context();
        context.ui_mode = row.mode;
        context.sink_table = row.statement_target;
        vsql::StatementPtr statement = testing::parse_one("SELECT id FROM orders");
        auto& select = testing::first_select_mut(*statement);
        // A view into `row`, which outlives the lookup below.
        std::optional<std::string_view> sink;
        if (row.policy_sink) sink = *row.policy_sink;
        // The lookup gets the policy's own sink rather than the statement's target, so the policy
        // is found even when the two differ. With target `backup` and sink `Archive` the mismatch
        // is thus left for the application step to refuse.
        ScopePolicies scope = policies_for_scope(planner, collect_scope_tables(select).direct_tables, sink, false, {}, {});
        auto planned = plan_policy_resolutions(planner, planner.catalog, nullptr, select, context, false,
                                               std::move(scope.applicable), scope.plan.warnings);
        ASSERT_TRUE(planned);
        // Shows that planning accepted the policy, so a refusal further down can only come from
        // `apply_scope_resolutions`.
        ASSERT_EQ(planned.value().size(), 1u);
        auto applied =
            apply_scope_resolutions(select, std::move(planned).value(), false, context, planner, planner.catalog);
        if (*row.error) {
            ASSERT_FALSE(applied);
            EXPECT_EQ(display_rewrite_error(applied.error()), std::string("unsupported query form: ") + row.error);
            // A refused UI action must leave the SELECT as it was, which means the target is
            // checked before the WHERE is edited.
            EXPECT_EQ(vsql::to_sql(*statement), "SELECT id FROM orders");
        } else {
            EXPECT_TRUE(applied);
            // Only the presence of the call matters here; its exact text is pinned in
            // `SelectScopes`.
            EXPECT_NE(vsql::to_sql(*statement).find("address_violating_rows"), std::string::npos);
        }
    }
}

// The collector takes the policy id and the record separately. The record stays valid throughout,
// so what changes the outcome is whether the planner holds an active policy under that id.
TEST(UiResolution, ColumnsNeedAnActivePolicy) {
    Planner planner = ui_planner_with({amount_ui});
    vsql::StatementPtr statement = testing::parse_one("SELECT id FROM orders");
    const vsql::Select& select = testing::first_select_mut(*statement);
    // Copied, not referenced, so that deactivating the policy cannot affect the record passed in
    // the later calls.
    const PolicyRecord record = planner.registry.compiled_policies[0]->record;
    const ScopeTables tables = collect_scope_tables(select);
    auto columns = collect_ui_resolution_columns(select, planner, 0, record, tables, planner.catalog);
    ASSERT_TRUE(columns);
    // Source columns of the constraint come first under their qualified names, then the output
    // columns under their bare names.
    EXPECT_EQ(columns.value().names, (std::vector<std::string>{"orders.amount", "id"}));
    // A deleted policy, and an id no policy has.
    ASSERT_TRUE(deactivate_policy(planner.registry, 0));
    // Id 0 was registered and then deactivated, while 7 lies past the single registered policy;
    // both must end in the same refusal instead of an out-of-range access.
    for (const std::uint64_t id : {std::uint64_t{0}, std::uint64_t{7}}) {
        auto refused = collect_ui_resolution_columns(select, planner, id, record, tables, planner.catalog);
        ASSERT_FALSE(refused);
        EXPECT_EQ(display_rewrite_error(refused.error()),
                  "unsupported query form: UI resolution requires a compiled policy");
    }
}

// The endpoint is passed for all rows, yet only the edited-rows call prints it:
// `quorvel_ui_approve` ends with the name list. The column order differs too. Approval lists
// assigned columns before identity ones (`price`, `id`), edited rows the identity first (`id`,
// `price`, `note`), the order the follow-up's `names` list uses.
TEST(UiResolution, UpdateActions) {
    struct Row {
        std::vector<PolicyCase> policies;
        const char* sql;
        UiUpdateMode mode;
        // Empty for the rows that spell KILL in different ways; they share the text assembled in
        // the loop from `kill_guard`.
        const char* expected;
    };
    const PolicyCase region_remove{{"orders"}, "orders.region <> 'EU'", "REMOVE"};
    // For region 'US' the left side is true and the row passes. For 'EU' or NULL the condition is
    // not true, so the CASE calls `quorvel_kill()`. Testing IS NOT TRUE, rather than negating the
    // condition, is what catches NULL.
    const char* kill_guard = "orders.region <> 'EU' OR CASE WHEN (orders.region <> 'EU') IS NOT TRUE THEN "
                             "quorvel_kill() ELSE TRUE END";
    // The kill spellings `UDF Kill` and `UDF QUORVEL_kill` must give the same SQL as plain KILL.
    // An assigned column that is also the identity is passed once: `SET id = 3` yields `o.amount,
    // o.id`.
    const std::vector<Row> rows = {
        {{region_remove}, "UPDATE orders SET price = 2 WHERE id = 7", UiUpdateMode::ApprovalOnly,
         "UPDATE orders SET price = 2 WHERE id = 7 AND orders.region <> 'EU'"},
        {{region_remove}, "UPDATE orders SET price = 2", UiUpdateMode::ApprovalOnly,
         "UPDATE orders SET price = 2 WHERE orders.region <> 'EU'"},
        {{{{"orders"}, "orders.region <> 'EU'", "KILL"}}, "UPDATE orders SET price = 2 WHERE id = 1 OR id = 2",
         UiUpdateMode::ApprovalOnly, ""},
        {{{{"orders"}, "orders.region <> 'EU'", "UDF Kill"}}, "UPDATE orders SET price = 2 WHERE id = 1 OR id = 2",
         UiUpdateMode::ApprovalOnly, ""},
        {{{{"orders"}, "orders.region <> 'EU'", "UDF QUORVEL_kill"}}, "UPDATE orders SET price = 2 WHERE id = 1 OR id = 2",
         UiUpdateMode::ApprovalOnly, ""},
        // Reading another relation, the guard is asked only under the WHERE
        // it joins; without a WHERE there is nothing to ask it under.
        {{{{"orders"}, "orders.region <> 'EU'", "KILL"}},
         "UPDATE orders SET price = 2 FROM archive WHERE archive.id = orders.id", UiUpdateMode::ApprovalOnly,
         "UPDATE orders SET price = 2 FROM archive WHERE archive.id = orders.id AND CASE WHEN archive.id = "
         "orders.id THEN orders.region <> 'EU' OR CASE WHEN (orders.region <> 'EU') IS NOT TRUE THEN "
         "quorvel_kill() ELSE TRUE END ELSE FALSE END"},
        {{{{"orders"}, "orders.region <> 'EU'", "KILL"}}, "UPDATE orders SET price = 2 FROM archive",
         UiUpdateMode::ApprovalOnly,
         "UPDATE orders SET price = 2 FROM archive WHERE orders.region <> 'EU' OR CASE WHEN (orders.region <> "
         "'EU') IS NOT TRUE THEN quorvel_kill() ELSE TRUE END"},
        // Approval: the policy's columns, then the assigned columns (a
        // tuple target passed over) and the identity columns not yet named.
        {{{{"orders"}, "orders.amount > 0", "UI", std::nullopt, "d"}},
         "UPDATE orders SET price = 2, (note, region) = ('a', 'b') WHERE id = 7", UiUpdateMode::ApprovalOnly,
         "UPDATE orders SET price = 2, (note, region) = ('a', 'b') WHERE id = 7 AND CASE WHEN orders.amount > 0 "
         "THEN TRUE ELSE quorvel_ui_approve(orders.amount, orders.price, orders.id, 'orders.amount > 0', 'd', "
         "'[\"orders.amount\",\"price\",\"id\"]') END"},
        // The alias the UPDATE gives its target qualifies the columns.
        {{{{"orders"}, "orders.amount > 0", "UI"}}, "UPDATE orders AS o SET id = 3", UiUpdateMode::ApprovalOnly,
         "UPDATE orders AS o SET id = 3 WHERE CASE WHEN o.amount > 0 THEN TRUE ELSE quorvel_ui_approve(o.amount, "
         "o.id, 'orders.amount > 0', '', '[\"orders.amount\",\"id\"]') END"},
        // Edited rows: the identity columns, then the assigned ones.
        {{{{"orders"}, "orders.amount > 0", "UI"}}, "UPDATE orders SET price = 2, note = 'x' WHERE id < 9",
         UiUpdateMode::EditedRows,
         "UPDATE orders SET price = 2, note = 'x' WHERE id < 9 AND CASE WHEN orders.amount > 0 THEN TRUE ELSE "
         "address_violating_rows(orders.amount, orders.id, orders.price, orders.note, 'orders.amount > 0', '', "
         "'[\"orders.amount\",\"id\",\"price\",\"note\"]', '/tmp/ui stream') END"},
    };
    for (const Row& row : rows) {
        const Planner planner = ui_planner_with(row.policies);
        // Both sides of the AND are ORs and need their parentheses. Without the first pair, `id =
        // 1 OR id = 2 AND ...` would let the row with id 1 through unguarded, as AND binds
        // tighter.
        const std::string expected =
            *row.expected ? row.expected
                          : std::string("UPDATE orders SET price = 2 WHERE (id = 1 OR id = 2) AND (") + kill_guard + ")";
        EXPECT_EQ(run(planner, row.sql, options("/tmp/ui stream", row.mode)), expected) << row.sql;
        // Taken after `run`, which fills the planner's slot. Only the edited-rows form leaves a
        // second statement for the caller to execute; the other actions finish within the returned
        // UPDATE.
        const std::optional<std::string> followup = last_ui_followup_take(planner);
        EXPECT_EQ(followup.has_value(), row.mode == UiUpdateMode::EditedRows) << row.sql;
    }
}

// The staged file is read with `header=false`, so columns get their meaning purely from their
// position in `names`: identity columns first, then assigned ones. For identity `id` and
// assignments `price`, `note` that is `id, price, note`; reordering the list would put values into
// the wrong columns.
TEST(UiResolution, EditedRowsFollowup) {
    struct Row {
        const char* sql;
        // Pairs of table and column. The table is spelled as the UPDATE spells its target,
        // including the schema in `main.orders`.
        std::vector<std::pair<std::string, std::string>> unique;
        // Becomes the path literal of `read_csv`, with single quotes doubled: `/tmp/it's` prints
        // as '/tmp/it''s'.
        const char* endpoint;
        const char* followup;
    };
    const std::vector<Row> rows = {
        {"UPDATE orders SET price = 2, note = 'x'", {{"orders", "id"}}, "/tmp/ui stream",
         "UPDATE orders SET price = staged.price, note = staged.note FROM (SELECT * FROM read_csv('/tmp/ui stream', "
         "delim='\\t', header=false, names=['id', 'price', 'note'])) staged WHERE orders.id = staged.id"},
        // Identity columns in sorted order; an assigned identity column is
        // listed once, set from staged and matched all the same.
        {"UPDATE orders SET id = 9, t.price = 1", {{"orders", "id"}, {"orders", "code"}}, "/tmp/it's",
         "UPDATE orders SET id = staged.id, price = staged.price FROM (SELECT * FROM read_csv('/tmp/it''s', "
         "delim='\\t', header=false, names=['code', 'id', 'price'])) staged WHERE orders.code = staged.code AND "
         "orders.id = staged.id"},
        // The schema-qualified target qualifies the identity conditions.
        {"UPDATE main.orders SET note = 'x'", {{"main.orders", "id"}}, "e",
         "UPDATE main.orders SET note = staged.note FROM (SELECT * FROM read_csv('e', delim='\\t', header=false, "
         "names=['id', 'note'])) staged WHERE main.orders.id = staged.id"},
    };
    for (const Row& row : rows) {
        // Built without identity columns, then given the row's own.
        CatalogSnapshot catalog = orders_catalog(false);
        catalog.unique_columns = row.unique;
        const Planner planner = ui_planner_with({{{"orders"}, "orders.amount > 0", "UI"}}, catalog);
        const std::string out = run(planner, row.sql, options(row.endpoint, UiUpdateMode::EditedRows));
        // `rfind` with position 0 matches only at the start, so this tests for the refusal prefix
        // and not for the word anywhere in the SQL.
        EXPECT_EQ(out.rfind("error", 0), std::string::npos) << out;
        EXPECT_EQ(last_ui_followup_take(planner), std::optional<std::string>(row.followup)) << row.sql;
        // Taking the follow-up empties the slot, so it cannot be handed out twice.
        EXPECT_EQ(last_ui_followup_take(planner), std::nullopt);
    }
}

// Calls the builder directly with names that need quoting. The target arrives as SQL text, already
// quoted, and is repeated unchanged; the identity columns arrive as bare names and are quoted
// where needed, so `a b` becomes "a b" while `id` stays plain.
TEST(UiResolution, FollowupNamesFollowTheIdentifierRule) {
    vsql::StatementPtr statement = testing::parse_one("UPDATE t SET \"unit price\" = 1, \"it's\" = 2");
    const auto& update = *statement->as<vsql::Update>();
    // The same name is written two ways: as an identifier `it's` goes in double quotes with its
    // apostrophe untouched, but in the `names` list it is a string literal, 'it''s'.
    auto sql = build_ui_followup_sql("\"My T\"", update.assignments, {"id", "a b"}, "x");
    ASSERT_TRUE(sql);
    EXPECT_EQ(sql.value(),
              "UPDATE \"My T\" SET \"unit price\" = staged.\"unit price\", \"it's\" = staged.\"it's\" FROM (SELECT * "
              "FROM read_csv('x', delim='\\t', header=false, names=['id', 'a b', 'unit price', 'it''s'])) staged "
              "WHERE \"My T\".id = staged.id AND \"My T\".\"a b\" = staged.\"a b\"");
}

TEST(UiResolution, UpdateRefusals) {
    struct Row {
        PolicyCase policy;
        const char* sql;
        UiUpdateMode mode;
        std::optional<std::string> endpoint;
        // False removes the identity columns from the catalog, leaving edited rows without a key
        // to match staged rows on.
        bool unique;
        const char* error;
    };
    const PolicyCase ui{{"orders"}, "orders.amount > 0", "UI"};
    // The target is a subquery, but `orders` is also read in FROM, so the policy on `orders`
    // applies and the refusal is about the target's form.
    const char* derived_target =
        "UPDATE (SELECT id, amount FROM orders) AS o SET amount = 1 FROM orders WHERE orders.id = o.id";
    // `UDF kill_rows` shows that a kill spelling counts only as a whole name: one that merely
    // starts with `kill` is an ordinary tuple UDF and is refused on UPDATE.
    const std::vector<Row> rows = {
        {{{"orders"}, "orders.amount > 0", "RELATION UDF audit"}, "UPDATE orders SET price = 1",
         UiUpdateMode::ApprovalOnly, "e", true, "relation UDF resolution on UPDATE is not supported yet"},
        {{{"orders"}, "orders.amount > 0", "UDF kill_rows"}, "UPDATE orders SET price = 1", UiUpdateMode::ApprovalOnly,
         "e", true, "tuple UDF resolution 'kill_rows' on UPDATE is not supported yet; use ON FAIL REMOVE or KILL"},
        {ui, "UPDATE orders SET price = 1", UiUpdateMode::EditedRows, "e", false,
         "UI edited UPDATE requires target row identity columns (primary key or register unique columns in "
         "catalog)"},
        {ui, "UPDATE orders SET (price, note) = (1, 'a')", UiUpdateMode::EditedRows, "e", true,
         "UI edited UPDATE requires simple column assignment targets"},
        {ui, "UPDATE orders SET price = 1", UiUpdateMode::EditedRows, std::nullopt, true,
         "UI edited UPDATE requires a configured stream endpoint"},
        // A target that is no plain table has no name to read its rows by.
        {{{"orders"}, "orders.amount > 0", "KILL"}, derived_target, UiUpdateMode::ApprovalOnly, "e", true,
         "KILL resolution on UPDATE requires a plain target table"},
        {ui, derived_target, UiUpdateMode::EditedRows, "e", true,
         "UI resolution on UPDATE requires a plain target table"},
    };
    for (const Row& row : rows) {
        CatalogSnapshot catalog = orders_catalog(row.unique);
        const Planner planner = ui_planner_with({row.policy}, catalog);
        // Seeds the slot with a leftover follow-up. Starting from an empty slot, the final check
        // would pass even if a failing transform never cleared it, and a caller could then run an
        // UPDATE belonging to an earlier statement.
        store_ui_followup_slot(planner.ui_followup_sql, "UPDATE stale SET a = 1");
        const std::string out = run(planner, row.sql, options(row.endpoint, row.mode));
        if (*row.error) {
            EXPECT_EQ(out, std::string("error: unsupported query form: ") + row.error) << row.sql;
        } else {
            EXPECT_EQ(out.rfind("error", 0), std::string::npos) << out;
        }
        // The slot is emptied before the transform and stays so when it fails.
        EXPECT_EQ(last_ui_followup_take(planner), std::nullopt) << row.sql;
    }
}

}  // namespace
}  // namespace quorvel
