// Deleting a registered policy by describing it: the active policy with the
// lowest id whose registered fields equal, byte for byte, every field the
// request gives is marked inactive. Nothing is removed: the id keeps its
// slot and index entries, lookups skip it, and it is never given again.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "base/identifiers.h"
#include "base/on_fail.h"
#include "registry/policy_registry.h"

namespace quorvel {

// An absent field matches anything.
struct DeleteRequest {
    std::optional<std::vector<std::string>> sources;
    std::optional<std::string> sink;
    std::optional<std::string> constraint;
    std::optional<Resolution> on_fail;
    std::optional<std::string> description;
};

// True when a policy was marked inactive. Never fails.
bool delete_registered_policy(PolicyRegistry& registry, const DeleteRequest& request);

// The active ids that may match, ascending and distinct: narrowed by the
// given sources (one source: its single-source entry; two or more: the entry
// of their source set) and by the normalised sink; every active id when
// neither narrows.
std::vector<std::uint64_t> find_policies_to_delete(const PolicyRegistry& registry,
                                                   const std::optional<std::vector<std::string>>& sources,
                                                   const std::optional<NameKey>& sink);
std::optional<std::uint64_t> match_policy_to_delete(const std::vector<std::uint64_t>& candidates,
                                                    const PolicyRegistry& registry, const DeleteRequest& request);
// False, changing nothing, when the id names no active policy.
bool deactivate_policy(PolicyRegistry& registry, std::uint64_t id);

}  // namespace quorvel
