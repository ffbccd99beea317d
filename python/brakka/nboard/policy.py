"""What the engine searches for the GUI: the plan for a depth and a position, and running it.

Search plan for ``set depth D`` (1..60): solve exactly with up to ``D + 8``
empty squares, for win/draw/loss only with ``D + 9`` or ``D + 10``, otherwise
search to depth D: full width within the engine's 2..16, selectively (at the
default confidence, reported as ``24@95%``) above 16; the solvers never get
more than 32 empty squares.  The status the GUI shows for it starts with its numbers,
as the GUI cuts the line short.

A ``go`` plays on a clock when the game has one: its search gets a share of
the time left to the side to move (`brakka.timing.time_budget`), exact and win/draw/loss
solves included, and it solves only as far as that share likely reaches
(`brakka.timing.exact_reach`) where the depth asks for an earlier solve.  A
search the limit stops answers with the last iteration it completed, a solve
with what it proved and a midgame search of half its time (`Limit`); one
stopped before its first iteration ended falls back on a shallow search,
which takes milliseconds.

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
negative.

A ``hint`` in that range follows its win/draw/loss solve with a complete
exact solve in the same time allowance, so that losing moves are ranked too.
When that one is cut short, every move the answer names (the N best and any
the GUI was shown on the way) gets a win/draw/loss verdict of its own: the
GUI keeps a move shown at a shallower depth beside the others until it is
given again, so the final answer gives every move it was shown, each with a
result of the same kind.

``analyze`` values each position of the game, newest first (the later
positions are the cheap, exact ones, and their values fill the tables the
earlier ones search), with the plan of a ``go`` at the GUI's depth.

When the side to move must pass, the engine searches the position after the
pass; its iterations are reported as the pass and the reply it leads to.

With the opening library on, a ``go`` in a book position plays the book move
(`Engine.book_move`) without a search; the result names it (`SearchResult.book`),
and the GUI is told it was a book move.  A ``hint`` in a book position gives the
book's moves first (`Engine.book`, at once, before any search), then searches as
anywhere else: the book covers only the moves the games played, and the user
asking for a hint wants the others valued too.
"""

from __future__ import annotations

import math
import time
from collections.abc import Callable
from dataclasses import dataclass
from typing import Any

from ..board import Board
from ..book import BookMove
from ..engine import Engine, Limit
from ..limits import MAX_DEPTH, MAX_SELECTIVE_DEPTH, MAX_SOLVE_EMPTIES, MIN_DEPTH, EngineError
from ..move import BLACK, PASS, Move
from ..results import Analysis, Estimate, Exact, MoveScore, Score, WinDrawLoss
from ..timing import CLOCK_SHORTEST, combined_value, solved_from, time_budget

__all__ = ["Plan", "search_plan", "time_budget", "SearchRequest", "SearchResult", "run_search", "EXACT_MARGIN",
           "WLD_MARGIN"]

EXACT_MARGIN, WLD_MARGIN = 8, 2
# The exact solve after a win/draw/loss solve may take this many times as long, and at least this long.
EXACT_AFTER_WLD_FACTOR, EXACT_AFTER_WLD_FLOOR = 4.0, 1.0


@dataclass(frozen=True)
class Plan:
    method: str             # Engine method: "solve", "wld" or "analyse"
    depth: int | None       # for "analyse"
    status: str
    exact_after: bool = False  # a "wld" followed by the exact solve, as time allows
    selective: bool = False    # an "analyse" above the full-width depths


def search_plan(board: Board, depth: int, playing: bool = False, seconds: float | None = None) -> Plan:
    """What a search at NBoard depth `depth` runs on `board`, for a ``go`` when `playing` (see the module);
    `seconds` is the time limit of a ``go`` on a clock, named in the status."""
    empties = board.empty_count()
    clock = f", {seconds:.1f} s" if seconds is not None else ""
    exact_from = solved_from(min(MAX_SOLVE_EMPTIES, depth + EXACT_MARGIN), seconds)
    if empties <= exact_from:
        return Plan("solve", None, f"{empties} empties: exact solve{clock}")
    if empties <= min(MAX_SOLVE_EMPTIES, exact_from + WLD_MARGIN):
        return Plan("wld", None, f"{empties} empties: win/draw/loss, then exact{clock}", exact_after=True)
    if depth > MAX_DEPTH:
        midgame = min(MAX_SELECTIVE_DEPTH, depth)
        return Plan("analyse", midgame, f"{midgame} plies: selective search{clock}", selective=True)
    midgame = max(MIN_DEPTH, depth)
    return Plan("analyse", midgame, f"{midgame} plies: midgame search{clock}")


@dataclass(frozen=True)
class SearchRequest:
    """One search for the engine: the engine method the plan chose, on `board`.

    The method "game" values each of `positions` (the number of moves made
    before it, the position), with the plan of a ``go`` at the GUI's depth.
    """

    method: str             # "solve", "wld", "analyse" or "game"
    board: Board
    depth: int | None       # for "analyse", and the GUI's depth for "game"
    complete: bool          # every legal move valued (hint), or the best one found quickly (go)
    exact_after: bool = False  # after "wld", the exact solve as time allows
    count: int = 1          # the moves the GUI is shown of each iteration
    seconds: float | None = None  # the time limit of a go on a clock
    positions: tuple[tuple[int, Board], ...] = ()
    selective: bool = False  # "analyse" by a selective search


@dataclass(frozen=True)
class SearchResult:
    analysis: Analysis  # every move the GUI was shown during the search is among its moves
    value: float        # the evaluation of the best move for ``===``, in discs
    nodes: int | None   # searched by the whole request; None where the engine did not count
    seconds: float      # the engine's time for the whole request
    book: BookMove | None = None  # the book move played instead of a search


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
        report(Analysis((MoveScore(PASS, -best.score, (PASS, *(best.pv or (best.move,)))),), analysis.seconds,
                        nodes=analysis.nodes))

    return relay


class _Shown:
    """What the GUI was shown of a search: the first `count` moves of each iteration, with their latest values."""

    def __init__(self, count: int, report: Callable[[Analysis], None]) -> None:
        self._count, self._report = count, report
        self.latest: dict[Move, MoveScore] = {}  # every move scored on the way, shown or not
        self.estimates: dict[Move, Estimate] = {}  # the deepest estimate of each
        self.moves: list[Move] = []

    def note(self, analysis: Analysis) -> None:
        for entry in analysis.moves:
            known = self.latest.get(entry.move)
            if known is None or not _deeper(known, entry):
                self.latest[entry.move] = entry
            estimate = self.estimates.get(entry.move)
            if isinstance(entry.score, Estimate) and (estimate is None or entry.score.depth >= estimate.depth):
                self.estimates[entry.move] = entry.score

    def report(self, analysis: Analysis) -> None:
        self.note(analysis)
        for entry in analysis.moves[:self._count]:
            if entry.move not in self.moves:
                self.moves.append(entry.move)
        self._report(analysis)

    def completed(self, analysis: Analysis) -> Analysis:
        """`analysis` with every shown move it lacks, at the latest value found for it."""
        named = {entry.move for entry in analysis.moves}
        missing = tuple(self.latest[move] for move in self.moves if move not in named)
        if not missing:
            return analysis
        return Analysis(analysis.moves + missing, analysis.seconds, analysis.complete, analysis.nodes,
                        analysis.cut_short)


def _deeper(known: MoveScore, entry: MoveScore) -> bool:
    """Whether `known` is a better value than `entry`: a proof beats an estimate, a deeper estimate a shallower."""
    if not isinstance(known.score, Estimate):
        return isinstance(entry.score, Estimate)
    return isinstance(entry.score, Estimate) and entry.score.depth < known.score.depth


def _disc_margin(outcome: int, estimate: Estimate | None) -> float:
    """A disc score for a proven win, draw or loss: the deepest estimate of the move, within what is proven
    (`brakka.timing.combined_value`).

    The GUI reads the evaluation of ``===`` as discs, whatever produced it: a
    win answered +1 would show as a one-disc win, and +64 as a wipe-out.
    """
    return combined_value(WinDrawLoss(outcome), estimate)


def _options(limit: Limit | None) -> dict[str, Any]:
    # Engines without limits (stand-ins) are called as before when there is no clock.
    return {"limit": limit} if limit is not None else {}


def _selective(selective: bool) -> dict[str, Any]:
    # Likewise, full-width searches are asked for as before.
    return {"selective": True} if selective else {}


def _solve_to_play(engine: Engine, board: Board, shown: _Shown, deadline: float | None) -> SearchResult:
    """The win/draw/loss solve, then the exact solve as time allows: a move to play with a disc score.

    The win/draw/loss verdict comes first, so a move is proven whatever the
    exact solve manages; that one's time follows from the verdict's, as the
    depth the GUI set made the verdict affordable.  An exact solve cut short
    leaves the verdict's move, valued by `_disc_margin`.
    """
    start = time.perf_counter()
    verdict = _deepest_first(engine.wld(board, progress=_from_root(board, shown.report),
                                        **_options(_left(deadline))))
    shown.report(verdict)  # the GUI shows the proven result while the exact solve runs
    nodes = [verdict.nodes]
    allowance = max(EXACT_AFTER_WLD_FLOOR, EXACT_AFTER_WLD_FACTOR * verdict.seconds)
    if deadline is not None:
        allowance = min(allowance, deadline - time.perf_counter())
    exact: Analysis | None = None
    if not verdict.cut_short and allowance > 0:
        try:
            # Its iterations are estimates, which would follow a proof on the GUI's screen.
            # The verdict's solve searched the position already: a second midgame search would only take time
            # from the exact solve, whose cut answer is not played.
            exact = engine.solve(board, limit=Limit(time=allowance), progress=_from_root(board, shown.note),
                                 search_first=False)
        except EngineError:
            exact = None  # stopped before its first iteration ended, or an engine without limits
    if exact is not None:
        nodes.append(exact.nodes)
        if not exact.cut_short:
            return SearchResult(exact, exact.score.value, _total(nodes), time.perf_counter() - start)
        shown.note(exact)
    best = verdict.best
    value = best.score.value  # a verdict cut short by the clock is an estimate
    if isinstance(best.score, WinDrawLoss):
        value = _disc_margin(best.score.outcome, shown.estimates.get(best.move))
    return SearchResult(verdict, value, _total(nodes), time.perf_counter() - start)


def _solve_to_hint(engine: Engine, board: Board, count: int, shown: _Shown) -> SearchResult:
    """The win/draw/loss solve, then the complete exact solve as time allows: N moves with results of one kind.

    Cut short, the exact solve leaves verdicts: those the first solve gave,
    and for each other move the answer names, a win/draw/loss solve of the
    position after it.
    """
    start = time.perf_counter()
    verdict = engine.wld(board, progress=_from_root(board, shown.report))
    shown.report(verdict)
    nodes = [verdict.nodes]
    allowance = max(EXACT_AFTER_WLD_FLOOR, EXACT_AFTER_WLD_FACTOR * verdict.seconds)
    try:
        exact: Analysis | None = engine.solve(board, complete=True, limit=Limit(time=allowance),
                                              progress=_from_root(board, shown.note), search_first=False)
    except EngineError:
        exact = None
    if exact is not None:
        nodes.append(exact.nodes)
        if not exact.cut_short:
            return SearchResult(exact, exact.score.value, _total(nodes), time.perf_counter() - start)
        shown.note(exact)
    if board.must_pass():
        return SearchResult(verdict, verdict.score.value, _total(nodes), time.perf_counter() - start)
    proven = {entry.move: entry for entry in verdict.moves}
    # The others in the order of their latest estimates, then in square order.
    others = sorted((move for move in board.legal_moves if move not in proven),
                    key=lambda move: -_estimate_value(shown, move))
    ranked = [*proven, *others]
    wanted = [*ranked[:count], *(move for move in shown.moves if move not in ranked[:count])]
    entries = []
    for move in wanted:
        if move not in proven:
            after = board.copy(stack=False)
            after.push(move)
            if after.is_game_over():
                score = after.final_score() * (1 if board.turn is BLACK else -1)
                proven[move] = MoveScore(move, WinDrawLoss((score > 0) - (score < 0)), (move,))
            else:
                reply = engine.wld(after)
                nodes.append(reply.nodes)
                proven[move] = MoveScore(move, -reply.best.score, (move, *(reply.best.pv or (reply.best.move,))))
        entries.append(proven[move])
    entries.sort(key=lambda entry: (-entry.score.value, -_estimate_value(shown, entry.move)))
    analysis = Analysis(tuple(entries), time.perf_counter() - start, False, _total(nodes))
    return SearchResult(analysis, analysis.score.value, _total(nodes), analysis.seconds)


def _estimate_value(shown: _Shown, move: Move) -> float:
    known = shown.estimates.get(move)
    return known.discs if known is not None else -math.inf


def _deepest_first(analysis: Analysis) -> Analysis:
    """An analysis a limit cut short, its deepest values first: a solve cut short answers with the estimates
    of its presearch, whose shallow values may come before deeper and better-founded ones."""
    if not analysis.cut_short:
        return analysis
    def depth(entry: MoveScore) -> int:
        return entry.score.depth if isinstance(entry.score, Estimate) else MAX_SOLVE_EMPTIES + 1
    moves = tuple(sorted(analysis.moves, key=lambda entry: (-depth(entry), -entry.score.value)))
    return Analysis(moves, analysis.seconds, analysis.complete, analysis.nodes, analysis.cut_short)


def _total(counts: list[int | None]) -> int | None:
    known = [count for count in counts if count is not None]
    return sum(known) if known else None


def _left(deadline: float | None) -> Limit | None:
    """The time limit to `deadline` (a time.perf_counter() instant), None without one; once it has passed,
    the shortest limit, which the first iteration outlasts (see `Limit`)."""
    if deadline is None:
        return None
    return Limit(time=max(CLOCK_SHORTEST, deadline - time.perf_counter()))


def run_search(engine: Engine, request: SearchRequest, report: Callable[[Analysis], None],
               position_value: Callable[[int, float], None] | None = None,
               book: Callable[[list[BookMove]], None] | None = None) -> SearchResult:
    """Run `request`, giving `report` what each completed search iteration found (and `position_value`
    the value of each position of a game analysis, and `book` the book's moves of a hint's position
    before its search, when it has any)."""
    if request.method == "game":
        return _analyse_game(engine, request, position_value or (lambda moves, value: None))
    if not request.complete:
        booked = _from_book(engine, request.board)
        if booked is not None:
            return booked
    elif book is not None:
        moves = _book_moves(engine, request.board)
        if moves:
            book(moves)
    shown = _Shown(request.count, report)
    deadline = None if request.seconds is None else time.perf_counter() + request.seconds
    try:
        result = _search(engine, request, shown, deadline)
    except EngineError:
        if deadline is None:
            raise
        # The clock stopped the search before its first iteration ended: a shallow search takes milliseconds.
        analysis = engine.analyse(request.board, MIN_DEPTH, complete=False)
        shown.note(analysis)
        result = SearchResult(analysis, analysis.score.value, analysis.nodes, analysis.seconds)
    return SearchResult(shown.completed(result.analysis), result.value, result.nodes, result.seconds)


def _book_moves(engine: Engine, board: Board) -> list[BookMove]:
    """The book's moves of `board` (`Engine.book`); none without a library, or for an engine without a book."""
    if getattr(engine, "library", None) is None:
        return []
    moves: list[BookMove] = engine.book(board)
    return moves


def _from_book(engine: Engine, board: Board) -> SearchResult | None:
    """The book move of a ``go``, or None (no library, outside the book, or an engine without a book)."""
    book_move = getattr(engine, "book_move", None)
    chosen: BookMove | None = book_move(board) if book_move is not None else None
    if chosen is None:
        return None
    score: Score = Exact(chosen.score) if chosen.exact else Estimate(float(chosen.score), 0)
    analysis = Analysis((MoveScore(chosen.move, score, (chosen.move,)),), 0.0, False)
    return SearchResult(analysis, float(chosen.score), None, 0.0, book=chosen)


def _search(engine: Engine, request: SearchRequest, shown: _Shown, deadline: float | None) -> SearchResult:
    board, progress = request.board, _from_root(request.board, shown.report)
    if request.method == "wld" and request.exact_after:
        if request.complete:
            return _solve_to_hint(engine, board, request.count, shown)
        return _solve_to_play(engine, board, shown, deadline)
    limit = _left(deadline)
    if request.method == "solve":
        analysis = engine.solve(board, complete=request.complete, progress=progress, **_options(limit))
    elif request.method == "wld":
        analysis = engine.wld(board, progress=progress, **_options(limit))
    else:
        assert request.depth is not None
        analysis = engine.analyse(board, request.depth, complete=request.complete, progress=progress,
                                  **_options(limit), **_selective(request.selective))
    analysis = _deepest_first(analysis)
    return SearchResult(analysis, analysis.score.value, analysis.nodes, analysis.seconds)


def _analyse_game(engine: Engine, request: SearchRequest, position_value: Callable[[int, float], None]
                  ) -> SearchResult:
    """The value of each position of `request.positions`, in their order, for the GUI's curve."""
    assert request.depth is not None
    start = time.perf_counter()
    nodes: list[int | None] = []
    last: SearchResult | None = None
    for moves_made, board in request.positions:
        plan = search_plan(board, request.depth, playing=True)
        step = SearchRequest(plan.method, board, plan.depth, False, plan.exact_after, selective=plan.selective)
        last = _search(engine, step, _Shown(0, lambda analysis: None), None)
        nodes.append(last.nodes)
        position_value(moves_made, last.value)
    assert last is not None
    return SearchResult(last.analysis, last.value, _total(nodes), time.perf_counter() - start)
