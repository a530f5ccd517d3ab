#include "sql/clickhouse_row_facts.h"

#include <array>
#include <charconv>
#include <string_view>

#include "base/text_util.h"
#include "sql/relation_names.h"
#include "sql/walk_rules.h"
#include "vsql/printer.h"
#include "vsql/visitor.h"

namespace quorvel {

namespace {

// ASCII lower case; compared without case, as refusing more names is safe.
constexpr std::array<std::string_view, 10> kVirtualColumns = {
    "_sample_factor", "_part",         "_part_index",          "_part_uuid",           "_part_offset",
    "_part_starting_offset", "_part_granule_offset", "_part_data_version", "_block_number", "_block_offset"};

constexpr std::array<std::string_view, 13> kBlockFunctions = {
    "blocksize",         "blocknumber",
    "rownumberinblock",  "rownumberinallblocks",
    "neighbor",          "runningdifference",
    "runningdifferencestartingwithfirstvalue", "runningaccumulate",
    "blockserializedsize", "dumpcolumnstructure",  // a constant's column prints the block's size
    "lowcardinalitykeys",  "lowcardinalityindices",  // the dictionary of the block's values
    "indexhint"};  // keeps every row of the granules its condition selects

template <std::size_t N>
bool in_names(const std::array<std::string_view, N>& names, std::string_view name) {
    for (const std::string_view listed_name : names)
        if (ascii_iequals(name, listed_name)) return true;
    return false;
}

// A number as ClickHouse writes a SAMPLE size or offset; nothing for a
// number it writes otherwise (`1_000`), which may be any number of rows.
std::optional<double> number_value(const vsql::Literal& literal) {
    double value = 0;
    const char* first = literal.value.data();
    const char* last = first + literal.value.size();
    const auto [end, error] = std::from_chars(first, last, value);
    if (error != std::errc{} || end != last) return std::nullopt;
    return value;
}

const vsql::Literal* number_literal_of(const vsql::ExprPtr& expr) {
    const auto* literal = expr ? expr->as<vsql::Literal>() : nullptr;
    return literal != nullptr && literal->literal_kind == vsql::LiteralKind::Number ? literal : nullptr;
}

// Whether a SAMPLE size or offset is a number of rows: a number or a ratio
// of two numbers (the only forms ClickHouse reads there) of 1 or more, or
// one whose value is not read here. A size of exactly 1, the whole table,
// is refused with the others.
bool counts_rows(const vsql::ExprPtr& expr) {
    if (!expr) return false;
    if (const auto* nested = expr->as<vsql::NestedExpr>()) return counts_rows(nested->inner);
    std::optional<double> value;
    if (const vsql::Literal* literal = number_literal_of(expr)) {
        value = number_value(*literal);
    } else if (const auto* binary = expr->as<vsql::BinaryExpr>(); binary && binary->op == vsql::BinaryOperator::Divide) {
        const vsql::Literal* numerator = number_literal_of(binary->left);
        const vsql::Literal* denominator = number_literal_of(binary->right);
        if (numerator == nullptr || denominator == nullptr) return false;
        const std::optional<double> top = number_value(*numerator);
        const std::optional<double> bottom = number_value(*denominator);
        if (top && bottom && *bottom > 0) value = *top / *bottom;
    } else {
        return false;  // not a sample size: the engine refuses the statement
    }
    return !value || *value >= 1;
}

struct RowFactsWalk : vsql::Visitor<RowFactsWalk, EveryQuery> {
    ClickHouseRowFacts facts;

    void column(std::string_view name) {
        if (!facts.virtual_column && in_names(kVirtualColumns, name)) facts.virtual_column = std::string(name);
    }
    vsql::Walk visit_identifier(const vsql::Identifier& identifier) {
        column(identifier.name.value);
        return vsql::Walk::Continue;
    }
    vsql::Walk visit_compound_identifier(const vsql::CompoundIdentifier& identifier) {
        if (!identifier.parts.empty()) column(identifier.parts.back().value);
        return vsql::Walk::Continue;
    }
    vsql::Walk visit_function_call(const vsql::FunctionCall& call) {
        if (!facts.block_function && !call.name.parts.empty() && in_names(kBlockFunctions, call.name.parts.back().value))
            facts.block_function = vsql::to_sql(call.name);
        return vsql::Walk::Continue;
    }
    vsql::Walk visit_named_table(const vsql::NamedTable& table) {
        if (table.sample && table.sample->sample == vsql::SampleKind::ClickHouse &&
            (counts_rows(table.sample->size) || counts_rows(table.sample->seed)))
            facts.sampled_by_rows.push_back(relation_name_of(table.name));
        return vsql::Walk::Continue;
    }
};

}  // namespace

ClickHouseRowFacts find_clickhouse_row_facts(const vsql::Statement& statement, SqlDialect dialect) {
    if (dialect != SqlDialect::ClickHouse && dialect != SqlDialect::Generic) return {};
    RowFactsWalk walk;
    walk.traverse(statement);
    return std::move(walk.facts);
}

}  // namespace quorvel
