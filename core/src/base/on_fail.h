// A policy's ON FAIL action as a value. It sits below the error type because
// an UnsupportedResolution error carries the action it could not carry out.
#pragma once

#include <array>
#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>
#include <utility>

namespace quorvel {

// Every ON FAIL kind, once, in declaration order: its tag, its variant name
// (the JSON form and the debug text), the keyword of its ON FAIL text, and
// whether it carries a function name (Named: "UDF f") or not (Bare). The tag
// enum, the JSON reader and writer, the text form and its parser all come
// from this list; what the rewrite does with a kind is asked of the traits
// below, each a switch over every kind, so a kind added here does not
// compile until each of them answers for it.
#define QUORVEL_ON_FAIL_KINDS(X)                         \
    X(Remove, "Remove", "REMOVE", Bare)                  \
    X(Kill, "Kill", "KILL", Bare)                        \
    X(Udf, "Udf", "UDF", Named)                          \
    X(RelationUdf, "RelationUdf", "RELATION UDF", Named) \
    X(Ui, "Ui", "UI", Bare)

// The SQL function a kill calls; the host defines it to raise.
inline constexpr std::string_view kill_function_name = "quorvel_kill";

// A policy's ON FAIL action; the tags follow the list's order.
class Resolution {
public:
    enum class Tag : std::uint8_t {
#define QUORVEL_ON_FAIL_TAG(tag, variant, keyword, naming) tag,
        QUORVEL_ON_FAIL_KINDS(QUORVEL_ON_FAIL_TAG)
#undef QUORVEL_ON_FAIL_TAG
    };

    static Resolution remove() { return Resolution(Tag::Remove, {}); }
    static Resolution kill() { return Resolution(Tag::Kill, {}); }
    static Resolution udf(std::string function) { return Resolution(Tag::Udf, std::move(function)); }
    static Resolution relation_udf(std::string function) {
        return Resolution(Tag::RelationUdf, std::move(function));
    }
    static Resolution ui() { return Resolution(Tag::Ui, {}); }
    // The action of any kind, for the readers of the list; a kind without a
    // function name drops `function`.
    static Resolution of(Tag tag, std::string function);

    Tag tag() const { return tag_; }
    // Whether the kind carries a function name (UDF, RELATION UDF).
    bool has_function() const;
    // The function name of Udf and RelationUdf, as written; empty otherwise.
    const std::string& function() const { return function_; }

    friend bool operator==(const Resolution&, const Resolution&) = default;

private:
    Resolution(Tag tag, std::string function) : tag_(tag), function_(std::move(function)) {}

    Tag tag_;
    std::string function_;
};

enum class OnFailNaming : std::uint8_t { Bare, Named };

// One kind of the list.
struct OnFailKind {
    Resolution::Tag tag;
    // "Remove", "RelationUdf", ...: the JSON form's string or key and the
    // debug text.
    std::string_view variant;
    // "REMOVE", "RELATION UDF", ...: the ON FAIL text, followed by a blank
    // and the function name for a named kind.
    std::string_view keyword;
    bool named;
};

inline constexpr std::array kOnFailKinds = {
#define QUORVEL_ON_FAIL_ENTRY(tag, variant, keyword, naming) \
    OnFailKind{Resolution::Tag::tag, variant, keyword, OnFailNaming::naming == OnFailNaming::Named},
    QUORVEL_ON_FAIL_KINDS(QUORVEL_ON_FAIL_ENTRY)
#undef QUORVEL_ON_FAIL_ENTRY
};

inline constexpr const OnFailKind& on_fail_kind(Resolution::Tag tag) {
    return kOnFailKinds[static_cast<std::size_t>(tag)];
}

// The questions the rewrite asks of an action. Each answers for every kind
// in a switch without default; a UDF naming the kill function ("kill" or
// "quorvel_kill", in any letter case) answers as KILL wherever it stands.

// REMOVE: a failing row (or group) is left out of the result; the action
// filters, so its check may stand wherever the rows are read.
bool filters_rows(const Resolution& resolution);
// KILL, or a UDF named kill or quorvel_kill in any case: the statement ends
// at a failing row, through quorvel_kill().
bool kills(const Resolution& resolution);
// A UDF that is not a kill: each failing row is handed to the policy's
// function, which returns the row to show instead (the tuple UDF).
bool repairs_rows(const Resolution& resolution);
// KILL and the tuple UDF: the scope's SELECT is replaced by one that reads it
// in a CTE (the kill wrap, the tuple UDF resolution), so the action needs the
// SELECT's output names and hides its relations from what stands outside.
bool wraps_select(const Resolution& resolution);
// RELATION UDF: the policy's function is handed one flag, whether any row the
// query reads fails, and decides on the query's rows as a whole.
bool judges_relation(const Resolution& resolution);
// UI: each failing row is handed to the host's approval function; no row is
// hidden from the person who approves.
bool asks_user(const Resolution& resolution);
// REMOVE and KILL: the action gives the same result whichever part of a
// policy finds a failing row, so a policy over several sources may be split
// per source and a policy of a derived table's rows carried to the query
// around it.
bool applies_in_parts(const Resolution& resolution);
// KILL, UDF and RELATION UDF judge the rows an INSERT writes (its output
// policies); REMOVE narrows what the INSERT reads and UI asks about each row
// where it is read.
bool judges_insert_output(const Resolution& resolution);

// "REMOVE", "KILL", "UI", "UDF {name}", "RELATION UDF {name}".
std::string resolution_text(const Resolution& resolution);
// "Remove", "Kill", "Ui", Udf("name"), RelationUdf("name").
std::string resolution_debug(const Resolution& resolution);
}  // namespace quorvel
