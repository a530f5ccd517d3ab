// ClickHouse reads a whole table where a set is expected and a bare name
// stands: `x IN (orders)`, `x NOT IN db.orders`, `x GLOBAL IN orders`, and the second argument of
// in, notIn, nullIn, notNullIn and their global forms (`in(x, orders)`).
// The name may also be the alias of a table of the FROM clause, which reads
// that table's stored rows, not the rows the scope's filters keep. No
// relation of the statement shows such a read, so the names are collected
// here for the checks made before any rewrite.
#pragma once

#include <optional>
#include <string>
#include <vector>

#include "sql/dialect.h"
#include "sql/relation_names.h"
#include "vsql/ast_fwd.h"

namespace quorvel {

struct SetTableRead {
    // The name as written, e.g. `orders` of `x IN (orders)`.
    std::string name;
    // The name as a table, and the table of each alias the name equals.
    RelationNameSet tables;
};

struct SetTableReads {
    std::vector<SetTableRead> reads;
    // The tables of every read.
    RelationNameSet tables;
};

// Nothing for dialects other than ClickHouse.
SetTableReads find_set_table_reads(const vsql::Statement& statement, SqlDialect dialect);

}  // namespace quorvel
