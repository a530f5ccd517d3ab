// ClickHouse's read limits (`SETTINGS max_rows_to_read = n` and the like)
// count the rows and bytes a scan reads after the primary key has narrowed
// it and before WHERE has dropped any row: whether a statement fails, and
// the counts its error gives, tell how many rows of a range there are,
// hidden ones included. A statement that sets one is refused where policies
// apply to it.
#pragma once

#include <optional>
#include <string>

#include "sql/dialect.h"
#include "vsql/ast.h"

namespace quorvel {

// The first read-limit setting of a SETTINGS clause of the statement, at any
// depth, as written; nothing for dialects other than ClickHouse and the
// generic one, which stands for every engine.
std::optional<std::string> find_read_limit_setting(const vsql::Statement& statement, SqlDialect dialect);

}  // namespace quorvel
