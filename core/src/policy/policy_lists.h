// Source and dimension lists of a policy: comma-separated entries of a table,
// a table and alias, a table AS alias, the marker REQUIRED (sources) and a
// parenthesised subquery with an alias (dimensions).
#pragma once

#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "base/errors.h"
#include "base/identifiers.h"
#include "base/result.h"

namespace quorvel {

struct NormalizedSources {
    std::vector<std::string> sources;           // as written, no two alike after normalisation
    std::vector<std::string> required_sources;  // as written, each also in sources
    NameMap source_aliases;                     // ASCII-lower-cased alias -> table as written
};

struct NormalizedDimensions {
    std::vector<std::string> dimension_tables;  // as written, repeats allowed
    NameMap dimension_aliases;  // lower-cased alias -> table (table entry) or alias (subquery entry)
    NameMap dimension_queries;  // lower-cased alias -> subquery with its parentheses
};

struct AliasedEntry {
    std::string name;
    std::optional<std::string> alias;
};

Result<NormalizedSources, PolicyParseError> normalize_policy_sources(std::string_view text);
Result<NormalizedDimensions, PolicyParseError> normalize_policy_dimensions(std::string_view text);

// Entries split at commas outside parentheses, each trimmed; inner empty
// entries are kept, a trailing empty one is not.
std::vector<std::string> split_top_level_commas(std::string_view text);

// table | table alias | table AS alias, `label` naming the list in messages.
Result<AliasedEntry, PolicyParseError> parse_aliased_entry(const std::vector<std::string_view>& words,
                                                           std::string_view label);
Result<std::string, PolicyParseError> validate_table_name(std::string_view text);

// Succeeds when `text` parses as a policy expression; the failure message
// names `label` ("constraint", "dimension query") and quotes the text.
Result<void, PolicyParseError> validate_policy_expression(std::string_view text, std::string_view label);

// The words of `text` between runs of Unicode white space.
std::vector<std::string_view> collect_words(std::string_view text);
// The same without the words that are "required" in any letter case.
std::vector<std::string_view> collect_words_without_required(std::string_view text);

// The list forms: the items are joined with ", " and read as one list text.
Result<std::vector<std::string>, PolicyParseError> normalize_policy_sources_list(
    const std::vector<std::string>& items);
Result<NameMap, PolicyParseError> normalize_policy_source_aliases_list(const std::vector<std::string>& items);
Result<std::vector<std::string>, PolicyParseError> normalize_policy_dimensions_list(
    const std::vector<std::string>& items);
Result<NameMap, PolicyParseError> normalize_policy_dimension_aliases_list(const std::vector<std::string>& items);
Result<NameMap, PolicyParseError> normalize_policy_dimension_queries_list(const std::vector<std::string>& items);

}  // namespace quorvel
