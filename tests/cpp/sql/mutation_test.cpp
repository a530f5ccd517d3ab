/*
 * Fuzzes the SQL parser and printer with damaged statements. The tokenizer cuts each seed into
 * words once, then each of 600 rounds edits a fresh copy of those words, joins them into text and
 * parses it. A rejected text must carry a usable error, while the statements of an accepted one go
 * through the shared round-trip check. The final count makes sure that enough edited texts still
 * parse for that check to mean something.
 */
#include <gtest/gtest.h>

#include <random>
#include <string>
#include <vector>

#include "sql_test_util.h"
#include "vsql/lexer.h"

namespace {

const char* kSeeds[] = {
    "with c as (select a, sum(b) filter (where b > 0) as s from t group by all) "
    "select c.a, (select max(x) from u where u.k = c.a) from c left join v on c.a = v.a and v.b in (1, 2) "
    "where not exists (select 1 from w where w.a = c.a) and c.s between 1 and 10 order by 1 desc limit 5",
    "select case when a is null then 'x' else cast(b as decimal(10, 2))::varchar end, list_transform(l, x -> x + 1)[1:2], "
    "{'k': [1, 2]}, interval '1' day, extract(year from d), trim(both 'x' from s), count(*) over (partition by a rows between "
    "unbounded preceding and current row) from t tablesample 10% pivot (sum(x) for y in (1, 2)) p",
    "insert into t (a, b) select * exclude (c) from u union all by name select 1, 2 on conflict (a) do update set b = 1 returning *",
    "merge into t using (select * from s) s on t.id = s.id when matched and s.x then update set a = s.a "
    "when not matched then insert values (s.id, s.a)",
    "update t set (a, b) = (1, 2), c = c || 'x' from u where t.id = u.id and t.v ilike '%y%' escape '!'",
};

// Tokens inserted by the mutations.
const char* kFragments[] = {"(", ")", "[", "]", "{", "}", ",", ";", ".", ":", "::", "->", "=", "<>", "*", "-", "'", "\"",
                         "NOT", "AND", "OR", "SELECT", "FROM", "WHERE", "JOIN", "ON", "IN", "IS", "NULL", "CASE",
                         "WHEN", "END", "CAST", "AS", "INTERVAL", "EXISTS", "UNION", "BY", "ORDER", "OVER", "ROWS",
                         "BETWEEN", "LATERAL", "PIVOT", "FOR", "USING", "FILTER", "1", "'x'", "x", "$1", "?", "--", "/*"};

// Random edits of valid statements: every result is either an error or a
// tree whose printed text parses back to an equal tree.
TEST(Mutation, NoInputBreaksTheParserOrTheRoundTrip) {
    // The fixed seed gives the same edits on each run, so a failure can be repeated. Changing a
    // seed statement, a fragment or the order of the rng() calls changes the texts that follow.
    std::mt19937 rng(12345);
    int parsed = 0;
    for (const char* seed : kSeeds) {
        std::vector<vsql::Token> toks;
        std::string text = seed;
        ASSERT_FALSE(vsql::tokenize(text, vsql::Dialect::DuckDb, toks));
        std::vector<std::string> words;
        for (const auto& t : toks)
            if (t.type != vsql::TokenType::End) words.emplace_back(t.text(text));
        for (int round = 0; round < 600; ++round) {
            std::vector<std::string> w = words;
            int edits = 1 + static_cast<int>(rng() % 3);
            // Stops on an empty word list, since the modulo below would divide by zero.
            for (int e = 0; e < edits && !w.empty(); ++e) {
                std::size_t i = rng() % w.size();
                switch (rng() % 3) {
                    case 0: w.erase(w.begin() + static_cast<std::ptrdiff_t>(i)); break;
                    case 1: w.insert(w.begin() + static_cast<std::ptrdiff_t>(i), kFragments[rng() % std::size(kFragments)]); break;
                    default: w[i] = kFragments[rng() % std::size(kFragments)]; break;
                }
            }
            std::string sql;
            // The blank after each word keeps neighbours from fusing, as two "-" words would into
            // the start of a comment.
            for (const auto& x : w) sql += x + " ";
            auto r = vsql::parse(sql);
            if (!r.ok()) {
                EXPECT_FALSE(r.error->message.empty());
                EXPECT_GE(r.error->line, 1u);
                continue;
            }
            for (const auto& s : r.statements) {
                ++parsed;
                SCOPED_TRACE(sql);
                sqltest::expect_round_trip(*s);
            }
        }
    }
    // Guards against a run where nearly all texts are rejected and the round trip is hardly tried.
    // It counts statements, so one text with a ";" inside may add several.
    EXPECT_GT(parsed, 100);
}

}  // namespace
