// How the host's engine may read a qualified table name, and so which names
// of a statement may denote a policy's table.
//
// Every engine reads the last parts of a name the same way: the parts of the
// shorter of two names must be the last parts of the longer
// (`same_trailing_parts`). DuckDB adds one reading: a two-part name `x.t` is
// schema `x` of the current catalog or catalog `x` with its default schema,
// `x.main.t`. The planner does not know the host's catalog names (`memory`,
// a file's stem, attached databases), so under DuckDB's rule `memory.orders`
// may be `main.orders`, and a policy on either covers the other, unless the
// synced catalog lists `memory.orders` beside a table the other name denotes
// (then the host has said they are two tables). PostgreSQL's
// `db.schema.table`, ClickHouse's `db.table` and SQLite's `main.t`, `temp.t`
// and attached schemas need no more than the last parts.
//
// The rule in force is the one of the statement being planned, or of the
// planner's dialect while a policy registers: set on this thread by a
// `TableNamingScope` for the duration of the call (lookups far below the
// entry points read it). Without one, names compare by their last parts.
#pragma once

#include <cstdint>
#include <string_view>

#include "sql/dialect.h"

namespace quorvel {

struct CatalogIndex;

enum class TableNaming : std::uint8_t {
    // By the last parts only.
    Parts,
    // A two-part name may also be a catalog's table in its default schema.
    CatalogOrSchema,
};

TableNaming table_naming_of(SqlDialect dialect);

// Sets the rule (and the catalog whose listing may tell two names apart) on
// this thread until destroyed; scopes nest.
class TableNamingScope {
public:
    TableNamingScope(SqlDialect dialect, const CatalogIndex* catalog);
    ~TableNamingScope();
    TableNamingScope(const TableNamingScope&) = delete;
    TableNamingScope& operator=(const TableNamingScope&) = delete;

private:
    TableNaming previous_naming_;
    const CatalogIndex* previous_catalog_;
};

// Whether two normalised table names may denote one table under the rule in
// force.
bool table_names_may_match(std::string_view a, std::string_view b);

}  // namespace quorvel
