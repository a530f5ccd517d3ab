// Whether a registered policy applies to the tables a statement or scope
// reads, as a coverage code, and the eligibility lookups of the partial-push
// strategy over the registry's eligibility index group. Table names match by
// the rule of policy_registry.h.
#pragma once

#include <cstdint>
#include <optional>
#include <vector>

#include "base/identifiers.h"
#include "registry/policy_registry.h"

namespace quorvel {

enum class Coverage : std::uint8_t {
    Applies = 0,
    // Through its sink, with a required source missing.
    RequiredSourceMissing = 1,
    DoesNotApply = 2,
};

// `target` is a normalised name.
Coverage policy_sources_covered(const CompiledPolicy& policy, const NameKeySet& tables,
                                const std::optional<NameKey>& target, bool match_any_source);

// Eligibility group: single-source entries of the tables, the sourceless set
// when not empty, and every multi-source set sharing a table. No sinks.
PolicySetList applicable_policy_ids_for_tables(const PolicyRegistry& registry,
                                                                 const NameKeySet& tables);

// True when some policy found through A and B together has no sink and lies
// wholly within A, or has a source that occurs in B and not in A.
bool policies_for_table_sets(const PolicyRegistry& registry, const NameKeySet& first, const NameKeySet& second);

}  // namespace quorvel
