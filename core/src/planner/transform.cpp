#include "planner/transform.h"

#include <cstring>
#include <string>
#include <string_view>
#include <unordered_set>
#include <vector>
#include <utility>

#include "planner/shadowed_check_tables.h"
#include "catalog/spelled_names.h"
#include "catalog/table_naming.h"
#include "base/text_util.h"
#include "planner/analysis_timing.h"
#include "registry/policy_registry.h"
#include "sql/identifier_parameters.h"
#include "sql/parsing.h"
#include "sql/clickhouse_row_facts.h"
#include "sql/query_settings.h"
#include "sql/relation_names.h"
#include "sql/set_table_reads.h"
#include "sql/shadowing_names.h"
#include "sql/statement_analysis.h"
#include "sql/statement_description.h"
#include "sql/statement_parsing.h"
#include "sql/tree_names.h"
#include "sql/table_reads.h"
#include "sql/text_reading_functions.h"
#include "vsql/printer.h"
#include "vsql/visitor.h"

namespace quorvel {

namespace {

RewriteError unsupported(ErrorKind kind, std::string message) {
    return RewriteError(UnsupportedError{kind, std::move(message)});
}

RewriteError unsupported_form(const vsql::Statement& statement) {
    std::string form = statement_kind_name(statement);
    if (form == "select_into") form += " (SELECT ... INTO, which writes the query's rows into a new table)";
    return unsupported(ErrorKind::UnsupportedStatement, "unsupported statement form with registered policies: " + form);
}

// Every named table anywhere under the nodes it is given: FROM items,
// derived tables and subqueries at any depth.
struct NamedTableReads : vsql::Visitor<NamedTableReads> {
    NameKeySet tables;

    vsql::Walk enter_relation(const vsql::Relation& relation) {
        if (const auto* named = relation.as<vsql::NamedTable>()) insert_relation_name(tables, named->name);
        return vsql::Walk::Continue;
    }
};

// Whether a registered policy names one of the tables among its sources.
bool any_policy_names(const PolicyRegistry& registry, const NameKeySet& tables) {
    if (tables.empty()) return false;
    const auto sets = lookup_candidate_policy_sets(registry, tables, std::nullopt, true);
    PolicyIdMerge merge = policy_id_cursor(sets, registry.compiled_policies);
    return static_cast<bool>(merge_active_policy_ids(merge));
}

// ClickHouse tells what a part or block holds, hidden rows included, through
// its virtual columns, its functions over a block and a SAMPLE of a number
// of rows.
Result<void> refuse_clickhouse_row_facts(const PolicyRegistry& registry, const vsql::Statement& statement,
                                         SqlDialect dialect) {
    const ClickHouseRowFacts facts = find_clickhouse_row_facts(statement, dialect);
    if (facts.virtual_column) {
        return make_err(unsupported(ErrorKind::UnsupportedStatement,
                                    "the virtual column " + *facts.virtual_column +
                                        ", which tells about a part's rows, hidden ones included, under policies"));
    }
    if (facts.block_function) {
        return make_err(unsupported(ErrorKind::UnsupportedStatement,
                                    "the function " + *facts.block_function +
                                        ", which reads the rows of a block before the policies drop the hidden "
                                        "ones, under policies"));
    }
    if (any_policy_names(registry, NameKeySet(facts.sampled_by_rows.begin(), facts.sampled_by_rows.end()))) {
        return make_err(unsupported(ErrorKind::UnsupportedStatement,
                                    "a SAMPLE of a number of rows (a size or OFFSET of 1 or more) of a policed "
                                    "table, which ClickHouse turns into a ratio of all the table's rows, hidden "
                                    "ones included"));
    }
    return {};
}

// The names the rewrite gives the relations and columns it adds to a
// statement begin with its own prefix. (The joins of EXISTS and IN and their
// columns, the CTEs of the partial push and its key take names the
// statement and the catalog spell nowhere; the KILL and UDF wraps name their
// CTEs after no relation and no output of the SELECT they wrap, and read
// them only in the SELECTs they make.)
constexpr std::string_view kAddedNamePrefix = "__quorvel_";

bool names_added_relation(std::string_view name) { return name.starts_with(kAddedNamePrefix); }

// Whether the name is one the rewrite gives only where the statement and the
// catalog spell it nowhere (catalog/spelled_names.h): the columns of the IN
// rewrite's join and the partial push's key. A statement's own column of
// such a name is read as any other.
bool names_unspelled_column(std::string_view lower) {
    for (std::string_view prefix : {"__quorvel_filter_in_key_", "__quorvel_filter_in_row_",
                                    "__quorvel_filter_in_metric_", "__quorvel_filter_in_agg_"})
        if (lower.size() > prefix.size() && lower.starts_with(prefix)) return true;
    return lower.starts_with("__quorvel_partial_push_key");
}

// The names of the ON FAIL wraps and of the columns they add beside a
// SELECT's outputs (the pass column, the relation UDF's flags): each wrap
// names them after those outputs, which then never have them, and reads them
// only in the SELECTs it makes, outside the statement's own.
// So are the hidden columns a derived table or CTE carries out for the
// SELECT around it, those of the keys a wrap sorts by, the verdicts of a
// padded read and the columns of a limited query's checks: named after no
// output of the body (no listed column of a padded table), read qualified
// or outside the statement's SELECTs.
bool names_what_a_wrap_renames(std::string_view name) {
    if (name.find('.') != std::string_view::npos) return false;
    for (std::string_view usual : {"__quorvel_kill", "__quorvel_tuple_resolution", "__quorvel_policy_pass",
                                   "__quorvel_relation_violation", "__quorvel_batch_violation"}) {
        if (name.size() < usual.size() || !ascii_iequals(name.substr(0, usual.size()), usual)) continue;
        if (name.size() == usual.size() || name[usual.size()] == '_') return true;
    }
    for (std::string_view prefix : {"__quorvel_filter_policy_", "__quorvel_filter_sort_", "__quorvel_filter_verdict_",
                                    "__quorvel_filter_col_", "__quorvel_filter_agg_", "__quorvel_filter_sub_"})
        if (name.size() > prefix.size() && ascii_iequals(name.substr(0, prefix.size()), prefix)) return true;
    return false;
}

// A statement that reads a relation or column under a name the rewrite may
// give one it adds (`__quorvel_limited.x`, `__quorvel_resolved_row.x`) could
// read the rewrite's values, computed over the hidden rows too: refused,
// whatever declares the name. The names of the wraps, of the columns they
// add and of the hidden columns are spelled nowhere in the statement too
// (fresh_column_name): a column the statement reads under such a name is its
// own.
struct AddedNameReads : vsql::Visitor<AddedNameReads, vsql::EveryChild> {
    std::vector<std::string> read;

    static bool reserved(std::string_view lower) {
        return lower.starts_with(kAddedNamePrefix) && !names_unspelled_column(lower) &&
               !names_what_a_wrap_renames(lower);
    }
    void note(const vsql::Ident& part) {
        std::string lower = ascii_lower(part.value);
        if (reserved(lower)) read.push_back(std::move(lower));
    }
    vsql::Walk visit_identifier(const vsql::Identifier& bare) {
        note(bare.name);
        return vsql::Walk::Continue;
    }
    vsql::Walk visit_compound_identifier(const vsql::CompoundIdentifier& reference) {
        for (const vsql::Ident& part : reference.parts) note(part);
        return vsql::Walk::Continue;
    }
    vsql::Walk visit_wildcard(const vsql::Wildcard& star) {
        for (const vsql::Ident& part : star.qualifier) note(part);
        return vsql::Walk::Continue;
    }
};

// Whether the text may spell one of those names: each begins with two
// underscores, and a PostgreSQL U& identifier may spell one with escapes.
// Most statements do not, and skip the walk.
bool may_name_added(std::string_view sql) {
    const auto matches = [&](std::size_t i) {
        return i + kAddedNamePrefix.size() <= sql.size() &&
               ascii_iequals(sql.substr(i, kAddedNamePrefix.size()), kAddedNamePrefix);
    };
    const auto next_of = [&](char c, std::size_t from) {
        if (from >= sql.size()) return std::string_view::npos;
        const void* found = std::memchr(sql.data() + from, c, sql.size() - from);
        return found == nullptr ? std::string_view::npos
                                : static_cast<std::size_t>(static_cast<const char*>(found) - sql.data());
    };
    for (std::size_t at = next_of('&', 0); at != std::string_view::npos; at = next_of('&', at + 1))
        if (at > 0 && (sql[at - 1] == 'u' || sql[at - 1] == 'U')) return true;
    for (std::size_t at = next_of('_', 0); at != std::string_view::npos; at = next_of('_', at + 1))
        if (matches(at)) return true;
    return false;
}

Result<void> refuse_added_name_reads(std::string_view sql, const vsql::Statement& statement) {
    if (!may_name_added(sql)) return {};
    AddedNameReads search;
    search.traverse(statement);
    for (const std::string& name : search.read) {
        return make_err(unsupported(ErrorKind::UnsupportedStatement,
                                    "the statement reads " + name +
                                        ", a name the rewrite gives a relation or column it adds"));
    }
    return {};
}

// The name, and each part of it before a dot: ClickHouse reads
// `t1.__quorvel_policy_pass` as a column of that very name where one is in
// scope.
template <typename Test>
bool name_or_qualifier(std::string_view name, Test test) {
    if (test(name)) return true;
    for (std::size_t dot = name.find('.'); dot != std::string_view::npos; dot = name.find('.', dot + 1))
        if (test(name.substr(0, dot))) return true;
    return false;
}

// Whether a dimension the policy may join is qualified by the name (its
// alias, its table name or that name's last part, ASCII case aside).
bool names_policy_dimension(const PolicyRecord& record, std::string_view name) {
    for (const std::string& table : record.dimension_tables) {
        const std::size_t dot = table.rfind('.');
        if (ascii_iequals(table, name) || (dot != std::string::npos && ascii_iequals(table.substr(dot + 1), name)))
            return true;
    }
    const NameMap& aliases = record.dimension_aliases;
    const NameMap& queries = record.dimension_queries;
    for (const NameMap* map : {&aliases, &queries})
        for (const auto& [alias, value] : *map)
            if (ascii_iequals(alias, name)) return true;
    return false;
}

// On ClickHouse an alias named like a relation a policy's predicate is
// qualified with would be read in its place (sql/shadowing_names.h): the
// statement's tables with policies, its other relations, those the rewrite
// adds and the dimensions its candidate policies may join.
struct CatalogColumns final : TableColumnSource {
    const CatalogIndex& catalog;
    explicit CatalogColumns(const CatalogIndex& c) : catalog(c) {}
    const std::vector<std::string>* columns_of(const vsql::ObjectName& table) const override {
        return lookup_table_info(catalog, relation_name_of(table).view());
    }
};

Result<void> check_clickhouse_shadowing(const Planner& planner, const vsql::Statement& statement,
                                        const NameKeySet& tables, std::vector<std::string>& with_aliases) {
    const PolicyRegistry& registry = planner.registry;
    const CatalogColumns columns(planner.catalog);
    ShadowingNames shadowing = clickhouse_shadowing_names(statement, &columns);
    with_aliases = std::move(shadowing.with_aliases);
    if (!shadowing.alias_rereads.empty()) {
        return make_err(unsupported(ErrorKind::UnsupportedStatement,
                                    "the FROM clause reads " + shadowing.alias_rereads.front() +
                                        ", the alias of another of its relations: ClickHouse would read that "
                                        "relation again, past the policies' checks; name the table itself"));
    }
    std::optional<std::string> clash;
    // A table no policy names gets no predicate; every other relation may
    // (a derived table or CTE carries the checks of the tables it reads).
    for (const ShadowedRelation& relation : shadowing.clashes) {
        if (relation.table && !any_policy_names(registry, NameKeySet{*relation.table})) continue;
        clash = relation.shadowing;
        break;
    }
    // (a name the rewrite gives a relation or column it adds in the
    // statement's own SELECTs would be read as the alias there)
    for (std::size_t i = 0; !clash && i < shadowing.names.size(); ++i) {
        const std::string& name = shadowing.names[i];
        if (names_what_a_wrap_renames(name) || names_unspelled_column(ascii_lower(name))) continue;
        if (name_or_qualifier(name, names_added_relation)) clash = name;
    }
    if (!clash && !shadowing.names.empty()) {
        for (const std::uint64_t id : candidate_policies_for_tables(registry, tables)) {
            const PolicyRecord& record = registry.compiled_policies[id]->record;
            if (record.dimension_tables.empty() && record.dimension_queries.empty()) continue;
            for (const std::string& name : shadowing.names) {
                const auto dimension = [&](std::string_view part) { return names_policy_dimension(record, part); };
                if (!name_or_qualifier(name, dimension)) continue;
                clash = name;
                break;
            }
            if (clash) break;
        }
    }
    if (!clash) return {};
    if (clash->find('.') != std::string::npos) {
        return make_err(unsupported(ErrorKind::UnsupportedStatement,
                                    "the alias or column " + *clash +
                                        " is spelled like a qualified column of a relation a policy reads: ClickHouse "
                                        "would read it in the policy's place; rename it"));
    }
    return make_err(unsupported(ErrorKind::UnsupportedStatement,
                                "the name " + *clash +
                                    " is both a relation a policy reads and an alias or column: ClickHouse would read "
                                    "the alias in the policy's place; rename the alias"));
}

// A WITH alias of the statement named like a function that the rewritten
// statement calls, or that its operators stand for, would be called in its
// place on ClickHouse, the policies' checks included.
Result<void> check_clickhouse_function_aliases(const std::vector<std::string>& with_aliases,
                                               std::string_view rewritten) {
    if (with_aliases.empty()) return {};
    auto parsed = parse_planner_statement(rewritten, SqlDialect::ClickHouse);
    if (!parsed) return make_err(RewriteError(std::move(parsed).error()));
    const std::optional<std::string> alias = clickhouse_alias_named_like_function(with_aliases, *parsed.value());
    if (!alias) return {};
    return make_err(unsupported(ErrorKind::UnsupportedStatement,
                                "the WITH alias " + *alias +
                                    " is named like a function that the policies' checks or operators call: "
                                    "ClickHouse would call the alias in the function's place; rename the alias"));
}

bool any_ui_kill_or_udf_policy(const PolicyRegistry& registry) {
    return registry.ui_policy_count > 0 || registry.kill_udf_policy_count > 0 ||
           registry.relation_udf_policy_count > 0;
}

// The statement as the parser read it.
std::string printed(const vsql::Statement& statement) { return vsql::to_sql(statement); }

}  // namespace

StatementKind statement_kind_of(const vsql::Statement& statement) {
    switch (statement.kind) {
        case vsql::StatementNodeKind::Query:
            return StatementKind::Query;
        case vsql::StatementNodeKind::Insert:
            return StatementKind::Insert;
        case vsql::StatementNodeKind::Update:
            return StatementKind::Update;
        case vsql::StatementNodeKind::Merge:
            return StatementKind::Merge;
        case vsql::StatementNodeKind::Delete:
            return StatementKind::Delete;
        case vsql::StatementNodeKind::Copy:
        case vsql::StatementNodeKind::CreateTable:
        case vsql::StatementNodeKind::Drop:
        case vsql::StatementNodeKind::Explain:
        case vsql::StatementNodeKind::Command:
            return StatementKind::Other;
    }
    return StatementKind::Other;
}

std::optional<SelectShape> select_shape_of(const vsql::Statement& statement, const AggregateRegistry& registry) {
    const auto* query_statement = statement.as<vsql::QueryStatement>();
    if (!query_statement || !query_statement->query) return std::nullopt;
    const vsql::Query& query = *query_statement->query;
    const auto* select = query.body ? query.body->as<vsql::Select>() : nullptr;
    if (!select) return std::nullopt;
    return SelectShape{select_aggregates(*select, RegistryAggregateTest(registry)),
                       query.limit != nullptr || query.offset != nullptr || query.fetch.has_value()};
}

TransformContext prepare_transform_context(std::string_view sql, const vsql::Statement& statement,
                                           TransformOptions options, const Planner& planner,
                                           const AggregateRegistry& aggregates, RewriteStatsSlot* stats,
                                           std::optional<StatementLookup> found,
                                           std::optional<PolicySetList> found_sets) {
    TransformContext context;
    auto start = stats ? StatClock::now() : StatClock::time_point{};
    // The statistics time the full analysis and count its nodes; otherwise
    // only what the lookup reads of it is found.
    if (stats) {
        context.lookup = statement_lookup_of(analyze_statement(statement, aggregates, stats));
    } else {
        context.lookup = found ? std::move(*found) : statement_lookup(statement);
    }
    context.kind = statement_kind_of(statement);
    context.select_shape = select_shape_of(statement, aggregates);
    if (stats) {
        add_analysis_time(*stats, duration_since(start));
        // A DELETE is left as written: none of its scopes is planned.
        set_query_nodes(*stats, context.kind == StatementKind::Delete ? 0 : context.lookup.scope_count);
    }

    if (stats) start = StatClock::now();
    const auto sets = found_sets ? std::move(*found_sets)
                                 : lookup_candidate_policy_sets(planner.registry, context.lookup.tables,
                                                                context.lookup.target_table, false);
    PolicyIdMerge merge = policy_id_cursor(sets, planner.registry.compiled_policies);
    context.aggregate_summary =
        summarize_candidate_aggregates(merge, context.candidate_count, context.candidate_ids.emplace(), planner);
    if (stats) add_candidate_lookup_time(*stats, duration_since(start));

    context.options = std::move(options);
    context.options.source_sql = sql;
    context.sql = sql;
    context.statement = &statement;
    return context;
}

Result<void> check_delete_reads(const Planner& planner, const vsql::Delete& statement) {
    NamedTableReads reads;
    // What its WITH clause reads counts as read, data-modifying CTEs included.
    if (statement.with) {
        for (const auto& cte : statement.with->ctes) {
            if (cte.query) reads.traverse(*cte.query);
            if (cte.statement) reads.traverse(*cte.statement);
        }
    }
    for (const auto& item : statement.using_items) reads.traverse(item);
    if (statement.where) reads.traverse(*statement.where);
    for (const auto& item : statement.returning) reads.traverse(item);

    NameKeySet tables = reads.tables;
    if (const auto* target = statement.table ? statement.table->as<vsql::NamedTable>() : nullptr)
        insert_relation_name(tables, target->name);
    const std::vector<std::uint64_t> candidates = candidate_policies_for_tables(planner.registry, tables);
    if (candidates.empty()) return {};
    if (!statement.returning.empty()) {
        return make_err(unsupported(ErrorKind::UnsupportedStatement,
                                    "DELETE with RETURNING over tables with policies is not supported"));
    }
    for (const std::uint64_t id : candidates) {
        const CompiledPolicy& policy = *planner.registry.compiled_policies[id];
        for (const SharedName& source : policy.source_names) {
            if (!policy_table_in(reads.tables, source)) continue;
            return make_err(unsupported(ErrorKind::UnsupportedStatement,
                                        "DELETE that reads the policy source '" + source.str() +
                                            "' outside its target is not supported"));
        }
    }
    return {};
}

namespace {

// True when no registered policy can apply to the statement: no policy
// names a table its lookup holds (or a ClickHouse set read names), and
// nothing in it calls for the checks that run whatever the candidates (a
// DELETE's reads, table functions that read tables by text, a parameter that
// names a table, UI, KILL and UDF policies). Such a statement is printed as
// parsed, as the transform without candidates prints it.
// `sets` receives the candidate sets of the lookup's own tables, which the
// transform looks up again otherwise.
bool nothing_to_apply(const PolicyRegistry& registry, const vsql::Statement& statement, bool reads_by_text,
                      const StatementLookup& lookup, const SetTableReads& set_reads,
                      std::optional<PolicySetList>& sets_out) {
    if (any_ui_kill_or_udf_policy(registry) || statement.is<vsql::Delete>() || reads_by_text) return false;
    RelationNameSet with_sets;
    if (!set_reads.tables.empty()) {
        with_sets = lookup.tables;
        with_sets.insert(set_reads.tables.begin(), set_reads.tables.end());
    }
    const auto sets = lookup_candidate_policy_sets(registry, set_reads.tables.empty() ? lookup.tables : with_sets,
                                                   lookup.target_table, false);
    PolicyIdMerge merge = policy_id_cursor(sets, registry.compiled_policies);
    const bool none = !merge_active_policy_ids(merge);
    if (set_reads.tables.empty()) sets_out = std::move(sets);
    return none;
}

Result<std::string> transform_parsed(StrategyList strategies, const Planner& planner, std::string_view sql,
                                     TransformOptions options) {
    const PolicyRegistry& registry = planner.registry;
    if (registry.active_policy_count == 0) return std::string(sql);
    const bool collect = options.collect_stats;
    if (collect) reset_rewrite_stats(planner.stats, registry.active_policy_count);
    clear_policy_plans(planner.policy_plans);

    const auto parse_start = collect ? StatClock::now() : StatClock::time_point{};
    const SqlDialect dialect = options.dialect.value_or(planner.default_dialect);
    // The statement's names denote tables as its engine reads them.
    const TableNamingScope naming(dialect, &planner.catalog);
    auto parsed = parse_planner_statement(sql, dialect);
    if (!parsed) return make_err(RewriteError(std::move(parsed).error()));
    vsql::StatementPtr statement = std::move(parsed).value();
    RewriteStatsSlot* stats = collect ? &planner.stats : nullptr;
    if (stats) add_parse_time(*stats, duration_since(parse_start));
    // PostgreSQL reads a longer name as its first 63 bytes, so such a
    // policy's table or column is read by a name the policy does not give.
    if (dialect == SqlDialect::PostgreSql && registry.name_past_postgres_length) {
        return make_err(not_supported_yet(ErrorKind::UnsupportedStatement,
                                          "a PostgreSQL statement while a policy names " +
                                              *registry.name_past_postgres_length +
                                              ", a name longer than the 63 bytes PostgreSQL keeps of it, under policies"));
    }
    // Without statistics the lookup and the search for calls that read
    // tables named in text are one walk.
    std::optional<TextReadingCall> call;
    std::optional<StatementLookup> lookup;
    if (stats) {
        call = find_text_reading_call(*statement, dialect);
    } else {
        StatementReads reads = statement_reads(*statement, dialect);
        lookup = std::move(reads.lookup);
        call = std::move(reads.text_reading_call);
    }
    const std::optional<std::string> name_parameter = find_identifier_parameter(*statement, dialect);
    const SetTableReads set_reads = find_set_table_reads(*statement, dialect);
    // A policy whose sink a data-modifying CTE writes applies to the
    // statement as it would to that write made alone.
    const std::vector<NameKey> written =
        lookup ? std::move(lookup->data_modifying_targets) : data_modifying_cte_targets(*statement);
    if (!written.empty()) {
        const RelationNameSet tables = lookup ? lookup->tables : statement_lookup(*statement).tables;
        for (const NameKey& target : written) {
            const auto sets = lookup_candidate_policy_sets(registry, tables, target, false);
            PolicyIdMerge merge = policy_id_cursor(sets, registry.compiled_policies);
            if (merge_active_policy_ids(merge)) return make_err(data_modifying_cte_refusal());
        }
    }
    std::optional<PolicySetList> candidate_sets;
    if (!stats) {
        if (nothing_to_apply(registry, *statement, call.has_value() || name_parameter.has_value(), *lookup,
                             set_reads, candidate_sets)) {
            if (statement_kind_of(*statement) == StatementKind::Other) return make_err(unsupported_form(*statement));
            return printed(*statement);
        }
    }

    TransformContext context = prepare_transform_context(sql, *statement, options, planner, planner.aggregate_registry,
                                                         stats, std::move(lookup), std::move(candidate_sets));

    if (call && call->effect == TextReadingCall::Effect::SetsSession) {
        return make_err(not_supported_yet(ErrorKind::UnsupportedStatement,
                                          "setting a session setting from a statement (" + call->name +
                                              "), which changes how later statements are read, under policies"));
    }
    if (call && call->effect == TextReadingCall::Effect::ReadsFiles) {
        return make_err(not_supported_yet(ErrorKind::UnsupportedStatement,
                                          std::string(call->relation ? "the table function " : "the function ") +
                                              call->name +
                                              ", which reads the server's files (the tables' own data files among "
                                              "them), under policies"));
    }
    if (call) {
        return make_err(not_supported_yet(ErrorKind::UnsupportedStatement,
                                          std::string(call->relation ? "the table function " : "the function ") +
                                              call->name + ", which reads tables named in its arguments, under policies"));
    }
    if (context.candidate_count > 0) {
        if (const std::optional<std::string> setting = find_unvetted_setting(*statement, dialect)) {
            return make_err(unsupported(ErrorKind::UnsupportedStatement,
                                        "the setting " + *setting +
                                            ", which may change how the policies' checks read rows or count "
                                            "rows before the checks drop any, under policies"));
        }
        if (Result<void> ok = refuse_clickhouse_row_facts(registry, *statement, dialect); !ok) {
            return make_err(std::move(ok).error());
        }
    }
    if (name_parameter) {
        return make_err(unsupported(ErrorKind::UnsupportedStatement,
                                    "the query parameter " + *name_parameter +
                                        ", which names a table or column the statement does not show, under "
                                        "policies"));
    }
    for (const SetTableRead& read : set_reads.reads) {
        if (!any_policy_names(registry, read.tables)) continue;
        return make_err(unsupported(ErrorKind::UnsupportedStatement,
                                    "ClickHouse reads the whole table named " + read.name +
                                        " where IN, or a function of the in family, takes a bare name, past the "
                                        "policies of the table: write the set as a subquery, IN (SELECT ... FROM ...)"));
    }
    if (registry.ui_policy_count > 0 && context.options.use_partial_push) {
        return make_err(unsupported(ErrorKind::UnsupportedStatement,
                                    "UI resolution is not supported with partial-push rewrites yet"));
    }
    if (const auto* del = statement->as<vsql::Delete>()) {
        if (auto checked = check_delete_reads(planner, *del); !checked) return make_err(std::move(checked).error());
        // Deleting rows of a policed table is the host's right; what the
        // statement reads beyond its target was checked above.
        return printed(*statement);
    }
    if (context.candidate_count == 0) {
        if (context.kind == StatementKind::Other) return make_err(unsupported_form(*statement));
        if (!any_ui_kill_or_udf_policy(registry)) return printed(*statement);
    }
    if (registry.check_table_policy_count > 0) {
        if (Result<void> ok = refuse_shadowed_check_tables(registry, *statement, dialect); !ok) {
            return make_err(std::move(ok).error());
        }
    }
    if (Result<void> ok = refuse_added_name_reads(sql, *statement); !ok) return make_err(std::move(ok).error());
    std::vector<std::string> with_aliases;
    if (dialect == SqlDialect::ClickHouse) {
        Result<void> checked = check_clickhouse_shadowing(planner, *statement, context.lookup.tables, with_aliases);
        if (!checked) return make_err(std::move(checked).error());
    }

    // (the names the rewrite gives what it adds deep in its walks are
    // spelled nowhere in the statement or the catalog)
    const SpelledNames spelled = spelled_names_of(sql, *statement, &planner.catalog);
    const SpelledNamesScope spelled_scope(spelled);
    const auto rewrite_start = stats ? StatClock::now() : StatClock::time_point{};
    // The strategies are tried in the list's order (priority() is not read).
    // Once a strategy answers, with SQL or an error, the tree is not read
    // again; a strategy that answers nothing leaves it untouched.
    context.releasable_statement = &statement;
    for (const StrategyExecutor* strategy : strategies) {
        if (!strategy->applies(planner, context)) continue;
        StrategyOutcome outcome = strategy->rewrite(planner, context);
        if (!outcome) return make_err(std::move(outcome).error());
        if (!outcome.value()) continue;
        if (stats) add_rewrite_time(*stats, duration_since(rewrite_start));
        if (Result<void> ok = check_clickhouse_function_aliases(with_aliases, *outcome.value()); !ok)
            return make_err(std::move(ok).error());
        return std::move(*outcome.value());
    }
    if (stats) add_rewrite_time(*stats, duration_since(rewrite_start));

    if (context.kind == StatementKind::Other) return make_err(unsupported_form(*statement));
    const bool needs_rewrite = context.kind == StatementKind::Insert || context.kind == StatementKind::Update ||
                               context.kind == StatementKind::Merge ||
                               (context.kind == StatementKind::Query && !context.select_shape);
    if (context.candidate_count > 0 && needs_rewrite) {
        return make_err(unsupported(ErrorKind::RewriteStrategyUnavailable,
                                    "no rewrite strategy produced SQL that enforces the candidate policies of this " +
                                        statement_kind_name(*statement) + " statement"));
    }
    // A DELETE, a plain SELECT the partial push found nothing to evaluate in,
    // or a statement without candidates.
    return printed(*statement);
}

}  // namespace

Result<std::string> transform_statement(StrategyList strategies, const Planner& planner, std::string_view sql,
                                        TransformOptions options) {
    return within_stack_room([&] { return transform_parsed(strategies, planner, sql, std::move(options)); });
}

}  // namespace quorvel
