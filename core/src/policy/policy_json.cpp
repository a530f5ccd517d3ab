/*
 * Maps policies and ON FAIL actions between JSON and their C++ records. A policy list is read
 * through a table of fields, which leaves on_fail as plain text; a Resolution goes through
 * read_resolution, since its JSON shape depends on the variant. Both directions take the variant
 * names from kOnFailKinds, so read_resolution accepts what write_resolution_json writes. The
 * writing functions emit members in call order, and a key call must be followed by the call for
 * its value.
 */
#include "policy/policy_json.h"

#include <string>

#include "vjson/messages.h"
#include "vjson/reader.h"
#include "vjson/record.h"

using quorvel::PolicySpec;

// Stands ahead of parse_policy_specs_json, as a template specialisation must be declared before
// the use that would instantiate it.
template <>
struct vjson::RecordSpecOf<PolicySpec> {
    // The order of the fields is part of the format: a policy given as an array is matched to them
    // by position, so a field added in the middle would shift the ones after it.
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

// The variant names of the ON FAIL list, as the JSON reader's messages list
// them: "`Remove`, `Kill`, `Udf`, `RelationUdf`, `Ui`".
const std::string& variant_list() {
    // Built on the first call and kept until the program ends, so the returned reference stays
    // valid.
    static const std::string list = [] {
        std::string out;
        for (const OnFailKind& kind : kOnFailKinds) {
            if (!out.empty()) out += ", ";
            out += "`" + std::string(kind.variant) + "`";
        }
        return out;
    }();
    return list;
}

// Letter case must match, unlike the keywords of ON FAIL text: "Remove" is found and "remove"
// gives null.
const OnFailKind* find_variant(std::string_view name) {
    for (const OnFailKind& kind : kOnFailKinds)
        if (kind.variant == name) return &kind;
    return nullptr;
}

// When this returns false `out` may already have been set, if only the end of the object was
// wrong, so the caller must drop it.
bool read_resolution(vjson::Reader& r, Resolution& out) {
    namespace msg = vjson::msg;
    const int c = r.peek();
    if (c == '"') {
        std::string name;
        if (!r.read_string(name, msg::kExpectString)) return false;
        const OnFailKind* v = find_variant(name);
        if (!v) return r.fail(msg::unknown_variant(name, variant_list()));
        // A bare string has no room for a function name, so "Udf" alone is refused while "Kill" is
        // complete.
        if (v->named) return r.fail(msg::invalid_type(msg::kFoundUnitVariant, msg::kExpectNewtypeVariant));
        out = Resolution::of(v->tag, {});
        return true;
    }
    if (c != '{') return r.fail_invalid_type(msg::expect_enum("Resolution"));

    if (!r.enter_object()) return false;
    std::string key;
    bool first = true;
    bool has = false;
    if (!r.next_key(&key, first, has)) return false;
    if (!has) return r.fail_at_peek(std::string(msg::kExpectedValue));
    const OnFailKind* v = find_variant(key);
    if (!v) return r.fail(msg::unknown_variant(key, variant_list()));
    if (!r.read_colon()) return false;
    // The variant decides the type of the value: {"Udf": "f"} needs a string and {"Kill": null}
    // needs null.
    if (v->named) {
        std::string function;
        if (!r.read_string(function, msg::kExpectString)) return false;
        out = Resolution::of(v->tag, std::move(function));
    } else {
        if (!r.read_null(msg::kExpectUnit)) return false;
        out = Resolution::of(v->tag, {});
    }
    // Exactly one member.
    const int end = r.peek();
    // A second member is refused here: in {"Kill": null, "Ui": null} the comma is met where the
    // brace is expected. Text that simply stops gets its own message.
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
    const std::string_view name = on_fail_kind(resolution.tag()).variant;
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
    // A policy list is read with this field under "dimensions", so the written form does not use
    // the same key as the input.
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
    // A starting value only; both accepting paths of read_resolution replace it.
    Resolution resolution = Resolution::remove();
    if (auto err = vjson::read_document_with(text, [&](vjson::Reader& r) { return read_resolution(r, resolution); }))
        return make_err(std::move(*err));
    return resolution;
}

}  // namespace quorvel
