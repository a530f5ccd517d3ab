// The hidden columns through which the limit-first rewrite checks policies
// outside the query that chose the rows: each aggregate call (of an
// aggregating query), each subquery test and each column a policy predicate
// reads becomes a column of the limited query, and the predicate reads that
// column instead.
#pragma once

#include <map>
#include <string>
#include <vector>

#include "catalog/aggregates.h"
#include "vsql/ast_fwd.h"

namespace quorvel {

struct HiddenFilterColumn {
    vsql::ExprPtr expr;  // what the limited query projects
    std::string name;    // the hidden column's name
};

// Keyed by "agg::" and the printed call for aggregate calls, "sub::" and the
// printed test for subqueries, and by
// "col::" with the normalised qualifier and column name ("col::o.amount",
// "col::.amount" for a bare column), so that a.id and b.id stay two columns.
// Ordered, so the columns are appended in one order every time.
using HiddenFilterMap = std::map<std::string, HiddenFilterColumn>;

// Rewrites the predicate over hidden columns, adding the ones it needs to the
// map. Aggregate calls are replaced only when `aggregating`; names are
// __quorvel_filter_agg_{n}, __quorvel_filter_sub_{n} and __quorvel_filter_col_{n}_{column} with n the
// map's size when the entry is added and the column sanitised to
// [a-z0-9_], so every name is new and a plain identifier; a name one of
// `taken` has (the query's outputs, ASCII case aside) takes `_2`, `_3`, ...
vsql::ExprPtr build_limit_first_filters(vsql::ExprPtr predicate, bool aggregating, const AggregateRegistry& registry,
                                        HiddenFilterMap& hidden, const std::vector<vsql::Ident>& taken = {});

}  // namespace quorvel
