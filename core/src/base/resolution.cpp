/*
 * Tells whether an action is a kill and renders it as ON FAIL text or debug text, each time from
 * the tag and, for the kinds that carry one, the function name.
 */
#include "base/resolution.h"

#include "base/internal_failure.h"
#include "base/text_util.h"

namespace quorvel {

bool kills(const Resolution& resolution) {
    // The name counts only under the Udf tag: a RelationUdf with the same function name is not a
    // kill.
    return resolution.tag() == Resolution::Tag::Kill ||
           (resolution.tag() == Resolution::Tag::Udf && ascii_iequals(resolution.function(), "quorvel_kill"));
}

std::string resolution_text(const Resolution& resolution) {
    switch (resolution.tag()) {
        case Resolution::Tag::Remove: return "REMOVE";
        case Resolution::Tag::Kill: return "KILL";
        case Resolution::Tag::Udf: return "UDF " + resolution.function();
        case Resolution::Tag::RelationUdf: return "RELATION UDF " + resolution.function();
        case Resolution::Tag::Ui: return "UI";
    }
    // Only a tag outside the enum gets here; it ends in an InternalFailure instead of an undefined
    // return.
    internal_failure("resolution without a variant");
}

std::string resolution_debug(const Resolution& resolution) {
    switch (resolution.tag()) {
        case Resolution::Tag::Remove: return "Remove";
        case Resolution::Tag::Kill: return "Kill";
        case Resolution::Tag::Udf: return "Udf(" + debug_quoted(resolution.function()) + ")";
        case Resolution::Tag::RelationUdf: return "RelationUdf(" + debug_quoted(resolution.function()) + ")";
        case Resolution::Tag::Ui: return "Ui";
    }
    internal_failure("resolution without a variant");
}

}  // namespace quorvel
