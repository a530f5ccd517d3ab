/*
 * Maps the JSON keys of a catalog snapshot onto its records and reads a document into them. Each
 * record has one specification listing its fields; their order matters, because a record may also
 * be written as an array in that order. The specialisations have to stand before the parse
 * function, whose reading would otherwise instantiate the primary template.
 */
#include "catalog/catalog_snapshot.h"

#include "vjson/record.h"

using quorvel::AggregateFunctionSnapshot;
using quorvel::CatalogSnapshot;
using quorvel::CatalogTableInfo;

template <>
struct vjson::RecordSpecOf<CatalogTableInfo> {
    static constexpr auto spec = vjson::record<CatalogTableInfo>(
        "CatalogTableInfo",
        vjson::field<&CatalogTableInfo::columns>("columns", Presence::Required),
        vjson::field<&CatalogTableInfo::types>("types", Presence::Defaulted),
        vjson::field<&CatalogTableInfo::row_count>("row_count", Presence::Defaulted));
};

// Classification and source are taken as optional text, so an unfamiliar word is not judged at
// this point.
template <>
struct vjson::RecordSpecOf<AggregateFunctionSnapshot> {
    static constexpr auto spec = vjson::record<AggregateFunctionSnapshot>(
        "AggregateFunctionSnapshot",
        vjson::field<&AggregateFunctionSnapshot::name>("name", Presence::Required),
        vjson::field<&AggregateFunctionSnapshot::schema>("schema", Presence::Defaulted),
        vjson::field<&AggregateFunctionSnapshot::aliases>("aliases", Presence::Defaulted),
        vjson::field<&AggregateFunctionSnapshot::classification>("classification", Presence::Defaulted),
        vjson::field<&AggregateFunctionSnapshot::source>("source", Presence::Defaulted));
};

template <>
struct vjson::RecordSpecOf<CatalogSnapshot> {
    // No key is required, so an empty object reads as a snapshot without tables.
    static constexpr auto spec = vjson::record<CatalogSnapshot>(
        "CatalogSnapshot",
        vjson::field<&CatalogSnapshot::dialect>("dialect", Presence::Defaulted),
        vjson::field<&CatalogSnapshot::default_schema>("default_schema", Presence::Defaulted),
        vjson::field<&CatalogSnapshot::search_path>("search_path", Presence::Defaulted),
        vjson::field<&CatalogSnapshot::tables>("tables", Presence::Defaulted),
        vjson::field<&CatalogSnapshot::unique_columns>("unique_columns", Presence::Defaulted),
        vjson::field<&CatalogSnapshot::aggregate_functions>("aggregate_functions", Presence::Defaulted));
};

namespace quorvel {

Result<CatalogSnapshot, vjson::Error> parse_catalog_snapshot_json(std::string_view text) {
    CatalogSnapshot snapshot;
    // A returned error means failure; the snapshot, perhaps partly filled, is then dropped and
    // only the error goes out.
    if (auto err = vjson::read_document(text, snapshot)) return make_err(std::move(*err));
    return snapshot;
}

}  // namespace quorvel
