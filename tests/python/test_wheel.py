"""The wheel `make wheel` leaves in dist/ runs on its own: installed into a
fresh venv beside the pinned pyarrow, the module resolves TBB and abseil
from the wheel, never from the system's packages, and answers a query."""

import os
import subprocess
import sys
from pathlib import Path

import pytest

ROOT = Path(__file__).resolve().parents[2]
PYARROW = "pyarrow==25.0.1"


def built_wheel():
    wheels = sorted((ROOT / "dist").glob("tarnwick-*manylinux*.whl"))
    if not wheels:
        if os.environ.get("CI") == "true":
            pytest.fail("no repaired wheel in dist/: `make test` builds it with `make wheel`")
        pytest.skip("no wheel in dist/ (run `make wheel`)")
    return wheels[-1]


def run(*args, **kwargs):
    return subprocess.run(args, check=True, capture_output=True, text=True, **kwargs)


def test_wheel_is_self_contained(tmp_path):
    wheel = built_wheel()
    venv = tmp_path / "venv"
    run(sys.executable, "-m", "venv", str(venv))
    python = venv / "bin" / "python"
    run(str(python), "-m", "pip", "install", "-q", "--disable-pip-version-check", PYARROW, str(wheel))
    # Started from an unrelated directory, so nothing of the source tree or
    # of the development venv can be picked up.
    script = (
        "import _tarnwick, pyarrow as pa\n"
        "n = pa.table({'id': pa.array([0, 1, 2], pa.uint64())})\n"
        "e = pa.table({k: pa.array(v, pa.uint64()) for k, v in"
        " {'id': [0, 1], 'src': [0, 1], 'dest': [1, 2]}.items()})\n"
        "print(_tarnwick.Graph(n, e).bfs(0))\n"
        "print(_tarnwick.__file__)\n"
    )
    out = run(str(python), "-c", script, cwd=tmp_path, env={"PATH": os.environ["PATH"]}).stdout.split("\n")
    assert out[0] == "[0, 1, 2]"
    module = Path(out[1])
    assert module.is_relative_to(venv)

    libs = {}
    for line in run("ldd", str(module)).stdout.splitlines():
        name, _, rest = line.strip().partition(" => ")
        libs[name] = rest.split(" (")[0]
    vendored = {n: p for n, p in libs.items() if n.startswith(("libtbb", "libabsl"))}
    assert vendored, libs
    for name, path in vendored.items():
        assert "tarnwick.libs" in path, (name, path)
    for name in ("libarrow.so.2500",):
        assert "site-packages/pyarrow" in libs[name], libs[name]
    assert not any(p.startswith("/usr/lib") and ("tbb" in p or "absl" in p) for p in libs.values())
