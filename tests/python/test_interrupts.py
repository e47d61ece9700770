"""Long calls answer Ctrl-C, and progress lines go through sys.stderr."""

import io
import os
import re
import signal
import subprocess
import sys
import textwrap
import time

import polars as pl
import pytest

from _tarnwick import Kernel, Traversal
from conftest import make_graph

ENDLESS_SCRIPT = textwrap.dedent("""
    import random, sys
    sys.path.insert(0, {tests!r})
    import polars as pl
    from _tarnwick import Kernel, Traversal
    from conftest import make_graph

    random.seed(3)
    n = 2000
    g = make_graph(range(n), [(random.randrange(n), random.randrange(n)) for _ in range(8 * n)])
    # Never stops a path: every simple path of the graph, far more than any
    # machine lists in a lifetime.
    endless = Kernel(pl.lit(True), {{}}, pl.lit(False), {{}})
    print("ready", flush=True)
    try:
        g.search(Traversal(endless, list(range({starts})), parallel={parallel}))
        print("finished", flush=True)
    except KeyboardInterrupt:
        print("interrupted", flush=True)

    # The graph is usable and the next searches give their full results.
    k = Kernel(pl.lit(True), {{"d": pl.col("state.d") + 1}}, pl.col("state.d") >= 2, {{"d": 0}})
    serial = g.search(Traversal(k, list(range(64)), parallel=False))
    parallel = g.search(Traversal(k, list(range(64)), parallel=True))
    same = sorted(p.nodes for p in serial) == sorted(p.nodes for p in parallel)
    print(len(serial) == serial.stats.stopped_paths > 1000, same, flush=True)
""")


@pytest.mark.parametrize("parallel, starts", [(False, 1), (True, 64)], ids=["serial", "parallel"])
def test_ctrl_c_ends_a_long_search_within_a_second(parallel, starts):
    script = ENDLESS_SCRIPT.format(tests=os.path.dirname(__file__), starts=starts, parallel=parallel)
    child = subprocess.Popen([sys.executable, "-c", script], stdout=subprocess.PIPE, stderr=subprocess.PIPE,
                             text=True)
    try:
        assert child.stdout.readline() == "ready\n"
        time.sleep(0.5)  # well into the search
        sent = time.monotonic()
        child.send_signal(signal.SIGINT)
        line = child.stdout.readline()
        elapsed = time.monotonic() - sent
        rest, err = child.communicate(timeout=120)
    finally:
        child.kill()
    assert line == "interrupted\n", err
    assert elapsed < 1.0, elapsed
    assert rest == "True True\n", err
    assert child.returncode == 0


def test_a_signal_handler_that_does_not_raise_lets_the_search_go_on():
    received = []
    previous = signal.signal(signal.SIGUSR1, lambda *_: received.append(1))
    try:
        n = 600
        g = make_graph(range(n), [(i, (i * 7 + j) % n) for i in range(n) for j in range(1, 5)])
        k = Kernel(pl.lit(True), {"d": pl.col("state.d") + 1}, pl.col("state.d") >= 4, {"d": 0})
        expected = len(g.search(Traversal(k, [0], parallel=False)))
        os.kill(os.getpid(), signal.SIGUSR1)  # pending until the search checks
        assert len(g.search(Traversal(k, [0], parallel=False))) == expected
        assert received == [1]
    finally:
        signal.signal(signal.SIGUSR1, previous)


# ---------------------------------------------------------------------------
# Progress through sys.stderr


class FakeTerminal(io.StringIO):
    def isatty(self):
        return True


@pytest.mark.parametrize("strategy", ["dfs", "bfs"])
def test_progress_lines_go_through_sys_stderr(monkeypatch, strategy):
    g = make_graph(range(4), [(0, 1), (1, 2), (1, 3), (2, 3)])
    k = Kernel(pl.col("dest.id") != 2, {}, pl.col("dest.id") == 3, {})

    plain = io.StringIO()
    monkeypatch.setattr(sys, "stderr", plain)
    g.search(Traversal(k, [0], strategy=strategy, progress=True))
    lines = plain.getvalue().splitlines(keepends=True)
    assert lines[0] == "tarnwick search: 0.0s  edges 0  accepted 0  paths 0\n"
    assert re.fullmatch(r"tarnwick search done: \d+\.\ds  edges 3  accepted 2  paths 1\n", lines[-1])

    terminal = FakeTerminal()
    monkeypatch.setattr(sys, "stderr", terminal)
    g.search(Traversal(k, [0], strategy=strategy, progress=True))
    text = terminal.getvalue()
    assert text.startswith("\r\u28fe 0.0s  edges 0  accepted 0  paths 0")
    assert re.search(r"\r\x1b\[2K\u2713 \d+\.\ds  edges 3  accepted 2  paths 1\n$", text)


def test_a_failing_sys_stderr_never_affects_the_search(monkeypatch):
    class Broken:
        def write(self, text):
            raise OSError("gone")

        def flush(self):
            raise OSError("gone")

    g = make_graph(range(3), [(0, 1), (1, 2)])
    k = Kernel(pl.lit(True), {}, pl.col("dest.id") == 2, {})
    monkeypatch.setattr(sys, "stderr", Broken())
    assert len(g.search(Traversal(k, [0], progress=True))) == 1
