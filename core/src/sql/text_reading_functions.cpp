#include "sql/text_reading_functions.h"

#include <cstdint>
#include <string>
#include <string_view>
#include <unordered_map>
#include <vector>

#include "base/text_util.h"
#include "sql/walk_rules.h"
#include "vsql/printer.h"
#include "vsql/visitor.h"

namespace quorvel {

namespace {

// Where a listed name reads tables: as a table function in FROM, as a call
// in an expression, or both (PostgreSQL calls any function in FROM too).
enum Position : std::uint8_t { InFrom = 1, InExpr = 2, Anywhere = InFrom | InExpr };

using namespace dialect_bits;

struct ListedFunction {
    std::string_view name;  // ASCII lower case
    std::uint8_t dialects;
    Position position;
    // Reads tables only when called with this many arguments; 0: always.
    std::size_t arguments = 0;
    TextReadingCall::Effect effect = TextReadingCall::Effect::ReadsTables;
    // Also read as a bare table name in FROM (SQLite's eponymous virtual
    // tables: `FROM pragma_integrity_check` checks every table).
    bool bare = false;
};

constexpr auto SetsSession = TextReadingCall::Effect::SetsSession;
constexpr auto ReadsFiles = TextReadingCall::Effect::ReadsFiles;

constexpr ListedFunction reading_functions[] = {
    // DuckDB: SQL text, a table by name, or the stored statistics of a column
    // (min and max over every row, also those a filter removes).
    {"query", DuckDb, InFrom},
    {"query_table", DuckDb, InFrom},
    {"json_execute_serialized_sql", DuckDb, InFrom},
    {"pragma_storage_info", DuckDb, InFrom},
    {"duckdb_table_sample", DuckDb, InFrom},
    {"histogram", DuckDb, InFrom},
    {"histogram_values", DuckDb, InFrom},
    {"stats", DuckDb, InExpr},
    // DuckDB: SQL text bound and optimised against the catalog (the plan
    // shows what the statistics of every row let the optimiser prune), the
    // parse tree that json_execute_serialized_sql runs, and a table of a
    // database file read by name (the host's own file among them).
    {"json_serialize_plan", DuckDb, Anywhere},
    {"json_serialize_sql", DuckDb, Anywhere},
    {"read_duckdb", DuckDb, InFrom},
    // SQLite: the table-valued pragmas that read every row of a table (or
    // of every table, without an argument) and report the rows that break
    // a foreign key, a CHECK or NOT NULL, and the page statistics whose
    // payload sizes follow the rows' values.
    {"pragma_foreign_key_check", Sqlite, InFrom, 0, TextReadingCall::Effect::ReadsTables, true},
    {"pragma_integrity_check", Sqlite, InFrom, 0, TextReadingCall::Effect::ReadsTables, true},
    {"pragma_quick_check", Sqlite, InFrom, 0, TextReadingCall::Effect::ReadsTables, true},
    {"dbstat", Sqlite, InFrom, 0, TextReadingCall::Effect::ReadsTables, true},
    // PostgreSQL: the XML exports of a query, a table, a cursor, a schema or
    // the database, and the text-search statistics and rewrites whose
    // argument is a query.
    {"query_to_xml", Postgres, Anywhere},
    {"query_to_xmlschema", Postgres, Anywhere},
    {"query_to_xml_and_xmlschema", Postgres, Anywhere},
    {"table_to_xml", Postgres, Anywhere},
    {"table_to_xmlschema", Postgres, Anywhere},
    {"table_to_xml_and_xmlschema", Postgres, Anywhere},
    {"cursor_to_xml", Postgres, Anywhere},
    {"cursor_to_xmlschema", Postgres, Anywhere},
    {"schema_to_xml", Postgres, Anywhere},
    {"schema_to_xmlschema", Postgres, Anywhere},
    {"schema_to_xml_and_xmlschema", Postgres, Anywhere},
    {"database_to_xml", Postgres, Anywhere},
    {"database_to_xmlschema", Postgres, Anywhere},
    {"database_to_xml_and_xmlschema", Postgres, Anywhere},
    {"ts_stat", Postgres, Anywhere},
    {"ts_rewrite", Postgres, Anywhere, 2},
    // PostgreSQL's contrib modules: tablefunc's crosstab and connectby, xml2's
    // xpath_table, dblink's remote queries and statements (over a connection
    // of their own), pageinspect's raw pages of a table and the items and
    // statistics of a B-tree index it opens by name (its keys are the rows'
    // values).
    {"crosstab", Postgres, Anywhere},
    {"crosstab2", Postgres, Anywhere},
    {"crosstab3", Postgres, Anywhere},
    {"crosstab4", Postgres, Anywhere},
    {"connectby", Postgres, Anywhere},
    {"xpath_table", Postgres, Anywhere},
    {"dblink", Postgres, Anywhere},
    {"dblink_exec", Postgres, Anywhere},
    {"dblink_send_query", Postgres, Anywhere},
    {"dblink_open", Postgres, Anywhere},
    {"get_raw_page", Postgres, Anywhere},
    {"bt_page_items", Postgres, Anywhere},
    {"bt_page_stats", Postgres, Anywhere},
    {"bt_metap", Postgres, Anywhere},
    // PostgreSQL: the server's files, read or listed by a role allowed to
    // (pg_read_server_files): a table's own data file, whose path
    // pg_relation_filepath gives, holds every row, as get_raw_page shows it.
    {"pg_read_file", Postgres, Anywhere, 0, ReadsFiles},
    {"pg_read_file_old", Postgres, Anywhere, 0, ReadsFiles},
    {"pg_read_binary_file", Postgres, Anywhere, 0, ReadsFiles},
    {"pg_stat_file", Postgres, Anywhere, 0, ReadsFiles},
    {"pg_ls_dir", Postgres, Anywhere, 0, ReadsFiles},
    {"pg_ls_logdir", Postgres, Anywhere, 0, ReadsFiles},
    {"pg_ls_waldir", Postgres, Anywhere, 0, ReadsFiles},
    {"pg_ls_tmpdir", Postgres, Anywhere, 0, ReadsFiles},
    {"pg_ls_archive_statusdir", Postgres, Anywhere, 0, ReadsFiles},
    {"pg_ls_logicalsnapdir", Postgres, Anywhere, 0, ReadsFiles},
    {"pg_ls_logicalmapdir", Postgres, Anywhere, 0, ReadsFiles},
    {"pg_ls_replslotdir", Postgres, Anywhere, 0, ReadsFiles},
    {"pg_relation_filepath", Postgres, Anywhere, 0, ReadsFiles},
    {"pg_relation_filenode", Postgres, Anywhere, 0, ReadsFiles},
    {"lo_import", Postgres, Anywhere, 0, ReadsFiles},
    // A session setting set from a query: standard_conforming_strings or
    // backslash_quote change how the session lexes every later statement,
    // the rewrites of this planner included.
    {"set_config", Postgres, Anywhere, 0, SetsSession},
    // ClickHouse: tables matched by a pattern or reached through a cluster,
    // a table read in a loop, the index and projection data of a MergeTree
    // table, and a Join table's rows by key.
    {"merge", ClickHouse, InFrom},
    {"remote", ClickHouse, InFrom},
    {"remotesecure", ClickHouse, InFrom},
    {"cluster", ClickHouse, InFrom},
    {"clusterallreplicas", ClickHouse, InFrom},
    {"loop", ClickHouse, InFrom},
    {"mergetreeindex", ClickHouse, InFrom},
    {"mergetreeprojection", ClickHouse, InFrom},
    {"mergetreetextindex", ClickHouse, InFrom},
    {"mergetreeanalyzeindexes", ClickHouse, InFrom},
    {"mergetreeanalyzeindexesuuid", ClickHouse, InFrom},
    {"mergetreecodecblockcounts", ClickHouse, InFrom},
    {"joinget", ClickHouse, InExpr},
    {"joingetornull", ClickHouse, InExpr},
    // ClickHouse: SQL text run as a query, and the tables of the time-series
    // engine read by name.
    {"eval", ClickHouse, InFrom},
    // ClickHouse: a query run as a table, or explained: EXPLAIN ESTIMATE and
    // the index analysis count the rows of the granules a key selects, before
    // any filter drops the hidden ones.
    {"viewexplain", ClickHouse, InFrom},
    {"view", ClickHouse, InFrom},
    {"viewifpermitted", ClickHouse, InFrom},
    {"timeseriesdata", ClickHouse, InFrom},
    {"timeseriestags", ClickHouse, InFrom},
    {"timeseriesmetrics", ClickHouse, InFrom},
    {"timeseriesmetricfamilies", ClickHouse, InFrom},
    {"timeseriessamples", ClickHouse, InFrom},
    {"timeseriesselector", ClickHouse, InFrom},
    {"timeseriestimeranges", ClickHouse, InFrom},
    {"prometheusquery", ClickHouse, InFrom},
    {"prometheusqueryrange", ClickHouse, InFrom},
    // ClickHouse: connections to another server. Pointed at the host's own
    // server (its MySQL, PostgreSQL, HTTP or Arrow Flight interface, or a
    // bridge to it) they read its tables by name, or run the query a URL
    // carries, as remote does.
    {"mysql", ClickHouse, InFrom},
    {"postgresql", ClickHouse, InFrom},
    {"url", ClickHouse, InFrom},
    {"urlcluster", ClickHouse, InFrom},
    {"s3", ClickHouse, InFrom},
    {"s3cluster", ClickHouse, InFrom},
    {"gcs", ClickHouse, InFrom},
    {"oss", ClickHouse, InFrom},
    {"cosn", ClickHouse, InFrom},
    {"azureblobstorage", ClickHouse, InFrom},
    {"azureblobstoragecluster", ClickHouse, InFrom},
    {"hdfs", ClickHouse, InFrom},
    {"hdfscluster", ClickHouse, InFrom},
    {"iceberg", ClickHouse, InFrom},
    {"icebergs3", ClickHouse, InFrom},
    {"icebergazure", ClickHouse, InFrom},
    {"iceberghdfs", ClickHouse, InFrom},
    {"icebergcluster", ClickHouse, InFrom},
    {"icebergs3cluster", ClickHouse, InFrom},
    {"icebergazurecluster", ClickHouse, InFrom},
    {"iceberghdfscluster", ClickHouse, InFrom},
    {"deltalake", ClickHouse, InFrom},
    {"deltalakes3", ClickHouse, InFrom},
    {"deltalakeazure", ClickHouse, InFrom},
    {"deltalakecluster", ClickHouse, InFrom},
    {"deltalakes3cluster", ClickHouse, InFrom},
    {"deltalakeazurecluster", ClickHouse, InFrom},
    {"hudi", ClickHouse, InFrom},
    {"hudicluster", ClickHouse, InFrom},
    {"paimon", ClickHouse, InFrom},
    {"paimons3", ClickHouse, InFrom},
    {"paimonazure", ClickHouse, InFrom},
    {"paimonhdfs", ClickHouse, InFrom},
    {"paimoncluster", ClickHouse, InFrom},
    {"paimons3cluster", ClickHouse, InFrom},
    {"paimonazurecluster", ClickHouse, InFrom},
    {"paimonhdfscluster", ClickHouse, InFrom},
    {"mongodb", ClickHouse, InFrom},
    {"redis", ClickHouse, InFrom},
    {"jdbc", ClickHouse, InFrom},
    {"odbc", ClickHouse, InFrom},
    {"arrowflight", ClickHouse, InFrom},
    {"ytsaurus", ClickHouse, InFrom},
    {"bigquery", ClickHouse, InFrom},
    {"elasticsearch", ClickHouse, InFrom},
};

bool has_own_list(SqlDialect dialect) {
    return dialect == SqlDialect::DuckDb || dialect == SqlDialect::PostgreSql || dialect == SqlDialect::ClickHouse ||
           dialect == SqlDialect::Sqlite;
}

// The table's entries of each name, in the table's order: every call of a
// statement is looked up, most of them names the table does not hold.
const std::unordered_map<std::string_view, std::vector<const ListedFunction*>>& listed_by_name() {
    static const auto by_name = [] {
        std::unordered_map<std::string_view, std::vector<const ListedFunction*>> map;
        for (const ListedFunction& f : reading_functions) map[f.name].push_back(&f);
        return map;
    }();
    return by_name;
}

const ListedFunction* find_listed(const vsql::ObjectName& name, std::size_t arguments, Position at,
                                  SqlDialect dialect) {
    if (name.parts.empty()) return nullptr;
    const std::string lower = ascii_lower(name.parts.back().value);
    const auto& by_name = listed_by_name();
    const auto entries = by_name.find(lower);
    if (entries == by_name.end()) return nullptr;
    const bool every_list = !has_own_list(dialect);
    for (const ListedFunction* entry : entries->second) {
        const ListedFunction& f = *entry;
        if (!(f.position & at)) continue;
        if (!every_list && !(f.dialects & dialect_bit(dialect))) continue;
        if (f.arguments == 0 || f.arguments == arguments) return &f;
    }
    return nullptr;
}

// PostgreSQL's pg_settings view takes an UPDATE as SET: the same session
// settings as set_config.
std::optional<TextReadingCall> settings_update(const vsql::Statement& statement, SqlDialect dialect) {
    if (dialect != SqlDialect::PostgreSql && dialect != SqlDialect::Generic) return std::nullopt;
    const auto* update = statement.as<vsql::Update>();
    const auto* table = update && update->target.relation ? update->target.relation->as<vsql::NamedTable>() : nullptr;
    if (table == nullptr || table->name.parts.empty() || !ascii_iequals(table->name.parts.back().value, "pg_settings"))
        return std::nullopt;
    return TextReadingCall{vsql::to_sql(table->name), true, TextReadingCall::Effect::SetsSession};
}

// Stops at the first call found.
struct TextReadingWalk : vsql::Visitor<TextReadingWalk, EveryQuery> {
    TextReadingCallSearch* search = nullptr;

    vsql::Walk after() const { return search->found() ? vsql::Walk::Stop : vsql::Walk::Continue; }
    vsql::Walk visit_named_table(const vsql::NamedTable& table) {
        search->named_table(table);
        return after();
    }
    vsql::Walk visit_table_function(const vsql::TableFunction& table) {
        search->table_function(table);
        return after();
    }
    vsql::Walk visit_rows_from(const vsql::RowsFromTable& table) {
        search->rows_from(table);
        return after();
    }
    vsql::Walk visit_function_call(const vsql::FunctionCall& call) {
        search->function_call(call);
        return after();
    }
};

}  // namespace

TextReadingCallSearch::TextReadingCallSearch(const vsql::Statement& statement, SqlDialect dialect)
    : dialect_(dialect), found_(settings_update(statement, dialect)) {}

void TextReadingCallSearch::seen(const vsql::ObjectName& name, std::size_t arguments, std::uint8_t at) {
    if (found_) return;
    const auto position = static_cast<Position>(at);
    const ListedFunction* f = find_listed(name, arguments, position, dialect_);
    if (f == nullptr) return;
    found_ = TextReadingCall{vsql::to_sql(name), position == InFrom, f->effect};
}

void TextReadingCallSearch::named_table(const vsql::NamedTable& table) {
    if (table.has_args) {
        seen(table.name, table.args.size(), InFrom);
        return;
    }
    // Only SQLite's listed names are read bare.
    if (found_ || table.name.parts.empty() || (dialect_ != SqlDialect::Sqlite && has_own_list(dialect_))) return;
    const ListedFunction* f = find_listed(table.name, 0, InFrom, dialect_);
    if (f != nullptr && f->bare) found_ = TextReadingCall{vsql::to_sql(table.name), true, f->effect};
}

void TextReadingCallSearch::table_function(const vsql::TableFunction& table) {
    const auto* call = table.expr ? table.expr->as<vsql::FunctionCall>() : nullptr;
    if (call != nullptr) seen(call->name, call->args.size(), InFrom);
}

// Each function of ROWS FROM is read as a table function of FROM, and then,
// as a call, with the expressions.
void TextReadingCallSearch::rows_from(const vsql::RowsFromTable& table) {
    for (const vsql::RowsFromFunction& function : table.functions) {
        const auto* call = function.call ? function.call->as<vsql::FunctionCall>() : nullptr;
        if (call != nullptr) seen(call->name, call->args.size(), InFrom);
    }
}

void TextReadingCallSearch::function_call(const vsql::FunctionCall& call) { seen(call.name, call.args.size(), InExpr); }

std::optional<TextReadingCall> find_text_reading_call(const vsql::Statement& statement, SqlDialect dialect) {
    TextReadingCallSearch search(statement, dialect);
    if (search.found()) return search.take();
    TextReadingWalk walk;
    walk.search = &search;
    walk.traverse(statement);
    return search.take();
}

}  // namespace quorvel
