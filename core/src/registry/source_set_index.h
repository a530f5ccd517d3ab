// Policies with two or more sources, grouped by their sorted source set, so
// that a lookup finds the sets a statement's tables cover without visiting
// every policy. Names are normalised, interned table names compared byte for
// byte.
#pragma once

#include <cstdint>
#include <unordered_map>
#include <vector>

#include "base/identifiers.h"
#include "registry/policy_index.h"

namespace quorvel {

struct NameListHash {
    std::size_t operator()(const std::vector<NameKey>& names) const noexcept;
};

struct SourceSetIndex {
    // Each set's names, ascending by bytes; a set's position is its index.
    std::vector<std::vector<NameKey>> sets;
    // Parallel to sets.
    std::vector<PolicyIdSet> set_policy_ids;
    // Every id inserted, in insertion order.
    std::vector<std::uint64_t> multi_source_policy_ids;
    std::unordered_map<std::vector<NameKey>, std::size_t, NameListHash> set_index_by_names;
    // A set is listed once per occurrence of the name in it.
    NameKeyMap<std::vector<std::size_t>> set_indexes_by_table;
};

// names: the policy's compiled source names (two or more, repeats kept).
void source_set_insert(SourceSetIndex& index, const std::vector<NameKey>& names, std::uint64_t id);

// The id sets of every set all of whose names are among `names`
// (match_any_source off) or one of whose names is (on); each set once.
// `names` are the index-side names to probe: a caller matching a statement's
// tables passes the names those tables match (see policy_registry.h).
PolicySetList source_set_lookup(const SourceSetIndex& index, const NameKeySet& names,
                                                  bool match_any_source);

// The id set of exactly this source list (sorted first), or null.
const PolicyIdSet* source_set_of(const SourceSetIndex& index, const std::vector<NameKey>& names);

}  // namespace quorvel
