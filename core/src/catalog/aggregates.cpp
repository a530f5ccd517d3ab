/*
 * Keeps a registry of aggregate functions and uses it to decide whether a name or a call is an
 * aggregate and how it is classified. A registry starts from the built-ins of one dialect; catalog
 * functions and user declarations are then stored over them, and the latest entry for a key wins.
 * Names are normalised both when stored and when looked up, so the two sides must keep using the
 * same normalisation. Calls and whole expressions are judged by turning each function name into
 * text and looking that up.
 */
#include "catalog/aggregates.h"

#include <array>

#include "catalog/catalog_snapshot.h"
#include "base/text_util.h"

namespace quorvel {

namespace {

using C = AggregateClassification;

struct BuiltIn {
    std::string_view name;
    C classification = C::NonDistributive;
    std::vector<std::string_view> aliases = {};
};

void register_all(AggregateRegistry& registry, const std::vector<BuiltIn>& list) {
    for (const BuiltIn& b : list) register_aggregate(registry, b.name, b.aliases, b.classification);
}

void register_non_distributive(AggregateRegistry& registry, std::initializer_list<std::string_view> names) {
    for (std::string_view name : names) register_aggregate(registry, name, {}, C::NonDistributive);
}

// An existing entry under the same key is replaced, so the order of registration decides which
// entry remains.
void store(AggregateRegistry& registry, std::string key, AggregateFunctionEntry entry) {
    registry.entries.insert_or_assign(std::move(key), std::move(entry));
}

const AggregateFunctionEntry* find_entry(const AggregateRegistry& registry, std::string_view key) {
    const auto it = registry.entries.find(key);
    return it == registry.entries.end() ? nullptr : &it->second;
}

}  // namespace

// Strips every double quote at either end, paired or not, then folds ASCII case: "Sum" in quotes
// becomes sum. Quotes inside the name remain, which matters for dotted names in lookup_aggregate.
std::string normalize_aggregate_name(std::string_view name) {
    std::size_t begin = 0;
    std::size_t end = name.size();
    while (begin < end && name[begin] == '"') ++begin;
    while (end > begin && name[end - 1] == '"') --end;
    return ascii_lower(name.substr(begin, end - begin));
}

std::vector<std::string> normalize_alias_names(const std::vector<std::string>& aliases) {
    std::vector<std::string> out;
    out.reserve(aliases.size());
    for (const std::string& alias : aliases) out.push_back(normalize_aggregate_name(alias));
    return out;
}

// Stores a full copy of the entry under each alias, so a lookup by alias returns an entry whose
// name is the main one: mean as an alias leads to avg. The main name is stored last and wins if an
// alias equals it.
void register_aggregate(AggregateRegistry& registry, std::string_view name,
                        const std::vector<std::string_view>& aliases, AggregateClassification classification) {
    AggregateFunctionEntry entry;
    entry.name = normalize_aggregate_name(name);
    for (std::string_view alias : aliases) entry.aliases.push_back(normalize_aggregate_name(alias));
    entry.source = AggregateSource::BuiltIn;
    entry.classification = classification;
    for (const std::string& alias : entry.aliases) store(registry, alias, entry);
    // The key is copied out first, because the entry is moved in the same call and the order in
    // which arguments are evaluated is not fixed.
    std::string key = entry.name;
    store(registry, std::move(key), std::move(entry));
}

void add_postgres_aggregates(AggregateRegistry& registry) {
    register_non_distributive(registry,
                              {"json_agg", "jsonb_agg", "json_object_agg", "jsonb_object_agg", "bit_xor", "bit_and",
                               "bit_or", "xmlagg", "range_agg", "regr_count", "regr_avgx", "regr_avgy", "regr_slope",
                               "regr_intercept", "mode", "percentile_cont", "percentile_disc", "any_value",
                               "string_agg", "stddev_pop", "stddev_samp", "var_pop", "var_samp"});
}

namespace {

AggregateRegistry built_in_aggregates(SqlDialect dialect) {
    AggregateRegistry registry;
    // Lets is_aggregate_name accept names such as sumif, which are not entries themselves.
    registry.combinator_suffixes = dialect == SqlDialect::ClickHouse;
    register_all(registry, {
                               {"count", C::DistributiveInline},
                               {"sum", C::DistributiveInline},
                               {"min", C::DistributiveInline},
                               {"max", C::DistributiveInline},
                               {"bool_and", C::DistributiveInline},
                               {"bool_or", C::DistributiveInline},
                               {"every", C::DistributiveInline},
                               {"avg", C::DecomposableInline, {"mean"}},
                               {"array_agg", C::ScanTransformable, {"list"}},
                           });
    switch (dialect) {
        case SqlDialect::DuckDb:
            register_non_distributive(
                registry, {"any_value", "arg_max", "arg_min", "argmax", "argmin", "first", "last", "string_agg",
                           "product", "median", "quantile_cont", "quantile_disc", "approx_count_distinct",
                           "histogram", "bit_and", "bit_or", "bit_xor", "stddev_pop", "stddev_samp", "var_pop",
                           "var_samp", "mode"});
            // This replaces the entry that list received above as an alias of array_agg; the new
            // one carries the name list and keeps the same classification.
            register_all(registry, {{"list", C::ScanTransformable}, {"count_if", C::ScanTransformable, {"countif"}}});
            break;
        case SqlDialect::PostgreSql:
            add_postgres_aggregates(registry);
            break;
        case SqlDialect::Sqlite:
            register_non_distributive(registry, {"total", "group_concat", "median", "percentile", "percentile_cont",
                                                 "percentile_disc", "json_group_array", "json_group_object",
                                                 "string_agg"});
            break;
        case SqlDialect::ClickHouse:
            register_non_distributive(
                registry, {"any", "anylast", "argmax", "argmin", "avgweighted", "corr", "covarpop", "covarsamp",
                           "grouparray", "groupbitmap", "groupconcat", "median", "quantile", "quantileexact",
                           "quantiletdigest", "sumkahan", "uniq", "uniqexact", "uniqcombined", "uniqtheta", "varpop",
                           "varsamp", "first_value", "last_value"});
            break;
        case SqlDialect::DataFusion:
            register_non_distributive(registry, {"median", "first_value", "last_value", "var_pop", "var_samp",
                                                 "stddev_pop", "stddev_samp", "quantile_cont", "bit_and", "bit_or",
                                                 "bit_xor", "grouping"});
            break;
        case SqlDialect::Umbra:
            add_postgres_aggregates(registry);
            register_non_distributive(registry, {"percentile_disc", "bit_xor"});
            break;
        case SqlDialect::Generic:
            break;
    }
    // Runs after the dialect's own list, so these entries win. Afterwards mean is an entry of its
    // own and no longer a copy of avg, and every leads to an entry named bool_and.
    register_all(registry, {{"mean", C::DecomposableInline}, {"bool_and", C::DistributiveInline, {"every"}}});
    return registry;
}

}  // namespace

// Each dialect's built-ins are listed once; every registry made for the
// dialect shares them until it changes.
AggregateRegistry new_aggregate_registry(SqlDialect dialect) {
    // Relies on Generic being the last dialect and on the values running from 0 without gaps,
    // since they index the array.
    constexpr std::size_t kDialects = static_cast<std::size_t>(SqlDialect::Generic) + 1;
    static const std::array<AggregateRegistry, kDialects> built = [] {
        std::array<AggregateRegistry, kDialects> all;
        for (std::size_t d = 0; d < all.size(); ++d) all[d] = built_in_aggregates(static_cast<SqlDialect>(d));
        return all;
    }();
    return built[static_cast<std::size_t>(dialect)];
}

AggregateRegistry clone_aggregate_registry(const AggregateRegistry& registry) { return registry; }

// Adds the catalog's functions to a registry taken by value, so the caller's own changes only if
// it was moved in. Functions are handled in order, and a later one replaces an earlier one with
// the same key.
AggregateRegistry merge_catalog_aggregates(AggregateRegistry registry,
                                           const std::vector<AggregateFunctionSnapshot>& functions) {
    for (const AggregateFunctionSnapshot& function : functions) {
        std::string key = normalize_aggregate_name(function.name);
        // This stays in force only for a function that gives no classification and does not share
        // its name with a built-in.
        AggregateClassification classification = C::UnknownCustom;
        if (function.classification) {
            classification = parse_aggregate_classification(*function.classification);
        } else if (const AggregateFunctionEntry* existing = find_entry(registry, key);
                   existing != nullptr && existing->source == AggregateSource::BuiltIn) {
            // A catalog that merely lists sum, without classifying it, must not turn the built-in
            // into an unknown aggregate. The function's schema and aliases are skipped as well.
            continue;
        }
        const bool user_declared =
            function.source && ascii_lower(trim_unicode_white_space(*function.source)) == "user_declared";
        AggregateFunctionEntry entry;
        entry.name = key;
        entry.aliases = normalize_alias_names(function.aliases);
        entry.schema = function.schema;
        entry.source = user_declared ? AggregateSource::UserDeclared : AggregateSource::Catalog;
        entry.classification = classification;

        AggregateFunctionEntry alias_entry = entry;
        alias_entry.aliases.clear();
        // Copied now because the entry may be moved away below, before the aliases are stored.
        const std::vector<std::string> alias_keys = entry.aliases;

        store(registry, key, entry);
        // A function my_sum in schema main is also stored as main.my_sum, which lookup_aggregate
        // tries before the bare name. That keeps functions of the same name in different schemas
        // apart.
        if (function.schema) store(registry, normalize_aggregate_name(*function.schema) + "." + key, std::move(entry));
        for (const std::string& alias : alias_keys) store(registry, alias, alias_entry);
    }
    return registry;
}

// The schema is recorded in the entry but adds no key of its own; a qualified name reaches this
// entry through the last-part step of lookup_aggregate, unless the full name has its own entry.
void register_aggregate_function(AggregateRegistry& registry, std::string name, std::optional<std::string> schema,
                                 AggregateClassification classification) {
    AggregateFunctionEntry entry;
    entry.name = normalize_aggregate_name(name);
    entry.schema = std::move(schema);
    entry.source = AggregateSource::UserDeclared;
    entry.classification = classification;
    std::string key = entry.name;
    store(registry, std::move(key), std::move(entry));
}

// Text that is not recognised, including an empty one, counts as non-distributive. That differs
// from a function with no classification at all, which merge_catalog_aggregates marks as unknown
// custom.
AggregateClassification parse_aggregate_classification(std::string_view text) {
    const std::string t = ascii_lower(trim_unicode_white_space(text));
    if (t == "distributive_inline") return C::DistributiveInline;
    if (t == "decomposable_inline") return C::DecomposableInline;
    if (t == "scan_transformable") return C::ScanTransformable;
    if (t == "unknown_custom" || t == "unknown_custom_aggregate") return C::UnknownCustom;
    return C::NonDistributive;
}

// Tries the full name, then the part after the last dot, so main.sum finds sum. The result is null
// if neither is known; otherwise it points into the registry and must not be used after that entry
// is replaced or the registry is gone.
const AggregateFunctionEntry* lookup_aggregate(const AggregateRegistry& registry, std::string_view name) {
    const std::string n = normalize_aggregate_name(name);
    if (const AggregateFunctionEntry* entry = find_entry(registry, n)) return entry;
    const std::size_t dot = n.rfind('.');
    if (dot == std::string::npos) return find_entry(registry, normalize_aggregate_name(n));
    // Normalising again removes quotes that were inside the full name: "main"."Sum" first becomes
    // main"."sum, its last part is "sum with one quote left, and this turns it into sum.
    return find_entry(registry, normalize_aggregate_name(std::string_view(n).substr(dot + 1)));
}

bool is_aggregate_name(const AggregateRegistry& registry, std::string_view name) {
    if (lookup_aggregate(registry, name) != nullptr) return true;
    if (!registry.combinator_suffixes) return false;
    const std::string n = normalize_aggregate_name(name);
    static constexpr std::string_view kSuffixes[] = {"if",       "ornull",  "ornan",       "distinct", "foreach",
                                                     "map",      "resample", "simplestate", "state",    "merge"};
    for (std::string_view suffix : kSuffixes) {
        if (n.size() > suffix.size() && std::string_view(n).ends_with(suffix)) {
            // The first suffix that fits decides, and only one is taken off. Longer suffixes must
            // stand before those they end in: with simplestate ahead of state, sumsimplestate
            // leaves sum and not sumsimple.
            return lookup_aggregate(registry, std::string_view(n).substr(0, n.size() - suffix.size())) != nullptr;
        }
    }
    return false;
}

// Compares exactly, so the name must already be normalised and carry no schema.
bool is_count_like_name(std::string_view name) {
    return name == "count" || name == "count_star" || name == "regr_count" || name == "approx_distinct" ||
           name == "approx_count_distinct";
}

bool is_scan_transformable_aggregate(const AggregateRegistry& registry, std::string_view name) {
    // Only names the registry knows as aggregates have a scan form: a scalar
    // function whose name merely resembles one (recountify) has none.
    if (!is_aggregate_name(registry, name)) return false;
    const AggregateFunctionEntry* entry = lookup_aggregate(registry, name);
    // The entry can be null here, because a name accepted through a suffix has none. In ClickHouse
    // countif passes as count plus if, finds no entry, and is then recognised by the word list
    // below.
    if (entry != nullptr && entry->classification == C::ScanTransformable) return true;
    const std::string n = normalize_aggregate_name(name);
    for (std::string_view word : {"array_agg", "count_if", "countif", "approx_count_distinct", "approx_distinct"}) {
        if (n.find(word) != std::string::npos) return true;
    }
    if (n == "list" || n == "arbitrary" || n == "any_value") return true;
    return is_count_like_name(n);
}

// Produces the dotted form that lookup_aggregate splits again; a call without name parts gives an
// empty text.
std::string function_name_text(const vsql::FunctionCall& call) {
    std::string text;
    for (std::size_t i = 0; i < call.name.parts.size(); ++i) {
        if (i > 0) text.push_back('.');
        text += call.name.parts[i].value;
    }
    return text;
}

// A call with OVER is a window function: it reads its window's rows, and the
// SELECT around it keeps one row per input row.
bool is_aggregate_call(const AggregateRegistry& registry, const vsql::FunctionCall& call) {
    if (call.over != vsql::OverKind::None) return false;
    return is_aggregate_name(registry, function_name_text(call));
}

namespace {

// Stops at the first aggregate call, since one is enough for the answer. A window call does not
// count itself, but the walk goes on past it.
struct AggregateCallFinder : ExpressionWalk<AggregateCallFinder> {
    const AggregateRegistry* registry = nullptr;
    bool found = false;
    vsql::Walk visit_function_call(const vsql::FunctionCall& call) {
        if (!is_aggregate_call(*registry, call)) return vsql::Walk::Continue;
        found = true;
        return vsql::Walk::Stop;
    }
};

}  // namespace

bool contains_aggregate_call(const AggregateRegistry& registry, const vsql::Expr& expr) {
    AggregateCallFinder finder;
    // Must be set before the walk starts, as the visitor dereferences it at every function call.
    finder.registry = &registry;
    finder.traverse(expr);
    return finder.found;
}

}  // namespace quorvel
