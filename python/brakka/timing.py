"""How answers under a time or node limit spend it: a solve's midgame search first, the answer of a solve
the limit cuts short, and the game clock's share for one move.

A solve under a limit (`Engine.solve` or `Engine.wld` with a `Limit`) first searches the position as a
midgame analysis would, for at most `MIDGAME_SHARE` of the limit and to `midgame_depth`, then solves in
what is left.  A solve that finishes answers alone.  One the limit cuts short answers with `merge_cut`:
each move keeps what the solver proved of it (an `Exact` score, or a `WinDrawLoss` verdict) and every
other move its deepest estimate, the midgame search's or the solver's presearch's; the best move is the
best of that combined view, where an estimate takes a proven score's place only from one disc above it
(`EXACT_EDGE`).  So the answer is never built from less than a midgame search of its share of
the time, rather than on the solve's presearch alone, whose quick and narrow first iterations can rank the
best move low or drop it.

The game clock (`move_budget`) shares the time left to a side among the moves it still has to think
about: those before the last `CLOCK_FREE_EMPTIES` empty squares, which the solvers settle in next to no
time, and never fewer than `CLOCK_MIN_MOVES`; a share and a second are kept back for what the limits do
not cover (starting a search, the pipes of a GUI), and no move gets more than is left.  A move on a clock
solves only as far as its share likely reaches (`exact_reach`).
"""

from __future__ import annotations

import math
from collections.abc import Iterable

from .limits import DEFAULT_DEPTH, MIN_DEPTH
from .move import Move
from .results import Analysis, Estimate, Exact, MoveScore, Score, WinDrawLoss

__all__ = ["MIDGAME_SHARE", "midgame_depth", "merge_cut", "combined_value", "move_budget", "exact_reach",
           "CLOCK_FREE_EMPTIES", "CLOCK_MIN_MOVES", "CLOCK_KEPT_SHARE", "CLOCK_KEPT_SECONDS", "CLOCK_SHORTEST",
           "SMALLEST_WIN", "solved_from", "time_budget"]

# The share of a solve's limit its midgame search may take: the solve needs the rest to prove anything,
# and the midgame search its share to be worth more than the presearch a solve runs anyway.
MIDGAME_SHARE = 0.5
# The midgame search of a solve stops this many plies short of the empty squares (the solve of a small
# position costs no more than a search close to its end), and at the depth of an analysis by default.
MIDGAME_SHORT_OF_END = 10
# The empty squares go to the winner, so final disc differences are even: a win is by two discs at least.
SMALLEST_WIN = 2
# Final scores are even, so a move beats one proven to score x only by scoring x + 2 or more: an estimate
# must lie past the middle, x + 1, to make that the likelier case.  A proven score ranks as x + EXACT_EDGE.
EXACT_EDGE = SMALLEST_WIN / 2

# A move on a clock is solved only as far as its time likely reaches: a solve cut short answers with a midgame
# search of half the time, worse than a search of all of it.  An exact solve of this many empty squares takes
# about a second on the processors the engine asks for, and each square more about doubles it.
SOLVE_EMPTIES_IN_A_SECOND = 21

CLOCK_FREE_EMPTIES, CLOCK_MIN_MOVES = 12, 3
CLOCK_KEPT_SHARE, CLOCK_KEPT_SECONDS, CLOCK_SHORTEST = 0.1, 1.0, 0.05


def midgame_depth(empties: int) -> int:
    """The depth of the midgame search a solve of `empties` empty squares runs before it under a limit."""
    return max(MIN_DEPTH, min(DEFAULT_DEPTH, empties - MIDGAME_SHORT_OF_END))


def combined_value(score: Score, estimate: Estimate | None) -> float:
    """The discs a move is worth in the combined view of a cut solve: an exact score or an estimate as it is,
    a verdict as the move's estimate brought within what the verdict proves (a draw 0, a win +2..+64, a loss
    -64..-2; without an estimate, the verdict's smallest margin)."""
    if not isinstance(score, WinDrawLoss):
        return float(score.value)
    if score.outcome == 0:
        return 0.0
    low, high = (SMALLEST_WIN, 64) if score.outcome > 0 else (-64, -SMALLEST_WIN)
    if estimate is None:
        return float(low if score.outcome > 0 else high)
    return float(min(high, max(low, estimate.discs)))


def _proof_rank(score: Score) -> int:
    """Among moves worth the same discs, a proof before an estimate, an exact score before a verdict."""
    return 0 if isinstance(score, Exact) else 1 if isinstance(score, WinDrawLoss) else 2


def merge_cut(analyses: Iterable[Analysis | None], seconds: float, nodes: int | None) -> Analysis:
    """The answer of a solve cut short, from the analyses of its request (the midgame search, the cut solve;
    None for one that answered nothing): what was proven of each move, else its deepest estimate (the
    earlier analysis's at equal depths), best first by `combined_value`; marked `cut_short`."""
    proven: dict[Move, MoveScore] = {}
    deepest: dict[Move, tuple[MoveScore, Estimate]] = {}
    order: list[Move] = []
    for analysis in analyses:
        if analysis is None:
            continue
        for entry in analysis.moves:
            if entry.move not in order:
                order.append(entry.move)
            if isinstance(entry.score, Estimate):
                known = deepest.get(entry.move)
                if known is None or entry.score.depth > known[1].depth:
                    deepest[entry.move] = entry, entry.score
            else:
                proven[entry.move] = entry
    if not order:
        raise ValueError("a cut solve with no move to answer")
    entries = [proven[move] if move in proven else deepest[move][0] for move in order]

    def key(entry: MoveScore) -> tuple[float, int]:
        estimate = deepest.get(entry.move)
        value = combined_value(entry.score, estimate[1] if estimate is not None else None)
        if isinstance(entry.score, Exact):
            value += EXACT_EDGE
        return -value, _proof_rank(entry.score)

    entries.sort(key=key)  # stable: earlier analyses' order among equals
    return Analysis(tuple(entries), seconds, False, nodes=nodes, cut_short=True)


def exact_reach(seconds: float) -> int:
    """The most empty squares whose exact solve `seconds` likely affords (a move on a clock is solved from
    there on, win/draw/loss first two squares before, when its level asks for no later solve)."""
    return SOLVE_EMPTIES_IN_A_SECOND + math.floor(math.log2(max(seconds, 2.0 ** -10)))


def solved_from(exact_from: int, seconds: float | None) -> int:
    """The empty squares a move solves exactly from: `exact_from` as asked, and on a clock (`seconds` a move)
    only as far as its time likely reaches (`exact_reach`)."""
    return exact_from if seconds is None else min(exact_from, exact_reach(seconds))


def time_budget(remaining: float, empties: int) -> float:
    """The time limit of a move on a clock: its share (`move_budget`), and at least the shortest limit a
    search takes, even with no time left."""
    return max(CLOCK_SHORTEST, move_budget(remaining, empties))


def move_budget(remaining: float, empties: int) -> float:
    """The seconds a move may take with `remaining` seconds left to its side and `empties` empty squares:
    what is left after the share and the seconds kept back, over the moves still to think about, at least
    `CLOCK_SHORTEST` and never more than `remaining` (0 when none is left)."""
    if not remaining > 0:
        return 0.0
    moves_left = max(CLOCK_MIN_MOVES, math.ceil((empties - CLOCK_FREE_EMPTIES) / 2))
    usable = remaining * (1 - CLOCK_KEPT_SHARE) - CLOCK_KEPT_SECONDS
    return min(remaining, max(CLOCK_SHORTEST, usable / moves_left))

