// The keyword table: every keyword of the parser is found in any letter case,
// words that merely resemble one are not, and each grammar's refusals reach
// the tokens it reads.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "vsql/lexer.h"
#include "vsql/printer.h"

namespace {

using vsql::Dialect;
using vsql::Keyword;

const char* const kKeywordNames[] = {
#define VSQL_KW_NAME(k) #k,
    VSQL_KEYWORDS(VSQL_KW_NAME)
#undef VSQL_KW_NAME
};

std::string lower(std::string s) {
    for (char& c : s)
        if (c >= 'A' && c <= 'Z') c = static_cast<char>(c + 32);
    return s;
}

TEST(Keywords, EveryKeywordIsFoundInAnyCase) {
    for (std::size_t i = 0; i < sizeof(kKeywordNames) / sizeof(kKeywordNames[0]); ++i) {
        std::string upper = kKeywordNames[i];
        if (upper.back() == '_') upper.pop_back();
        const auto want = static_cast<Keyword>(i + 1);
        std::string mixed = lower(upper);
        mixed[0] = upper[0];
        for (const std::string& w : {upper, lower(upper), mixed}) {
            EXPECT_EQ(vsql::lookup_keyword(w), want) << w;
            // one letter more, one less or changed: no keyword of that id
            EXPECT_NE(vsql::lookup_keyword(w + "x"), want) << w;
            EXPECT_NE(vsql::lookup_keyword(w.substr(1)), want) << w;
            std::string changed = w;
            changed.back() = changed.back() == 'q' ? 'j' : 'q';
            EXPECT_NE(vsql::lookup_keyword(changed), want) << w;
        }
    }
    for (const char* w : {"", "orders", "selectt", "nul", "NULL_", "x", "a_very_long_word_that_is_no_keyword"})
        EXPECT_EQ(vsql::lookup_keyword(w), Keyword::None) << w;
}

// The refusals of one word differ per grammar, as their engines differ.
TEST(Keywords, TokensCarryTheirGrammarsRefusals) {
    struct Case {
        const char* word;
        Dialect dialect;
        bool name, bare_alias, table_alias_after_as;
    };
    const Case cases[] = {
        {"table", Dialect::DuckDb, false, false, false},
        {"table", Dialect::ClickHouse, true, true, true},
        {"table", Dialect::PostgreSql, false, true, false},
        {"at", Dialect::PostgreSql, true, true, true},
        {"at", Dialect::DuckDb, false, false, false},
        {"select", Dialect::PostgreSql, false, true, false},
        {"pivot", Dialect::Sqlite, true, true, true},
        {"year", Dialect::PostgreSql, true, false, true},
        {"year", Dialect::DuckDb, true, false, true},
        {"orders", Dialect::Generic, true, true, true},
    };
    for (const Case& c : cases) {
        std::vector<vsql::Token> tokens;
        ASSERT_FALSE(vsql::tokenize(c.word, c.dialect, tokens)) << c.word;
        ASSERT_EQ(tokens.at(0).type, vsql::TokenType::Word);
        const vsql::Token& t = tokens[0];
        SCOPED_TRACE(std::string(c.word) + " / grammar " + std::to_string(static_cast<int>(c.dialect)));
        EXPECT_EQ(!t.refuses(vsql::kWordAsName), c.name);
        EXPECT_EQ(!t.refuses(vsql::kWordAsBareAlias), c.bare_alias);
        EXPECT_EQ(!t.refuses(vsql::kWordAsTableAliasAfterAs), c.table_alias_after_as);
    }
    // the printer's list is DuckDB's, whatever grammar read the word
    EXPECT_TRUE(vsql::is_reserved_keyword("Table"));
    EXPECT_FALSE(vsql::is_reserved_keyword("year"));
}

}  // namespace
