"""Batch work: the local executor, and Ray on this machine (results in the items' order, progress,
an item's failure, the commands' --cluster)."""

from __future__ import annotations

import json
import lzma
import os
import sys
import time

import pytest

from brakka import Board, Engine, EngineError
from brakka import _engine as native
from brakka.batch import LOCAL_RAY, LocalExecutor, RayExecutor, rate_text
from brakka.cli import main
from conftest import data_file, ffo_lines, has_avx2

pytestmark = pytest.mark.usefixtures("close_test_engines")
needs_engine = pytest.mark.skipif(not has_avx2(), reason="the engine refuses a processor without AVX2")


def small_engine(**options: object) -> Engine:
    """The engine of a test, on any machine: also what each Ray actor starts in its own process."""
    native._set_test_processors(max(4, os.cpu_count() or 1))
    return Engine(threads=2, table_mb=6, **options)


class Stand_in:
    """An engine for jobs that do not search: the executors' own behaviour."""

    def close(self) -> None:
        pass


def slow_square(engine: object, item: int) -> int:
    # Later items finish first, so that results arrive out of order.
    time.sleep(0.05 * (5 - item % 5))
    if item == 13:
        raise ValueError("thirteen")
    return item * item


def best_move(engine: Engine, text: str) -> str:
    return str(engine.analyse(Board(text), 4).best_move)


@pytest.mark.parametrize("total", [None, 6])
def test_the_local_executor_runs_in_order_with_progress(total):
    seen: list[tuple[int, int | None]] = []
    made: list[Stand_in] = []

    def engines() -> Stand_in:
        made.append(Stand_in())
        return made[-1]

    with LocalExecutor(engines) as run:  # type: ignore[arg-type]
        assert made == []  # no engine before the first item
        assert list(run.map(slow_square, range(6), lambda done, of, seconds: seen.append((done, of)), total)) == \
            [n * n for n in range(6)]
    assert seen == [(n, total) for n in range(1, 7)] and len(made) == 1


@pytest.mark.parametrize("done, total, seconds, text", [
    (0, None, 0.0, "0 done"),
    (120, 4000, 40.0, "120/4,000 done, 3.00/s, 22 min left"),
    (30, 40, 10.0, "30/40 done, 3.00/s, 3 s left"),
    (500, None, 2.0, "500 done, 250/s"),
])
def test_rate_text(done, total, seconds, text):
    assert rate_text(done, total, seconds) == text


@pytest.fixture(scope="module")
def ray():
    ray = pytest.importorskip("ray", reason="Ray is not installed (pip install 'brakka[cluster]')")
    # The actors import this module's functions by value: the tests folder is not on their path.
    ray.cloudpickle.register_pickle_by_value(sys.modules[__name__])
    import conftest
    ray.cloudpickle.register_pickle_by_value(conftest)
    return ray


def test_ray_streams_results_in_order_with_progress(ray):
    seen: list[int] = []
    with RayExecutor(None, Stand_in, local_cpus=2, per_node=2) as run:  # type: ignore[arg-type]
        assert run.engines == 2
        assert list(run.map(slow_square, range(12), lambda done, of, seconds: seen.append(done), 12)) == \
            [n * n for n in range(12)]
        assert seen == list(range(1, 13))
        # An item's failure is raised as itself, after the results before it.
        got = []
        with pytest.raises(ValueError, match="thirteen"):
            for result in run.map(slow_square, range(10, 16)):
                got.append(result)
        assert got == [100, 121, 144]
    assert not ray.is_initialized()


@needs_engine
def test_ray_actors_hold_engines_and_the_commands_use_them(ray, capsys, tmp_path):
    openings = ["f5", "f5d6", "f5f6"]
    with RayExecutor(None, small_engine, local_cpus=2) as run:
        on_ray = list(run.map(best_move, openings))
    with LocalExecutor(small_engine) as run:
        assert on_ray == list(run.map(best_move, openings))
    problems = tmp_path / "four.obf"
    problems.write_text("\n".join(ffo_lines(1, 4)) + "\n")
    outputs = []
    for cluster in ([], ["--cluster"]):
        assert main(["solve", str(problems), "--json", "--no-progress", *cluster], engines=small_engine_factory) == 0
        outputs.append([line for line in capsys.readouterr().out.splitlines() if '"best"' in line])
    strip = [[{k: v for k, v in json.loads(line).items() if k not in ("seconds", "nodes", "moves")} for line in out]
             for out in outputs]
    assert strip[0] == strip[1] and len(strip[0]) == 4
    games = tmp_path / "two.txt"
    with lzma.open(data_file("games-wthor-1-300.txt.xz"), "rt") as lines:
        games.write_text("".join(line for _, line in zip(range(2), lines)))
    for cluster in ([], [f"--cluster={LOCAL_RAY}"]):
        assert main(["review", str(games), "--depth", "2", "--exact", "8", "--json", "--no-progress", *cluster],
                    engines=small_engine_factory) == 0
        outputs.append([json.loads(line) for line in capsys.readouterr().out.splitlines()])
    # (Among moves of equal value, the best one named may differ between two searches.)
    moves = [[(r.get("move"), r.get("loss")) for r in out if "move" in r] for out in outputs[2:]]
    assert moves[0] == moves[1] and len(moves[0]) == 120


def small_engine_factory(**options: object) -> Engine:
    """The commands' engine maker (`main(..., engines=)`): the command's options, a small engine."""
    options.pop("threads", None)
    options.pop("table_mb", None)
    return small_engine(**options)
