// Parser rules: data types.
#include "parser_impl.h"

#include "commands.h"
#include "vsql/printer.h"
#include "words.h"

namespace vsql::detail {

// Reads a data type from the tokens: a name, possibly dotted, an optional parenthesised list, then
// array brackets. The name's last part decides whether the list holds named fields, types or value
// expressions. Nested types recurse into parse_type, directly or through
// parse_type_argument_types, and Depth bounds that recursion. The second method is a trial read:
// on false it may leave the position and `t` changed, and parse_type has to undo both.
DataType Parser::parse_type() {
    Depth d(*this);
    DataType t;
    const Token& first = peek();
    if (!is_any_ident(first)) fail_expected("a type name");
    Ident name = make_ident(next());
    // `first` still refers to the token already taken, so the is_kw checks below look at the words
    // after it. A quoted name is no Word and is never joined with them.
    if (first.type == T::Word) {
        // multi-word type names
        auto append = [&](std::string_view w) {
            name.value.push_back(' ');
            name.value.append(w);
        };
        if (first.keyword == K::DOUBLE && is_kw(K::PRECISION)) {
            append(text(next()));
        } else if (first.keyword == K::CHARACTER && is_kw(K::VARYING)) {
            append(text(next()));
        } else if ((first.keyword == K::TIMESTAMP || first.keyword == K::TIME) &&
                   (is_kw(K::WITH) || is_kw(K::WITHOUT)) && is_kw(K::TIME, 1) && is_kw(K::ZONE, 2)) {
            // All three words were matched before any is taken, so a WITH that belongs to whatever
            // follows the type stays unread.
            for (int i = 0; i < 3; ++i) append(text(next()));
        }
    }
    t.name.parts.push_back(std::move(name));
    while (is(T::Dot) && is_any_ident(peek(1))) {
        ++pos_;
        t.name.parts.push_back(make_ident(next()));
    }
    if (accept(T::LParen)) {
        t.parens = true;
        std::string_view base = t.name.parts.back().value;
        // Folds only the type name, so `w` has to be given in lower case.
        auto ieq = [&](std::string_view w) {
            if (w.size() != base.size()) return false;
            for (std::size_t i = 0; i < w.size(); ++i) {
                char c = base[i];
                if (c >= 'A' && c <= 'Z') c = static_cast<char>(c + 32);
                if (c != w[i]) return false;
            }
            return true;
        };
        if (!is(T::RParen)) {
            if (ieq("struct") || ieq("row") || ieq("union")) {
                do {
                    TypeField f;
                    f.name = parse_any_ident();
                    f.type = parse_type();
                    t.struct_fields.push_back(std::move(f));
                } while (accept(T::Comma));
            } else if (ieq("map") || ieq("list")) {
                do {
                    t.type_args.push_back(parse_type());
                } while (accept(T::Comma));
            } else {
                // For X(Int32, 3) the trial stores Int32 and then stops at 3; the rewind and the
                // clears let parse_expr_list read both again as values. A Failure thrown inside a
                // nested type is not caught here and ends the parse.
                const std::size_t start = pos_;
                if (!has_.type_argument_types || !parse_type_argument_types(t)) {
                    pos_ = start;
                    t.type_args.clear();
                    t.struct_fields.clear();
                    t.modifiers = parse_expr_list();
                }
            }
        }
        expect(T::RParen, "\")\"");
    }
    while (is(T::LBracket)) {
        ++pos_;
        // An empty string stands for brackets without a size: [3][] gives "3" and "".
        std::string bound;
        if (is(T::Number)) bound = std::string(text(next()));
        expect(T::RBracket, "\"]\"");
        t.array_bounds.push_back(std::move(bound));
    }
    return t;
}

// ClickHouse's type arguments that are types: all unnamed (Array(Int32),
// Map(String, Nullable(Int64)), AggregateFunction(sum, Int32)) or all named
// (Tuple(a Int32, b String), Nested(k String)).  False, having read some of
// them, for any other list (DateTime64(3, 'UTC'), Enum8('a' = 1),
// Decimal(9, 2)), which is read as values.
bool Parser::parse_type_argument_types(DataType& t) {
    auto starts_type = [&] { return is_any_ident(peek()) && (peek(1).type == T::Comma || peek(1).type == T::RParen ||
                                                             peek(1).type == T::LParen || is_any_ident(peek(1))); };
    // The first item settles the form for the whole list; a later item of the other form makes the
    // trial fail.
    const bool named = is_any_ident(peek()) && is_any_ident(peek(1));
    do {
        if (!starts_type()) return false;
        if (named) {
            if (!is_any_ident(peek(1))) return false;
            TypeField f;
            f.name = parse_any_ident();
            if (!is_any_ident(peek())) return false;
            f.type = parse_type();
            t.struct_fields.push_back(std::move(f));
        } else {
            if (is_any_ident(peek(1))) return false;
            t.type_args.push_back(parse_type());
        }
    } while (accept(T::Comma));
    // The parenthesis is left for the caller to take. In X(f(1) + 2), f(1) passes as a type, but
    // the + found here turns the list back into values.
    return is(T::RParen);
}

}  // namespace vsql::detail
