// Fuzz driver for the JSON reader and writer and the JSON formats built on
// them. GCC has no libFuzzer, so this driver makes its own inputs: random
// well-formed documents (generic and shaped like policy lists and catalog
// snapshots), and byte-level mutations of earlier inputs. Every input goes
// through the syntax check and the three typed readers; the driver checks
//   - that nothing crashes (run it under ASan and UBSan),
//   - that every error has a position inside the text,
//   - that a typed reader accepts only well-formed JSON,
//   - that written documents (compact and pretty) read back to the same value,
//   - that no single input takes long (a hang shows as a slow input).
//
// Usage: json_fuzz [--seconds N] [--iterations N] [--seed N] [--verbose]
#include <algorithm>
#include <chrono>
#include <cinttypes>
#include <cmath>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <random>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "catalog/catalog_snapshot.h"
#include "policy/policy.h"
#include "policy/policy_json.h"
#include "vjson/reader.h"
#include "vjson/writer.h"

namespace {

using Clock = std::chrono::steady_clock;

// A JSON value as plain data, where `kind` says which one of the other fields counts. Members are
// a list of pairs and not a map, so their order and repeated keys survive and take part in the
// comparison.
struct Value {
    enum class Kind { Null, Bool, Number, String, Array, Object } kind = Kind::Null;
    bool boolean = false;
    vjson::Number number;
    std::string text;
    std::vector<Value> items;
    std::vector<std::pair<std::string, Value>> members;
};

// Numbers of different kinds are unequal even when their values agree: an unsigned 5 is not the
// float 5.0. A round trip therefore has to keep the kind too.
bool same_number(const vjson::Number& a, const vjson::Number& b) {
    if (a.kind != b.kind) return false;
    switch (a.kind) {
        case vjson::Number::Kind::Unsigned: return a.unsigned_value == b.unsigned_value;
        case vjson::Number::Kind::Signed: return a.signed_value == b.signed_value;
        // Compares the bytes and not the values, so 0.0 and -0.0 differ and a lost sign or a
        // last-bit rounding error is noticed.
        case vjson::Number::Kind::Float: return std::memcmp(&a.float_value, &b.float_value, sizeof(double)) == 0;
    }
    return false;
}

// Compares by position, so {"a":1,"b":2} and {"b":2,"a":1} are different. The size checks come
// first because the loops index both lists with one counter.
bool same(const Value& a, const Value& b) {
    if (a.kind != b.kind) return false;
    switch (a.kind) {
        case Value::Kind::Null: return true;
        case Value::Kind::Bool: return a.boolean == b.boolean;
        case Value::Kind::Number: return same_number(a.number, b.number);
        case Value::Kind::String: return a.text == b.text;
        case Value::Kind::Array:
            if (a.items.size() != b.items.size()) return false;
            for (std::size_t i = 0; i < a.items.size(); ++i)
                if (!same(a.items[i], b.items[i])) return false;
            return true;
        case Value::Kind::Object:
            if (a.members.size() != b.members.size()) return false;
            for (std::size_t i = 0; i < a.members.size(); ++i)
                if (a.members[i].first != b.members[i].first || !same(a.members[i].second, b.members[i].second))
                    return false;
            return true;
    }
    return false;
}

// Reads any value into a tree; the reader's nesting limit bounds the recursion.
bool read_tree(vjson::Reader& r, Value& out) {
    // One character of lookahead picks the branch. On the first error false goes straight up
    // through all levels, the reader holds the error and `out` may be partly filled.
    switch (r.peek()) {
        case vjson::Reader::kEnd: return r.expect_value_start();
        case 'n': out.kind = Value::Kind::Null; return r.read_null("null");
        case 't':
        case 'f': out.kind = Value::Kind::Bool; return r.read_bool(out.boolean, "a boolean");
        case '"': out.kind = Value::Kind::String; return r.read_string(out.text, "a string");
        case '[': {
            out.kind = Value::Kind::Array;
            if (!r.enter_array()) return false;
            // Kept outside the loop so that the reader can tell the first element, which has no
            // comma before it, from later ones.
            bool first = true;
            for (;;) {
                bool has = false;
                if (!r.next_element(first, has)) return false;
                if (!has) return r.end_array();
                // The element is added first and then read in place. The reference stays valid
                // because the nested call fills only that element's own lists and never this one.
                out.items.emplace_back();
                if (!read_tree(r, out.items.back())) return false;
            }
        }
        case '{': {
            out.kind = Value::Kind::Object;
            if (!r.enter_object()) return false;
            bool first = true;
            for (;;) {
                bool has = false;
                std::string key;
                if (!r.next_key(&key, first, has)) return false;
                if (!has) return r.end_object();
                // A repeated key gets an entry of its own and does not overwrite the earlier one.
                out.members.emplace_back(std::move(key), Value{});
                if (!r.read_colon() || !read_tree(r, out.members.back().second)) return false;
            }
        }
        default:
            // A number is recognised by a minus sign or a digit; any other character that starts
            // no JSON value ends as a type error.
            if (r.peek() == '-' || (r.peek() >= '0' && r.peek() <= '9')) {
                out.kind = Value::Kind::Number;
                return r.read_number(out.number);
            }
            return r.fail_invalid_type("a value");
    }
}

// Reports no errors itself: callers must look at w.ok() afterwards. Recursion goes as deep as the
// tree.
void write_tree(const Value& v, vjson::Writer& w) {
    switch (v.kind) {
        case Value::Kind::Null: w.null(); break;
        case Value::Kind::Bool: w.boolean(v.boolean); break;
        case Value::Kind::Number:
            // The kind picks the writer call, so large unsigned values do not pass through a
            // signed type and floats are written as floats, which same_number needs when the text
            // is read back.
            if (v.number.kind == vjson::Number::Kind::Unsigned) w.unsigned_integer(v.number.unsigned_value);
            else if (v.number.kind == vjson::Number::Kind::Signed) w.integer(v.number.signed_value);
            else w.number(v.number.float_value);
            break;
        case Value::Kind::String: w.string(v.text); break;
        case Value::Kind::Array:
            w.begin_array();
            for (const auto& item : v.items) write_tree(item, w);
            w.end_array();
            break;
        case Value::Kind::Object:
            w.begin_object();
            for (const auto& [key, value] : v.members) {
                w.key(key);
                write_tree(value, w);
            }
            w.end_object();
            break;
    }
}

// Makes the random inputs, both as trees and as text. All draws come from one engine, so a seed
// fixes the whole sequence only while the order of draws stays the same: adding or moving one
// changes everything generated after it.
class Generator {
public:
    explicit Generator(std::uint64_t seed) : rng_(seed) {}

    // Gives 0 to n - 1. For n = 0 it gives 0, where n - 1 would wrap round to the largest value,
    // so a caller that uses the result as an index must rule out an empty range itself.
    std::uint64_t below(std::uint64_t n) { return n ? std::uniform_int_distribution<std::uint64_t>(0, n - 1)(rng_) : 0; }
    // The draw is 0 to 99, so chance(30) holds for 0 to 29, chance(0) never and chance(100)
    // always.
    bool chance(int percent) { return below(100) < static_cast<std::uint64_t>(percent); }

    std::string random_string() {
        static const char* const kPieces[] = {"a", "Z", " ", "\"", "\\", "/", "\n", "\t", "\x01", "\x1f", "\x7f",
                                              "\xc3\xa9", "\xe2\x82\xac", "\xf0\x9f\x98\x80", "sources", "on_fail",
                                              "KILL", "UDF f", "Udf", "\x00"};
        std::string s;
        const std::uint64_t n = below(8);
        for (std::uint64_t i = 0; i < n; ++i) {
            const std::uint64_t k = below(std::size(kPieces));
            // The last piece begins with a NUL and would add nothing as a C string, so it is
            // pushed as a single character. It must stay last in the table for this test to find
            // it.
            if (k == std::size(kPieces) - 1) s.push_back('\0');
            else s += kPieces[k];
        }
        return s;
    }

    vjson::Number random_number() {
        vjson::Number n;
        switch (below(4)) {
            case 0:
                n.kind = vjson::Number::Kind::Unsigned;
                // Half of the values are small and half are spread over the full 64 bits.
                n.unsigned_value = chance(50) ? below(1000) : rng_();
                break;
            case 1:
                n.kind = vjson::Number::Kind::Signed;
                // Maps 0 .. INT64_MAX - 1 to -1 .. -INT64_MAX. The result is always negative,
                // since zero and above belong to the Unsigned case, and neither step can overflow.
                n.signed_value = -static_cast<std::int64_t>(below(INT64_MAX)) - 1;
                break;
            default: {
                n.kind = vjson::Number::Kind::Float;
                std::uint64_t bits = rng_();
                double d = 0;
                std::memcpy(&d, &bits, sizeof d);
                // NaN and the infinities have no JSON form and are always replaced; half of the
                // other bit patterns are replaced too. The substitutes are multiples of 1/64,
                // which a double holds exactly: a draw of 1 gives -499.984375, and 32000 gives 0.
                if (!std::isfinite(d) || chance(50)) d = static_cast<double>(below(100000)) / 64.0 - 500.0;
                n.float_value = d;
                // Integral floats below 2^64 would read back as integers only when
                // written without ".0"; the writer always adds it, so keep them.
                break;
            }
        }
        return n;
    }

    Value random_value(int depth) {
        Value v;
        // Picks 4 and 5 are the containers. At the depth limit only the four scalar kinds can be
        // drawn, which is what ends the recursion.
        const std::uint64_t pick = depth >= max_depth_ ? below(4) : below(6);
        switch (pick) {
            case 0: v.kind = Value::Kind::Null; break;
            case 1: v.kind = Value::Kind::Bool; v.boolean = chance(50); break;
            case 2: v.kind = Value::Kind::Number; v.number = random_number(); break;
            case 3: v.kind = Value::Kind::String; v.text = random_string(); break;
            case 4: {
                v.kind = Value::Kind::Array;
                // Up to four children, but at most one below level 20: deep trees go on as thin
                // chains and do not multiply at each level.
                const std::uint64_t n = below(depth > 20 ? 2 : 5);
                for (std::uint64_t i = 0; i < n; ++i) v.items.push_back(random_value(depth + 1));
                break;
            }
            default: {
                v.kind = Value::Kind::Object;
                const std::uint64_t n = below(depth > 20 ? 2 : 5);
                // Keys are drawn without regard to earlier ones, so empty and repeated keys occur.
                for (std::uint64_t i = 0; i < n; ++i) v.members.emplace_back(random_string(), random_value(depth + 1));
                break;
            }
        }
        return v;
    }

    // Stays in force for later random_value calls; the methods that build text directly do not use
    // it.
    void set_max_depth(int d) { max_depth_ = d; }

    std::string string_list() {
        std::string s = "[";
        const std::uint64_t n = below(3);
        // quote_string does the escaping, so the list is well-formed whatever the random string
        // contains.
        for (std::uint64_t i = 0; i < n; ++i) s += (i ? ", " : "") + vjson::quote_string(random_string());
        return s + "]";
    }

    std::string string_map() {
        std::string s = "{";
        const std::uint64_t n = below(3);
        for (std::uint64_t i = 0; i < n; ++i)
            s += (i ? ", " : "") + vjson::quote_string(random_string()) + ": " + vjson::quote_string(random_string());
        return s + "}";
    }

    // A document shaped like a policy list: right keys, mostly right kinds.
    std::string policy_list() {
        static const char* const kOnFail[] = {"REMOVE", "kill", "UDF f", "RELATION UDF g", "UI", "bogus", " udf  x "};
        std::string s = "[";
        const std::uint64_t n = below(4);
        for (std::uint64_t i = 0; i < n; ++i) {
            if (i) s += ",";
            // One policy in five is written as an array, where a value is known only by its
            // position. The order of `fields` therefore matters for that form.
            const bool array_form = chance(20);
            std::vector<std::pair<std::string, std::string>> fields = {
                {"sources", string_list()},
                {"required_sources", string_list()},
                {"dimensions", string_list()},
                {"dimension_aliases", string_map()},
                {"dimension_queries", string_map()},
                {"sink", chance(30) ? "null" : vjson::quote_string(random_string())},
                {"sink_alias", chance(30) ? "null" : vjson::quote_string(random_string())},
                {"source_aliases", string_map()},
                {"constraint", vjson::quote_string(random_string())},
                {"on_fail", vjson::quote_string(kOnFail[below(std::size(kOnFail))])},
                {"description", chance(30) ? "null" : vjson::quote_string(random_string())},
            };
            if (array_form) {
                // In three cases of ten the length is drawn from 0 to 12 for 11 fields. A 4 leaves
                // a short array, and a 12 writes all eleven values and then one surplus element.
                const std::uint64_t keep = chance(70) ? fields.size() : below(fields.size() + 2);
                s += "[";
                for (std::uint64_t k = 0; k < keep && k < fields.size(); ++k) s += (k ? "," : "") + fields[k].second;
                if (keep > fields.size()) s += ",1";
                s += "]";
            } else {
                s += "{";
                bool first = true;
                for (const auto& [key, value] : fields) {
                    // Leaves out any key now and then, required or not. Because of this the comma
                    // depends on `first` and not on the loop position.
                    if (chance(15)) continue;
                    s += (first ? "" : ", ") + vjson::quote_string(key) + ": " + value;
                    first = false;
                }
                // If all keys were left out, `first` is still true and the extra member gets no
                // comma before it.
                if (chance(20)) s += std::string(first ? "" : ", ") + "\"extra\": [1, {\"a\": null}]";
                s += "}";
            }
        }
        return s + "]";
    }

    std::string catalog() {
        std::string s = "{\"dialect\": " + (chance(30) ? std::string("null") : vjson::quote_string(random_string()));
        s += ", \"search_path\": " + string_list();
        s += ", \"tables\": {";
        const std::uint64_t n = below(3);
        for (std::uint64_t i = 0; i < n; ++i) {
            s += (i ? ", " : "") + vjson::quote_string(random_string()) + ": ";
            std::string rc;
            // The row counts cover null, the full unsigned range, a negative number, an exponent
            // form and 18446744073709551616, which is one more than 64 unsigned bits can hold.
            switch (below(6)) {
                case 0: rc = "null"; break;
                case 1: rc = std::to_string(rng_()); break;
                case 2: rc = "-1"; break;
                case 3: rc = "1e3"; break;
                case 4: rc = "18446744073709551616"; break;
                default: rc = "7"; break;
            }
            // A quarter of the tables use the array form, with the same three values in the order
            // of the object's keys.
            if (chance(25)) s += "[" + string_list() + ", " + string_map() + ", " + rc + "]";
            else s += "{\"columns\": " + string_list() + ", \"types\": " + string_map() + ", \"row_count\": " + rc + "}";
        }
        s += "}, \"unique_columns\": [";
        const std::uint64_t u = below(3);
        for (std::uint64_t i = 0; i < u; ++i) s += (i ? ", " : "") + string_list();
        s += "], \"aggregate_functions\": [";
        const std::uint64_t a = below(3);
        for (std::uint64_t i = 0; i < a; ++i)
            s += (i ? ", " : "") + std::string("{\"name\": ") + vjson::quote_string(random_string()) +
                 ", \"aliases\": " + string_list() + ", \"source\": \"user_declared\"}";
        return s + "]}";
    }

    // A document shaped like the JSON form of an ON FAIL action.
    std::string resolution() {
        static const char* const kNames[] = {"Remove", "Kill", "Udf", "RelationUdf", "Ui", "udf", ""};
        static const char* const kValues[] = {"null", "\"f\"", "\"\"", "true", "[]", "{}", "1"};
        // Name and value are drawn independently, so many pairs do not fit together. The name
        // alone, as a plain string, is a form of its own.
        const std::string name = vjson::quote_string(kNames[below(std::size(kNames))]);
        if (chance(30)) return name;
        std::string s = "{" + name + ": " + kValues[below(std::size(kValues))];
        if (chance(20)) s += ", \"Kill\": null";
        return s + "}";
    }

    // Nests a 0 in `levels` random containers. Each closer goes in front of the earlier ones so
    // that the innermost closes first: an array and then an object give [{"k":0}].
    std::string deep(int levels) {
        std::string open;
        std::string close;
        for (int i = 0; i < levels; ++i) {
            if (chance(50)) {
                open += "[";
                close = "]" + close;
            } else {
                open += "{\"k\":";
                close = "}" + close;
            }
        }
        return open + "0" + close;
    }

    // Applies one to four edits, each to the result of the one before. The result can be any
    // bytes, including invalid UTF-8 or nothing at all.
    std::string mutate(std::string s) {
        static const char kInteresting[] = "[]{}\",:\\u0123456789eE.-+ntfrl \n\t\x01\xc3\xa9\xff";
        const std::uint64_t rounds = 1 + below(4);
        for (std::uint64_t r = 0; r < rounds; ++r) {
            // May equal the size, so that insertions can also append; the edits that need a byte
            // at this place test for it themselves.
            const std::size_t pos = s.empty() ? 0 : below(s.size() + 1);
            switch (below(7)) {
                case 0:
                    if (!s.empty() && pos < s.size()) s[pos] = static_cast<char>(rng_());
                    break;
                // The - 1 keeps the terminating NUL of the array out of the draw.
                case 1: s.insert(pos, 1, kInteresting[below(sizeof kInteresting - 1)]); break;
                case 2:
                    // Removes one to eight bytes, but no more than are left: with three left,
                    // below(3) + 1 is at most 3.
                    if (pos < s.size()) s.erase(pos, 1 + below(std::min<std::size_t>(8, s.size() - pos)));
                    break;
                case 3:
                    if (pos < s.size()) {
                        const std::size_t len = 1 + below(std::min<std::size_t>(16, s.size() - pos));
                        // substr makes a copy first, so the string is not inserting from the
                        // buffer it is changing.
                        s.insert(pos, s.substr(pos, len));
                    }
                    break;
                // Cuts the text off at `pos`, which leaves literals, strings and containers
                // unfinished.
                case 4: s.resize(pos); break;
                case 5: s.insert(pos, chance(50) ? "\\ud800" : "\\udc00"); break;
                default: s.insert(pos, std::string(1 + below(200), chance(50) ? '[' : '{')); break;
            }
        }
        return s;
    }

private:
    std::mt19937_64 rng_;
    int max_depth_ = 6;
};

// Totals of the run, printed by main at the end. `failures` counts reports and not inputs, so a
// single input can add several.
struct Stats {
    std::uint64_t inputs = 0;
    std::uint64_t well_formed = 0;
    std::uint64_t policy_lists = 0;
    std::uint64_t catalogs = 0;
    std::uint64_t resolutions = 0;
    std::uint64_t round_trips = 0;
    std::uint64_t failures = 0;
    double slowest_ms = 0;
    std::size_t slowest_len = 0;
};

Stats stats;
bool verbose = false;

// Only records the failure and returns, so one run can find many. At most 300 bytes of the input
// are shown, next to its full length.
void report_failure(const char* what, std::string_view input) {
    ++stats.failures;
    std::string shown(input.substr(0, 300));
    std::fprintf(stderr, "FAILURE: %s\n  input (%zu bytes): %s\n", what, input.size(), shown.c_str());
}

void check_position(const vjson::Error& e, std::string_view input, const char* reader) {
    // A text without a newline has one line, and "a\nb" has two. The column is held only against
    // the length of the whole input, not of its line, and an error without a message also counts
    // as a failure.
    const auto lines = static_cast<std::uint64_t>(std::count(input.begin(), input.end(), '\n')) + 1;
    if (e.position.line < 1 || e.position.line > lines || e.position.column > input.size() || e.message.empty())
        report_failure(reader, input);
}

// Sends one input through the syntax check and the typed readers. The syntax check comes first
// because its verdict is the measure for the rest: a reader may refuse well-formed JSON of the
// wrong shape, but accepting malformed JSON is a failure.
void run_input(std::string_view input) {
    const auto start = Clock::now();
    ++stats.inputs;

    // Holds an error if there is one, so a set value means malformed.
    const auto syntax = vjson::validate(input);
    if (syntax) check_position(*syntax, input, "syntax error position out of range");
    else ++stats.well_formed;

    auto specs = quorvel::parse_policy_specs_json(input);
    if (!specs.ok()) {
        check_position(specs.error(), input, "policy list error position out of range");
    } else {
        ++stats.policy_lists;
        if (syntax) report_failure("policy list accepted malformed JSON", input);
        vjson::Writer w;
        w.begin_array();
        for (const auto& spec : *specs) {
            auto record = quorvel::policy_record_from_spec(spec);
            // A spec that cannot be turned into a record is left out and not reported; the array
            // around the others must still be well-formed.
            if (record.ok()) quorvel::serialize_policy_record(*record, w);
        }
        w.end_array();
        if (!w.ok() || vjson::validate(w.text())) report_failure("normalised policy JSON is not well-formed", input);
    }

    auto catalog = quorvel::parse_catalog_snapshot_json(input);
    if (!catalog.ok()) {
        check_position(catalog.error(), input, "catalog error position out of range");
    } else {
        ++stats.catalogs;
        if (syntax) report_failure("catalog accepted malformed JSON", input);
    }

    auto resolution = quorvel::parse_resolution_json(input);
    if (!resolution.ok()) {
        check_position(resolution.error(), input, "resolution error position out of range");
    } else {
        ++stats.resolutions;
        if (syntax) report_failure("resolution accepted malformed JSON", input);
        vjson::Writer w(vjson::Writer::Layout::Compact);
        quorvel::write_resolution_json(*resolution, w);
        auto back = quorvel::parse_resolution_json(w.text());
        // back.ok() has to be tested before the value is read, as a failed parse has none to
        // compare.
        if (!back.ok() || !(*back == *resolution)) report_failure("resolution does not round-trip", input);
    }

    // A well-formed input read as a tree writes back to a text that reads to the same tree.
    if (!syntax) {
        Value tree;
        vjson::Reader r(input);
        // end_document is needed as well: read_tree stops after one value and does not look at
        // what follows it.
        if (read_tree(r, tree) && r.end_document()) {
            for (auto layout : {vjson::Writer::Layout::Compact, vjson::Writer::Layout::Pretty}) {
                vjson::Writer w(layout);
                write_tree(tree, w);
                Value back;
                vjson::Reader r2(w.text());
                // The order matters: `back` is complete only after both reader calls have
                // succeeded, so the comparison comes last.
                if (!w.ok() || !read_tree(r2, back) || !r2.end_document() || !same(tree, back))
                    report_failure("tree does not round-trip through the writer", input);
            }
            ++stats.round_trips;
        } else if (r.error().message != "number out of range") {
            // A number may be correct JSON and still not fit the number types, so that one refusal
            // is let through. It is recognised by its exact message: rewording it in the reader
            // would turn such inputs into failures here.
            report_failure("tree reader rejected well-formed JSON", input);
        }
    }

    double ms = std::chrono::duration<double, std::milli>(Clock::now() - start).count();
    if (ms > 5) {
        // Time the reading alone again, so that a busy machine does not pass for a slow input.
        for (int i = 0; i < 3; ++i) {
            const auto again = Clock::now();
            (void)vjson::validate(input);
            (void)quorvel::parse_policy_specs_json(input);
            (void)quorvel::parse_catalog_snapshot_json(input);
            (void)quorvel::parse_resolution_json(input);
            // Keeps the smallest of the first time and three repeats: 40 ms followed by 3, 2 and 4
            // counts as 2.
            ms = std::min(ms, std::chrono::duration<double, std::milli>(Clock::now() - again).count());
        }
    }
    if (ms > stats.slowest_ms) {
        stats.slowest_ms = ms;
        stats.slowest_len = input.size();
    }
    if (ms > 1000) report_failure("input took more than a second", input);
}

// Starts from a known tree, where run_input starts from text. A reader that misreads a value the
// same way each time would pass the tree check there, but not this one.
void round_trip_generated(Generator& g) {
    // Mostly a limit of 1 to 8 levels, and one time in twenty 1 to 126. The root is at depth 1, so
    // a limit of 1 gives a single scalar.
    g.set_max_depth(static_cast<int>(1 + g.below(g.chance(5) ? 126 : 8)));
    const Value v = g.random_value(1);
    for (auto layout : {vjson::Writer::Layout::Compact, vjson::Writer::Layout::Pretty}) {
        vjson::Writer w(layout);
        write_tree(v, w);
        Value back;
        vjson::Reader r(w.text());
        if (!w.ok() || !read_tree(r, back) || !r.end_document() || !same(v, back)) {
            report_failure("generated tree does not round-trip", w.text());
            // If the text was read but the values differ, there is no reader error to print, and
            // the text is not run any further.
            if (!r.failed()) continue;
            std::fprintf(stderr, "  reader: %s\n", r.error().display().c_str());
        }
        // The same text also goes through the typed readers and the timing.
        run_input(w.text());
    }
}

}  // namespace

int main(int argc, char** argv) {
    // By default the run ends after a minute, with no limit on iterations; whichever limit is
    // reached first ends it.
    double seconds = 60;
    std::uint64_t iterations = UINT64_MAX;
    std::uint64_t seed = static_cast<std::uint64_t>(Clock::now().time_since_epoch().count());
    for (int i = 1; i < argc; ++i) {
        const std::string_view arg = argv[i];
        // An option that stands last without its value fails this test and ends in the usage
        // message. ++i steps over the value so that it is not taken for an option.
        if (arg == "--seconds" && i + 1 < argc) seconds = std::atof(argv[++i]);
        else if (arg == "--iterations" && i + 1 < argc) iterations = std::strtoull(argv[++i], nullptr, 10);
        else if (arg == "--seed" && i + 1 < argc) seed = std::strtoull(argv[++i], nullptr, 10);
        else if (arg == "--verbose") verbose = true;
        else {
            std::fprintf(stderr, "usage: json_fuzz [--seconds N] [--iterations N] [--seed N] [--verbose]\n");
            return 2;
        }
    }
    // Printed before the first input, so that even a run that crashes leaves the seed to repeat it
    // with.
    std::printf("json_fuzz: seed %" PRIu64 "\n", seed);
    Generator g(seed);

    // Eight samples of the accepted shapes, from which all mutation starts. The replacement code
    // below relies on this count.
    std::vector<std::string> pool = {
        "[]", "{}", R"("Remove")", R"({"Udf": "f"})",
        R"([{"sources": ["t"], "constraint": "c", "on_fail": "KILL"}])",
        R"([[["t"], [], [], {}, {}, null, null, {}, "c", "UDF f", null]])",
        R"({"tables": {"t": {"columns": ["a"], "row_count": 5}}, "unique_columns": [["t", "a"]]})",
        R"([null, null, [], {"t": [["a", "b"]]}])",
    };
    const auto deadline = Clock::now() + std::chrono::duration<double>(seconds);
    std::uint64_t n = 0;
    for (; n < iterations && Clock::now() < deadline; ++n) {
        std::string input;
        // Generated inputs take half of the draws, one tenth for each kind; the other half are
        // mutations from the pool.
        switch (g.below(10)) {
            // The texts made here do not enter the pool: `continue` goes straight to the next
            // iteration.
            case 0: round_trip_generated(g); continue;
            case 1: input = g.policy_list(); break;
            case 2: input = g.catalog(); break;
            case 3: input = g.deep(static_cast<int>(120 + g.below(16))); break;
            case 4: input = g.resolution(); break;
            default: input = g.mutate(pool[g.below(pool.size())]); break;
        }
        run_input(input);
        // Keep some inputs to mutate further, replacing old ones.
        if (input.size() < 4096) {
            // Only inputs under 4096 bytes are kept, which stops repeated mutation from growing
            // them without bound. Once the pool holds 512, a random entry from 8 to 511 is
            // replaced, so the first eight samples remain.
            if (pool.size() < 512) pool.push_back(input);
            else pool[8 + g.below(pool.size() - 8)] = input;
        }
        if (verbose && n % 100000 == 0) std::printf("  %" PRIu64 " iterations\n", n);
    }
    std::printf(
        "json_fuzz: %" PRIu64 " iterations, %" PRIu64 " inputs, %" PRIu64 " well-formed, %" PRIu64
        " policy lists, %" PRIu64 " catalogs, %" PRIu64 " resolutions, %" PRIu64
        " tree round trips; slowest input %.3f ms (%zu bytes); %" PRIu64 " failures\n",
        n, stats.inputs, stats.well_formed, stats.policy_lists, stats.catalogs, stats.resolutions, stats.round_trips,
        stats.slowest_ms, stats.slowest_len, stats.failures);
    // The exit status is 1 if anything was reported and 0 otherwise; 2 is used for wrong
    // arguments.
    return stats.failures ? 1 : 0;
}
