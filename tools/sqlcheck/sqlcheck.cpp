// sqlcheck: parses SQL statements and prints each one's canonical text or
// its error, then a summary line "N passed, N failed".
//
//   sqlcheck [--dialect NAME] [--max-depth N] [--lines | --nul] [--skip-hash-lines] [--json] [--quiet] [FILE...]
//
// Without --lines each file (or standard input) holds statements separated
// by semicolons; with --lines every non-empty line is one input, with --nul
// every text between NUL bytes (inputs that hold line breaks).  A statement
// passes when it parses (with the nesting limit N, default 50, at most the
// parser's cap) and its printed text parses back to an equal tree
// that prints to the same text.  Exit status 1 when any input fails.
#include <fstream>
#include <optional>
#include <string_view>
#include <iostream>
#include <sstream>
#include <string>
#include <vector>

#include "vjson/writer.h"
#include "vsql/lexer.h"
#include "vsql/parser.h"
#include "vsql/printer.h"
#include "vsql/tree.h"

namespace {

bool parse_dialect(std::string name, vsql::Dialect& d) {
    for (char& c : name) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
    if (name == "duckdb") d = vsql::Dialect::DuckDb;
    else if (name == "postgres" || name == "postgresql") d = vsql::Dialect::PostgreSql;
    else if (name == "sqlite") d = vsql::Dialect::Sqlite;
    else if (name == "clickhouse") d = vsql::Dialect::ClickHouse;
    else if (name == "generic" || name == "ansi" || name == "generic_ansi" || name == "datafusion" || name == "umbra")
        d = vsql::Dialect::Generic;
    else return false;
    return true;
}

// The text with every malformed UTF-8 byte replaced by U+FFFD, so that JSON
// output stays valid whatever the input held.
std::string valid_utf8(std::string_view s) {
    std::string out;
    out.reserve(s.size());
    for (std::size_t i = 0; i < s.size();) {
        std::size_t len = 1;
        if (vsql::utf8_decode(s, i, len) == vsql::kInvalidCodePoint) out += "\xEF\xBF\xBD";
        else out.append(s.substr(i, len));
        i += len;
    }
    return out;
}

// A whole number from 1 to the parser's cap, or nothing.
std::optional<std::uint32_t> parse_depth(std::string_view text) {
    if (text.empty() || text.size() > 9) return std::nullopt;
    std::uint32_t v = 0;
    for (char c : text) {
        if (c < '0' || c > '9') return std::nullopt;
        v = v * 10 + static_cast<std::uint32_t>(c - '0');
    }
    if (v < 1 || v > vsql::kMaxParseDepth) return std::nullopt;
    return v;
}

struct Options {
    vsql::Dialect dialect = vsql::Dialect::DuckDb;
    std::uint32_t max_depth = 50;
    bool lines = false;
    bool nul = false;
    bool skip_hash = false;
    bool json = false;
    bool quiet = false;
};

struct Counts {
    long passed = 0;
    long failed = 0;
};

// Checks one statement: its printed text must parse back to an equal tree
// and print the same text again.
std::string round_trip_fault(const vsql::Statement& s, const std::string& printed, const Options& o) {
    vsql::ParseOptions po;
    po.dialect = o.dialect;
    po.max_depth = o.max_depth;
    auto again = vsql::parse(printed, po);
    if (!again.ok()) return "printed text does not parse: " + again.error->display();
    if (again.statements.size() != 1) return "printed text gives " + std::to_string(again.statements.size()) + " statements";
    if (!vsql::equal(s, *again.statements[0])) return "printed text parses to a different tree";
    std::string twice = vsql::to_sql(*again.statements[0]);
    if (twice != printed) return "printing is not a fixed point: " + twice;
    return {};
}

void report(std::size_t input, const std::string* sql, const std::string* error, const Options& o) {
    if (o.json) {
        vjson::Writer w(vjson::Writer::Layout::Compact);
        w.begin_object();
        w.key("input");
        w.unsigned_integer(input);
        w.key(sql ? "sql" : "error");
        w.string(valid_utf8(sql ? *sql : *error));
        w.end_object();
        std::cout << w.text() << "\n";
        return;
    }
    if (error) std::cout << "ERROR [" << input << "]: " << *error << "\n";
    else if (!o.quiet) std::cout << *sql << ";\n";
}

void check_text(const std::string& text, std::size_t input, const Options& o, Counts& c) {
    vsql::ParseOptions po;
    po.dialect = o.dialect;
    po.max_depth = o.max_depth;
    auto r = vsql::parse(text, po);
    if (!r.ok()) {
        std::string e = r.error->display();
        report(input, nullptr, &e, o);
        ++c.failed;
        return;
    }
    for (const auto& s : r.statements) {
        std::string printed = vsql::to_sql(*s);
        std::string fault = round_trip_fault(*s, printed, o);
        if (fault.empty()) {
            report(input, &printed, nullptr, o);
            ++c.passed;
        } else {
            fault += " (printed: " + printed + ")";
            report(input, nullptr, &fault, o);
            ++c.failed;
        }
    }
}

std::string strip_hash_lines(const std::string& text) {
    std::istringstream in(text);
    std::string line, out;
    while (std::getline(in, line)) {
        if (!line.empty() && line[0] == '#') continue;
        out += line;
        out += '\n';
    }
    return out;
}

}  // namespace

int main(int argc, char** argv) {
    Options o;
    std::vector<std::string> files;
    for (int i = 1; i < argc; ++i) {
        std::string a = argv[i];
        if (a == "--dialect" && i + 1 < argc) {
            if (!parse_dialect(argv[++i], o.dialect)) {
                std::cerr << "sqlcheck: unknown dialect " << argv[i] << "\n";
                return 2;
            }
        } else if (a == "--max-depth" && i + 1 < argc) {
            auto depth = parse_depth(argv[++i]);
            if (!depth) {
                std::cerr << "sqlcheck: --max-depth takes a whole number from 1 to " << vsql::kMaxParseDepth << ", not "
                          << argv[i] << "\n";
                return 2;
            }
            o.max_depth = *depth;
        } else if (a == "--lines") {
            o.lines = true;
        } else if (a == "--nul") {
            o.nul = true;
        } else if (a == "--skip-hash-lines") {
            o.skip_hash = true;
        } else if (a == "--json") {
            o.json = true;
        } else if (a == "--quiet") {
            o.quiet = true;
        } else if (a == "--help" || a == "-h") {
            std::cout << "usage: sqlcheck [--dialect NAME] [--max-depth N] [--lines | --nul] [--skip-hash-lines] [--json] [--quiet] [FILE...]\n";
            return 0;
        } else {
            files.push_back(a);
        }
    }
    std::vector<std::string> texts;
    if (files.empty()) {
        std::ostringstream ss;
        ss << std::cin.rdbuf();
        texts.push_back(ss.str());
    }
    for (const auto& f : files) {
        std::ifstream in(f, std::ios::binary);
        if (!in) {
            std::cerr << "sqlcheck: cannot read " << f << "\n";
            return 2;
        }
        std::ostringstream ss;
        ss << in.rdbuf();
        texts.push_back(ss.str());
    }
    Counts c;
    std::size_t input = 0;
    for (auto& t : texts) {
        if (o.skip_hash) t = strip_hash_lines(t);
        if (o.nul) {
            std::size_t start = 0;
            while (start < t.size()) {
                std::size_t end = t.find('\0', start);
                if (end == std::string::npos) end = t.size();
                if (end > start) check_text(t.substr(start, end - start), input++, o, c);
                start = end + 1;
            }
        } else if (o.lines) {
            std::istringstream in(t);
            std::string line;
            while (std::getline(in, line)) {
                if (line.find_first_not_of(" \t\r") == std::string::npos) continue;
                check_text(line, input++, o, c);
            }
        } else {
            check_text(t, input++, o, c);
        }
    }
    std::cout << c.passed << " passed, " << c.failed << " failed\n";
    return c.failed ? 1 : 0;
}
