/*
 * Collects the bare names that stand where ClickHouse expects a set, and works out which tables
 * each may read. One walk over the statement gathers the candidate names and the table aliases
 * separately; they are matched only afterwards, so an alias is found wherever it stands relative
 * to its use.
 */
#include "sql/set_table_reads.h"

#include <optional>
#include <string_view>
#include <unordered_map>
#include <vector>

#include "base/text_util.h"
#include "sql/walk_rules.h"
#include "vsql/printer.h"
#include "vsql/visitor.h"

namespace quorvel {

namespace {

// The functions whose second argument is a set (ASCII lower case; matched
// without regard to case, which refuses no more than ClickHouse would run).
constexpr std::string_view set_functions[] = {
    "in",       "notin",       "nullin",       "notnullin",
    "globalin", "globalnotin", "globalnullin", "globalnotnullin",
};

bool is_set_function(const vsql::ObjectName& name) {
    if (name.parts.size() != 1) return false;
    const std::string lower = ascii_lower(name.parts.front().value);
    for (std::string_view f : set_functions)
        if (f == lower) return true;
    return false;
}

// The name parts of a bare name, in any number of parentheses.
std::optional<std::vector<vsql::Ident>> bare_name(const vsql::Expr* expr) {
    while (const auto* nested = expr ? expr->as<vsql::NestedExpr>() : nullptr) expr = nested->inner.get();
    if (expr == nullptr) return std::nullopt;
    if (const auto* id = expr->as<vsql::Identifier>()) return std::vector<vsql::Ident>{id->name};
    if (const auto* compound = expr->as<vsql::CompoundIdentifier>()) return compound->parts;
    return std::nullopt;
}

// Aliases are pooled over the whole statement without regard to scope. One alias used in two
// subqueries keeps both tables, so a read may be credited with more tables than it touches.
struct SetTableWalk : vsql::Visitor<SetTableWalk, EveryQuery> {
    std::vector<std::vector<vsql::Ident>> names;
    // Alias (ASCII lower case) to the tables carrying it.
    std::unordered_map<std::string, std::vector<NameKey>> aliases;

    void seen(const vsql::Expr* expr) {
        if (auto parts = bare_name(expr)) names.push_back(std::move(*parts));
    }
    vsql::Walk visit_in_list(const vsql::InListExpr& in) {
        // Only a single element can be a table name; `x IN (a, b)` lists values.
        if (in.list.size() == 1) seen(in.list.front().get());
        return vsql::Walk::Continue;
    }
    vsql::Walk visit_function_call(const vsql::FunctionCall& call) {
        if (call.args.size() == 2 && !call.args[1].name && is_set_function(call.name)) seen(call.args[1].value.get());
        return vsql::Walk::Continue;
    }
    vsql::Walk visit_named_table(const vsql::NamedTable& table) {
        if (table.alias) aliases[ascii_lower(table.alias->name.value)].push_back(relation_name_of(table.name));
        return vsql::Walk::Continue;
    }
};

}  // namespace

SetTableReads find_set_table_reads(const vsql::Statement& statement, SqlDialect dialect) {
    SetTableReads reads;
    if (dialect != SqlDialect::ClickHouse) return reads;
    SetTableWalk walk;
    walk.traverse(statement);
    // Moves the parts out of the walk, leaving its names hollow, so this loop can run only once.
    for (std::vector<vsql::Ident>& parts : walk.names) {
        vsql::ObjectName name{std::move(parts)};
        SetTableRead read{vsql::to_sql(name), {relation_name_of(name)}};
        // An alias has one part, so db.orders is never looked up as one. A match adds to the
        // name's own table and does not replace it: with `sales AS o`, `x IN (o)` gives both o and
        // sales.
        if (name.parts.size() == 1) {
            if (const auto it = walk.aliases.find(ascii_lower(name.parts.front().value)); it != walk.aliases.end())
                read.tables.insert(it->second.begin(), it->second.end());
        }
        reads.tables.insert(read.tables.begin(), read.tables.end());
        reads.reads.push_back(std::move(read));
    }
    return reads;
}

}  // namespace quorvel
