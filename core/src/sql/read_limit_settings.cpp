#include "sql/read_limit_settings.h"

#include <array>
#include <string_view>

#include "base/text_util.h"
#include "sql/walk_policies.h"
#include "vsql/visitor.h"

namespace quorvel {

namespace {

// The limits on what a read takes in, and the mode that turns breaking one
// into a truncated result instead of an error (either way the outcome
// depends on the rows read).
constexpr std::array<std::string_view, 6> kReadLimits = {
    "max_rows_to_read",      "max_bytes_to_read",      "max_rows_to_read_leaf",
    "max_bytes_to_read_leaf", "read_overflow_mode",    "read_overflow_mode_leaf",
};

bool is_read_limit(std::string_view name) {
    for (const std::string_view limit : kReadLimits)
        if (ascii_iequals(name, limit)) return true;
    return false;
}

struct ReadLimitWalk : vsql::Visitor<ReadLimitWalk, EveryQuery> {
    std::optional<std::string> found;

    vsql::Walk enter_query(const vsql::Query& query) {
        for (const vsql::QuerySetting& setting : query.settings) {
            if (!is_read_limit(setting.name.value)) continue;
            found = setting.name.value;
            return vsql::Walk::Stop;
        }
        return vsql::Walk::Continue;
    }
};

}  // namespace

std::optional<std::string> find_read_limit_setting(const vsql::Statement& statement, SqlDialect dialect) {
    if (dialect != SqlDialect::ClickHouse && dialect != SqlDialect::Generic) return std::nullopt;
    ReadLimitWalk walk;
    walk.traverse(statement);
    return std::move(walk.found);
}

}  // namespace quorvel
