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
#include "base/on_fail.h"
#include "base/result.h"

namespace quorvel {

// Reads an ON FAIL text; fails with InvalidResolution holding the trimmed text.
Result<Resolution, PolicyParseError> parse_resolution(std::string_view text);

// The fields of a policy as the host writes them, shared by the JSON form
// (PolicySpec) and the registered record (PolicyRecord), which differ only
// in their ON FAIL field.
struct PolicyFields {
    std::vector<std::string> sources;
    std::vector<std::string> required_sources;
    // The JSON key is "dimensions".
    std::vector<std::string> dimension_tables;
    CompactNameMap dimension_aliases;
    CompactNameMap dimension_queries;
    std::optional<std::string> sink;
    std::optional<std::string> sink_alias;
    CompactNameMap source_aliases;
    std::string constraint;
    std::optional<std::string> description;

    friend bool operator==(const PolicyFields&, const PolicyFields&) = default;
};

struct PolicyRecord : PolicyFields {
    Resolution on_fail = Resolution::remove();

    friend bool operator==(const PolicyRecord&, const PolicyRecord&) = default;
};

// One policy as the host sends it in JSON; on_fail is ON FAIL text.
struct PolicySpec : PolicyFields {
    std::string on_fail;
};

// Takes every field over unchanged and parses the ON FAIL text.
Result<PolicyRecord, PolicyParseError> policy_record_from_spec(const PolicySpec& spec);
// The same taking the fields over: the spec keeps them when its ON FAIL text
// does not parse, and is left with moved-from fields otherwise.
Result<PolicyRecord, PolicyParseError> policy_record_from_spec(PolicySpec&& spec);

}  // namespace quorvel
