#include "policy/policy.h"

#include "base/text_util.h"

namespace quorvel {

Result<Resolution, PolicyParseError> parse_resolution(std::string_view text) {
    const std::string_view trimmed = trim_unicode_white_space(text);
    auto invalid = [&] { return make_err(PolicyParseError::invalid_resolution(std::string(trimmed))); };
    if (trimmed.empty()) return invalid();

    const std::string upper = ascii_upper(trimmed);
    switch (trimmed.size()) {
        case 1: case 3:
            return invalid();
        case 2:
            if (upper == "UI") return Resolution::ui();
            return invalid();
        case 4:
            if (upper == "KILL") return Resolution::kill();
            break;
        case 6:
            if (upper == "REMOVE") return Resolution::remove();
            break;
        default:
            break;
    }

    // UDF and RELATION UDF are recognised only in all capitals or all lower case.
    auto function_after = [&](std::string_view upper_kw, std::string_view lower_kw) -> std::optional<std::string> {
        if (trimmed.size() < upper_kw.size()) return std::nullopt;
        const std::string_view head = trimmed.substr(0, upper_kw.size());
        if (head != upper_kw && head != lower_kw) return std::nullopt;
        return std::string(trim_unicode_white_space(trimmed.substr(upper_kw.size())));
    };
    if (auto name = function_after("UDF ", "udf ")) {
        if (name->empty()) return invalid();
        return Resolution::udf(std::move(*name));
    }
    if (auto name = function_after("RELATION UDF ", "relation udf ")) {
        if (name->empty()) return invalid();
        return Resolution::relation_udf(std::move(*name));
    }
    return invalid();
}

Result<PolicyRecord, PolicyParseError> policy_record_from_spec(const PolicySpec& spec) {
    return policy_record_from_spec(PolicySpec(spec));
}

Result<PolicyRecord, PolicyParseError> policy_record_from_spec(PolicySpec&& spec) {
    auto on_fail = parse_resolution(spec.on_fail);
    if (!on_fail) return make_err(std::move(on_fail).error());
    PolicyRecord record;
    static_cast<PolicyFields&>(record) = std::move(static_cast<PolicyFields&>(spec));
    record.on_fail = std::move(on_fail).value();
    return record;
}

}  // namespace quorvel
