// ClickHouse resolves a name, and the first part of a qualified name, against
// the expression aliases of the SELECT it stands in before the relations of
// its FROM clause: a projection alias, an ARRAY JOIN alias or a
// `WITH expr AS name` alias named `orders` turns `orders.amount` into a field
// of that value, and so does a column called `orders` of a derived table or
// CTE the SELECT reads. Names compare as ClickHouse compares them: case and
// all.
//
// A SELECT's shadowing names are those aliases (its own, and the WITH
// aliases of every enclosing query) and the known output names of the
// derived tables, CTEs and (where a catalog knows them) tables of its FROM
// clause; an alias of a value that has no
// subcolumns (a number, a comparison, a count, sum or average) is none.
// ClickHouse also reads a qualified name `orders.amount` as a column of that
// very name (dot and all) where one is in scope: any alias or column whose
// name holds a dot is a shadowing name, whatever its value, and so is the
// name `r.x` ClickHouse may give an unaliased column `r.x` of a derived
// table's or CTE's projection. A clash is a shadowing name of a SELECT that
// equals, or begins with followed by a dot, the name by which a relation of
// that SELECT, or of a SELECT enclosing it, is qualified: its alias, else
// each part of its name.
#pragma once

#include <optional>
#include <string>
#include <vector>

#include "base/identifiers.h"
#include "vsql/ast_fwd.h"

namespace quorvel {

struct ShadowedRelation {
    std::string name;
    // The table the relation reads, for a table (not a CTE, derived table,
    // ...).
    std::optional<NameKey> table;
    // The alias or column that shadows it: its name, or a name it qualifies
    // (`orders.amount` for `orders`).
    std::string shadowing;
};

struct ShadowingNames {
    // The relations whose name is also a shadowing name where they stand, in
    // walk order.
    std::vector<ShadowedRelation> clashes;
    // Every shadowing name of every SELECT of the statement, as written
    // (not the names ClickHouse may give unaliased qualified columns).
    std::vector<std::string> names;
    // The names of the `WITH expr AS name` aliases of every query of the
    // statement, whatever their value.
    std::vector<std::string> with_aliases;
    // The one-part table names of a FROM clause that are the alias of
    // another relation of that FROM clause (`FROM orders AS x, x AS y`):
    // ClickHouse reads that relation again under the second name.
    std::vector<std::string> alias_rereads;
};

// The columns of a table, where a catalog knows them.
class TableColumnSource {
public:
    virtual const std::vector<std::string>* columns_of(const vsql::ObjectName& table) const = 0;

protected:
    ~TableColumnSource() = default;
};

ShadowingNames clickhouse_shadowing_names(const vsql::Statement& statement,
                                          const TableColumnSource* columns = nullptr);

// ClickHouse calls a `WITH <lambda> AS name` alias (or an alias of such an
// alias) in place of the function `name` wherever the alias is in scope, the
// functions its operators stand for included (`a > b` is `greater(a, b)`,
// `a AND b` is `and(a, b)`, CASE is `multiIf`, ...). The first of the aliases
// that, ASCII case aside, is named like a function the statement calls by
// name or like one that ClickHouse compiles its operators and syntax into.
std::optional<std::string> clickhouse_alias_named_like_function(const std::vector<std::string>& aliases,
                                                                const vsql::Statement& statement);

}  // namespace quorvel
