// A policy's ON FAIL action as a value. It sits below the error type because
// an UnsupportedResolution error carries the action it could not carry out.
#pragma once

#include <cstdint>
#include <string>
#include <utility>

namespace quorvel {

// A policy's ON FAIL action; the tags follow the declaration order.
class Resolution {
public:
    enum class Tag : std::uint8_t { Remove = 0, Kill = 1, Udf = 2, RelationUdf = 3, Ui = 4 };

    static Resolution remove() { return Resolution(Tag::Remove, {}); }
    static Resolution kill() { return Resolution(Tag::Kill, {}); }
    static Resolution udf(std::string function) { return Resolution(Tag::Udf, std::move(function)); }
    static Resolution relation_udf(std::string function) {
        return Resolution(Tag::RelationUdf, std::move(function));
    }
    static Resolution ui() { return Resolution(Tag::Ui, {}); }

    Tag tag() const { return tag_; }
    bool has_function() const { return tag_ == Tag::Udf || tag_ == Tag::RelationUdf; }
    // The function name of Udf and RelationUdf, as written; empty otherwise.
    const std::string& function() const { return function_; }

    friend bool operator==(const Resolution&, const Resolution&) = default;

private:
    Resolution(Tag tag, std::string function) : tag_(tag), function_(std::move(function)) {}

    Tag tag_;
    std::string function_;
};

// What an action does with a failing row, asked of the action rather than of
// its tag: each answer is a switch over every kind, so a new kind is a
// compile error here until it answers, and the rewrite's decisions follow.

// REMOVE: a failing row (or group) is left out of the result; the action
// filters, so its check may stand wherever the rows are read.
bool filters_rows(const Resolution& resolution);
// KILL, or a UDF naming the host's kill function "quorvel_kill" in any case:
// both end the statement at a failing row.
bool kills(const Resolution& resolution);

// "REMOVE", "KILL", "UI", "UDF {name}", "RELATION UDF {name}".
std::string resolution_text(const Resolution& resolution);
// "Remove", "Kill", "Ui", Udf("name"), RelationUdf("name").
std::string resolution_debug(const Resolution& resolution);
}  // namespace quorvel
