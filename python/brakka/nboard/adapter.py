"""The NBoard session: the protocol's commands, their order, and the engine's answers.

The GUI writes one command a line on our standard input and reads our
answers on standard output.  It expects ``ping`` to be answered with
``pong`` at once, even while a long search runs: that is how it discards the
output of a search it no longer wants.  So the engine runs in a child process
(`worker`) and this session keeps the protocol:

- a reader thread turns input lines into events on one queue, and a listener
  thread turns the child's answers into events on the same queue; the main
  loop handles the events one at a time, so all protocol state (the game,
  the depth, the search in progress, the commands waiting for it) belongs to
  the main loop alone;
- while a search runs, commands wait in order behind it, except ``ping`` and
  ``quit``: ``ping`` kills the child (its search is abandoned, and so are
  searches still waiting), applies the waiting commands that change the
  game, and answers ``pong``; ``quit`` kills the child and ends;
- end of input is a polite quit: the commands already received are finished
  first.

With the opening library on, a ``hint`` in a book position starts with the
book's moves, as ``book`` lines with their games (every square that leads into
the book, the moves that transpose into one position alike), then searches as
anywhere else, for the moves outside the book: its search lines leave out the
book's moves, which keep their book lines (the GUI would replace a move's line
by a later one of the same move).  A book value comes from searches minimaxed
through the lines the games played, and the GUI tells book moves apart; a
search at the GUI's depth is no better founded, and would hide which moves the
book holds.  ``go`` in a book position plays the book's move at once, with
its ``book`` line.

While a ``go`` or ``hint`` search runs, what each completed search iteration
found reaches the GUI as it completes, as ``search`` lines: the best N moves
for ``hint N``, the best one for ``go`` (the GUI shows both as the engine's
thinking), each iteration followed by ``nodestats NODES SECONDS``.  Then
comes a ``nodestats`` line for the whole search (none when the engine did not
count its nodes), and the answer: the final search lines, the best N moves
and every other move shown on the way, each at its final value (the GUI keeps
a move it was shown until it is given again), then for ``go`` the move played,
``=== MOVE/EVAL/TIME``.  A ``go`` on a clock (the game's ``TI``, less the
time its moves took) searches within a share of the time left to its side.

``analyze`` values every position of the game that is not over, newest
first, each answered ``analysis MOVES_MADE EVAL`` (passes count as moves);
the GUI draws them as a curve.  Like ``go`` and ``hint``, ``ping`` abandons it.

Every search starts with a status line that names its numbers first (the GUI
shows its first thirty characters or so): ``26 empties: exact solve``.  The
GUI reads our standard output and error as one stream, so what the session
has to say (a command refused, an engine restarted) goes out as ``status``
lines; a ``set game`` that cannot be read leaves the game as it was.

``go`` is always answered, as the GUI waits for the move.  A child that dies
during a search is replaced and given the search once more; an engine that
could not start (or whose child died while starting) is started again by
each search.  When the replaced child dies too, when the engine cannot
start, or when the search fails, ``go`` is
answered ``=== MOVE`` with the first legal move in square order (``PA`` for a
pass) and no evaluation, followed by a ``status`` line naming the failure:
NBoard clears the status when a move arrives, so the status must come after
it.  A ``hint`` that fails gets that ``status`` line alone.  Only ``go`` and
``hint`` in a finished game are left unanswered (the GUI sends neither).

``set contempt`` is accepted and kept, but the engine values a draw as zero
whatever it is; ``learn`` is answered ``learned`` at once, as the engine keeps
no learning.  Commands the session does not know are ignored, as the protocol
asks.
"""

from __future__ import annotations

import collections
import queue
import threading
import time
from collections.abc import Callable, Iterable
from dataclasses import dataclass, field
from typing import Any, TextIO

from ..board import Board
from ..book import BookMove, kind_name
from ..engine import Engine
from ..formats import PositionError
from ..formats.ggf import read_tags
from ..move import Colour, Move
from ..results import Analysis, MoveScore
from .policy import SearchRequest, SearchResult, search_plan, time_budget
from .protocol import (book_line, command_name, eval_field, game_clock, move_seconds, pong_line, printable, search_line,
                       split_command)
from .worker import EngineProcess

__all__ = ["NBoardAdapter", "ProtocolCommand", "PROTOCOL", "PROTOCOL_BY_NAME", "ENGINE_NAME", "DEFAULT_DEPTH"]

ENGINE_NAME = "Brakka"
DEFAULT_DEPTH = 12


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
    shown: dict[Move, None] = field(default_factory=dict)  # the moves of the search lines sent, in order
    nodes: int | None = None  # the last count sent
    book: str | None = None  # the status of a move played from the book
    in_book: frozenset[Move] = frozenset()  # a hint's moves into the book, shown by book lines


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
        self.clock: dict[Colour, float] = {}  # the seconds left to each side with a clock
        self._write: Callable[[str], None] = print
        self._engine: EngineProcess | None = None
        self._engine_failure: str | None = None
        self._job: _Job | None = None
        self._jobs = 0
        self._waiting: collections.deque[str] = collections.deque()
        self._done = False
        self._announced = False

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
        command = PROTOCOL_BY_NAME.get(command_name(line))
        if command is None:
            return  # the protocol asks engines to ignore what they do not know
        if self._job is not None and not command.immediate:
            self._waiting.append(line)
        else:
            self._execute(line)

    def _execute(self, line: str) -> None:
        name, rest = split_command(line)
        PROTOCOL_BY_NAME[name].handler(self, rest)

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
            if not self._announced and self._jobs == 0:  # until then the GUI shows that it is loading us
                self._write(f"status {self.name} is ready")
            self._announced = True
            return
        if kind == "exit" and not self._engine.ready and self._engine_failure is None:
            kind, message = "failed", ("failed", "the engine process ended while starting")
        if kind == "failed":
            self._engine_failure = message[1]
            if self._job is None:
                self._report(f"engine unavailable: {message[1]}")
            self._finish_job(failure=f"engine unavailable: {message[1]}")
            return
        if kind == "exit":
            # A child that dies after starting (a crash) is replaced, and its
            # search sent once more; one that could not start is started again
            # by the next search (`_start_search`).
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
        if kind == "book":
            self._show_book(job, message[2])
            return
        if kind == "position":
            self._write(f"analysis {message[2]} {eval_field(message[3])}")
            return
        self._answer(job, message[2])
        self._finish_job()

    def _show_book(self, job: _Job, moves: list[BookMove]) -> None:
        """A hint's book moves, before its search: every square that leads into the book (the moves that
        transpose into one position each get its line), best first."""
        board = job.request.board
        for booked in sorted(moves, key=lambda m: (-m.score, -(m.games or 0))):
            for move in booked.all_moves:
                self._write(book_line(board, move, booked.score, booked.games, booked.exact))
        job.in_book = frozenset(move for booked in moves for move in booked.all_moves)

    def _searched(self, job: _Job, analysis: Analysis) -> list[MoveScore]:
        """The moves of `analysis` the search shows: a hint's moves into the book keep the book's line,
        which the GUI would replace by a search line of the same move."""
        return [entry for entry in analysis.moves if entry.move not in job.in_book]

    def _think(self, job: _Job, analysis: Analysis) -> None:
        """What an iteration found: the GUI shows it as the engine's thinking, during go as during hint."""
        for entry in self._searched(job, analysis)[:job.count]:
            self._write(search_line(job.request.board, entry))
            job.shown[entry.move] = None
        self._count_nodes(job, analysis.nodes, analysis.seconds)

    def _count_nodes(self, job: _Job, nodes: int | None, seconds: float) -> None:
        """The GUI's node panel: searched so far (a count it has just been given is not given again)."""
        if nodes is not None and nodes != job.nodes:
            self._write(f"nodestats {nodes} {seconds:.2f}")
            job.nodes = nodes

    def _answer(self, job: _Job, result: SearchResult) -> None:
        seconds = time.monotonic() - job.started
        analysis = result.analysis
        # An answer that searched nothing leaves the GUI's count as it was.
        self._count_nodes(job, result.nodes, result.seconds)
        if job.command == "analyze":
            return
        if result.book is not None:
            booked = result.book
            self._write(book_line(job.request.board, booked.move, booked.score, booked.games, booked.exact))
            games = f"{booked.games:,} games, " if booked.games is not None else ""
            job.book = (f"status {self.name}: book move {booked.move} ({games}"
                        f"score {booked.score:+d} {kind_name(booked.kind)})")
        for number, entry in enumerate(self._searched(job, analysis)):
            if result.book is None and (number < job.count or entry.move in job.shown):
                self._write(search_line(job.request.board, entry))
        if job.command == "go":
            self._write(f"=== {analysis.best.move}/{eval_field(result.value)}/{seconds:.1f}")

    def _finish_job(self, failure: str | None = None) -> None:
        """End the search in progress, if any (answered, or failed for `failure`); run waiting commands."""
        job, self._job = self._job, None
        if job is not None:
            if failure is None:
                # NBoard clears the status when the move arrives: a book move says so after it.
                self._write(job.book or f"status {self.name} is waiting")
            else:
                self._fail(job.command, failure)
        self._resume()

    def _fail(self, command: str, failure: str) -> None:
        """Answer a search the engine could not run: after ``go`` the GUI waits for a move, come what may."""
        status = f"status {self.name}: {printable(failure)}"
        if command == "go":
            move = self.board.legal_moves[0]
            # NBoard clears the status when the move arrives: the failure must come after it.
            self._write(f"=== {move}")
            status += f"; played {move} without a search"
        self._write(status)

    def _report(self, message: str) -> None:
        self._write(f"status {self.name}: {printable(message)}")

    # ------------------------------------------------------------------ commands

    def _start_search(self, command: str, count: int) -> None:
        if self.board.is_game_over():
            self._report(f"{command}: the game is over")
            return
        seconds = None
        if command == "go" and self.board.turn in self.clock:
            seconds = time_budget(self.clock[self.board.turn], self.board.empty_count())
        plan = search_plan(self.board, self.depth, playing=command == "go", seconds=seconds)
        request = SearchRequest(plan.method, self.board.copy(stack=False), plan.depth, command == "hint",
                                plan.exact_after, count, seconds, selective=plan.selective)
        self._submit(command, count, request, plan.status)

    def _submit(self, command: str, count: int, request: SearchRequest, status: str) -> None:
        if self._engine_failure is not None:
            # What kept the engine from starting may have passed (memory, processors, a file):
            # each search tries again, and fails as the start does if it has not.
            self._engine_failure = None
            assert self._engine is not None
            self._engine.cancel()
        self._jobs += 1
        self._job = _Job(self._jobs, command, count, time.monotonic(), request)
        self._write(f"status {status}")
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
                tags = read_tags(value)
                if tags is not None and "BO" not in dict(tags):
                    raise PositionError("GGF: no BO[...] board")  # rather than the start position, unasked
                board = Board.from_ggf(value)
            except PositionError as error:
                self._report(f"set game refused, game kept: {error}")
                return
            self.board, self.clock = board, game_clock(value)
        elif what == "contempt":
            try:
                self.contempt = int(value)
            except ValueError:
                self._report(f"set contempt: {value!r} is not a number")

    def _move(self, rest: str) -> None:
        name = rest.split("/", 1)[0].strip()
        side = self.board.turn
        try:
            self.board.push(Move.from_name(name))
        except ValueError as error:
            self._report(f"move {rest}: {error}")
            return
        if side in self.clock:
            self.clock[side] -= move_seconds(rest)

    def _hint(self, rest: str) -> None:
        try:
            count = max(1, int(rest))
        except ValueError:
            count = 1
        self._start_search("hint", count)

    def _go(self, rest: str) -> None:
        self._start_search("go", 1)

    def _analyze(self, rest: str) -> None:
        position, positions = self.board.root(), []
        for made, move in enumerate([*self.board.move_stack, None]):
            if not position.is_game_over():
                positions.append((made, position.copy(stack=False)))
            if move is not None:
                position.push(move)
        if not positions:
            self._report("analyze: the game is over")
            return
        positions.reverse()  # newest first: the cheap exact values fill the tables the earlier searches use
        request = SearchRequest("game", self.board.copy(stack=False), self.depth, False,
                                positions=tuple(positions))
        self._submit("analyze", 0, request, f"{len(positions)} positions: game analysis")

    def _ping(self, rest: str) -> None:
        if self._job is not None:
            assert self._engine is not None
            self._engine.cancel()
            self._job = None
            self._write(f"status {self.name} is waiting")
        while self._waiting:
            line = self._waiting.popleft()
            if not PROTOCOL_BY_NAME[command_name(line)].searches:
                self._execute(line)
        self._write(pong_line(rest))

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
    ProtocolCommand("analyze", "", "'analysis MOVES_MADE EVAL' for each position of the game, newest first",
                    NBoardAdapter._analyze, searches=True),
    ProtocolCommand("ping", "N", "abandon any search, then answer 'pong N'", NBoardAdapter._ping,
                    immediate=True),
    ProtocolCommand("learn", "", "answered 'learned'", NBoardAdapter._learn),
    ProtocolCommand("quit", "", "stop at once", NBoardAdapter._quit, immediate=True),
)
PROTOCOL_BY_NAME = {command.name: command for command in PROTOCOL}
