// Joining a policy's dimension tables and dimension subqueries into the
// SELECT where its constraint is evaluated. A dimension is joined on the
// equality of the constraint that links it to a source or to a dimension
// joined before it, or without condition when the catalog says its table
// holds exactly one row; every join, and every dimension left out, is
// reported in the scope's warnings. The SELECT is changed in place, so a
// dimension shared by several policies of one scope is joined once.
#pragma once

#include <optional>
#include <string>
#include <string_view>
#include <unordered_map>
#include <vector>

#include "base/errors.h"
#include "base/identifiers.h"
#include "base/result.h"
#include "sql/dialect.h"
#include "vsql/ast_fwd.h"

namespace quorvel {

struct CatalogIndex;
struct DimensionLinks;
struct PolicyRecord;
struct ScopeTables;

// Joins the policy's dimension tables and subqueries into the SELECT (in
// place; one already read or joined is not joined again), appending the
// join warnings; gives the dimension tables that could not be joined.
// `links` are the compiled policy's dimension links, when it has them. On
// ClickHouse each dimension is joined with its columns made Nullable.
Result<std::vector<std::string>> plan_dimension_joins(vsql::Select& select, const PolicyRecord& record,
                                                      const CatalogIndex& catalog,
                                                      std::vector<std::string>& warnings,
                                                      const DimensionLinks* links, SqlDialect dialect);

// Whether joining the policy's dimensions into the SELECT itself keeps what
// its own clauses read: no wildcard (but count(*)'s) or COLUMNS(...) that
// the dimensions' columns would join, no reference under a name the
// dimensions are read by that the FROM does not read, and no bare column
// that no relation of the FROM has by the catalog and that a dimension may
// have. `order_by`, the ORDER BY of the query whose body the SELECT is, is
// looked at whole; of the SELECT's clauses, `what` says which reads. The
// error says which read would change.
enum class DimensionReadCheck : std::uint8_t { Everything, WildcardsAndBareColumns };
Result<void> dimension_joins_keep_reads(const vsql::Select& select, const PolicyRecord& record,
                                        const CatalogIndex& catalog, const vsql::OrderBy* order_by,
                                        DimensionReadCheck what = DimensionReadCheck::Everything);

// Qualifies the bare columns of a query's ORDER BY as the dimension joins
// into its SELECT qualify those of the SELECT's own clauses (with one
// relation in FROM, by the name it is read under; output aliases stay bare),
// so that they keep reading that relation once a dimension is joined. Called
// before the joins; with several relations in FROM it changes nothing.
void qualify_order_by_before_dimension_joins(const vsql::Select& select, vsql::OrderBy& order_by);

// The names (normalised) under which a SELECT's own clauses read its
// relations, each with what it reads: a named table's name (normalised), or
// a mark and the query of a derived table.
using ReadNames = std::unordered_map<std::string, std::string>;

// Whether the SELECT already reads the dimension table under the name its
// policy uses for it (`key`: its alias, else its name), so that the
// constraint reads the SELECT's own rows of it; an error when that name reads
// another relation there.
Result<bool> dimension_in_query(std::string_view table, const NameKey& key, const ReadNames& read);

struct DimensionJoinDecision {
    bool joined = false;
    vsql::ExprPtr condition;  // null: ON TRUE
    std::vector<std::string> warnings;
};

DimensionJoinDecision decide_dimension_join(std::string_view name, const std::optional<std::string>& alias,
                                            const vsql::Expr* link, const CatalogIndex& catalog,
                                            const NameMap& dimension_aliases);

// Whether `operand` (dimension.column, the dimension possibly by one of the
// policy's aliases) is a unique column of the dimension in the catalog.
bool dimension_key_is_unique(const vsql::Expr& operand, std::string_view dimension,
                             const NameMap& dimension_aliases, const CatalogIndex& catalog);

// LEFT JOIN ... ON condition (ON TRUE without one) after the last FROM item:
// a row whose dimension row is missing is kept and fails the policy; a
// SELECT without FROM gets the relation as its FROM item.
void add_dimension_join(vsql::Select& select, vsql::RelationPtr relation, vsql::ExprPtr condition);

}  // namespace quorvel
