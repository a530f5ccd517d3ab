// Identifier normalisation: every name the system compares, looks up or uses
// as a key passes through normalize_identifier first.
#pragma once

#include <cstddef>
#include <cstdint>
#include <functional>
#include <initializer_list>
#include <iterator>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <unordered_map>
#include <unordered_set>
#include <vector>

namespace quorvel {

// Hashing for name-keyed maps: seeded randomly per process, so iteration
// order is unspecified and cannot be steered by the names.
struct SeededHash {
    using is_transparent = void;
    std::size_t operator()(std::string_view s) const noexcept;
};

struct TransparentEqual {
    using is_transparent = void;
    bool operator()(std::string_view a, std::string_view b) const noexcept { return a == b; }
};

// A hash map from text to text whose keys are normalised names.
using NameMap = std::unordered_map<std::string, std::string, SeededHash, TransparentEqual>;

// A NameMap that costs one pointer while it is empty, as most maps of a
// registered policy are: the map is allocated with its first entry. Reads
// see an empty map until then; it converts to the NameMap it holds.
class CompactNameMap {
public:
    using key_type = std::string;
    using mapped_type = std::string;
    using value_type = NameMap::value_type;
    using const_iterator = NameMap::const_iterator;

    CompactNameMap() = default;
    CompactNameMap(NameMap map) {
        if (!map.empty()) map_ = std::make_unique<NameMap>(std::move(map));
    }
    CompactNameMap(std::initializer_list<value_type> entries) : CompactNameMap(NameMap(entries)) {}
    CompactNameMap(const CompactNameMap& other) : CompactNameMap(other.map()) {}
    CompactNameMap(CompactNameMap&&) noexcept = default;
    CompactNameMap& operator=(const CompactNameMap& other) {
        if (this != &other) *this = CompactNameMap(other);
        return *this;
    }
    CompactNameMap& operator=(CompactNameMap&&) noexcept = default;

    const NameMap& map() const { return map_ ? *map_ : empty_map(); }
    operator const NameMap&() const { return map(); }

    bool empty() const { return !map_ || map_->empty(); }
    std::size_t size() const { return map_ ? map_->size() : 0; }
    const_iterator begin() const { return map().begin(); }
    const_iterator end() const { return map().end(); }
    const_iterator find(std::string_view key) const { return map().find(key); }
    bool contains(std::string_view key) const { return map().contains(key); }
    const std::string& at(const std::string& key) const { return map().at(key); }

    template <class... Args>
    std::pair<NameMap::iterator, bool> emplace(Args&&... args) {
        return held().emplace(std::forward<Args>(args)...);
    }
    template <class Value>
    std::pair<NameMap::iterator, bool> insert_or_assign(std::string key, Value&& value) {
        return held().insert_or_assign(std::move(key), std::forward<Value>(value));
    }
    void clear() { map_.reset(); }

    friend bool operator==(const CompactNameMap& a, const CompactNameMap& b) { return a.map() == b.map(); }

private:
    static const NameMap& empty_map();
    NameMap& held() {
        if (!map_) map_ = std::make_unique<NameMap>();
        return *map_;
    }
    std::unique_ptr<NameMap> map_;
};

// A normalised name held as an immutable, reference-counted text; copies share
// one allocation, comparison and hashing are by content.
class NameKey {
public:
    NameKey() : text_(empty_text()) {}
    explicit NameKey(std::string normalised)
        : text_(std::make_shared<const std::string>(std::move(normalised))) {}

    const std::string& str() const { return *text_; }
    std::string_view view() const { return *text_; }
    operator std::string_view() const { return *text_; }
    bool empty() const { return text_->empty(); }

    friend bool operator==(const NameKey& a, const NameKey& b) {
        return a.text_ == b.text_ || *a.text_ == *b.text_;
    }
    friend bool operator<(const NameKey& a, const NameKey& b) { return *a.text_ < *b.text_; }

private:
    static const std::shared_ptr<const std::string>& empty_text();
    std::shared_ptr<const std::string> text_;
};

struct NameKeyHash {
    using is_transparent = void;
    std::size_t operator()(const NameKey& k) const noexcept { return SeededHash{}(k.view()); }
    std::size_t operator()(std::string_view s) const noexcept { return SeededHash{}(s); }
};

struct NameKeyEqual {
    using is_transparent = void;
    bool operator()(std::string_view a, std::string_view b) const noexcept { return a == b; }
};

template <class V>
using NameKeyMap = std::unordered_map<NameKey, V, NameKeyHash, NameKeyEqual>;

// A set of normalised names in the order they were first inserted. Nearly
// every set the rewrite builds holds a handful of names: those are searched
// by comparing texts, with no hashing and no node per name. Past
// kIndexedFrom names an open-addressed index of seeded hashes finds them.
class NameKeySet {
    struct Entry {
        std::string_view view;  // the key's text: a search reads these alone
        NameKey key;
    };

public:
    using key_type = NameKey;
    using value_type = NameKey;
    using size_type = std::size_t;

    class const_iterator {
    public:
        using iterator_category = std::random_access_iterator_tag;
        using value_type = NameKey;
        using difference_type = std::ptrdiff_t;
        using pointer = const NameKey*;
        using reference = const NameKey&;

        const_iterator() = default;
        const NameKey& operator*() const { return at_->key; }
        const NameKey* operator->() const { return &at_->key; }
        const_iterator& operator++() {
            ++at_;
            return *this;
        }
        const_iterator operator++(int) { return const_iterator(at_++); }
        const_iterator operator+(difference_type n) const { return const_iterator(at_ + n); }
        difference_type operator-(const const_iterator& other) const { return at_ - other.at_; }
        friend bool operator==(const const_iterator&, const const_iterator&) = default;

    private:
        friend class NameKeySet;
        explicit const_iterator(std::vector<Entry>::const_iterator at) : at_(at) {}
        std::vector<Entry>::const_iterator at_;
    };
    using iterator = const_iterator;

    NameKeySet() = default;
    template <class It>
    NameKeySet(It first, It last) {
        insert(first, last);
    }
    NameKeySet(std::initializer_list<NameKey> keys) { insert(keys.begin(), keys.end()); }

    const_iterator begin() const { return const_iterator(entries_.begin()); }
    const_iterator end() const { return const_iterator(entries_.end()); }
    size_type size() const { return entries_.size(); }
    bool empty() const { return entries_.empty(); }
    void clear() {
        entries_.clear();
        slots_.clear();
    }
    void reserve(size_type n) { entries_.reserve(n); }

    const_iterator find(std::string_view name) const { return begin() + static_cast<std::ptrdiff_t>(position(name)); }
    bool contains(std::string_view name) const { return position(name) != entries_.size(); }
    size_type count(std::string_view name) const { return contains(name) ? 1 : 0; }

    std::pair<const_iterator, bool> insert(const NameKey& key) { return insert_key(NameKey(key)); }
    std::pair<const_iterator, bool> insert(NameKey&& key) { return insert_key(std::move(key)); }
    template <class It>
    void insert(It first, It last) {
        for (; first != last; ++first) insert_key(NameKey(*first));
    }
    template <class... Args>
    std::pair<const_iterator, bool> emplace(Args&&... args) {
        return insert_key(NameKey(std::forward<Args>(args)...));
    }

    size_type erase(std::string_view name);
    const_iterator erase(const_iterator at);

    friend bool operator==(const NameKeySet& a, const NameKeySet& b);

private:
    static constexpr size_type kIndexedFrom = 16;
    static constexpr size_type kFirstCapacity = 4;

    size_type position(std::string_view name) const;
    std::pair<const_iterator, bool> insert_key(NameKey key);
    void rebuild_index();
    void index_last();

    std::vector<Entry> entries_;
    // Positions + 1, by hash; empty while the set is small.
    std::vector<std::uint32_t> slots_;
};

std::string normalize_identifier_part(std::string_view name);
std::string normalize_identifier(std::string_view name);
// Whether `name` is already as normalize_identifier would write it, by its
// characters alone (a conservative test: some normal names fail it).
bool already_normal(std::string_view name);
std::vector<std::string> normalize_identifier_parts(std::string_view name);
NameKey normalized_identifier_key(std::string_view name);
bool identifiers_equal(std::string_view a, std::string_view b);

const std::string* lookup_by_identifier(const NameMap& map, std::string_view name);
void insert_by_identifier(NameMap& map, std::string_view name, std::string_view value);
NameMap single_identifier_map(std::string_view name, std::string_view value);
NameMap invert_identifier_map(const NameMap& map);

// The first character of the normalised name followed by "_"; empty for an
// empty normalised name.
std::string alias_prefix_for_name(std::string_view name);

}  // namespace quorvel
