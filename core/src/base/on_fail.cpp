/*
 * Answers what a policy's ON FAIL action does to a query and renders the action as text. Each
 * trait switches on the tag, and where the answer for a UDF depends on its function, it asks
 * names_the_kill, so a UDF naming the kill gets the same answers as KILL. Whether a kind carries a
 * name, and how it is spelled, comes from the kind list through on_fail_kind. Nothing here keeps
 * state, so the calls need no order.
 */
#include "base/on_fail.h"

#include "base/internal_failure.h"
#include "base/text_util.h"

namespace quorvel {

namespace {

using Tag = Resolution::Tag;

// The names a UDF policy may give the kill: the README's "UDF kill" and the
// kill function itself, in any letter case.
bool names_the_kill(std::string_view function) {
    // The whole name has to match: "Kill" and "QUORVEL_KILL" do, "kill_row" does not.
    return ascii_iequals(function, "kill") || ascii_iequals(function, kill_function_name);
}

// Reached only with a tag outside the enum, since the switches return for each listed kind.
// Throwing here keeps control from running off the end of a function that must return a value.
[[noreturn]] void without_kind() { internal_failure("resolution without a variant"); }

}  // namespace

Resolution Resolution::of(Tag tag, std::string function) {
    // Dropping the name of a bare kind keeps the defaulted equality meaningful: of(Tag::Kill, "f")
    // equals kill().
    return Resolution(tag, on_fail_kind(tag).named ? std::move(function) : std::string());
}

bool Resolution::has_function() const { return on_fail_kind(tag_).named; }

bool filters_rows(const Resolution& resolution) {
    switch (resolution.tag()) {
        case Tag::Remove: return true;
        case Tag::Kill:
        case Tag::Udf:
        case Tag::RelationUdf:
        case Tag::Ui: return false;
    }
    without_kind();
}

bool kills(const Resolution& resolution) {
    switch (resolution.tag()) {
        case Tag::Kill: return true;
        case Tag::Udf: return names_the_kill(resolution.function());
        case Tag::Remove:
        case Tag::RelationUdf:
        case Tag::Ui: return false;
    }
    without_kind();
}

bool repairs_rows(const Resolution& resolution) {
    switch (resolution.tag()) {
        // The exact opposite of the Udf case in kills: "mask" repairs rows, "KILL" does not.
        case Tag::Udf: return !names_the_kill(resolution.function());
        case Tag::Remove:
        case Tag::Kill:
        case Tag::RelationUdf:
        case Tag::Ui: return false;
    }
    without_kind();
}

bool wraps_select(const Resolution& resolution) {
    switch (resolution.tag()) {
        case Tag::Kill:
        // The name needs no check, because a UDF wraps the SELECT whether it kills or repairs.
        case Tag::Udf: return true;
        case Tag::Remove:
        case Tag::RelationUdf:
        case Tag::Ui: return false;
    }
    without_kind();
}

bool judges_relation(const Resolution& resolution) {
    switch (resolution.tag()) {
        case Tag::RelationUdf: return true;
        case Tag::Remove:
        case Tag::Kill:
        case Tag::Udf:
        case Tag::Ui: return false;
    }
    without_kind();
}

bool asks_user(const Resolution& resolution) {
    switch (resolution.tag()) {
        case Tag::Ui: return true;
        case Tag::Remove:
        case Tag::Kill:
        case Tag::Udf:
        case Tag::RelationUdf: return false;
    }
    without_kind();
}

bool applies_in_parts(const Resolution& resolution) {
    switch (resolution.tag()) {
        case Tag::Remove:
        case Tag::Kill: return true;
        case Tag::Udf: return names_the_kill(resolution.function());
        case Tag::RelationUdf:
        case Tag::Ui: return false;
    }
    without_kind();
}

bool judges_insert_output(const Resolution& resolution) {
    switch (resolution.tag()) {
        case Tag::Kill:
        case Tag::Udf:
        case Tag::RelationUdf: return true;
        case Tag::Remove:
        case Tag::Ui: return false;
    }
    without_kind();
}

std::string resolution_text(const Resolution& resolution) {
    const OnFailKind& kind = on_fail_kind(resolution.tag());
    std::string text(kind.keyword);
    // udf("mask") gives "UDF mask", while kill() stays "KILL" with no trailing blank.
    if (kind.named) text += " " + resolution.function();
    return text;
}

std::string resolution_debug(const Resolution& resolution) {
    const OnFailKind& kind = on_fail_kind(resolution.tag());
    std::string text(kind.variant);
    if (kind.named) text += "(" + debug_quoted(resolution.function()) + ")";
    return text;
}

}  // namespace quorvel
