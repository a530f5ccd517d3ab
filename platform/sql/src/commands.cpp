// Coarse statements: the kind, the object type and name they act on, and
// their text.  The tokens are those of the whole input, so strings, quoted
// identifiers and comments inside a statement never end it early.
#include "commands.h"

#include <string>

#include "words.h"

namespace vsql::detail {
namespace {

using T = TokenType;

// Reads one command, judging it mostly by its leading words. A fresh reader is made per statement:
// read() picks a branch from the first word, the branch finds a kind, an object type and a target
// name, and each branch that succeeds ends in finish(), which finds the end and copies the text.
// The rest of the statement is not checked for syntax. The reader only borrows the source and the
// token list, so both must outlive it.
class CommandReader {
public:
    // The token list must not be empty, as tok() and find_end() use its last element.
    CommandReader(std::string_view src, const std::vector<Token>& toks, std::size_t pos)
        : src_(src), toks_(toks), pos_(pos), start_(pos) {}

    // Returns null when the first token is not a bare word or no branch knows it. In that case
    // finish() has not run, so end() has no meaning.
    StatementPtr read() {
        std::string_view w = word();
        if (w.empty()) return nullptr;
        if (is_one_of(w, {"copy"})) return copy();
        if (is_one_of(w, {"create"})) return create();
        if (is_one_of(w, {"drop"})) return object_command<DropStatement>(CommandKind::Drop);
        if (is_one_of(w, {"alter"})) return object_command<CommandStatement>(CommandKind::Alter);
        if (is_one_of(w, {"explain"})) return explain();
        if (is_one_of(w, {"describe", "desc"})) return named<CommandStatement>(CommandKind::Describe, 1);
        if (is_one_of(w, {"truncate"})) {
            // The name sits at token 2 in TRUNCATE TABLE t but at token 1 in TRUNCATE t.
            std::size_t skip = is_one_of(word(1), {"table"}) ? 2 : 1;
            return named<CommandStatement>(CommandKind::Truncate, skip);
        }
        if (is_one_of(w, {"begin", "start"})) return named<CommandStatement>(CommandKind::Begin, 0);
        if (is_one_of(w, {"commit", "end"})) return named<CommandStatement>(CommandKind::Commit, 0);
        if (is_one_of(w, {"rollback", "abort"})) return named<CommandStatement>(CommandKind::Rollback, 0);
        // FORCE is a command only together with the word after it; any other pairing yields null.
        if (is_one_of(w, {"force"})) {
            if (is_one_of(word(1), {"checkpoint"})) return named<CommandStatement>(CommandKind::Checkpoint, 0);
            if (is_one_of(word(1), {"install"})) return named<CommandStatement>(CommandKind::Install, 0);
            return nullptr;
        }
        struct Simple {
            std::string_view word;
            CommandKind kind;
            // Zero can stand for "none" because token 0 is always the command word itself.
            std::size_t name_at;  // token index of the name acted on; 0 for none
        };
        static constexpr Simple simple[] = {
            {"set", CommandKind::Set, 1},           {"reset", CommandKind::Reset, 1},
            {"show", CommandKind::Show, 0},         {"pragma", CommandKind::Pragma, 1},
            {"attach", CommandKind::Attach, 0},     {"detach", CommandKind::Detach, 0},
            {"use", CommandKind::Use, 1},           {"savepoint", CommandKind::Savepoint, 1},
            {"release", CommandKind::Release, 0},   {"vacuum", CommandKind::Vacuum, 0},
            {"checkpoint", CommandKind::Checkpoint, 0}, {"analyze", CommandKind::Analyze, 0},
            {"analyse", CommandKind::Analyze, 0},   {"install", CommandKind::Install, 0},
            {"load", CommandKind::Load, 0},         {"call", CommandKind::Call, 1},
            {"prepare", CommandKind::Prepare, 1},   {"execute", CommandKind::Execute, 1},
            {"deallocate", CommandKind::Deallocate, 0}, {"grant", CommandKind::Grant, 0},
            {"revoke", CommandKind::Revoke, 0},     {"comment", CommandKind::Comment, 0},
            {"export", CommandKind::Export, 0},     {"import", CommandKind::Import, 0},
            {"summarize", CommandKind::Summarize, 1}, {"optimize", CommandKind::Optimize, 0},
            {"system", CommandKind::System, 0},     {"reindex", CommandKind::Reindex, 0},
        };
        // Several words may share one kind, as analyze and analyse do, so the kind alone does not
        // tell which spelling was used; the statement text does.
        for (const Simple& s : simple) {
            if (is_one_of(w, {s.word})) return named<CommandStatement>(s.kind, s.name_at);
        }
        return nullptr;
    }

    // Absolute index of the token that ends the statement, a semicolon or the end of input. Valid
    // only after read() has returned a statement.
    std::size_t end() const { return end_; }

private:
    std::string_view src_;
    const std::vector<Token>& toks_;
    // Base for every relative index k in this class. It never moves, so k = 0 is always the
    // command word and lookahead has nothing to undo.
    std::size_t pos_;
    std::size_t start_;
    std::size_t end_ = 0;

    // An index past the list gives the last token again, so lookahead such as k + 2 needs no
    // bounds check of its own.
    const Token& tok(std::size_t k) const {
        std::size_t i = pos_ + k;
        return i < toks_.size() ? toks_[i] : toks_.back();
    }
    // The text of token k when it is a bare word, else "".
    std::string_view word(std::size_t k = 0) const {
        // Quoted identifiers give "" here, so a quoted "table" is never mistaken for the keyword.
        const Token& t = tok(k);
        return t.type == T::Word ? t.text(src_) : std::string_view{};
    }
    bool ends_at(std::size_t k) const {
        T t = tok(k).type;
        return t == T::End || t == T::Semicolon;
    }
    // Any bare word passes, keywords included. Callers must therefore step over object types and
    // words such as IF EXISTS before they ask for a name.
    bool is_name_token(std::size_t k) const {
        T t = tok(k).type;
        return t == T::Word || t == T::QuotedIdent;
    }

    // Index (absolute) of the token that ends the statement.  A SQLite
    // trigger body runs from BEGIN to its matching END and holds semicolons.
    std::size_t find_end() const {
        // Set by the word TRIGGER among the first six tokens, which leaves room for modifiers, as
        // in CREATE OR REPLACE TEMP TRIGGER where it is token 4. Without this condition a BEGIN
        // that opens a transaction would swallow the statements after its semicolon.
        bool trigger = false;
        for (std::size_t i = start_; i < toks_.size(); ++i) {
            const Token& t = toks_[i];
            if (t.type == T::End) return i;
            std::string_view w = t.type == T::Word ? t.text(src_) : std::string_view{};
            if (i < start_ + 6 && is_one_of(w, {"trigger"})) trigger = true;
            if (trigger && is_one_of(w, {"begin"})) {
                // CASE also closes with END, so it has to be counted. In BEGIN UPDATE t SET a =
                // CASE WHEN b THEN 1 END; END the depth goes 1, 2, 1, 0, and only the last END
                // closes the body.
                int depth = 0;
                for (std::size_t j = i; j < toks_.size(); ++j) {
                    const Token& u = toks_[j];
                    // A body that is never closed runs to the end of the input.
                    if (u.type == T::End) return j;
                    std::string_view v = u.type == T::Word ? u.text(src_) : std::string_view{};
                    if (is_one_of(v, {"begin", "case"})) ++depth;
                    else if (is_one_of(v, {"end"}) && --depth == 0) {
                        // Resume after the matching END, so the next semicolon ends the whole
                        // statement.
                        i = j;
                        break;
                    }
                }
                trigger = false;
                continue;
            }
            if (t.type == T::Semicolon) return i;
        }
        return toks_.size() - 1;
    }

    // Common last step of all branches: fills the node and sets end_ as a side effect. Node must
    // have the command, object_type, target and text fields.
    template <class Node>
    std::unique_ptr<Node> finish(CommandKind kind, std::string object_type, ObjectName target) {
        auto n = std::make_unique<Node>();
        n->command = kind;
        n->object_type = std::move(object_type);
        n->target = std::move(target);
        end_ = find_end();
        const Token& first = toks_[start_];
        // The last token is the one before the terminator, so the semicolon stays out of the text.
        // The slice is taken from the source, which keeps inner spacing and comments. With a first
        // offset of 10 and a last token at 25 of length 3, it holds 18 characters.
        const Token& last = toks_[end_ > start_ ? end_ - 1 : start_];
        n->text = std::string(src_.substr(first.offset, last.offset + last.length - first.offset));
        return n;
    }

    // A bare word is passed on as written, without case folding. A quoted one loses its
    // delimiters, so its token text must include both of them.
    Ident ident_of(const Token& t) const {
        std::string_view s = t.text(src_);
        if (t.type != T::QuotedIdent) return Ident(std::string(s));
        char q = s.front();
        // Brackets are the one style whose closing character differs from the opening one, and
        // only the closing one is doubled as an escape.
        char close = q == '[' ? ']' : q;
        QuoteStyle style = q == '"' ? QuoteStyle::Double : q == '`' ? QuoteStyle::Backtick : QuoteStyle::Bracket;
        std::string v;
        std::string_view body = s.substr(1, s.size() - 2);
        for (std::size_t i = 0; i < body.size(); ++i) {
            v.push_back(body[i]);
            // A doubled closing quote stands for one: the body a""b gives a"b, and [a]]b] gives
            // a]b.
            if (body[i] == close && i + 1 < body.size() && body[i + 1] == close) ++i;
        }
        return Ident(std::move(v), style);
    }

    // The dotted name at token k (relative), or an empty name.
    ObjectName name_at(std::size_t k) const {
        ObjectName n;
        if (!is_name_token(k)) return n;
        n.parts.push_back(ident_of(tok(k)));
        // A dot counts only when a name follows it, so a.b.c gives three parts while a.* stops
        // after a.
        while (tok(k + 1).type == T::Dot && is_name_token(k + 2)) {
            k += 2;
            n.parts.push_back(ident_of(tok(k)));
        }
        return n;
    }

    template <class Node>
    StatementPtr named(CommandKind kind, std::size_t name_at_k) {
        // Zero means that the command has no target, not that the name is at token 0.
        ObjectName target = name_at_k ? name_at(name_at_k) : ObjectName{};
        return finish<Node>(kind, "", std::move(target));
    }

    // Skips IF [NOT] EXISTS and similar words before an object name.
    std::size_t skip_if_exists(std::size_t k) const {
        if (is_one_of(word(k), {"if"})) {
            ++k;
            if (is_one_of(word(k), {"not"})) ++k;
            if (is_one_of(word(k), {"exists"})) ++k;
        }
        while (is_one_of(word(k), {"concurrently", "only"}) && !ends_at(k + 1) && tok(k + 1).type != T::Dot) ++k;
        return k;
    }

    // Changes ASCII letters only and does not depend on the locale; other bytes pass through.
    static std::string upper(std::string_view w) {
        std::string s(w);
        for (char& c : s)
            if (c >= 'a' && c <= 'z') c = static_cast<char>(c - 32);
        return s;
    }

    // Object-type words from token k on (TABLE, MATERIALIZED VIEW, PERSISTENT
    // SECRET, ...); a word directly before the end or a dot is a name.
    std::string object_type_at(std::size_t& k) const {
        std::string type;
        while (is_one_of(word(k), {"table", "view", "materialized", "index", "schema", "function", "procedure",
                                    "secret", "policy", "sequence", "macro", "type", "database", "trigger", "role",
                                    "user", "extension", "domain", "dictionary", "foreign", "persistent",
                                    "temporary", "temp", "virtual", "collation", "server", "aggregate", "rule",
                                    "cast", "operator", "publication", "subscription", "tablespace", "statistics",
                                    "event", "live", "row", "settings", "profile", "quota", "unique", "unlogged",
                                    "or", "replace", "global", "local", "transient", "recursive", "secure",
                                    "external", "fulltext", "spatial", "access", "method", "language", "group",
                                    "owned", "by", "snapshot", "stream", "stage", "connector", "dynamic"}) &&
               !ends_at(k + 1) && tok(k + 1).type != T::Dot && tok(k + 1).type != T::Comma &&
               tok(k + 1).type != T::LParen) {
            if (!type.empty()) type.push_back(' ');
            type += upper(word(k));
            ++k;
        }
        return type;
    }

    // Serves DROP and ALTER. The type must be read first because that moves k to where IF EXISTS
    // may stand: DROP MATERIALIZED VIEW IF EXISTS a.b takes k from 1 to 3 to 5. Unlike create(),
    // it leaves modifiers in the type.
    template <class Node>
    StatementPtr object_command(CommandKind kind) {
        std::size_t k = 1;
        std::string type = object_type_at(k);
        k = skip_if_exists(k);
        return finish<Node>(kind, std::move(type), name_at(k));
    }

    StatementPtr create() {
        std::size_t k = 1;
        std::string type = object_type_at(k);
        // Modifiers are not part of the object type.
        std::string bare;
        // Each modifier is tried once, in list order, at the front of the type: OR REPLACE TEMP
        // VIEW becomes TEMP VIEW, then VIEW. The trailing blank in each entry means a modifier is
        // removed only when another word follows it.
        for (std::string_view m : {"OR REPLACE ", "TEMPORARY ", "TEMP ", "UNLOGGED ", "GLOBAL ", "LOCAL ",
                                   "TRANSIENT ", "UNIQUE ", "RECURSIVE ", "SECURE ", "EXTERNAL ", "PERSISTENT "}) {
            if (type.rfind(m, 0) == 0) type.erase(0, m.size());
        }
        k = skip_if_exists(k);
        ObjectName target = name_at(k);
        std::string_view last = type.empty() ? std::string_view{} : std::string_view(type);
        std::size_t blank = last.rfind(' ');
        // The last word alone decides for views, so MATERIALIZED VIEW is a CreateView and still
        // keeps its full object type.
        std::string_view tail = blank == std::string_view::npos ? last : last.substr(blank + 1);
        // The match is exact, so a type such as FOREIGN TABLE does not get a CreateTableStatement
        // and falls through to CreateOther.
        if (type == "TABLE") return finish<CreateTableStatement>(CommandKind::CreateTable, type, std::move(target));
        CommandKind kind = tail == "VIEW" ? CommandKind::CreateView
                           : type == "INDEX" ? CommandKind::CreateIndex
                           : type == "SCHEMA" ? CommandKind::CreateSchema
                                              : CommandKind::CreateOther;
        return finish<CommandStatement>(kind, type, std::move(target));
    }

    StatementPtr copy() {
        if (is_one_of(word(1), {"into"})) return finish<CommandStatement>(CommandKind::CopyInto, "", name_at(2));
        // Empty when a query in parentheses is copied, since token 1 is then no name.
        ObjectName target = name_at(1);
        // FROM or TO outside parentheses tells the direction.
        CommandKind kind = CommandKind::CopyFrom;
        // In COPY (SELECT a FROM t) TO 'f' the inner FROM is at depth 1 and is passed over, so TO
        // decides. The first match at depth 0 wins, and with neither word the kind stays CopyFrom.
        int depth = 0;
        for (std::size_t k = 1; !ends_at(k); ++k) {
            T t = tok(k).type;
            if (t == T::LParen) ++depth;
            else if (t == T::RParen) --depth;
            else if (depth == 0 && is_one_of(word(k), {"to"})) {
                kind = CommandKind::CopyTo;
                break;
            } else if (depth == 0 && is_one_of(word(k), {"from"})) {
                break;
            }
        }
        return finish<CopyStatement>(kind, "", std::move(target));
    }

    // Tells a statement to be explained from an option list or a table name. An opening
    // parenthesis counts because a query may be wrapped in one or more of them.
    bool starts_statement(std::size_t k) const {
        if (tok(k).type == T::LParen) return true;
        return is_one_of(word(k), {"select", "with", "values", "from", "table", "insert", "update", "delete",
                                   "merge", "create", "copy", "drop", "alter", "pivot", "unpivot", "summarize",
                                   "replace", "show", "describe"});
    }

    StatementPtr explain() {
        std::size_t k = 1;
        // Options: EXPLAIN ANALYZE, EXPLAIN (ANALYZE, BUFFERS), EXPLAIN PLAN / AST / SYNTAX ...
        for (;;) {
            // A parenthesis holds options unless a statement starts inside it: (ANALYZE, BUFFERS)
            // is skipped, while (SELECT 1) is left as the statement.
            if (tok(k).type == T::LParen && !starts_statement(k + 1)) {
                int depth = 0;
                do {
                    if (tok(k).type == T::LParen) ++depth;
                    else if (tok(k).type == T::RParen) --depth;
                    // Stopping at the end of the statement as well keeps an unclosed parenthesis
                    // from looping forever.
                    ++k;
                } while (depth > 0 && !ends_at(k));
                continue;
            }
            // An option word must have something after it, so in EXPLAIN plan the word is left to
            // be read as a table name.
            if (is_one_of(word(k), {"analyze", "analyse", "verbose", "plan", "ast", "syntax", "pipeline",
                                    "estimate", "indexes", "actions", "query", "tree", "querytree", "costs"}) &&
                !ends_at(k + 1)) {
                ++k;
                continue;
            }
            break;
        }
        // The explained statement is not parsed here; it is only part of the text. Anything that
        // does not start a statement is taken as the name of a table to describe.
        if (starts_statement(k)) return finish<ExplainStatement>(CommandKind::Explain, "", ObjectName{});
        return finish<CommandStatement>(CommandKind::ExplainTable, "", name_at(k));
    }
};

}  // namespace

// Entry point. On success pos is moved to the terminating token, not past it, so the caller still
// has to step over the semicolon. On null pos is unchanged.
StatementPtr parse_command(std::string_view src, const std::vector<Token>& toks, std::size_t& pos, Dialect) {
    // The bounds check also ensures that the reader gets a list with at least one token.
    if (pos >= toks.size() || toks[pos].type != TokenType::Word) return nullptr;
    CommandReader r(src, toks, pos);
    StatementPtr s = r.read();
    if (s) pos = r.end();
    return s;
}

}  // namespace vsql::detail
