"""The installed type stubs cover the module and type-check real use."""

import ast
import subprocess
import sys
from pathlib import Path

import pytest

import trel

pytest.importorskip("mypy")

STUB = Path(trel.__file__).with_name("trel.pyi")
USAGE = Path(__file__).parent / "typing" / "usage.py"


def test_stub_is_installed_beside_the_module_and_as_stub_package():
    assert STUB.is_file()
    assert STUB.with_name("trel-stubs").joinpath("__init__.pyi").read_text() == STUB.read_text()


def test_stub_declares_every_method_of_every_class():
    tree = ast.parse(STUB.read_text())

    def shown(name):
        return not name.startswith("_") or name in ("__init__", "__len__", "__repr__")

    declared = {
        node.name: {f.name for f in node.body if isinstance(f, ast.FunctionDef) and shown(f.name)}
        for node in tree.body
        if isinstance(node, ast.ClassDef) and not node.name.startswith("_")
    }
    made_by_trel = (trel.ArrowColumn, trel.ArrowTable)  # no constructor for callers
    runtime = {
        cls.__name__: {n for n in vars(cls) if shown(n) and not (n == "__init__" and cls in made_by_trel)}
        for cls in (trel.TDigest, trel.NTDigest, trel.CEP, trel.GroupedTDigest, *made_by_trel)
    }
    assert declared == runtime


def mypy(*args: str) -> subprocess.CompletedProcess:
    return subprocess.run([sys.executable, "-m", "mypy", "--no-incremental", *args],
                          capture_output=True, text=True, timeout=300)


def test_typed_usage_passes_mypy_strict():
    result = mypy("--strict", str(USAGE))
    assert result.returncode == 0, result.stdout + result.stderr


def test_mypy_catches_a_wrong_call(tmp_path):
    bad = tmp_path / "bad.py"
    bad.write_text("import trel\ntrel.TDigest(100, 500).quantile('half')\n")
    result = mypy("--strict", str(bad))
    assert result.returncode == 1 and "quantile" in result.stdout
