// Printing syntax trees as SQL text.
//
// The printer is canonical and deterministic: keywords upper case;
// identifiers, function names and number literals as written; strings in
// single quotes with inner quotes doubled; binary operations as
// `left op right`; list separators ", ".  It adds no parentheses of its own:
// grouping lives in the tree as NestedExpr / NestedQuery / NestedJoin nodes.
// Not-equal prints as `<>` (whether `!=` or `<>` was written).
//
// Identifier rule: an identifier with a quote style prints in that style with
// the closing quote doubled inside.  One without a quote style prints bare
// when its text is a name as SQL writes it -- parts joined by ".", each a
// plain word (a letter, "_" or any non-ASCII character, then letters, digits,
// "_", "$" and non-ASCII characters; never a code point that some engine reads
// as white space or a format character, never malformed UTF-8) or a
// double-quoted part with inner quotes doubled -- and no plain part is a
// word some grammar refuses as a plain name (a function name: a reserved
// keyword of the DuckDB grammar that no call may take);
// otherwise it prints as one double-quoted identifier with every inner double
// quote doubled.
#pragma once

#include <string>
#include <string_view>

#include "vsql/ast.h"

namespace vsql {

std::string to_sql(const Statement& s);
std::string to_sql(const Query& q);
std::string to_sql(const QueryBody& b);
std::string to_sql(const Expr& e);
std::string to_sql(const Relation& r);  // as a FROM relation, alias included
std::string to_sql(const FromItem& f);
std::string to_sql(const Join& j);
std::string to_sql(const SelectItem& s);
std::string to_sql(const OrderBy& o);   // begins with "ORDER BY"
std::string to_sql(const Assignment& a);
std::string to_sql(const Cte& c);
std::string to_sql(const DataType& t);
std::string to_sql(const ObjectName& n);
std::string to_sql(const Ident& i);

// The identifier rule above, for callers that build names into SQL.
bool is_sql_name(std::string_view text);
bool is_reserved_keyword(std::string_view word);  // DuckDB grammar, any case
bool is_refused_as_name(std::string_view word);   // refused as a plain name by some grammar, any case
void append_ident(std::string& out, const Ident& ident);

// Diagnostic rendering: the kind name (SetOperation, Query, Values, Table,
// Select; NestedJoin, TableFunction, UNNEST, JsonTable, OpenJsonTable, Pivot,
// Unpivot, MatchRecognize, Table, Derived) followed by the node's SQL.
std::string debug_string(const QueryBody& b);
std::string debug_string(const Relation& r);

}  // namespace vsql
