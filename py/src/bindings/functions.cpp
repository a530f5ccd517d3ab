// The module functions: stateless checks and normalisations of policy
// material, each a thin binding over a core service.
#include "bindings/errors.h"
#include "bindings/module_init.h"
#include "policy/policy.h"
#include "policy/policy_json.h"
#include "policy/policy_lists.h"
#include "policy/policy_text.h"
#include "catalog/policy_validation.h"
#include "vjson/writer.h"
#include "vpy/convert.h"

namespace quorvel::bindings {

namespace {

// A core result to Python: the value converted, or the policy-text error
// raised as ValueError.
template <class T, class Convert>
vpy::Ref value_or_raise(Result<T, PolicyParseError> result, Convert convert) {
    // raise_policy_parse_error does not return, so the next line can rely on a value being
    // present. `convert` sees the value inside the by-value parameter, which lives until the
    // function returns; it must therefore build an independent Python object and keep no reference
    // to its input.
    if (!result) raise_policy_parse_error(result.error());
    return convert(result.value());
}

// These two wrappers give the normalisers below a plain function to pass as `convert`: name lists
// become a Python list, name maps a Python dict.
vpy::Ref names_to_py(const std::vector<std::string>& names) { return vpy::text_list(names); }
vpy::Ref name_map_to_py(const NameMap& map) { return vpy::text_dict(map); }

constexpr vpy::Param kPolicyTextParam[] = {{"policy_text"}};
// Text goes to a policy record and from there to indented JSON. The two steps fail separately:
// text that does not parse raises the policy-text error, while a record the writer cannot express
// raises ValueError with the writer's own message.
vpy::Ref parse_policy_to_json(PyObject*, const vpy::Args& args) {
    auto record = parse_policy_text(args.text(0));
    if (!record) raise_policy_parse_error(record.error());
    vjson::Writer writer(vjson::Writer::Layout::Pretty);
    serialize_policy_record(record.value(), writer);
    // Checked once after the whole record is written, and before text() is read, so a failed
    // document is never returned.
    if (!writer.ok()) vpy::raise_value_error(writer.error());
    return vpy::str(writer.text());
}
constexpr vpy::Function kParsePolicyToJson{"parse_policy_to_json", kPolicyTextParam, &parse_policy_to_json};

// The catalog-free syntax check of a constraint; `label` must be a str but
// changes nothing.
constexpr vpy::Param kConstraintParams[] = {{"sql"}, {"label"}};
vpy::Ref validate_constraint_expression(PyObject*, const vpy::Args& args) {
    const std::string_view sql = args.text(0);
    // The call stays for its conversion alone; without it a label of the wrong type would be
    // accepted silently.
    static_cast<void>(args.text(1));
    auto checked = validate_constraint_syntax(sql);
    // Unlike the other functions here, this one reports a core rewrite error, so Python sees
    // QuorvelRewriteError with its `kind` attribute. As that type derives from ValueError, callers
    // catching ValueError still see it.
    if (!checked) raise_rewrite_error(std::move(checked).error());
    return vpy::none();
}
constexpr vpy::Function kValidateConstraintExpression{"validate_constraint_expression_py", kConstraintParams,
                                                      &validate_constraint_expression};

constexpr vpy::Param kSourcesParam[] = {{"sources"}};
// The list is converted to text first, then normalised, then converted back, so an element of the
// wrong type is refused before the core looks at any entry.
vpy::Ref normalize_sources(PyObject*, const vpy::Args& args) {
    return value_or_raise(normalize_policy_sources_list(args.text_list(0)), names_to_py);
}
constexpr vpy::Function kNormalizeSources{"normalize_policy_sources_py", kSourcesParam, &normalize_sources};

// Takes the same `sources` argument as normalize_sources but returns a dict, because the core
// yields a name map here and not a list.
vpy::Ref normalize_source_aliases(PyObject*, const vpy::Args& args) {
    return value_or_raise(normalize_policy_source_aliases_list(args.text_list(0)), name_map_to_py);
}
constexpr vpy::Function kNormalizeSourceAliases{"normalize_policy_source_aliases_py", kSourcesParam,
                                                &normalize_source_aliases};

constexpr vpy::Param kDimensionsParam[] = {{"dimensions"}};
vpy::Ref normalize_dimensions(PyObject*, const vpy::Args& args) {
    return value_or_raise(normalize_policy_dimensions_list(args.text_list(0)), names_to_py);
}
constexpr vpy::Function kNormalizeDimensions{"normalize_policy_dimensions_py", kDimensionsParam,
                                             &normalize_dimensions};

// The three dimension functions share one parameter table and differ in the core call and the
// result: a list for the names, a dict for the aliases and for the queries.
vpy::Ref normalize_dimension_aliases(PyObject*, const vpy::Args& args) {
    return value_or_raise(normalize_policy_dimension_aliases_list(args.text_list(0)), name_map_to_py);
}
constexpr vpy::Function kNormalizeDimensionAliases{"normalize_policy_dimension_aliases_py", kDimensionsParam,
                                                   &normalize_dimension_aliases};

vpy::Ref normalize_dimension_queries(PyObject*, const vpy::Args& args) {
    return value_or_raise(normalize_policy_dimension_queries_list(args.text_list(0)), name_map_to_py);
}
constexpr vpy::Function kNormalizeDimensionQueries{"normalize_policy_dimension_queries_py", kDimensionsParam,
                                                   &normalize_dimension_queries};

// An ON FAIL action given in its JSON form or, failing that, as ON FAIL text,
// to its canonical text.
constexpr vpy::Param kValueParam[] = {{"value"}};
vpy::Ref resolution_to_python(PyObject*, const vpy::Args& args) {
    const std::string_view value = args.text(0);
    // A failed JSON attempt is dropped without a trace and the same text goes to the ON FAIL
    // parser. Malformed JSON is therefore reported with the text parser's error, not with a JSON
    // one. Both routes end in resolution_text, so the same action gives the same output whichever
    // form it came in.
    if (auto from_json = parse_resolution_json(value)) return vpy::str(resolution_text(from_json.value()));
    return value_or_raise(parse_resolution(value),
                          [](const Resolution& resolution) { return vpy::str(resolution_text(resolution)); });
}
constexpr vpy::Function kResolutionToPython{"resolution_to_python_py", kValueParam, &resolution_to_python};

}  // namespace

// Each descriptor is a template argument, which is why they are constexpr objects at namespace
// scope. The order of the calls is the published order, so a new function needs both its
// descriptor above and a line here.
void add_module_functions(vpy::ModuleBuilder& module) {
    module.add_function<kParsePolicyToJson>();
    module.add_function<kValidateConstraintExpression>();
    module.add_function<kNormalizeSources>();
    module.add_function<kNormalizeSourceAliases>();
    module.add_function<kNormalizeDimensions>();
    module.add_function<kNormalizeDimensionAliases>();
    module.add_function<kNormalizeDimensionQueries>();
    module.add_function<kResolutionToPython>();
}

}  // namespace quorvel::bindings
