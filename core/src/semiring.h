// The aggregate analysis of policy constraints: which aggregate calls an
// expression makes and whether each is distributive in the semiring that the
// full push evaluates inline.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

namespace quorvel {

struct AggregateDiagnostic {
    std::string function_name;
    std::string expression;
    std::optional<std::string> reason;
    bool distributive = false;

    friend bool operator==(const AggregateDiagnostic&, const AggregateDiagnostic&) = default;
};

struct SemiringAnalysis {
    std::vector<std::string> non_distributive;
    std::uint64_t aggregate_count = 0;
    bool all_distributive = true;

    friend bool operator==(const SemiringAnalysis&, const SemiringAnalysis&) = default;
};

}  // namespace quorvel
