#include "policy/policy.h"

#include "base/text_util.h"

namespace quorvel {

Result<Resolution, PolicyParseError> parse_resolution(std::string_view text) {
    const std::string_view trimmed = trim_unicode_white_space(text);
    auto invalid = [&] { return make_err(PolicyParseError::invalid_resolution(std::string(trimmed))); };
    if (trimmed.empty()) return invalid();

    // A kind without a function name is its keyword in any letter case; one
    // with a name is its keyword wholly in capitals or wholly in lower case,
    // one blank, and the name (trimmed, not empty).
    const std::string upper = ascii_upper(trimmed);
    for (const OnFailKind& kind : kOnFailKinds) {
        if (kind.named) {
            const std::string upper_kw = std::string(kind.keyword) + " ";
            if (trimmed.size() < upper_kw.size()) continue;
            const std::string_view head = trimmed.substr(0, upper_kw.size());
            if (head != upper_kw && head != ascii_lower(upper_kw)) continue;
            std::string name(trim_unicode_white_space(trimmed.substr(upper_kw.size())));
            if (name.empty()) return invalid();
            return Resolution::of(kind.tag, std::move(name));
        }
        if (upper == kind.keyword) return Resolution::of(kind.tag, {});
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
