#include <gtest/gtest.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <string>

#include "sql_test_util.h"

namespace {

std::filesystem::path corpus_dir() {
    if (const char* env = std::getenv("VELTRANE_CORPUS_DIR")) return env;
    return std::filesystem::path(__FILE__).parent_path().parent_path().parent_path().parent_path() / "build" / "corpus";
}

// The file's text without its "# ..." metadata lines.
std::string corpus_text(const std::string& name) {
    std::ifstream in(corpus_dir() / name);
    std::string line, text;
    while (std::getline(in, line)) {
        if (!line.empty() && line[0] == '#') continue;
        text += line;
        text += '\n';
    }
    return text;
}

// Every TPC-H and TPC-DS statement parses, prints to text that parses back
// to an equal tree, and printing is a fixed point; each fits well inside
// the nesting limit.
TEST(Corpus, TpchAndTpcdsRoundTrip) {
    struct File {
        const char* name;
        std::size_t statements;
    };
    for (File f : {File{"tpch/tpch.sql", 44}, File{"tpcds/tpcds.sql", 198}}) {
        SCOPED_TRACE(f.name);
        std::string text = corpus_text(f.name);
        if (text.empty()) GTEST_SKIP() << "corpus not fetched (tools/fetch_corpus.sh)";
        vsql::ParseOptions tight;
        tight.max_depth = 12;
        auto r = vsql::parse(text, tight);
        ASSERT_TRUE(r.ok()) << r.error->display();
        EXPECT_EQ(r.statements.size(), f.statements);
        for (const auto& s : r.statements) {
            sqltest::expect_round_trip(*s);
            auto copy = vsql::clone(*s);
            EXPECT_TRUE(vsql::equal(*s, *copy));
        }
    }
}

}  // namespace
