// ClickHouse substitutes a query parameter `{name:Identifier}` with a name
// given outside the statement's text (by the client, or by the statement's
// own `SETTINGS param_name = '...'`): a table read as a set (`x IN
// ({t:Identifier})`), a column, any name. No walk of the statement can see
// what it names, so a statement holding one is refused while policies are
// registered. Parameters of a value type (`{id:UInt32}`) stand for values
// only and are left alone.
#pragma once

#include <optional>
#include <string>

#include "sql/dialect.h"
#include "vsql/ast_fwd.h"

namespace quorvel {

// The first such parameter of the statement, in walk order, as printed
// (e.g. `{t: Identifier}`); nothing for dialects other than ClickHouse and
// the generic one, which stands for every engine.
std::optional<std::string> find_identifier_parameter(const vsql::Statement& statement, SqlDialect dialect);

}  // namespace quorvel
