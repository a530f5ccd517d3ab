"""TPC-H-shaped tables made in DuckDB with SQL alone (no download, no dbgen):
the eight tables at a given scale factor, with the row counts, keys, value
ranges and the words the 22 queries filter on (regions and nations, part
types, containers, brands, ship modes, phone country codes, the comments'
"special requests" and "Customer Complaints"), from a hash of each row's
key, so the same scale gives the same data. Each part has four suppliers
and each line item one of them, as the queries' joins expect."""

NATIONS = [("ALGERIA", 0), ("ARGENTINA", 1), ("BRAZIL", 1), ("CANADA", 1), ("EGYPT", 4), ("ETHIOPIA", 0),
           ("FRANCE", 3), ("GERMANY", 3), ("INDIA", 2), ("INDONESIA", 2), ("IRAN", 4), ("IRAQ", 4),
           ("JAPAN", 2), ("JORDAN", 4), ("KENYA", 0), ("MOROCCO", 0), ("MOZAMBIQUE", 0), ("PERU", 1),
           ("CHINA", 2), ("ROMANIA", 3), ("SAUDI ARABIA", 4), ("VIETNAM", 2), ("RUSSIA", 3),
           ("UNITED KINGDOM", 3), ("UNITED STATES", 1)]
REGIONS = ["AFRICA", "AMERICA", "ASIA", "EUROPE", "MIDDLE EAST"]
COLORS = ["almond", "antique", "aquamarine", "azure", "beige", "bisque", "black", "blanched", "blue", "blush",
          "brown", "burlywood", "burnished", "chartreuse", "chiffon", "chocolate", "coral", "cornflower",
          "cornsilk", "cream", "cyan", "dark", "deep", "dim", "dodger", "drab", "firebrick", "floral", "forest",
          "frosted", "gainsboro", "ghost", "goldenrod", "green", "grey", "honeydew", "hot", "indian", "ivory",
          "khaki", "lace", "lavender", "lawn", "lemon", "light", "lime", "linen", "magenta", "maroon", "medium",
          "metallic", "midnight", "mint", "misty", "moccasin", "navajo", "navy", "olive", "orange", "orchid",
          "pale", "papaya", "peach", "peru", "pink", "plum", "powder", "puff", "purple", "red", "rose", "rosy",
          "royal", "saddle", "salmon", "sandy", "seashell", "sienna", "sky", "slate", "smoke", "snow", "spring",
          "steel", "tan", "thistle", "tomato", "turquoise", "violet", "wheat", "white", "yellow"]
TYPES = (["STANDARD", "SMALL", "MEDIUM", "LARGE", "ECONOMY", "PROMO"],
         ["ANODIZED", "BURNISHED", "PLATED", "POLISHED", "BRUSHED"], ["TIN", "NICKEL", "BRASS", "STEEL", "COPPER"])
CONTAINERS = (["SM", "LG", "MED", "JUMBO", "WRAP"], ["CASE", "BOX", "BAG", "JAR", "PKG", "PACK", "CAN", "DRUM"])
SEGMENTS = ["AUTOMOBILE", "BUILDING", "FURNITURE", "MACHINERY", "HOUSEHOLD"]
PRIORITIES = ["1-URGENT", "2-HIGH", "3-MEDIUM", "4-NOT SPECIFIED", "5-LOW"]
INSTRUCTIONS = ["DELIVER IN PERSON", "COLLECT COD", "NONE", "TAKE BACK RETURN"]
MODES = ["REG AIR", "AIR", "RAIL", "SHIP", "TRUCK", "MAIL", "FOB"]
WORDS = ["furiously", "quickly", "carefully", "blithely", "slyly", "final", "ironic", "regular", "express",
         "pending", "bold", "even", "packages", "deposits", "accounts", "theodolites", "pinto", "beans",
         "foxes", "ideas", "requests", "instructions", "dependencies", "platelets", "asymptotes", "sleep",
         "wake", "haggle", "nag", "use", "boost", "affix", "detect", "integrate", "cajole", "among", "above"]

# name: (column, type) in TPC-H's order
SCHEMA = {
    "region": [("r_regionkey", "INTEGER"), ("r_name", "VARCHAR"), ("r_comment", "VARCHAR")],
    "nation": [("n_nationkey", "INTEGER"), ("n_name", "VARCHAR"), ("n_regionkey", "INTEGER"),
               ("n_comment", "VARCHAR")],
    "part": [("p_partkey", "INTEGER"), ("p_name", "VARCHAR"), ("p_mfgr", "VARCHAR"), ("p_brand", "VARCHAR"),
             ("p_type", "VARCHAR"), ("p_size", "INTEGER"), ("p_container", "VARCHAR"),
             ("p_retailprice", "DECIMAL(15,2)"), ("p_comment", "VARCHAR")],
    "supplier": [("s_suppkey", "INTEGER"), ("s_name", "VARCHAR"), ("s_address", "VARCHAR"),
                 ("s_nationkey", "INTEGER"), ("s_phone", "VARCHAR"), ("s_acctbal", "DECIMAL(15,2)"),
                 ("s_comment", "VARCHAR")],
    "partsupp": [("ps_partkey", "INTEGER"), ("ps_suppkey", "INTEGER"), ("ps_availqty", "INTEGER"),
                 ("ps_supplycost", "DECIMAL(15,2)"), ("ps_comment", "VARCHAR")],
    "customer": [("c_custkey", "INTEGER"), ("c_name", "VARCHAR"), ("c_address", "VARCHAR"),
                 ("c_nationkey", "INTEGER"), ("c_phone", "VARCHAR"), ("c_acctbal", "DECIMAL(15,2)"),
                 ("c_mktsegment", "VARCHAR"), ("c_comment", "VARCHAR")],
    "orders": [("o_orderkey", "INTEGER"), ("o_custkey", "INTEGER"), ("o_orderstatus", "VARCHAR"),
               ("o_totalprice", "DECIMAL(15,2)"), ("o_orderdate", "DATE"), ("o_orderpriority", "VARCHAR"),
               ("o_clerk", "VARCHAR"), ("o_shippriority", "INTEGER"), ("o_comment", "VARCHAR")],
    "lineitem": [("l_orderkey", "INTEGER"), ("l_partkey", "INTEGER"), ("l_suppkey", "INTEGER"),
                 ("l_linenumber", "INTEGER"), ("l_quantity", "DECIMAL(15,2)"),
                 ("l_extendedprice", "DECIMAL(15,2)"), ("l_discount", "DECIMAL(15,2)"),
                 ("l_tax", "DECIMAL(15,2)"), ("l_returnflag", "VARCHAR"), ("l_linestatus", "VARCHAR"),
                 ("l_shipdate", "DATE"), ("l_commitdate", "DATE"), ("l_receiptdate", "DATE"),
                 ("l_shipinstruct", "VARCHAR"), ("l_shipmode", "VARCHAR"), ("l_comment", "VARCHAR")],
}


def _list(values):
    return "[" + ", ".join("'" + v + "'" for v in values) + "]"


def _pick(values, key, salt):
    """One of `values`, chosen by a hash of the row's key."""
    return f"{_list(values)}[1 + (hash({key}, {salt}) % {len(values)})::BIGINT]"


def _num(key, salt, low, high):
    """A whole number in [low, high] from a hash of the row's key."""
    return f"({low} + (hash({key}, {salt}) % {high - low + 1})::BIGINT)"


def _text(key, salt, words, extra=""):
    parts = [_pick(WORDS, key, salt + i) for i in range(words)]
    return " || ' ' || ".join(parts) + extra


def _columns(table, exprs):
    return ",\n  ".join(f"({e})::{t} AS {c}" for (c, t), e in zip(SCHEMA[table], exprs))


def statements(scale):
    """The SQL that makes the eight tables in the current DuckDB schema."""
    n_supp, n_part = max(int(10000 * scale), 4), max(int(200000 * scale), 1)
    n_cust, n_ord = max(int(150000 * scale), 3), max(int(1500000 * scale), 1)
    out = [f"CREATE TABLE {t} ({', '.join(f'{c} {ty}' for c, ty in cols)})" for t, cols in SCHEMA.items()]
    out.append("INSERT INTO region VALUES " + ", ".join(f"({i}, '{r}', 'region {r.lower()}')"
                                                        for i, r in enumerate(REGIONS)))
    out.append("INSERT INTO nation VALUES " + ", ".join(f"({i}, '{n}', {r}, 'nation {n.lower()}')"
                                                        for i, (n, r) in enumerate(NATIONS)))
    k = "p"
    price = f"(90000 + ({k} // 10) % 20001 + 100 * ({k} % 1000)) / 100.0"
    out.append("INSERT INTO part SELECT " + _columns("part", [
        k, " || ' ' || ".join(_pick(COLORS, k, s) for s in range(5)),
        f"'Manufacturer#' || {_num(k, 10, 1, 5)}",
        f"'Brand#' || {_num(k, 10, 1, 5)} || {_num(k, 11, 1, 5)}",
        " || ' ' || ".join(_pick(v, k, 20 + s) for s, v in enumerate(TYPES)),
        _num(k, 30, 1, 50), " || ' ' || ".join(_pick(v, k, 40 + s) for s, v in enumerate(CONTAINERS)),
        price, _text(k, 50, 3)]) + f"\nFROM range(1, {n_part + 1}) r({k})")
    k = "s"
    complaint = f"CASE WHEN hash({k}, 70) % 2000 < 5 THEN ' Customer Complaints' ELSE '' END"
    out.append("INSERT INTO supplier SELECT " + _columns("supplier", [
        k, f"'Supplier#' || lpad({k}::VARCHAR, 9, '0')", _text(k, 60, 2), _num(k, 61, 0, 24),
        f"(10 + {_num(k, 61, 0, 24)}) || '-' || {_num(k, 62, 100, 999)} || '-' || {_num(k, 63, 1000, 9999)}",
        f"{_num(k, 64, -99999, 999999)} / 100.0", _text(k, 65, 3, " || " + complaint)])
        + f"\nFROM range(1, {n_supp + 1}) r({k})")
    # the four suppliers of part p: (p + j * (S / 4)) % S + 1 for j in 0..3
    supplier_of = f"(p + j * {n_supp // 4}) % {n_supp} + 1"
    k = "(p * 4 + j)"
    out.append("INSERT INTO partsupp SELECT " + _columns("partsupp", [
        "p", supplier_of, _num(k, 80, 1, 9999), f"{_num(k, 81, 100, 100000)} / 100.0", _text(k, 82, 4)])
        + f"\nFROM range(1, {n_part + 1}) r(p), range(4) q(j)")
    k = "c"
    out.append("INSERT INTO customer SELECT " + _columns("customer", [
        k, f"'Customer#' || lpad({k}::VARCHAR, 9, '0')", _text(k, 90, 2), _num(k, 91, 0, 24),
        f"(10 + {_num(k, 91, 0, 24)}) || '-' || {_num(k, 92, 100, 999)} || '-' || {_num(k, 93, 1000, 9999)}",
        f"{_num(k, 94, -99999, 999999)} / 100.0", _pick(SEGMENTS, k, 95), _text(k, 96, 4)])
        + f"\nFROM range(1, {n_cust + 1}) r({k})")
    k = "o"
    # a third of the customers place no order (custkey % 3 = 0)
    m = f"(hash({k}, 100) % {max(2 * n_cust // 3, 1)})::BIGINT"
    custkey = f"({m} // 2 * 3 + 1 + {m} % 2)"
    orderdate = f"DATE '1992-01-01' + {_num(k, 101, 0, 2405)}::INTEGER"
    requests = f"CASE WHEN hash({k}, 109) % 100 < 2 THEN ' special requests' ELSE '' END"
    out.append("INSERT INTO orders SELECT " + _columns("orders", [
        k, f"least({custkey}, {n_cust})",
        f"CASE WHEN {orderdate} < DATE '1995-03-01' THEN 'F' WHEN {orderdate} > DATE '1995-08-01' THEN 'O' "
        "ELSE 'P' END", f"{_num(k, 103, 85000, 50000000)} / 100.0", orderdate, _pick(PRIORITIES, k, 104),
        f"'Clerk#' || lpad({_num(k, 105, 1, max(int(1000 * scale), 1))}::VARCHAR, 9, '0')", "0",
        _text(k, 106, 3, " || " + requests)]) + f"\nFROM range(1, {n_ord + 1}) r({k})")
    k = "(o * 8 + n)"
    part = _num(k, 120, 1, n_part)
    j = _num(k, 121, 0, 3)
    ship = f"o_orderdate + {_num(k, 123, 1, 121)}::INTEGER"
    receipt = f"{ship} + {_num(k, 125, 1, 30)}::INTEGER"
    quantity = _num(k, 122, 1, 50)
    out.append("INSERT INTO lineitem SELECT " + _columns("lineitem", [
        "o", part, f"({part} + {j} * {n_supp // 4}) % {n_supp} + 1", "n",
        quantity, f"{quantity} * (90000 + ({part} // 10) % 20001 + 100 * ({part} % 1000)) / 100.0",
        f"{_num(k, 126, 0, 10)} / 100.0", f"{_num(k, 127, 0, 8)} / 100.0",
        f"CASE WHEN {receipt} <= DATE '1995-06-17' THEN {_pick(['R', 'A'], k, 128)} ELSE 'N' END",
        f"CASE WHEN {ship} > DATE '1995-06-17' THEN 'O' ELSE 'F' END", ship,
        f"o_orderdate + {_num(k, 124, 30, 90)}::INTEGER", receipt, _pick(INSTRUCTIONS, k, 129),
        _pick(MODES, k, 130), _text(k, 131, 3)])
        + f"\nFROM (SELECT o_orderkey AS o, o_orderdate FROM orders) o, range(1, 8) q(n)"
        f"\nWHERE n <= {_num('o', 119, 1, 7)} ORDER BY o, n")
    return out


def make(con, scale):
    for sql in statements(scale):
        con.execute(sql)


def catalog(dialect):
    """The planner's catalog of the eight tables."""
    return {"dialect": dialect, "tables": {t: {"columns": [c for c, _ in cols], "types": dict(cols)}
                                           for t, cols in SCHEMA.items()}}
