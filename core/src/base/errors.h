// The core error type. Every fallible core operation returns a RewriteError
// value; only the Python module turns errors into exceptions.
#pragma once

#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <variant>

#include "base/on_fail.h"
#include "vsql/error.h"

namespace quorvel {

// Every error kind, once: its value's name and the snake_case text the host
// sees as the exception's `kind`. The enum, the texts and the names all come
// from this list, so a kind added here has its text everywhere.
#define QUORVEL_ERROR_KINDS(X)                                       \
    X(Parse, "parse")                                                \
    X(PolicyParse, "policy_parse")                                   \
    X(UnknownTable, "unknown_table")                                 \
    X(UnknownColumn, "unknown_column")                               \
    X(UnqualifiedColumn, "unqualified_column")                       \
    X(UnaggregatedSourceColumn, "unaggregated_source_column")        \
    X(InvalidSinkColumn, "invalid_sink_column")                      \
    X(UnsupportedStatement, "unsupported_statement")                 \
    X(UnsupportedResolution, "unsupported_resolution")               \
    X(UnsupportedAggregate, "unsupported_aggregate")                 \
    X(UnsupportedPolicyCombination, "unsupported_policy_combination") \
    X(RewriteStrategyUnavailable, "rewrite_strategy_unavailable")    \
    X(CatalogValidation, "catalog_validation")                       \
    X(UnsupportedDialect, "unsupported_dialect")                     \
    X(UnsupportedBackendCapability, "unsupported_backend_capability") \
    X(DialectParseFailure, "dialect_parse_failure")                  \
    X(InvariantViolation, "invariant_violation")

enum class ErrorKind : std::uint8_t {
#define QUORVEL_ERROR_KIND_VALUE(name, text) name,
    QUORVEL_ERROR_KINDS(QUORVEL_ERROR_KIND_VALUE)
#undef QUORVEL_ERROR_KIND_VALUE
};

inline constexpr int kErrorKindCount = 0
#define QUORVEL_ERROR_KIND_ONE(name, text) +1
    QUORVEL_ERROR_KINDS(QUORVEL_ERROR_KIND_ONE)
#undef QUORVEL_ERROR_KIND_ONE
    ;

// The snake_case text the host sees as the exception's `kind`.
std::string_view kind_text(ErrorKind kind);
// The value's name, e.g. "UnknownColumn".
std::string_view kind_name(ErrorKind kind);

struct CatalogErrorDetails {
    ErrorKind kind = ErrorKind::CatalogValidation;
    std::string message;
    std::optional<std::string> table;
    std::optional<std::string> column;
    std::optional<std::string> constraint;
    std::optional<std::string> validation_phase;
};

// The error of single-statement SQL parsing.
struct SqlParseError {
    enum class Variant : std::uint8_t { Sql, ExpectedSingleStatement, Unsupported };

    Variant variant = Variant::ExpectedSingleStatement;
    vsql::ParseError sql;  // for Sql
    std::string message;   // for Unsupported

    static SqlParseError from_sql(vsql::ParseError error) {
        return SqlParseError{Variant::Sql, std::move(error), {}};
    }
    static SqlParseError expected_single_statement() { return SqlParseError{}; }
    static SqlParseError unsupported(std::string message) {
        return SqlParseError{Variant::Unsupported, {}, std::move(message)};
    }
};

// "SQL parse error: {}", "expected exactly one SQL statement" or
// "unsupported query form: {}".
std::string display_sql_parse_error(const SqlParseError& error);

// The error of policy text, ON FAIL text and policy lists.
struct PolicyParseError {
    enum class Variant : std::uint8_t { Empty, MissingClause, InvalidResolution, InvalidSyntax };

    Variant variant = Variant::Empty;
    std::string payload;  // clause keyword, ON FAIL text or message

    static PolicyParseError empty() { return PolicyParseError{}; }
    static PolicyParseError missing_clause(std::string_view keyword) {
        return PolicyParseError{Variant::MissingClause, std::string(keyword)};
    }
    static PolicyParseError invalid_resolution(std::string text) {
        return PolicyParseError{Variant::InvalidResolution, std::move(text)};
    }
    static PolicyParseError invalid_syntax(std::string message) {
        return PolicyParseError{Variant::InvalidSyntax, std::move(message)};
    }

    friend bool operator==(const PolicyParseError&, const PolicyParseError&) = default;
};

std::string display_policy_parse_error(const PolicyParseError& error);

struct UnsupportedError {
    ErrorKind kind = ErrorKind::UnsupportedStatement;
    std::string message;
};

class RewriteError {
public:
    enum class Tag : std::uint8_t { Parse = 0, PolicyParse, Catalog, Unsupported, UnsupportedResolution };

    RewriteError(SqlParseError e) : value_(std::move(e)) {}
    RewriteError(PolicyParseError e) : value_(std::move(e)) {}
    RewriteError(std::unique_ptr<CatalogErrorDetails> e) : value_(std::move(e)) {}
    RewriteError(UnsupportedError e) : value_(std::move(e)) {}
    RewriteError(Resolution unsupported_resolution) : value_(std::move(unsupported_resolution)) {}

    RewriteError(RewriteError&&) noexcept = default;
    RewriteError& operator=(RewriteError&&) noexcept = default;
    RewriteError(const RewriteError& other);
    RewriteError& operator=(const RewriteError& other);

    Tag tag() const { return static_cast<Tag>(value_.index()); }

    const SqlParseError* parse() const { return std::get_if<SqlParseError>(&value_); }
    const PolicyParseError* policy_parse() const { return std::get_if<PolicyParseError>(&value_); }
    const CatalogErrorDetails* catalog() const {
        auto* p = std::get_if<std::unique_ptr<CatalogErrorDetails>>(&value_);
        return p ? p->get() : nullptr;
    }
    const UnsupportedError* unsupported() const { return std::get_if<UnsupportedError>(&value_); }
    const Resolution* unsupported_resolution() const { return std::get_if<Resolution>(&value_); }

private:
    std::variant<SqlParseError, PolicyParseError, std::unique_ptr<CatalogErrorDetails>, UnsupportedError,
                 Resolution>
        value_;
};

RewriteError catalog_error(ErrorKind kind, std::string message, std::optional<std::string> table,
                           std::optional<std::string> column, std::optional<std::string> constraint,
                           std::optional<std::string_view> validation_phase);
RewriteError unsupported_statement_error(std::string_view message);
// "<what> is not supported yet": a form whose rewrite does not exist yet.
RewriteError not_supported_yet(ErrorKind kind, std::string_view what);

std::string display_rewrite_error(const RewriteError& error);
std::string_view error_kind_text(const RewriteError& error);

// Debug forms, used only inside internal-failure messages.
std::string debug_form(const RewriteError& error);
std::string debug_form(const SqlParseError& error);
std::string debug_form(const PolicyParseError& error);
std::string debug_form(const CatalogErrorDetails& details);

// Ends the call with an internal failure "{expectation}: {debug form}".
[[noreturn]] void fail_on_error(std::string_view expectation, const RewriteError& error);

}  // namespace quorvel
