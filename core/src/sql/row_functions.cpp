/*
 * Decides whether a function call hands each row on exactly once by looking its name up in one
 * constant table shared by the dialects. The last part of the call's name is lower-cased, found by
 * binary search and accepted only if its entry carries the bits that the dialect wants; letter
 * case is then compared with the name as written. The search depends on the table's order, which
 * is checked at compile time. The name listing applies the same bit test to the same table, but
 * SQLite differs: its calls are accepted before any lookup, while its listing gives the names that
 * the three lists share.
 */
#include "sql/row_functions.h"

#include <algorithm>
#include <cstdint>
#include <string>

#include "base/text_util.h"
#include "vsql/ast.h"

namespace quorvel {

namespace {

using namespace dialect_bits;

// One entry serves a name in all its dialects, so a difference between them goes into the bits or
// the ClickHouse spelling, not into a second entry. For example, generate_series carries DuckDb
// alone, because PostgreSQL's function of that name returns a set.
struct OneValueFunction {
    std::string_view name;  // ASCII lower case
    // A mask of dialect_bits values, compared as a whole with the result of wanted_bits. Adding a
    // bit vouches for every overload of the name in that dialect, since the lookup sees neither
    // the number of arguments nor their types.
    std::uint8_t dialects;
    // ClickHouse's spelling where its function is case-sensitive (another
    // spelling there is another function, or a user's).
    std::string_view clickhouse_spelling = {};
};

// Each name here is a scalar, aggregate or window function of the dialects
// it lists and of none of their set-returning ones (the test of this list
// asks each engine's own catalog: DuckDB's duckdb_functions(), PostgreSQL's
// pg_proc, ClickHouse's system.functions; COALESCE, NULLIF, GREATEST and
// LEAST are PostgreSQL's syntax, and DuckDB reads COALESCE as its own form
// and NULLIF, IF and IFNULL as built-in macros over CASE). Sorted by name.
constexpr OneValueFunction listed[] = {
    {"_cast", ClickHouse},
    {"abs", DuckDb | Postgres | ClickHouse},
    {"acos", DuckDb | Postgres | ClickHouse},
    {"age", DuckDb | Postgres | ClickHouse},
    {"any", ClickHouse, "any"},
    {"any_value", DuckDb | ClickHouse},
    {"anylast", ClickHouse, "anyLast"},
    {"approx_count_distinct", DuckDb},
    {"arbitrary", DuckDb | ClickHouse},
    {"arg_max", DuckDb},
    {"arg_min", DuckDb},
    {"argmax", DuckDb | ClickHouse, "argMax"},
    {"argmin", DuckDb | ClickHouse, "argMin"},
    {"array_agg", DuckDb | Postgres | ClickHouse},
    {"array_append", Postgres},
    {"array_cat", DuckDb | Postgres},
    {"array_contains", DuckDb},
    {"array_length", DuckDb | Postgres},
    {"array_position", DuckDb | Postgres | ClickHouse, "array_position"},
    {"array_prepend", Postgres},
    {"array_slice", DuckDb},
    {"array_to_string", Postgres | ClickHouse},
    {"arraydistinct", ClickHouse, "arrayDistinct"},
    {"arraymax", ClickHouse, "arrayMax"},
    {"arraymin", ClickHouse, "arrayMin"},
    {"arrayreverse", ClickHouse, "arrayReverse"},
    {"arraysort", ClickHouse, "arraySort"},
    {"arraysum", ClickHouse, "arraySum"},
    {"ascii", DuckDb | Postgres | ClickHouse},
    {"asin", DuckDb | Postgres | ClickHouse},
    {"atan", DuckDb | Postgres | ClickHouse},
    {"atan2", DuckDb | Postgres | ClickHouse},
    {"avg", DuckDb | Postgres | ClickHouse},
    {"bit_count", DuckDb | Postgres},
    {"bit_length", DuckDb | Postgres},
    {"bool_and", DuckDb | Postgres | ClickHouse},
    {"bool_or", DuckDb | Postgres | ClickHouse},
    {"btrim", Postgres},
    {"cardinality", DuckDb | Postgres | ClickHouse},
    {"cast", ClickHouse},
    {"cbrt", DuckDb | Postgres | ClickHouse, "cbrt"},
    {"ceil", DuckDb | Postgres | ClickHouse},
    {"ceiling", DuckDb | Postgres | ClickHouse},
    {"char", Postgres | ClickHouse},
    {"char_length", DuckDb | Postgres | ClickHouse},
    {"character_length", DuckDb | Postgres | ClickHouse},
    {"chr", DuckDb | Postgres},
    {"cityhash64", ClickHouse, "cityHash64"},
    {"coalesce", DuckDb | Postgres | ClickHouse},
    {"concat", DuckDb | Postgres | ClickHouse},
    {"concat_ws", DuckDb | Postgres | ClickHouse},
    {"contains", DuckDb},
    {"cos", DuckDb | Postgres | ClickHouse},
    {"count", DuckDb | Postgres | ClickHouse},
    {"count_if", DuckDb},
    {"countif", DuckDb},
    {"cume_dist", DuckDb | Postgres | ClickHouse, "cume_dist"},
    {"current_date", DuckDb | ClickHouse},
    {"current_timestamp", ClickHouse},
    {"date", Postgres | ClickHouse},
    {"date_diff", DuckDb | ClickHouse, "DATE_DIFF"},
    {"date_part", DuckDb | Postgres},
    {"date_sub", DuckDb},
    {"date_trunc", DuckDb | Postgres | ClickHouse},
    {"datediff", DuckDb | ClickHouse},
    {"datepart", DuckDb},
    {"datesub", DuckDb},
    {"day", DuckDb | ClickHouse},
    {"dayname", DuckDb},
    {"dayofweek", DuckDb | ClickHouse},
    {"dayofyear", DuckDb | ClickHouse},
    {"degrees", DuckDb | Postgres | ClickHouse},
    {"dense_rank", DuckDb | Postgres | ClickHouse},
    {"empty", ClickHouse, "empty"},
    {"ends_with", DuckDb | ClickHouse},
    {"endswith", ClickHouse, "endsWith"},
    {"epoch", DuckDb},
    {"epoch_ms", DuckDb},
    {"every", Postgres},
    {"exp", DuckDb | Postgres | ClickHouse},
    {"factorial", DuckDb | Postgres | ClickHouse},
    {"first", DuckDb},
    {"first_value", DuckDb | Postgres | ClickHouse},
    {"floor", DuckDb | Postgres | ClickHouse},
    {"format", DuckDb | Postgres | ClickHouse, "format"},
    {"gcd", DuckDb | Postgres | ClickHouse, "gcd"},
    {"gen_random_uuid", DuckDb | Postgres},
    {"generate_series", DuckDb},
    {"generateuuidv4", ClickHouse, "generateUUIDv4"},
    {"greatest", DuckDb | Postgres | ClickHouse},
    {"group_concat", DuckDb | ClickHouse},
    {"grouparray", ClickHouse, "groupArray"},
    {"groupuniqarray", ClickHouse, "groupUniqArray"},
    {"has", ClickHouse, "has"},
    {"hasall", ClickHouse, "hasAll"},
    {"hasany", ClickHouse, "hasAny"},
    {"hash", DuckDb},
    {"hex", DuckDb | ClickHouse},
    {"hour", DuckDb | ClickHouse},
    {"if", DuckDb | ClickHouse},
    {"ifnull", DuckDb | ClickHouse},
    {"indexof", ClickHouse, "indexOf"},
    {"initcap", Postgres | ClickHouse},
    {"instr", DuckDb | ClickHouse},
    {"isnull", ClickHouse},
    {"json_array", DuckDb},
    {"json_array_length", DuckDb | Postgres | ClickHouse},
    {"json_build_array", Postgres},
    {"json_build_object", Postgres},
    {"json_extract", DuckDb},
    {"json_extract_path", DuckDb | Postgres},
    {"json_extract_path_text", DuckDb | Postgres},
    {"json_extract_string", DuckDb},
    {"json_object", DuckDb | Postgres},
    {"json_type", DuckDb},
    {"json_valid", DuckDb},
    {"jsonb_extract_path", Postgres},
    {"jsonextractint", ClickHouse, "JSONExtractInt"},
    {"jsonextractraw", ClickHouse, "JSONExtractRaw"},
    {"jsonextractstring", ClickHouse, "JSONExtractString"},
    {"jsonhas", ClickHouse, "JSONHas"},
    {"jsonlength", ClickHouse, "JSONLength"},
    {"lag", DuckDb | Postgres | ClickHouse},
    {"last", DuckDb},
    {"last_day", DuckDb | ClickHouse},
    {"last_value", DuckDb | Postgres | ClickHouse},
    {"lcase", DuckDb | ClickHouse},
    {"lcm", DuckDb | Postgres | ClickHouse, "lcm"},
    {"lead", DuckDb | Postgres | ClickHouse},
    {"least", DuckDb | Postgres | ClickHouse},
    {"left", DuckDb | Postgres | ClickHouse},
    {"len", DuckDb},
    {"length", DuckDb | Postgres | ClickHouse},
    {"like_escape", DuckDb | Postgres},
    {"list", DuckDb},
    {"list_contains", DuckDb},
    {"list_position", DuckDb},
    {"list_slice", DuckDb},
    {"list_sort", DuckDb},
    {"list_value", DuckDb},
    {"ln", DuckDb | Postgres | ClickHouse},
    {"log", DuckDb | Postgres | ClickHouse},
    {"log10", DuckDb | Postgres | ClickHouse},
    {"log2", DuckDb | ClickHouse},
    {"lower", DuckDb | Postgres | ClickHouse},
    {"lpad", DuckDb | Postgres | ClickHouse},
    {"ltrim", DuckDb | Postgres | ClickHouse, "ltrim"},
    {"make_date", DuckDb | Postgres},
    {"make_time", DuckDb | Postgres},
    {"make_timestamp", DuckDb | Postgres},
    {"max", DuckDb | Postgres | ClickHouse},
    {"md5", DuckDb | Postgres | ClickHouse, "MD5"},
    {"median", DuckDb | ClickHouse, "median"},
    {"min", DuckDb | Postgres | ClickHouse},
    {"minute", DuckDb | ClickHouse},
    {"mod", DuckDb | Postgres | ClickHouse},
    {"mode", DuckDb | Postgres},
    {"month", DuckDb | ClickHouse},
    {"monthname", DuckDb | ClickHouse},
    {"murmurhash3_32", ClickHouse, "murmurHash3_32"},
    {"notempty", ClickHouse, "notEmpty"},
    {"now", DuckDb | Postgres | ClickHouse},
    {"nth_value", DuckDb | Postgres | ClickHouse},
    {"ntile", DuckDb | Postgres | ClickHouse},
    {"nullif", DuckDb | Postgres | ClickHouse},
    {"octet_length", DuckDb | Postgres | ClickHouse},
    {"percent_rank", DuckDb | Postgres | ClickHouse},
    {"pg_typeof", Postgres},
    {"pi", DuckDb | Postgres | ClickHouse},
    {"position", DuckDb | Postgres | ClickHouse},
    {"pow", DuckDb | Postgres | ClickHouse},
    {"power", DuckDb | Postgres | ClickHouse},
    {"printf", DuckDb | ClickHouse, "printf"},
    {"quantile", DuckDb | ClickHouse, "quantile"},
    {"quantiles", ClickHouse, "quantiles"},
    {"quarter", DuckDb | ClickHouse},
    {"radians", DuckDb | Postgres | ClickHouse},
    {"rand", ClickHouse},
    {"random", DuckDb | Postgres},
    {"range", DuckDb | ClickHouse, "range"},
    {"rank", DuckDb | Postgres | ClickHouse},
    {"regexp_extract", DuckDb | ClickHouse},
    {"regexp_full_match", DuckDb},
    {"regexp_like", Postgres | ClickHouse},
    {"regexp_replace", DuckDb | Postgres | ClickHouse},
    {"regexp_substr", Postgres | ClickHouse},
    {"repeat", DuckDb | Postgres | ClickHouse},
    {"replace", DuckDb | Postgres | ClickHouse},
    {"reverse", DuckDb | Postgres | ClickHouse},
    {"right", DuckDb | Postgres | ClickHouse},
    {"round", DuckDb | Postgres | ClickHouse},
    {"row_number", DuckDb | Postgres | ClickHouse},
    {"row_to_json", DuckDb | Postgres},
    {"rownumberinallblocks", ClickHouse, "rowNumberInAllBlocks"},
    {"rpad", DuckDb | Postgres | ClickHouse},
    {"rtrim", DuckDb | Postgres | ClickHouse, "rtrim"},
    {"second", DuckDb | ClickHouse},
    {"sha1", DuckDb | ClickHouse, "SHA1"},
    {"sha256", DuckDb | Postgres | ClickHouse, "SHA256"},
    {"sign", DuckDb | Postgres | ClickHouse},
    {"sin", DuckDb | Postgres | ClickHouse},
    {"siphash64", ClickHouse, "sipHash64"},
    {"split_part", Postgres},
    {"splitbychar", ClickHouse, "splitByChar"},
    {"splitbystring", ClickHouse, "splitByString"},
    {"sqrt", DuckDb | Postgres | ClickHouse},
    {"starts_with", DuckDb | Postgres | ClickHouse},
    {"startswith", ClickHouse, "startsWith"},
    {"stddev", DuckDb | Postgres | ClickHouse},
    {"stddev_pop", DuckDb | Postgres | ClickHouse},
    {"stddev_samp", DuckDb | Postgres | ClickHouse},
    {"str_split", DuckDb},
    {"strftime", DuckDb},
    {"string_agg", DuckDb | Postgres | ClickHouse},
    {"string_split", DuckDb},
    {"string_to_array", DuckDb | Postgres},
    {"strpos", DuckDb | Postgres},
    {"strptime", DuckDb},
    {"substr", DuckDb | Postgres | ClickHouse},
    {"substring", DuckDb | Postgres | ClickHouse},
    {"sum", DuckDb | Postgres | ClickHouse},
    {"tan", DuckDb | Postgres | ClickHouse},
    {"time", Postgres},
    {"to_char", Postgres},
    {"to_date", Postgres},
    {"to_hex", DuckDb | Postgres | ClickHouse},
    {"to_json", DuckDb | Postgres},
    {"to_jsonb", Postgres},
    {"to_number", Postgres},
    {"to_timestamp", DuckDb | Postgres},
    {"todate", ClickHouse, "toDate"},
    {"todatetime", ClickHouse, "toDateTime"},
    {"today", DuckDb | ClickHouse},
    {"todecimal64", ClickHouse, "toDecimal64"},
    {"tofloat64", ClickHouse, "toFloat64"},
    {"toint32", ClickHouse, "toInt32"},
    {"toint64", ClickHouse, "toInt64"},
    {"tomonth", ClickHouse, "toMonth"},
    {"tostartofday", ClickHouse, "toStartOfDay"},
    {"tostartofmonth", ClickHouse, "toStartOfMonth"},
    {"tostartofweek", ClickHouse, "toStartOfWeek"},
    {"tostring", ClickHouse, "toString"},
    {"totypename", ClickHouse, "toTypeName"},
    {"toyear", ClickHouse, "toYear"},
    {"translate", DuckDb | Postgres | ClickHouse, "translate"},
    {"trim", DuckDb | ClickHouse, "trim"},
    {"trunc", DuckDb | Postgres | ClickHouse},
    {"tuple", ClickHouse, "tuple"},
    {"tupleelement", ClickHouse, "tupleElement"},
    {"typeof", DuckDb},
    {"ucase", DuckDb | ClickHouse},
    {"unhex", DuckDb | ClickHouse},
    {"unicode", DuckDb},
    {"uniq", ClickHouse, "uniq"},
    {"uniqexact", ClickHouse, "uniqExact"},
    {"untuple", ClickHouse, "untuple"},
    {"upper", DuckDb | Postgres | ClickHouse},
    {"uuid", DuckDb | ClickHouse},
    {"var_pop", DuckDb | Postgres | ClickHouse},
    {"var_samp", DuckDb | Postgres | ClickHouse},
    {"variance", DuckDb | Postgres},
    {"week", DuckDb | ClickHouse},
    {"weekday", DuckDb},
    {"xxhash64", ClickHouse, "xxHash64"},
    {"year", DuckDb | ClickHouse},
    {"yearweek", DuckDb | ClickHouse},
};

// Starts at 1 because each entry is compared with the one before it. Strict less-than also fails
// on equal neighbours, so a repeated name is caught like a misplaced one. The order is by
// character code, where digits come before the underscore and the underscore before lower-case
// letters: array_to_string stands before arraydistinct, and log10 before log2.
constexpr bool sorted_by_name() {
    for (std::size_t i = 1; i < std::size(listed); ++i)
        if (!(listed[i - 1].name < listed[i].name)) return false;
    return true;
}
// Without this check a misplaced entry would do its harm silently: the binary search could step
// past names that are in the table, and their calls would be answered as if they were not listed.
static_assert(sorted_by_name(), "the list of one-value functions is sorted by name, each name once");

// The dialect's bits: a dialect without a list of its own takes the names
// every list has.
std::uint8_t wanted_bits(SqlDialect dialect) {
    // There is no default label, so a compiler that warns about unhandled enumerators points here
    // when a dialect is added.
    switch (dialect) {
        case SqlDialect::DuckDb: return DuckDb;
        case SqlDialect::PostgreSql: return Postgres;
        case SqlDialect::ClickHouse: return ClickHouse;
        case SqlDialect::Sqlite:
        case SqlDialect::DataFusion:
        case SqlDialect::Umbra:
        case SqlDialect::Generic: break;
    }
    // Callers compare the masked bits with this value for equality, so a name must be in all three
    // lists. Under Generic, abs passes with all three bits, while any_value, which has only DuckDb
    // and ClickHouse, does not.
    return DuckDb | Postgres | ClickHouse;
}

// Expects a name already in ASCII lower case; one with a capital letter equals no entry. The
// result points into the constant table, so it outlives the string searched for, and it is null
// when the name is not listed.
const OneValueFunction* find_listed(std::string_view lower) {
    const auto* end = std::end(listed);
    const auto* at = std::lower_bound(std::begin(listed), end, lower,
                                      [](const OneValueFunction& f, std::string_view n) { return f.name < n; });
    // lower_bound gives the first entry not less than the name, which need not be the name itself:
    // absx lands on acos. A name sorting after yearweek, the last entry, gives end, which must not
    // be dereferenced, so that test comes first.
    return at != end && at->name == lower ? at : nullptr;
}

// The built-in schema a call may name: pg_catalog, DuckDB's main or
// pg_catalog, ClickHouse's none.
bool builtin_schema(std::string_view lower, SqlDialect dialect) {
    // Expects the schema in ASCII lower case. DuckDB has three accepted schemas and PostgreSQL
    // one; the dialects that break out of the switch have none, so a two-part name is refused
    // there even when its function is listed.
    switch (dialect) {
        case SqlDialect::PostgreSql: return lower == "pg_catalog";
        case SqlDialect::DuckDb: return lower == "main" || lower == "pg_catalog" || lower == "system";
        case SqlDialect::Sqlite:
        case SqlDialect::ClickHouse:
        case SqlDialect::DataFusion:
        case SqlDialect::Umbra:
        case SqlDialect::Generic: break;
    }
    return false;
}

}  // namespace

// Judges by the name alone; the arguments and any window clause are not looked at. After the
// SQLite exit each check can only turn the answer to no, and a call must pass them all to reach
// the final yes.
bool yields_one_value_per_row(const vsql::FunctionCall& call, SqlDialect dialect) {
    // Comes before the checks of the name, so for SQLite even an unlisted name or one with many
    // parts is accepted.
    if (dialect == SqlDialect::Sqlite) return true;
    const std::vector<vsql::Ident>& parts = call.name.parts;
    // Guards the front() and back() calls below, which are undefined on an empty vector.
    if (parts.empty()) return false;
    // A name with a catalog in front, such as db.main.abs, is refused even where main.abs would be
    // accepted, because only the schema part is ever compared.
    if (parts.size() > 2) return false;
    // With two parts, the first is the schema and the second the function. In PostgreSQL
    // pg_catalog.lower goes on to the lookup, while myschema.lower stops here although lower is
    // listed, since it may be a user's function.
    if (parts.size() == 2 && !builtin_schema(ascii_lower(parts.front().value), dialect)) return false;
    const vsql::Ident& last = parts.back();
    // Kept in a variable of its own because it is used twice: as the search key, and further down
    // to tell whether a quoted PostgreSQL name was written in lower case.
    const std::string lower = ascii_lower(last.value);
    const OneValueFunction* found = find_listed(lower);
    const std::uint8_t wanted = wanted_bits(dialect);
    // The null test must come first, as the second half reads the entry. Comparing with the whole
    // of wanted, not just with zero, matters when several bits are wanted: date_part has two of
    // the three and must fail for Generic, though its masked bits are not zero.
    if (found == nullptr || (found->dialects & wanted) != wanted) return false;
    // PostgreSQL folds an unquoted name to lower case; a quoted one is
    // exactly as written.
    if (dialect == SqlDialect::PostgreSql && last.quote != vsql::QuoteStyle::None && last.value != lower) return false;
    // Applies to quoted and unquoted names alike. For argMax the key argmax finds the entry, whose
    // spelling argMax equals the written name, so it passes; ARGMAX finds the same entry and is
    // refused. An entry without a spelling, such as abs, takes any letter case.
    if (dialect == SqlDialect::ClickHouse && !found->clickhouse_spelling.empty() &&
        last.value != found->clickhouse_spelling)
        return false;
    return true;
}

// Names come out in table order, as views of string literals, so they stay valid after the vector
// is gone. They are the lower-case keys, not ClickHouse's spellings: anylast is returned, yet a
// ClickHouse call written that way is refused by yields_one_value_per_row, which wants anyLast.
std::vector<std::string_view> one_value_function_names(SqlDialect dialect) {
    std::vector<std::string_view> names;
    const std::uint8_t wanted = wanted_bits(dialect);
    // Uses the same mask comparison as the call check, and the two must change together, or the
    // listing would no longer show what the check accepts.
    for (const OneValueFunction& f : listed)
        if ((f.dialects & wanted) == wanted) names.push_back(f.name);
    return names;
}

}  // namespace quorvel
