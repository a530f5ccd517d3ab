// One pass over the tree into one growing buffer.
#include "vsql/printer.h"

#include "vsql/lexer.h"
#include "vsql/operators.h"
#include "vsql/stack_room.h"

#include "vsql/tree.h"
#include "words.h"

#include <algorithm>
#include <cstring>
#include <string>
#include <utility>
#include <vector>

namespace vsql {

namespace {

// Tests one byte, not one character. Bytes from 0x80 up pass because they belong to multi-byte
// UTF-8 characters, so a caller has to settle those itself: split_sql_name decodes them, and
// is_ascii_word refuses them. The parameter is unsigned so that such bytes compare as 0x80 and
// above, not as negative values.
bool is_word_start(unsigned char c) { return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || c == '_' || c >= 0x80; }
// A word may go on with digits and '$' but not begin with them: "a1$" is one word, while "1a" and
// "$a" fail at their first byte.
bool is_word_char(unsigned char c) { return is_word_start(c) || (c >= '0' && c <= '9') || c == '$'; }

// Calls f(part, quoted) for each part of a name as SQL writes it; false when
// the text is not such a name.
template <class F>
bool split_sql_name(std::string_view s, F&& f) {
    // An empty text is not a name. append_ident_impl depends on this: an unquoted empty value
    // fails here and comes out as "" in double quotes, not as nothing at all.
    if (s.empty()) return false;
    std::size_t i = 0;
    for (;;) {
        // Reached at the start of each part, so also straight after a dot. "a." ends here with
        // false, although f has already been called for "a". A caller that collects something in f
        // must therefore look at the return value too.
        if (i >= s.size()) return false;
        std::size_t start = i;
        if (s[i] == '"') {
            ++i;
            for (;;) {
                if (i >= s.size()) return false;
                if (s[i] == '"') {
                    // Two quotes in a row stand for one quote inside the part. In "a""b" the scan
                    // meets the quote at index 2, sees another at 3 and jumps to 4; the quote at
                    // index 5 has no partner, so the part ends there and spans six bytes.
                    if (i + 1 < s.size() && s[i + 1] == '"') {
                        i += 2;
                        continue;
                    }
                    ++i;
                    break;
                }
                ++i;
            }
            // The part is handed over with its quotes still on and inner quotes still doubled. The
            // true flag tells the caller that keyword rules don't apply to it.
            f(s.substr(start, i - start), true);
        } else {
            if (!is_word_start(static_cast<unsigned char>(s[i]))) return false;
            // The byte test lets in anything from 0x80 up; ASCII bytes are settled by it alone,
            // and the others go on to the decoder below.
            while (i < s.size() && is_word_char(static_cast<unsigned char>(s[i]))) {
                if (static_cast<unsigned char>(s[i]) < 0x80) {
                    ++i;
                    continue;
                }
                // Some engine splits a word at non-ASCII white space or a
                // format character, and none reads malformed UTF-8 alike.
                std::size_t len = 1;
                std::uint32_t cp = utf8_decode(s, i, len);
                if (cp == kInvalidCodePoint || is_engine_space(cp)) return false;
                // Moves past the whole code point, so that its continuation bytes are not decoded
                // as characters of their own.
                i += len;
            }
            f(s.substr(start, i - start), false);
        }
        if (i == s.size()) return true;
        // After a part there may be a dot or the end of the text. "a b" and a closing quote
        // followed directly by a letter both fail here.
        if (s[i] != '.') return false;
        ++i;
    }
}

// Reserved words a call may still use as its name (DuckDB's type and
// function-name keywords).
constexpr std::string_view kCallableKeywords[] = {
    "all",
    "anti",
    "any",
    "array",
    "asof",
    "at",
    "authorization",
    "binary",
    "by",
    "collation",
    "concurrently",
    "cross",
    "freeze",
    "full",
    "generated",
    "glob",
    "ilike",
    "inner",
    "is",
    "isnull",
    "join",
    "left",
    "like",
    "map",
    "natural",
    "notnull",
    "outer",
    "overlaps",
    "positional",
    "right",
    "semi",
    "similar",
    "some",
    "struct",
    "tablesample",
    "tuple",
    "unpack",
    "verbose",
};
// Lifts the reserved-word ban for function names. bare_ok consults it when function_name is set,
// so "left" can be printed bare before a parenthesis though the rule for ordinary names may
// differ.
bool is_callable_keyword(std::string_view w) { return detail::is_one_of(w, kCallableKeywords); }
// Words that the parser reads as their own construct when followed by "(".
constexpr std::string_view kSpecialFormWords[] = {
    "case",
    "cast",
    "columns",
    "default",
    "exists",
    "extract",
    "false",
    "interval",
    "not",
    "null",
    "row",
    "true",
    "try_cast",
};
// Checked ahead of the callable list in bare_ok. A function really named by one of these words has
// to be quoted, or the text would parse back as the construct and not as a call.
bool is_special_form_word(std::string_view w) { return detail::is_one_of(w, kSpecialFormWords); }

// The printer's output: appends that stay inline and check room once.  Its
// storage is kept by the thread from one printed text to the next.
class TextBuffer {
public:
    // Takes over the thread's spare string and stretches it to its full capacity. From here on
    // store_.size() means the room available, while size_ counts the bytes written; whatever lies
    // past size_ is leftover and must not be read as text.
    TextBuffer() : store_(std::move(spare())) { store_.resize(store_.capacity()); }
    ~TextBuffer() {
        // Hands the storage back for the next buffer on this thread, unless it has grown past
        // kKeptCapacity; a larger one is freed with store_, so one huge statement doesn't pin its
        // memory to the thread. The swap puts the old spare into store_, which is then destroyed.
        if (store_.capacity() <= kKeptCapacity) spare().swap(store_);
    }
    // Copying is ruled out because each buffer hands its storage back to the thread's spare when
    // it ends.
    TextBuffer(const TextBuffer&) = delete;
    TextBuffer& operator=(const TextBuffer&) = delete;

    void push_back(char c) {
        if (size_ == store_.size()) grow(1);
        store_[size_++] = c;
    }
    void append(const char* s, std::size_t n) {
        // Compares the free room with n by subtraction. That can't wrap, since size_ stays at or
        // below store_.size().
        if (store_.size() - size_ < n) grow(n);
        std::memcpy(store_.data() + size_, s, n);
        size_ += n;
    }
    void append(std::string_view s) { append(s.data(), s.size()); }
    void append(const char* s) { append(std::string_view(s)); }
    void append(const std::string& s) { append(s.data(), s.size()); }
    std::size_t size() const { return size_; }
    // Has no bounds check: i must be below size(). The unary case in Printer::expr tests that
    // before it reads.
    char operator[](std::size_t i) const { return store_[i]; }
    // Opens a gap of one byte at position at, which must not exceed size(). The push_back comes
    // first because it makes the room and may move the storage; the byte it wrote is then
    // overwritten by the shift or by the last line. With "--x" and at = 1, the two bytes "-x" move
    // right and the result is "- -x". The cost grows with the text after at.
    void insert(std::size_t at, char c) {
        push_back(c);
        std::memmove(store_.data() + at + 1, store_.data() + at, size_ - 1 - at);
        store_[at] = c;
    }
    // Copies the written bytes alone, so the result doesn't carry the spare room of the buffer.
    std::string text() const { return std::string(store_.data(), size_); }

private:
    // 1 << 20 is 1,048,576 bytes, the largest capacity a thread holds on to between texts.
    static constexpr std::size_t kKeptCapacity = std::size_t{1} << 20;
    // One string per thread, so buffers on different threads share nothing and need no lock. While
    // a TextBuffer is alive, its storage is out of the spare; a second one on the same thread
    // works with a string of its own.
    static std::string& spare() {
        thread_local std::string s;
        return s;
    }
    // Grows to the largest of 256 bytes, double the present room and what the append needs.
    // Doubling keeps the copying low over many small appends. With 256 bytes of room, 250 written
    // and 1000 to add, the new room is 1250, as 512 would be too small.
    void grow(std::size_t n) { store_.resize(std::max<std::size_t>(std::max<std::size_t>(256, 2 * store_.size()), size_ + n)); }

    std::string store_;
    std::size_t size_ = 0;
};

// Writes v between open and close and doubles each close character inside it, so the value can't
// end the quoting early. The open character is left single when it differs: a]b in brackets
// becomes [a]]b]. v must be the plain value, because text that is already escaped would be doubled
// again. String literals go through here as well, so it's becomes 'it''s'.
template <class Out>
void append_quoted(Out& out, std::string_view v, char open, char close) {
    out.push_back(open);
    for (std::size_t at = v.find(close); at != std::string_view::npos; at = v.find(close)) {
        // Copies up to and including the close character, then the next line adds its twin.
        // remove_prefix drops both from view, so the same character isn't found again on the next
        // round.
        out.append(v.data(), at + 1);
        out.push_back(close);
        v.remove_prefix(at + 1);
    }
    out.append(v.data(), v.size());
    out.push_back(close);
}

// One ASCII word: letters, digits, '_' and '$', not starting with a digit or '$'.
bool is_ascii_word(std::string_view v) {
    if (v.empty() || !is_word_start(static_cast<unsigned char>(v[0]))) return false;
    for (char ch : v) {
        auto c = static_cast<unsigned char>(ch);
        if (c >= 0x80 || !is_word_char(c)) return false;
    }
    return true;
}

// Tells whether an unquoted value can be written as it stands. function_name picks the looser
// keyword rule for the name in a call. ident_equal uses the same answer, so a change here alters
// which names compare equal as well as how they print.
bool bare_ok(std::string_view v, bool function_name) {
    auto word_ok = [&](std::string_view part) {
        // Before a parenthesis a word passes if it isn't a special form and is either not reserved
        // or on the callable list. So "left" passes and "cast" does not. In other places the
        // stricter is_refused_as_name decides.
        if (function_name) return !is_special_form_word(part) && (!is_reserved_keyword(part) || is_callable_keyword(part));
        return !is_refused_as_name(part);
    };
    if (is_ascii_word(v)) return word_ok(v);
    bool ok = true;
    // A value that holds a whole dotted name, such as a.b or a."b c", passes here and is printed
    // unchanged, not wrapped in quotes as one name. Quoted parts skip the keyword test. Both flags
    // count: ok covers the words and valid covers the shape of the text.
    bool valid = split_sql_name(v, [&](std::string_view part, bool quoted) {
        if (!quoted && !word_ok(part)) ok = false;
    });
    return valid && ok;
}

// Out is a template parameter so that the same rules serve the printer's TextBuffer and the
// std::string of append_ident. A quote style recorded in the tree is kept even where the name
// would do without it; QuoteStyle::None means that bare_ok chooses between bare text and double
// quotes.
template <class Out>
void append_ident_impl(Out& out, const Ident& id, bool function_name) {
    switch (id.quote) {
        case QuoteStyle::Double: append_quoted(out, id.value, '"', '"'); return;
        case QuoteStyle::Backtick: append_quoted(out, id.value, '`', '`'); return;
        case QuoteStyle::Bracket: append_quoted(out, id.value, '[', ']'); return;
        case QuoteStyle::None: break;
    }
    if (bare_ok(id.value, function_name)) out.append(id.value);
    else append_quoted(out, id.value, '"', '"');
}

// Returns the spelling from the shared operator table, without spaces; binary and the AnyAll case
// put those in themselves.
std::string_view binary_op_text(BinaryOperator op) { return binary_operator_info(op).text; }

// The nodes of a left-deep chain from the top down: short chains stay on the
// stack, longer ones spill to the heap.
template <class Node>
class Spine {
public:
    void push(const Node* n) {
        // The first 32 nodes go into local_ and cost no allocation. Node 33 has index 32 and lands
        // in spill_[0], which is why operator[] subtracts kLocal.
        if (size_ < kLocal) local_[size_] = n;
        else spill_.push_back(n);
        ++size_;
    }
    std::size_t size() const { return size_; }
    const Node& operator[](std::size_t i) const { return i < kLocal ? *local_[i] : *spill_[i - kLocal]; }

private:
    static constexpr std::size_t kLocal = 32;
    // Left uninitialised on purpose of cost: slots at or above size_ hold no valid pointer, so an
    // index must be below size().
    const Node* local_[kLocal];
    std::vector<const Node*> spill_;
    std::size_t size_ = 0;
};

// Each method appends the text of one kind of node to out, in the order of the SQL grammar.
// Optional clauses bring their own spacing: returning, settings and alias start with a space,
// while with and or_action end with one, and they write nothing when absent. The printer adds no
// parentheses for precedence; grouping shows where the tree holds a Nested node. Code that builds
// or rewrites trees has to insert those nodes, or the text may parse back differently.
class Printer {
public:
    // Text goes to the end of this buffer. The one place that changes text already written is the
    // unary case in expr, which inserts a space.
    TextBuffer out;
    // Every level of the tree passes through statement, query, body,
    // relation, expr or data_type, which ask it first.
    StackFloor stack_floor;

    void ident(const Ident& i) { append_ident_impl(out, i, false); }
    // Each part is quoted by itself and the dots stay outside the quotes. A name with no parts
    // prints nothing.
    void name(const ObjectName& n) {
        for (std::size_t i = 0; i < n.parts.size(); ++i) {
            if (i) out.push_back('.');
            ident(n.parts[i]);
        }
    }
    void idents(const std::vector<Ident>& v) {
        for (std::size_t i = 0; i < v.size(); ++i) {
            if (i) out.append(", ");
            ident(v[i]);
        }
    }
    void string_literal(std::string_view v) { append_quoted(out, v, '\'', '\''); }

    // Puts sep between elements and not after the last, so an empty vector writes nothing. Callers
    // that put a keyword in front test for empty first, where a bare keyword would not be valid.
    template <class T, class F>
    void list(const std::vector<T>& v, F&& f, const char* sep = ", ") {
        for (std::size_t i = 0; i < v.size(); ++i) {
            if (i) out.append(sep);
            f(v[i]);
        }
    }
    void exprs(const std::vector<ExprPtr>& v) {
        list(v, [&](const ExprPtr& e) { expr(*e); });
    }

    // ------------------------------------------------------------ statements
    void statement(const Statement& s) {
        stack_floor.check();
        switch (s.kind) {
            case StatementNodeKind::Query: query(*static_cast<const QueryStatement&>(s).query); return;
            case StatementNodeKind::Insert: insert(static_cast<const Insert&>(s)); return;
            case StatementNodeKind::Update: update(static_cast<const Update&>(s)); return;
            case StatementNodeKind::Delete: delete_statement(static_cast<const Delete&>(s)); return;
            case StatementNodeKind::Merge: merge(static_cast<const Merge&>(s)); return;
            // Coarse statements print as written.
            case StatementNodeKind::Copy: out.append(static_cast<const CopyStatement&>(s).text); return;
            case StatementNodeKind::CreateTable: out.append(static_cast<const CreateTableStatement&>(s).text); return;
            case StatementNodeKind::Drop: out.append(static_cast<const DropStatement&>(s).text); return;
            case StatementNodeKind::Explain: out.append(static_cast<const ExplainStatement&>(s).text); return;
            case StatementNodeKind::Command: out.append(static_cast<const CommandStatement&>(s).text); return;
        }
    }

    void returning(const std::vector<SelectItem>& r) {
        if (r.empty()) return;
        out.append(" RETURNING ");
        list(r, [&](const SelectItem& i) { select_item(i); });
    }

    // Writes one target list with its value. With tuple set the targets stand in parentheses, as
    // in (a, b) = followed by the value; without it a single target reads a = 1.
    void assignment(const Assignment& a) {
        if (a.tuple) out.push_back('(');
        list(a.targets, [&](const ObjectName& n) { name(n); });
        if (a.tuple) out.push_back(')');
        out.append(" = ");
        expr(*a.value);
    }
    void assignments(const std::vector<Assignment>& v) {
        list(v, [&](const Assignment& a) { assignment(a); });
    }

    // Ends with a space, so the caller can write its own keyword directly after it whether or not
    // there was a WITH clause.
    void with(const std::optional<With>& w) {
        if (!w) return;
        out.append("WITH ");
        if (w->recursive) out.append("RECURSIVE ");
        list(w->ctes, [&](const Cte& c) { cte(c); });
        out.push_back(' ');
    }

    // "OR IGNORE " and the like after INSERT or UPDATE.
    void or_action(InsertOr o) {
        switch (o) {
            // ReplaceInto writes nothing here, because insert has already chosen REPLACE INTO in
            // place of INSERT ... INTO.
            case InsertOr::None: case InsertOr::ReplaceInto: return;
            case InsertOr::Replace: out.append("OR REPLACE "); return;
            case InsertOr::Ignore: out.append("OR IGNORE "); return;
            case InsertOr::Abort: out.append("OR ABORT "); return;
            case InsertOr::Fail: out.append("OR FAIL "); return;
            case InsertOr::Rollback: out.append("OR ROLLBACK "); return;
        }
    }

    void settings(const std::vector<QuerySetting>& v) {
        if (v.empty()) return;
        out.append(" SETTINGS ");
        list(v, [&](const QuerySetting& s) {
            ident(s.name);
            out.append(" = ");
            expr(*s.value);
        });
    }

    // Follows the fixed clause order: table, alias, BY NAME or BY POSITION, columns, SETTINGS,
    // OVERRIDING, rows, ON CONFLICT, RETURNING. The order matters, since a parser expects the
    // clauses in sequence. DEFAULT VALUES wins over a source query, and with neither one nothing
    // is written for the rows.
    void insert(const Insert& s) {
        with(s.with);
        if (s.or_action == InsertOr::ReplaceInto) {
            out.append("REPLACE INTO ");
        } else {
            out.append("INSERT ");
            or_action(s.or_action);
            out.append("INTO ");
        }
        name(s.table);
        if (s.alias) {
            out.append(" AS ");
            ident(*s.alias);
        }
        if (s.column_order == InsertColumnOrder::ByName) out.append(" BY NAME");
        else if (s.column_order == InsertColumnOrder::ByPosition) out.append(" BY POSITION");
        if (!s.columns.empty()) {
            out.append(" (");
            idents(s.columns);
            out.push_back(')');
        }
        settings(s.settings);
        if (s.overriding == InsertOverriding::SystemValue) out.append(" OVERRIDING SYSTEM VALUE");
        else if (s.overriding == InsertOverriding::UserValue) out.append(" OVERRIDING USER VALUE");
        if (s.default_values) {
            out.append(" DEFAULT VALUES");
        } else if (s.source) {
            out.push_back(' ');
            query(*s.source);
        }
        if (s.on_conflict) {
            const OnConflict& oc = *s.on_conflict;
            out.append(" ON CONFLICT");
            if (!oc.columns.empty()) {
                out.append(" (");
                exprs(oc.columns);
                out.push_back(')');
            }
            if (oc.constraint) {
                out.append(" ON CONSTRAINT ");
                ident(*oc.constraint);
            }
            // This WHERE belongs to the conflict target and must come before DO. The one after the
            // assignments limits which rows the update touches, so the two can't be swapped or
            // merged.
            if (oc.target_where) {
                out.append(" WHERE ");
                expr(*oc.target_where);
            }
            if (oc.action == ConflictAction::DoNothing) {
                out.append(" DO NOTHING");
            } else {
                out.append(" DO UPDATE SET ");
                assignments(oc.assignments);
                if (oc.where) {
                    out.append(" WHERE ");
                    expr(*oc.where);
                }
            }
        }
        returning(s.returning);
    }

    void update(const Update& s) {
        with(s.with);
        out.append("UPDATE ");
        or_action(s.or_action);
        // The target is a FromItem, so it may carry joins and an alias, and they are printed
        // before SET. The FROM list further down is a separate set of tables.
        from_item(s.target);
        out.append(" SET ");
        assignments(s.assignments);
        if (!s.from.empty()) {
            out.append(" FROM ");
            list(s.from, [&](const FromItem& f) { from_item(f); });
        }
        if (s.where) {
            out.append(" WHERE ");
            expr(*s.where);
        }
        returning(s.returning);
    }

    void delete_statement(const Delete& s) {
        with(s.with);
        out.append("DELETE FROM ");
        relation(*s.table);
        if (!s.using_items.empty()) {
            out.append(" USING ");
            list(s.using_items, [&](const FromItem& f) { from_item(f); });
        }
        if (s.where) {
            out.append(" WHERE ");
            expr(*s.where);
        }
        returning(s.returning);
    }

    // source, target and on are dereferenced without a test and must be set. Joins on the source
    // come before ON, each led by a space, because join itself writes none. The WHEN clauses keep
    // their order in the tree, which matters since the first one that matches a row is the one
    // applied.
    void merge(const Merge& s) {
        with(s.with);
        out.append("MERGE INTO ");
        relation(*s.target);
        out.append(" USING ");
        relation(*s.source);
        for (const Join& j : s.source_joins) {
            out.push_back(' ');
            join(j);
        }
        out.append(" ON ");
        expr(*s.on);
        for (const MergeClause& c : s.clauses) {
            out.append(" WHEN ");
            switch (c.match) {
                case MergeMatch::Matched: out.append("MATCHED"); break;
                case MergeMatch::NotMatched: out.append("NOT MATCHED"); break;
                case MergeMatch::NotMatchedBySource: out.append("NOT MATCHED BY SOURCE"); break;
                case MergeMatch::NotMatchedByTarget: out.append("NOT MATCHED BY TARGET"); break;
            }
            if (c.condition) {
                out.append(" AND ");
                expr(*c.condition);
            }
            out.append(" THEN ");
            switch (c.action) {
                case MergeActionKind::Update:
                    out.append("UPDATE");
                    // With update_by_name the clause stays a bare UPDATE and the assignments are
                    // not printed.
                    if (!c.update_by_name) {
                        out.append(" SET ");
                        assignments(c.assignments);
                    }
                    break;
                case MergeActionKind::Delete: out.append("DELETE"); break;
                case MergeActionKind::Insert:
                    out.append("INSERT");
                    if (!c.insert_columns.empty()) {
                        out.append(" (");
                        idents(c.insert_columns);
                        out.push_back(')');
                    }
                    // The three forms exclude each other and are tried in this order. INSERT (a,
                    // b) VALUES (1, 2) is what remains when neither DEFAULT VALUES nor the star
                    // applies.
                    if (c.insert_default_values) {
                        out.append(" DEFAULT VALUES");
                    } else if (c.insert_star) {
                        out.append(" *");
                    } else {
                        out.append(" VALUES (");
                        exprs(c.insert_values);
                        out.push_back(')');
                    }
                    break;
                case MergeActionKind::DoNothing: out.append("DO NOTHING"); break;
                case MergeActionKind::Error: out.append("ERROR"); break;
            }
        }
        returning(s.returning);
    }

    // --------------------------------------------------------------- queries
    void cte(const Cte& c) {
        // The expression form puts the value first, as in 1 AS x, the reverse of name AS (query).
        // It has no column list, SEARCH or CYCLE, hence the early return.
        if (c.expr) {
            expr(*c.expr);
            out.append(" AS ");
            ident(c.name);
            return;
        }
        ident(c.name);
        if (!c.columns.empty()) {
            out.append(" (");
            idents(c.columns);
            out.push_back(')');
        }
        out.append(" AS ");
        if (c.materialized == Materialized::Materialized) out.append("MATERIALIZED ");
        else if (c.materialized == Materialized::NotMaterialized) out.append("NOT MATERIALIZED ");
        out.push_back('(');
        // The parenthesised body is either a full statement, such as an INSERT with RETURNING, or
        // a query. When statement is null, query has to be set.
        if (c.statement) statement(*c.statement);
        else query(*c.query);
        out.push_back(')');
        if (c.search) {
            out.append(c.search->breadth ? " SEARCH BREADTH FIRST BY " : " SEARCH DEPTH FIRST BY ");
            idents(c.search->by);
            out.append(" SET ");
            ident(c.search->set);
        }
        if (c.cycle) {
            out.append(" CYCLE ");
            idents(c.cycle->columns);
            out.append(" SET ");
            ident(c.cycle->set);
            // TO and DEFAULT are written as a pair. When to is set, default_value is dereferenced
            // without a test, so a tree has to fill in both or leave to empty.
            if (c.cycle->to) {
                out.append(" TO ");
                expr(*c.cycle->to);
                out.append(" DEFAULT ");
                expr(*c.cycle->default_value);
            }
            out.append(" USING ");
            ident(c.cycle->using_path);
        }
    }

    // Prints a whole query: WITH, the body, ORDER BY, then the row limits, locks, SETTINGS and
    // FORMAT. LIMIT, OFFSET and FETCH have several spellings for the same data, so the flags below
    // decide which one to use before any of it is written.
    void query(const Query& q) {
        stack_floor.check();
        with(q.with);
        body(*q.body);
        if (q.order_by) {
            out.push_back(' ');
            order_by(*q.order_by);
        }
        // LIMIT ... BY is a clause of its own and can stand before an ordinary LIMIT. Here the
        // offset is written with a comma: offset 2 and count 5 give LIMIT 2, 5 BY and then the
        // expressions.
        if (q.limit_by) {
            out.append(" LIMIT ");
            if (q.limit_by->offset) {
                expr(*q.limit_by->offset);
                out.append(", ");
            }
            expr(*q.limit_by->count);
            out.append(" BY ");
            exprs(q.limit_by->by);
        }
        // True when the row count is kept in fetch but was spelled with LIMIT, as in LIMIT 3 WITH
        // TIES. Without a count there is nothing to put after LIMIT, so such a fetch falls through
        // to the FETCH form.
        const bool limit_ties = q.fetch && q.fetch->limit_words && q.fetch->count;
        // The comma form needs both an offset and a count. With offset 5 and limit 10 it gives
        // LIMIT 5, 10; without limit_comma the same data gives LIMIT 10 OFFSET 5. Should one of
        // the two be missing, the flag is ignored and the longer form is used.
        const bool comma = q.limit_comma && q.offset && (q.limit || limit_ties);
        if (comma || q.limit || limit_ties) {
            out.append(" LIMIT ");
            if (comma) {
                expr(*q.offset);
                out.append(", ");
            }
            // The count from fetch takes precedence over q.limit when limit_ties holds. The
            // percent sign belongs to q.limit, so it is held back in that case.
            expr(limit_ties ? *q.fetch->count : *q.limit);
            if (q.limit_percent && !limit_ties) out.push_back('%');
        } else if (q.limit_all) {
            out.append(" LIMIT ALL");
        }
        // Skipped in the comma form, where the offset has already been printed; otherwise it would
        // appear twice.
        if (q.offset && !comma) {
            out.append(" OFFSET ");
            expr(*q.offset);
            if (q.offset_rows == OffsetRows::Row) out.append(" ROW");
            else if (q.offset_rows == OffsetRows::Rows) out.append(" ROWS");
        }
        // Comes after OFFSET because the words close the whole limit: count 3 and offset 2 give
        // LIMIT 3 OFFSET 2 WITH TIES. The FETCH form writes its own ending, so just one of the two
        // branches may run.
        if (limit_ties) {
            out.append(" WITH TIES");
        } else if (q.fetch) {
            const Fetch& f = *q.fetch;
            out.append(f.next ? " FETCH NEXT" : " FETCH FIRST");
            // The count may be left out, as in FETCH FIRST ROW ONLY. PERCENT is tied to it and so
            // sits inside this test.
            if (f.count) {
                out.push_back(' ');
                expr(*f.count);
                if (f.percent) out.append(" PERCENT");
            }
            out.append(f.rows_plural ? " ROWS" : " ROW");
            out.append(f.with_ties ? " WITH TIES" : " ONLY");
        }
        // A query can have several lock clauses. Each one prints its strength, then its tables,
        // then its wait rule, and their order is kept.
        for (const LockClause& l : q.locks) {
            switch (l.strength) {
                case LockStrength::Update: out.append(" FOR UPDATE"); break;
                case LockStrength::NoKeyUpdate: out.append(" FOR NO KEY UPDATE"); break;
                case LockStrength::Share: out.append(" FOR SHARE"); break;
                case LockStrength::KeyShare: out.append(" FOR KEY SHARE"); break;
            }
            if (!l.of.empty()) {
                out.append(" OF ");
                list(l.of, [&](const ObjectName& n) { name(n); });
            }
            if (l.wait == LockWait::NoWait) out.append(" NOWAIT");
            else if (l.wait == LockWait::SkipLocked) out.append(" SKIP LOCKED");
        }
        settings(q.settings);
        if (q.format) {
            out.append(" FORMAT ");
            ident(*q.format);
        }
    }

    // Writes nothing for a direction or NULLS order that is neither of the two named values, so a
    // default that was not spelled out stays unspoken.
    void direction(SortDirection d, NullsOrder n) {
        if (d == SortDirection::Asc) out.append(" ASC");
        else if (d == SortDirection::Desc) out.append(" DESC");
        if (n == NullsOrder::First) out.append(" NULLS FIRST");
        else if (n == NullsOrder::Last) out.append(" NULLS LAST");
    }
    // Shared by ORDER BY, window definitions, ordered aggregates and WITHIN GROUP, which each
    // write their own keywords first. The FROM, TO and STEP values of a fill are looked at only
    // when with_fill is set.
    void order_items(const std::vector<OrderByItem>& v) {
        list(v, [&](const OrderByItem& i) {
            expr(*i.expr);
            if (!i.using_operator.empty()) {
                out.append(" USING ");
                out.append(i.using_operator);
            }
            direction(i.direction, i.nulls);
            if (i.with_fill) {
                out.append(" WITH FILL");
                if (i.fill_from) {
                    out.append(" FROM ");
                    expr(*i.fill_from);
                }
                if (i.fill_to) {
                    out.append(" TO ");
                    expr(*i.fill_to);
                }
                if (i.fill_step) {
                    out.append(" STEP ");
                    expr(*i.fill_step);
                }
            }
        });
    }
    // Starts without a space, unlike most clauses, so that it can also be printed by itself
    // through to_sql; query adds the space. With all set, the items are ignored and the direction
    // comes from all_direction and all_nulls.
    void order_by(const OrderBy& o) {
        out.append("ORDER BY ");
        if (o.all) {
            out.append("ALL");
            direction(o.all_direction, o.all_nulls);
        } else {
            order_items(o.items);
        }
    }

    void body(const QueryBody& b) {
        stack_floor.check();
        switch (b.kind) {
            case BodyKind::Select: select(static_cast<const Select&>(b)); return;
            case BodyKind::SetOperation: set_operation(static_cast<const SetOperation&>(b)); return;
            // The parentheses come from this node, not from set_operation. That is how a UNION
            // grouped on the right of another one keeps its grouping when printed.
            case BodyKind::Nested:
                out.push_back('(');
                query(*static_cast<const NestedQuery&>(b).query);
                out.push_back(')');
                return;
            case BodyKind::Values: {
                out.append("VALUES ");
                list(static_cast<const ValuesBody&>(b).rows, [&](const std::vector<ExprPtr>& row) {
                    out.push_back('(');
                    exprs(row);
                    out.push_back(')');
                });
                return;
            }
            case BodyKind::Table:
                out.append("TABLE ");
                name(static_cast<const TableBody&>(b).name);
                return;
            case BodyKind::Pivot: pivot_body(static_cast<const PivotBody&>(b)); return;
            case BodyKind::Unpivot: unpivot_body(static_cast<const UnpivotBody&>(b)); return;
        }
    }

    void pivot_body(const PivotBody& p) {
        out.append("PIVOT ");
        relation(*p.source);
        if (!p.on.empty()) {
            out.append(" ON ");
            list(p.on, [&](const PivotOn& on) {
                expr(*on.column);
                // Returns from the lambda, which ends this one ON item; list then goes on with the
                // next.
                if (!on.in_list) return;
                out.append(" IN (");
                pivot_values(on.values);
                out.push_back(')');
            });
        }
        if (!p.using_values.empty()) {
            out.append(" USING ");
            pivot_values(p.using_values);
        }
        if (!p.group_by.empty()) {
            out.append(" GROUP BY ");
            exprs(p.group_by);
        }
    }

    void unpivot_body(const UnpivotBody& u) {
        out.append(u.include_nulls ? "UNPIVOT INCLUDE NULLS " : "UNPIVOT ");
        relation(*u.source);
        out.append(" ON ");
        pivot_values(u.on);
        // name_column switches on the whole INTO part, value columns included. Without it
        // value_columns is not printed.
        if (u.name_column) {
            out.append(" INTO NAME ");
            ident(*u.name_column);
            out.append(" VALUE ");
            idents(u.value_columns);
        }
    }

    // Walks down the left operands in a loop, so a chain of thousands of UNIONs does not use a
    // stack frame for each. For a UNION b EXCEPT c the top node is EXCEPT: the spine holds EXCEPT,
    // then UNION, and cur stops at a. Printing a and reading the spine backwards gives UNION b,
    // then EXCEPT c. Right operands still go through body and may recurse.
    void set_operation(const SetOperation& s) {
        Spine<SetOperation> spine;
        const QueryBody* cur = &s;
        while (cur->kind == BodyKind::SetOperation) {
            auto* op = static_cast<const SetOperation*>(cur);
            spine.push(op);
            cur = op->left.get();
        }
        body(*cur);
        for (std::size_t i = spine.size(); i-- > 0;) {
            const SetOperation& op = spine[i];
            // Anything that is neither Union nor Except is written as INTERSECT, so a new operator
            // in the enum needs its own case here.
            out.append(op.op == SetOperator::Union ? " UNION" : op.op == SetOperator::Except ? " EXCEPT" : " INTERSECT");
            switch (op.quantifier) {
                case SetQuantifier::None: break;
                case SetQuantifier::All: out.append(" ALL"); break;
                case SetQuantifier::Distinct: out.append(" DISTINCT"); break;
                case SetQuantifier::ByName: out.append(" BY NAME"); break;
                case SetQuantifier::AllByName: out.append(" ALL BY NAME"); break;
                case SetQuantifier::DistinctByName: out.append(" DISTINCT BY NAME"); break;
            }
            out.push_back(' ');
            body(*op.right);
        }
    }

    void select_item(const SelectItem& i) {
        expr(*i.expr);
        if (i.alias) {
            out.append(" AS ");
            ident(*i.alias);
        }
    }

    void window_spec(const WindowSpec& w) {
        out.push_back('(');
        bool space = false;
        // Writes a space before each piece but the first, since any of the four may be missing. An
        // empty definition gives (), and a base name followed by an order gives (w ORDER BY x).
        auto sep = [&] {
            if (space) out.push_back(' ');
            space = true;
        };
        if (w.base) {
            sep();
            ident(*w.base);
        }
        if (!w.partition_by.empty()) {
            sep();
            out.append("PARTITION BY ");
            exprs(w.partition_by);
        }
        if (!w.order_by.empty()) {
            sep();
            out.append("ORDER BY ");
            order_items(w.order_by);
        }
        if (w.frame) {
            sep();
            const WindowFrame& f = *w.frame;
            out.append(f.units == FrameUnits::Rows ? "ROWS " : f.units == FrameUnits::Range ? "RANGE " : "GROUPS ");
            // A frame with an end bound needs the BETWEEN form; with a start alone the short form
            // is used, as in ROWS 1 PRECEDING.
            if (f.end) {
                out.append("BETWEEN ");
                frame_bound(f.start);
                out.append(" AND ");
                frame_bound(*f.end);
            } else {
                frame_bound(f.start);
            }
            switch (f.exclude) {
                case FrameExclude::None: break;
                case FrameExclude::CurrentRow: out.append(" EXCLUDE CURRENT ROW"); break;
                case FrameExclude::Group: out.append(" EXCLUDE GROUP"); break;
                case FrameExclude::Ties: out.append(" EXCLUDE TIES"); break;
                case FrameExclude::NoOthers: out.append(" EXCLUDE NO OTHERS"); break;
            }
        }
        out.push_back(')');
    }
    // offset is read just for Preceding and Following, and must be set for those two.
    void frame_bound(const FrameBound& b) {
        switch (b.kind) {
            case FrameBoundKind::UnboundedPreceding: out.append("UNBOUNDED PRECEDING"); return;
            case FrameBoundKind::UnboundedFollowing: out.append("UNBOUNDED FOLLOWING"); return;
            case FrameBoundKind::CurrentRow: out.append("CURRENT ROW"); return;
            case FrameBoundKind::Preceding: expr(*b.offset); out.append(" PRECEDING"); return;
            case FrameBoundKind::Following: expr(*b.offset); out.append(" FOLLOWING"); return;
        }
    }

    void sample(const Sample& s) {
        // The ClickHouse form stores its OFFSET value in seed, so seed is not a random seed here.
        // It also has no unit or method, hence the return.
        if (s.sample == SampleKind::ClickHouse) {
            out.append("SAMPLE ");
            expr(*s.size);
            if (s.seed) {
                out.append(" OFFSET ");
                expr(*s.seed);
            }
            return;
        }
        out.append(s.sample == SampleKind::TableSample ? "TABLESAMPLE " : "USING SAMPLE ");
        auto size = [&] {
            expr(*s.size);
            if (s.unit == SampleUnit::PercentSign) out.push_back('%');
            else if (s.unit == SampleUnit::Percent) out.append(" PERCENT");
            else if (s.unit == SampleUnit::Rows) out.append(" ROWS");
        };
        // Three layouts share the size lambda: the size alone in parentheses, the method in front
        // as in bernoulli(10%), or the size first. With method_after, size 10, a percent sign,
        // method bernoulli and seed 42, the last one gives 10% (bernoulli, 42).
        if (s.size_parens) {
            out.push_back('(');
            size();
            out.push_back(')');
        } else if (!s.method.empty() && !s.method_after) {
            out.append(s.method);
            out.push_back('(');
            size();
            out.push_back(')');
        } else {
            size();
            if (s.method_after) {
                out.append(" (");
                out.append(s.method);
                if (s.seed && !s.repeatable) {
                    out.append(", ");
                    expr(*s.seed);
                }
                out.push_back(')');
            }
        }
        // The seed has two places: inside the method's parentheses above, or here after
        // REPEATABLE. The repeatable flag decides, so the two branches can't both print it.
        if (s.repeatable && s.seed) {
            out.append(" REPEATABLE (");
            expr(*s.seed);
            out.push_back(')');
        }
    }

    // Keeps the clause order of the grammar, with PREWHERE ahead of WHERE and QUALIFY after
    // WINDOW. The query-level clauses such as ORDER BY are not handled here but in query, as they
    // apply to the result of the whole body.
    void select(const Select& s) {
        out.append("SELECT ");
        if (s.distinct) {
            out.append("DISTINCT ");
            if (!s.distinct_on.empty()) {
                out.append("ON (");
                exprs(s.distinct_on);
                out.append(") ");
            }
        }
        list(s.projection, [&](const SelectItem& i) { select_item(i); });
        if (!s.from.empty()) {
            out.append(" FROM ");
            list(s.from, [&](const FromItem& f) { from_item(f); });
        }
        if (s.prewhere) {
            out.append(" PREWHERE ");
            expr(*s.prewhere);
        }
        if (s.where) {
            out.append(" WHERE ");
            expr(*s.where);
        }
        if (s.group_by) {
            out.append(" GROUP BY ");
            if (s.group_by->distinct_sets) out.append("DISTINCT ");
            // ALL replaces the expression list. The modifiers after it are independent of that
            // choice, so WITH TOTALS can follow either form.
            if (s.group_by->all) out.append("ALL");
            else exprs(s.group_by->exprs);
            if (s.group_by->modifier == GroupByModifier::Rollup) out.append(" WITH ROLLUP");
            if (s.group_by->modifier == GroupByModifier::Cube) out.append(" WITH CUBE");
            if (s.group_by->with_totals) out.append(" WITH TOTALS");
        }
        if (s.having) {
            out.append(" HAVING ");
            expr(*s.having);
        }
        if (!s.windows.empty()) {
            out.append(" WINDOW ");
            list(s.windows, [&](const NamedWindow& w) {
                ident(w.name);
                out.append(" AS ");
                window_spec(w.spec);
            });
        }
        if (s.qualify) {
            out.append(" QUALIFY ");
            expr(*s.qualify);
        }
        if (s.sample) {
            out.push_back(' ');
            sample(*s.sample);
        }
    }

    // ------------------------------------------------------------- relations
    void alias(const std::optional<TableAlias>& a) {
        if (!a) return;
        out.append(" AS ");
        ident(a->name);
        // Types are printed when there is one for each column, giving AS t(a INTEGER, b TEXT). If
        // the two vectors differ in length, the names are printed alone, which also keeps
        // column_types[i] within bounds.
        if (!a->columns.empty() && a->column_types.size() == a->columns.size()) {
            out.push_back('(');
            for (std::size_t i = 0; i < a->columns.size(); ++i) {
                if (i) out.append(", ");
                ident(a->columns[i]);
                out.push_back(' ');
                data_type(a->column_types[i]);
            }
            out.push_back(')');
        } else if (!a->columns.empty()) {
            out.push_back('(');
            idents(a->columns);
            out.push_back(')');
        }
    }

    void function_args(const std::vector<FunctionArg>& args) {
        list(args, [&](const FunctionArg& a) {
            if (a.name) {
                ident(*a.name);
                out.append(a.name_op == ArgNameOperator::Arrow ? " => " : " := ");
            }
            expr(*a.value);
        });
    }

    // Used for pairs of an expression and an optional alias, both the aggregates of a PIVOT and
    // the values in its IN lists, as well as UNPIVOT columns.
    void pivot_values(const std::vector<PivotAggregate>& v) {
        list(v, [&](const PivotAggregate& p) {
            expr(*p.expr);
            if (p.alias) {
                out.append(" AS ");
                ident(*p.alias);
            }
        });
    }

    // Prints one item of a FROM clause together with its alias and modifiers. Joins are not part
    // of it except inside a NestedJoin; from_item adds those. PIVOT and UNPIVOT print their source
    // through relation first, so stacked ones come out from the innermost to the outermost.
    void relation(const Relation& r) {
        stack_floor.check();
        switch (r.kind) {
            case RelationKind::Named: {
                auto& t = static_cast<const NamedTable&>(r);
                if (t.lateral) out.append("LATERAL ");
                if (t.only) out.append("ONLY ");
                name(t.name);
                if (t.children_star) out.append(" *");
                if (t.has_args) {
                    out.push_back('(');
                    function_args(t.args);
                    out.push_back(')');
                }
                // The alias comes before FINAL, the index hints and the sample, which modify the
                // aliased table; moving it would change how the text parses.
                alias(t.alias);
                if (t.final) out.append(" FINAL");
                if (t.indexed_by) {
                    out.append(" INDEXED BY ");
                    ident(*t.indexed_by);
                }
                if (t.not_indexed) out.append(" NOT INDEXED");
                if (t.sample) {
                    out.push_back(' ');
                    sample(*t.sample);
                }
                return;
            }
            case RelationKind::Derived: {
                auto& t = static_cast<const DerivedTable&>(r);
                if (t.lateral) out.append("LATERAL ");
                out.push_back('(');
                query(*t.subquery);
                out.push_back(')');
                alias(t.alias);
                if (t.sample) {
                    out.push_back(' ');
                    sample(*t.sample);
                }
                return;
            }
            case RelationKind::NestedJoin: {
                auto& t = static_cast<const NestedJoin&>(r);
                out.push_back('(');
                from_item(t.item);
                out.push_back(')');
                alias(t.alias);
                return;
            }
            case RelationKind::TableFunction: {
                auto& t = static_cast<const TableFunction&>(r);
                out.append("TABLE(");
                expr(*t.expr);
                out.push_back(')');
                alias(t.alias);
                return;
            }
            case RelationKind::Unnest: {
                auto& t = static_cast<const UnnestTable&>(r);
                if (t.lateral) out.append("LATERAL ");
                out.append("UNNEST(");
                exprs(t.exprs);
                out.push_back(')');
                if (t.with_ordinality) out.append(" WITH ORDINALITY");
                alias(t.alias);
                return;
            }
            case RelationKind::RowsFrom: {
                auto& t = static_cast<const RowsFromTable&>(r);
                if (t.lateral) out.append("LATERAL ");
                out.append("ROWS FROM (");
                list(t.functions, [&](const RowsFromFunction& f) {
                    expr(*f.call);
                    if (f.columns.empty()) return;
                    out.append(" AS (");
                    for (std::size_t i = 0; i < f.columns.size(); ++i) {
                        if (i) out.append(", ");
                        ident(f.columns[i]);
                        out.push_back(' ');
                        // Uses the index of columns, so column_types has to be at least as long.
                        // Unlike alias, this branch does not compare the two lengths.
                        data_type(f.column_types[i]);
                    }
                    out.push_back(')');
                });
                out.push_back(')');
                if (t.with_ordinality) out.append(" WITH ORDINALITY");
                alias(t.alias);
                return;
            }
            case RelationKind::Pivot: {
                auto& t = static_cast<const PivotTable&>(r);
                relation(*t.source);
                out.append(" PIVOT (");
                pivot_values(t.aggregates);
                for (const PivotColumn& c : t.columns) {
                    out.append(" FOR ");
                    expr(*c.column);
                    out.append(" IN (");
                    pivot_values(c.values);
                    out.push_back(')');
                }
                if (!t.group_by.empty()) {
                    out.append(" GROUP BY ");
                    exprs(t.group_by);
                }
                out.push_back(')');
                alias(t.alias);
                return;
            }
            case RelationKind::Unpivot: {
                auto& t = static_cast<const UnpivotTable&>(r);
                relation(*t.source);
                out.append(" UNPIVOT ");
                if (t.include_nulls) out.append("INCLUDE NULLS ");
                out.push_back('(');
                // One value column stands without inner parentheses, as in UNPIVOT (v FOR n IN (a,
                // b)); several give UNPIVOT ((v, w) FOR n IN (a, b)).
                if (t.value_columns.size() == 1) {
                    ident(t.value_columns[0]);
                } else {
                    out.push_back('(');
                    idents(t.value_columns);
                    out.push_back(')');
                }
                out.append(" FOR ");
                ident(t.name_column);
                out.append(" IN (");
                pivot_values(t.columns);
                // Closes both the IN list and the outer parenthesis opened after UNPIVOT.
                out.append("))");
                alias(t.alias);
                return;
            }
            case RelationKind::JsonTable: {
                auto& t = static_cast<const JsonTable&>(r);
                out.append("JSON_TABLE(");
                if (t.json) expr(*t.json);
                out.push_back(')');
                alias(t.alias);
                return;
            }
            case RelationKind::OpenJsonTable: {
                auto& t = static_cast<const OpenJsonTable&>(r);
                out.append("OPENJSON(");
                if (t.json) expr(*t.json);
                out.push_back(')');
                alias(t.alias);
                return;
            }
            case RelationKind::MatchRecognize: {
                auto& t = static_cast<const MatchRecognize&>(r);
                if (t.source) relation(*t.source);
                out.append(" MATCH_RECOGNIZE ()");
                alias(t.alias);
                return;
            }
            case RelationKind::ArrayJoin:
                // Holds the expressions after ARRAY JOIN. The keywords themselves come from join,
                // which then prints this list as its relation.
                list(static_cast<const ArrayJoinList&>(r).items, [&](const SelectItem& i) { select_item(i); });
                return;
        }
    }

    // Builds the join from the outside in: GLOBAL, strictness, NATURAL, the operator, the
    // relation, then ON or USING. It starts without a space, so from_item and merge write one
    // before each call. The on expression must be set when the constraint kind is On.
    void join(const Join& j) {
        if (j.global) out.append("GLOBAL ");
        if (j.strictness == JoinStrictness::Any) out.append("ANY ");
        if (j.strictness == JoinStrictness::All) out.append("ALL ");
        if (j.constraint == JoinConstraintKind::Natural) out.append("NATURAL ");
        switch (j.op) {
            case JoinOperator::Inner: out.append("JOIN "); break;
            case JoinOperator::Left: out.append("LEFT JOIN "); break;
            case JoinOperator::Right: out.append("RIGHT JOIN "); break;
            case JoinOperator::Full: out.append("FULL JOIN "); break;
            case JoinOperator::Cross: out.append("CROSS JOIN "); break;
            case JoinOperator::Semi: out.append("SEMI JOIN "); break;
            case JoinOperator::Anti: out.append("ANTI JOIN "); break;
            case JoinOperator::LeftSemi: out.append("LEFT SEMI JOIN "); break;
            case JoinOperator::RightSemi: out.append("RIGHT SEMI JOIN "); break;
            case JoinOperator::LeftAnti: out.append("LEFT ANTI JOIN "); break;
            case JoinOperator::RightAnti: out.append("RIGHT ANTI JOIN "); break;
            case JoinOperator::AsOf: out.append("ASOF JOIN "); break;
            case JoinOperator::AsOfLeft: out.append("ASOF LEFT JOIN "); break;
            case JoinOperator::Positional: out.append("POSITIONAL JOIN "); break;
            case JoinOperator::CrossApply: out.append("CROSS APPLY "); break;
            case JoinOperator::OuterApply: out.append("OUTER APPLY "); break;
            case JoinOperator::Array: out.append("ARRAY JOIN "); break;
            case JoinOperator::LeftArray: out.append("LEFT ARRAY JOIN "); break;
        }
        relation(*j.relation);
        if (j.constraint == JoinConstraintKind::On) {
            out.append(" ON ");
            expr(*j.on);
        } else if (j.constraint == JoinConstraintKind::Using) {
            out.append(" USING (");
            idents(j.using_columns);
            out.push_back(')');
        }
    }

    void from_item(const FromItem& f) {
        relation(*f.relation);
        for (const Join& j : f.joins) {
            out.push_back(' ');
            join(j);
        }
    }

    // ----------------------------------------------------------------- types
    void data_type(const DataType& t) {
        stack_floor.check();
        for (std::size_t i = 0; i < t.name.parts.size(); ++i) {
            if (i) out.push_back('.');
            const Ident& p = t.name.parts[i];
            // An unquoted type name is written as it stands, past the checks of ident. A value of
            // several words, such as double precision, would fail bare_ok and come out in double
            // quotes, which names a different type. Quoted parts still go through ident.
            if (p.quote == QuoteStyle::None) out.append(p.value);
            else ident(p);
        }
        // The parentheses have one kind of content: named fields, as in STRUCT(a INTEGER), or
        // types, as in MAP(TEXT, INTEGER), or else plain modifiers, as in DECIMAL(10, 2). If all
        // three are empty, () is still written because parens says so.
        if (t.parens) {
            out.push_back('(');
            if (!t.struct_fields.empty()) {
                list(t.struct_fields, [&](const TypeField& f) {
                    ident(f.name);
                    out.push_back(' ');
                    data_type(f.type);
                });
            } else if (!t.type_args.empty()) {
                list(t.type_args, [&](const DataType& a) { data_type(a); });
            } else {
                exprs(t.modifiers);
            }
            out.push_back(')');
        }
        // Each bound is one pair of brackets. An empty string gives [] and "3" gives [3], so two
        // empty bounds print INTEGER[][].
        for (const std::string& b : t.array_bounds) {
            out.push_back('[');
            out.append(b);
            out.push_back(']');
        }
    }

    // ----------------------------------------------------------- expressions
    void expr(const Expr& e) {
        stack_floor.check();
        switch (e.kind) {
            case ExprKind::Identifier: ident(static_cast<const Identifier&>(e).name); return;
            case ExprKind::CompoundIdentifier: {
                auto& c = static_cast<const CompoundIdentifier&>(e);
                for (std::size_t i = 0; i < c.parts.size(); ++i) {
                    if (i) out.push_back('.');
                    ident(c.parts[i]);
                }
                return;
            }
            case ExprKind::Wildcard: {
                auto& w = static_cast<const Wildcard&>(e);
                for (const Ident& q : w.qualifier) {
                    ident(q);
                    out.push_back('.');
                }
                out.push_back('*');
                if (!w.exclude.empty()) {
                    out.append(w.except_keyword ? " EXCEPT (" : " EXCLUDE (");
                    list(w.exclude, [&](const ObjectName& n) { name(n); });
                    out.push_back(')');
                }
                if (!w.replace.empty()) {
                    out.append(" REPLACE (");
                    list(w.replace, [&](const WildcardReplace& r) {
                        expr(*r.expr);
                        out.append(" AS ");
                        ident(r.name);
                    });
                    out.push_back(')');
                }
                if (!w.rename.empty()) {
                    out.append(" RENAME (");
                    list(w.rename, [&](const WildcardRename& r) {
                        name(r.column);
                        out.append(" AS ");
                        ident(r.name);
                    });
                    out.push_back(')');
                }
                return;
            }
            case ExprKind::Columns:
                out.append("COLUMNS(");
                expr(*static_cast<const ColumnsExpr&>(e).arg);
                out.push_back(')');
                return;
            case ExprKind::Literal: {
                auto& l = static_cast<const Literal&>(e);
                switch (l.literal_kind) {
                    case LiteralKind::Number: out.append(l.value); return;
                    case LiteralKind::String: string_literal(l.value); return;
                    case LiteralKind::EscapeString:
                        out.append("E'");
                        // The value goes out unchanged between the quotes, so it must still hold
                        // its escapes. Sending it through string_literal would double its quotes
                        // and alter what it stands for.
                        out.append(l.value);
                        out.push_back('\'');
                        return;
                    // The value already contains its own delimiters, since nothing is put around
                    // it here.
                    case LiteralKind::RawString: out.append(l.value); return;
                    case LiteralKind::Boolean: out.append(l.value == "true" ? "TRUE" : "FALSE"); return;
                    case LiteralKind::Null: out.append("NULL"); return;
                }
                return;
            }
            case ExprKind::TypedString: {
                auto& t = static_cast<const TypedString&>(e);
                data_type(t.type);
                out.push_back(' ');
                string_literal(t.value);
                return;
            }
            case ExprKind::Interval: {
                auto& i = static_cast<const IntervalExpr&>(e);
                out.append("INTERVAL ");
                expr(*i.value);
                if (!i.unit.empty()) {
                    out.push_back(' ');
                    out.append(i.unit);
                    if (!i.to_unit.empty()) {
                        out.append(" TO ");
                        out.append(i.to_unit);
                    }
                }
                return;
            }
            case ExprKind::Parameter: out.append(static_cast<const Parameter&>(e).text); return;
            case ExprKind::Binary: binary(static_cast<const BinaryExpr&>(e)); return;
            case ExprKind::Unary: {
                auto& u = static_cast<const UnaryExpr&>(e);
                switch (u.op) {
                    // Returns at once because NOT is a word followed by its own space. The symbol
                    // operators break out of the switch to the spacing check below.
                    case UnaryOperator::Not: out.append("NOT "); expr(*u.operand); return;
                    case UnaryOperator::Minus: out.push_back('-'); break;
                    case UnaryOperator::Plus: out.push_back('+'); break;
                    case UnaryOperator::BitwiseNot: out.push_back('~'); break;
                    case UnaryOperator::Abs: out.push_back('@'); break;
                }
                // Remembers where the operand begins, so the check can look at the first character
                // really written, whichever nested node it came from. For minus applied to -x, the
                // buffer holds "--x" and mark is 1; out[1] is '-', so a space goes in and the
                // result is "- -x". The test for '*' keeps "~" and "*" from joining into the
                // operator "~*".
                std::size_t mark = out.size();
                expr(*u.operand);
                // keep "- -x" from reading as a comment, "+ +x", "~ ~x" and "@ @x" alike
                if (mark < out.size() && (out[mark] == '-' || out[mark] == '+' || out[mark] == '~' || out[mark] == '*' ||
                                          out[mark] == '@'))
                    out.insert(mark, ' ');
                return;
            }
            case ExprKind::QualifiedOperator: {
                auto& q = static_cast<const QualifiedOperatorExpr&>(e);
                // left is null for a prefix operator; the text then starts with OPERATOR(
                // directly.
                if (q.left) {
                    expr(*q.left);
                    out.push_back(' ');
                }
                out.append("OPERATOR(");
                for (const Ident& part : q.schema) {
                    ident(part);
                    out.push_back('.');
                }
                out.append(q.symbol);
                out.append(") ");
                expr(*q.right);
                return;
            }
            case ExprKind::Nested:
                out.push_back('(');
                expr(*static_cast<const NestedExpr&>(e).inner);
                out.push_back(')');
                return;
            case ExprKind::Is: {
                auto& i = static_cast<const IsExpr&>(e);
                expr(*i.operand);
                switch (i.test) {
                    case IsKind::Null: out.append(" IS NULL"); return;
                    case IsKind::NotNull: out.append(" IS NOT NULL"); return;
                    case IsKind::True: out.append(" IS TRUE"); return;
                    case IsKind::NotTrue: out.append(" IS NOT TRUE"); return;
                    case IsKind::False: out.append(" IS FALSE"); return;
                    case IsKind::NotFalse: out.append(" IS NOT FALSE"); return;
                    case IsKind::Unknown: out.append(" IS UNKNOWN"); return;
                    case IsKind::NotUnknown: out.append(" IS NOT UNKNOWN"); return;
                    case IsKind::IsNullKeyword: out.append(" ISNULL"); return;
                    case IsKind::NotNullKeyword: out.append(" NOTNULL"); return;
                    case IsKind::NotNullWords: out.append(" NOT NULL"); return;
                }
                return;
            }
            case ExprKind::InList: {
                auto& i = static_cast<const InListExpr&>(e);
                expr(*i.operand);
                if (i.global) out.append(" GLOBAL");
                out.append(i.negated ? " NOT IN " : " IN ");
                // Keeps x IN arr without parentheses, where the right side is a single expression
                // and not a list of one. If bare is set with any other number of items, the
                // parentheses are written.
                if (i.bare && i.list.size() == 1) {
                    expr(*i.list.front());
                    return;
                }
                out.push_back('(');
                exprs(i.list);
                out.push_back(')');
                return;
            }
            case ExprKind::InSubquery: {
                auto& i = static_cast<const InSubqueryExpr&>(e);
                expr(*i.operand);
                if (i.global) out.append(" GLOBAL");
                out.append(i.negated ? " NOT IN (" : " IN (");
                query(*i.subquery);
                out.push_back(')');
                return;
            }
            case ExprKind::Exists: {
                auto& x = static_cast<const ExistsExpr&>(e);
                out.append(x.negated ? "NOT EXISTS (" : "EXISTS (");
                query(*x.subquery);
                out.push_back(')');
                return;
            }
            case ExprKind::Subquery:
                out.push_back('(');
                query(*static_cast<const SubqueryExpr&>(e).subquery);
                out.push_back(')');
                return;
            case ExprKind::Between: {
                auto& b = static_cast<const BetweenExpr&>(e);
                expr(*b.operand);
                out.append(b.negated ? " NOT BETWEEN " : " BETWEEN ");
                if (b.symmetric) out.append("SYMMETRIC ");
                expr(*b.low);
                out.append(" AND ");
                expr(*b.high);
                return;
            }
            case ExprKind::Like: {
                auto& l = static_cast<const LikeExpr&>(e);
                expr(*l.operand);
                out.append(l.negated ? " NOT " : " ");
                switch (l.like) {
                    case LikeKind::Like: out.append("LIKE "); break;
                    case LikeKind::ILike: out.append("ILIKE "); break;
                    case LikeKind::SimilarTo: out.append("SIMILAR TO "); break;
                    case LikeKind::Glob: out.append("GLOB "); break;
                    case LikeKind::Regexp: out.append("REGEXP "); break;
                    case LikeKind::Match: out.append("MATCH "); break;
                }
                expr(*l.pattern);
                if (l.escape) {
                    out.append(" ESCAPE ");
                    expr(*l.escape);
                }
                return;
            }
            case ExprKind::AnyAll: {
                auto& a = static_cast<const AnyAllExpr&>(e);
                expr(*a.left);
                out.push_back(' ');
                out.append(binary_op_text(a.op));
                out.append(a.quantifier == Quantifier::Any ? " ANY" : a.quantifier == Quantifier::All ? " ALL" : " SOME");
                // A subquery prints its own parentheses through expr, so adding more would give
                // ANY ((SELECT ...)). Other operands have none and get them here, as in x =
                // ANY(arr).
                if (a.right->is<SubqueryExpr>()) {
                    out.push_back(' ');
                    expr(*a.right);
                } else {
                    out.push_back('(');
                    expr(*a.right);
                    out.push_back(')');
                }
                return;
            }
            case ExprKind::Case: {
                auto& c = static_cast<const CaseExpr&>(e);
                out.append("CASE");
                if (c.operand) {
                    out.push_back(' ');
                    expr(*c.operand);
                }
                for (const WhenClause& w : c.whens) {
                    out.append(" WHEN ");
                    expr(*w.condition);
                    out.append(" THEN ");
                    expr(*w.result);
                }
                if (c.else_result) {
                    out.append(" ELSE ");
                    expr(*c.else_result);
                }
                out.append(" END");
                return;
            }
            case ExprKind::Cast: {
                auto& c = static_cast<const CastExpr&>(e);
                // The operand of :: is printed without parentheses, so one like a + b has to sit
                // in a NestedExpr; otherwise a + b::TEXT would cast b alone.
                if (c.cast == CastKind::DoubleColon) {
                    expr(*c.operand);
                    out.append("::");
                    data_type(c.type);
                    return;
                }
                out.append(c.cast == CastKind::Cast ? "CAST(" : "TRY_CAST(");
                expr(*c.operand);
                out.append(" AS ");
                data_type(c.type);
                out.push_back(')');
                return;
            }
            case ExprKind::Collate: {
                auto& c = static_cast<const CollateExpr&>(e);
                expr(*c.operand);
                out.append(" COLLATE ");
                name(c.collation);
                return;
            }
            case ExprKind::AtTimeZone: {
                auto& a = static_cast<const AtTimeZoneExpr&>(e);
                expr(*a.operand);
                out.append(" AT TIME ZONE ");
                expr(*a.zone);
                return;
            }
            case ExprKind::Extract: {
                auto& x = static_cast<const ExtractExpr&>(e);
                out.append("EXTRACT(");
                if (x.field_is_string) string_literal(x.field);
                else out.append(x.field);
                out.append(" FROM ");
                expr(*x.source);
                out.push_back(')');
                return;
            }
            case ExprKind::Substring: {
                auto& s = static_cast<const SubstringExpr&>(e);
                out.append("SUBSTRING(");
                expr(*s.operand);
                if (s.from) {
                    out.append(" FROM ");
                    expr(*s.from);
                }
                if (s.for_length) {
                    out.append(" FOR ");
                    expr(*s.for_length);
                }
                out.push_back(')');
                return;
            }
            case ExprKind::Trim: {
                auto& t = static_cast<const TrimExpr&>(e);
                out.append("TRIM(");
                switch (t.where) {
                    case TrimWhere::None: break;
                    case TrimWhere::Both: out.append("BOTH "); break;
                    case TrimWhere::Leading: out.append("LEADING "); break;
                    case TrimWhere::Trailing: out.append("TRAILING "); break;
                }
                // FROM is needed if there are characters or a side. The forms are TRIM(BOTH 'x'
                // FROM s), TRIM('x' FROM s), TRIM(LEADING FROM s) and plain TRIM(s).
                if (t.characters) {
                    expr(*t.characters);
                    out.append(" FROM ");
                } else if (t.where != TrimWhere::None) {
                    out.append("FROM ");
                }
                expr(*t.operand);
                out.push_back(')');
                return;
            }
            case ExprKind::Position: {
                auto& p = static_cast<const PositionExpr&>(e);
                out.append("POSITION(");
                expr(*p.needle);
                out.append(" IN ");
                expr(*p.haystack);
                out.push_back(')');
                return;
            }
            case ExprKind::Overlay: {
                auto& o = static_cast<const OverlayExpr&>(e);
                out.append("OVERLAY(");
                expr(*o.operand);
                out.append(" PLACING ");
                expr(*o.placing);
                out.append(" FROM ");
                expr(*o.from);
                if (o.for_length) {
                    out.append(" FOR ");
                    expr(*o.for_length);
                }
                out.push_back(')');
                return;
            }
            case ExprKind::Tuple: {
                auto& t = static_cast<const TupleExpr&>(e);
                out.append(t.row_keyword ? "ROW(" : "(");
                exprs(t.items);
                // A single item needs the trailing comma: (1,) is a tuple, while (1) would read
                // back as a number in parentheses. ROW(1) is clear without it.
                if (!t.row_keyword && t.items.size() == 1) out.push_back(',');
                out.push_back(')');
                return;
            }
            case ExprKind::List: {
                auto& l = static_cast<const ListExpr&>(e);
                out.append(l.array_keyword ? "ARRAY[" : "[");
                exprs(l.items);
                out.push_back(']');
                return;
            }
            case ExprKind::Struct: {
                auto& s = static_cast<const StructExpr&>(e);
                out.push_back('{');
                list(s.entries, [&](const StructEntry& en) {
                    if (en.key_is_string) string_literal(en.key.value);
                    else ident(en.key);
                    out.append(": ");
                    expr(*en.value);
                });
                out.push_back('}');
                return;
            }
            case ExprKind::Map: {
                auto& m = static_cast<const MapExpr&>(e);
                out.append("MAP {");
                list(m.entries, [&](const MapEntry& en) {
                    expr(*en.key);
                    out.append(": ");
                    expr(*en.value);
                });
                out.push_back('}');
                return;
            }
            case ExprKind::Subscript: {
                auto& s = static_cast<const SubscriptExpr&>(e);
                expr(*s.operand);
                out.push_back('[');
                // Either end may be missing. Index 1, upper 3 and step 2 give a[1:3:2]; without an
                // index it starts as a[:3. has_step is kept apart from step so that a second colon
                // with nothing after it survives.
                if (s.index) expr(*s.index);
                if (s.slice) {
                    out.push_back(':');
                    if (s.upper) expr(*s.upper);
                    if (s.has_step) {
                        out.push_back(':');
                        if (s.step) expr(*s.step);
                    }
                }
                out.push_back(']');
                return;
            }
            case ExprKind::FieldAccess: {
                auto& f = static_cast<const FieldAccessExpr&>(e);
                expr(*f.operand);
                // "1 .a": written against a number, the dot would lex as its decimal
                // point.  A tuple element stays against it: ".5.1" is .5, then .1.
                if (const auto* lit = f.operand->as<Literal>();
                    lit && lit->literal_kind == LiteralKind::Number && !f.element)
                    out.push_back(' ');
                out.push_back('.');
                // An element number is written raw. Passed to ident, "1" would fail bare_ok
                // because it begins with a digit, and would come out quoted as a field name.
                if (f.element) out.append(f.field.value);
                else ident(f.field);
                return;
            }
            case ExprKind::Lambda: {
                auto& l = static_cast<const LambdaExpr&>(e);
                if (l.keyword) {
                    out.append("lambda ");
                    // The keyword form lists its parameters without parentheses, as in lambda x,
                    // y: x + y, so the tuple is taken apart here. The arrow form prints it as a
                    // tuple, as in (x, y) -> x + y.
                    if (const auto* names = l.params->as<TupleExpr>()) {
                        for (std::size_t i = 0; i < names->items.size(); ++i) {
                            if (i > 0) out.append(", ");
                            expr(*names->items[i]);
                        }
                    } else {
                        expr(*l.params);
                    }
                    out.append(": ");
                    expr(*l.body);
                    return;
                }
                expr(*l.params);
                out.append(" -> ");
                expr(*l.body);
                return;
            }
            case ExprKind::ListComprehension: {
                auto& c = static_cast<const ListComprehensionExpr&>(e);
                out.push_back('[');
                expr(*c.element);
                out.append(" FOR ");
                idents(c.names);
                out.append(" IN ");
                expr(*c.list);
                if (c.condition) {
                    out.append(" IF ");
                    expr(*c.condition);
                }
                out.push_back(']');
                return;
            }
            case ExprKind::Function: function_call(static_cast<const FunctionCall&>(e)); return;
            case ExprKind::GroupingSets: {
                auto& g = static_cast<const GroupingSetsExpr&>(e);
                out.append(g.grouping == GroupingKind::GroupingSets ? "GROUPING SETS (" : g.grouping == GroupingKind::Cube ? "CUBE (" : "ROLLUP (");
                exprs(g.items);
                out.push_back(')');
                return;
            }
            case ExprKind::Default: out.append("DEFAULT"); return;
        }
    }

    void binary(const BinaryExpr& b) {
        // Left-deep chains: print the leftmost operand, then each operator
        // with its right side, without recursing down the spine.
        Spine<BinaryExpr> spine;
        const Expr* cur = &b;
        while (cur->kind == ExprKind::Binary) {
            auto* op = static_cast<const BinaryExpr*>(cur);
            spine.push(op);
            cur = op->left.get();
        }
        expr(*cur);
        for (std::size_t i = spine.size(); i-- > 0;) {
            const BinaryExpr& op = spine[i];
            out.push_back(' ');
            out.append(binary_op_text(op.op));
            out.push_back(' ');
            expr(*op.right);
        }
    }

    // Called from two places in function_call, because IGNORE NULLS may stand inside the argument
    // parentheses or after them. The tree keeps the two in separate fields, so the position
    // survives.
    void null_treatment(NullTreatment n) {
        if (n == NullTreatment::IgnoreNulls) out.append(" IGNORE NULLS");
        else if (n == NullTreatment::RespectNulls) out.append(" RESPECT NULLS");
    }

    // Prints name, optional parameter list, arguments, then WITHIN GROUP, FILTER, null treatment
    // and OVER, in that order. Inside the parentheses ORDER BY, null treatment and LIMIT follow
    // the arguments.
    void function_call(const FunctionCall& f) {
        // ClickHouse's CAST(x, 'Type'), which its grammar alone reads as a call
        const bool cast_call = f.name.parts.size() == 1 && f.name.parts[0].quote == QuoteStyle::None &&
                               f.args.size() == 2 && detail::is_one_of(f.name.parts[0].value, {"cast"});
        for (std::size_t i = 0; i < f.name.parts.size(); ++i) {
            if (i) out.push_back('.');
            // cast is among the special form words, so the usual path would print it in double
            // quotes. For the unquoted name with exactly two arguments it is written bare. The
            // test needs a single name part, so a schema-qualified cast still takes the usual
            // path.
            if (cast_call) out.append(f.name.parts[i].value);
            else append_ident_impl(out, f.name.parts[i], true);
        }
        // Parameters are a first pair of parentheses before the arguments, as in quantile(0.5)(x).
        if (f.has_params) {
            out.push_back('(');
            function_args(f.params);
            out.push_back(')');
        }
        // A function written without parentheses, such as CURRENT_DATE, ends here. None of the
        // later clauses is printed for it.
        if (f.args_kind == FunctionArgs::None) return;
        out.push_back('(');
        if (f.args_kind == FunctionArgs::Subquery) {
            query(*f.subquery);
        } else {
            if (f.distinct) out.append("DISTINCT ");
            else if (f.all) out.append("ALL ");
            function_args(f.args);
            if (!f.order_by.empty()) {
                out.append(" ORDER BY ");
                order_items(f.order_by);
            }
            null_treatment(f.null_treatment);
            if (f.limit) {
                out.append(" LIMIT ");
                expr(*f.limit);
            }
        }
        out.push_back(')');
        if (f.has_within_group) {
            out.append(" WITHIN GROUP (ORDER BY ");
            order_items(f.within_group);
            out.push_back(')');
        }
        if (f.filter) {
            out.append(" FILTER (WHERE ");
            expr(*f.filter);
            out.push_back(')');
        }
        null_treatment(f.outer_null_treatment);
        // A named window is a bare identifier, as in OVER w, while a definition gets its
        // parentheses from window_spec. OVER w and OVER (w) are therefore kept apart.
        if (f.over == OverKind::Named) {
            out.append(" OVER ");
            ident(f.over_name);
        } else if (f.over == OverKind::Spec) {
            out.append(" OVER ");
            window_spec(*f.window);
        }
    }
};

// The text leaves the printer's buffer in one allocation of its size.
template <class F>
std::string render(F&& f) {
    Printer p;
    f(p);
    return p.out.text();
}

}  // namespace

// Checks the shape alone, with no look at keywords: a reserved word passes. The callback does
// nothing because the return value is all that is wanted.
bool is_sql_name(std::string_view text) {
    return split_sql_name(text, [](std::string_view, bool) {});
}

// Lets other code write one identifier into its own string under the printer's rules for ordinary
// names, so the looser rule for function names is not used.
void append_ident(std::string& out, const Ident& ident) { append_ident_impl(out, ident, false); }

// Compares values byte for byte, so abc and ABC differ. If just the quote styles differ, an
// unquoted name that would be printed in double quotes counts as double-quoted. Thus unquoted "a
// b" equals its double-quoted twin, but unquoted abc does not equal the quoted one. Names with
// different explicit styles, such as backticks and brackets, are never equal.
bool ident_equal(const Ident& a, const Ident& b) {
    if (a.value != b.value) return false;
    if (a.quote == b.quote) return true;
    auto effective = [](const Ident& i) {
        if (i.quote != QuoteStyle::None) return i.quote;
        return bare_ok(i.value, false) ? QuoteStyle::None : QuoteStyle::Double;
    };
    return effective(a) == effective(b);
}

// Each overload prints one fragment through the Printer method for that node, so it reads the same
// alone as inside a larger statement. The fragments carry no leading space of their own; whoever
// joins them has to add the separators.
std::string to_sql(const Statement& s) { return render([&](Printer& p) { p.statement(s); }); }
std::string to_sql(const Query& q) { return render([&](Printer& p) { p.query(q); }); }
std::string to_sql(const QueryBody& b) { return render([&](Printer& p) { p.body(b); }); }
std::string to_sql(const Expr& e) { return render([&](Printer& p) { p.expr(e); }); }
std::string to_sql(const Relation& r) { return render([&](Printer& p) { p.relation(r); }); }
std::string to_sql(const FromItem& f) { return render([&](Printer& p) { p.from_item(f); }); }
std::string to_sql(const Join& j) { return render([&](Printer& p) { p.join(j); }); }
std::string to_sql(const SelectItem& s) { return render([&](Printer& p) { p.select_item(s); }); }
std::string to_sql(const OrderBy& o) { return render([&](Printer& p) { p.order_by(o); }); }
std::string to_sql(const Assignment& a) { return render([&](Printer& p) { p.assignment(a); }); }
std::string to_sql(const Cte& c) { return render([&](Printer& p) { p.cte(c); }); }
std::string to_sql(const DataType& t) { return render([&](Printer& p) { p.data_type(t); }); }
std::string to_sql(const ObjectName& n) { return render([&](Printer& p) { p.name(n); }); }
std::string to_sql(const Ident& i) { return render([&](Printer& p) { p.ident(i); }); }

// Wraps the SQL in braces after the name of the body's kind, so that bodies of different kinds can
// be told apart at a glance.
std::string debug_string(const QueryBody& b) {
    std::string s = kind_name(b.kind);
    s.append(" { ");
    s.append(to_sql(b));
    s.append(" }");
    return s;
}

// Does for relations what the overload above does for query bodies. The alias and any sample are
// inside the braces, since to_sql prints them with the relation.
std::string debug_string(const Relation& r) {
    std::string s = kind_name(r.kind);
    s.append(" { ");
    s.append(to_sql(r));
    s.append(" }");
    return s;
}

}  // namespace vsql
