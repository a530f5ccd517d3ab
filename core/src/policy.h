// Policy records and their ON FAIL actions.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

#include "identifiers.h"
#include "result.h"

namespace quorvel {

struct PolicyParseError;

// A policy's ON FAIL action; the tags follow the declaration order.
class Resolution {
public:
    enum class Tag : std::uint8_t { Remove = 0, Kill = 1, Udf = 2, RelationUdf = 3, Ui = 4 };

    static Resolution remove() { return Resolution(Tag::Remove, {}); }
    static Resolution kill() { return Resolution(Tag::Kill, {}); }
    static Resolution udf(std::string function) { return Resolution(Tag::Udf, std::move(function)); }
    static Resolution relation_udf(std::string function) {
        return Resolution(Tag::RelationUdf, std::move(function));
    }
    static Resolution ui() { return Resolution(Tag::Ui, {}); }

    Tag tag() const { return tag_; }
    bool has_function() const { return tag_ == Tag::Udf || tag_ == Tag::RelationUdf; }
    // The function name of Udf and RelationUdf, as written; empty otherwise.
    const std::string& function() const { return function_; }

    friend bool operator==(const Resolution&, const Resolution&) = default;

private:
    Resolution(Tag tag, std::string function) : tag_(tag), function_(std::move(function)) {}

    Tag tag_;
    std::string function_;
};

// "REMOVE", "KILL", "UI", "UDF {name}", "RELATION UDF {name}".
std::string resolution_text(const Resolution& resolution);
// "Remove", "Kill", "Ui", Udf("name"), RelationUdf("name").
std::string resolution_debug(const Resolution& resolution);
// Reads an ON FAIL text; fails with InvalidResolution holding the trimmed text.
Result<Resolution, PolicyParseError> parse_resolution(std::string_view text);

struct PolicyRecord {
    std::vector<std::string> sources;
    std::vector<std::string> required_sources;
    std::vector<std::string> dimension_tables;
    NameMap dimension_aliases;
    NameMap dimension_queries;
    std::optional<std::string> sink;
    std::optional<std::string> sink_alias;
    NameMap source_aliases;
    std::string constraint;
    Resolution on_fail = Resolution::remove();
    std::optional<std::string> description;

    friend bool operator==(const PolicyRecord&, const PolicyRecord&) = default;
};

// One policy as the host sends it in JSON; on_fail is ON FAIL text.
struct PolicySpec {
    std::vector<std::string> sources;
    std::vector<std::string> required_sources;
    std::vector<std::string> dimensions;
    NameMap dimension_aliases;
    NameMap dimension_queries;
    std::optional<std::string> sink;
    std::optional<std::string> sink_alias;
    NameMap source_aliases;
    std::string constraint;
    std::string on_fail;
    std::optional<std::string> description;
};

// Takes every field over unchanged and parses the ON FAIL text.
Result<PolicyRecord, PolicyParseError> policy_record_from_spec(const PolicySpec& spec);

}  // namespace quorvel

#include "errors.h"  // IWYU pragma: export (PolicyParseError)
