// Placeholder bodies; replaced file by file.
#include "registry/coverage.h"
#include "registry/deletion.h"
#include "registry/name_parts.h"
#include "registry/policy_index.h"
#include "registry/policy_registry.h"
#include "registry/registration.h"
#include "registry/source_set_index.h"
#include "source_sets/dimensions.h"
#include "source_sets/split.h"
#include "base/internal_failure.h"

namespace quorvel {

namespace {
// Being noreturn lets the bodies below omit a return statement whatever their result type.
// internal_failure must therefore not come back, as returning from here would be undefined
// behaviour. The message is the same for every caller and does not tell which function was
// reached.
[[noreturn]] void todo() { internal_failure("policy store not built yet"); }
}  // namespace

// Returns a value where its neighbours fail: the operator is noexcept, so an exception leaving it
// would end the program. A constant still satisfies the hash contract, since equal lists hash
// equally, but all keys share one bucket: a find among 100 lists may compare all 100.
std::size_t NameListHash::operator()(const std::vector<NameKey>&) const noexcept { return 0; }
// Parameter types must match the header exactly. A different one would define another overload and
// leave the declared function without a body at link time. A program may also hold only one
// definition of each signature, so a body here and its replacement cannot be linked together.
void source_set_insert(SourceSetIndex&, const std::vector<NameKey>&, std::uint64_t) { todo(); }
std::vector<const PolicyIdSet*> source_set_lookup(const SourceSetIndex&, const NameKeySet&, bool) { todo(); }
const PolicyIdSet* source_set_of(const SourceSetIndex&, const std::vector<NameKey>&) { todo(); }

SourceConstraints clone_source_constraints(const SourceConstraints&) { todo(); }
std::vector<NameKey> split_policy_sources(const vsql::Expr&, const std::vector<NameKey>&) { todo(); }
std::optional<SourceConstraints> split_policy_constraint(const vsql::Expr&, const std::vector<NameKey>&) { todo(); }
// The tree is passed by value, so the caller has already given it up when the failure is raised.
std::vector<vsql::ExprPtr> flatten_conjuncts(vsql::ExprPtr) { todo(); }
void expr_table_references(const vsql::Expr&, const NameKeySet&, NameKeySet&) { todo(); }
vsql::ExprPtr fold_conjuncts(vsql::ExprPtr, std::vector<vsql::ExprPtr>) { todo(); }
// Does not use the string alternative, which a caller would take for the error text of a
// constraint that failed to parse.
std::variant<vsql::ExprPtr, std::string> parse_policy_constraint(std::string_view) { todo(); }

DimensionLinks clone_dimension_links(const DimensionLinks&) { todo(); }
std::optional<DimensionLinks> compile_policy_dimensions(const vsql::Expr&, const std::vector<std::string>&,
                                                        const NameMap&, const NameMap&, const NameKeySet&) { todo(); }
void collect_dimension_links(const vsql::Expr&, const NameKeySet&, const NameKeySet&, DimensionLinks&) { todo(); }
bool dimension_join_links(std::string_view, const std::vector<std::string>&, const NameMap&) { todo(); }
std::vector<vsql::Ident> identifier_parts_of_name(std::string_view) { todo(); }

PolicyRegistry new_policy_registry() { return PolicyRegistry{}; }
SharedName intern_table_name(PolicyRegistry&, std::string_view) { todo(); }
SharedName intern_column_name(PolicyRegistry&, std::string_view) { todo(); }
SharedName lookup_interned_name(NameKeyMap<SharedName>&, std::string_view) { todo(); }
CompiledPolicy build_compiled_policy(PolicyRegistry&, std::uint64_t, PolicyRecord, std::optional<CompiledConstraint>) { todo(); }
CompiledPolicy compile_policy(PolicyRegistry&, std::uint64_t, PolicyRecord, vsql::ExprPtr) { todo(); }
void index_policy(PolicyRegistry&, const CompiledPolicy&) { todo(); }
Result<vsql::ExprPtr> policy_constraint_for_id(const PolicyRegistry&, std::uint64_t, std::string_view, RewriteStatsSlot*) { todo(); }
// A plain false would pass for a real answer, namely that the names do not match; failing keeps
// the two apart.
bool policy_table_matches(std::string_view, std::string_view) { todo(); }
bool policy_table_in(const NameKeySet&, std::string_view) { todo(); }
NameKeySet matching_policy_names(const PolicyRegistry&, const NameKeySet&) { todo(); }
std::vector<const PolicyIdSet*> lookup_candidate_policy_sets(const PolicyRegistry&, const NameKeySet&, const std::optional<NameKey>&, bool) { todo(); }
// Fails for an empty set of tables too, so a caller with nothing to look up must not count on an
// empty result.
std::vector<std::uint64_t> candidate_policies_for_tables(const PolicyRegistry&, const NameKeySet&) { todo(); }
std::vector<std::pair<std::uint64_t, PolicyRecord>> branch_candidate_policies(const PolicyRegistry&, const NameKeySet&, const std::optional<NameKey>&) { todo(); }
std::vector<std::uint64_t> policies_for_flagged_source(const PolicyRegistry&, const NameKey&) { todo(); }

Coverage policy_sources_covered(const CompiledPolicy&, const NameKeySet&, const std::optional<NameKey>&, bool) { todo(); }
std::vector<const PolicyIdSet*> applicable_policy_ids_for_tables(const PolicyRegistry&, const NameKeySet&) { todo(); }
bool policies_for_table_sets(const PolicyRegistry&, const NameKeySet&, const NameKeySet&) { todo(); }

bool delete_registered_policy(PolicyRegistry&, const DeleteRequest&) { todo(); }
std::vector<std::uint64_t> find_policies_to_delete(const PolicyRegistry&, const std::optional<std::vector<std::string>>&, const std::optional<NameKey>&) { todo(); }
std::optional<std::uint64_t> match_policy_to_delete(const std::vector<std::uint64_t>&, const PolicyRegistry&, const DeleteRequest&) { todo(); }
bool deactivate_policy(PolicyRegistry&, std::uint64_t) { todo(); }

// The failure does not travel through the Result: a caller that tests it for an error never gets
// that far.
Result<std::uint64_t> register_policy_spec(RegistrationTarget, PolicyRecord) { todo(); }
// The registry is not touched before the failure, so no id is used up.
std::uint64_t register_policy_spec_unchecked(PolicyRegistry&, const AggregateRegistry&, PolicyRecord) { todo(); }
std::uint64_t register_compiled_policy(PolicyRegistry&, PolicyRecord, std::optional<CompiledConstraint>) { todo(); }
// Fails even on a registry that holds no policies, where an empty list might be expected.
std::vector<PolicyRecord> registered_policy_specs(const PolicyRegistry&) { todo(); }

}  // namespace quorvel
