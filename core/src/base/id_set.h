// A set of policy ids as one sorted vector: the sets a rewrite builds hold a
// few ids, mostly inserted in ascending order, and are read in that order.
#pragma once

#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <initializer_list>
#include <utility>
#include <vector>

namespace quorvel {

// ids_ is strictly ascending and free of duplicates after every operation; the binary searches and
// the equality operator depend on it. Iterators are const so that no id can be changed in place,
// and an insert or erase can invalidate them, as with any vector.
class IdSet {
public:
    using value_type = std::uint64_t;
    using key_type = std::uint64_t;
    using size_type = std::size_t;
    using const_iterator = std::vector<std::uint64_t>::const_iterator;
    using iterator = const_iterator;

    IdSet() = default;
    template <class It>
    IdSet(It first, It last) {
        // Goes through insert, so the input may be unsorted or repeat ids: 5, 2, 5 becomes 2, 5.
        insert(first, last);
    }
    IdSet(std::initializer_list<std::uint64_t> ids) { insert(ids.begin(), ids.end()); }

    const_iterator begin() const { return ids_.begin(); }
    const_iterator end() const { return ids_.end(); }
    size_type size() const { return ids_.size(); }
    bool empty() const { return ids_.empty(); }
    void clear() { ids_.clear(); }
    void reserve(size_type n) { ids_.reserve(n); }

    const_iterator find(std::uint64_t id) const {
        const auto at = std::lower_bound(ids_.begin(), ids_.end(), id);
        // lower_bound stops at the first id not below the one sought, which may be a larger one,
        // hence the comparison.
        return at != ids_.end() && *at == id ? at : ids_.end();
    }
    bool contains(std::uint64_t id) const { return std::binary_search(ids_.begin(), ids_.end(), id); }
    size_type count(std::uint64_t id) const { return contains(id) ? 1 : 0; }

    std::pair<const_iterator, bool> insert(std::uint64_t id) {
        // Ascending inserts, the usual order, append.
        if (ids_.empty() || ids_.back() < id) {
            ids_.push_back(id);
            return {ids_.end() - 1, true};
        }
        const auto at = std::lower_bound(ids_.begin(), ids_.end(), id);
        // at cannot be the end here, since the append branch took every id above the last. In {2,
        // 5, 9}, 5 is found and 4 goes in before it.
        if (*at == id) return {at, false};
        return {ids_.insert(at, id), true};
    }
    template <class It>
    void insert(It first, It last) {
        for (; first != last; ++first) insert(static_cast<std::uint64_t>(*first));
    }
    std::pair<const_iterator, bool> emplace(std::uint64_t id) { return insert(id); }

    size_type erase(std::uint64_t id) {
        const auto at = find(id);
        if (at == ids_.end()) return 0;
        ids_.erase(at);
        return 1;
    }
    // Returns the position after the removed id, so a loop that erases must continue from the
    // result.
    const_iterator erase(const_iterator at) { return ids_.erase(at); }

    friend bool operator==(const IdSet&, const IdSet&) = default;

private:
    std::vector<std::uint64_t> ids_;
};

}  // namespace quorvel
