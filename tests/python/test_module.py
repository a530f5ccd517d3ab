"""The extension module as the package ships it: its attributes, the
exception type and the refusal of a second initialisation."""

import copy
import importlib.machinery
import importlib.util
import os
import pickle
import subprocess
import sys
import textwrap

import pytest

import veltrane
import veltrane._quorvel as quorvel

# The names the module publishes, in order, as far as they exist so far.
PUBLISHED = [
    "QuorvelRewriteError",
    "parse_policy_to_json",
    "validate_constraint_expression_py",
    "normalize_policy_sources_py",
    "normalize_policy_source_aliases_py",
    "normalize_policy_dimensions_py",
    "normalize_policy_dimension_aliases_py",
    "normalize_policy_dimension_queries_py",
    "resolution_to_python_py",
]
CLASSES = ["PyPlanner", "PyRewriteStatsTimings", "PyRewriteStats", "PyStatementRewriteSummary"]
FULL_ORDER = CLASSES + PUBLISHED


def test_module_file_is_abi3_extension():
    assert quorvel.__file__.endswith("_quorvel.abi3.so")
    assert quorvel.__name__ == "veltrane._quorvel"
    assert quorvel.__doc__ is None


def test_all_lists_added_attributes_in_order():
    names = quorvel.__all__
    assert len(names) == len(set(names))
    # Every published name is one of the module's attributes, in the fixed order.
    assert names == [n for n in FULL_ORDER if n in names]
    assert "QuorvelRewriteError" in names
    for name in names:
        assert hasattr(quorvel, name)
    # Names not added yet are absent rather than placeholders.
    for name in FULL_ORDER:
        assert (name in names) == hasattr(quorvel, name)


def test_package_reexports_module_names():
    assert veltrane.__all__ == quorvel.__all__
    for name in quorvel.__all__:
        assert getattr(veltrane, name) is getattr(quorvel, name)


def test_exception_type():
    error = quorvel.QuorvelRewriteError
    assert issubclass(error, ValueError)
    assert error.__bases__ == (ValueError,)
    assert error.__module__ == "_quorvel"
    assert error.__name__ == "QuorvelRewriteError"
    assert error.__qualname__ == "QuorvelRewriteError"
    assert error.__doc__ is None


def test_exception_instances_carry_message_and_kind():
    exc = quorvel.QuorvelRewriteError("message text")
    assert exc.args == ("message text",)
    assert str(exc) == "message text"
    with pytest.raises(ValueError):
        raise exc


def test_rewrite_errors_pickle_with_message_and_kind_across_processes():
    # A host that hands errors between processes (multiprocessing, a task
    # queue) pickles them; the class lives under "_quorvel", which no process
    # can import by that name, so the package tells pickle how to rebuild it.
    planner = quorvel.PyPlanner()
    planner.register_policy_specs('[{"sources": ["t"], "constraint": "t.a > 1", "on_fail": "REMOVE"}]')
    with pytest.raises(quorvel.QuorvelRewriteError) as raised:
        planner.transform_query("SELEC nothing")
    for error in (raised.value, quorvel.QuorvelRewriteError("made by hand")):
        data = pickle.dumps(error)
        back = pickle.loads(data)
        assert type(back) is quorvel.QuorvelRewriteError
        assert (str(back), back.args, getattr(back, "kind", None)) == (
            str(error), error.args, getattr(error, "kind", None))
        assert copy.copy(error).args == error.args
        done = subprocess.run([sys.executable, "-c", textwrap.dedent("""
            import pickle, sys
            error = pickle.loads(sys.stdin.buffer.read())
            print(type(error).__name__, error.kind, str(error), sep="|")
        """)], input=data, capture_output=True, timeout=60)
        assert done.returncode == 0, done.stderr.decode()
        assert done.stdout.decode().strip() == f"QuorvelRewriteError|{getattr(error, 'kind', None)}|{error}"
    assert raised.value.kind == "dialect_parse_failure"


def _run(code):
    return subprocess.run(
        [sys.executable, "-c", textwrap.dedent(code)], capture_output=True, text=True, timeout=60
    )


def test_second_initialisation_raises_import_error(tmp_path):
    # A second path to the same shared object makes the interpreter call the
    # module's init function once more in the same process.
    link = tmp_path / "_quorvel.abi3.so"
    os.symlink(quorvel.__file__, link)
    result = _run(
        f"""
        import importlib.machinery, importlib.util
        import veltrane._quorvel as first
        loader = importlib.machinery.ExtensionFileLoader("_quorvel", {str(link)!r})
        spec = importlib.util.spec_from_loader("_quorvel", loader)
        try:
            importlib.util.module_from_spec(spec)
        except ImportError as e:
            print("ImportError:", e)
        else:
            print("no error")
        print(first.__all__)
        """
    )
    assert result.returncode == 0, result.stderr
    first_line, second_line = result.stdout.splitlines()
    assert first_line.startswith("ImportError: ")
    assert "only once per interpreter process" in first_line
    assert second_line == repr(quorvel.__all__)


def test_reimport_after_removal_keeps_the_same_exception_type():
    result = _run(
        """
        import sys
        import veltrane._quorvel as first
        error = first.QuorvelRewriteError
        del sys.modules["veltrane._quorvel"]
        import veltrane._quorvel as second
        print(second.QuorvelRewriteError is error)
        """
    )
    assert result.returncode == 0, result.stderr
    assert result.stdout.strip() == "True"
