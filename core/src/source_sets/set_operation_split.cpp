#include "source_sets/set_operation_split.h"

#include <variant>

#include "base/internal_failure.h"
#include "registry/policy_spans.h"
#include "source_sets/scope_split.h"
#include "registry/split.h"
#include "rewriter/predicates/columns.h"
#include "vsql/tree.h"

namespace quorvel {

namespace {

bool all_read_by(const NameKeySet& named, const RelationNameSet& side) {
    for (const NameKey& source : named)
        if (!policy_table_in(side, source.view())) return false;
    return true;
}

// The record of one side, or nothing when the side gets no conjunct or reads
// none of the sources.
std::optional<PolicyRecord> build_side_policy_record(const PolicyRecord& record, std::vector<vsql::ExprPtr> conjuncts,
                                                     const RelationNameSet& side) {
    if (conjuncts.empty()) return std::nullopt;
    std::vector<std::string> sources = side_sources(record, side);
    if (sources.empty()) return std::nullopt;
    vsql::ExprPtr first = std::move(conjuncts.front());
    conjuncts.erase(conjuncts.begin());
    return part_branch_policy(record, std::move(sources), fold_conjuncts(std::move(first), std::move(conjuncts)),
                              std::nullopt)
        .record;
}

// A side record as a branch policy: its printed text parsed again.
BranchPolicy side_branch_policy(PolicyRecord record, std::uint64_t host_id) {
    vsql::ExprPtr constraint = policy_constraint_copy(record, nullptr);
    if (!constraint) internal_failure("split set-operation policy constraint must parse");
    return BranchPolicy{std::move(record), std::move(constraint), host_id, true};
}

}  // namespace

std::vector<std::string> side_sources(const PolicyRecord& record, const RelationNameSet& relations) {
    std::vector<std::string> out;
    for (const std::string& source : record.sources)
        if (policy_table_in(relations, normalized_identifier_key(source).view())) out.push_back(source);
    return out;
}

std::optional<SideRecords> split_set_operation_branch(const PolicyRecord& record, const vsql::Expr* parsed,
                                                      const RelationNameSet& left, const RelationNameSet& right) {
    if (!policy_may_split(record)) return std::nullopt;
    const RelationNameSet sources = normalized_name_set(record.sources);
    vsql::ExprPtr constraint = policy_constraint_copy(record, parsed);
    if (!constraint) return std::nullopt;
    // A column qualified by a source alias belongs to the side of the source
    // the alias names: each side's record keeps only its own aliases.
    constraint = expand_qualifier_aliases(std::move(constraint), record.source_aliases);
    std::vector<vsql::ExprPtr> left_parts;
    std::vector<vsql::ExprPtr> right_parts;
    for (vsql::ExprPtr& conjunct : flatten_conjuncts(std::move(constraint))) {
        NameKeySet named;
        expr_table_references(*conjunct, sources, named);
        const bool to_left = all_read_by(named, left);
        const bool to_right = all_read_by(named, right);
        if (to_left && to_right) {
            left_parts.push_back(vsql::clone(*conjunct));
            right_parts.push_back(std::move(conjunct));
        } else if (to_left) {
            left_parts.push_back(std::move(conjunct));
        } else if (to_right) {
            right_parts.push_back(std::move(conjunct));
        } else {
            return std::nullopt;
        }
    }
    return SideRecords{build_side_policy_record(record, std::move(left_parts), left),
                       build_side_policy_record(record, std::move(right_parts), right)};
}

std::optional<SideBranchPolicies> split_by_source_sets(const PolicyRegistry& registry, const vsql::QueryBody& left,
                                                       const vsql::QueryBody& right) {
    const RelationNameSet l = set_expr_relation_names(left);
    const RelationNameSet r = set_expr_relation_names(right);
    RelationNameSet both = l;
    both.insert(r.begin(), r.end());
    SideBranchPolicies sides;
    for (auto& [id, record] : branch_candidate_policies(registry, both, std::nullopt)) {
        const CompiledPolicy* policy = active_host_policy(registry, id);
        // A spanning policy is always divided between the sides, even when its
        // constraint names the sources of one side only: held whole by both,
        // it would apply on neither, since neither reads all its sources.
        const bool split = policy != nullptr && policy_sources_span_branches(record, l, r);
        if (!split) {
            BranchPolicy whole = make_branch_policy(registry, id, std::move(record));
            sides.left.push_back(clone_branch_policy(whole));
            sides.right.push_back(std::move(whole));
            continue;
        }
        auto records = split_set_operation_branch(record, policy->parsed_constraint.get(), l, r);
        if (!records) return std::nullopt;
        if (records->left) sides.left.push_back(side_branch_policy(std::move(*records->left), id));
        if (records->right) sides.right.push_back(side_branch_policy(std::move(*records->right), id));
    }
    return sides;
}

}  // namespace quorvel
