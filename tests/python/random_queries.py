"""A generator of random queries in the manner of SQLite's select tests:
expressions of every operator, CASE, BETWEEN, IN, NULL tests, casts,
collations, scalar and EXISTS subqueries, aggregates, joins and compound
selects over one table t1 of five integer columns with NULLs. With
`sqlite=False` it leaves out what only SQLite runs (hex literals, collations
of numbers, CROSS JOIN ... ON, total()), so that most queries run in DuckDB."""

COLUMNS = ["a", "b", "c", "d", "e"]


TABLE = "CREATE TABLE t1 (a INTEGER, b INTEGER, c INTEGER, d INTEGER, e INTEGER)"


def table_rows(rng):
    rows = []
    for _ in range(30):
        rows.append(tuple(None if rng.random() < 0.1 else rng.randint(-50, 250) for _ in COLUMNS))
    return rows


class Generator:
    BINARY = ["+", "-", "*", "/", "%", "||", "&", "|", "<<", ">>", "<", "<=", ">", ">=", "=", "==", "<>", "!=",
              "IS", "IS NOT", "AND", "OR"]

    def __init__(self, rng, sqlite=True, qualifiers=(), variety=None):
        self.rng = rng
        self.sqlite = sqlite
        # Qualifiers under which the engine reads t1 as itself (`main.`,
        # DuckDB's catalog `memory.`), drawn from `variety` so that the
        # draws of `rng` stay as they were.
        self.qualifiers = qualifiers
        self.variety = variety

    def t1(self):
        """t1, now and then under one of the qualifiers."""
        if self.qualifiers and self.variety.random() < 0.3:
            return f"{self.variety.choice(self.qualifiers)}.t1"
        return "t1"

    def pick(self, options):
        return self.rng.choice(options)

    def column(self, qualifier=None):
        name = self.pick(COLUMNS)
        if qualifier:
            return f"{qualifier}.{name}"
        return self.pick([name, name, f"t1.{name}"])

    def literal(self):
        return self.pick([
            str(self.rng.randint(0, 300)),
            f"-{self.rng.randint(1, 99)}",
            f"{self.rng.randint(0, 99)}.{self.rng.randint(0, 9)}",
            "NULL",
            "'x''y'",
            f"'{self.rng.randint(0, 9)}'",
            "1e2",
            "0x1F" if self.sqlite else "1E1",
        ])

    def operand(self, depth):
        """An operand of BETWEEN, IN, LIKE and the NULL tests: compound forms
        are parenthesised, as the DuckDB grammar asks and the corpora write."""
        return self.pick([
            lambda: self.column(),
            lambda: self.literal(),
            lambda: f"({self.expr(depth)})",
            lambda: f"{self.column()} {self.pick(['+', '-', '*'])} {self.literal()}",
        ])()

    def expr(self, depth):
        if depth <= 0 or self.rng.random() < 0.25:
            return self.column() if self.rng.random() < 0.6 else self.literal()
        d = depth - 1
        forms = [
            lambda: f"{self.expr(d)} {self.pick(self.BINARY)} {self.expr(d)}",
            lambda: f"{self.expr(d)} {self.pick(self.BINARY)} {self.expr(d)}",
            lambda: f"{self.pick(['- ', '+ ', 'NOT ', '~ '])}{self.expr(d)}",  # apart: '--' and '~~' are tokens
            lambda: f"({self.expr(d)})",
            lambda: f"CASE WHEN {self.expr(d)} THEN {self.expr(d)} ELSE {self.expr(d)} END",
            lambda: f"CASE {self.expr(d)} WHEN {self.expr(d)} THEN {self.expr(d)} END",
            lambda: f"{self.operand(d)} {self.pick(['', 'NOT '])}BETWEEN {self.operand(d)} AND {self.operand(d)}",
            lambda: f"{self.operand(d)} {self.pick(['', 'NOT '])}IN ({', '.join(self.literal() for _ in range(3))})",
            lambda: f"{self.operand(d)} {self.pick(['IS NULL', 'IS NOT NULL', 'ISNULL', 'NOTNULL', 'NOT NULL'])}",
            lambda: f"{self.pick(['abs', 'coalesce', 'nullif', 'ifnull', 'max', 'min'])}"
                    f"({self.expr(d)}{'' if self.rng.random() < 0.3 else ', ' + self.expr(d)})",
            lambda: f"CAST({self.expr(d)} AS {self.pick(['INTEGER', 'TEXT', 'REAL', 'NUMERIC'])})",
            lambda: f"{self.operand(d)} {self.pick(['LIKE', 'NOT LIKE', 'GLOB'])} '{self.pick(['1%', '%2_', '*3*'])}'",
            lambda: f"{self.operand(d)} COLLATE NOCASE" if self.sqlite else f"CAST({self.operand(d)} AS TEXT) COLLATE NOCASE",
            lambda: f"(SELECT count(*) FROM {self.t1()} AS x WHERE x.{self.pick(COLUMNS)} < {self.column('t1')})",
            lambda: f"{self.pick(['', 'NOT '])}EXISTS (SELECT 1 FROM {self.t1()} AS x WHERE x.{self.pick(COLUMNS)} > "
                    f"{self.column('t1')} + {self.rng.randint(0, 99)})",
        ]
        return self.pick(forms)()

    def query(self):
        kind = self.rng.random()
        where = f" WHERE {self.expr(3)}" if self.rng.random() < 0.7 else ""
        if kind < 0.5:
            items = ", ".join(self.expr(3) for _ in range(self.rng.randint(1, 3)))
            distinct = "DISTINCT " if self.rng.random() < 0.1 else ""
            limit = f" LIMIT {self.rng.randint(0, 9)} OFFSET {self.rng.randint(0, 5)}" if self.rng.random() < 0.1 else ""
            return f"SELECT {distinct}{items} FROM {self.t1()}{where}{limit}"
        if kind < 0.7:
            agg = self.pick(["count(*)", "count(DISTINCT b)", "sum(a)", "avg(c)", "min(d)", "max(e)", "total(a)" if self.sqlite else "sum(b)",
                             "group_concat(b)"])
            key = self.pick(COLUMNS)
            having = f" HAVING {self.expr(2)}" if self.rng.random() < 0.3 else ""
            return f"SELECT {key}, {agg}, {self.expr(2)} FROM {self.t1()}{where} GROUP BY {key}{having}"
        if kind < 0.85:
            return (f"SELECT x.{self.pick(COLUMNS)}, y.{self.pick(COLUMNS)} FROM {self.t1()} AS x "
                    f"{self.pick(['JOIN', 'LEFT JOIN', 'CROSS JOIN' if self.sqlite else 'JOIN'])} t1 AS y ON x.a = y.b{where.replace('t1.', 'x.')}")
        op = self.pick(["UNION", "UNION ALL", "EXCEPT", "INTERSECT"])
        return f"SELECT {self.expr(2)} FROM {self.t1()}{where} {op} SELECT {self.expr(2)} FROM {self.t1()}"


def load_table(con, rng):
    """Creates t1 on a DB-API connection and fills it with random rows."""
    con.execute(TABLE)
    con.executemany("INSERT INTO t1 VALUES (?, ?, ?, ?, ?)", table_rows(rng))


def outcome(con, sql, errors):
    """The rows of `sql` in a stable order, or the kind of error (one of
    `errors`) it raised."""
    try:
        return ("rows", sorted(map(repr, con.execute(sql).fetchall())))
    except errors as error:
        return ("error", type(error).__name__)
