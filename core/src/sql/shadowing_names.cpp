#include "sql/shadowing_names.h"

#include <algorithm>
#include <cstddef>
#include <optional>
#include <string_view>
#include <utility>

#include "base/text_util.h"
#include "sql/relation_names.h"
#include "sql/tree_names.h"
#include "sql/walk_rules.h"
#include "vsql/visitor.h"

namespace quorvel {

namespace {

using Names = std::vector<std::string>;
using Relations = std::vector<ShadowedRelation>;

void add(Names& names, const std::string& name) {
    if (std::find(names.begin(), names.end(), name) == names.end()) names.push_back(name);
}

// Values that have no subcolumns: a number, a comparison or logical test, and
// the counts, sums and averages (ClickHouse sums no tuple). A name they carry
// cannot stand for a relation's column `name.column`.
constexpr std::string_view scalar_aggregates[] = {
    "count", "countif", "sum", "sumif", "avg", "avgif", "uniq", "uniqexact", "uniqif", "uniqexactif",
};

bool has_no_subcolumns(const vsql::Expr* expr) {
    while (const auto* nested = expr ? expr->as<vsql::NestedExpr>() : nullptr) expr = nested->inner.get();
    if (expr == nullptr) return false;
    if (const auto* literal = expr->as<vsql::Literal>()) return literal->literal_kind == vsql::LiteralKind::Number;
    if (const auto* binary = expr->as<vsql::BinaryExpr>()) {
        using O = vsql::BinaryOperator;
        const O op = binary->op;
        return op == O::And || op == O::Or || op == O::Eq || op == O::NotEq || op == O::Lt || op == O::Gt ||
               op == O::LtEq || op == O::GtEq;
    }
    if (const auto* call = expr->as<vsql::FunctionCall>()) {
        if (call->name.parts.size() != 1 || call->has_params || call->over != vsql::OverKind::None) return false;
        const std::string lower = ascii_lower(call->name.parts.front().value);
        for (std::string_view name : scalar_aggregates)
            if (name == lower) return true;
    }
    return false;
}

bool is_dotted(std::string_view name) { return name.find('.') != std::string_view::npos; }

// A name given to a value: whatever the value, a name with a dot may be read
// as a qualified column `relation.column`.
void add_named(Names& names, const std::string& name, const vsql::Expr* value) {
    if (is_dotted(name) || !has_no_subcolumns(value)) add(names, name);
}

// A projection item's name, unless its value has no subcolumns.
void add_item(Names& names, const vsql::SelectItem& item) {
    if (item.alias) add_named(names, item.alias->value, item.expr.get());
}

// The names a relation yields as columns: those it gives its columns (or
// that a catalog knows), and the names ClickHouse may give a qualified
// column of its projection that has none (`r.x`, where another relation
// of its FROM also has an `x`).
struct Outputs {
    Names names;
    Names qualified;
};

// How deep output names are followed through derived tables, CTEs and `*`:
// deeper queries are rare and their names are still their own SELECT's.
constexpr int kOutputDepth = 8;

class ScopeNames {
public:
    ScopeNames(const std::vector<const vsql::With*>& withs, const TableColumnSource* columns)
        : withs_(withs), columns_(columns) {}

    // The names a relation of a FROM list is qualified by, each with the
    // table it reads when it is a table's (not a CTE's, a derived table's, ...).
    void relation_names(const vsql::Relation& relation, Relations& out) const {
        if (const auto* nested = relation.as<vsql::NestedJoin>()) {
            if (nested->alias) out.push_back({nested->alias->name.value, std::nullopt, {}});
            from_item_names(nested->item, out);
            return;
        }
        const auto* table = relation.as<vsql::NamedTable>();
        std::optional<NameKey> key;
        if (table != nullptr && !cte_named(table->name)) key = relation_name_of(table->name);
        if (const vsql::Ident* alias = relation_alias_ident(relation)) {
            out.push_back({alias->value, key, {}});
            return;
        }
        if (table != nullptr) {
            for (const vsql::Ident& part : table->name.parts) out.push_back({part.value, key, {}});
        }
    }
    void from_item_names(const vsql::FromItem& item, Relations& out) const {
        if (item.relation) relation_names(*item.relation, out);
        for (const vsql::Join& join : item.joins)
            if (join.relation) relation_names(*join.relation, out);
    }

    // The names a relation yields as columns of the SELECT reading it, where
    // they are known; ARRAY JOIN aliases.
    void relation_outputs(const vsql::Relation& relation, Outputs& out, int depth) const {
        if (depth > kOutputDepth) return;
        if (const auto* nested = relation.as<vsql::NestedJoin>()) {
            from_item_outputs(nested->item, out, depth);
            return;
        }
        if (const auto* arrays = relation.as<vsql::ArrayJoinList>()) {
            for (const vsql::SelectItem& item : arrays->items)
                if (item.alias) add(out.names, item.alias->value);
            return;
        }
        if (const auto* derived = relation.as<vsql::DerivedTable>()) {
            if (derived->alias && !derived->alias->columns.empty()) {
                for (const vsql::Ident& column : derived->alias->columns) add(out.names, column.value);
            } else if (derived->subquery) {
                query_outputs(*derived->subquery, out, depth + 1);
            }
            return;
        }
        if (const auto* table = relation.as<vsql::NamedTable>()) {
            if (table->alias && !table->alias->columns.empty()) {
                for (const vsql::Ident& column : table->alias->columns) add(out.names, column.value);
                return;
            }
            if (const vsql::Cte* cte = cte_named(table->name)) {
                if (!cte->columns.empty()) {
                    for (const vsql::Ident& column : cte->columns) add(out.names, column.value);
                } else if (cte->query) {
                    query_outputs(*cte->query, out, depth + 1);
                }
            } else if (columns_ != nullptr && !table->has_args) {
                if (const std::vector<std::string>* known = columns_->columns_of(table->name))
                    for (const std::string& column : *known) add(out.names, column);
            }
        }
    }
    void from_item_outputs(const vsql::FromItem& item, Outputs& out, int depth) const {
        if (item.relation) relation_outputs(*item.relation, out, depth);
        for (const vsql::Join& join : item.joins)
            if (join.relation) relation_outputs(*join.relation, out, depth);
    }

    void select_outputs(const vsql::Select& select, Outputs& out, int depth) const {
        for (const vsql::SelectItem& item : select.projection) {
            if (item.alias) {
                add_item(out.names, item);
            } else if (const auto* id = item.expr ? item.expr->as<vsql::Identifier>() : nullptr) {
                add(out.names, id->name.value);
            } else if (const auto* compound = item.expr ? item.expr->as<vsql::CompoundIdentifier>() : nullptr) {
                if (compound->parts.empty()) continue;
                add(out.names, compound->parts.back().value);
                // `db.orders.amount` may come out as `orders.amount` too.
                std::string qualified = compound->parts.back().value;
                for (std::size_t i = compound->parts.size() - 1; i-- > 0;) {
                    qualified = compound->parts[i].value + "." + qualified;
                    add(out.qualified, qualified);
                }
            } else if (const auto* star = item.expr ? item.expr->as<vsql::Wildcard>() : nullptr) {
                for (const vsql::FromItem& from : select.from) from_item_outputs(from, out, depth + 1);
                for (const vsql::WildcardRename& renamed : star->rename) add(out.names, renamed.name.value);
            }
        }
    }
    void body_outputs(const vsql::QueryBody& body, Outputs& out, int depth) const {
        if (depth > kOutputDepth) return;
        if (const auto* select = body.as<vsql::Select>()) {
            select_outputs(*select, out, depth);
        } else if (const auto* set = body.as<vsql::SetOperation>()) {
            if (set->left) body_outputs(*set->left, out, depth + 1);
            if (set->right) body_outputs(*set->right, out, depth + 1);
        } else if (const auto* nested = body.as<vsql::NestedQuery>()) {
            if (nested->query) query_outputs(*nested->query, out, depth + 1);
        }
    }
    void query_outputs(const vsql::Query& query, Outputs& out, int depth) const {
        if (query.body) body_outputs(*query.body, out, depth);
    }

private:
    // The innermost CTE a one-part name reads, of the WITH clauses around
    // the SELECT (a query's own WITH clause included).
    const vsql::Cte* cte_named(const vsql::ObjectName& name) const {
        if (name.parts.size() != 1) return nullptr;
        for (std::size_t i = withs_.size(); i-- > 0;) {
            if (withs_[i] == nullptr) continue;
            for (const vsql::Cte& cte : withs_[i]->ctes)
                if (names_relation(cte) && cte.name.value == name.parts.front().value) return &cte;
        }
        return nullptr;
    }

    const std::vector<const vsql::With*>& withs_;
    const TableColumnSource* columns_;
};

// The relations of a FROM clause, those inside parenthesised joins included.
void from_relations(const vsql::FromItem& item, std::vector<const vsql::Relation*>& out) {
    const auto one = [&](const vsql::Relation* relation) {
        if (relation == nullptr) return;
        out.push_back(relation);
        if (const auto* nested = relation->as<vsql::NestedJoin>()) from_relations(nested->item, out);
    };
    one(item.relation.get());
    for (const vsql::Join& join : item.joins) one(join.relation.get());
}

// A one-part table name of the FROM clause that is another relation's alias
// there: ClickHouse takes the name for that relation, wherever it stands in
// the clause, before a table or CTE of that name.
void add_alias_rereads(const vsql::Select& select, Names& out) {
    std::vector<const vsql::Relation*> relations;
    for (const vsql::FromItem& item : select.from) from_relations(item, relations);
    for (const vsql::Relation* relation : relations) {
        const auto* table = relation->as<vsql::NamedTable>();
        if (table == nullptr || table->has_args || table->name.parts.size() != 1) continue;
        const std::string& name = table->name.parts.front().value;
        for (const vsql::Relation* other : relations) {
            const vsql::Ident* alias = other == relation ? nullptr : relation_alias_ident(*other);
            if (alias == nullptr || alias->value != name) continue;
            // `orders AS orders, orders AS o2` reads one relation either way.
            const auto* same = other->as<vsql::NamedTable>();
            if (same != nullptr && !same->has_args && same->name.parts.size() == 1 &&
                same->name.parts.front().value == name)
                continue;
            add(out, name);
        }
    }
}

struct ShadowingWalk : vsql::Visitor<ShadowingWalk, EveryQuery> {
    const TableColumnSource* columns = nullptr;
    ShadowingNames result;
    std::vector<const vsql::With*> withs;
    // The qualifying names of each SELECT the walk is inside, outermost first.
    std::vector<Relations> relations;

    vsql::Walk enter_query(const vsql::Query& query) {
        withs.push_back(query.with ? &*query.with : nullptr);
        if (query.with) {
            for (const vsql::Cte& cte : query.with->ctes)
                if (!names_relation(cte)) add(result.with_aliases, cte.name.value);
        }
        return vsql::Walk::Continue;
    }
    void leave_query(const vsql::Query&) { withs.pop_back(); }

    vsql::Walk enter_body(const vsql::QueryBody& body) {
        const auto* select = body.as<vsql::Select>();
        if (select == nullptr) return vsql::Walk::Continue;
        add_alias_rereads(*select, result.alias_rereads);
        const ScopeNames scope(withs, columns);
        Relations own;
        for (const vsql::FromItem& item : select->from) scope.from_item_names(item, own);
        relations.push_back(std::move(own));

        Outputs shadowing;
        for (const vsql::SelectItem& item : select->projection) add_item(shadowing.names, item);
        for (const vsql::With* with : withs) {
            if (with == nullptr) continue;
            for (const vsql::Cte& cte : with->ctes)
                if (!names_relation(cte)) add_named(shadowing.names, cte.name.value, cte.expr.get());
        }
        for (const vsql::FromItem& item : select->from) scope.from_item_outputs(item, shadowing, 0);

        for (const std::string& name : shadowing.names) {
            add(result.names, name);
            clash_with(name, true);
        }
        for (const std::string& name : shadowing.qualified) clash_with(name, false);
        return vsql::Walk::Continue;
    }
    void leave_body(const vsql::QueryBody& body) {
        if (body.is<vsql::Select>()) relations.pop_back();
    }

    // The relations of the SELECT and of those enclosing it that the name
    // equals (where `whole`), or is qualified by: `orders.amount`, read as a
    // column of that name before the relation's column.
    void clash_with(const std::string& name, bool whole) {
        for (const Relations& frame : relations)
            for (const ShadowedRelation& relation : frame) {
                const bool qualifies = name.size() > relation.name.size() && name.starts_with(relation.name) &&
                                       name[relation.name.size()] == '.';
                if (!(whole && relation.name == name) && !qualifies) continue;
                if (!seen(relation, name)) result.clashes.push_back({relation.name, relation.table, name});
            }
    }
    bool seen(const ShadowedRelation& relation, const std::string& name) const {
        for (const ShadowedRelation& clash : result.clashes)
            if (clash.name == relation.name && clash.table == relation.table && clash.shadowing == name) return true;
        return false;
    }
};

// The functions ClickHouse compiles its operators and syntax into (ASCII
// lower case): comparisons, logic, arithmetic, LIKE, IN, IS NULL, CASE,
// CAST, literals of arrays, tuples, dates and intervals, element access,
// EXTRACT and the SQL string forms.
constexpr std::string_view kOperatorFunctions[] = {
    "and", "or", "not", "xor", "greater", "less", "equals", "notequals", "greaterorequals", "lessorequals",
    "between", "notbetween", "plus", "minus", "multiply", "divide", "modulo", "intdiv", "negate", "power",
    "bitand", "bitor", "bitxor", "bitnot", "bitshiftleft", "bitshiftright", "like", "notlike", "ilike",
    "notilike", "match", "in", "notin", "globalin", "globalnotin", "nullin", "notnullin", "globalnullin",
    "globalnotnullin", "isnull", "isnotnull", "isdistinctfrom", "isnotdistinctfrom", "if", "multiif",
    "casewithexpression", "transform", "tuple", "array", "arrayelement", "tupleelement", "getsubcolumn",
    "cast", "_cast", "accuratecast", "accuratecastornull", "concat", "lambda", "exists", "coalesce", "ifnull",
    "nullif", "assumenotnull", "tonullable", "throwif", "position", "substring", "trimboth", "trimleft",
    "trimright", "todate", "todatetime", "todatetime64", "toyear", "toquarter", "tomonth", "todayofmonth",
    "todayofweek", "todayofyear", "tohour", "tominute", "tosecond", "tointervalnanosecond",
    "tointervalmicrosecond", "tointervalmillisecond", "tointervalsecond", "tointervalminute", "tointervalhour",
    "tointervalday", "tointervalweek", "tointervalmonth", "tointervalquarter", "tointervalyear",
};

struct CalledFunctions : vsql::Visitor<CalledFunctions, EveryQuery> {
    const std::vector<std::string>* lowered = nullptr;
    std::optional<std::size_t> found;
    vsql::Walk visit_function_call(const vsql::FunctionCall& call) {
        if (call.name.parts.empty()) return vsql::Walk::Continue;
        const std::string name = ascii_lower(call.name.parts.back().value);
        for (std::size_t i = 0; i < lowered->size(); ++i)
            if ((*lowered)[i] == name) found = i;
        return found ? vsql::Walk::Stop : vsql::Walk::Continue;
    }
};

}  // namespace

std::optional<std::string> clickhouse_alias_named_like_function(const std::vector<std::string>& aliases,
                                                                const vsql::Statement& statement) {
    std::vector<std::string> lowered;
    lowered.reserve(aliases.size());
    for (std::size_t i = 0; i < aliases.size(); ++i) {
        lowered.push_back(ascii_lower(aliases[i]));
        for (std::string_view name : kOperatorFunctions)
            if (name == lowered.back()) return aliases[i];
    }
    if (aliases.empty()) return std::nullopt;
    CalledFunctions calls;
    calls.lowered = &lowered;
    calls.traverse(statement);
    if (calls.found) return aliases[*calls.found];
    return std::nullopt;
}

ShadowingNames clickhouse_shadowing_names(const vsql::Statement& statement, const TableColumnSource* columns) {
    ShadowingWalk walk;
    walk.columns = columns;
    walk.traverse(statement);
    return std::move(walk.result);
}

}  // namespace quorvel
