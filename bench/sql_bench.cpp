// Throughput of the SQL library over the TPC-H and TPC-DS corpora:
// tokenize, parse, print, deep copy and parse+print.  Counters: bytes/s
// (MB/s) and "per_stmt" (time per statement).  The corpus is read from $SQL_BENCH_CORPUS or
// build/corpus next to this source tree (tools/fetch_corpus.sh makes it).
#include <benchmark/benchmark.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <string>
#include <vector>

#include "vsql/lexer.h"
#include "vsql/parser.h"
#include "vsql/printer.h"
#include "vsql/tree.h"

namespace {

// bytes sums only the statements that were kept, so it matches the text that one benchmark pass
// works through.
struct Corpus {
    std::vector<std::string> statements;
    std::size_t bytes = 0;
};

// Without the variable, the path is derived from __FILE__ by dropping the file name and then the
// bench directory, so it depends on the source path given at compile time.
std::filesystem::path corpus_dir() {
    if (const char* env = std::getenv("SQL_BENCH_CORPUS")) return env;
    return std::filesystem::path(__FILE__).parent_path().parent_path() / "build" / "corpus";
}

// Statements of a corpus file: lines starting with '#' dropped, split at
// the semicolon tokens.
Corpus load(const std::string& name) {
    // A file that cannot be opened raises no error here: it reads as empty text, and ready() later
    // reports a corpus without statements.
    Corpus c;
    std::ifstream in(corpus_dir() / name);
    std::string line, text;
    while (std::getline(in, line)) {
        if (!line.empty() && line[0] == '#') continue;
        text += line;
        // getline removes the line break. Putting it back keeps the last word of one line from
        // joining the first of the next, and ends a "--" comment where it ended in the file.
        text += '\n';
    }
    std::vector<vsql::Token> toks;
    // A tokenizer error anywhere gives up the whole file and returns the corpus empty.
    if (vsql::tokenize(text, vsql::Dialect::DuckDb, toks)) return c;
    std::size_t start = 0;
    for (const auto& t : toks) {
        // Splitting at tokens leaves a semicolon inside a string literal alone. The End token
        // closes a last statement that has no semicolon.
        if (t.type != vsql::TokenType::Semicolon && t.type != vsql::TokenType::End) continue;
        // The piece excludes its semicolon. In "SELECT 1;SELECT 2" the semicolon is at offset 8
        // with length 1, so the first piece is characters 0 to 7 and the next starts at 9.
        std::string stmt = text.substr(start, t.offset - start);
        start = t.offset + t.length;
        auto r = vsql::parse(stmt);
        // Only pieces that parse to exactly one statement are kept. parsed() and BM_ParsePrint
        // rely on this when they take statements[0] without a check.
        if (!r.ok() || r.statements.size() != 1) continue;
        c.bytes += stmt.size();
        c.statements.push_back(std::move(stmt));
    }
    return c;
}

// The first call loads both files, whichever is asked for, and later calls reuse them. Callers
// fetch the corpus before their timed loop, so loading is not measured.
const Corpus& corpus(int which) {
    static const Corpus tpch = load("tpch/tpch.sql");
    static const Corpus tpcds = load("tpcds/tpcds.sql");
    return which == 0 ? tpch : tpcds;
}

void finish(benchmark::State& state, const Corpus& c) {
    state.SetBytesProcessed(static_cast<int64_t>(state.iterations() * c.bytes));
    // The rate is statements times iterations over the measured time, and the invert flag turns it
    // into time per statement: 20 statements in a 2 ms pass give 100 microseconds.
    state.counters["per_stmt"] = benchmark::Counter(
        static_cast<double>(c.statements.size()),
        benchmark::Counter::kIsIterationInvariantRate | benchmark::Counter::kInvert);
    state.counters["statements"] = static_cast<double>(c.statements.size());
}

// SkipWithError only marks the run and does not leave the benchmark function, so a caller must
// return when this gives false.
bool ready(benchmark::State& state, const Corpus& c) {
    if (c.statements.empty()) {
        state.SkipWithError("corpus missing: run tools/fetch_corpus.sh");
        return false;
    }
    return true;
}

void BM_Tokenize(benchmark::State& state) {
    const Corpus& c = corpus(static_cast<int>(state.range(0)));
    if (!ready(state, c)) return;
    // Declared outside the loops, so all statements share one token vector instead of each
    // starting with a new one.
    std::vector<vsql::Token> toks;
    for (auto _ : state) {
        for (const auto& s : c.statements) {
            vsql::tokenize(s, vsql::Dialect::DuckDb, toks);
            benchmark::DoNotOptimize(toks.data());
        }
    }
    finish(state, c);
}

void BM_Parse(benchmark::State& state) {
    const Corpus& c = corpus(static_cast<int>(state.range(0)));
    if (!ready(state, c)) return;
    for (auto _ : state) {
        for (const auto& s : c.statements) {
            // The result is destroyed at the end of each pass through the inner loop, so the time
            // includes freeing the tree.
            auto r = vsql::parse(s);
            benchmark::DoNotOptimize(r.statements.data());
        }
    }
    finish(state, c);
}

// Parses the corpus ahead of the timed loop, so that BM_Print and BM_Copy measure only their own
// work on finished trees.
std::vector<vsql::StatementPtr> parsed(const Corpus& c) {
    std::vector<vsql::StatementPtr> out;
    for (const auto& s : c.statements) out.push_back(std::move(vsql::parse(s).statements[0]));
    return out;
}

void BM_Print(benchmark::State& state) {
    const Corpus& c = corpus(static_cast<int>(state.range(0)));
    if (!ready(state, c)) return;
    auto trees = parsed(c);
    for (auto _ : state) {
        for (const auto& t : trees) {
            std::string s = vsql::to_sql(*t);
            benchmark::DoNotOptimize(s.data());
        }
    }
    finish(state, c);
}

void BM_Copy(benchmark::State& state) {
    const Corpus& c = corpus(static_cast<int>(state.range(0)));
    if (!ready(state, c)) return;
    auto trees = parsed(c);
    for (auto _ : state) {
        for (const auto& t : trees) {
            // The copy dies within the loop body, so its release is timed along with the cloning.
            auto copy = vsql::clone(*t);
            benchmark::DoNotOptimize(copy.get());
        }
    }
    finish(state, c);
}

void BM_ParsePrint(benchmark::State& state) {
    const Corpus& c = corpus(static_cast<int>(state.range(0)));
    if (!ready(state, c)) return;
    for (auto _ : state) {
        for (const auto& s : c.statements) {
            // The tree is parsed, printed once and freed within the timed loop, unlike in
            // BM_Print, which prints the same trees again and again.
            auto r = vsql::parse(s);
            std::string out = vsql::to_sql(*r.statements[0]);
            benchmark::DoNotOptimize(out.data());
        }
    }
    finish(state, c);
}

// Argument 0: TPC-H, 1: TPC-DS
BENCHMARK(BM_Tokenize)->Arg(0)->Arg(1)->Unit(benchmark::kMicrosecond);
BENCHMARK(BM_Parse)->Arg(0)->Arg(1)->Unit(benchmark::kMicrosecond);
BENCHMARK(BM_Print)->Arg(0)->Arg(1)->Unit(benchmark::kMicrosecond);
BENCHMARK(BM_Copy)->Arg(0)->Arg(1)->Unit(benchmark::kMicrosecond);
BENCHMARK(BM_ParsePrint)->Arg(0)->Arg(1)->Unit(benchmark::kMicrosecond);

}  // namespace

BENCHMARK_MAIN();
