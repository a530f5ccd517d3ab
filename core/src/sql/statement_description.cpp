/*
 * Turns a DuckDB statement into descriptions built of plain strings. Text is parsed into a syntax
 * tree, describe_statement picks a form by statement kind, and the query, FROM, table and join
 * helpers below it print each part back to SQL. Queries over a plain SELECT, inserts from one, and
 * updates get a structured form; other statements and query bodies end as an OtherDescription with
 * a kind name and the SQL text. Errors travel up as SqlParseError values, and the first one met
 * ends the description. The results own their strings, so neither the tree nor the SQL view has to
 * outlive the call.
 */
#include "sql/statement_description.h"

#include "sql/parsing.h"
#include "sql/tree_names.h"
#include "vsql/printer.h"

namespace quorvel {

namespace {

// An absent clause gives nullopt rather than empty text, so a reader can tell that the statement
// had no such clause.
std::optional<std::string> render(const vsql::ExprPtr& e) {
    if (!e) return std::nullopt;
    return vsql::to_sql(*e);
}

std::optional<std::string> alias_text(const std::optional<vsql::TableAlias>& alias) {
    if (!alias) return std::nullopt;
    return alias->name.value;
}

// Returns the bare error, which converts to a Result of whatever value type the calling function
// has; the functions here differ in that type.
Err<SqlParseError> unsupported(std::string message) { return make_err(SqlParseError::unsupported(std::move(message))); }

// A tuple target is joined in parentheses, so targets a and b give "(a, b)". Without the tuple
// flag only the first target is printed, and an empty list gives an empty string.
std::string assignment_target_text(const vsql::Assignment& a) {
    if (!a.tuple) return a.targets.empty() ? std::string() : vsql::to_sql(a.targets.front());
    std::string out = "(";
    for (std::size_t i = 0; i < a.targets.size(); ++i) {
        if (i) out += ", ";
        out += vsql::to_sql(a.targets[i]);
    }
    out += ")";
    return out;
}

// The sql stored in the result is the text of the whole statement: for an INSERT the inner SELECT
// description carries the full INSERT text too.
Result<SelectDescription, SqlParseError> describe_select(const vsql::Select& select, const vsql::Query& query,
                                                         std::vector<std::string> ctes, std::string_view sql) {
    SelectDescription d;
    d.ctes = std::move(ctes);
    // The whole ORDER BY clause becomes one entry, however many keys it has, so the size of
    // order_by is not the number of sort keys.
    if (query.order_by) d.order_by.push_back(vsql::to_sql(*query.order_by));
    d.limit = render(query.limit);
    for (const auto& item : select.from) {
        auto described = describe_from_item(item);
        if (!described.ok()) return make_err(std::move(described).error());
        d.from.push_back(std::move(described).value());
    }
    for (const auto& item : select.projection) {
        if (item.expr && item.expr->is<vsql::Wildcard>()) {
            // A wildcard is printed from the whole projection item and has no alias. Other items
            // print only their expression and keep the alias apart: "a + 1 AS b" gives the text "a
            // + 1" and the alias "b".
            d.projection.push_back({vsql::to_sql(item), std::nullopt});
        } else {
            std::optional<std::string> alias;
            if (item.alias) alias = item.alias->value;
            d.projection.push_back({item.expr ? vsql::to_sql(*item.expr) : std::string(), std::move(alias)});
        }
    }
    d.where_text = render(select.where);
    d.having = render(select.having);
    // GROUP BY ALL leaves group_by empty, just as a SELECT without GROUP BY does, so an empty list
    // does not prove that rows are ungrouped.
    if (select.group_by && !select.group_by->all)
        for (const auto& e : select.group_by->exprs)
            if (e) d.group_by.push_back(vsql::to_sql(*e));
    // DISTINCT ON sets the same flag as plain DISTINCT; its expressions are not listed separately.
    d.distinct = select.distinct || !select.distinct_on.empty();
    d.sql = std::string(sql);
    return d;
}

}  // namespace

Result<vsql::StatementPtr, SqlParseError> parse_duckdb_statement(std::string_view sql) {
    return parse_single_statement(sql, SqlDialect::DuckDb);
}

Result<StatementDescription, SqlParseError> describe_statement_sql(std::string_view sql) {
    auto parsed = parse_duckdb_statement(sql);
    if (!parsed.ok()) return make_err(std::move(parsed).error());
    return describe_statement(std::move(parsed).value(), sql);
}

// Consumes the statement: the query or insert source is moved out of the tree. The pointer must
// not be null, as its kind is read at once.
Result<StatementDescription, SqlParseError> describe_statement(vsql::StatementPtr statement, std::string_view sql) {
    switch (statement->kind) {
        case vsql::StatementNodeKind::Query: {
            auto described = describe_query(std::move(statement->as<vsql::QueryStatement>()->query), sql);
            if (!described.ok()) return make_err(std::move(described).error());
            return std::visit([](auto&& d) { return StatementDescription(std::move(d)); },
                              std::move(described).value());
        }
        case vsql::StatementNodeKind::Insert: {
            auto& insert = *statement->as<vsql::Insert>();
            if (!insert.source) return unsupported("insert without source query");
            std::string table = object_name_text(insert.table);
            std::vector<std::string> columns;
            for (const auto& c : insert.columns) columns.push_back(c.value);
            auto described = describe_query(std::move(insert.source), sql);
            if (!described.ok()) return make_err(std::move(described).error());
            // describe_query yields either a SelectDescription or an OtherDescription. In the
            // second case, such as a set operation as the source, the insert is reported by kind
            // and text alone, and its table and columns are dropped. The pointer refers into
            // described, which must stay alive until the SELECT is moved out.
            auto* select = std::get_if<SelectDescription>(&described.value());
            if (!select) return StatementDescription(OtherDescription{"insert", std::string(sql)});
            return StatementDescription(
                InsertDescription{{std::move(table), std::nullopt}, std::move(columns), std::move(*select), std::string(sql)});
        }
        case vsql::StatementNodeKind::Update: {
            const auto& update = *statement->as<vsql::Update>();
            UpdateDescription d;
            // FROM is described before the target table, so when both are unsupported the error of
            // FROM is the one returned.
            auto from = describe_update_from(update.from);
            if (!from.ok()) return make_err(std::move(from).error());
            d.from = std::move(from).value();
            if (!update.target.relation) return unsupported("table factor ");
            auto table = describe_table_factor(*update.target.relation);
            if (!table.ok()) return make_err(std::move(table).error());
            d.table = std::move(table).value();
            for (const auto& a : update.assignments)
                d.assignments.push_back({assignment_target_text(a), a.value ? vsql::to_sql(*a.value) : std::string()});
            d.where_text = render(update.where);
            d.sql = std::string(sql);
            return StatementDescription(std::move(d));
        }
        // These kinds are listed instead of using a default, so a compiler that checks enum
        // switches can point out a newly added kind. They leave the switch for the generic
        // description below it.
        case vsql::StatementNodeKind::Delete:
        case vsql::StatementNodeKind::Merge:
        case vsql::StatementNodeKind::Copy:
        case vsql::StatementNodeKind::CreateTable:
        case vsql::StatementNodeKind::Drop:
        case vsql::StatementNodeKind::Explain:
        case vsql::StatementNodeKind::Command:
            break;
    }
    return StatementDescription(OtherDescription{statement_kind_name(*statement), std::string(sql)});
}

// Takes ownership of the query, which must not be null, though its body may be. The select pointer
// looks into that query and is valid only until this function returns.
Result<QueryDescription, SqlParseError> describe_query(vsql::QueryPtr query, std::string_view sql) {
    std::vector<std::string> ctes;
    if (query->with)
        for (const auto& cte : query->with->ctes) ctes.push_back(describe_cte(cte));
    const auto* select = query->body ? query->body->as<vsql::Select>() : nullptr;
    if (!select) {
        std::string body = query->body ? vsql::debug_string(*query->body) : std::string();
        // A body that is not a plain SELECT is shown by its debug text after "query::". The CTE
        // names gathered above are not carried into this form.
        return QueryDescription(OtherDescription{"query::" + body, std::string(sql)});
    }
    auto described = describe_select(*select, *query, std::move(ctes), sql);
    if (!described.ok()) return make_err(std::move(described).error());
    return QueryDescription(std::move(described).value());
}

Result<FromItemDescription, SqlParseError> describe_from_item(const vsql::FromItem& item) {
    if (!item.relation) return unsupported("table factor ");
    auto first = describe_table_factor(*item.relation);
    if (!first.ok()) return make_err(std::move(first).error());
    FromItemDescription d;
    // The first relation goes in before any join is described, because name and alias are later
    // read from the front of the list. For "a x JOIN b" the relations are a and b, with name "a"
    // and alias "x".
    d.relations.push_back(std::move(first).value());
    for (const auto& join : item.joins) d.joins.push_back(describe_join(join, d.relations));
    d.name = d.relations.front().name;
    d.alias = d.relations.front().alias;
    return d;
}

Result<std::vector<FromItemDescription>, SqlParseError> describe_update_from(const std::vector<vsql::FromItem>& from) {
    std::vector<FromItemDescription> out;
    for (const auto& item : from) {
        auto d = describe_from_item(item);
        if (!d.ok()) return make_err(std::move(d).error());
        out.push_back(std::move(d).value());
    }
    return out;
}

// A derived table has no name of its own, so its printed subquery in parentheses serves as one:
// "(SELECT 1) t" gives the name "(SELECT 1)" and the alias "t". Other relation forms are errors
// here, and the caller decides whether that is fatal.
Result<TableReference, SqlParseError> describe_table_factor(const vsql::Relation& relation) {
    if (const auto* t = relation.as<vsql::NamedTable>()) return TableReference{object_name_text(t->name), alias_text(t->alias)};
    if (const auto* d = relation.as<vsql::DerivedTable>()) {
        std::string name = "(" + (d->subquery ? vsql::to_sql(*d->subquery) : std::string()) + ")";
        return TableReference{std::move(name), alias_text(d->alias)};
    }
    return unsupported("table factor " + vsql::debug_string(relation));
}

JoinDescription describe_join(const vsql::Join& join, std::vector<TableReference>& relations) {
    JoinDescription d;
    if (join.relation) {
        d.relation = vsql::to_sql(*join.relation);
        auto reference = describe_table_factor(*join.relation);
        // Unlike the first relation of a FROM item, an unsupported joined relation is no error:
        // its SQL stays in the join but it adds nothing to relations. The two lists therefore
        // cannot be matched by index.
        if (reference.ok()) relations.push_back(std::move(reference).value());
    }
    d.constraint = describe_join_constraint(join);
    return d;
}

std::optional<std::string> describe_join_constraint(const vsql::Join& join) {
    // These operators return before the constraint kind is looked at. The caller sees the same
    // nullopt as for a join written without a constraint.
    switch (join.op) {
        case vsql::JoinOperator::Cross:
        case vsql::JoinOperator::CrossApply:
        case vsql::JoinOperator::OuterApply:
        case vsql::JoinOperator::Positional:
            return std::nullopt;
        default:
            break;
    }
    switch (join.constraint) {
        case vsql::JoinConstraintKind::On:
            return render(join.on);
        // The column names are joined into one text, so columns a and b give "USING (a, b)",
        // whereas ON gives the bare condition without its keyword.
        case vsql::JoinConstraintKind::Using: {
            std::string out = "USING (";
            for (std::size_t i = 0; i < join.using_columns.size(); ++i) {
                if (i) out += ", ";
                out += join.using_columns[i].value;
            }
            out += ")";
            return out;
        }
        case vsql::JoinConstraintKind::Natural:
            return std::string("NATURAL");
        case vsql::JoinConstraintKind::None:
            return std::nullopt;
    }
    return std::nullopt;
}

std::string describe_cte(const vsql::Cte& cte) { return cte.name.value; }

std::string statement_kind_name(const vsql::Statement& statement) {
    switch (statement.kind) {
        case vsql::StatementNodeKind::Query:
            return "query";
        case vsql::StatementNodeKind::Insert:
            return "insert";
        case vsql::StatementNodeKind::Update:
            return "update";
        case vsql::StatementNodeKind::Delete:
            return "delete";
        case vsql::StatementNodeKind::Copy:
            return "copy";
        case vsql::StatementNodeKind::CreateTable:
            return "create_table";
        case vsql::StatementNodeKind::Drop: {
            // Dropping a function, procedure, secret or policy is another form.
            const std::string& type = statement.as<vsql::DropStatement>()->object_type;
            // Only the last word of the object type decides, so "MATERIALIZED VIEW" is judged by
            // "VIEW" and gives "drop". A type without a blank is compared whole. The comparison is
            // case-sensitive and expects upper case.
            std::size_t blank = type.rfind(' ');
            std::string_view last = blank == std::string::npos ? std::string_view(type)
                                                                : std::string_view(type).substr(blank + 1);
            if (last == "FUNCTION" || last == "PROCEDURE" || last == "SECRET" || last == "POLICY") return "other";
            return "drop";
        }
        case vsql::StatementNodeKind::Explain:
            return "explain";
        case vsql::StatementNodeKind::Command:
            // SELECT INTO is the one command with a name of its own; the remaining commands share
            // "other" with MERGE and the excluded drops.
            if (statement.as<vsql::CommandStatement>()->command == vsql::CommandKind::SelectInto) return "select_into";
            return "other";
        case vsql::StatementNodeKind::Merge:
            return "other";
    }
    return "other";
}

}  // namespace quorvel
