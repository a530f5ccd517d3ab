// Built-in functions that read tables the statement never names as
// relations: they run SQL given as text (PostgreSQL's query_to_xml, DuckDB's
// query), or read a table named in a string (PostgreSQL's table_to_xml,
// ClickHouse's merge and joinGet), or connect to a server, which may be the
// host's own (ClickHouse's mysql, url, ...). No walk of the statement can see
// what they read, so they are refused while policies are registered. So are the ways a
// query sets a session setting (PostgreSQL's set_config, an UPDATE of
// pg_settings): a setting such as standard_conforming_strings changes how
// the session reads the rewrites that follow. And so are PostgreSQL's readers
// of the server's files, which reach the tables' own data files. The list is per
// dialect; a dialect without a list of its own gets every list.
#pragma once

#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>

#include "sql/dialect.h"
#include "vsql/ast_fwd.h"

namespace quorvel {

struct TextReadingCall {
    // What the call does that no walk of the statement sees.
    enum class Effect { ReadsTables, ReadsFiles, SetsSession };
    std::string name;     // as written, e.g. pg_catalog.query_to_xml
    bool relation = false;  // called in FROM, as a table function
    Effect effect = Effect::ReadsTables;
};

// The first such call of the statement, in walk order, for the dialect.
std::optional<TextReadingCall> find_text_reading_call(const vsql::Statement& statement, SqlDialect dialect);

// The same search for a walk of the whole statement (vsql::EveryChild) that
// finds other things too: `start` before the walk, then each node of the
// three kinds as the walk meets it. The first call found is kept.
class TextReadingCallSearch {
public:
    TextReadingCallSearch(const vsql::Statement& statement, SqlDialect dialect);
    void named_table(const vsql::NamedTable& table);
    void table_function(const vsql::TableFunction& table);
    void rows_from(const vsql::RowsFromTable& table);
    void function_call(const vsql::FunctionCall& call);
    const std::optional<TextReadingCall>& found() const { return found_; }
    std::optional<TextReadingCall> take() { return std::move(found_); }

private:
    void seen(const vsql::ObjectName& name, std::size_t arguments, std::uint8_t at);
    SqlDialect dialect_;
    std::optional<TextReadingCall> found_;
};

}  // namespace quorvel
