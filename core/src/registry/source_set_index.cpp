/*
 * Files policy ids under the sorted list of their source names and finds the groups that a set of
 * table names covers or touches. An insertion gives a new list the next position, which addresses
 * both parallel vectors and is what the two maps store, so positions must stay stable. Lookups
 * return pointers into set_policy_ids; a later insertion may reallocate that vector and leave them
 * dangling.
 */
#include "registry/source_set_index.h"

#include <algorithm>
#include <unordered_set>

namespace quorvel {

std::size_t NameListHash::operator()(const std::vector<NameKey>& names) const noexcept {
    std::size_t h = names.size();
    // Each step mixes in the running hash, so the result depends on order; callers sort the names
    // before using them as a key.
    for (const NameKey& name : names) h ^= NameKeyHash{}(name) + 0x9e3779b97f4a7c15ULL + (h << 6) + (h >> 2);
    return h;
}

namespace {

std::vector<NameKey> sorted_names(const std::vector<NameKey>& names) {
    std::vector<NameKey> sorted = names;
    std::sort(sorted.begin(), sorted.end());
    return sorted;
}

}  // namespace

void source_set_insert(SourceSetIndex& index, const std::vector<NameKey>& names, std::uint64_t id) {
    std::vector<NameKey> sorted = sorted_names(names);
    std::size_t set_index = 0;
    if (auto found = index.set_index_by_names.find(sorted); found != index.set_index_by_names.end()) {
        set_index = found->second;
    } else {
        set_index = index.sets.size();
        index.sets.push_back(sorted);
        index.set_policy_ids.emplace_back();
        // A repeated name adds the position twice: for the list a, a the entry of a gains two
        // hits, matching the list's size of 2.
        for (const NameKey& name : sorted) index.set_indexes_by_table[name].push_back(set_index);
        // Moving comes last because the lines above still read sorted.
        index.set_index_by_names.emplace(std::move(sorted), set_index);
    }
    index.set_policy_ids[set_index].insert(id);
    index.multi_source_policy_ids.push_back(id);
}

PolicySetList source_set_lookup(const SourceSetIndex& index, const NameKeySet& names,
                                                  bool match_any_source) {
    PolicySetList result;
    if (names.empty() || index.set_indexes_by_table.empty()) return result;
    if (!match_any_source) {
        std::unordered_map<std::size_t, std::size_t> hits;
        std::vector<std::size_t> order;
        for (const NameKey& name : names) {
            auto it = index.set_indexes_by_table.find(name);
            if (it == index.set_indexes_by_table.end()) continue;
            for (const std::size_t set_index : it->second) {
                if (hits[set_index]++ == 0) order.push_back(set_index);
            }
        }
        for (const std::size_t set_index : order) {
            // Covered means every occurrence was hit: names {a, c} hit the set a, b once out of 2,
            // so it is left out.
            if (hits[set_index] == index.sets[set_index].size()) result.push_back(&index.set_policy_ids[set_index]);
        }
        return result;
    }
    std::unordered_set<std::size_t> seen;
    for (const NameKey& name : names) {
        auto it = index.set_indexes_by_table.find(name);
        if (it == index.set_indexes_by_table.end()) continue;
        for (const std::size_t set_index : it->second) {
            if (seen.insert(set_index).second) result.push_back(&index.set_policy_ids[set_index]);
        }
    }
    return result;
}

const PolicyIdSet* source_set_of(const SourceSetIndex& index, const std::vector<NameKey>& names) {
    auto found = index.set_index_by_names.find(sorted_names(names));
    return found == index.set_index_by_names.end() ? nullptr : &index.set_policy_ids[found->second];
}

}  // namespace quorvel
