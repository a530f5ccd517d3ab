// Identifier normalisation: every name the system compares, looks up or uses
// as a key passes through normalize_identifier first.
#pragma once

#include <cstddef>
#include <cstdint>
#include <functional>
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
using NameKeySet = std::unordered_set<NameKey, NameKeyHash, NameKeyEqual>;

std::string normalize_identifier_part(std::string_view name);
std::string normalize_identifier(std::string_view name);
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
