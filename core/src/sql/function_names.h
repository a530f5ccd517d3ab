// The function names that policies give (UDF name, RELATION UDF name) are
// outside text: they become calls only as identifier chains.
#pragma once

#include <string_view>

#include "vsql/ast_fwd.h"

namespace quorvel {

// Whether the text is an identifier chain: `fix_row`, `schema.fn`,
// `"Odd Name"`; never empty, never anything the SQL reader takes for more
// than a name.
bool is_udf_function_name(std::string_view name);

// The name a call is written with: an identifier chain keeps its parts and
// their quoting; any other text becomes one quoted identifier, so that it can
// never be read as SQL of its own.
vsql::ObjectName udf_function_name(std::string_view name);

}  // namespace quorvel
