#include "rewriter/predicates/order_by_rebinding.h"

#include <algorithm>
#include <array>
#include <set>
#include <string>
#include <utility>
#include <vector>

#include "base/errors.h"
#include "base/internal_failure.h"
#include "base/text_util.h"
#include "catalog/aggregates.h"
#include "rewriter/predicates/expression_walks.h"
#include "rewriter/predicates/projection_aliases.h"
#include "rewriter/predicates/projection_helpers.h"
#include "rewriter/actions/resolution_rewrites.h"
#include "sql/builders.h"
#include "sql/expr_helpers.h"
#include "sql/walk_rules.h"
#include "vsql/printer.h"
#include "sql/tree_names.h"
#include "vsql/tree.h"
#include "vsql/visitor.h"

namespace quorvel {

namespace {

// One named output of the wrapped SELECT.
struct Output {
    vsql::Ident name;
    const vsql::Expr* expr = nullptr;
    std::string text;
};

std::vector<Output> named_outputs(const vsql::Select& select, std::string_view hidden) {
    std::vector<Output> outputs;
    for (const vsql::SelectItem& item : select.projection) {
        if (!item.expr || item.expr->is<vsql::Wildcard>()) continue;
        const vsql::Ident* name = item.alias ? &*item.alias : nullptr;
        if (name == nullptr) {
            if (const auto* id = item.expr->as<vsql::Identifier>()) name = &id->name;
            else if (const auto* c = item.expr->as<vsql::CompoundIdentifier>(); c && !c->parts.empty())
                name = &c->parts.back();
        }
        if (name == nullptr || ascii_iequals(name->value, hidden)) continue;
        Output out{*name, item.expr.get(), vsql::to_sql(*item.expr)};
        out.name.pos = {};
        outputs.push_back(std::move(out));
    }
    return outputs;
}

bool has_wildcard(const vsql::Select& select) {
    for (const vsql::SelectItem& item : select.projection)
        if (!item.expr || item.expr->is<vsql::Wildcard>()) return true;
    return false;
}

bool same_parts(const std::vector<vsql::Ident>& a, const std::vector<vsql::Ident>& b) {
    if (a.size() != b.size()) return false;
    for (std::size_t i = 0; i < a.size(); ++i)
        if (!ascii_iequals(a[i].value, b[i].value)) return false;
    return true;
}

vsql::ExprPtr output_reference(const Output& output) {
    auto id = std::make_unique<vsql::Identifier>();
    id->name = output.name;
    return id;
}

// The output that a column reference of the ORDER BY reads.
const Output* output_for_column(const vsql::Expr& column, const std::vector<Output>& outputs) {
    if (const auto* id = column.as<vsql::Identifier>()) {
        // A bare name is an output name first, then a column of the input.
        for (const Output& o : outputs)
            if (ascii_iequals(o.name.value, id->name.value)) return &o;
        for (const Output& o : outputs) {
            if (const auto* oid = o.expr->as<vsql::Identifier>(); oid && ascii_iequals(oid->name.value, id->name.value))
                return &o;
            if (const auto* oc = o.expr->as<vsql::CompoundIdentifier>();
                oc && !oc->parts.empty() && ascii_iequals(oc->parts.back().value, id->name.value))
                return &o;
        }
        return nullptr;
    }
    const auto* compound = column.as<vsql::CompoundIdentifier>();
    if (compound == nullptr || compound->parts.empty()) return nullptr;
    for (const Output& o : outputs) {
        if (const auto* oc = o.expr->as<vsql::CompoundIdentifier>(); oc && same_parts(oc->parts, compound->parts))
            return &o;
        if (const auto* oid = o.expr->as<vsql::Identifier>();
            oid && ascii_iequals(oid->name.value, compound->parts.back().value))
            return &o;
    }
    return nullptr;
}

// Whether a call means something only in the grouping or window step of the
// SELECT that the key sorts: an aggregate, GROUPING(...), a window call.
// Over the outputs of a wrap it would aggregate the wrap's rows instead.
bool groups_or_windows(const vsql::Expr& expr) {
    const auto* call = expr.as<vsql::FunctionCall>();
    if (call == nullptr) return false;
    if (call->over != vsql::OverKind::None || call->filter || call->has_within_group) return true;
    const std::string name = ascii_lower(vsql::to_sql(call->name));
    if (name == "grouping" || name == "grouping_id") return true;
    static const std::array<AggregateRegistry, 4> built_ins{
        new_aggregate_registry(SqlDialect::DuckDb), new_aggregate_registry(SqlDialect::PostgreSql),
        new_aggregate_registry(SqlDialect::Sqlite), new_aggregate_registry(SqlDialect::ClickHouse)};
    for (const AggregateRegistry& registry : built_ins)
        if (is_aggregate_name(registry, name)) return true;
    return false;
}

struct SortKeyRebinding : ExpressionEdit<SortKeyRebinding> {
    const std::vector<Output>& outputs;
    bool failed = false;
    explicit SortKeyRebinding(const std::vector<Output>& o) : outputs(o) {}

    vsql::Walk enter_expr(vsql::ExprPtr& slot) {
        const std::string text = vsql::to_sql(*slot);
        for (const Output& o : outputs) {
            if (o.text == text) {
                slot = output_reference(o);
                return vsql::Walk::Replaced;
            }
        }
        if (slot->is<vsql::Identifier>() || slot->is<vsql::CompoundIdentifier>()) {
            const Output* o = output_for_column(*slot, outputs);
            if (o == nullptr) return fail();
            slot = output_reference(*o);
            return vsql::Walk::Replaced;
        }
        // A subquery would read the wrapped SELECT's relations.
        if (holds_query(*slot) || groups_or_windows(*slot)) return fail();
        return vsql::Walk::Continue;
    }

    vsql::Walk fail() {
        failed = true;
        return vsql::Walk::Stop;
    }
};

bool is_position(const vsql::Expr& expr) {
    const auto* literal = expr.as<vsql::Literal>();
    return literal != nullptr && literal->literal_kind == vsql::LiteralKind::Number;
}

std::optional<vsql::OrderBy> rebind_over(const vsql::OrderBy& order_by, const std::vector<Output>& outputs,
                                         bool positions_kept) {
    vsql::OrderBy out;
    out.all = order_by.all;
    out.all_direction = order_by.all_direction;
    out.all_nulls = order_by.all_nulls;
    if (order_by.all && !positions_kept) return std::nullopt;
    for (const vsql::OrderByItem& item : order_by.items) {
        vsql::OrderByItem key = vsql::clone(item);  // with its direction, nulls and WITH FILL
        if (is_position(*key.expr)) {
            if (!positions_kept) return std::nullopt;
        } else {
            SortKeyRebinding walk(outputs);
            walk.traverse_expr(key.expr);
            if (walk.failed) return std::nullopt;
        }
        out.items.push_back(std::move(key));
    }
    return out;
}

// Every qualified column as its last part: the reading of the ORDER BY over
// a wrap when the wrapped SELECT cannot be seen.
struct QualifierStrip : ExpressionEdit<QualifierStrip> {
    vsql::Walk enter_expr(vsql::ExprPtr& slot) {
        auto* compound = slot->as<vsql::CompoundIdentifier>();
        if (compound == nullptr || compound->parts.empty()) return vsql::Walk::Continue;
        auto id = std::make_unique<vsql::Identifier>();
        id->name = compound->parts.back();
        slot = std::move(id);
        return vsql::Walk::Replaced;
    }
};

void rename_through_aliases(vsql::ExprPtr& key, const ProjectionAliases& aliases) {
    auto* id = key->as<vsql::Identifier>();
    if (id == nullptr) return;
    const std::string column = ascii_lower(id->name.value);
    const std::string* found = nullptr;
    int matches = 0;
    for (const auto& [name, expr] : aliases.outputs) {
        if (expr && expr_mentions_column(*expr, column)) {
            found = &name;
            ++matches;
        }
    }
    if (matches == 1) id->name.value = *found;
}

// The last parts of the qualified columns a sort key reads.
struct QualifiedNames : ExpressionRead<QualifiedNames> {
    std::vector<std::string> names;
    vsql::Walk visit_compound_identifier(const vsql::CompoundIdentifier& c) {
        if (!c.parts.empty()) names.push_back(c.parts.back().value);
        return vsql::Walk::Continue;
    }
};

// Whether a key that cannot be read over the outputs would, its qualifiers
// stripped, name an output all the same: the engine would then sort by that
// output instead of refusing the key.
// Whether one key reads only what the outputs carry.
bool rebinds(const vsql::OrderByItem& item, const std::vector<Output>& outputs) {
    vsql::OrderBy one;
    one.items.push_back(vsql::clone(item));
    return rebind_over(one, outputs, false).has_value();
}

bool strips_to_an_output(const vsql::OrderByItem& item, const std::vector<Output>& outputs) {
    if (rebinds(item, outputs)) return false;
    QualifiedNames walk;
    walk.traverse(*item.expr);
    for (const std::string& name : walk.names)
        for (const Output& output : outputs)
            if (ascii_iequals(output.name.value, name)) return true;
    return false;
}

// The SELECT a kill wrap or tuple resolution holds in its first CTE (t1, or
// the name taken in its place when the SELECT reads a relation named t1).
const vsql::Select* wrapped_select(const vsql::DerivedTable& wrap) {
    const vsql::Query* inner = wrap.subquery.get();
    if (inner == nullptr || !inner->with || inner->with->ctes.empty()) return nullptr;
    const vsql::Cte& first = inner->with->ctes.front();
    if (!first.query || !first.query->body) return nullptr;
    return first.query->body->as<vsql::Select>();
}

// The names a relation answers to: its alias, and a table's own name.
void add_relation_names(const vsql::Relation& relation, std::set<std::string>& into) {
    for (std::string& name : relation_names_lower(relation)) into.insert(std::move(name));
}

// The names the relations of a SELECT's own FROM list answer to.
struct FromNames : vsql::Visitor<FromNames, DirectRelations> {
    std::set<std::string> names;
    vsql::Walk enter_relation(const vsql::Relation& relation) {
        add_relation_names(relation, names);
        return vsql::Walk::Continue;
    }
};

// The qualifiers of the column references inside the queries of a sort key
// that no relation of those queries answers to: the key's queries read the
// relations around them through these.
struct OuterQualifiers : vsql::Visitor<OuterQualifiers, EveryQuery> {
    int depth = 0;
    std::set<std::string> defined;
    std::set<std::string> used;

    vsql::Walk enter_query(const vsql::Query&) {
        ++depth;
        return vsql::Walk::Continue;
    }
    void leave_query(const vsql::Query&) { --depth; }
    vsql::Walk enter_relation(const vsql::Relation& relation) {
        if (depth > 0) add_relation_names(relation, defined);
        return vsql::Walk::Continue;
    }
    vsql::Walk visit_compound_identifier(const vsql::CompoundIdentifier& c) {
        if (depth > 0 && c.parts.size() >= 2) used.insert(ascii_lower(c.parts[c.parts.size() - 2].value));
        return vsql::Walk::Continue;
    }
    // Whether they name one of `relations`; with no wrapped SELECT known,
    // whether there are any.
    bool read(const std::optional<std::set<std::string>>& relations) const {
        for (const std::string& q : used)
            if (!defined.contains(q) && (!relations || relations->contains(q))) return true;
        return false;
    }
};

// The LIMIT BY keys of a query over a wrap, read over the wrap's outputs.
Result<void> rebind_limit_by_over_wrap(vsql::LimitBy& limit_by, const vsql::DerivedTable& wrap) {
    const vsql::Select* wrapped = wrapped_select(wrap);
    vsql::OrderBy keys;
    for (vsql::ExprPtr& by : limit_by.by) {
        vsql::OrderByItem key;
        key.expr = std::move(by);
        keys.items.push_back(std::move(key));
    }
    std::optional<vsql::OrderBy> rebound;
    if (wrapped != nullptr)
        rebound = rebind_over(keys, named_outputs(*wrapped, wrap_pass_column(wrap).value_or(std::string())), false);
    const bool read = rebound.has_value();
    vsql::OrderBy& out = read ? *rebound : keys;
    limit_by.by.clear();
    for (vsql::OrderByItem& key : out.items) limit_by.by.push_back(std::move(key.expr));
    if (read) return {};
    std::string text;
    for (const vsql::ExprPtr& by : limit_by.by) text += (text.empty() ? "" : ", ") + vsql::to_sql(*by);
    return make_err(not_supported_yet(ErrorKind::UnsupportedStatement,
                                      "a LIMIT BY over what a policy's wrap does not return ('" + text + "')"));
}

// Whether a column of the expression has the name of an output.
bool reads_output_name(const vsql::Expr& expr, const std::set<std::string>& names) {
    return std::any_of(names.begin(), names.end(), [&](const std::string& name) { return expr_mentions_column(expr, name); });
}

// Whether a key sorts by what no output of the wrap returns, and no output
// could stand for: it is refused, or carried through the wrap hidden.
bool reads_no_output(const vsql::OrderByItem& key, const std::vector<Output>& outputs) {
    return !strips_to_an_output(key, outputs) && !is_position(*key.expr) && !reads_a_query(*key.expr) &&
           !rebinds(key, outputs);
}

// A kill wrap around a SELECT that a query sorts by columns it does not
// return (`SELECT a FROM t ORDER BY b`): the SELECT returns each such column
// under a hidden name, the wrap carries it through unjudged beside the
// outputs, and the query returns the outputs alone and sorts by the hidden
// column. Only for a wrap whose SELECT names each of its outputs once, reads
// no other wrap, and neither is DISTINCT (a hidden column would tell its
// rows apart) nor has its window chosen by the query around the wrap.
// Returns whether it carried them; `outputs` then holds the hidden ones too.
bool carry_unreturned_sort_columns(vsql::Query& query, vsql::DerivedTable& wrap, std::vector<Output>& outputs) {
    if (query.limit || query.offset || query.fetch || query.limit_by || query.order_by->all) return false;
    vsql::Query* inner = wrap.subquery.get();
    auto* reader = inner && inner->body ? inner->body->as<vsql::Select>() : nullptr;
    if (reader == nullptr || !inner->with || inner->with->ctes.empty() || reader->from.size() != 1 ||
        !reader->from.front().joins.empty() || reader->projection.size() != outputs.size()) {
        return false;
    }
    const auto* input = reader->from.front().relation ? reader->from.front().relation->as<vsql::NamedTable>() : nullptr;
    vsql::Cte& first = inner->with->ctes.front();
    auto* wrapped = first.query && first.query->body ? first.query->body->as<vsql::Select>() : nullptr;
    if (input == nullptr || input->name.parts.size() != 1 || !ascii_iequals(input->name.parts.front().value, first.name.value) ||
        wrapped == nullptr || wrapped->distinct || !wrapped->distinct_on.empty() || has_wildcard(*wrapped) ||
        wrapped->projection.size() != outputs.size() + 1) {
        return false;
    }
    for (const vsql::FromItem& item : wrapped->from) {
        if (is_marked_wrap(item.relation.get(), WrapMark::Kill) ||
            is_marked_wrap(item.relation.get(), WrapMark::TupleResolution))
            return false;
        for (const vsql::Join& join : item.joins)
            if (is_marked_wrap(join.relation.get(), WrapMark::Kill) ||
                is_marked_wrap(join.relation.get(), WrapMark::TupleResolution))
                return false;
    }
    std::set<std::string> names;
    for (const Output& output : outputs)
        if (!names.insert(ascii_lower(output.name.value)).second) return false;
    // (a key over a query, or one that strips to an output, stays refused;
    // a bare name inside a computed key that names an output would read
    // the output in ORDER BY and the input in the projection)
    std::vector<std::size_t> hidden_keys;
    for (std::size_t i = 0; i < query.order_by->items.size(); ++i) {
        const vsql::OrderByItem& key = query.order_by->items[i];
        if (key.with_fill || reads_a_query(*key.expr) || strips_to_an_output(key, outputs)) return false;
        if (!reads_no_output(key, outputs)) continue;
        if (!key.expr->is<vsql::Identifier>() && !key.expr->is<vsql::CompoundIdentifier>() &&
            reads_output_name(*key.expr, names)) {
            return false;
        }
        hidden_keys.push_back(i);
    }
    // (each named after no output, nor another key's column: an output
    // named so is the statement's own)
    std::vector<vsql::Ident> taken;
    for (const Output& output : outputs) taken.push_back(output.name);
    std::vector<std::string> hidden;
    for (std::size_t n = 0; n < hidden_keys.size(); ++n) {
        hidden.push_back(fresh_column_name(filter_column_name("sort_" + std::to_string(n)), taken));
        taken.push_back(sql_ident(hidden.back()));
    }
    const std::string input_name = first.name.value;
    const std::size_t before = wrapped->projection.size();
    for (std::size_t n = 0; n < hidden_keys.size(); ++n) {
        vsql::OrderByItem& key = query.order_by->items[hidden_keys[n]];
        wrapped->projection.push_back(expr_with_alias(std::move(key.expr), hidden[n]));
        reader->projection.push_back(vsql::SelectItem{compound_identifier(input_name, hidden[n]), std::nullopt});
        auto id = std::make_unique<vsql::Identifier>();
        id->name = sql_ident(hidden[n]);
        key.expr = std::move(id);
    }
    auto* select = query.body->as<vsql::Select>();
    select->projection.clear();
    for (const Output& output : outputs) select->projection.push_back(vsql::SelectItem{output_reference(output), std::nullopt});
    for (std::size_t n = 0; n < hidden_keys.size(); ++n) {
        const vsql::Expr* value = wrapped->projection[before + n].expr.get();
        outputs.push_back(Output{sql_ident(hidden[n]), value, hidden[n]});
    }
    return true;
}

}  // namespace

std::optional<vsql::OrderBy> rebind_order_by_to_outputs(const vsql::OrderBy& order_by, const vsql::Select& select) {
    return rebind_over(order_by, named_outputs(select, {}), !has_wildcard(select));
}

Result<void> rebind_order_by_after_wrap(vsql::Query& query, const ProjectionAliases* aliases) {
    if ((!query.order_by && !query.limit_by) || !query.body) return {};
    const auto* select = query.body->as<vsql::Select>();
    if (select == nullptr || select->projection.size() != 1 || select->from.size() != 1) return {};
    const vsql::SelectItem& star = select->projection.front();
    if (star.alias || !star.expr || !star.expr->is<vsql::Wildcard>() ||
        !star.expr->as<vsql::Wildcard>()->qualifier.empty())
        return {};
    const vsql::FromItem& item = select->from.front();
    if (!item.joins.empty() || (!is_marked_wrap(item.relation.get(), WrapMark::Kill) &&
                                !is_marked_wrap(item.relation.get(), WrapMark::TupleResolution)))
        return {};
    const auto* wrap = item.relation->as<vsql::DerivedTable>();
    if (query.limit_by) {
        if (Result<void> ok = rebind_limit_by_over_wrap(*query.limit_by, *wrap); !ok) return ok;
    }
    if (!query.order_by) return {};

    std::optional<std::set<std::string>> wrapped_relations;
    if (const vsql::Select* wrapped = wrapped_select(*wrap)) {
        // The wrap returns the named outputs of its SELECT, in order.
        std::vector<Output> outputs = named_outputs(*wrapped, wrap_pass_column(*wrap).value_or(std::string()));
        if (auto rebound = rebind_over(*query.order_by, outputs, !has_wildcard(*wrapped))) {
            query.order_by = std::move(rebound);
            return {};
        }
        if (is_marked_wrap(item.relation.get(), WrapMark::Kill) &&
            carry_unreturned_sort_columns(query, *query.body->as<vsql::Select>()->from.front().relation->as<vsql::DerivedTable>(), outputs)) {
            if (auto rebound = rebind_over(*query.order_by, outputs, true)) {
                query.order_by = std::move(rebound);
                return {};
            }
            internal_failure("a sort key carried through a kill wrap names no output of it");
        }
        // A key that reads no subquery and still names no output reads a
        // column the wrap hides: the engine could not sort by it, or, its
        // qualifier stripped, would sort by another output of that name.
        for (const vsql::OrderByItem& key : query.order_by->items) {
            const std::string text = vsql::to_sql(*key.expr);
            if (strips_to_an_output(key, outputs)) {
                return make_err(not_supported_yet(ErrorKind::UnsupportedStatement,
                                                  "an ORDER BY over a column that a policy's wrap does not return, "
                                                  "named like one it returns ('" + text + "')"));
            }
            if (is_position(*key.expr) || reads_a_query(*key.expr) || rebinds(key, outputs)) continue;
            return make_err(not_supported_yet(ErrorKind::UnsupportedStatement,
                                              "an ORDER BY over a column that a policy's wrap does not return ('" +
                                                  text + "')"));
        }
        FromNames names;
        for (const vsql::FromItem& from : wrapped->from) names.traverse(from);
        wrapped_relations = std::move(names.names);
    }
    for (vsql::OrderByItem& key : query.order_by->items) {
        // A subquery of the key that reads the wrapped SELECT's relations
        // would name relations the wrap no longer shows.
        OuterQualifiers outer;
        outer.traverse(*key.expr);
        if (outer.read(wrapped_relations)) {
            return make_err(not_supported_yet(ErrorKind::UnsupportedPolicyCombination,
                                              "an ORDER BY subquery that reads the query's relations under a KILL "
                                              "or UDF policy"));
        }
        QualifierStrip strip;
        strip.traverse_expr(key.expr);
        if (aliases != nullptr && !aliases->empty()) rename_through_aliases(key.expr, *aliases);
    }
    return {};
}

}  // namespace quorvel
