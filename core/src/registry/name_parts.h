// Names from outside text (policy JSON can carry any string) kept as
// identifier parts with their quote style, so that SQL printed from them
// follows the printer's identifier rule instead of splicing text.
#pragma once

#include <string_view>
#include <vector>

#include "vsql/ast_fwd.h"

namespace quorvel {

// Split at ".", each part trimmed of white space; a part in double quotes
// keeps the double-quote style with doubled quotes reduced, any other part
// is kept as written without a quote style (the printer quotes it when it is
// not a plain name). An empty or blank text gives no parts.
std::vector<vsql::Ident> identifier_parts_of_name(std::string_view name);

}  // namespace quorvel
