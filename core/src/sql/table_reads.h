// A quick look at a statement before it is analysed: every table it names,
// anywhere.
#pragma once

#include "sql/relation_names.h"
#include "sql/statement_analysis.h"
#include "vsql/ast.h"

namespace quorvel {

struct StatementTableReads {
    // Every named table, TABLE body and write target of the statement, CTE
    // names included: never fewer names than its analysis reads.
    RelationNameSet tables;
};

StatementTableReads statement_table_reads(const vsql::Statement& statement);

// Whether the SELECT groups: GROUP BY, HAVING or an aggregate call in its
// projection.
bool select_aggregates(const vsql::Select& select, const AggregateCallTest& aggregates);

}  // namespace quorvel
