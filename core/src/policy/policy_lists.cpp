/*
 * Turns the source and dimension lists of a policy into table names, alias maps and subquery
 * texts. A list text is cut at commas outside parentheses, an entry is cut into words, and
 * parse_aliased_entry reads a name and an optional alias from them; a dimension entry that opens
 * with a parenthesis is taken as a subquery instead. The first entry that fails ends the work, and
 * its error is all the caller gets. The functions for item lists join their items into one text,
 * take the same path and keep one collection of the result.
 */
#include "policy/policy_lists.h"

#include <unordered_set>

#include "sql/parsing.h"
#include "base/text_util.h"

namespace quorvel {

namespace {

PolicyParseError syntax(std::string message) { return PolicyParseError::invalid_syntax(std::move(message)); }

// Tested against a whole list only: "none" is an empty list, but in "none, t" it is a table name.
bool is_none_text(std::string_view trimmed) { return trimmed.size() == 4 && ascii_iequals(trimmed, "none"); }

std::string join_words(const std::vector<std::string_view>& words) { return join_texts(words, " "); }

std::string join_items(const std::vector<std::string>& items) { return join_texts(items, ", "); }

// The index of the ")" that closes the "(" at the start of `t`, quotes not shielding.
std::optional<std::size_t> closing_parenthesis(std::string_view t) {
    int depth = 0;
    for (std::size_t i = 0; i < t.size(); ++i) {
        if (t[i] == '(') {
            ++depth;
        } else if (t[i] == ')') {
            // In "(a (b) c) x" the one at 5 lowers the depth from 2 to 1 and the one at 8 is
            // returned.
            if (depth <= 1) return i;
            --depth;
        }
    }
    return std::nullopt;
}

// The alias after a dimension subquery: `alias`, or `AS alias` (words after
// an alias that follows AS are ignored; a bare alias must stand alone).
Result<std::string, PolicyParseError> dimension_subquery_alias(std::string_view rest) {
    const std::string_view trimmed = trim_unicode_white_space(rest);
    const std::vector<std::string_view> words = collect_words(trimmed);
    if (words.empty()) return make_err(syntax("dimension subquery requires an alias"));
    const bool with_as = words[0].size() == 2 && ascii_iequals(words[0], "as");
    if (with_as) {
        if (words.size() < 2) return make_err(syntax("dimension subquery requires an alias"));
        return std::string(words[1]);
    }
    if (words.size() > 1) return make_err(syntax("invalid dimension alias: " + std::string(trimmed)));
    return std::string(words[0]);
}

// A list form: an empty list gives the empty result, otherwise the items are
// joined with ", ", read as one list text and one collection is kept.
template <class T, class Normalize, class Pick>
Result<T, PolicyParseError> list_form(const std::vector<std::string>& items, Normalize normalize, Pick pick) {
    // As the items are joined, one item may hold several entries: "a, b" gives two. An empty item
    // after others vanishes at the end as a trailing comma does, but one ahead of others becomes
    // an empty entry and fails.
    if (items.empty()) return T{};
    auto normalized = normalize(join_items(items));
    if (!normalized.ok()) return make_err(std::move(normalized).error());
    return pick(normalized.value());
}

}  // namespace

// The words are views into `text`, which must outlive them.
std::vector<std::string_view> collect_words(std::string_view text) {
    std::vector<std::string_view> words;
    std::size_t i = 0;
    std::size_t word_start = std::string_view::npos;
    while (i < text.size()) {
        const std::size_t ws = white_space_length_at(text, i);
        if (ws != 0) {
            if (word_start != std::string_view::npos) {
                words.push_back(text.substr(word_start, i - word_start));
                word_start = std::string_view::npos;
            }
            i += ws;
            continue;
        }
        if (word_start == std::string_view::npos) word_start = i;
        ++i;
    }
    if (word_start != std::string_view::npos) words.push_back(text.substr(word_start));
    return words;
}

std::vector<std::string_view> collect_words_without_required(std::string_view text) {
    std::vector<std::string_view> words;
    for (std::string_view w : collect_words(text)) {
        // Dropped at any position, so "REQUIRED t AS x" and "t AS x required" both leave t AS x.
        // In double quotes the word is ten bytes long and stays.
        if (!(w.size() == 8 && ascii_iequals(w, "required"))) words.push_back(w);
    }
    return words;
}

std::vector<std::string> split_top_level_commas(std::string_view text) {
    std::vector<std::string> entries;
    std::size_t entry_start = 0;
    std::size_t depth = 0;
    for (std::size_t i = 0; i < text.size(); ++i) {
        const char c = text[i];
        if (c == '(') {
            ++depth;
        } else if (c == ')') {
            // Kept from going below zero: the depth is unsigned, and a wrapped value would hide
            // the commas that follow.
            if (depth > 0) --depth;
        } else if (c == ',' && depth == 0) {
            // An empty entry before a comma is kept for the caller to refuse: "a,,b" gives a, an
            // empty text and b.
            entries.emplace_back(trim_unicode_white_space(text.substr(entry_start, i - entry_start)));
            entry_start = i + 1;
        }
    }
    const std::string_view last = trim_unicode_white_space(text.substr(entry_start));
    // An empty rest is not an entry, so "a," gives just a, and blank text gives an empty list.
    if (!last.empty()) entries.emplace_back(last);
    return entries;
}

Result<std::string, PolicyParseError> validate_table_name(std::string_view text) {
    const std::string_view trimmed = trim_unicode_white_space(text);
    if (trimmed.empty()) return make_err(syntax("table name must be non-empty"));
    return std::string(trimmed);
}

// Accepts "t", "t x" and "t AS x"; `label` only names the kind of entry in messages.
Result<AliasedEntry, PolicyParseError> parse_aliased_entry(const std::vector<std::string_view>& words,
                                                           std::string_view label) {
    std::optional<std::string> alias;
    switch (words.size()) {
        case 0:
            return make_err(syntax(std::string(label) + " entry must be non-empty"));
        case 1:
            break;
        case 2:
            alias = std::string(words[1]);
            break;
        case 3:
            if (words[1].size() == 2 && ascii_iequals(words[1], "as")) {
                alias = std::string(words[2]);
                break;
            }
            // Three words without AS in the middle, such as "t x y", are refused like longer
            // entries.
            [[fallthrough]];
        default:
            return make_err(syntax("invalid " + std::string(label) + " entry: " + join_words(words)));
    }
    auto name = validate_table_name(words[0]);
    if (!name.ok()) return make_err(std::move(name).error());
    return AliasedEntry{std::move(name).value(), std::move(alias)};
}

Result<void, PolicyParseError> validate_policy_expression(std::string_view text, std::string_view label) {
    auto checked = parse_policy_expression(text);
    if (checked.ok()) return {};
    return make_err(syntax("invalid " + std::string(label) + " SQL expression '" + std::string(text) +
                           "': " + display_rewrite_error(checked.error())));
}

// "orders AS O REQUIRED, users" gives the sources orders and users, the required source orders,
// and the alias o for orders.
Result<NormalizedSources, PolicyParseError> normalize_policy_sources(std::string_view text) {
    NormalizedSources out;
    const std::string_view trimmed = trim_unicode_white_space(text);
    if (trimmed.empty() || is_none_text(trimmed)) return out;
    std::unordered_set<std::string> seen;
    for (const std::string& entry : split_top_level_commas(text)) {
        bool required = false;
        for (std::string_view w : collect_words(entry)) {
            if (w.size() == 8 && ascii_iequals(w, "required")) required = true;
        }
        auto parsed = parse_aliased_entry(collect_words_without_required(entry), "source");
        if (!parsed.ok()) return make_err(std::move(parsed).error());
        AliasedEntry& e = parsed.value();
        if (required) out.required_sources.push_back(e.name);
        // The key is lower-cased, so a lookup must use lower case too; the table name keeps its
        // spelling.
        if (e.alias) out.source_aliases[ascii_lower(*e.alias)] = e.name;
        if (!seen.insert(normalize_identifier(e.name)).second) {
            return make_err(syntax("duplicate source table '" + e.name + "' in sources list"));
        }
        // Moved last, since the lines above still read the name.
        out.sources.push_back(std::move(e.name));
    }
    return out;
}

// "(SELECT a FROM t) AS D, regions r" gives the query under d, the aliases d for D and r for
// regions, and regions as the only table. Repeated tables are not refused here;
// normalize_policy_dimensions_list does that.
Result<NormalizedDimensions, PolicyParseError> normalize_policy_dimensions(std::string_view text) {
    NormalizedDimensions out;
    const std::string_view trimmed = trim_unicode_white_space(text);
    if (trimmed.empty() || is_none_text(trimmed)) return out;
    for (const std::string& entry : split_top_level_commas(text)) {
        const std::string_view t = trim_unicode_white_space(entry);
        if (t.empty()) return make_err(syntax("invalid dimension list: " + std::string(text)));
        if (t.front() == '(') {
            const auto close = closing_parenthesis(t);
            if (!close) return make_err(syntax("unbalanced parentheses in dimension entry: " + std::string(t)));
            // The parentheses stay part of the query, both for the parse and in the stored text.
            const std::string_view query = t.substr(0, *close + 1);
            auto valid = validate_policy_expression(query, "dimension query");
            if (!valid.ok()) return make_err(std::move(valid).error());
            auto alias = dimension_subquery_alias(t.substr(*close + 1));
            if (!alias.ok()) return make_err(std::move(alias).error());
            const std::string key = ascii_lower(alias.value());
            // A subquery has no table name, so its alias stands for itself in the map and nothing
            // is added to dimension_tables.
            out.dimension_aliases[key] = alias.value();
            out.dimension_queries[key] = std::string(query);
            continue;
        }
        // REQUIRED has no meaning here: "d required" makes it the alias.
        auto parsed = parse_aliased_entry(collect_words(t), "dimension");
        if (!parsed.ok()) return make_err(std::move(parsed).error());
        AliasedEntry& e = parsed.value();
        if (e.alias) out.dimension_aliases[ascii_lower(*e.alias)] = e.name;
        out.dimension_tables.push_back(std::move(e.name));
    }
    return out;
}

Result<std::vector<std::string>, PolicyParseError> normalize_policy_sources_list(
    const std::vector<std::string>& items) {
    return list_form<std::vector<std::string>>(items, normalize_policy_sources,
                                               [](NormalizedSources& n) { return std::move(n.sources); });
}

// A repeated source still fails this call, though only aliases are returned, because the whole
// list is normalised.
Result<NameMap, PolicyParseError> normalize_policy_source_aliases_list(const std::vector<std::string>& items) {
    return list_form<NameMap>(items, normalize_policy_sources,
                              [](NormalizedSources& n) { return std::move(n.source_aliases); });
}

Result<std::vector<std::string>, PolicyParseError> normalize_policy_dimensions_list(
    const std::vector<std::string>& items) {
    auto tables = list_form<std::vector<std::string>>(
        items, normalize_policy_dimensions, [](NormalizedDimensions& n) { return std::move(n.dimension_tables); });
    if (!tables.ok()) return tables;
    // Repeated dimension tables are looked for only here, so the alias and query functions accept
    // a list that this one refuses. Subqueries are not compared, as they add no table.
    std::unordered_set<std::string> seen;
    for (const std::string& table : tables.value()) {
        if (!seen.insert(normalize_identifier(table)).second) {
            return make_err(syntax("Duplicate dimension table '" + table + "' in dimensions list"));
        }
    }
    return tables;
}

Result<NameMap, PolicyParseError> normalize_policy_dimension_aliases_list(const std::vector<std::string>& items) {
    return list_form<NameMap>(items, normalize_policy_dimensions,
                              [](NormalizedDimensions& n) { return std::move(n.dimension_aliases); });
}

// A subquery item with commas inside its parentheses survives the joining and splitting whole,
// since only commas at depth zero cut.
Result<NameMap, PolicyParseError> normalize_policy_dimension_queries_list(const std::vector<std::string>& items) {
    return list_form<NameMap>(items, normalize_policy_dimensions,
                              [](NormalizedDimensions& n) { return std::move(n.dimension_queries); });
}

}  // namespace quorvel
