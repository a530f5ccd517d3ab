// The module functions: stateless checks and normalisations of policy
// material, each a thin binding over a core service.
#include "bindings/errors.h"
#include "bindings/module_init.h"
#include "policy.h"
#include "policy_json.h"
#include "vpy/convert.h"

namespace quorvel::bindings {

namespace {

// A core result to Python: the value converted, or the policy-text error
// raised as ValueError.
template <class T, class Convert>
vpy::Ref value_or_raise(Result<T, PolicyParseError> result, Convert convert) {
    if (!result) raise_policy_parse_error(result.error());
    return convert(result.value());
}

// An ON FAIL action given in its JSON form or, failing that, as ON FAIL text,
// to its canonical text.
constexpr vpy::Param kValueParam[] = {{"value"}};
vpy::Ref resolution_to_python(PyObject*, const vpy::Args& args) {
    const std::string_view value = args.text(0);
    if (auto from_json = parse_resolution_json(value)) return vpy::str(resolution_text(from_json.value()));
    return value_or_raise(parse_resolution(value),
                          [](const Resolution& resolution) { return vpy::str(resolution_text(resolution)); });
}
constexpr vpy::Function kResolutionToPython{"resolution_to_python_py", kValueParam, &resolution_to_python};

}  // namespace

void add_module_functions(vpy::ModuleBuilder& module) {
    module.add_function<kResolutionToPython>();
}

}  // namespace quorvel::bindings
