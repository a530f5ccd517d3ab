#include "base/on_fail.h"

#include "base/internal_failure.h"
#include "base/text_util.h"

namespace quorvel {

bool filters_rows(const Resolution& resolution) {
    switch (resolution.tag()) {
        case Resolution::Tag::Remove: return true;
        case Resolution::Tag::Kill:
        case Resolution::Tag::Udf:
        case Resolution::Tag::RelationUdf:
        case Resolution::Tag::Ui: return false;
    }
    internal_failure("resolution without a variant");
}

bool kills(const Resolution& resolution) {
    switch (resolution.tag()) {
        case Resolution::Tag::Kill: return true;
        case Resolution::Tag::Udf: return ascii_iequals(resolution.function(), "quorvel_kill");
        case Resolution::Tag::Remove:
        case Resolution::Tag::RelationUdf:
        case Resolution::Tag::Ui: return false;
    }
    internal_failure("resolution without a variant");
}

std::string resolution_text(const Resolution& resolution) {
    switch (resolution.tag()) {
        case Resolution::Tag::Remove: return "REMOVE";
        case Resolution::Tag::Kill: return "KILL";
        case Resolution::Tag::Udf: return "UDF " + resolution.function();
        case Resolution::Tag::RelationUdf: return "RELATION UDF " + resolution.function();
        case Resolution::Tag::Ui: return "UI";
    }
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
