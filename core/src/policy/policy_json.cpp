#include "policy/policy_json.h"

#include "base/internal_failure.h"

#include <array>
#include <string>

#include "vjson/messages.h"
#include "vjson/reader.h"
#include "vjson/record.h"

using quorvel::PolicySpec;

template <>
struct vjson::RecordSpecOf<PolicySpec> {
    static constexpr auto spec = vjson::record<PolicySpec>(
        "PolicySpec",
        vjson::field<PolicySpec, &PolicySpec::sources>("sources", Presence::Required),
        vjson::field<PolicySpec, &PolicySpec::required_sources>("required_sources", Presence::Defaulted),
        vjson::field<PolicySpec, &PolicySpec::dimension_tables>("dimensions", Presence::Defaulted),
        vjson::field<PolicySpec, &PolicySpec::dimension_aliases>("dimension_aliases", Presence::Defaulted),
        vjson::field<PolicySpec, &PolicySpec::dimension_queries>("dimension_queries", Presence::Defaulted),
        vjson::field<PolicySpec, &PolicySpec::sink>("sink", Presence::Optional),
        vjson::field<PolicySpec, &PolicySpec::sink_alias>("sink_alias", Presence::Optional),
        vjson::field<PolicySpec, &PolicySpec::source_aliases>("source_aliases", Presence::Defaulted),
        vjson::field<PolicySpec, &PolicySpec::constraint>("constraint", Presence::Required),
        vjson::field<PolicySpec, &PolicySpec::on_fail>("on_fail", Presence::Required),
        vjson::field<PolicySpec, &PolicySpec::description>("description", Presence::Optional));
};

namespace quorvel {

namespace {

struct VariantName {
    std::string_view name;
    Resolution::Tag tag;
};

// The variants of Resolution in declaration order, as the JSON form names them.
constexpr std::array<VariantName, 5> kVariants = {{
    {"Remove", Resolution::Tag::Remove},
    {"Kill", Resolution::Tag::Kill},
    {"Udf", Resolution::Tag::Udf},
    {"RelationUdf", Resolution::Tag::RelationUdf},
    {"Ui", Resolution::Tag::Ui},
}};
constexpr bool variants_in_tag_order() {
    for (std::size_t i = 0; i < kVariants.size(); ++i)
        if (static_cast<std::size_t>(kVariants[i].tag) != i) return false;
    return true;
}
static_assert(variants_in_tag_order(), "kVariants is indexed by Resolution::Tag");
constexpr std::string_view kVariantList = "`Remove`, `Kill`, `Udf`, `RelationUdf`, `Ui`";

const VariantName* find_variant(std::string_view name) {
    for (const auto& v : kVariants)
        if (v.name == name) return &v;
    return nullptr;
}

bool has_name(Resolution::Tag tag) { return tag == Resolution::Tag::Udf || tag == Resolution::Tag::RelationUdf; }

// Every kind is named here: a kind added to Resolution fails to compile until
// it is read and written.
Resolution unit_resolution(Resolution::Tag tag) {
    switch (tag) {
        case Resolution::Tag::Remove: return Resolution::remove();
        case Resolution::Tag::Kill: return Resolution::kill();
        case Resolution::Tag::Ui: return Resolution::ui();
        case Resolution::Tag::Udf:
        case Resolution::Tag::RelationUdf: break;
    }
    internal_failure("ON FAIL action with a function read as one without");
}

std::string_view variant_name(Resolution::Tag tag) {
    switch (tag) {
        case Resolution::Tag::Remove:
        case Resolution::Tag::Kill:
        case Resolution::Tag::Udf:
        case Resolution::Tag::RelationUdf:
        case Resolution::Tag::Ui: return kVariants[static_cast<std::size_t>(tag)].name;
    }
    internal_failure("ON FAIL action out of range");
}

bool read_resolution(vjson::Reader& r, Resolution& out) {
    namespace msg = vjson::msg;
    const int c = r.peek();
    if (c == '"') {
        std::string name;
        if (!r.read_string(name, msg::kExpectString)) return false;
        const VariantName* v = find_variant(name);
        if (!v) return r.fail(msg::unknown_variant(name, kVariantList));
        if (has_name(v->tag)) return r.fail(msg::invalid_type(msg::kFoundUnitVariant, msg::kExpectNewtypeVariant));
        out = unit_resolution(v->tag);
        return true;
    }
    if (c != '{') return r.fail_invalid_type(msg::expect_enum("Resolution"));

    if (!r.enter_object()) return false;
    std::string key;
    bool first = true;
    bool has = false;
    if (!r.next_key(&key, first, has)) return false;
    if (!has) return r.fail_at_peek(std::string(msg::kExpectedValue));
    const VariantName* v = find_variant(key);
    if (!v) return r.fail(msg::unknown_variant(key, kVariantList));
    if (!r.read_colon()) return false;
    if (has_name(v->tag)) {
        std::string function;
        if (!r.read_string(function, msg::kExpectString)) return false;
        out = v->tag == Resolution::Tag::Udf ? Resolution::udf(std::move(function))
                                             : Resolution::relation_udf(std::move(function));
    } else {
        if (!r.read_null(msg::kExpectUnit)) return false;
        out = unit_resolution(v->tag);
    }
    // Exactly one member.
    const int end = r.peek();
    if (end == vjson::Reader::kEnd) return r.fail_at_peek(std::string(msg::kEofWhileParsingObject));
    if (end != '}') return r.fail_at_peek(std::string(msg::kExpectedObjectEnd));
    return r.end_object();
}

void write_name_map(const NameMap& map, vjson::Writer& w) {
    w.begin_object();
    for (const auto& [name, value] : map) {
        w.key(name);
        w.string(value);
    }
    w.end_object();
}

}  // namespace

Result<std::vector<PolicySpec>, vjson::Error> parse_policy_specs_json(std::string_view text) {
    std::vector<PolicySpec> specs;
    if (auto err = vjson::read_document(text, specs)) return make_err(std::move(*err));
    return specs;
}

void write_resolution_json(const Resolution& resolution, vjson::Writer& w) {
    const std::string_view name = variant_name(resolution.tag());
    if (!resolution.has_function()) {
        w.string(name);
        return;
    }
    w.begin_object();
    w.key(name);
    w.string(resolution.function());
    w.end_object();
}

void serialize_policy_record(const PolicyRecord& record, vjson::Writer& w) {
    w.begin_object();
    w.key("Pgn");
    w.begin_object();
    w.key("sources");
    w.string_array(record.sources);
    w.key("required_sources");
    w.string_array(record.required_sources);
    w.key("dimension_tables");
    w.string_array(record.dimension_tables);
    w.key("dimension_aliases");
    write_name_map(record.dimension_aliases, w);
    w.key("dimension_queries");
    write_name_map(record.dimension_queries, w);
    w.key("sink");
    w.optional_string(record.sink);
    w.key("sink_alias");
    w.optional_string(record.sink_alias);
    w.key("source_aliases");
    write_name_map(record.source_aliases, w);
    w.key("constraint");
    w.string(record.constraint);
    w.key("on_fail");
    write_resolution_json(record.on_fail, w);
    w.key("description");
    w.optional_string(record.description);
    w.end_object();
    w.end_object();
}

Result<Resolution, vjson::Error> parse_resolution_json(std::string_view text) {
    Resolution resolution = Resolution::remove();
    if (auto err = vjson::read_document_with(text, [&](vjson::Reader& r) { return read_resolution(r, resolution); }))
        return make_err(std::move(*err));
    return resolution;
}

}  // namespace quorvel
