/*
 * Builds, copies and describes the core's error values. The display functions give the message for
 * a reader, while the debug_form overloads give a nested form that names each variant, which
 * fail_on_error puts into an internal failure. For a RewriteError, each of these functions
 * switches on the tag and hands the active alternative to the function for that type. Kind texts
 * and names come from one table indexed by the enum value.
 */
#include "base/errors.h"

#include "base/internal_failure.h"

#include <array>

#include "base/text_util.h"

namespace quorvel {

namespace {

// Both views point at string literals made by the macro below, so what kind_text and kind_name
// return stays valid for the whole run.
struct KindEntry {
    std::string_view name;
    std::string_view text;
};

// Expanded from the same list as the enum and the count, so position and enum value agree:
// UnknownTable has value 2 and finds its name and "unknown_table" at index 2. Entries written by
// hand here could break that match.
constexpr std::array<KindEntry, kErrorKindCount> kKinds{{
#define QUORVEL_ERROR_KIND_ENTRY(name, text) {#name, text},
    QUORVEL_ERROR_KINDS(QUORVEL_ERROR_KIND_ENTRY)
#undef QUORVEL_ERROR_KIND_ENTRY
}};

// A cast can give an ErrorKind any value from 0 to 255, while the table has 17 entries, so the
// index is checked before use.
const KindEntry& entry(ErrorKind kind) {
    const auto index = static_cast<std::size_t>(kind);
    if (index >= kKinds.size()) internal_failure("error kind out of range");
    return kKinds[index];
}

// The Some wrapper keeps a value that is present but empty distinct from one that is absent.
std::string debug_optional(const std::optional<std::string>& value) {
    return value ? "Some(" + debug_quoted(*value) + ")" : "None";
}

// The recursion limit form leaves out the error's message. The switch has no default, so a
// compiler that warns about unhandled enumerators can point out a new kind; a value outside the
// enum falls through to the parser form.
std::string debug_form(const vsql::ParseError& error) {
    switch (error.kind) {
        case vsql::ParseError::Kind::Tokenizer:
            return "TokenizerError(" + debug_quoted(error.message) + ")";
        case vsql::ParseError::Kind::Parser:
            return "ParserError(" + debug_quoted(error.message) + ")";
        case vsql::ParseError::Kind::RecursionLimit:
            return "RecursionLimitExceeded";
    }
    return "ParserError(" + debug_quoted(error.message) + ")";
}

}  // namespace

std::string_view kind_text(ErrorKind kind) { return entry(kind).text; }
std::string_view kind_name(ErrorKind kind) { return entry(kind).name; }

// The variant decides which field is read: sql for Sql, message for Unsupported, neither for
// ExpectedSingleStatement. The final return repeats the text of the default variant.
std::string display_sql_parse_error(const SqlParseError& error) {
    switch (error.variant) {
        case SqlParseError::Variant::Sql:
            return "SQL parse error: " + error.sql.display();
        case SqlParseError::Variant::ExpectedSingleStatement:
            return "expected exactly one SQL statement";
        case SqlParseError::Variant::Unsupported:
            return "unsupported query form: " + error.message;
    }
    return "expected exactly one SQL statement";
}

// The payload's meaning follows the variant, so each case puts its own prefix before it:
// missing_clause("SOURCE") displays as "missing required clause: SOURCE". Empty ignores the
// payload.
std::string display_policy_parse_error(const PolicyParseError& error) {
    switch (error.variant) {
        case PolicyParseError::Variant::Empty:
            return "policy text is empty";
        case PolicyParseError::Variant::MissingClause:
            return "missing required clause: " + error.payload;
        case PolicyParseError::Variant::InvalidResolution:
            return "invalid resolution: " + error.payload;
        case PolicyParseError::Variant::InvalidSyntax:
            return "invalid policy syntax: " + error.payload;
    }
    return "policy text is empty";
}

// The unique_ptr alternative makes the variant non-copyable, so copying is written by hand. value_
// first gets a placeholder parse error, which the assignment then replaces.
RewriteError::RewriteError(const RewriteError& other) : value_(SqlParseError{}) { *this = other; }

RewriteError& RewriteError::operator=(const RewriteError& other) {
    if (this == &other) return *this;
    if (const auto* details = other.catalog()) {
        // Catalog details get an allocation of their own, so the two errors share nothing and
        // either can be changed or destroyed alone. The other alternatives are copied by value.
        value_ = std::make_unique<CatalogErrorDetails>(*details);
    } else if (const auto* e = other.parse()) {
        value_ = *e;
    } else if (const auto* e = other.policy_parse()) {
        value_ = *e;
    } else if (const auto* e = other.unsupported()) {
        value_ = *e;
    } else if (const auto* e = other.unsupported_resolution()) {
        value_ = *e;
    }
    return *this;
}

RewriteError catalog_error(ErrorKind kind, std::string message, std::optional<std::string> table,
                           std::optional<std::string> column, std::optional<std::string> constraint,
                           std::optional<std::string_view> validation_phase) {
    auto details = std::make_unique<CatalogErrorDetails>();
    details->kind = kind;
    details->message = std::move(message);
    details->table = std::move(table);
    details->column = std::move(column);
    details->constraint = std::move(constraint);
    // The phase arrives as a view and is stored as an owned string, so the caller's text need not
    // outlive the error.
    if (validation_phase) details->validation_phase = std::string(*validation_phase);
    return RewriteError(std::move(details));
}

// The message is stored bare, because display_rewrite_error adds the prefix: "PIVOT" displays as
// "unsupported query form: PIVOT".
RewriteError unsupported_statement_error(std::string_view message) {
    return RewriteError(UnsupportedError{ErrorKind::UnsupportedStatement, std::string(message)});
}

RewriteError not_supported_yet(ErrorKind kind, std::string_view what) {
    return RewriteError(UnsupportedError{kind, std::string(what) + " is not supported yet"});
}

// The tag is the variant's index cast to Tag, so the enumerators must stay in the order of the
// variant's alternatives. The cases rely on that when they dereference an accessor without a null
// check. A catalog message is shown as it is, with no prefix.
std::string display_rewrite_error(const RewriteError& error) {
    switch (error.tag()) {
        case RewriteError::Tag::Parse:
            return display_sql_parse_error(*error.parse());
        case RewriteError::Tag::PolicyParse:
            return display_policy_parse_error(*error.policy_parse());
        case RewriteError::Tag::Catalog:
            return error.catalog()->message;
        case RewriteError::Tag::Unsupported:
            return "unsupported query form: " + error.unsupported()->message;
        case RewriteError::Tag::UnsupportedResolution:
            return "unsupported resolution for SQL-only rewrite: " +
                   resolution_debug(*error.unsupported_resolution());
    }
    // Reached only with a tag outside the enum, such as that of a variant left without a value,
    // whose index casts to 255.
    internal_failure("rewrite error without a variant");
}

// Catalog and Unsupported errors carry their own kind, which is looked up in the table. The other
// tags return fixed texts spelled the same as in the kind list, so renaming one there means
// changing it here too. A parse error from the SQL library reports "dialect_parse_failure", the
// other parse variants "parse".
std::string_view error_kind_text(const RewriteError& error) {
    switch (error.tag()) {
        case RewriteError::Tag::Parse:
            return error.parse()->variant == SqlParseError::Variant::Sql ? "dialect_parse_failure" : "parse";
        case RewriteError::Tag::PolicyParse:
            return "policy_parse";
        case RewriteError::Tag::Catalog:
            return kind_text(error.catalog()->kind);
        case RewriteError::Tag::Unsupported:
            return kind_text(error.unsupported()->kind);
        case RewriteError::Tag::UnsupportedResolution:
            return "unsupported_resolution";
    }
    internal_failure("rewrite error without a variant");
}

std::string debug_form(const SqlParseError& error) {
    switch (error.variant) {
        case SqlParseError::Variant::Sql:
            return "Sql(" + debug_form(error.sql) + ")";
        case SqlParseError::Variant::ExpectedSingleStatement:
            return "ExpectedSingleStatement";
        case SqlParseError::Variant::Unsupported:
            return "Unsupported(" + debug_quoted(error.message) + ")";
    }
    return "ExpectedSingleStatement";
}

std::string debug_form(const PolicyParseError& error) {
    switch (error.variant) {
        case PolicyParseError::Variant::Empty:
            return "Empty";
        case PolicyParseError::Variant::MissingClause:
            return "MissingClause(" + debug_quoted(error.payload) + ")";
        case PolicyParseError::Variant::InvalidResolution:
            return "InvalidResolution(" + debug_quoted(error.payload) + ")";
        case PolicyParseError::Variant::InvalidSyntax:
            return "InvalidSyntax(" + debug_quoted(error.payload) + ")";
    }
    return "Empty";
}

// Prints the kind by its enum name, not its snake_case text, and lists every optional field even
// when absent, as in "table: None".
std::string debug_form(const CatalogErrorDetails& d) {
    return "CatalogErrorDetails { kind: " + std::string(kind_name(d.kind)) +
           ", message: " + debug_quoted(d.message) + ", table: " + debug_optional(d.table) +
           ", column: " + debug_optional(d.column) + ", constraint: " + debug_optional(d.constraint) +
           ", validation_phase: " + debug_optional(d.validation_phase) + " }";
}

// Wraps the inner form in the tag's name, so an error from expected_single_statement() becomes
// "Parse(ExpectedSingleStatement)".
std::string debug_form(const RewriteError& error) {
    switch (error.tag()) {
        case RewriteError::Tag::Parse:
            return "Parse(" + debug_form(*error.parse()) + ")";
        case RewriteError::Tag::PolicyParse:
            return "PolicyParse(" + debug_form(*error.policy_parse()) + ")";
        case RewriteError::Tag::Catalog:
            return "Catalog(" + debug_form(*error.catalog()) + ")";
        case RewriteError::Tag::Unsupported:
            return "Unsupported { kind: " + std::string(kind_name(error.unsupported()->kind)) +
                   ", message: " + debug_quoted(error.unsupported()->message) + " }";
        case RewriteError::Tag::UnsupportedResolution:
            return "UnsupportedResolution(" + resolution_debug(*error.unsupported_resolution()) + ")";
    }
    internal_failure("rewrite error without a variant");
}

// Declared noreturn, so internal_failure must not come back. With the expectation "load" and a
// single-statement error, the text is "load: Parse(ExpectedSingleStatement)".
void fail_on_error(std::string_view expectation, const RewriteError& error) {
    internal_failure(std::string(expectation) + ": " + debug_form(error));
}

}  // namespace quorvel
