// Policy records and their ON FAIL actions.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

#include "base/errors.h"
#include "base/identifiers.h"
#include "base/resolution.h"
#include "base/result.h"

namespace quorvel {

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
