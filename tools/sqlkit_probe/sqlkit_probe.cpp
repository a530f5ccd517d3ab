// Reads one request per line, fields separated by tabs, and answers each
// with one line: "ok\t..." or "error\t<message>".
//   kill <condition>                 the kill guard of the condition
//   and <e1> <e2> ...                the AND of the expressions
//   wrap <statement> <predicate>     the first FROM relation of a SELECT
//                                    wrapped with the predicate: "ok\t<applied>\t<sql>"
//   unqualify <expression> <name>    the expression without that qualifier
#include <iostream>
#include <string>
#include <vector>

#include "base/errors.h"
#include "base/internal_failure.h"
#include "sql/builders.h"
#include "sql/expr_helpers.h"
#include "sql/parsing.h"
#include "vsql/printer.h"

namespace {

std::vector<std::string> split_tabs(const std::string& line) {
    std::vector<std::string> out;
    std::size_t start = 0;
    for (;;) {
        std::size_t tab = line.find('\t', start);
        out.push_back(line.substr(start, tab == std::string::npos ? std::string::npos : tab - start));
        if (tab == std::string::npos) break;
        start = tab + 1;
    }
    return out;
}

std::string answer(const std::vector<std::string>& f) {
    using namespace quorvel;
    const std::string& op = f[0];
    auto expr = [](const std::string& text) -> vsql::ExprPtr {
        auto parsed = parse_constraint_expression(text);
        if (!parsed.ok()) throw std::runtime_error(display_rewrite_error(parsed.error()));
        return std::move(parsed).value();
    };
    if (op == "kill" && f.size() == 2) return "ok\t" + vsql::to_sql(*build_kill_call(expr(f[1])));
    if (op == "and" && f.size() >= 2) {
        std::vector<vsql::ExprPtr> parts;
        for (std::size_t i = 1; i < f.size(); ++i) parts.push_back(expr(f[i]));
        return "ok\t" + vsql::to_sql(*and_all(std::move(parts)));
    }
    if (op == "unqualify" && f.size() == 3) return "ok\t" + vsql::to_sql(*unqualify_columns(expr(f[1]), f[2]));
    if (op == "wrap" && f.size() == 3) {
        auto parsed = parse_single_statement(f[1], SqlDialect::DuckDb);
        if (!parsed.ok()) throw std::runtime_error(display_sql_parse_error(parsed.error()));
        auto statement = std::move(parsed).value();
        auto* q = statement->as<vsql::QueryStatement>();
        auto* select = q && q->query->body ? q->query->body->as<vsql::Select>() : nullptr;
        if (!select || select->from.empty()) throw std::runtime_error("not a SELECT with FROM");
        auto wrapped = wrap_table_with_filter(select->from[0].relation, expr(f[2]));
        if (!wrapped.ok()) throw std::runtime_error(display_rewrite_error(wrapped.error()));
        return std::string("ok\t") + (wrapped->applied ? "applied" : "not_applied") + "\t" + vsql::to_sql(*statement);
    }
    throw std::runtime_error("bad request");
}

}  // namespace

int main() {
    std::string line;
    while (std::getline(std::cin, line)) {
        try {
            std::cout << answer(split_tabs(line)) << "\n";
        } catch (const std::exception& e) {
            std::cout << "error\t" << e.what() << "\n";
        }
    }
    return 0;
}
