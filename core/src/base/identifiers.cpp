#include "base/identifiers.h"

#include <cstring>
#include <random>

#include "base/text_util.h"

namespace quorvel {

namespace {

// Drawn once per process, when the library loads: reading it costs no
// thread-local lookup on every hash.
const std::uint64_t process_hash_seed = [] {
    std::random_device device;
    return (static_cast<std::uint64_t>(device()) << 32) ^ device();
}();

std::uint64_t mix64(std::uint64_t h) {
    h ^= h >> 33;
    h *= 0xff51afd7ed558ccdULL;
    h ^= h >> 33;
    h *= 0xc4ceb9fe1a85ec53ULL;
    h ^= h >> 33;
    return h;
}

// Removes one pair of enclosing quote characters and reduces each doubled
// closing character inside to one. Double quotes, backquotes and square
// brackets all delimit identifiers in some dialect; single quotes do not.
bool unquote_into(std::string_view s, std::string& out) {
    if (s.size() < 2) return false;
    const char open = s.front();
    char close = 0;
    if (open == '"' && s.back() == '"') close = '"';
    else if (open == '`' && s.back() == '`') close = '`';
    else if (open == '[' && s.back() == ']') close = ']';
    else return false;
    const std::string_view inner = s.substr(1, s.size() - 2);
    out.reserve(out.size() + inner.size());
    for (std::size_t i = 0; i < inner.size(); ++i) {
        out.push_back(inner[i]);
        if (inner[i] == close && i + 1 < inner.size() && inner[i + 1] == close) ++i;
    }
    return true;
}

void normalize_part_into(std::string_view name, std::string& out) {
    const std::string_view trimmed = trim_unicode_white_space(name);
    const std::size_t start = out.size();
    const bool unquoted = unquote_into(trimmed, out);
    if (!unquoted) out.append(trimmed);
    for (std::size_t i = start; i < out.size(); ++i) {
        char& c = out[i];
        if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
    }
    if (!unquoted) return;
    // A quoted value that normalising would change again (one that is itself
    // quoted, or has white space at an end) stays between double quotes, so
    // that a normalised name normalises to itself: the value "[orders]"
    // never becomes the name orders, nor " a " the name a.
    const std::string_view value = std::string_view(out).substr(start);
    std::string probe;
    if (trim_unicode_white_space(value).size() == value.size() && !unquote_into(value, probe)) return;
    std::string quoted = "\"";
    for (const char c : value) {
        quoted.push_back(c);
        if (c == '"') quoted.push_back('"');
    }
    quoted.push_back('"');
    out.resize(start);
    out.append(quoted);
}

}  // namespace

NameKeySet::size_type NameKeySet::position(std::string_view name) const {
    if (slots_.empty()) {
        for (size_type i = 0; i < entries_.size(); ++i)
            if (entries_[i].view == name) return i;
        return entries_.size();
    }
    const std::size_t mask = slots_.size() - 1;
    for (std::size_t at = SeededHash{}(name) & mask; slots_[at] != 0; at = (at + 1) & mask) {
        const size_type i = slots_[at] - 1;
        if (entries_[i].view == name) return i;
    }
    return entries_.size();
}

std::pair<NameKeySet::const_iterator, bool> NameKeySet::insert_key(NameKey key) {
    const size_type found = position(key.view());
    if (found != entries_.size()) return {begin() + static_cast<std::ptrdiff_t>(found), false};
    if (entries_.capacity() == 0) entries_.reserve(kFirstCapacity);
    const std::string_view view = key.view();
    entries_.push_back(Entry{view, std::move(key)});
    if (entries_.size() >= kIndexedFrom) {
        if (slots_.size() < 2 * entries_.size()) rebuild_index();
        else index_last();
    }
    return {begin() + static_cast<std::ptrdiff_t>(entries_.size() - 1), true};
}

void NameKeySet::index_last() {
    const std::size_t mask = slots_.size() - 1;
    std::size_t at = SeededHash{}(entries_.back().view) & mask;
    while (slots_[at] != 0) at = (at + 1) & mask;
    slots_[at] = static_cast<std::uint32_t>(entries_.size());
}

void NameKeySet::rebuild_index() {
    slots_.clear();
    if (entries_.size() < kIndexedFrom) return;
    std::size_t capacity = 64;
    while (capacity < 4 * entries_.size()) capacity *= 2;
    slots_.assign(capacity, 0);
    const std::size_t mask = capacity - 1;
    for (size_type i = 0; i < entries_.size(); ++i) {
        std::size_t at = SeededHash{}(entries_[i].view) & mask;
        while (slots_[at] != 0) at = (at + 1) & mask;
        slots_[at] = static_cast<std::uint32_t>(i + 1);
    }
}

NameKeySet::size_type NameKeySet::erase(std::string_view name) {
    const size_type found = position(name);
    if (found == entries_.size()) return 0;
    erase(begin() + static_cast<std::ptrdiff_t>(found));
    return 1;
}

NameKeySet::const_iterator NameKeySet::erase(const_iterator at) {
    const auto offset = at.at_ - entries_.cbegin();
    entries_.erase(at.at_);
    if (!slots_.empty()) rebuild_index();
    return begin() + offset;
}

bool operator==(const NameKeySet& a, const NameKeySet& b) {
    if (a.size() != b.size()) return false;
    for (const NameKeySet::Entry& entry : a.entries_)
        if (!b.contains(entry.view)) return false;
    return true;
}

std::size_t SeededHash::operator()(std::string_view s) const noexcept {
    // Eight bytes at a time, each word folded in by a multiply; the last
    // word overlaps the one before it, and a short text is read as one word
    // of its first, middle and last bytes. The length and the seed go in
    // first, and the whole is mixed again at the end.
    constexpr std::uint64_t kMultiplier = 0x9e3779b97f4a7c15ULL;
    const auto fold = [](std::uint64_t h, std::uint64_t word) {
        h = (h ^ word) * kMultiplier;
        return h ^ (h >> 29);
    };
    const auto load64 = [](const char* at) {
        std::uint64_t word;
        std::memcpy(&word, at, 8);
        return word;
    };
    const auto load32 = [](const char* at) {
        std::uint32_t word;
        std::memcpy(&word, at, 4);
        return static_cast<std::uint64_t>(word);
    };
    const char* p = s.data();
    const std::size_t n = s.size();
    std::uint64_t h = process_hash_seed ^ (n * kMultiplier);
    if (n >= 8) {
        const char* last = p + n - 8;
        for (; p < last; p += 8) h = fold(h, load64(p));
        h = fold(h, load64(last));
    } else if (n >= 4) {
        h = fold(h, load32(p) | (load32(p + n - 4) << 32));
    } else if (n > 0) {
        const auto byte = [&](std::size_t i) { return static_cast<std::uint64_t>(static_cast<unsigned char>(p[i])); };
        h = fold(h, byte(0) | (byte(n / 2) << 8) | (byte(n - 1) << 16));
    }
    return static_cast<std::size_t>(mix64(h));
}

const NameMap& CompactNameMap::empty_map() {
    static const NameMap empty;
    return empty;
}

const std::shared_ptr<const std::string>& NameKey::empty_text() {
    static const auto empty = std::make_shared<const std::string>();
    return empty;
}

std::string normalize_identifier_part(std::string_view name) {
    std::string out;
    normalize_part_into(name, out);
    return out;
}

// Lower-case ASCII letters, digits, underscores and dots: no white space
// to trim, no quote to remove, no letter to lower. Such a name (a key made
// by normalising, most often) normalises to itself.
bool already_normal(std::string_view name) {
    for (const char c : name)
        if (!((c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') || c == '_' || c == '.')) return false;
    return true;
}

std::string normalize_identifier(std::string_view name) {
    if (already_normal(name)) return std::string(name);
    std::string out;
    if (name.find('.') == std::string_view::npos) {
        normalize_part_into(name, out);
        return out;
    }
    std::size_t begin = 0;
    while (true) {
        const std::size_t dot = name.find('.', begin);
        normalize_part_into(name.substr(begin, dot == std::string_view::npos ? dot : dot - begin), out);
        if (dot == std::string_view::npos) break;
        out.push_back('.');
        begin = dot + 1;
    }
    return out;
}

std::vector<std::string> normalize_identifier_parts(std::string_view name) {
    std::vector<std::string> parts;
    std::size_t begin = 0;
    while (true) {
        const std::size_t dot = name.find('.', begin);
        parts.push_back(
            normalize_identifier_part(name.substr(begin, dot == std::string_view::npos ? dot : dot - begin)));
        if (dot == std::string_view::npos) break;
        begin = dot + 1;
    }
    return parts;
}

NameKey normalized_identifier_key(std::string_view name) { return NameKey(normalize_identifier(name)); }

bool identifiers_equal(std::string_view a, std::string_view b) {
    return normalize_identifier(a) == normalize_identifier(b);
}

const std::string* lookup_by_identifier(const NameMap& map, std::string_view name) {
    const auto it = map.find(normalize_identifier(name));
    return it == map.end() ? nullptr : &it->second;
}

void insert_by_identifier(NameMap& map, std::string_view name, std::string_view value) {
    map.insert_or_assign(normalize_identifier(name), std::string(value));
}

NameMap single_identifier_map(std::string_view name, std::string_view value) {
    NameMap map;
    insert_by_identifier(map, name, value);
    return map;
}

NameMap invert_identifier_map(const NameMap& map) {
    NameMap inverted;
    for (const auto& [key, name] : map) insert_by_identifier(inverted, name, key);
    return inverted;
}

std::string alias_prefix_for_name(std::string_view name) {
    const NameKey key = normalized_identifier_key(name);
    if (key.empty()) return {};
    const auto lead = static_cast<unsigned char>(key.str()[0]);
    std::size_t len = 1;
    if (lead >= 0xF0) len = 4;
    else if (lead >= 0xE0) len = 3;
    else if (lead >= 0xC0) len = 2;
    if (len > key.str().size()) len = key.str().size();
    return key.str().substr(0, len) + "_";
}

}  // namespace quorvel
