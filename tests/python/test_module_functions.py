"""The module functions: results, error texts and kinds, and argument errors."""

import inspect
import json
import os

import pytest

import veltrane._quorvel as quorvel

FUNCTIONS = {
    "parse_policy_to_json": ["policy_text"],
    "validate_constraint_expression_py": ["sql", "label"],
    "normalize_policy_sources_py": ["sources"],
    "normalize_policy_source_aliases_py": ["sources"],
    "normalize_policy_dimensions_py": ["dimensions"],
    "normalize_policy_dimension_aliases_py": ["dimensions"],
    "normalize_policy_dimension_queries_py": ["dimensions"],
    "resolution_to_python_py": ["value"],
}
LIST_FUNCTIONS = [name for name, params in FUNCTIONS.items() if params[0] in ("sources", "dimensions")]


def function(name):
    if not hasattr(quorvel, name):
        pytest.skip(f"{name} is not in the module yet")
    return getattr(quorvel, name)


def valid_arguments(name):
    if name in LIST_FUNCTIONS:
        return [["orders"]]
    if name == "validate_constraint_expression_py":
        return ["sum(orders.amount) > 1", "label"]
    if name == "parse_policy_to_json":
        return ["SOURCES orders CONSTRAINT sum(orders.amount) > 1 ON FAIL REMOVE"]
    return ["REMOVE"]


# --- signatures and argument errors ------------------------------------------

@pytest.mark.parametrize("name", FUNCTIONS)
def test_text_signature(name):
    f = function(name)
    params = FUNCTIONS[name]
    assert f.__text_signature__ == "(" + ", ".join(params) + ")"
    assert list(inspect.signature(f).parameters) == params
    assert all(p.kind is inspect.Parameter.POSITIONAL_OR_KEYWORD for p in inspect.signature(f).parameters.values())
    assert f.__doc__ is None
    assert f.__module__ == "veltrane._quorvel"
    assert f.__self__ is quorvel


@pytest.mark.parametrize("name", FUNCTIONS)
def test_arguments_by_position_and_keyword_agree(name):
    f = function(name)
    args = valid_arguments(name)
    by_keyword = dict(zip(FUNCTIONS[name], args))
    assert f(*args) == f(**by_keyword)


@pytest.mark.parametrize("name", FUNCTIONS)
def test_missing_surplus_doubled_and_unknown_arguments(name):
    f = function(name)
    params = FUNCTIONS[name]
    args = valid_arguments(name)
    with pytest.raises(TypeError, match=f"missing .*'{params[-1]}'"):
        f(*args[:-1])
    with pytest.raises(TypeError, match="positional argument"):
        f(*args, "surplus")
    with pytest.raises(TypeError, match=f"multiple values for argument '{params[0]}'"):
        f(*args, **{params[0]: args[0]})
    with pytest.raises(TypeError, match="unexpected keyword argument 'other'"):
        f(*args, other=1)


@pytest.mark.parametrize("name", FUNCTIONS)
@pytest.mark.parametrize("bad", [None, 5, b"bytes", 1.5])
def test_wrong_type_names_the_argument(name, bad):
    f = function(name)
    params = FUNCTIONS[name]
    for index, param in enumerate(params):
        args = valid_arguments(name)
        args[index] = bad
        with pytest.raises(TypeError, match=f"^argument '{param}'"):
            f(*args)


@pytest.mark.parametrize("name", LIST_FUNCTIONS)
def test_list_parameter_refuses_a_str(name):
    f = function(name)
    param = FUNCTIONS[name][0]
    with pytest.raises(TypeError, match=f"^argument '{param}'"):
        f("orders, customers")
    with pytest.raises(TypeError, match=f"^argument '{param}'"):
        f(["orders", 1])
    with pytest.raises(TypeError, match=f"^argument '{param}'"):
        f({"orders": "o"})


@pytest.mark.parametrize("name", LIST_FUNCTIONS)
def test_list_parameter_takes_any_sequence_of_str(name):
    f = function(name)
    assert f(("orders",)) == f(["orders"])


# --- resolution_to_python_py ---------------------------------------------------

@pytest.mark.parametrize(
    "value,text",
    [
        ('"Remove"', "REMOVE"),
        ('"Kill"', "KILL"),
        ('"Ui"', "UI"),
        (' \n "Kill"\t ', "KILL"),
        ('{"Udf": "fix_row"}', "UDF fix_row"),
        ('{"RelationUdf": "audit"}', "RELATION UDF audit"),
        ('{"Kill": null}', "KILL"),
        ('{"Udf": ""}', "UDF "),
        ('{"Udf": "  padded "}', "UDF   padded "),
        ("remove", "REMOVE"),
        ("  Kill  ", "KILL"),
        ("ui", "UI"),
        ("UDF fix_row", "UDF fix_row"),
        ("udf fix_row", "UDF fix_row"),
        ("RELATION UDF audit", "RELATION UDF audit"),
        ("relation udf  audit ", "RELATION UDF audit"),
    ],
)
def test_resolution_to_python(value, text):
    assert function("resolution_to_python_py")(value) == text


@pytest.mark.parametrize(
    "value,shown",
    [
        ('"kill"', '"kill"'),
        ('"Udf"', '"Udf"'),
        ("UDF", "UDF"),
        ("Udf fix_row", "Udf fix_row"),
        ("DROP", "DROP"),
        ("   ", ""),
        ("", ""),
        ('{"Udf": "f", "Kill": null}', '{"Udf": "f", "Kill": null}'),
        ('{"Kill": true}', '{"Kill": true}'),
        ('  "Remove" x ', '"Remove" x'),
    ],
)
def test_resolution_refused_after_both_readings(value, shown):
    with pytest.raises(ValueError) as info:
        function("resolution_to_python_py")(value)
    assert type(info.value) is ValueError
    assert info.value.args == (f"invalid resolution: {shown}",)
    assert not hasattr(info.value, "kind")


# --- parse_policy_to_json ------------------------------------------------------

def test_parse_policy_to_json_writes_the_normalised_record():
    text = function("parse_policy_to_json")(
        "SOURCES orders CONSTRAINT sum(orders.amount)  >  1 ON FAIL REMOVE"
    )
    assert text == "\n".join(
        [
            "{",
            '  "Pgn": {',
            '    "sources": [',
            '      "orders"',
            "    ],",
            '    "required_sources": [],',
            '    "dimension_tables": [],',
            '    "dimension_aliases": {},',
            '    "dimension_queries": {},',
            '    "sink": null,',
            '    "sink_alias": null,',
            '    "source_aliases": {},',
            '    "constraint": "sum(orders.amount) > 1",',
            '    "on_fail": "Remove",',
            '    "description": null',
            "  }",
            "}",
        ]
    )


def test_parse_policy_to_json_every_clause():
    text = function("parse_policy_to_json")(
        "SOURCES Orders AS o REQUIRED, customers\n"
        "SINK report AS r\n"
        "DIMENSIONS regions AS G, (SELECT id FROM zones) z\n"
        "CONSTRAINT sum(o.amount) > 100 AND UNIQUE customers.id\n"
        "ON FAIL udf fix_row\n"
        "DESCRIPTION big\n  orders"
    )
    record = json.loads(text)
    assert list(record) == ["Pgn"]
    pgn = record["Pgn"]
    assert list(pgn) == [
        "sources", "required_sources", "dimension_tables", "dimension_aliases", "dimension_queries",
        "sink", "sink_alias", "source_aliases", "constraint", "on_fail", "description",
    ]
    assert pgn["sources"] == ["Orders", "customers"]
    assert pgn["required_sources"] == ["Orders"]
    assert pgn["dimension_tables"] == ["regions"]
    assert pgn["dimension_aliases"] == {"g": "regions", "z": "z"}
    assert pgn["dimension_queries"] == {"z": "(SELECT id FROM zones)"}
    assert (pgn["sink"], pgn["sink_alias"]) == ("report", "r")
    assert pgn["source_aliases"] == {"o": "Orders"}
    assert pgn["constraint"] == "sum(o.amount) > 100 AND (COUNT(DISTINCT customers.id) = 1)"
    assert pgn["on_fail"] == {"Udf": "fix_row"}
    assert pgn["description"] == "big orders"
    assert '    "on_fail": {\n      "Udf": "fix_row"\n    },' in text


@pytest.mark.parametrize(
    "policy_text,message",
    [
        ("", "policy text is empty"),
        (" \n\t ", "policy text is empty"),
        ("SOURCES orders ON FAIL REMOVE", "missing required clause: CONSTRAINT"),
        ("SOURCES orders CONSTRAINTS x", "missing required clause: CONSTRAINT"),
        ("SOURCES orders CONSTRAINT sum(orders.a) > 1", "missing required clause: ON FAIL"),
        ("CONSTRAINT sum(orders.a) > 1 ON FAIL DROP", "invalid resolution: DROP"),
        ("SOURCES a, A CONSTRAINT sum(a.x) > 1 ON FAIL KILL",
         "invalid policy syntax: duplicate source table 'A' in sources list"),
        ("SINK a b c CONSTRAINT sum(a.x) > 1 ON FAIL KILL", "invalid policy syntax: invalid aliased name: a b c"),
    ],
)
def test_parse_policy_to_json_errors(policy_text, message):
    with pytest.raises(ValueError) as info:
        function("parse_policy_to_json")(policy_text)
    assert type(info.value) is ValueError
    assert info.value.args == (message,)


def test_parse_policy_to_json_refuses_a_constraint_that_does_not_parse():
    with pytest.raises(ValueError) as info:
        function("parse_policy_to_json")("CONSTRAINT sum(a.x) > ON FAIL KILL")
    assert type(info.value) is ValueError
    assert str(info.value).startswith("invalid policy syntax: invalid constraint SQL expression 'sum(a.x) >': ")


# --- validate_constraint_expression_py -------------------------------------------

@pytest.mark.parametrize("label", ["constraint", "", "anything at all"])
def test_validate_constraint_accepts_qualified_constraints(label):
    assert function("validate_constraint_expression_py")("sum(orders.amount) > 100", label) is None


def test_validate_constraint_refuses_text_that_does_not_compile():
    with pytest.raises(quorvel.QuorvelRewriteError) as info:
        function("validate_constraint_expression_py")("sum(orders.amount >", "x")
    assert info.value.kind == "unsupported_statement"
    assert info.value.args == ("unsupported query form: Invalid constraint SQL expression 'sum(orders.amount >'",)


def test_validate_constraint_refuses_unqualified_columns():
    with pytest.raises(quorvel.QuorvelRewriteError) as info:
        function("validate_constraint_expression_py")("sum(amount) > 1 AND max(price) < 5", "")
    assert info.value.kind == "unqualified_column"
    prefix = "All columns in constraints and dimensions must be qualified with table names. Unqualified columns found: "
    (message,) = info.value.args
    assert message.startswith(prefix)
    assert sorted(message[len(prefix):].split(", ")) == ["amount", "price"]


# --- list normalisation --------------------------------------------------------

@pytest.mark.parametrize(
    "sources,names,aliases",
    [
        ([], [], {}),
        (["none"], [], {}),
        (["orders"], ["orders"], {}),
        (["orders, Customers"], ["orders", "Customers"], {}),
        (["Orders AS O", "required customers c"], ["Orders", "customers"], {"o": "Orders", "c": "customers"}),
        (["orders o", "lines O"], ["orders", "lines"], {"o": "lines"}),
        (["orders", "items,"], ["orders", "items"], {}),
        (["orders", ""], ["orders"], {}),
    ],
)
def test_normalize_sources(sources, names, aliases):
    assert function("normalize_policy_sources_py")(sources) == names
    assert function("normalize_policy_source_aliases_py")(sources) == aliases


@pytest.mark.parametrize(
    "sources,message",
    [
        (["orders", '"ORDERS"'], "duplicate source table '\"ORDERS\"' in sources list"),
        (["", "orders"], "source entry must be non-empty"),
        (["orders", "", "items"], "source entry must be non-empty"),
        (["required"], "source entry must be non-empty"),
        (["a b c"], "invalid source entry: a b c"),
    ],
)
def test_normalize_sources_errors(sources, message):
    for name in ("normalize_policy_sources_py", "normalize_policy_source_aliases_py"):
        with pytest.raises(ValueError) as info:
            function(name)(sources)
        assert type(info.value) is ValueError
        assert info.value.args == (f"invalid policy syntax: {message}",)


DIMENSIONS = ["regions AS G", "(SELECT id, name FROM zones) AS Z", "(SELECT 1) q"]


def test_normalize_dimensions():
    assert function("normalize_policy_dimensions_py")(DIMENSIONS) == ["regions"]
    assert function("normalize_policy_dimension_aliases_py")(DIMENSIONS) == {"g": "regions", "z": "Z", "q": "q"}
    assert function("normalize_policy_dimension_queries_py")(DIMENSIONS) == {
        "z": "(SELECT id, name FROM zones)",
        "q": "(SELECT 1)",
    }
    assert function("normalize_policy_dimensions_py")([]) == []
    assert function("normalize_policy_dimension_aliases_py")([]) == {}
    assert function("normalize_policy_dimension_queries_py")(["none"]) == {}


def test_words_after_a_dimension_alias_written_with_as_are_ignored():
    # Only the word after AS names the subquery; what follows it is dropped,
    # in the list forms and in policy text alike.
    dimensions = ["(SELECT x FROM t) AS D extra", "(SELECT 2) as q two more words", "regions"]
    assert function("normalize_policy_dimensions_py")(dimensions) == ["regions"]
    assert function("normalize_policy_dimension_aliases_py")(dimensions) == {"d": "D", "q": "q"}
    assert function("normalize_policy_dimension_queries_py")(dimensions) == {
        "d": "(SELECT x FROM t)",
        "q": "(SELECT 2)",
    }
    parsed = json.loads(function("parse_policy_to_json")(
        "SOURCES a DIMENSIONS (SELECT x FROM t) AS d extra CONSTRAINT max(a.v) > 1 ON FAIL REMOVE"))["Pgn"]
    assert parsed["dimension_queries"] == {"d": "(SELECT x FROM t)"}
    assert parsed["dimension_aliases"] == {"d": "d"}


def test_repeated_dimension_table_refused_only_by_the_table_list():
    repeated = ["regions r1", "Regions r2"]
    with pytest.raises(ValueError) as info:
        function("normalize_policy_dimensions_py")(repeated)
    assert info.value.args == ("invalid policy syntax: Duplicate dimension table 'Regions' in dimensions list",)
    assert function("normalize_policy_dimension_aliases_py")(repeated) == {"r1": "regions", "r2": "Regions"}
    assert function("normalize_policy_dimension_queries_py")(repeated) == {}


@pytest.mark.parametrize(
    "dimensions,message",
    [
        (["", "regions"], "invalid dimension list: , regions"),
        (["(SELECT 1"], "unbalanced parentheses in dimension entry: (SELECT 1"),
        (["(SELECT 1)"], "dimension subquery requires an alias"),
        (["(SELECT 1) a b"], "invalid dimension alias: a b"),
        (["(SELECT 1) a AS b"], "invalid dimension alias: a AS b"),
    ],
)
def test_normalize_dimensions_errors(dimensions, message):
    for name in ("normalize_policy_dimensions_py", "normalize_policy_dimension_aliases_py",
                 "normalize_policy_dimension_queries_py"):
        with pytest.raises(ValueError) as info:
            function(name)(dimensions)
        assert type(info.value) is ValueError
        assert info.value.args == (f"invalid policy syntax: {message}",)


# --- references --------------------------------------------------------------

LEAK_CALLS = [
    ("parse_policy_to_json", ["SOURCES o AS x CONSTRAINT sum(o.a) > 1 ON FAIL UDF f DESCRIPTION d"]),
    ("parse_policy_to_json", ["SOURCES o CONSTRAINT sum(o.a) > 1 ON FAIL DROP"]),
    ("validate_constraint_expression_py", ["sum(o.a) > 1", "l"]),
    ("validate_constraint_expression_py", ["sum(a) > 1", "l"]),
    ("normalize_policy_sources_py", [["o AS x", "p"]]),
    ("normalize_policy_sources_py", [["o", "O"]]),
    ("normalize_policy_source_aliases_py", [("o AS x", "p y")]),
    ("normalize_policy_dimensions_py", [["d", "(SELECT 1) q"]]),
    ("normalize_policy_dimension_aliases_py", [["d e", "(SELECT 1) q"]]),
    ("normalize_policy_dimension_queries_py", [["(SELECT 1) q"]]),
    ("normalize_policy_dimension_queries_py", [["(SELECT 1)"]]),
    ("resolution_to_python_py", ['{"Udf": "f"}']),
    ("resolution_to_python_py", ["nothing"]),
    ("resolution_to_python_py", [5]),
]


@pytest.mark.parametrize("name,args", LEAK_CALLS, ids=lambda v: v if isinstance(v, str) else None)
def test_repeated_calls_keep_no_python_objects(name, args):
    import gc
    import tracemalloc

    f = function(name)

    def call():
        try:
            f(*args)
        except (ValueError, TypeError):
            pass

    if os.environ.get("VELTRANE_VALGRIND") == "1":
        # Under valgrind (py/testing/valgrind_check.py) memcheck judges each
        # call, and an object left per call is found by the plain run: a few
        # calls say all that memcheck can tell.
        for _ in range(3):
            call()
        return
    for _ in range(200):
        call()
    gc.collect()
    tracemalloc.start()
    try:
        before = tracemalloc.get_traced_memory()[0]
        for _ in range(5000):
            call()
        gc.collect()
        grown = tracemalloc.get_traced_memory()[0] - before
    finally:
        tracemalloc.stop()
    # A leaked object per call would add at least 5000 * 16 bytes.
    assert grown < 20000


def test_policy_text_that_cannot_be_encoded_is_a_value_error():
    with pytest.raises(ValueError, match="^argument 'policy_text': str cannot be read as UTF-8"):
        quorvel.parse_policy_to_json("\ud800")
