// Text forms of lists and name maps for comparing policy fields in tests.
#pragma once

#include <map>
#include <optional>
#include <string>
#include <vector>

#include "base/identifiers.h"

namespace quorvel::testing_show {

inline std::string show(const std::vector<std::string>& v) {
    std::string out = "[";
    for (std::size_t i = 0; i < v.size(); ++i) out += (i ? "," : "") + v[i];
    return out + "]";
}

// Keys in sorted order, since the map's own order is unspecified.
inline std::string show(const NameMap& m) {
    std::map<std::string, std::string> sorted(m.begin(), m.end());
    std::string out = "{";
    bool first = true;
    for (const auto& [k, v] : sorted) {
        out += (first ? "" : ",") + k + ":" + v;
        first = false;
    }
    return out + "}";
}

inline std::string show(const std::optional<std::string>& s) { return s ? *s : "-"; }

}  // namespace quorvel::testing_show
