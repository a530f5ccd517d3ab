// Whether two normalised table names name one table: the parts of the
// shorter are the last parts of the longer (main.orders names the table
// db.main.orders does; hr.orders does not). Policy lookup matches a
// statement's reads to a policy's sources this way, and validation finds a
// policy's tables in a catalog the same way.
#pragma once

#include <string_view>

namespace quorvel {

inline bool same_trailing_parts(std::string_view a, std::string_view b) {
    while (true) {
        const std::size_t da = a.rfind('.');
        const std::size_t db = b.rfind('.');
        const std::string_view pa = da == std::string_view::npos ? a : a.substr(da + 1);
        const std::string_view pb = db == std::string_view::npos ? b : b.substr(db + 1);
        if (pa != pb) return false;
        if (da == std::string_view::npos || db == std::string_view::npos) return true;
        a = a.substr(0, da);
        b = b.substr(0, db);
    }
}

}  // namespace quorvel
