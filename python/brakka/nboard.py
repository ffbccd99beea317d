"""The NBoard protocol, version 2: the engine as a player and analyst for the NBoard GUI.

The GUI writes one command a line on our standard input and reads our
answers on standard output.  It expects ``ping`` to be answered with
``pong`` at once, even while a long search runs: that is how it discards the
output of a search it no longer wants.  An analysis can be stopped only by a
signal of its own process, and the search the GUI abandons is of no use to
anyone; so the engine lives in a child process (started with ``spawn``, so
nothing of this process's threads leaks into it) that is simply killed, and
this process keeps the protocol:

- a reader thread turns input lines into events on one queue, and a listener
  thread turns the child's answers into events on the same queue; the main
  loop handles the events one at a time, so all protocol state (the game,
  the depth, the search in progress, the commands waiting for it) belongs to
  the main loop alone;
- while a search runs, commands wait in order behind it, except ``ping`` and
  ``quit``: ``ping`` kills the child (its search is abandoned, and so are
  searches still waiting), applies the waiting commands that change the
  game, and answers ``pong``; ``quit`` kills the child and ends;
- a killed child is replaced at once, so the next search finds an engine
  ready (starting one takes well under a second);
- the child never outlives this process, however this process ends (SIGKILL
  and SIGTERM included): on Linux the kernel kills it when its parent goes
  (``PR_SET_PDEATHSIG``); elsewhere a thread of the child watches for its
  parent (the engine lets the interpreter run while it searches);
- end of input is a polite quit: the commands already received are finished
  first.

While a ``go`` or ``hint`` search runs, what each completed search iteration
found reaches the GUI as it completes, as ``search`` lines: the best N moves
for ``hint N``, the best one for ``go`` (the GUI shows both as the engine's
thinking).  The child sends each iteration's analysis to this process over
the connection its answers take, so only the search in progress writes: a
search abandoned by ``ping`` writes nothing more.  When the side to move must
pass, the engine searches the position after the pass; its iterations are
shown as the pass and the reply it leads to.  Then comes a ``nodestats NODES
SECONDS`` line, the nodes the search took and the engine's time for them
(none when the engine did not count them), and the answer: ``=== MOVE/EVAL/TIME``
for ``go``, the final analysis's search lines for ``hint``.

``go`` is always answered, as the GUI waits for the move.  A child that dies
during a search is replaced and given the search once more.  When that one
dies too, when the engine cannot start, or when the search fails, ``go`` is
answered ``=== MOVE`` with the first legal move in square order (``PA`` for a
pass) and no evaluation, followed by a ``status`` line naming the failure:
NBoard clears the status when a move arrives, so the status must come after
it.  A ``hint`` that fails gets that ``status`` line alone.  Only ``go`` and
``hint`` in a finished game are left unanswered (the GUI sends neither).

Search plan for ``set depth D`` (1..60): solve exactly with up to ``D + 8``
empty squares, for win/draw/loss only with ``D + 9`` or ``D + 10``, otherwise
search to depth D (within the engine's 2..16); the solvers never get more than
32 empty squares.

The evaluation of ``=== MOVE/EVAL/TIME`` is all the GUI learns of a move it
plays, and it reads it as discs: a win/draw/loss verdict of +1 would show as a
one-disc win.  So a ``go`` with D + 9 or D + 10 empty squares solves for
win/draw/loss first (the move is then proven, and the verdict is shown as a
``100%W`` search line), then solves exactly within a time limit of four times
what the verdict took, and at least a second: the verdict's time is what the
depth the GUI set made affordable, and an exact solve takes a few times as
long.  An exact solve that finishes gives the move and its exact score.  One
cut short leaves the verdict's move, with the deepest estimate the searches
made of it, brought within what the verdict proves: a draw is 0, a win at
least +2 (disc differences are even) and at most +64, a loss likewise
negative.  A ``hint`` in that range stays a win/draw/loss solve: its ``100%W``
lines tell the GUI to read only their sign.

Search lines (``search PV EVAL 0 DEPTH``) name the move followed by the
variation the engine expects, as one word with the passes written ``PA``: the
GUI replays it square by square, so a pass left out would hand the rest of the
variation to the wrong side, and a variation that stops being legal is cut
there.  Each move has the depth of its own value: ``100%`` for exact results,
``100%W`` for win/draw/loss ones (the GUI then reads only the sign of the
evaluation).  Evaluations are in discs for the side to move (+1/0/-1 for
win/draw/loss), with two decimals (a value that rounds to zero is ``0.00``,
never ``-0.00``).  ``pong`` gives back the number that starts the ping's
argument and nothing else of the line (no number: a bare ``pong``).
``set contempt`` is accepted and kept, but the engine values a draw as zero
whatever it is; ``learn`` is answered ``learned`` at once, as the engine keeps
no learning.
"""

from __future__ import annotations

import collections
import contextlib
import ctypes
import multiprocessing
import os
import queue
import re
import signal
import sys
import threading
import time
from collections.abc import Callable, Iterable
from dataclasses import dataclass
from typing import Any, TextIO

from .board import Board
from .engine import MAX_DEPTH, MAX_SOLVE_EMPTIES, MIN_DEPTH, Engine, EngineError, Limit
from .formats import PositionError, parse_ggf
from .move import PASS, Move
from .results import Analysis, Estimate, Exact, MoveScore, Score, WinDrawLoss

__all__ = ["NBoardAdapter", "PROTOCOL", "search_plan", "ENGINE_NAME"]

ENGINE_NAME = "Brakka"
DEFAULT_DEPTH = 12
EXACT_MARGIN, WLD_MARGIN = 8, 2
# The exact solve after a go's win/draw/loss solve may take this many times as long, and at least this long.
EXACT_AFTER_WLD_FACTOR, EXACT_AFTER_WLD_FLOOR = 4.0, 1.0
# The empty squares go to the winner, so final disc differences are even: a win is by two discs at least.
SMALLEST_WIN = 2


@dataclass(frozen=True)
class Plan:
    method: str             # Engine method: "solve", "wld" or "analyse"
    depth: int | None       # for "analyse"
    status: str
    exact_after: bool = False  # a "wld" followed by the exact solve, as time allows


def search_plan(board: Board, depth: int, playing: bool = False) -> Plan:
    """What a search at NBoard depth `depth` runs on `board`, for a ``go`` when `playing` (see the module)."""
    empties = board.empty_count()
    exact_from = min(MAX_SOLVE_EMPTIES, depth + EXACT_MARGIN)
    if empties <= exact_from:
        return Plan("solve", None, f"solving exactly ({empties} empty squares)")
    if empties <= min(MAX_SOLVE_EMPTIES, exact_from + WLD_MARGIN):
        if playing:
            return Plan("wld", None, "solving win/draw/loss, then exactly as time allows "
                        f"({empties} empty squares)", exact_after=True)
        return Plan("wld", None, f"solving win/draw/loss ({empties} empty squares)")
    midgame = max(MIN_DEPTH, min(MAX_DEPTH, depth))
    return Plan("analyse", midgame, f"searching to depth {midgame}")


_PING_NUMBER = re.compile(r"[0-9]+")


def _eval_field(value: float) -> str:
    text = f"{value:.2f}"
    return "0.00" if text == "-0.00" else text  # a value that rounds to zero has no sign


def _printable(text: str) -> str:
    """`text` on one line of printable characters, fit for a protocol line."""
    return " ".join("".join(char if char.isprintable() else " " for char in text).split())


def _depth_field(score: Score) -> str:
    if isinstance(score, Exact):
        return "100%"
    if isinstance(score, WinDrawLoss):
        return "100%W"
    assert isinstance(score, Estimate)
    return str(score.depth)


def _pv_field(board: Board, entry: MoveScore) -> str:
    """The move and the variation the engine expects after it, as one word with the passes written ``PA``.

    The engine leaves out the passes after the move, and the GUI replays the
    variation square by square, so a pass it is not told of would give the
    next move to the wrong side.  A variation that stops being legal is cut
    there rather than sent wrong.
    """
    variation = entry.pv if entry.pv[:1] == (entry.move,) else (entry.move,)
    position = board.copy(stack=False)
    words: list[str] = []
    for move in variation:
        if move != PASS and position.must_pass():
            position.push(PASS)
            words.append(str(PASS))
        if not position.is_legal(move):
            break
        position.push(move)
        words.append(str(move))
    return "".join(words) if words else str(entry.move)


def _search_line(board: Board, entry: MoveScore) -> str:
    return f"search {_pv_field(board, entry)} {_eval_field(entry.score.value)} 0 {_depth_field(entry.score)}"


# ---------------------------------------------------------------------- the engine process


_PR_SET_PDEATHSIG = 1  # from <linux/prctl.h>


def _set_death_signal() -> bool:
    """Ask Linux to SIGKILL this process when its parent goes; False where that cannot be asked."""
    if not sys.platform.startswith("linux"):
        return False
    try:
        prctl = ctypes.CDLL(None, use_errno=True).prctl
    except (OSError, AttributeError):
        return False
    # prctl reads its arguments as unsigned longs: pass them at that width.
    return prctl(ctypes.c_int(_PR_SET_PDEATHSIG), ctypes.c_ulong(signal.SIGKILL),
                 ctypes.c_ulong(0), ctypes.c_ulong(0), ctypes.c_ulong(0)) == 0


def _watch_parent(parent: int) -> None:
    while os.getppid() == parent:
        time.sleep(0.5)
    os._exit(1)


def _die_with_parent(parent: int) -> None:
    """End this process when `parent` ends, however it ends (SIGKILL included).

    A search left running uses every core and the engine's tables for as
    long as it lasts, with nobody to read its answer.  The kernel's death
    signal reaches the child even in the middle of a search; the watching
    thread of other systems polls, and needs an engine module that lets the
    interpreter run during searches, so it is the fallback only.
    """
    armed = _set_death_signal()
    if os.getppid() != parent:  # the parent died before the signal was armed
        os._exit(1)
    if not armed:
        threading.Thread(target=_watch_parent, args=(parent,), name="parent-watch", daemon=True).start()


@dataclass(frozen=True)
class SearchRequest:
    """One search for the child: the engine method the plan chose, on `board`."""

    method: str             # "solve", "wld" or "analyse"
    board: Board
    depth: int | None       # for "analyse"
    complete: bool          # every legal move valued (hint), or the best one found quickly (go)
    exact_after: bool = False  # after "wld", the exact solve as time allows


@dataclass(frozen=True)
class SearchResult:
    analysis: Analysis
    value: float        # the evaluation of the best move for ``===``, in discs
    nodes: int | None   # searched by the whole request; None where the engine did not count
    seconds: float      # the engine's time for the whole request


def _from_root(board: Board, report: Callable[[Analysis], None]) -> Callable[[Analysis], None]:
    """`report` for the iterations of a search of `board`, which the engine makes of the position after a pass
    when the side to move must pass: seen from `board`, they are the pass and the reply it leads to."""
    if not board.must_pass():
        return report

    def relay(analysis: Analysis) -> None:
        if analysis.best.move == PASS:  # already seen from the root
            report(analysis)
            return
        best = analysis.best
        report(Analysis((MoveScore(PASS, -best.score, (PASS, *best.pv)),), analysis.seconds,
                        nodes=analysis.nodes))

    return relay


def _disc_margin(outcome: int, estimate: Estimate | None) -> float:
    """A disc score for a proven win, draw or loss: the deepest estimate of the move, within what is proven.

    The GUI reads the evaluation of ``===`` as discs, whatever produced it: a
    win answered +1 would show as a one-disc win, and +64 as a wipe-out.
    """
    if outcome == 0:
        return 0.0
    low, high = (SMALLEST_WIN, 64) if outcome > 0 else (-64, -SMALLEST_WIN)
    if estimate is None:
        return float(low if outcome > 0 else high)
    return float(min(high, max(low, estimate.discs)))


def _solve_to_play(engine: Engine, board: Board, report: Callable[[Analysis], None]) -> SearchResult:
    """The win/draw/loss solve, then the exact solve as time allows: a move to play with a disc score.

    The win/draw/loss verdict comes first, so a move is proven whatever the
    exact solve manages; that one's time follows from the verdict's, as the
    depth the GUI set made the verdict affordable.  An exact solve cut short
    leaves the verdict's move, valued by `_disc_margin`.
    """
    start = time.perf_counter()
    estimates: dict[Move, Estimate] = {}

    def note(analysis: Analysis) -> None:
        for entry in analysis.moves:
            known = estimates.get(entry.move)
            if isinstance(entry.score, Estimate) and (known is None or entry.score.depth >= known.depth):
                estimates[entry.move] = entry.score

    def shown(analysis: Analysis) -> None:
        note(analysis)
        report(analysis)

    verdict = engine.wld(board, progress=_from_root(board, shown))
    report(verdict)  # the GUI shows the proven result while the exact solve runs
    nodes = [verdict.nodes]
    limit = Limit(time=max(EXACT_AFTER_WLD_FLOOR, EXACT_AFTER_WLD_FACTOR * verdict.seconds))
    try:
        # Its iterations are estimates, which would follow a proof on the GUI's screen.
        exact: Analysis | None = engine.solve(board, limit=limit, progress=_from_root(board, note))
    except EngineError:
        exact = None  # stopped before its first iteration ended, or an engine without limits
    if exact is not None:
        nodes.append(exact.nodes)
        if not exact.cut_short:
            return SearchResult(exact, exact.score.value, _total(nodes), time.perf_counter() - start)
        note(exact)
    best = verdict.best
    assert isinstance(best.score, WinDrawLoss)
    return SearchResult(verdict, _disc_margin(best.score.outcome, estimates.get(best.move)), _total(nodes),
                        time.perf_counter() - start)


def _total(counts: list[int | None]) -> int | None:
    known = [count for count in counts if count is not None]
    return sum(known) if known else None


def _search(engine: Engine, request: SearchRequest, report: Callable[[Analysis], None]) -> SearchResult:
    """Run `request`, giving `report` what each completed search iteration found."""
    board, progress = request.board, _from_root(request.board, report)
    if request.method == "wld" and request.exact_after:
        return _solve_to_play(engine, board, report)
    if request.method == "solve":
        analysis = engine.solve(board, complete=request.complete, progress=progress)
    elif request.method == "wld":
        analysis = engine.wld(board, progress=progress)
    else:
        assert request.depth is not None
        analysis = engine.analyse(board, request.depth, complete=request.complete, progress=progress)
    return SearchResult(analysis, analysis.score.value, analysis.nodes, analysis.seconds)


def _serve_engine(connection: Any, factory: Callable[[], Engine], parent: int) -> None:
    """Child process: start an engine, then answer (job, request) pairs until told to stop.

    Each search iteration's analysis goes to the parent as it completes, so
    that the GUI sees the engine think; the parent drops those of a search it
    abandoned.
    """
    _die_with_parent(parent)
    sys.stdout = sys.stderr  # standard output is the protocol's channel, which only the parent writes
    try:
        engine = factory()
    except Exception as error:  # reported to the parent, which decides what to say
        connection.send(("failed", str(error)))
        return
    connection.send(("ready", engine.version))
    with engine:
        while True:
            try:
                request = connection.recv()
            except (EOFError, OSError):
                return
            if request is None:
                return
            job, search = request

            def report(analysis: Analysis, job: int = job) -> None:
                connection.send(("iteration", job, analysis))

            try:
                connection.send(("done", job, _search(engine, search, report)))
            except Exception as error:
                connection.send(("error", job, str(error)))


class EngineProcess:
    """The engine in a child process, one request at a time; `cancel` kills it and starts another.

    Messages from the child arrive on `events` as ("engine", generation,
    message); "exit" messages say a child is gone.  A generation number
    tells the messages of a killed child from those of its replacement.
    """

    def __init__(self, factory: Callable[[], Engine], events: queue.Queue[tuple[Any, ...]]) -> None:
        self._factory = factory
        self._events = events
        self._context = multiprocessing.get_context("spawn")
        self._process: Any = None
        self._connection: Any = None
        self.generation = 0
        self.ready = False  # the current child has started its engine

    def start(self) -> None:
        self.generation += 1
        self.ready = False
        parent, child = self._context.Pipe()
        # The death signal of the child follows the thread that starts it: that is
        # always the protocol's main loop, which outlives its children.
        self._process = self._context.Process(target=_serve_engine,
                                              args=(child, self._factory, os.getpid()),
                                              name="brakka-engine", daemon=True)
        self._process.start()
        child.close()
        self._connection = parent
        threading.Thread(target=self._listen, args=(parent, self.generation), daemon=True).start()

    def _listen(self, connection: Any, generation: int) -> None:
        # Only this thread closes the connection, once the child is gone: closed under a
        # reading thread, its descriptor could be reused by the next child's pipe, and
        # that thread would go on to read (and lose) the next child's messages.
        with connection:
            while True:
                try:
                    message = connection.recv()
                except (EOFError, OSError):
                    self._events.put(("engine", generation, ("exit",)))
                    return
                self._events.put(("engine", generation, message))

    def submit(self, job: int, request: SearchRequest) -> None:
        # A child that has just died cannot take the request; its "exit" event ends the job.
        with contextlib.suppress(OSError):
            self._connection.send((job, request))

    def _stop(self) -> None:
        if self._process is not None:
            self._process.kill()
            # Its end of the pipe closed with it: its listener reads the end and stops.
            self._process.join()
            self._process = None

    def cancel(self) -> None:
        """Abandon whatever the child is doing: kill it and start a fresh one."""
        self._stop()
        self.start()

    def close(self) -> None:
        self._stop()


# ---------------------------------------------------------------------- the protocol


@dataclass(frozen=True)
class ProtocolCommand:
    name: str
    arguments: str
    help: str
    handler: Callable[[NBoardAdapter, str], None]
    searches: bool = False   # needs the engine: waits its turn, abandoned by ping
    immediate: bool = False  # handled at once, even during a search


@dataclass
class _Job:
    ident: int
    command: str
    count: int
    started: float
    request: SearchRequest  # sent again after a crash
    retried: bool = False


class NBoardAdapter:
    """Speaks NBoard v2 over lines of text; `engine_factory` makes the engine in the child process.

    The factory is sent to the child, so it must be picklable (a class, a
    module-level function or a functools.partial of one).
    """

    def __init__(self, engine_factory: Callable[[], Engine] = Engine, name: str = ENGINE_NAME) -> None:
        self.engine_factory = engine_factory
        self.name = name
        self.board = Board()
        self.depth = DEFAULT_DEPTH
        self.contempt = 0
        self._write: Callable[[str], None] = print
        self._engine: EngineProcess | None = None
        self._engine_failure: str | None = None
        self._job: _Job | None = None
        self._jobs = 0
        self._waiting: collections.deque[str] = collections.deque()
        self._done = False

    # ------------------------------------------------------------------ running

    def serve(self, stream_in: TextIO, stream_out: TextIO) -> None:
        """Run on text streams (standard input and output for a GUI)."""
        def write(line: str) -> None:
            stream_out.write(line + "\n")
            stream_out.flush()

        self.run(stream_in, write)

    def run(self, lines: Iterable[str], write: Callable[[str], None]) -> None:
        """Handle the command lines until ``quit`` or the end of `lines`."""
        events: queue.Queue[tuple[Any, ...]] = queue.Queue()
        self._write = write
        self._done = False

        def read() -> None:
            try:
                for line in lines:
                    events.put(("line", line.rstrip("\r\n")))
            finally:
                events.put(("eof",))

        threading.Thread(target=read, name="nboard-input", daemon=True).start()
        self._engine = EngineProcess(self.engine_factory, events)
        self._engine.start()
        finishing = False
        try:
            while not self._done:
                event = events.get()
                if event[0] == "line":
                    self._receive(event[1])
                elif event[0] == "eof":
                    finishing = True
                elif event[1] == self._engine.generation:
                    self._engine_message(event[2])
                if finishing and self._job is None and not self._waiting:
                    self._done = True
        finally:
            self._engine.close()
            self._engine = None

    def _receive(self, line: str) -> None:
        command = PROTOCOL_BY_NAME.get(line.split(" ", 1)[0])
        if command is None:
            return  # the protocol asks engines to ignore what they do not know
        if self._job is not None and not command.immediate:
            self._waiting.append(line)
        else:
            self._execute(line)

    def _execute(self, line: str) -> None:
        name, _, rest = line.partition(" ")
        PROTOCOL_BY_NAME[name].handler(self, rest.strip())

    def _resume(self) -> None:
        """Run waiting commands in order until one starts a search."""
        while self._waiting and self._job is None:
            self._execute(self._waiting.popleft())

    # ------------------------------------------------------------------ engine answers

    def _engine_message(self, message: tuple[Any, ...]) -> None:
        assert self._engine is not None
        kind = message[0]
        if kind == "ready":
            self._engine.ready = True
            return
        if kind == "exit" and not self._engine.ready and self._engine_failure is None:
            kind, message = "failed", ("failed", "the engine process ended while starting")
        if kind == "failed":
            self._engine_failure = message[1]
            self._report(f"engine unavailable: {message[1]}")
            self._finish_job(failure=f"engine unavailable: {message[1]}")
            return
        if kind == "exit":
            # A child that dies after starting (a crash) is replaced, and its
            # search sent once more; one that cannot start is not retried.
            if self._engine_failure is not None:
                self._finish_job()
                return
            self._report("engine process stopped; restarting it")
            self._engine.start()
            job = self._job
            if job is not None and not job.retried:
                job.retried = True
                self._engine.submit(job.ident, job.request)
                return
            self._finish_job(failure="the engine process stopped during the search")
            return
        job = self._job
        if job is None or message[1] != job.ident:
            return
        if kind == "error":
            self._finish_job(failure=f"search failed: {message[2]}")
            return
        if kind == "iteration":
            self._think(job, message[2])
            return
        self._answer(job, message[2])
        self._finish_job()

    def _think(self, job: _Job, analysis: Analysis) -> None:
        """What an iteration found: the GUI shows it as the engine's thinking, during go as during hint."""
        for entry in analysis.moves[:job.count]:
            self._write(_search_line(job.request.board, entry))

    def _answer(self, job: _Job, result: SearchResult) -> None:
        seconds = time.monotonic() - job.started
        analysis = result.analysis
        if result.nodes is not None:  # an answer that searched nothing leaves the GUI's count as it was
            self._write(f"nodestats {result.nodes} {result.seconds:.2f}")
        if job.command == "go":
            best = analysis.best
            self._write(f"=== {best.move}/{_eval_field(result.value)}/{seconds:.1f}")
        else:
            for entry in analysis.moves[:job.count]:
                self._write(_search_line(job.request.board, entry))

    def _finish_job(self, failure: str | None = None) -> None:
        """End the search in progress, if any (answered, or failed for `failure`); run waiting commands."""
        job, self._job = self._job, None
        if job is not None:
            if failure is None:
                self._write(f"status {self.name} is waiting")
            else:
                self._fail(job.command, failure)
        self._resume()

    def _fail(self, command: str, failure: str) -> None:
        """Answer a search the engine could not run: after ``go`` the GUI waits for a move, come what may."""
        self._report(f"{command}: {failure}")
        status = f"status {self.name}: {_printable(failure)}"
        if command == "go":
            move = self.board.legal_moves[0]
            # NBoard clears the status when the move arrives: the failure must come after it.
            self._write(f"=== {move}")
            status += f"; played {move} without a search"
        self._write(status)

    def _report(self, message: str) -> None:
        print(f"{self.name}: {message}", file=sys.stderr, flush=True)

    # ------------------------------------------------------------------ commands

    def _start_search(self, command: str, count: int) -> None:
        if self.board.is_game_over():
            self._report(f"{command}: the game is over")
            return
        if self._engine_failure is not None:
            self._fail(command, f"engine unavailable: {self._engine_failure}")
            return
        plan = search_plan(self.board, self.depth, playing=command == "go")
        request = SearchRequest(plan.method, self.board.copy(stack=False), plan.depth, command == "hint",
                                plan.exact_after)
        self._jobs += 1
        self._job = _Job(self._jobs, command, count, time.monotonic(), request)
        self._write(f"status {self.name} is {plan.status}")
        assert self._engine is not None
        self._engine.submit(self._jobs, request)

    def _nboard(self, rest: str) -> None:
        if rest != "2":
            self._report(f"speaks NBoard protocol version 2, not {rest!r}")
        self._write(f"set myname {self.name}")

    def _set(self, rest: str) -> None:
        what, _, value = rest.partition(" ")
        value = value.strip()
        if what == "depth":
            try:
                depth = int(value)
            except ValueError:
                depth = 0
            if not 1 <= depth <= 60:
                self._report(f"set depth: {value!r} is not a depth 1..60")
                return
            self.depth = depth
        elif what == "game":
            try:
                self.board = parse_ggf(value)
            except PositionError as error:
                self._report(f"set game: {error}")
        elif what == "contempt":
            try:
                self.contempt = int(value)
            except ValueError:
                self._report(f"set contempt: {value!r} is not a number")

    def _move(self, rest: str) -> None:
        name = rest.split("/", 1)[0].strip()
        try:
            self.board.push(Move.from_name(name))
        except ValueError as error:
            self._report(f"move {rest}: {error}")

    def _hint(self, rest: str) -> None:
        try:
            count = max(1, int(rest))
        except ValueError:
            count = 1
        self._start_search("hint", count)

    def _go(self, rest: str) -> None:
        self._start_search("go", 1)

    def _ping(self, rest: str) -> None:
        if self._job is not None:
            assert self._engine is not None
            self._engine.cancel()
            self._job = None
            self._write(f"status {self.name} is waiting")
        while self._waiting:
            line = self._waiting.popleft()
            if not PROTOCOL_BY_NAME[line.split(" ", 1)[0]].searches:
                self._execute(line)
        # The GUI's pings carry a number; nothing else of the line goes back to it.
        number = _PING_NUMBER.match(rest)
        self._write(f"pong {number.group()}" if number else "pong")

    def _learn(self, rest: str) -> None:
        self._write("learned")

    def _quit(self, rest: str) -> None:
        self._done = True


PROTOCOL: tuple[ProtocolCommand, ...] = (
    ProtocolCommand("nboard", "VERSION", "start the protocol (version 2); answered 'set myname NAME'",
                    NBoardAdapter._nboard),
    ProtocolCommand("set", "depth N | game GGF | contempt N",
                    "the search depth 1..60, the game to work on (GGF), the contempt in centidiscs",
                    NBoardAdapter._set),
    ProtocolCommand("move", "MOVE[/EVAL[/TIME]]", "play a move on the game (PA passes)", NBoardAdapter._move),
    ProtocolCommand("hint", "N", "'search MOVE EVAL 0 DEPTH' lines for the N best moves",
                    NBoardAdapter._hint, searches=True),
    ProtocolCommand("go", "", "the engine's move: '=== MOVE/EVAL/TIME'", NBoardAdapter._go, searches=True),
    ProtocolCommand("ping", "N", "abandon any search, then answer 'pong N'", NBoardAdapter._ping,
                    immediate=True),
    ProtocolCommand("learn", "", "answered 'learned'", NBoardAdapter._learn),
    ProtocolCommand("quit", "", "stop at once", NBoardAdapter._quit, immediate=True),
)
PROTOCOL_BY_NAME = {command.name: command for command in PROTOCOL}
