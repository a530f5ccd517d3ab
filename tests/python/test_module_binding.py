"""Conversion of every core error variant into Python exceptions, and the
binding layer's argument matcher, catch-all and native classes, through the
test-only module _quorvel_testing of the CMake build (VELTRANE_BUILD_DIR)."""

import glob
import importlib.util
import inspect
import os

import pytest


def _load_testing_module():
    build_dir = os.environ.get("VELTRANE_BUILD_DIR")
    if not build_dir:
        pytest.skip("VELTRANE_BUILD_DIR (a CMake build with the test modules) is not set", allow_module_level=True)
    found = glob.glob(os.path.join(build_dir, "py", "_quorvel_testing*.so"))
    assert found, f"_quorvel_testing was not built in {build_dir}/py"
    spec = importlib.util.spec_from_file_location("_quorvel_testing", found[0])
    module = importlib.util.module_from_spec(spec)
    spec.loader.exec_module(module)
    return module


t = _load_testing_module()

# ErrorKind value name -> kind text Python sees.
KIND_TEXTS = {
    "Parse": "parse",
    "PolicyParse": "policy_parse",
    "UnknownTable": "unknown_table",
    "UnknownColumn": "unknown_column",
    "UnqualifiedColumn": "unqualified_column",
    "UnaggregatedSourceColumn": "unaggregated_source_column",
    "InvalidSinkColumn": "invalid_sink_column",
    "UnsupportedStatement": "unsupported_statement",
    "UnsupportedResolution": "unsupported_resolution",
    "UnsupportedAggregate": "unsupported_aggregate",
    "UnsupportedPolicyCombination": "unsupported_policy_combination",
    "RewriteStrategyUnavailable": "rewrite_strategy_unavailable",
    "CatalogValidation": "catalog_validation",
    "UnsupportedDialect": "unsupported_dialect",
    "UnsupportedBackendCapability": "unsupported_backend_capability",
    "DialectParseFailure": "dialect_parse_failure",
    "InvariantViolation": "invariant_violation",
}

# (variant, carried kind, text) -> (message, kind)
CONVERSIONS = [
    (("Sql:Parser", "Parse", "Expected: an expression, found: EOF"),
     ("SQL parse error: sql parser error: Expected: an expression, found: EOF", "dialect_parse_failure")),
    (("Sql:Tokenizer", "Parse", "Unterminated string literal at Line: 1, Column: 8"),
     ("SQL parse error: sql parser error: Unterminated string literal at Line: 1, Column: 8",
      "dialect_parse_failure")),
    (("Sql:RecursionLimit", "Parse", "recursion limit exceeded"),
     ("SQL parse error: sql parser error: recursion limit exceeded", "dialect_parse_failure")),
    (("ExpectedSingleStatement", "Parse", ""), ("expected exactly one SQL statement", "parse")),
    (("ParseUnsupported", "Parse", "FROM item 'unnest(x)'"), ("unsupported query form: FROM item 'unnest(x)'", "parse")),
    (("PolicyParse:Empty", "Parse", ""), ("policy text is empty", "policy_parse")),
    (("PolicyParse:MissingClause", "Parse", "CONSTRAINT"), ("missing required clause: CONSTRAINT", "policy_parse")),
    (("PolicyParse:InvalidResolution", "Parse", "DROP"), ("invalid resolution: DROP", "policy_parse")),
    (("PolicyParse:InvalidSyntax", "Parse", "unexpected 'x'"), ("invalid policy syntax: unexpected 'x'", "policy_parse")),
    (("UnsupportedResolution:Remove", "Parse", ""), ("unsupported resolution for SQL-only rewrite: Remove",
                                                     "unsupported_resolution")),
    (("UnsupportedResolution:Kill", "Parse", ""), ("unsupported resolution for SQL-only rewrite: Kill",
                                                   "unsupported_resolution")),
    (("UnsupportedResolution:Ui", "Parse", ""), ("unsupported resolution for SQL-only rewrite: Ui",
                                                 "unsupported_resolution")),
    (("UnsupportedResolution:Udf", "Parse", "fix_row"),
     ('unsupported resolution for SQL-only rewrite: Udf("fix_row")', "unsupported_resolution")),
    (("UnsupportedResolution:RelationUdf", "Parse", 'od"d'),
     ('unsupported resolution for SQL-only rewrite: RelationUdf("od\\"d")', "unsupported_resolution")),
    (("Unsupported", "UnsupportedStatement", "UI resolution is not supported with partial-push rewrites yet"),
     ("unsupported query form: UI resolution is not supported with partial-push rewrites yet",
      "unsupported_statement")),
    (("Catalog", "UnknownTable", "Unknown table 'orders' in policy sources"),
     ("Unknown table 'orders' in policy sources", "unknown_table")),
]
# Catalog and Unsupported errors take their kind from the carried ErrorKind, for every kind.
CONVERSIONS += [
    (("Catalog", name, f"Catalog says {name}"), (f"Catalog says {name}", text)) for name, text in KIND_TEXTS.items()
]
CONVERSIONS += [
    (("Unsupported", name, f"refused {name}"), (f"unsupported query form: refused {name}", text))
    for name, text in KIND_TEXTS.items()
]


@pytest.mark.parametrize("case,expected", CONVERSIONS, ids=lambda v: ":".join(v[:2]) if len(v) == 3 else None)
def test_rewrite_error_conversion(case, expected):
    message, kind = expected
    with pytest.raises(t.QuorvelRewriteError) as info:
        t.raise_rewrite_error(*case)
    exc = info.value
    assert type(exc) is t.QuorvelRewriteError
    assert isinstance(exc, ValueError)
    assert exc.args == (message,)
    assert str(exc) == message
    assert exc.kind == kind
    assert exc.kind in KIND_TEXTS.values()


def test_conversion_returns_the_exception_without_raising():
    exc = t.convert_rewrite_error("Unsupported", "UnsupportedAggregate", "median")
    assert type(exc) is t.QuorvelRewriteError
    assert (exc.args, exc.kind) == (("unsupported query form: median",), "unsupported_aggregate")
    assert exc.__traceback__ is None


def test_exception_type_is_made_once():
    assert t.convert_rewrite_error("ExpectedSingleStatement", "Parse", "").__class__ is t.QuorvelRewriteError
    assert t.QuorvelRewriteError.__module__ == "_quorvel"
    assert t.QuorvelRewriteError.__bases__ == (ValueError,)


@pytest.mark.parametrize(
    "variant,payload,message",
    [
        ("Empty", "", "policy text is empty"),
        ("MissingClause", "SOURCES", "missing required clause: SOURCES"),
        ("InvalidResolution", "", "invalid resolution: "),
        ("InvalidSyntax", "Duplicate source table 'a'", "invalid policy syntax: Duplicate source table 'a'"),
    ],
)
def test_policy_parse_error_becomes_value_error(variant, payload, message):
    with pytest.raises(ValueError) as info:
        t.raise_policy_parse_error(variant, payload)
    assert type(info.value) is ValueError
    assert info.value.args == (message,)
    assert not hasattr(info.value, "kind")
    converted = t.convert_policy_parse_error(variant, payload)
    assert type(converted) is ValueError and converted.args == (message,)


@pytest.mark.parametrize(
    "how,message",
    [
        ("internal", "rewrite stats lock poisoned"),
        ("fail_on_error", 'display failed: Unsupported { kind: UnsupportedStatement, message: "x" }'),
        ("std", "a standard exception"),
        ("unknown", "unknown C++ exception"),
    ],
)
def test_cpp_exceptions_become_the_internal_failure(how, message):
    expectation = message.split(":")[0] if how == "fail_on_error" else message
    try:
        try:
            t.throw_cpp(how, expectation)
        except Exception:  # noqa: BLE001 - must not catch the internal failure
            pytest.fail("the internal failure was caught as an Exception")
    except BaseException as exc:  # noqa: BLE001
        assert type(exc).__bases__ == (BaseException,)
        assert not isinstance(exc, Exception)
        assert str(exc) == message
    else:
        pytest.fail("no exception")
    # The interpreter and the module go on working.
    assert t.echo("still alive") == ["still alive", None, False, None]


def test_allocation_failure_becomes_memory_error():
    with pytest.raises(MemoryError):
        t.throw_cpp("bad_alloc", "")


# --- argument matcher -------------------------------------------------------

def test_text_signature_and_defaults():
    assert str(inspect.signature(t.echo)) == "(text, items=None, flag=False, label=None)"
    assert t.echo.__text_signature__ == "(text, items=None, flag=False, label=None)"
    assert t.echo.__doc__ is None
    assert t.echo.__module__ == "_quorvel_testing"
    assert t.echo.__self__ is t


def test_arguments_positional_and_keyword():
    assert t.echo("a") == ["a", None, False, None]
    assert t.echo("a", ["x", "y"], True, "l") == ["a", ["x", "y"], True, "l"]
    assert t.echo(label="l", text="a", flag=True, items=("x",)) == ["a", ["x"], True, "l"]
    assert t.echo("a", None, False, None) == ["a", None, False, None]


@pytest.mark.parametrize(
    "args,kwargs,message",
    [
        ((), {}, "echo() missing 1 required argument: 'text'"),
        (("a", None, False, None, 5), {}, "echo() takes from 1 to 4 positional arguments but 5 were given"),
        (("a",), {"text": "b"}, "echo() got multiple values for argument 'text'"),
        (("a",), {"colour": "b"}, "echo() got an unexpected keyword argument 'colour'"),
        ((), {"items": ["x"]}, "echo() missing 1 required argument: 'text'"),
        ((1,), {}, "argument 'text': expected str, got int"),
        ((b"a",), {}, "argument 'text': expected str, got bytes"),
        (("a", "xy"), {}, "argument 'items': expected a sequence of str, got a str"),
        (("a", 5), {}, "argument 'items': expected a sequence of str, got int"),
        (("a", {"x": 1}), {}, "argument 'items': expected a sequence of str, got dict"),
        (("a", ["x", 2]), {}, "argument 'items': item 1 is int, expected str"),
        (("a", None, 1), {}, "argument 'flag': expected bool, got int"),
        (("a", None, None), {}, "argument 'flag': expected bool, got NoneType"),
        (("a", None, False, 3), {}, "argument 'label': expected str or None, got int"),
    ],
)
def test_argument_errors_are_type_errors(args, kwargs, message):
    with pytest.raises(TypeError) as info:
        t.echo(*args, **kwargs)
    assert str(info.value) == message


def test_keyword_names_must_be_strings():
    with pytest.raises(TypeError, match="keywords must be strings"):
        t.echo("a", **{1: 2})


def test_text_with_lone_surrogate_is_refused_naming_the_argument():
    # a str that cannot be encoded is a bad value, not a wrong type
    with pytest.raises(ValueError, match="^argument 'text': "):
        t.echo("\udc80")
    with pytest.raises(ValueError, match="^argument 'items': item 0 "):
        t.echo("a", ["\udc80"])


def test_str_subclass_and_sequences_are_accepted():
    class Name(str):
        pass

    assert t.echo(Name("n"), (Name("x"),)) == ["n", ["x"], False, None]
    assert t.echo("a", []) == ["a", [], False, None]


def test_numpy_bool_is_a_flag():
    numpy = pytest.importorskip("numpy")
    assert t.echo("a", None, numpy.bool_(True))[2] is True
    with pytest.raises(TypeError):
        t.echo("a", None, numpy.int64(1))


def test_error_raised_by_a_sequence_propagates():
    class Broken:
        def __len__(self):
            return 2

        def __getitem__(self, i):
            raise KeyError("boom")

    with pytest.raises(KeyError):
        t.echo("a", Broken())


def test_dict_result_keeps_pairs():
    assert t.pairs(["a", "b"]) == {"a": "aa", "b": "bb"}
    assert t.pairs([]) == {}


# --- native classes ---------------------------------------------------------

def test_class_constructor_methods_and_getter():
    cell = t.Cell()
    assert t.Cell.__text_signature__ == "()"
    assert t.Cell.__module__ == "_quorvel_testing"
    assert t.Cell.set.__text_signature__ == "($self, items)"
    assert str(inspect.signature(cell.set)) == "(items)"
    assert cell.get() == [] and cell.size == 0
    cell.set(["a", "b"])
    assert cell.get() == ["a", "b"] and cell.size == 2
    assert cell.count(["c"]) == 3
    with pytest.raises(TypeError, match=r"^Cell\(\) takes 0 positional arguments but 1 was given$"):
        t.Cell(1)
    with pytest.raises(TypeError, match="^argument 'items'"):
        cell.set("ab")
    assert cell.get() == ["a", "b"]


def test_getter_only_attributes_and_no_constructor():
    frozen = t.Cell().freeze()
    assert type(frozen) is t.Frozen and frozen.value == ""
    with pytest.raises(AttributeError):
        frozen.value = "x"
    with pytest.raises(AttributeError):
        del frozen.value
    with pytest.raises(AttributeError):
        frozen.other = 1
    with pytest.raises(TypeError, match="^No constructor defined for Frozen$"):
        t.Frozen()
    assert t.Frozen.__doc__ is None


def test_method_on_wrong_object_is_a_type_error():
    with pytest.raises(TypeError):
        t.Cell.get(5)


def test_borrow_flag_refuses_reentrant_calls():
    cell = t.Cell()
    cell.set(["a"])

    class CallsDuring:
        def __init__(self, call):
            self.call = call

        def __len__(self):
            return 1

        def __getitem__(self, i):
            if i:
                raise IndexError
            self.call()
            return "x"

    # An exclusive method converting its argument while a shared call runs inside.
    with pytest.raises(RuntimeError, match="^Already mutably borrowed$"):
        cell.set(CallsDuring(cell.get))
    # A shared method converting its argument while an exclusive call runs inside.
    with pytest.raises(RuntimeError, match="^Already borrowed$"):
        cell.count(CallsDuring(lambda: cell.set(["z"])))
    # Shared borrows nest; every borrow was released on the error paths.
    assert cell.count(CallsDuring(lambda: cell.get())) == 2
    cell.set(["b"])
    assert cell.get() == ["b"] and cell.size == 1
