"""`Engine`: the native engine as a context manager with typed results.

The engine module keeps one engine per process (search tables, 768 MiB by default,
worker threads, the network) between ``BRAKKA_INIT`` and ``BRAKKA_TERMINER``;
this class owns that span, so a second live `Engine` in the same process is
refused rather than allowed to share or tear down the first one's state.  The
class remembers the running engine only weakly: an `Engine` dropped without
`close` is closed when it is collected, and a new `Engine` closes what a
dropped one left running (even one still waiting in a reference cycle).

The engine reads "brakkamod.dat" and the optional "BRAKKA.bib" only while it
starts.  The files live in the package's data folder (or, in a development
tree, beside the built module); the package's module is given their paths.
The public ``brakkamod`` opens them by bare name in the working directory
instead, so over it the working directory is lent to that folder for the
duration of ``BRAKKA_INIT`` (when the two files live in different places, to a
temporary folder of links to both).  Nothing is ever written to the user's
directory.

Changing the working directory changes it for the whole process: another
thread's relative paths point into the data folder during that window.  It
lasts only as long as ``BRAKKA_INIT`` reads its files (well under a second);
over ``brakkamod``, start the engine before starting threads that use
relative paths, or give them absolute ones.

On top of the module this class handles what it leaves to its caller: a side
to move that must pass (the analysis is of the position after the pass, the
scores negated, the single move being the pass), a finished game (refused),
and a single empty square for the exact solvers (played out here).

The engine module is the package's private ``brakka._engine`` by default: the
public ``brakkamod``'s functions plus one that returns every record of an
analysis with its depth and principal variation, counts nodes and takes time
and node limits (`Limit`).  Analyses release the interpreter while they
search, so other threads run, and stop within a few hundredths of a second
when a signal handler raises (Ctrl-C gives KeyboardInterrupt as usual).
"""

from __future__ import annotations

import contextlib
import gc
import importlib
import importlib.util
import os
import pathlib
import shutil
import tempfile
import math
import time
import weakref
from collections.abc import Callable, Iterator, Sequence
from dataclasses import dataclass
from types import ModuleType
from typing import ClassVar

from .board import Board
from .book import Book, BookMove
from .library import LibraryFormatError, library_problems
from .formats import Game, Position
from .limits import (DEFAULT_CONFIDENCE, DEFAULT_DEPTH, MAX_CONFIDENCE, MAX_DEPTH, MAX_SELECTIVE_DEPTH,
                     MAX_SOLVE_EMPTIES, MIN_CONFIDENCE, MIN_DEPTH, EngineError)
from .move import BLACK, PASS, Move
from .results import Analysis, Estimate, Exact, MoveScore, Score, WinDrawLoss
from .review import GameReview, review_game
from .timing import MIDGAME_SHARE, merge_cut, midgame_depth

__all__ = ["Engine", "EngineError", "Limit", "data_dir", "in_data_dir", "WEIGHTS_NAME", "LIBRARY_NAME",
           "MIN_DEPTH", "MAX_DEPTH", "MAX_SOLVE_EMPTIES"]

WEIGHTS_NAME = "brakkamod.dat"
LIBRARY_NAME = "BRAKKA.bib"
# Called with the analysis of each completed search iteration.
Progress = Callable[[Analysis], None]
DEFAULT_MODULE = "brakka._engine"

# Record kinds of the private module's `analyse`.
_KIND_EXACT, _KIND_WLD, _KIND_MIDGAME = 0, 1, 2
_RECORD_EXACT, _RECORD_WIN, _RECORD_DRAW, _RECORD_LOSS, _RECORD_ESTIMATE = range(5)


@dataclass(frozen=True)
class Limit:
    """Limits of one analysis: `time` in seconds of wall time, `nodes` searched by all threads.

    An analysis that reaches a limit stops at once and answers with what it
    had: the moves of its last completed search iteration, as `Estimate`
    scores of the depth that iteration reached, in an `Analysis` marked
    ``cut_short``; one cut before its first iteration ended raises `EngineError`.
    An exact or win/draw/loss solve under a limit searches the position as an
    analysis would for part of it first, then solves: cut short, it answers
    with what it proved (`Exact` scores, `WinDrawLoss` verdicts) and, for the
    other moves, the deepest `Estimate` of either search, best first by that
    combined view (`brakka.timing`).  The limits are checked every few
    thousand nodes and every few milliseconds, so the shortest analyses end
    their first iterations whatever the limit.

    The engine counts nodes in 64 bits: a node limit is 1..2**64 - 1.  Its
    deadlines reach about four months ahead, so a longer time limit is no
    limit; a time is a finite number of seconds.
    """

    time: float | None = None
    nodes: int | None = None

    def __post_init__(self) -> None:
        if self.time is not None and (isinstance(self.time, bool) or not isinstance(self.time, (int, float))
                                      or not 0 < _as_float(self.time) < math.inf):
            raise ValueError(f"a time limit is a positive, finite number of seconds, not {self.time!r}")
        if self.nodes is not None and (isinstance(self.nodes, bool) or not isinstance(self.nodes, int)
                                       or not 1 <= self.nodes <= _MAX_NODES):
            raise ValueError(f"a node limit is a whole number 1..{_MAX_NODES}, not {self.nodes!r}")


_MAX_NODES = 2 ** 64 - 1  # the engine's node count is an unsigned 64-bit integer


def _as_float(number: float) -> float:
    """`number` as a float; an integer too large for one is infinite."""
    try:
        return float(number)
    except OverflowError:
        return math.inf


def data_dir() -> pathlib.Path:
    """The package's data folder: the shipped "brakkamod.dat" (and any "BRAKKA.bib")."""
    return pathlib.Path(__file__).resolve().parent / "data"


def find_data_folder(module: ModuleType | None = None) -> pathlib.Path | None:
    """The first folder holding "brakkamod.dat": the package's data, else beside the built engine module."""
    candidates = [data_dir()]
    if module is not None:
        origin = getattr(module, "__file__", None)
    else:
        found = importlib.util.find_spec("brakkamod")
        origin = found.origin if found is not None else None
    if origin:
        beside = pathlib.Path(origin).resolve().parent
        candidates += [beside / "brakka" / "data", beside / "data", beside]
    return next((folder for folder in candidates if (folder / WEIGHTS_NAME).is_file()), None)


@contextlib.contextmanager
def in_data_dir(folder: os.PathLike[str] | str | None = None) -> Iterator[None]:
    """Run a block with the working directory lent to a data folder (default: the shipped data).

    For programs that call ``BRAKKA_INIT`` themselves: the engine reads its
    files from the working directory, and only while it initialises.
    """
    previous = os.getcwd()
    os.chdir(folder if folder is not None else find_data_folder() or data_dir())
    try:
        yield
    finally:
        os.chdir(previous)


@contextlib.contextmanager
def _lent_folder(weights: pathlib.Path, library: pathlib.Path | None) -> Iterator[pathlib.Path]:
    """A folder holding the weights (and the library) under the names the engine opens."""
    if weights.name == WEIGHTS_NAME and library in (None, weights.parent / LIBRARY_NAME):
        yield weights.parent
        return
    with tempfile.TemporaryDirectory(prefix="brakka-") as folder:
        lent = pathlib.Path(folder)
        for source, name in ((weights, WEIGHTS_NAME), (library, LIBRARY_NAME)):
            if source is None:
                continue
            try:
                os.symlink(source.resolve(), lent / name)
            except OSError:
                shutil.copyfile(source, lent / name)
        yield lent


def _start(module: ModuleType, weights: pathlib.Path, library: pathlib.Path | None, threads: int | None,
           table_mb: int | None) -> str:
    """Start the engine module from these files, with these sizes (None: the defaults); its version."""
    if hasattr(module, "init"):
        version: str = module.init(weights, library, threads, table_mb)
    else:
        if threads is not None or table_mb is not None:
            raise EngineError("threads and table_mb need the package's engine module (brakka._engine); "
                              "the public one has fixed sizes")
        # The public module reads its files by bare name from the working directory.
        with _lent_folder(weights, library) as lent, in_data_dir(lent):
            version = module.BRAKKA_INIT(library is not None)
    return version


class Engine:
    """The engine, started on construction and stopped by `close` or at the end of a ``with`` block.

    `module` is the engine module to drive (default ``brakka._engine``; the
    public ``brakkamod`` works too, without limits).  `data` is the folder holding "brakkamod.dat" (default:
    the shipped one); `library` loads the opening library: True for the
    "BRAKKA.bib" beside the weights, or the path of a library file.

    `threads` (1..8) searches with that many threads on any machine; by default
    the engine takes one a logical processor, at most 8, and refuses a machine
    with fewer than 4.  With more than one, every root move is searched by at
    least two tasks at once, which share their tables, so a repeated analysis
    may differ a little in moves other than the best; with one thread every
    analysis repeats exactly (same values, same node count; moves of equal value
    come longest-searched first, so their order may change), slower.  `table_mb` (6..12288) sizes the search tables: the most
    slots, a power of two, whose four tables (96 bytes a slot) fit in that many
    MiB (default 768: 2^23 slots).  Smaller tables cost speed on deep searches,
    never correctness.  Both need the package's module; out of range is a
    ValueError.
    """

    # The running engine, weakly (a dropped Engine must be collectable), with the token that
    # lets only that engine stop the module and the module to stop when it was dropped.
    _running: ClassVar[weakref.ref[Engine] | None] = None
    _running_token: ClassVar[object | None] = None
    _running_module: ClassVar[ModuleType | None] = None

    def __init__(self, *, module: ModuleType | str | None = None, data: os.PathLike[str] | str | None = None,
                 library: bool | os.PathLike[str] | str = False, threads: int | None = None,
                 table_mb: int | None = None) -> None:
        self._module: ModuleType | None = None
        # The library file the engine loaded, and its book, read once at the start for `book`.
        self.library: pathlib.Path | None = None
        self._book: Book | None = None
        for name, value in (("threads", threads), ("table_mb", table_mb)):
            if value is not None and (isinstance(value, bool) or not isinstance(value, int)):
                raise TypeError(f"{name} must be a whole number or None, not {type(value).__name__}")
        self._token = object()
        _close_dropped_engine()
        if module is None or isinstance(module, str):
            try:
                module = importlib.import_module(module or DEFAULT_MODULE)
            except ImportError as error:
                raise EngineError(f"the engine module is not available: {error}") from error
        folder = pathlib.Path(data) if data is not None else find_data_folder(module)
        if folder is None or not (folder / WEIGHTS_NAME).is_file():
            where = folder if folder is not None else data_dir()
            raise EngineError(f"{WEIGHTS_NAME} not found in {where}")
        library_file: pathlib.Path | None = None
        if library is True:
            library_file = folder / LIBRARY_NAME
            if not library_file.is_file():
                raise EngineError(f"opening library {LIBRARY_NAME} not found in {folder}")
        elif library is not False:
            library_file = pathlib.Path(library)
            if not library_file.is_file():
                raise EngineError(f"opening library {library_file} not found")
        try:
            self.version: str = _start(module, folder / WEIGHTS_NAME, library_file, threads, table_mb)
        except module.BrakkaError as error:
            module.BRAKKA_TERMINER()  # releases what a failed start left in place
            raise EngineError(str(error.ERREUR)) from None
        self._module = module
        self._pid = os.getpid()
        Engine._running, Engine._running_token, Engine._running_module = weakref.ref(self), self._token, module
        if library_file is not None:
            # The engine checks sizes, counts and scores; a file it takes may still hold keys out of
            # order or out of their canonical orientation, which its lookups would silently miss.
            try:
                self._book = Book.load(library_file)
            except (OSError, LibraryFormatError) as error:
                self.close()
                raise EngineError(f"opening library {library_file}: {error}") from None
            problems = library_problems(self._book.library)
            if problems:
                self.close()
                raise EngineError(f"opening library {library_file} is damaged: {problems[0]}")
        self.library = library_file

    # ------------------------------------------------------------------ lifecycle

    def close(self) -> None:
        """Stop the engine's threads and release its memory; closing twice is harmless."""
        if self._module is not None:
            module, self._module = self._module, None
            if Engine._running_token is self._token:
                Engine._running = Engine._running_token = Engine._running_module = None
                module.BRAKKA_TERMINER()

    @property
    def closed(self) -> bool:
        return self._module is None

    def __enter__(self) -> Engine:
        return self

    def __exit__(self, *exc_info: object) -> None:
        self.close()

    def __del__(self) -> None:
        with contextlib.suppress(Exception):
            self.close()

    def __repr__(self) -> str:
        state = "closed" if self.closed else f"version {self.version}"
        return f"<Engine {state}>"

    def _engine(self) -> ModuleType:
        if self._module is None:
            raise EngineError("the engine is closed")
        if os.getpid() != self._pid:
            # A forked child has the engine's memory but not its threads.
            raise EngineError("this engine belongs to the parent process: close it and start a new Engine here")
        return self._module

    # ------------------------------------------------------------------ analyses

    def solve(self, board: Board | str, *, complete: bool = False, limit: Limit | None = None,
              progress: Progress | None = None, search_first: bool = True) -> Analysis:
        """Exact final disc differences (2 to 32 empty squares, best move first).

        With `complete` every legal move gets its exact score; otherwise the
        best one and those the solver scored on its way.  See `Limit` for `limit`;
        `progress` is called with the `Analysis` of each search iteration of the
        solver's presearch as it completes (estimates).  Without `search_first`
        a solve under a limit runs no midgame search before it, for callers
        that hold one already: cut short, it answers with what it proved and
        its presearch's estimates.
        """
        self._engine()
        board = _as_board(board)
        progress = _through_pass(board, progress)

        def run(position: Board) -> Analysis:
            empties = _empties_for_solving(position, "exact solving")
            if empties == 1:
                return _last_square(position, Exact)
            engine = self._engine()
            if hasattr(engine, "analyse"):
                if limit is not None and search_first:
                    return self._limited_solve(position, _KIND_EXACT, complete, limit, progress)
                return self._records(position, _KIND_EXACT, 0, complete, limit, progress)
            _no_limit(limit, progress)
            start = time.perf_counter()
            pairs = engine.BRAKKA_RESOUDRE(position.to_bytes(), int(position.turn), complete)
            return _analysis(pairs, lambda score: Exact(int(score)), start, complete)

        return _with_pass(board, run)

    def wld(self, board: Board | str, *, limit: Limit | None = None, progress: Progress | None = None) -> Analysis:
        """Win, draw or loss of the moves the solver classified, best first (2 to 32 empty squares)."""
        self._engine()
        board = _as_board(board)
        progress = _through_pass(board, progress)

        def run(position: Board) -> Analysis:
            empties = _empties_for_solving(position, "win/draw/loss solving")
            if empties == 1:
                return _last_square(position, lambda discs: WinDrawLoss((discs > 0) - (discs < 0)))
            engine = self._engine()
            if hasattr(engine, "analyse"):
                if limit is not None:
                    return self._limited_solve(position, _KIND_WLD, False, limit, progress)
                return self._records(position, _KIND_WLD, 0, False, limit, progress)
            _no_limit(limit, progress)
            start = time.perf_counter()
            # The module lists the classified moves in the order the solver met
            # them, not best first; a stable sort keeps that order among equals.
            pairs = engine.BRAKKA_WLD(position.to_bytes(), int(position.turn))
            pairs = sorted(pairs, key=lambda pair: -pair[1])
            return _analysis(pairs, lambda outcome: WinDrawLoss(int(outcome)), start, False)

        return _with_pass(board, run)

    def analyse(self, board: Board | str, depth: int = DEFAULT_DEPTH, *, complete: bool = True,
                limit: Limit | None = None, progress: Progress | None = None,
                selective: bool | float = False) -> Analysis:
        """Midgame search to `depth` (2..16, default 12 as on the command line) plies: estimated
        values, best first.

        With `selective` (True: DEFAULT_CONFIDENCE, or a confidence of 50..99.9 percent) the
        search is selective: a shallow search decides a node when its value lies far enough
        outside the window that the deep one would, with that confidence, lie there too; the
        depth may then go up to 60, and is searched to the number of empty squares at most
        (every line reaches the end of the game there).  Each `Estimate` of a selective search
        carries its confidence (``Estimate.depth_label``: "24@95%").  Selective searches need
        the package's engine module.

        By default every legal move is searched to the depth (the engine's
        schedule never stops below 4, so depths 2 and 3 give depth-4 values;
        each `Estimate` says the depth that produced it).  Without `complete`
        the search drops clearly worse moves between iterations and rejects
        those that cannot come near the best: faster, and the answer holds
        only the moves the final iteration scored.  See `Limit` for `limit`;
        `progress` is called with the `Analysis` of each iteration as it completes
        (its moves best first, with their depths and principal variations, and the
        nodes so far): the search information of GUIs.
        """
        self._engine()
        board = _as_board(board)
        progress = _through_pass(board, progress)
        confidence = _confidence(selective)
        if confidence:
            _check_depth(depth, MAX_SELECTIVE_DEPTH)
        else:
            _check_depth(depth, note=f" (a selective search goes to {MAX_SELECTIVE_DEPTH})")

        def run(position: Board) -> Analysis:
            engine = self._engine()
            if hasattr(engine, "analyse"):
                return self._records(position, _KIND_MIDGAME, depth, complete, limit, progress, confidence)
            if confidence:
                raise EngineError("a selective search needs the package's engine module (brakka._engine), "
                                  "not the public one")
            _no_limit(limit, progress)
            start = time.perf_counter()
            pairs = engine.BRAKKA_EVALUER(position.to_bytes(), int(position.turn), depth, complete)
            return _analysis(pairs, lambda value: Estimate(float(value), depth), start, complete)

        return _with_pass(board, run)

    def _limited_solve(self, position: Board, kind: int, complete: bool, limit: Limit,
                       progress: Progress | None) -> Analysis:
        """A solve under `limit`: a midgame search in a share of it, then the solve in the rest; cut short,
        the two combined (`brakka.timing`).  Progress reports the solve's presearch only where it goes
        deeper than the midgame search did."""
        if not isinstance(limit, Limit):
            raise TypeError(f"limit must be a brakka.Limit, not {type(limit).__name__}")
        if limit.time is None and limit.nodes is None:
            return self._records(position, kind, 0, complete, None, progress)
        start = time.perf_counter()
        share = Limit(time=None if limit.time is None else limit.time * MIDGAME_SHARE,
                      nodes=None if limit.nodes is None else max(1, int(limit.nodes * MIDGAME_SHARE)))
        midgame: Analysis | None
        try:
            midgame = self._records(position, _KIND_MIDGAME, midgame_depth(position.empty_count()), complete,
                                    share, progress)
        except EngineError:
            midgame = None  # the share ended before the first iteration did: the solve has the time
        spent_nodes = (midgame.nodes or 0) if midgame is not None else 0
        left_time = None if limit.time is None else limit.time - (time.perf_counter() - start)
        left_nodes = None if limit.nodes is None else limit.nodes - spent_nodes
        solved: Analysis | None = None
        if (left_time is None or left_time > 0) and (left_nodes is None or left_nodes > 0):
            reached = (midgame.depth or 0) if midgame is not None else 0
            deeper = None if progress is None else _deeper_than(reached, progress)
            try:
                solved = self._records(position, kind, 0, complete, Limit(time=left_time, nodes=left_nodes),
                                       deeper)
            except EngineError:
                if midgame is None:
                    raise
        counted = [a.nodes for a in (midgame, solved) if a is not None and a.nodes is not None]
        nodes, seconds = sum(counted) if counted else None, time.perf_counter() - start
        if solved is not None and not solved.cut_short:
            return Analysis(solved.moves, seconds, solved.complete, nodes=nodes)
        return merge_cut((midgame, solved), seconds, nodes)

    def _records(self, position: Board, kind: int, depth: int, complete: bool, limit: Limit | None,
                 progress: Progress | None = None, confidence: float = 0.0) -> Analysis:
        """One analysis through the private module: every record, with depths, variations and nodes."""
        if limit is not None and not isinstance(limit, Limit):
            raise TypeError(f"limit must be a brakka.Limit, not {type(limit).__name__}")
        seconds = limit.time if limit is not None and limit.time is not None else 0.0
        nodes = limit.nodes if limit is not None and limit.nodes is not None else 0
        start = time.perf_counter()

        def relay(records: list[tuple[int, float, int, int, tuple[int, ...], float]], searched: int,
                  _: int) -> None:
            assert progress is not None
            moves = tuple(MoveScore(Move.from_cell(cell), _score(kind, value, depth, sure),
                                    tuple(Move.from_cell(c) for c in variation))
                          for cell, value, kind, depth, variation, sure in records)
            if moves:
                progress(Analysis(moves, time.perf_counter() - start, False, nodes=searched))

        engine = self._engine()
        try:
            records, searched, _, cut_short, _ = engine.analyse(
                position.to_bytes(), int(position.turn), kind, depth, complete, float(seconds), int(nodes),
                relay if progress is not None else None, confidence or None)
        except engine.BrakkaError as error:
            # What the engine refuses during an analysis (a progress report calling the engine
            # finds it busy) is the engine's failure, as everywhere in this class.
            raise EngineError(str(getattr(error, "ERREUR", error))) from None
        wanted = {_KIND_EXACT: (_RECORD_EXACT,), _KIND_WLD: (_RECORD_WIN, _RECORD_DRAW, _RECORD_LOSS),
                  _KIND_MIDGAME: (_RECORD_ESTIMATE,)}[kind]
        # Cut short, a solve answers with its presearch's estimates.
        usable = [r for r in records if cut_short or r[2] in wanted]
        if kind == _KIND_MIDGAME and not complete and usable:
            # The moves dropped by earlier iterations come last, with shallower values: an
            # answer that says best first holds only what the final iteration scored.
            usable = [r for r in usable if r[3] == usable[0][3]]
        if not usable:
            if cut_short:
                raise EngineError("the limit stopped the analysis before its first search iteration ended")
            raise EngineError("the engine returned no move for a position with legal moves")
        if kind == _KIND_WLD and not cut_short:
            # Listed in the order the solver met them: a stable sort puts wins first.
            usable.sort(key=lambda r: -r[1])
        moves = tuple(MoveScore(Move.from_cell(cell), _score(record_kind, value, record_depth, sure),
                                tuple(Move.from_cell(c) for c in variation))
                      for cell, value, record_kind, record_depth, variation, sure in usable)
        return Analysis(moves, time.perf_counter() - start, complete and not cut_short, nodes=searched,
                        cut_short=cut_short)

    def value(self, board: Board | str, depth: int | None = None) -> Estimate:
        """The value of the position for the side to move.

        Without `depth` the network's static value (an `Estimate` of depth 0);
        with it, one alpha-beta search of that depth (2..16).  A side that
        must pass gets the value of the position after its pass, negated; a
        finished game has no value to estimate (ValueError: its score is
        `Board.final_score`).
        """
        engine = self._engine()
        board = _as_board(board)
        if depth is not None:
            _check_depth(depth)
        if board.is_game_over():
            raise ValueError("the game is over: its score is final_score(), not an estimate")
        if board.must_pass():
            after = board.copy(stack=False)
            after.push(PASS)
            return -self.value(after, depth)
        if depth is None:
            return Estimate(engine.BRAKKA_NEURONE(board.to_bytes(), int(board.turn)), 0)
        return Estimate(engine.BRAKKA_ALPHABETA(board.to_bytes(), int(board.turn), depth), depth)

    def review(self, board: Board | str, *, exact_from: int = 20, depth: int = DEFAULT_DEPTH,
               progress: Callable[..., None] | None = None, limit: Limit | None = None,
               selective: bool | float = False) -> GameReview:
        """Each move of the game on `board` (from its root through its moves) against the best
        one: exact from `exact_from` empty squares on, by a search of `depth` before (selective
        with `selective`, as `analyse` takes it); the loss in discs, and per player the total,
        the mean and the worst moves.  `progress(k, n, move_review)` follows the work (a game at
        depth 12 takes minutes); `limit` bounds each position's analysis.  See `brakka.review`.
        """
        self._engine()
        return review_game(self, _as_board(board), exact_from=exact_from, depth=depth, progress=progress,
                           limit=limit, selective=selective)

    def book(self, board: Board | str) -> list[BookMove]:
        """The position's moves into the opening library the engine loaded, most played first: games,
        the mover's win/draw/loss shares and score (`brakka.book`).  An engine started without a library
        has no book (EngineError)."""
        self._engine()
        if self._book is None:
            raise EngineError("no opening book: start the engine with library=True (or a library file)")
        return self._book.moves(_as_board(board))

    def book_move(self, board: Board | str) -> BookMove | None:
        """The book move to play in the position (`brakka.book.Book.best_move`); None without a library,
        outside the book, or where the book's own score says a move off the book is better."""
        self._engine()
        if self._book is None:
            return None
        return self._book.best_move(_as_board(board))

    def rank_moves(self, board: Board | str) -> list[Move]:
        """The legal moves, most promising first by the engine's quick move classing."""
        engine = self._engine()
        board = _as_board(board)
        if board.must_pass():
            return [PASS]
        return [Move.from_cell(cell) for cell in engine.BRAKKA_CLASSER(board.to_bytes(), int(board.turn))]


# ---------------------------------------------------------------------- helpers


def _close_dropped_engine() -> None:
    """Refuse a second engine while the running one is alive; stop the module a dropped one left."""
    if Engine._running is None:
        return
    if Engine._running() is not None:
        gc.collect()  # the running engine may be garbage held only by a reference cycle
        running = Engine._running() if Engine._running is not None else None
        if running is not None and not running.closed:
            raise EngineError("an engine is already running in this process: close it first "
                              "(the engine's tables and threads are process-wide)")
    if Engine._running_module is not None:
        Engine._running_module.BRAKKA_TERMINER()
    Engine._running = Engine._running_token = Engine._running_module = None


def _as_board(board: Board | str | Position | Game) -> Board:
    """The position of an engine call: a Board, or any text or record of `formats` Board() reads."""
    if isinstance(board, Board):
        return board
    if isinstance(board, (str, Position, Game)):
        return Board(board)
    raise TypeError(f"expected a Board or a position as text, not {type(board).__name__}")


def _score(kind: int, value: float, depth: int, confidence: float = 100.0) -> Score:
    if kind == _RECORD_EXACT:
        return Exact(int(value))
    if kind == _RECORD_ESTIMATE:
        return Estimate(float(value), depth, round(confidence, 1))
    return WinDrawLoss({_RECORD_WIN: 1, _RECORD_DRAW: 0, _RECORD_LOSS: -1}[kind])


def _deeper_than(depth: int, progress: Progress) -> Progress:
    """`progress` for the iterations that go deeper than `depth` plies, and for what is proven."""
    def report(analysis: Analysis) -> None:
        if analysis.depth is None or analysis.depth > depth:
            progress(analysis)
    return report


def _no_limit(limit: Limit | None, progress: Progress | None) -> None:
    if limit is not None or progress is not None:
        raise EngineError("limits and progress need the package's engine module (brakka._engine), "
                          "not the public one")


def _check_depth(depth: int, maximum: int = MAX_DEPTH, note: str = "") -> None:
    if not isinstance(depth, int) or not MIN_DEPTH <= depth <= maximum:
        raise ValueError(f"search depth {depth!r} is outside {MIN_DEPTH}..{maximum}{note}")


def _confidence(selective: bool | float) -> float:
    """The confidence of a search's cuts in percent, 0 for a full-width search."""
    if selective is False or selective is None:
        return 0.0
    if selective is True:
        return DEFAULT_CONFIDENCE
    if not isinstance(selective, (int, float)) or not MIN_CONFIDENCE <= selective <= MAX_CONFIDENCE:
        raise ValueError(f"selective is True, False or a confidence of {MIN_CONFIDENCE:g}..{MAX_CONFIDENCE:g} "
                         f"percent, not {selective!r}")
    return float(selective)


def _empties_for_solving(board: Board, what: str) -> int:
    empties = board.empty_count()
    if empties > MAX_SOLVE_EMPTIES:
        raise ValueError(f"{what} takes at most {MAX_SOLVE_EMPTIES} empty squares; "
                         f"this position has {empties}")
    return empties


def _with_pass(board: Board, run: Callable[[Board], Analysis]) -> Analysis:
    """Run an analysis, answering for a side that must pass by analysing the position after the pass."""
    if board.is_game_over():
        raise ValueError("the game is over: there is no move to analyse")
    if not board.must_pass():
        return run(board)
    after = board.copy(stack=False)
    after.push(PASS)
    reply = run(after)
    return Analysis((MoveScore(PASS, -reply.score, _pass_then(reply.best)),), reply.seconds, True,
                    nodes=reply.nodes, cut_short=reply.cut_short)


def _pass_then(reply: MoveScore) -> tuple[Move, ...]:
    """The variation of a pass: the pass, then the reply's (its move, where the engine gave none)."""
    return (PASS, *(reply.pv or (reply.move,)))


def _through_pass(board: Board, progress: Progress | None) -> Progress | None:
    """The progress of an analysis of `board`: for a side that must pass, the analyses of the
    position after the pass, turned into the pass and its value as `_with_pass` answers."""
    if progress is None or not board.must_pass():
        return progress
    report = progress

    def after_pass(reply: Analysis) -> None:
        report(Analysis((MoveScore(PASS, -reply.score, _pass_then(reply.best)),), reply.seconds, False,
                        nodes=reply.nodes))

    return after_pass


def _last_square(board: Board, kind: Callable[[int], Score]) -> Analysis:
    """One empty square the side to move can fill: the final score is known after it."""
    start = time.perf_counter()
    (move,) = board.legal_moves
    after = board.copy(stack=False)
    after.push(move)
    discs = after.final_score() * (1 if board.turn is BLACK else -1)
    return Analysis((MoveScore(move, kind(discs), (move,)),), time.perf_counter() - start, True)


def _analysis(pairs: Sequence[tuple[int, float]], score: Callable[[float], Score], start: float,
              complete: bool) -> Analysis:
    seconds = time.perf_counter() - start
    if not pairs:
        raise EngineError("the engine returned no move for a position with legal moves")
    return Analysis(tuple(MoveScore(Move.from_cell(cell), score(value)) for cell, value in pairs),
                    seconds, complete)
