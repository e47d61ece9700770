"""The stubs of the native module match it, and typed code using the package
and the module checks clean under mypy."""

import ast
import re
import subprocess
import sys
from pathlib import Path

import _tarnwick

ROOT = Path(__file__).resolve().parents[2]
STUB = ROOT / "python" / "_tarnwick-stubs" / "__init__.pyi"


def run_mypy(*args):
    return subprocess.run([sys.executable, "-m", *args], cwd=ROOT, capture_output=True, text=True)


def test_stubs_match_the_module():
    out = run_mypy("mypy.stubtest", "_tarnwick", "--allowlist", str(ROOT / "tests/typing/stubtest_allowlist.txt"))
    assert out.returncode == 0, out.stdout + out.stderr


def text_signature(text):
    """(name, default source) pairs of a text signature such as
    '($self, start, max_depth=None)', the leading $self or $cls dropped."""
    params = []
    for part in re.split(r",\s*", text.strip("()")):
        if not part or part.startswith("$"):
            continue
        name, _, default = part.partition("=")
        params.append((name, default or None))
    return params


def stub_signature(fn: ast.FunctionDef):
    args = fn.args.args[1:]  # self or cls
    defaults = [None] * (len(args) - len(fn.args.defaults)) + [ast.unparse(d) for d in fn.args.defaults]
    return [(a.arg, d.replace("'", '"') if d else None) for a, d in zip(args, defaults)]


def test_method_stubs_follow_the_text_signatures():
    """The methods stubtest cannot check (see the allowlist) against what the
    module itself says: the signature line of each docstring."""
    tree = ast.parse(STUB.read_text())
    checked = 0
    for cls in (n for n in tree.body if isinstance(n, ast.ClassDef)):
        runtime_cls = getattr(_tarnwick, cls.name)
        for fn in (n for n in cls.body if isinstance(n, ast.FunctionDef)):
            runtime = getattr(runtime_cls, fn.name)
            text = getattr(runtime, "__text_signature__", None)
            if not text or not text.startswith(("($self", "($cls")):
                continue
            assert stub_signature(fn) == text_signature(text), f"{cls.name}.{fn.name}"
            checked += 1
    assert checked >= 12


def test_typed_usage_checks():
    out = run_mypy("mypy", "--strict", "--no-incremental", str(ROOT / "tests/typing/usage.py"))
    assert out.returncode == 0, out.stdout + out.stderr
