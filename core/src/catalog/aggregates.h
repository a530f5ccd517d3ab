// The aggregate function registry: which function names aggregate, how each
// aggregates, and the per-dialect built-ins.
#pragma once

#include <cstddef>
#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <unordered_map>
#include <utility>
#include <vector>

#include "base/identifiers.h"
#include "sql/dialect.h"
#include "sql/walk_rules.h"
#include "vsql/ast_fwd.h"
#include "vsql/visitor.h"

namespace quorvel {

struct AggregateFunctionSnapshot;

enum class AggregateSource : std::uint8_t { BuiltIn = 0, Catalog = 1, UserDeclared = 2 };

enum class AggregateClassification : std::uint8_t {
    DistributiveInline = 0,
    DecomposableInline = 1,
    ScanTransformable = 2,
    NonDistributive = 3,
    UnknownCustom = 4,
};

// DistributiveInline and DecomposableInline can be evaluated inline.
inline bool counts_as_distributive(AggregateClassification c) {
    return static_cast<std::uint8_t>(c) < 2;
}

struct AggregateFunctionEntry {
    std::string name;
    std::vector<std::string> aliases;
    std::optional<std::string> schema;
    AggregateSource source = AggregateSource::BuiltIn;
    AggregateClassification classification = AggregateClassification::UnknownCustom;

    friend bool operator==(const AggregateFunctionEntry&, const AggregateFunctionEntry&) = default;
};

// The entries by normalised name. Copies share one table until one of them
// changes it, so a registry is cheap to copy (every rewrite scope takes one).
class AggregateEntries {
public:
    using Map = std::unordered_map<std::string, AggregateFunctionEntry, SeededHash, TransparentEqual>;
    using const_iterator = Map::const_iterator;

    AggregateEntries() : map_(empty_map()) {}

    std::size_t size() const { return map_->size(); }
    std::size_t count(std::string_view key) const { return map_->count(key); }
    const_iterator find(std::string_view key) const { return map_->find(key); }
    const_iterator begin() const { return map_->begin(); }
    const_iterator end() const { return map_->end(); }

    void insert_or_assign(std::string key, AggregateFunctionEntry entry) {
        if (map_.use_count() > 1) map_ = std::make_shared<Map>(*map_);
        std::const_pointer_cast<Map>(map_)->insert_or_assign(std::move(key), std::move(entry));
    }

private:
    static const std::shared_ptr<const Map>& empty_map() {
        static const std::shared_ptr<const Map> empty = std::make_shared<const Map>();
        return empty;
    }

    // Never changed while another copy holds it.
    std::shared_ptr<const Map> map_;
};

struct AggregateRegistry {
    AggregateEntries entries;
    // ClickHouse only: names such as sumIf count through their base name.
    bool combinator_suffixes = false;
};

AggregateRegistry new_aggregate_registry(SqlDialect dialect);
AggregateRegistry clone_aggregate_registry(const AggregateRegistry& registry);

// Inserts one built-in under its name and each alias.
void register_aggregate(AggregateRegistry& registry, std::string_view name,
                        const std::vector<std::string_view>& aliases, AggregateClassification classification);
void add_postgres_aggregates(AggregateRegistry& registry);

// Adds the functions of a catalog snapshot, in list order.
AggregateRegistry merge_catalog_aggregates(AggregateRegistry registry,
                                           const std::vector<AggregateFunctionSnapshot>& functions);

// One user-declared function, stored under its name alone.
void register_aggregate_function(AggregateRegistry& registry, std::string name, std::optional<std::string> schema,
                                 AggregateClassification classification);

AggregateClassification parse_aggregate_classification(std::string_view text);

// Double quotes trimmed from both ends, ASCII letters lower-cased.
std::string normalize_aggregate_name(std::string_view name);
std::vector<std::string> normalize_alias_names(const std::vector<std::string>& aliases);

// The entry of the name, or of its last dotted part.
const AggregateFunctionEntry* lookup_aggregate(const AggregateRegistry& registry, std::string_view name);
// lookup_aggregate, then, under ClickHouse, one combinator suffix removed.
bool is_aggregate_name(const AggregateRegistry& registry, std::string_view name);
// An aggregate of the registry that has a scan form.
bool is_scan_transformable_aggregate(const AggregateRegistry& registry, std::string_view name);
bool is_count_like_name(std::string_view name);

// The values of the call's name parts, without quote characters, joined by ".".
std::string function_name_text(const vsql::FunctionCall& call);
bool is_aggregate_call(const AggregateRegistry& registry, const vsql::FunctionCall& call);
// True when some call in the expression is an aggregate. The search enters
// every expression kind (casts, LIKE, CASE, window specifications, ...) but
// no subquery.
bool contains_aggregate_call(const AggregateRegistry& registry, const vsql::Expr& expr);

// Read-only walk over every expression part of an expression except the
// insides of subqueries: the shape shared by every search for aggregate calls.
template <class Derived>
using ExpressionWalk = vsql::Visitor<Derived, ScopeExpressions>;

}  // namespace quorvel
