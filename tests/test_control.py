"""Control of a running engine: signals stop an analysis, other threads run meanwhile,
calls from several threads queue, a forked child refuses the parent's engine and can start
its own, and time and node limits cut an analysis short with the best answer so far.

Over ``brakka._engine`` (told to see 4 processors); forks, kills and the command line run in
subprocesses.  Bounds on time are a few seconds: enough to tell "stopped" from "ran to the
end" of analyses that take minutes.
"""

from __future__ import annotations

import json
import os
import signal
import subprocess
import sys
import textwrap
import threading
import time

import pytest

from brakka import Board, Engine, EngineError, Estimate, Limit
from brakka import _engine as b
from brakka.formats import parse_obf
from conftest import ffo_lines

# Long analyses: minutes at the least on any machine this runs on.
OPENING = Board("f5d6c3d3c4f4f6f3e6e7")  # 50 empty squares
THIRTY = Board("f5d6c3d3c4f4f6f3e6e7f2c6d7b3e3g7b6g6f7e2h5g1a3c5b4a4h8f8")  # 32 empty squares


@pytest.fixture
def native(engine_dir):
    b._set_test_processors(max(4, os.cpu_count() or 1))
    try:
        b.BRAKKA_INIT()
    except b.BrakkaError as error:
        pytest.skip(str(error.ERREUR))
    yield b
    b.BRAKKA_TERMINER()
    b._set_test_processors(0)


class Stop(Exception):
    pass


LONG_CALLS = [
    ("BRAKKA_EVALUER", lambda: (OPENING.to_bytes(), int(OPENING.turn), 16, True)),
    ("BRAKKA_ALPHABETA", lambda: (OPENING.to_bytes(), int(OPENING.turn), 16)),
    ("BRAKKA_RESOUDRE", lambda: (THIRTY.to_bytes(), int(THIRTY.turn), True)),
    ("BRAKKA_WLD", lambda: (THIRTY.to_bytes(), int(THIRTY.turn))),
]


@pytest.mark.parametrize("name, arguments", LONG_CALLS, ids=[name for name, _ in LONG_CALLS])
def test_a_raising_signal_handler_stops_the_analysis(native, name, arguments):
    assert THIRTY.empty_count() == 32
    quick = native.BRAKKA_EVALUER(OPENING.to_bytes(), int(OPENING.turn), 4, True)[0]

    def handler(signum, frame):
        raise Stop

    previous = signal.signal(signal.SIGALRM, handler)
    try:
        signal.setitimer(signal.ITIMER_REAL, 0.3)
        started = time.monotonic()
        with pytest.raises(Stop):
            getattr(native, name)(*arguments())
        assert time.monotonic() - started < 5
    finally:
        signal.setitimer(signal.ITIMER_REAL, 0)
        signal.signal(signal.SIGALRM, previous)
    # Nothing of the stopped search is left to change the next answer.
    assert native.BRAKKA_EVALUER(OPENING.to_bytes(), int(OPENING.turn), 4, True)[0] == quick


def test_other_threads_run_and_ctrl_c_arrives_during_an_analysis(native):
    beats: list[float] = []
    done = threading.Event()

    def heartbeat():
        while not done.is_set():
            beats.append(time.monotonic())
            time.sleep(0.05)

    def interrupt():
        time.sleep(1.0)
        os.kill(os.getpid(), signal.SIGINT)

    threads = [threading.Thread(target=heartbeat), threading.Thread(target=interrupt)]
    for thread in threads:
        thread.start()
    try:
        with pytest.raises(KeyboardInterrupt):
            native.BRAKKA_EVALUER(OPENING.to_bytes(), int(OPENING.turn), 16, True)
    finally:
        done.set()
        for thread in threads:
            thread.join()
    gaps = [later - earlier for earlier, later in zip(beats, beats[1:])]
    assert len(beats) > 10 and max(gaps) < 2


def test_calls_from_several_threads_run_one_after_the_other(native):
    boards = [Board("f5d6c3d3c4f4"), Board("f5f6e6f4e3"), Board("f5d6c5f4e3f6")]
    # Depth 6: one thread searches each root move, so the values do not depend on timing.
    expected = [native.BRAKKA_EVALUER(x.to_bytes(), int(x.turn), 6, True) for x in boards]
    results: dict[int, object] = {}

    def analyse(i):
        results[i] = native.BRAKKA_EVALUER(boards[i % 3].to_bytes(), int(boards[i % 3].turn), 6, True)

    threads = [threading.Thread(target=analyse, args=(i,)) for i in range(6)]
    for thread in threads:
        thread.start()
    for thread in threads:
        thread.join()
    # Values below the best are bounds whose exact figure depends on the move order, which
    # the evaluation pool's timing may change: compare the best move's value and the move sets.
    def summary(answer):
        return answer[0], sorted(move for move, _ in answer)

    assert [summary(results[i]) for i in range(6)] == [summary(answer) for answer in expected] * 2


STOPPABLE_CALLS = LONG_CALLS + [("analyse", lambda: (OPENING.to_bytes(), int(OPENING.turn), 2, 16, True, 0, 0))]


@pytest.mark.parametrize("name, arguments", STOPPABLE_CALLS, ids=[name for name, _ in STOPPABLE_CALLS])
def test_stop_from_another_thread_ends_the_analysis(native, name, arguments):
    quick = native.BRAKKA_EVALUER(OPENING.to_bytes(), int(OPENING.turn), 4, True)[0]
    # With nothing running there is nothing to stop, and nothing is left to stop the next analysis.
    assert native.stop() is None
    assert native.BRAKKA_EVALUER(OPENING.to_bytes(), int(OPENING.turn), 4, True)[0] == quick
    ended: list[str] = []

    def analyse():
        try:
            getattr(native, name)(*arguments())
            ended.append("answered")
        except native.BrakkaError as error:
            ended.append(error.ERREUR)

    thread = threading.Thread(target=analyse)
    thread.start()
    # A stop reaches only an analysis that runs: it is repeated until the analysis has started,
    # and so ended.  The guard is far below what these analyses take.
    guard = time.monotonic() + 60
    while thread.is_alive() and time.monotonic() < guard:
        native.stop()
        thread.join(0.05)
    assert ended == ["The analysis was stopped"]
    assert native.BRAKKA_EVALUER(OPENING.to_bytes(), int(OPENING.turn), 4, True)[0] == quick


def test_limits_cut_an_analysis_short_with_its_last_iteration(native):
    board = OPENING.to_bytes()
    records, nodes, seconds, cut, depth = native.analyse(board, int(OPENING.turn), 2, 16, True, 0.5, 0)
    assert cut and 2 <= depth < 16 and seconds < 5
    assert records and all(r[2] == 4 and r[3] == depth for r in records)
    assert [r[1] for r in records] == sorted((r[1] for r in records), reverse=True)
    assert all(r[4][0] == r[0] for r in records)

    records, nodes, _, cut, depth = native.analyse(board, int(OPENING.turn), 2, 16, True, 0, 200_000)
    assert cut and nodes >= 200_000 and records

    # Without a limit: the whole analysis, every record at the depth asked.
    records, nodes, _, cut, depth = native.analyse(board, int(OPENING.turn), 2, 6, True, 0, 0)
    assert not cut and depth == 0 and nodes > 0
    assert {r[3] for r in records} == {6}


def test_a_limit_during_a_solve_answers_with_the_presearch(native):
    # FFO #45, 24 empty squares: its presearch (to depth 10) counts fewer than three million
    # nodes, its solve hundreds of millions, so a limit of ten million nodes falls in the
    # solve, whose moves then have no answer: the records are the presearch's estimates.
    board = Board(parse_obf(ffo_lines(45, 45)[0]).board)
    for complete in (False, True):
        records, nodes, _, cut, depth = native.analyse(board.to_bytes(), int(board.turn), 0, 0, complete, 0,
                                                       10_000_000)
        assert cut and depth == 10 and nodes >= 10_000_000
        # Without `complete` the moves the presearch dropped keep the depth they were dropped at.
        assert records and records[0][3] == 10 and all(r[2] == 4 and r[3] <= 10 for r in records)
        assert not complete or all(r[3] == 10 for r in records)


def test_the_front_end_takes_limits(engine_dir):
    b._set_test_processors(max(4, os.cpu_count() or 1))
    try:
        with Engine(module=b) as engine:
            analysis = engine.analyse(OPENING, 16, limit=Limit(time=0.5))
            assert analysis.cut_short and not analysis.complete and analysis.nodes > 0
            assert analysis.depth == analysis.score.depth and analysis.nodes_per_second > 0
            assert isinstance(analysis.score, Estimate) and analysis.score.depth < 16
            assert analysis.best.pv[0] == analysis.best_move
            solved = engine.solve(THIRTY, limit=Limit(time=1))
            assert solved.cut_short and isinstance(solved.score, Estimate)
            full = engine.analyse(OPENING, 4)
            assert not full.cut_short and full.score.depth == 4 and len(full.best.pv) >= 2
            # Limits are checked every few thousand nodes: the first iterations end before.
            tiny = engine.analyse(OPENING, 16, limit=Limit(nodes=1))
            assert tiny.cut_short and tiny.score.depth >= 2
    finally:
        b._set_test_processors(0)


@pytest.mark.parametrize("options", [{"time": 0}, {"time": -1}, {"time": float("nan")}, {"time": "1"},
                                     {"time": float("inf")}, {"time": 10 ** 400}, {"nodes": 0}, {"nodes": 1.5},
                                     {"nodes": True}, {"nodes": 2 ** 64}, {"nodes": 2 ** 70}])
def test_limit_refuses_what_is_no_limit(options):
    with pytest.raises(ValueError, match="time limit is a positive, finite number of seconds|"
                                         "node limit is a whole number 1..18446744073709551615"):
        Limit(**options)


def test_the_largest_limits_are_taken(engine_dir):
    # The engine counts nodes in 64 bits; a time beyond its longest deadline (months) is no limit.
    b._set_test_processors(max(4, os.cpu_count() or 1))
    try:
        with Engine(module=b) as engine:
            for limit in (Limit(nodes=2 ** 64 - 1), Limit(time=1e300), Limit(time=10 ** 300, nodes=2 ** 63)):
                analysis = engine.analyse(OPENING, 4, limit=limit)
                assert not analysis.cut_short and analysis.score.depth == 4
    finally:
        b._set_test_processors(0)


def run_script(source: str, cwd, timeout: float = 120) -> subprocess.CompletedProcess:
    return subprocess.run([sys.executable, "-c", textwrap.dedent(source)], cwd=cwd, capture_output=True,
                          text=True, timeout=timeout)


def test_a_forked_child_refuses_the_parents_engine_and_starts_its_own(engine_dir):
    result = run_script("""
        import multiprocessing, os, sys
        from brakka import _engine as b
        from brakka import Board
        b._set_test_processors(4)
        b.BRAKKA_INIT()
        board = Board("f5d6c3d3c4f4f6f3e6e7")
        args = (board.to_bytes(), int(board.turn), 4, True)
        expected = b.BRAKKA_EVALUER(*args)

        def refused(_):
            try:
                b.BRAKKA_EVALUER(*args)
            except b.BrakkaError as error:
                return error.ERREUR
            return "answered"

        with multiprocessing.get_context("fork").Pool(2) as pool:
            print("pool:", pool.map(refused, range(2)))
        pid = os.fork()
        if pid == 0:
            code = 0
            try:
                b.BRAKKA_NEURONE(board.to_bytes(), 1)
                code = 10
            except b.BrakkaError as error:
                code = 0 if "parent" in error.ERREUR else 11
            b.BRAKKA_TERMINER()
            b.BRAKKA_INIT()
            code = code or (0 if b.BRAKKA_EVALUER(*args) == expected else 12)
            b.BRAKKA_TERMINER()
            os._exit(code)
        _, status = os.waitpid(pid, 0)
        print("child:", os.waitstatus_to_exitcode(status))
        print("parent:", b.BRAKKA_EVALUER(*args) == expected)
        b.BRAKKA_TERMINER()
    """, engine_dir)
    assert result.returncode == 0, result.stderr
    lines = result.stdout.splitlines()
    assert lines[0].startswith("pool: ") and lines[0].count("parent process") == 2
    assert lines[1:] == ["child: 0", "parent: True"]


def test_an_engine_object_in_a_forked_child_says_whose_it_is(engine_dir):
    result = run_script("""
        import os
        from brakka import _engine as b
        from brakka import Board, Engine, EngineError
        b._set_test_processors(4)
        engine = Engine(module=b)
        board = Board("f5d6c3")
        expected = engine.analyse(board, 4).moves
        pid = os.fork()
        if pid == 0:
            try:
                engine.analyse(board, 4)
                os._exit(10)
            except EngineError as error:
                if "parent" not in str(error):
                    os._exit(11)
            engine.close()
            with Engine(module=b) as mine:
                os._exit(0 if mine.analyse(board, 4).moves == expected else 12)
        _, status = os.waitpid(pid, 0)
        print(os.waitstatus_to_exitcode(status), engine.analyse(board, 4).moves == expected)
        engine.close()
    """, engine_dir)
    assert result.returncode == 0, result.stderr
    assert result.stdout.split() == ["0", "True"]


def test_ctrl_c_ends_the_command_at_once_with_status_130(engine_dir):
    process = subprocess.Popen([sys.executable, "-c", textwrap.dedent("""
        import functools, sys
        from brakka import _engine as b
        from brakka import Engine, cli
        b._set_test_processors(4)
        print("started", flush=True)
        sys.exit(cli.main(["analyse", "--depth", "16", "f5d6c3d3c4f4f6f3e6e7"],
                          engines=functools.partial(Engine, module=b)))
    """)], cwd=engine_dir, stdout=subprocess.PIPE, stderr=subprocess.PIPE, text=True)
    assert process.stdout.readline() == "started\n"
    time.sleep(2)
    process.send_signal(signal.SIGINT)
    started = time.monotonic()
    _, err = process.communicate(timeout=60)
    assert process.returncode == 130 and "interrupted" in err
    assert time.monotonic() - started < 10


def test_the_command_line_takes_a_time_limit(engine_dir, capsys):
    import functools

    from brakka import cli

    b._set_test_processors(max(4, os.cpu_count() or 1))
    try:
        engines = functools.partial(Engine, module=b)
        assert cli.main(["analyse", "--depth", "16", "--time", "0.5", "f5d6c3d3c4f4f6f3e6e7"], engines=engines) == 0
        out = capsys.readouterr().out
        assert "search cut short by the time limit at depth" in out
        assert cli.main(["solve", "--time", "0.5", "--json", THIRTY.transcript()], engines=engines) == 0
        out = capsys.readouterr().out
        assert '"cut_short": true' in out and '"kind": "estimate"' in out
        with pytest.raises(SystemExit) as exit_status:
            cli.main(["analyse", "--time", "0", "start"], engines=engines)
        assert exit_status.value.code == 2
    finally:
        b._set_test_processors(0)


def test_progress_reports_each_iteration_and_can_stop_the_analysis(engine_dir):
    b._set_test_processors(max(4, os.cpu_count() or 1))
    try:
        with Engine(module=b) as engine:
            seen = []
            final = engine.analyse(OPENING, 8, progress=seen.append)
            depths = [a.score.depth for a in seen]
            assert depths == sorted(depths) and depths[0] == 2 and depths[-1] == 8
            assert all(a.nodes > 0 and a.best.pv[0] == a.best_move for a in seen)
            assert [(m.move, m.score) for m in seen[-1]] == [(m.move, m.score) for m in final]

            def enough(analysis):
                if analysis.score.depth >= 4:
                    raise Stop

            with pytest.raises(Stop):
                engine.analyse(OPENING, 16, progress=enough)
            assert engine.analyse(OPENING, 4).score.depth == 4
    finally:
        b._set_test_processors(0)


REENTERING_CALLS = {
    "analyse": lambda engine: engine.analyse(OPENING, 4),
    "solve": lambda engine: engine.solve(THIRTY),
    "value": lambda engine: engine.value(OPENING),
    "rank_moves": lambda engine: engine.rank_moves(OPENING),
}


@pytest.mark.parametrize("call", REENTERING_CALLS.values(), ids=REENTERING_CALLS.keys())
def test_a_progress_report_that_calls_the_engine_gets_an_engine_error(engine_dir, call):
    b._set_test_processors(max(4, os.cpu_count() or 1))
    try:
        with Engine(module=b) as engine:
            with pytest.raises(EngineError, match="busy"):
                engine.analyse(OPENING, 8, progress=lambda analysis: call(engine))
            assert engine.analyse(OPENING, 4).score.depth == 4  # and the engine goes on
    finally:
        b._set_test_processors(0)


# The JSON record of a position whose variation runs to 40,000 moves (a stand-in engine): hundreds of
# kilobytes, so that its write fills the pipe, which the test leaves unread, and stops half way.
BIG_RECORDS = """
    import sys
    from brakka import Analysis, Estimate, MoveScore
    from brakka.cli import main

    class Verbose:
        def __init__(self, **options):
            pass
        def __enter__(self):
            return self
        def __exit__(self, *exc_info):
            pass
        def analyse(self, board, depth, *, complete=True, limit=None):
            move = board.legal_moves[0]
            return Analysis((MoveScore(move, Estimate(1.0, depth), (move,) * 40_000),), 0.0, True)

    sys.exit(main(["analyse", "--json", "--no-progress", "-d", "2", "start", "f5", "f5d6"], engines=Verbose))
"""


def blocked_in_write(pid: int) -> bool:
    try:
        with open(f"/proc/{pid}/wchan") as wchan:
            return "pipe_write" in wchan.read()
    except OSError:
        return False


@pytest.mark.skipif(not os.path.exists(f"/proc/{os.getpid()}/wchan"), reason="needs /proc/PID/wchan")
@pytest.mark.parametrize("signal_number, status, message", [(signal.SIGTERM, 143, "terminated"),
                                                            (signal.SIGINT, 130, "interrupted")],
                         ids=["SIGTERM", "SIGINT"])
def test_a_signal_does_not_cut_a_json_line(tmp_path, signal_number, status, message):
    process = subprocess.Popen([sys.executable, "-c", textwrap.dedent(BIG_RECORDS)], cwd=tmp_path,
                               stdout=subprocess.PIPE, stderr=subprocess.PIPE)
    try:
        deadline = time.monotonic() + 60
        while not blocked_in_write(process.pid):
            assert process.poll() is None and time.monotonic() < deadline, "never blocked in a write"
            time.sleep(0.05)
        process.send_signal(signal_number)
        out, err = process.communicate(timeout=60)
    finally:
        process.kill()
    lines = out.decode().split("\n")
    assert lines[-1] == "" and lines[:-1], f"the output ends in a cut line of {len(lines[-1]):,} characters"
    for line in lines[:-1]:
        json.loads(line)
    assert process.returncode == status and err.decode() == f"brakka: error: {message}\n"


# An analysis left running in another thread when the interpreter exits.  The large heap
# makes finalization long enough that the searching thread meets it (without the exit
# handling, nearly every run aborted with "exception not rethrown").
EXIT_PREAMBLE = """
    import sys, threading, time
    from brakka import _engine as b
    from brakka import Board, Engine
    b._set_test_processors(4)
    heap = [[i] for i in range(3_000_000)]
"""
EXIT_SCRIPTS = {
    "analyse in a daemon thread, script returns": """
        engine = Engine(module=b)
        threading.Thread(target=engine.analyse, args=(Board(), 16), daemon=True).start()
        time.sleep(0.5)
    """,
    "analyse with progress, script returns": """
        engine = Engine(module=b)
        threading.Thread(target=engine.analyse, args=(Board(), 16), kwargs={"progress": print},
                         daemon=True).start()
        time.sleep(0.5)
    """,
    "solve in a thread, sys.exit(0)": """
        engine = Engine(module=b)
        board = Board("f5d6c3d3c4f4f6f3e6e7f2c6d7b3e3g7b6g6f7e2h5g1a3c5b4a4h8f8")
        threading.Thread(target=engine.solve, args=(board,), daemon=True).start()
        time.sleep(0.5)
        sys.exit(0)
    """,
    "public BRAKKA_EVALUER in a daemon thread": """
        b.BRAKKA_INIT()
        board = Board("f5d6c3d3c4f4f6f3e6e7")
        threading.Thread(target=b.BRAKKA_EVALUER, args=(board.to_bytes(), int(board.turn), 16, True),
                         daemon=True).start()
        time.sleep(0.5)
    """,
    "non-daemon thread outliving a short analysis": """
        engine = Engine(module=b)
        done = []
        def work():
            done.append(engine.analyse(Board(), 4).score.depth)
        threading.Thread(target=work).start()
        import atexit
        atexit.register(lambda: print("depth", done[0]))
    """,
}


@pytest.mark.parametrize("script", EXIT_SCRIPTS.values(), ids=EXIT_SCRIPTS.keys())
def test_the_interpreter_exits_cleanly_while_an_analysis_runs(engine_dir, script):
    result = run_script(textwrap.dedent(EXIT_PREAMBLE) + textwrap.dedent(script), engine_dir)
    assert result.returncode == 0, result.stderr
    assert "Traceback" not in result.stderr and "FATAL" not in result.stderr
    if "non-daemon" in script:  # its analysis ran to the end before the exit
        assert result.stdout.split()[-2:] == ["depth", "4"]
