// The options of one transform, as the Python module fills them from the
// arguments of transform_registered (transform_query uses the defaults).
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include "sql/dialect.h"

namespace quorvel {

enum class UiUpdateMode : std::uint8_t { ApprovalOnly = 0, EditedRows = 1 };

// "approval_only" and "approval", "edited_rows" and "edited", matched after
// ASCII lower-casing and without trimming; any other text gives nothing.
std::optional<UiUpdateMode> parse_ui_update_mode(std::string_view text);

struct TransformOptions {
    // Handed to the UI resolution of the rewrite.
    std::optional<std::string> ui_stream_endpoint;
    bool use_partial_push = false;
    bool collect_stats = false;
    UiUpdateMode ui_update_mode = UiUpdateMode::ApprovalOnly;
    // The grammar of the parse; nothing means the planner's default dialect.
    std::optional<SqlDialect> dialect;
    // The statement's text, set by the transform: the names the rewrite gives
    // what it adds are spelled nowhere in it.
    std::string_view source_sql;
};

}  // namespace quorvel
