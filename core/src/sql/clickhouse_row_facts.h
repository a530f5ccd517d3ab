// What a ClickHouse statement can learn about the rows of the blocks and parts
// it reads, hidden rows included, before or beside any filter:
// - a SAMPLE of a number of rows (`SAMPLE 1000`, any size or OFFSET of 1 or
//   more) is turned by the engine into a ratio of the rows it will read,
//   hidden ones included, and `_sample_factor` prints that ratio's inverse;
// - the virtual columns of a part's rows count or place the part's other rows
//   (`_part_offset`, `_block_offset`, `_part_starting_offset`,
//   `_part_granule_offset`) or name the part and the inserts that made it
//   (`_part`, `_part_index`, `_part_uuid`, `_part_data_version`,
//   `_block_number`);
// - the functions over a block (`blockSize`, `rowNumberInBlock`, `neighbor`,
//   `runningDifference`, …) are evaluated over the block before WHERE drops
//   its rows, in PREWHERE and, where the engine does not move the condition
//   there, in WHERE too.
// `_partition_id`, `_partition_value` and `_row_exists` are facts of the row
// itself and are read as any column.
#pragma once

#include <optional>
#include <string>
#include <vector>

#include "base/identifiers.h"
#include "sql/dialect.h"
#include "vsql/ast_fwd.h"

namespace quorvel {

struct ClickHouseRowFacts {
    // The first virtual column or block function read, as written.
    std::optional<std::string> virtual_column;
    std::optional<std::string> block_function;
    // The tables read under a SAMPLE of a number of rows, or of a number
    // written in a form not read here (`1_000`).
    std::vector<NameKey> sampled_by_rows;
};

// Nothing for dialects other than ClickHouse and the generic one, which
// stands for every engine.
ClickHouseRowFacts find_clickhouse_row_facts(const vsql::Statement& statement, SqlDialect dialect);

}  // namespace quorvel
