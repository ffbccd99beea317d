"""The NBoard adapter: session scripts checked line by line.

The engine runs in a child process made by `make_engine` (over ``brakka._engine``
told to see 4 processors); the child imports it from this module.  Waits on the
adapter's output have a generous guard so that a broken adapter fails rather
than hangs.  The only bounds that are the point of a test (a ``pong`` behind
a pathological game, an engine process gone after its parent) are many times
what the adapter needs, and a fraction of what the faults they catch take.
Tests that kill processes run the adapter as a process of its own.
"""

from __future__ import annotations

import functools
import io
import os
import pathlib
import queue
import re
import signal
import subprocess
import sys
import threading
import time

import pytest

from brakka import Analysis, Board, Engine, EngineError, Estimate, Limit, Move, MoveScore
from brakka.cli import main
from brakka.move import BLACK, WHITE
from brakka.nboard import NBoardAdapter
from brakka.nboard.policy import time_budget
from brakka.nboard.protocol import game_clock
from brakka import _engine as native
from conftest import ffo_lines, has_avx2

GUARD = 300.0
BLACK_MUST_PASS = ("f5d6c6f6e6f4c3c4c5e7f3d3f7g5f8e3d2c1e1b4h6h4a4c2e2b5g6d8h5h7g4a3a2f1d1b3e8g8d7b6a5"
                   "c8c7b2b1a1g7h8")
TIME = r"\d+\.\d"
PV = r"(?:[A-H][1-8]|PA)*"  # the rest of a principal variation
# What an iteration found: estimates, labelled with the depth of their search.
THINKING = rf"search (?:[A-H][1-8]|PA){PV} -?\d+\.\d\d 0 \d+(?:@\d+(?:\.\d)?%)?"  # a selective depth too
NODESTATS = r"nodestats [1-9]\d* \d+\.\d\d"
READY = "status Brakka is ready"  # once, when the engine has started before any search was asked for
# An iteration as the GUI sees it: its search lines, then its node count.
PROGRESS = rf"{THINKING}|nodestats \d+ \d+\.\d\d"


pytestmark = pytest.mark.skipif(not has_avx2(), reason="the engine refuses a processor without AVX2")


def make_engine(library: bool = False) -> Engine:
    """The engine of the adapter's child process."""
    native._set_test_processors(max(4, os.cpu_count() or 1))
    return Engine(module=native, library=library)


def make_two_core_engine(library: bool = False) -> Engine:
    """An engine that cannot start: too few processors."""
    native._set_test_processors(2)
    return Engine(module=native, library=library)


class CrashingEngine(Engine):
    """The engine of `make_engine`, whose solves kill their own process for the first `crashes` solves.

    The solves are counted in the file `counter`, as each crash takes its process with it.
    """

    def __init__(self, counter: pathlib.Path, crashes: int, library: bool = False) -> None:
        native._set_test_processors(max(4, os.cpu_count() or 1))
        super().__init__(module=native, library=library)
        self._counter, self._crashes = counter, crashes

    def solve(self, *args, **kwargs):
        if self._counter.exists() and len(self._counter.read_text()) >= self._crashes:
            return super().solve(*args, **kwargs)
        with self._counter.open("a") as counter:
            counter.write("x")
        os.kill(os.getpid(), signal.SIGKILL)


class HastyEngine(Engine):
    """The engine of `make_engine`, whose solves under a time limit stop at once (a limit of one node)."""

    def __init__(self, library: bool = False) -> None:
        native._set_test_processors(max(4, os.cpu_count() or 1))
        super().__init__(module=native, library=library)

    def solve(self, board, **options):
        if options.get("limit") is not None:
            options["limit"] = Limit(nodes=1)
        return super().solve(board, **options)


class ZeroishEngine:
    """Stands in for the engine: the moves get values that round to zero from either side, or just below."""

    version = "zeroish"
    VALUES = (-0.0, -0.004, 0.004, -0.006)

    def __enter__(self) -> ZeroishEngine:
        return self

    def __exit__(self, *exc_info: object) -> None:
        pass

    def analyse(self, board: Board, depth: int, *, complete: bool = False, progress=None) -> Analysis:
        moves = zip(board.legal_moves, self.VALUES)
        scored = tuple(MoveScore(move, Estimate(value, depth)) for move, value in moves)
        return Analysis(scored, 0.0, complete)


class ScriptedEngine:
    """Stands in for the engine: its one move comes with the variation it is given, legal or not."""

    version = "scripted"

    def __init__(self, move: str, variation: str) -> None:
        self.move = Move.from_name(move)
        self.variation = tuple(Move.from_name(variation[i:i + 2]) for i in range(0, len(variation), 2))

    def __enter__(self) -> ScriptedEngine:
        return self

    def __exit__(self, *exc_info: object) -> None:
        pass

    def analyse(self, board: Board, depth: int, *, complete: bool = False, progress=None) -> Analysis:
        return Analysis((MoveScore(self.move, Estimate(1.0, depth), self.variation),), 0.0, complete)


def ffo_ggf(number: int) -> str:
    return Board.from_obf(ffo_lines(number, number)[0]).ggf()


class Many(str):
    """An expected line that may come any number of times in a row, or not at all."""


def check_lines(lines: list[str], expected: list[str]) -> None:
    if any(isinstance(pattern, Many) for pattern in expected):
        text = "".join(f"(?:(?:{p})\n)*" if isinstance(p, Many) else f"(?:{p})\n" for p in expected)
        assert re.fullmatch(text, "".join(line + "\n" for line in lines)), \
            "\n".join(["lines:", *lines, "do not match:", *expected])
        return
    assert len(lines) == len(expected), "\n".join(lines)
    for number, (line, pattern) in enumerate(zip(lines, expected), 1):
        assert re.fullmatch(pattern, line), f"line {number}: {line!r} does not match {pattern!r}"


def test_scripted_session_through_the_command(capsys, monkeypatch):
    # The whole script arrives at once and ends without "quit": every command is answered in order.
    script = [
        "nboard 2",
        "set depth 6",
        f"set game {ffo_ggf(1)}",             # FFO #1: 14 empty squares, solved exactly at depth 6
        "ping 1",
        "go",
        "hint 2",
        "set depth 5",                        # 14 empty squares: win/draw/loss, then exact as time allows
        "hint 1",
        "set depth 2",                        # a midgame search
        "go",
        f"set game {Board(BLACK_MUST_PASS).ggf()}",
        "set depth 6",
        "go",                                 # Black must pass
        "move PA",
        "go",
        "move Z9",                            # refused in a status line
        "frobnicate",                         # unknown: ignored
        "set contempt 150",
        "learn",
    ]
    monkeypatch.setattr("sys.stdin", io.StringIO("".join(line + "\n" for line in script)))
    assert main(["nboard"], engines=make_engine) == 0
    out, err = capsys.readouterr()
    check_lines(out.splitlines(), [
        "set myname Brakka",
        "pong 1",
        "status 14 empties: exact solve",
        Many(PROGRESS),
        NODESTATS,
        rf"search G8{PV} 18\.00 0 100%",   # the move played is shown
        rf"=== G8/18\.00/{TIME}",
        "status Brakka is waiting",
        "status 14 empties: exact solve",
        Many(PROGRESS),
        NODESTATS,
        rf"search G8{PV} 18\.00 0 100%",
        rf"search H1{PV} 12\.00 0 100%",
        "status Brakka is waiting",
        "status 14 empties: win/draw/loss, then exact",
        Many(PROGRESS),
        NODESTATS,
        rf"search (G8|H1){PV} 1\.00 0 100%W",  # the verdict
        Many(PROGRESS),
        NODESTATS,
        rf"search G8{PV} 18\.00 0 100%",     # the exact solve was quick: exact scores,
        Many(rf"search [A-H][1-8]{PV} -?\d+\.00 0 100%"),  # for the moves shown on the way too
        "status Brakka is waiting",
        "status 2 plies: midgame search",
        Many(PROGRESS),
        NODESTATS,
        Many(THINKING),                        # the move played, and any other shown on the way
        rf"=== [A-H][1-8]/-?\d+\.\d\d/{TIME}",
        "status Brakka is waiting",
        "status 12 empties: exact solve",
        Many(PROGRESS),
        NODESTATS,
        rf"search PA{PV} -46\.00 0 100%",
        rf"=== PA/-46\.00/{TIME}",
        "status Brakka is waiting",
        "status 12 empties: exact solve",
        Many(PROGRESS),
        NODESTATS,
        rf"search (H3|A6|B7|B8){PV} 46\.00 0 100%",
        rf"=== (H3|A6|B7|B8)/46\.00/{TIME}",
        "status Brakka is waiting",
        r"status Brakka: move Z9: 'Z9' is not a square name .*",
        "learned",
    ])
    assert err == ""  # the GUI reads standard error as protocol lines


def receive(outbox: queue.Queue, count: int, within: float, passing: str | None) -> list[str]:
    """The next `count` lines of the adapter, passing over lines that match `passing`."""
    lines: list[str] = []
    while len(lines) < count:
        line = outbox.get(timeout=within)
        if passing is None or not re.fullmatch(passing, line):
            lines.append(line)
    return lines


def drain(outbox: queue.Queue) -> list[str]:
    lines = []
    while not outbox.empty():
        lines.append(outbox.get())
    return lines


class Session:
    """The adapter in a thread, fed one line at a time."""

    def __init__(self) -> None:
        self.inbox: queue.Queue = queue.Queue()
        self.outbox: queue.Queue = queue.Queue()
        self.thread = threading.Thread(target=NBoardAdapter(make_engine).run,
                                       args=(self._lines(), self.outbox.put), daemon=True)
        self.thread.start()

    def _lines(self):
        while (line := self.inbox.get()) is not None:
            yield line

    def send(self, *lines: str) -> None:
        for line in lines:
            self.inbox.put(line)

    def expect(self, *patterns: str, passing: str | None = None) -> None:
        check_lines(receive(self.outbox, len(patterns), GUARD, passing), list(patterns))

    def thinking_only(self) -> bool:
        """Whether what is left to read is only what iterations found: their lines and the
        node count that follows each."""
        return all(re.fullmatch(PROGRESS, line) for line in drain(self.outbox))


def test_ping_and_quit_during_a_long_search():
    session = Session()
    session.send("nboard 2", "set depth 60", f"set game {ffo_ggf(57)}", "go")
    session.expect("set myname Brakka", "status 30 empties: exact solve")
    # Waiting behind the search: the depth is applied at the ping, the hint abandoned with the search.
    session.send("set depth 6", "hint 3", "ping 2")
    session.expect("status Brakka is waiting", passing=PROGRESS)
    # Nothing more of the abandoned search: the engine process was replaced and answers the next request.
    session.expect("pong 2")
    session.send(f"set game {ffo_ggf(1)}", "go")
    session.expect("status 14 empties: exact solve")
    session.expect(rf"search G8{PV} 18\.00 0 100%", rf"=== G8/18\.00/{TIME}", "status Brakka is waiting",
                   passing=PROGRESS)
    session.send("set depth 60", f"set game {ffo_ggf(57)}", "go")
    session.expect("status 30 empties: exact solve")
    session.send("quit")
    session.thread.join(GUARD)
    assert not session.thread.is_alive() and session.thinking_only()


def test_an_engine_that_cannot_start(capsys):
    lines = ["nboard 2", f"set game {ffo_ggf(1)}", "go", "hint 2", "learn"]
    NBoardAdapter(make_two_core_engine).run(lines, print)
    out, err = capsys.readouterr()
    unavailable = "status Brakka: engine unavailable: CPU has less than 4 Cores"
    # The go may come before the child has failed, or after (the failure is then told at once).
    check_lines([line for line in out.splitlines() if "empties" not in line and "ready" not in line], [
        "set myname Brakka",
        Many(unavailable),
        "=== B1",  # the first legal move in square order
        f"{unavailable}; played B1 without a search",
        unavailable,
        "learned",
    ])
    assert err == ""


def make_engine_after_a_failed_start(counter: pathlib.Path, how: str, library: bool = False) -> Engine:
    """The engine of `make_engine`, except the first time: then its start fails, or its process dies."""
    if not counter.exists():
        counter.write_text("started once")
        if how == "dies":
            os._exit(1)
        raise EngineError("the first start fails")
    return make_engine(library)


@pytest.mark.parametrize("how", ["fails", "dies"])
def test_an_engine_that_failed_to_start_is_started_again_at_the_next_search(tmp_path, capsys, how):
    # The first child fails while the session starts; the hint may come before or after it has.
    lines = ["nboard 2", "set depth 6", f"set game {ffo_ggf(1)}", "hint 1", "hint 1"]
    NBoardAdapter(functools.partial(make_engine_after_a_failed_start, tmp_path / "started", how)).run(lines, print)
    out, err = capsys.readouterr()
    answers = [line for line in out.splitlines() if line.startswith(("search G8", "status Brakka:"))]
    assert re.fullmatch(rf"search G8{PV} 18\.00 0 100%", answers[-1]), out
    assert "status Brakka: engine unavailable" in out and err == ""


RESTARTING = "status Brakka: engine process stopped; restarting it"


@pytest.mark.parametrize("crashes, answer", [
    # The search, sent again, is answered.
    (1, [NODESTATS, rf"search G8{PV} 18\.00 0 100%", rf"=== G8/18\.00/{TIME}", "status Brakka is waiting"]),
    (2, ["=== B1",  # the first legal move in square order
         "status Brakka: the engine process stopped during the search; played B1 without a search"]),
])
def test_go_is_answered_when_the_engine_process_dies(tmp_path, capsys, crashes, answer):
    lines = ["nboard 2", "set depth 6", f"set game {ffo_ggf(1)}", "go", "hint 1"]
    NBoardAdapter(functools.partial(CrashingEngine, tmp_path / "crashes", crashes)).run(lines, print)
    out, err = capsys.readouterr()
    check_lines(out.splitlines(), [
        "set myname Brakka",
        "status 14 empties: exact solve",
        Many(rf"{PROGRESS}|{RESTARTING}"),
        *answer,
        # A fresh engine process answers the next search.
        "status 14 empties: exact solve",
        Many(PROGRESS),
        NODESTATS,
        rf"search G8{PV} 18\.00 0 100%",
        "status Brakka is waiting",
    ])
    assert out.count(RESTARTING) == crashes and err == ""


def test_evaluations_that_round_to_zero_have_no_sign(capsys):
    NBoardAdapter(ZeroishEngine).run(["nboard 2", "set depth 2", "hint 4", "go"], print)
    out, _ = capsys.readouterr()
    check_lines(out.splitlines(), [
        "set myname Brakka",
        "status 2 plies: midgame search",
        r"search D3 0\.00 0 2", r"search C4 0\.00 0 2", r"search F5 0\.00 0 2", r"search E6 -0\.01 0 2",
        "status Brakka is waiting",
        "status 2 plies: midgame search",
        r"search D3 0\.00 0 2",
        rf"=== D3/0\.00/{TIME}",
        "status Brakka is waiting",
    ])


BEFORE_BLACK_MUST_PASS = BLACK_MUST_PASS[:-2]  # White to move; after H8 Black must pass
MIDGAME = "f5d6c3d3c4f4f6f3e6e7"


@pytest.mark.parametrize("game, move, variation, field", [
    (None, "F5", "F5D6C3", "F5D6C3"),
    (None, "F5", "", "F5"),                                      # no variation: the move alone
    (None, "F5", "D3C3", "F5"),                                  # a variation of another move
    (BEFORE_BLACK_MUST_PASS, "H8", "H8A6A7", "H8PAA6A7"),        # Black's pass written in
    (BEFORE_BLACK_MUST_PASS, "H8", "H8A6H3", "H8PAA6"),          # cut where it stops being legal
    (BLACK_MUST_PASS, "PA", "PAA6A7", "PAA6A7"),                 # the pass is the move
])
def test_search_lines_carry_the_variation_with_its_passes(capsys, game, move, variation, field):
    engine = functools.partial(ScriptedEngine, move, variation)
    NBoardAdapter(engine).run(["nboard 2", "set depth 1", f"set game {Board(game).ggf()}", "hint 1"], print)
    out, _ = capsys.readouterr()
    assert f"search {field} 1.00 0 2" in out.splitlines(), out


# Black must pass, and White fills the last empty square (C8).
PASS_THEN_LAST_SQUARE = ("f5f6c4f4g7f7e7d3g4b5e6g6b4c3c2g8h7f8g5d6a6a4c5b2e3h4e8a5a2a1h8d7a3f3c7c6b6b7a7h6c1b8"
                         "d2b1f2d8e2g1h3g2h5b3f1a8h1h2g3d1e1")


def test_a_hint_to_pass_carries_the_reply(capsys):
    script = ["nboard 2", "set depth 6", f"set game {Board(PASS_THEN_LAST_SQUARE).ggf()}", "hint 1"]
    NBoardAdapter(make_engine).run(script, print)
    searches = [line for line in capsys.readouterr().out.splitlines() if line.startswith("search ")]
    assert searches == ["search PAC8 -2.00 0 100%"]


def replay(board: Board, variation: str) -> None:
    """Play a variation of a search line on `board` (an illegal move raises)."""
    for start in range(0, len(variation), 2):
        board.push(Move.from_name(variation[start:start + 2]))


@pytest.mark.parametrize("game, depth, count", [
    (MIDGAME, 8, 3),
    (BEFORE_BLACK_MUST_PASS, 1, 8),  # a midgame search of 13 empty squares: H8 leaves Black a pass
    (BLACK_MUST_PASS, 1, 1),         # the move is the pass
])
def test_a_hint_shows_each_iteration_before_its_answer(capsys, game, depth, count):
    board = Board(game)
    script = ["nboard 2", f"set depth {depth}", f"set game {board.ggf()}", f"hint {count}"]
    NBoardAdapter(make_engine).run(script, print)
    out, _ = capsys.readouterr()
    lines = out.splitlines()
    assert re.fullmatch(r"status \d+ plies: midgame search", lines[1])
    assert lines[-1] == "status Brakka is waiting"
    searches = [line.split() for line in lines if line.startswith("search ")]
    thinking, answer = searches[:-count], searches[-count:]
    depths = [int(fields[4]) for fields in thinking]
    assert len(set(depths)) >= 2 and depths == sorted(depths), lines
    assert {int(fields[4]) for fields in answer} == {max(depths)}, lines
    assert len({fields[1][:2] for fields in answer}) == count  # the best moves, each once
    for fields in searches:
        replay(board.copy(), fields[1])
    if board.must_pass() or game == BEFORE_BLACK_MUST_PASS:
        assert any("PA" in fields[1] for fields in searches), lines


@pytest.mark.parametrize("game, depth, command, best, played", [
    (MIDGAME, 8, "go", rf"search [A-H][1-8]{PV} -?\d+\.\d\d 0 8", rf"=== [A-H][1-8]/-?\d+\.\d\d/{TIME}"),
    (MIDGAME, 8, "hint 2", rf"search [A-H][1-8]{PV} -?\d+\.\d\d 0 8", None),
    (BLACK_MUST_PASS, 6, "go", rf"search PA{PV} -46\.00 0 100%", rf"=== PA/-46\.00/{TIME}"),  # solved exactly
    (BLACK_MUST_PASS, 6, "hint 1", rf"search PA{PV} -46\.00 0 100%", None),
])
def test_go_and_hint_think_then_count_their_nodes(capsys, game, depth, command, best, played):
    # Each iteration's search lines come with its node count; the answer gives again every move shown,
    # each at its final depth, for the GUI keeps a move at the depth it was last given.
    script = ["nboard 2", f"set depth {depth}", f"set game {Board(game).ggf()}", command]
    NBoardAdapter(make_engine).run(script, print)
    lines = capsys.readouterr().out.splitlines()
    check_lines(lines, ["set myname Brakka", r"status \d+ (plies|empties): .*", Many(PROGRESS), NODESTATS,
                        best, Many(best.replace(r"search PA", r"search [A-H][1-8]")), *([played] if played else []),
                        "status Brakka is waiting"])
    last_count = max(number for number, line in enumerate(lines) if line.startswith("nodestats"))
    thinking = [line.split() for line in lines[:last_count] if line.startswith("search")]
    answer = [line.split() for line in lines[last_count:] if line.startswith("search")]
    assert {fields[1][:2] for fields in thinking} <= {fields[1][:2] for fields in answer}, lines
    assert len(answer) >= (2 if command == "hint 2" else 1)
    if game == MIDGAME:
        depths = [int(fields[4]) for fields in thinking]
        assert len(set(depths)) >= 2 and depths == sorted(depths), lines
        nodes = [int(line.split()[1]) for line in lines if line.startswith("nodestats")]
        assert len(nodes) >= 2 and nodes == sorted(nodes), lines  # one per iteration, then the whole search


@pytest.mark.parametrize("engine, number, played, depth, move, low, high", [
    (make_engine, 1, "", 5, "G8", 18, 18),       # 14 empty squares, solved exactly in its time: G8 wins by 18
    (HastyEngine, 40, "", 11, "[A-H][1-8]", 2, 64),  # the exact solve cut short: a win, by 2 discs or more
    (HastyEngine, 30, "", 11, "[A-H][1-8]", 0, 0),   # a draw
    (HastyEngine, 40, "A2", 10, "[A-H][1-8]", -64, -2),  # a loss
])
def test_a_win_draw_loss_go_answers_a_disc_score(capsys, engine, number, played, depth, move, low, high):
    board = Board.from_ggf(ffo_ggf(number))
    if played:
        board.push(played)
    NBoardAdapter(engine).run(["nboard 2", f"set depth {depth}", f"set game {board.ggf()}", "go"], print)
    lines = capsys.readouterr().out.splitlines()
    check_lines(lines, [
        "set myname Brakka",
        rf"status {board.empty_count()} empties: win/draw/loss, then exact",
        Many(PROGRESS),
        rf"search [A-H][1-8]{PV} -?[01]\.00 0 100%W",  # the verdict, shown while the exact solve runs
        Many(NODESTATS),
        rf"search {move}{PV} -?\d+\.00 0 100%W?",    # the move played, shown: proven, exactly if time allowed
        Many(rf"search [A-H][1-8]{PV} -?\d+\.\d\d 0 (\d+|100%W?)"),
        rf"=== {move}/-?\d+\.\d\d/{TIME}",
        "status Brakka is waiting",
    ])
    verdict = float(next(line for line in lines if line.endswith("100%W")).split()[2])
    value = float(lines[-2].split("/")[1])
    assert low <= value <= high and (value > 0) - (value < 0) == verdict, lines


def test_pong_gives_back_the_number_alone():
    pongs = {
        "ping 1\x1b[2J": "pong 1",
        "ping 22": "pong 22",
        "ping 3 and more": "pong 3",
        "ping \x1b]0;title\x07": "pong",
        "ping": "pong",
    }
    session = Session()
    session.send("nboard 2", *pongs)
    session.expect("set myname Brakka", *(re.escape(pong) for pong in pongs.values()), passing=READY)
    session.send("quit")
    session.thread.join(GUARD)
    assert not session.thread.is_alive()


def test_analyze_values_each_position_newest_first():
    # Black must pass at the end: passes count as moves, and that position is solved exactly (-46 for Black).
    board = Board(BLACK_MUST_PASS)
    session = Session()
    session.send("nboard 2", "set depth 6", f"set game {board.ggf()}", "ping 1", "analyze")
    session.expect("set myname Brakka", "pong 1", f"status {board.ply() + 1} positions: game analysis",
                   r"analysis 48 -46\.00", *(rf"analysis {made} -?\d+\.\d\d" for made in range(47, -1, -1)),
                   NODESTATS, "status Brakka is waiting", passing=READY)
    # Like a go, an analysis that takes minutes is abandoned by ping.
    session.send("set depth 60", f"set game {ffo_ggf(57)}", "analyze")
    session.expect("status 1 positions: game analysis", passing=READY)
    session.send("ping 2")
    session.expect("status Brakka is waiting", "pong 2")
    session.send("quit")
    session.thread.join(GUARD)
    assert not session.thread.is_alive() and not drain(session.outbox)


@pytest.mark.parametrize("game, depth, status, depths", [
    # Five seconds left to Black: a tenth and a second kept back, the rest shared among the moves before the
    # last twelve empty squares, never fewer than three; solves only as far as that share reaches (about 21
    # empty squares a second, one more each time it doubles).  What the clock cuts short is an estimate.
    (Board(MIDGAME).ggf(), 60, r"60 plies: selective search, 0\.2 s", r"\d+(?:@95%)?"),
    (ffo_ggf(57), 60, r"60 plies: selective search, 0\.4 s", r"\d+(?:@95%)?"),  # minutes of exact solving: not tried
    (ffo_ggf(41), 60, r"22 empties: win/draw/loss, then exact, 0\.7 s", r"\d+|100%W?"),
    (ffo_ggf(1), 60, r"14 empties: exact solve, 1\.2 s", "100%"),    # a fraction of a second: solved
])
def test_go_searches_within_its_share_of_the_clock(capsys, game, depth, status, depths):
    game = game.replace("TY[8]", "TI[0:05]TY[8]")
    NBoardAdapter(make_engine).run(["nboard 2", f"set depth {depth}", f"set game {game}", "go"], print)
    lines = [line for line in capsys.readouterr().out.splitlines() if line != READY]
    check_lines(lines, ["set myname Brakka", f"status {status}", Many(rf"{PROGRESS}|.* 100%W"), NODESTATS,
                        rf"search [A-H][1-8]{PV} -?\d+\.\d\d 0 (?:{depths})", Many(rf"{THINKING}|.* 100%W?"),
                        rf"=== [A-H][1-8]/-?\d+\.\d\d/{TIME}", "status Brakka is waiting"])


@pytest.mark.parametrize("text, left", [
    ("(;GM[Othello]TI[15:00]BO[8 {start} *]B[F5//2.5]W[D6/1.00/0:03.5]B[C3/0.5/1];)", {BLACK: 896.5, WHITE: 896.5}),
    ("(;GM[Othello]TI[1:00:00//05:00]TW[10]BO[8 {start} *];)", {BLACK: 3600.0, WHITE: 10.0}),
    ("(;GM[Othello]BO[8 {start} *]B[F5];)", {}),                    # no clock
    ("(;GM[Othello]TI[0:00]BO[8 {start} *];)", {}),                 # no time: no clock
])
def test_the_clock_of_a_game(text, left):
    start = "-" * 27 + "O*------*O" + "-" * 27
    assert game_clock(text.format(start=start)) == left
    assert time_budget(60.0, 50) == pytest.approx((60.0 * 0.9 - 1) / 19)
    assert time_budget(60.0, 14) == pytest.approx((60.0 * 0.9 - 1) / 3)
    assert time_budget(0.5, 30) == pytest.approx(0.05)


@pytest.mark.parametrize("engine, number, played, depth, depths", [
    (make_engine, 1, "G8", 3, "100%"),  # lost: the exact solve after the verdict ranks the losing moves
    (HastyEngine, 1, "G8", 3, "100%W"),  # the exact solve cut short: every move named gets a verdict
])
def test_a_win_draw_loss_hint_gives_results_of_one_kind(capsys, engine, number, played, depth, depths):
    board = Board.from_ggf(ffo_ggf(number))
    board.push(played)
    NBoardAdapter(engine).run(["nboard 2", f"set depth {depth}", f"set game {board.ggf()}", "hint 4"], print)
    lines = capsys.readouterr().out.splitlines()
    last_count = max(number for number, line in enumerate(lines) if line.startswith("nodestats"))
    answer = [line.split() for line in lines[last_count + 1:-1]]
    assert lines[-1] == "status Brakka is waiting" and len(answer) >= 4, lines
    assert {fields[4] for fields in answer} == {depths}, lines
    values = [float(fields[2]) for fields in answer]
    assert values == sorted(values, reverse=True) and all(value < 0 for value in values), lines
    shown = {line.split()[1][:2] for line in lines[:last_count] if line.startswith("search")}
    assert shown <= {fields[1][:2] for fields in answer}, lines


def test_the_gui_is_told_when_the_engine_is_ready_and_why_a_game_is_refused():
    session = Session()
    session.send("nboard 2")
    session.expect("set myname Brakka", READY)  # else the GUI shows "loading" until the first search
    session.send("set depth 6", f"set game {ffo_ggf(1)}", "set game (;GM[Othello]PB[someone];)",
                 "set game (;GM[Othello]BO[8 ---- *];)", "hint 1")
    # The game that was set is kept: FFO #1, where G8 wins by 18.
    session.expect(r"status Brakka: set game refused, game kept: GGF: no BO\[\.\.\.\] board",
                   r"status Brakka: set game refused, game kept: GGF board has 4 squares, not 64",
                   "status 14 empties: exact solve", rf"search G8{PV} 18\.00 0 100%",
                   "status Brakka is waiting", passing=PROGRESS)
    session.send("quit")
    session.thread.join(GUARD)
    assert not session.thread.is_alive()


# ---------------------------------------------------------------------- the adapter as a process

ADAPTER_SCRIPT = ("import sys; from brakka.cli import main; from test_frontend_nboard import {factory}; "
                  "sys.exit(main(['nboard'], engines={factory}))")
GONE_WITHIN = 10.0  # far more than the death signal needs, far less than the search it ends

needs_proc = pytest.mark.skipif(not os.path.isdir("/proc/self/task"), reason="processes are found in /proc")


def python_env() -> dict[str, str]:
    """This environment, with this interpreter's path (for brakka and this module)."""
    return dict(os.environ, PYTHONPATH=os.pathsep.join(p for p in sys.path if p))


def process_state(pid: int) -> str | None:
    """The state letter of a process, None when there is none by that number."""
    try:
        return pathlib.Path(f"/proc/{pid}/stat").read_text().rpartition(")")[2].split()[0]
    except (OSError, IndexError):
        return None


def is_running(pid: int) -> bool:
    return process_state(pid) not in (None, "Z", "X")  # a zombie is dead, only not yet reaped


def is_gone_within(pid: int, seconds: float) -> bool:
    deadline = time.monotonic() + seconds
    while is_running(pid):
        if time.monotonic() > deadline:
            return False
        time.sleep(0.1)
    return True


def engine_processes(parent: int) -> list[int]:
    """The engine processes (multiprocessing's spawned children) started by `parent`."""
    found = []
    for entry in pathlib.Path("/proc").iterdir():
        try:
            fields = (entry / "stat").read_text().rpartition(")")[2].split()
            if int(fields[1]) == parent and b"spawn_main" in (entry / "cmdline").read_bytes():
                found.append(int(entry.name))
        except (OSError, ValueError, IndexError):
            continue
    return found


def kill_if_running(pid: int) -> None:
    if is_running(pid):
        try:
            os.kill(pid, signal.SIGKILL)
        except ProcessLookupError:
            pass


def make_noisy_engine(library: bool = False) -> Engine:
    """The engine of `make_engine`, in a process that writes to its standard output and error."""
    print("noise on standard output", flush=True)
    print("noise on standard error", file=sys.stderr, flush=True)
    os.write(2, b"noise on descriptor 2\n")
    return make_engine(library)


class AdapterProcess:
    """``brakka nboard`` over `factory` (of this module), in a process of its own; with `merged`, its standard
    error comes on its standard output, as NBoard reads them."""

    def __init__(self, factory: str = "make_engine", merged: bool = False) -> None:
        self.process = subprocess.Popen([sys.executable, "-c", ADAPTER_SCRIPT.format(factory=factory)],
                                        env=python_env(), stdin=subprocess.PIPE, stdout=subprocess.PIPE,
                                        stderr=subprocess.STDOUT if merged else None, text=True)
        self.outbox: queue.Queue = queue.Queue()
        self.engines: set[int] = set()
        threading.Thread(target=self._read, daemon=True).start()

    def _read(self) -> None:
        for line in self.process.stdout:
            self.outbox.put(line.rstrip("\n"))

    def send(self, *lines: str) -> None:
        for line in lines:
            self.process.stdin.write(line + "\n")
        self.process.stdin.flush()

    def expect(self, *patterns: str, within: float = GUARD, passing: str | None = None) -> None:
        check_lines(receive(self.outbox, len(patterns), within, passing), list(patterns))

    def engine(self) -> int:
        (pid,) = engine_processes(self.process.pid)
        self.engines.add(pid)
        return pid

    def close(self) -> None:
        """End the adapter and whatever engine process it left behind."""
        self.process.kill()
        self.process.wait(GUARD)
        for pid in self.engines:
            kill_if_running(pid)


@pytest.fixture
def adapter():
    started = AdapterProcess()
    yield started
    started.close()


def test_only_protocol_lines_reach_the_gui():
    adapter = AdapterProcess("make_noisy_engine", merged=True)
    try:
        adapter.send("nboard 2", "set depth 6", f"set game {ffo_ggf(1)}", "move Z9", "go")
        adapter.expect("set myname Brakka", r"status Brakka: move Z9: .*", "status 14 empties: exact solve",
                       rf"search G8{PV} 18\.00 0 100%", rf"=== G8/18\.00/{TIME}", "status Brakka is waiting",
                       passing=rf"{PROGRESS}|{READY}")
        adapter.send("quit")
        adapter.process.wait(GUARD)
        assert not any("noise" in line for line in drain(adapter.outbox))
    finally:
        adapter.close()


def test_a_pathological_game_does_not_hold_up_ping(adapter):
    # Half a million game openings and no end: a reading quadratic in the line would take an hour.
    adapter.send("nboard 2", "set game " + "(;" * 500_000, "ping 1")
    adapter.expect("set myname Brakka", passing=READY)
    adapter.expect("status Brakka: set game refused, game kept: GGF: no game of the form .*", "pong 1", within=60,
                   passing=READY)


@needs_proc
@pytest.mark.parametrize("signal_number", [signal.SIGKILL, signal.SIGTERM], ids=["SIGKILL", "SIGTERM"])
def test_the_engine_process_ends_with_the_adapter(adapter, signal_number):
    adapter.send("nboard 2", "set depth 60", f"set game {ffo_ggf(1)}", "go")
    adapter.expect("set myname Brakka", "status 14 empties: exact solve",
                   rf"search G8{PV} 18\.00 0 100%", rf"=== G8/18\.00/{TIME}", "status Brakka is waiting",
                   passing=PROGRESS)
    # The engine is up: the next search is under way as soon as it is asked for, for minutes.
    adapter.send(f"set game {ffo_ggf(57)}", "go")
    adapter.expect("status 30 empties: exact solve")
    engine = adapter.engine()
    adapter.process.send_signal(signal_number)
    adapter.process.wait(GUARD)
    assert is_gone_within(engine, GONE_WITHIN)


WATCHED_SCRIPT = """
import os, sys, time
from brakka.nboard import worker
worker._set_death_signal = lambda: False  # as on systems without the kernel's death signal
parent = os.getpid()
armed, arming = os.pipe()
child = os.fork()
if child == 0:
    worker._die_with_parent(parent)
    os.write(arming, b"x")
    time.sleep(GUARD)
    os._exit(0)
os.close(arming)
if os.read(armed, 1) != b"x":
    sys.exit("the child ended while arming")
print(child, flush=True)
time.sleep(GUARD)
""".replace("GUARD", str(GUARD))


@needs_proc
def test_the_engine_process_watches_its_parent_where_the_kernel_cannot():
    parent = subprocess.Popen([sys.executable, "-c", WATCHED_SCRIPT], env=python_env(),
                              stdout=subprocess.PIPE, text=True)
    child = None
    try:
        child = int(parent.stdout.readline())
        assert is_running(child)
        parent.kill()
        parent.wait(GUARD)
        assert is_gone_within(child, GONE_WITHIN)
    finally:
        parent.kill()
        parent.wait(GUARD)
        if child is not None:
            kill_if_running(child)
