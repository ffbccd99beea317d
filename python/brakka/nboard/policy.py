"""What the engine searches for the GUI: the plan for a depth and a position, and running it.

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

When the side to move must pass, the engine searches the position after the
pass; its iterations are reported as the pass and the reply it leads to.
"""

from __future__ import annotations

import time
from collections.abc import Callable
from dataclasses import dataclass

from ..board import Board
from ..engine import Engine, Limit
from ..limits import MAX_DEPTH, MAX_SOLVE_EMPTIES, MIN_DEPTH, EngineError
from ..move import PASS, Move
from ..results import Analysis, Estimate, MoveScore, WinDrawLoss

__all__ = ["Plan", "search_plan", "SearchRequest", "SearchResult", "run_search", "EXACT_MARGIN", "WLD_MARGIN"]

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


@dataclass(frozen=True)
class SearchRequest:
    """One search for the engine: the engine method the plan chose, on `board`."""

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
        report(Analysis((MoveScore(PASS, -best.score, (PASS, *(best.pv or (best.move,)))),), analysis.seconds,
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


def run_search(engine: Engine, request: SearchRequest, report: Callable[[Analysis], None]) -> SearchResult:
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
