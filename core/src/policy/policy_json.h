// The JSON forms of policies: the policy list a host registers (PolicySpec
// records), the normalised JSON of a PolicyRecord, and the JSON form of an
// ON FAIL action.
#pragma once

#include <string_view>
#include <vector>

#include "policy/policy.h"
#include "base/result.h"
#include "vjson/error.h"
#include "vjson/writer.h"

namespace quorvel {

// Reads a JSON array of PolicySpec records (objects, or arrays of the eleven
// fields in declared order). No text is trimmed, normalised or validated; the
// ON FAIL texts are parsed later by policy_record_from_spec.
Result<std::vector<PolicySpec>, vjson::Error> parse_policy_specs_json(std::string_view text);

// Writes {"Pgn": {...}} with all eleven fields in declared order: absent texts
// as null, empty lists as [] and empty maps as {}, the maps in their iteration
// order, and on_fail in the JSON form of write_resolution_json.
void serialize_policy_record(const PolicyRecord& record, vjson::Writer& writer);

// "Remove", "Kill", "Ui", {"Udf": name} or {"RelationUdf": name}.
void write_resolution_json(const Resolution& resolution, vjson::Writer& writer);

// Reads the JSON form of a Resolution; {"Remove": null} and the like are also
// accepted for the variants without a name. The whole text must be that one value.
Result<Resolution, vjson::Error> parse_resolution_json(std::string_view text);

}  // namespace quorvel
