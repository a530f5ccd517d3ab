"""Equivalent forms of one query, as model tools and people write them: the
flat statement; its CTE form, in which every read of a base table goes
through a CTE of its own (`WITH t_r1 AS (SELECT * FROM t) ... FROM t_r1 AS
t`); and the statement wrapped in `SELECT * FROM (...) AS w`. The three mean
the same, so the planner must give them one verdict (all rewritten or all
refused) and, rewritten, the same rows.

`forms(sql, tables)` makes them with sqlglot; `verdicts(planner, forms,
dialect)` transforms each."""

import sqlglot
from sqlglot import exp


def cte_form(sql, tables, dialect="duckdb"):
    """The query with each read of one of `tables` (lower-case names)
    replaced by a read of a CTE of its own over that table, under the name
    the query reads it by; the statement's own CTEs come after them."""
    tree = sqlglot.parse_one(sql, read=dialect)
    own = {cte.alias.lower() for cte in tree.find_all(exp.CTE)}
    ctes = []
    for table in list(tree.find_all(exp.Table)):
        name = table.name.lower()
        if name not in tables or table.db or name in own or not isinstance(table.this, exp.Identifier):
            continue
        cte = f"{name}_r{len(ctes) + 1}"
        ctes.append(f"{cte} AS (SELECT * FROM {table.name})")
        alias = table.args.get("alias")
        renamed = exp.to_table(cte)
        if alias is not None:
            renamed.set("alias", alias.copy())
        else:
            renamed = renamed.as_(table.name)
        table.replace(renamed)
    text = tree.sql(dialect=dialect)
    if not ctes:
        return text
    if text.upper().startswith("WITH RECURSIVE "):
        return f"WITH RECURSIVE {', '.join(ctes)}, {text[len('WITH RECURSIVE '):]}"
    if text.upper().startswith("WITH "):
        return f"WITH {', '.join(ctes)}, {text[5:]}"
    return f"WITH {', '.join(ctes)} {text}"


def wrapped_form(sql):
    return f"SELECT * FROM ({sql}) AS w"


def forms(sql, tables, dialect="duckdb", both=False):
    """(name, statement) of the flat, CTE and wrapped forms; with `both`, also
    the CTE form wrapped."""
    cte = cte_form(sql, tables, dialect)
    out = [("flat", sql), ("cte", cte), ("wrapped", wrapped_form(sql))]
    return out + [("cte wrapped", wrapped_form(cte))] if both else out


def verdicts(planner, statements, dialect="duckdb", **options):
    """Per form: ("rewritten", sql) or ("refused", message)."""
    import veltrane

    out = {}
    for name, sql in statements:
        try:
            out[name] = ("rewritten", planner.transform_registered(sql, dialect=dialect, **options))
        except veltrane.QuorvelRewriteError as error:
            out[name] = ("refused", str(error))
    return out
