/*
 * Checks the texts the core makes from an error: the display message, the short kind text and the
 * debug form. One test walks the whole ErrorKind range and compares each kind's text with one
 * derived from its name. A table test then builds errors of each variant and checks message and
 * kind, also on a copy. The remaining tests pin the recursion limit case, the escaping in debug
 * forms, and fail_on_error, which puts a debug form into the message of an internal failure. The
 * tests share helper functions but no state.
 */
#include "base/errors.h"
#include "base/internal_failure.h"

#include <gtest/gtest.h>

#include <array>
#include <set>
#include <string>

namespace quorvel {
namespace {

// A kind's text is its name in snake_case ("UnknownTable": "unknown_table"),
// and no two kinds share a name or a text.
std::string snake_case(std::string_view name) {
    // Each capital after the first character starts a new word, so a run of capitals is split
    // letter by letter: "SQLKind" would become "s_q_l_kind". The comparison below thus also holds
    // kind names to one capital per word.
    std::string out;
    for (char c : name) {
        if (c >= 'A' && c <= 'Z') {
            if (!out.empty()) out += '_';
            // The sum is an int, hence the cast: 'T' - 'A' is 19, and 19 places after 'a' is 't'.
            out += static_cast<char>(c - 'A' + 'a');
        } else {
            out += c;
        }
    }
    return out;
}

TEST(ErrorKind, EveryKindHasItsSnakeCaseText) {
    // The sets hold views and not copies, so they rely on kind_name and kind_text returning text
    // that outlives the loop.
    std::set<std::string_view> names;
    std::set<std::string_view> texts;
    for (int i = 0; i < kErrorKindCount; ++i) {
        const auto kind = static_cast<ErrorKind>(i);
        EXPECT_EQ(kind_text(kind), snake_case(kind_name(kind))) << i;
        names.insert(kind_name(kind));
        texts.insert(kind_text(kind));
    }
    // A set drops duplicates, so its size reaches the number of kinds only when all names differ.
    // The next check does the same for the texts.
    EXPECT_EQ(names.size(), static_cast<std::size_t>(kErrorKindCount));
    EXPECT_EQ(texts.size(), static_cast<std::size_t>(kErrorKindCount));
    // The texts hosts match on.
    EXPECT_EQ(kind_text(ErrorKind::UnaggregatedSourceColumn), "unaggregated_source_column");
    EXPECT_EQ(kind_text(ErrorKind::DialectParseFailure), "dialect_parse_failure");
    EXPECT_EQ(kind_text(ErrorKind::InvariantViolation), "invariant_violation");
    EXPECT_EQ(kind_name(ErrorKind::UnaggregatedSourceColumn), "UnaggregatedSourceColumn");
}

// Sets only the kind and the message; other fields of the parse error keep their defaults.
vsql::ParseError parser_error(std::string message) {
    vsql::ParseError e;
    e.kind = vsql::ParseError::Kind::Parser;
    e.message = std::move(message);
    return e;
}

// One row of the table: name labels a failed check, while display and kind are the expected texts.
struct DisplayCase {
    const char* name;
    RewriteError error;
    std::string display;
    std::string kind;
};

TEST(RewriteError, DisplayAndKindOfEveryVariant) {
    std::vector<DisplayCase> cases;
    // Two prefixes stack up here, one from the rewrite error and one from the parser error inside
    // it. The kind also differs from the next two rows: those are SqlParseErrors as well but give
    // "parse".
    cases.push_back({"sql", SqlParseError::from_sql(parser_error("Expected: end of statement, found: x")),
                     "SQL parse error: sql parser error: Expected: end of statement, found: x",
                     "dialect_parse_failure"});
    cases.push_back({"single", SqlParseError::expected_single_statement(),
                     "expected exactly one SQL statement", "parse"});
    cases.push_back({"shape", SqlParseError::unsupported("m"), "unsupported query form: m", "parse"});
    cases.push_back({"empty policy", PolicyParseError::empty(), "policy text is empty", "policy_parse"});
    cases.push_back({"missing clause", PolicyParseError::missing_clause("ON FAIL"),
                     "missing required clause: ON FAIL", "policy_parse"});
    cases.push_back({"bad on fail", PolicyParseError::invalid_resolution("REMOVE x"),
                     "invalid resolution: REMOVE x", "policy_parse"});
    cases.push_back({"syntax", PolicyParseError::invalid_syntax("bad"), "invalid policy syntax: bad",
                     "policy_parse"});
    cases.push_back({"catalog",
                     catalog_error(ErrorKind::UnknownColumn, "Unknown column 'x'", "t", "x", "sum(t.x) > 1",
                                   "catalog_validation"),
                     "Unknown column 'x'", "unknown_column"});
    cases.push_back({"unsupported statement", unsupported_statement_error("m"), "unsupported query form: m",
                     "unsupported_statement"});
    // The display does not show which kind an UnsupportedError has: this row, the aggregate row
    // and the statement row all read "unsupported query form: m". A host can tell them apart only
    // by the kind text.
    cases.push_back({"sink column", RewriteError(UnsupportedError{ErrorKind::InvalidSinkColumn, "m"}),
                     "unsupported query form: m", "invalid_sink_column"});
    // An empty message leaves the prefix as it is, with its trailing space.
    cases.push_back({"empty message", unsupported_statement_error(""), "unsupported query form: ",
                     "unsupported_statement"});
    cases.push_back({"aggregate kind", RewriteError(UnsupportedError{ErrorKind::UnsupportedAggregate, "m"}),
                     "unsupported query form: m", "unsupported_aggregate"});
    cases.push_back({"kill", RewriteError(Resolution::kill()),
                     "unsupported resolution for SQL-only rewrite: Kill", "unsupported_resolution"});
    // The resolution is shown in its debug form, so the function name appears in quotes, while
    // Kill above has no argument to show.
    cases.push_back({"udf", RewriteError(Resolution::udf("f")),
                     "unsupported resolution for SQL-only rewrite: Udf(\"f\")", "unsupported_resolution"});
    for (const auto& c : cases) {
        EXPECT_EQ(display_rewrite_error(c.error), c.display) << c.name;
        EXPECT_EQ(error_kind_text(c.error), c.kind) << c.name;
        RewriteError copy = c.error;  // copies own their payload
        EXPECT_EQ(display_rewrite_error(copy), c.display) << c.name;
    }
}

// A recursion limit gets the same prefixes and the same kind as an ordinary parser error, so only
// the message tells them apart.
TEST(RewriteError, RecursionLimitDisplaysThroughTheParserText) {
    vsql::ParseError e;
    e.kind = vsql::ParseError::Kind::RecursionLimit;
    e.message = "recursion limit exceeded";
    const RewriteError error = SqlParseError::from_sql(e);
    EXPECT_EQ(display_rewrite_error(error), "SQL parse error: sql parser error: recursion limit exceeded");
    EXPECT_EQ(error_kind_text(error), "dialect_parse_failure");
}

// Optional details show as Some(...) or None, and quotes inside a text are escaped: the table a"b
// appears as "a\"b".
TEST(RewriteError, DebugForms) {
    EXPECT_EQ(debug_form(catalog_error(ErrorKind::UnknownTable, "Unknown table 'a\"b'", "a\"b", std::nullopt,
                                       std::nullopt, "catalog_validation")),
              "Catalog(CatalogErrorDetails { kind: UnknownTable, message: \"Unknown table 'a\\\"b'\", "
              "table: Some(\"a\\\"b\"), column: None, constraint: None, validation_phase: "
              "Some(\"catalog_validation\") })");
    // The real newline in the message comes out as a backslash and an n, so the debug form stays
    // on one line.
    EXPECT_EQ(debug_form(unsupported_statement_error("x\ny")),
              "Unsupported { kind: UnsupportedStatement, message: \"x\\ny\" }");
    EXPECT_EQ(debug_form(RewriteError(SqlParseError::expected_single_statement())),
              "Parse(ExpectedSingleStatement)");
    EXPECT_EQ(debug_form(RewriteError(PolicyParseError::missing_clause("CONSTRAINT"))),
              "PolicyParse(MissingClause(\"CONSTRAINT\"))");
    EXPECT_EQ(debug_form(RewriteError(PolicyParseError::empty())), "PolicyParse(Empty)");
    EXPECT_EQ(debug_form(RewriteError(Resolution::relation_udf("g"))), "UnsupportedResolution(RelationUdf(\"g\"))");
}

TEST(RewriteError, FailOnErrorRaisesAnInternalFailureWithTheDebugForm) {
    try {
        fail_on_error("constraint re-parse", unsupported_statement_error("m"));
        // Reached only if fail_on_error returns. FAIL leaves the test by a return and does not
        // depend on the catch below.
        FAIL() << "no internal failure";
    } catch (const InternalFailure& failure) {
        // what() is a C string, so the check must compare characters; EXPECT_EQ would compare two
        // pointers.
        EXPECT_STREQ(failure.what(),
                     "constraint re-parse: Unsupported { kind: UnsupportedStatement, message: \"m\" }");
    }
}

}  // namespace
}  // namespace quorvel
