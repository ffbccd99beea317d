"""Game review: what every move of a game cost its player, in discs.

Each move is scored against the alternatives the player had.  From
`exact_from` empty squares on, every legal move is solved exactly, so the
loss of a move is the exact number of discs it gave away; before that, every
legal move is searched to the same depth, and the loss is the difference of
the estimates, to the hundredth of a disc (never below 0: a search can rate
the played move a shade above the one it lists first).  All scores are from the mover's point of view.

A forced pass is no choice and costs nothing, so it is not reviewed; moves
keep the number the field gives them, 61 minus the empty squares before the
move (the first move of a game is move 1, whatever passes came before).

`Engine.review` runs it; the ``brakka review`` command prints it.  It drives
any engine that solves and searches as `Engine` does (`Analyser`), so it sits
below the engine.
"""

from __future__ import annotations

from collections.abc import Callable, Sequence
from dataclasses import dataclass
from typing import Any, Protocol

from .board import Board
from .limits import DEFAULT_DEPTH, MAX_DEPTH, MAX_SELECTIVE_DEPTH, MAX_SOLVE_EMPTIES, MIN_DEPTH, EngineError
from .move import BLACK, WHITE, Colour, Move
from .results import Analysis, Estimate, Score

__all__ = ["MoveReview", "PlayerSummary", "GameReview", "Analyser", "review_game", "DEFAULT_DEPTH",
           "DEFAULT_EXACT_FROM", "WORST_COUNT"]

DEFAULT_EXACT_FROM = 20
WORST_COUNT = 3

# Called after each reviewed move with its rank among the moves to review, their count, and the review.
Progress = Callable[[int, int, "MoveReview"], None]


class Analyser(Protocol):
    """What the review asks of the engine: every move of a position solved, or searched to a depth; within a
    limit (`brakka.Limit`) when the review has one."""

    def solve(self, board: Board, *, complete: bool = ..., limit: Any = ...) -> Analysis: ...

    def analyse(self, board: Board, depth: int, *, complete: bool = ..., limit: Any = ...,
                selective: bool | float = ...) -> Analysis: ...


# ---------------------------------------------------------------------- results


@dataclass(frozen=True)
class MoveReview:
    """One move of a game, scored against the mover's alternatives.

    `ply` counts the entries of the board's move stack from its root, passes
    included (1 = the first); `number` is the move's number in the field's
    sense, 61 minus `empties` (the empty squares before the move).  Scores
    are the mover's; `loss` is ``best_score - score`` in discs, an int when
    `exact`, and `depth` is that of the search (None when the move's score is
    a proof: exact, or proven by a solve a limit cut short).  When the
    played move is as good as any, it is also the `best_move`.
    """

    ply: int
    number: int
    colour: Colour
    move: Move
    score: Score
    best_move: Move
    best_score: Score
    loss: float
    exact: bool
    depth: int | None
    empties: int

    def to_json(self, game: str | None = None) -> dict[str, Any]:
        entry: dict[str, Any] = {} if game is None else {"game": game}
        entry.update({"ply": self.ply, "number": self.number, "player": self.colour.name.lower(),
                      "move": str(self.move), "empties": self.empties,
                      "kind": "exact" if self.exact else "estimate"})
        if self.depth is not None:
            entry["depth"] = self.depth
        if isinstance(self.score, Estimate) and self.score.selective:
            entry["confidence"] = self.score.confidence
        entry.update({"score": _json_number(self.score.value), "best": str(self.best_move),
                      "best_score": _json_number(self.best_score.value), "loss": _json_number(self.loss)})
        return entry


@dataclass(frozen=True)
class PlayerSummary:
    """One player's reviewed moves: how many, the discs they lost in all, and the worst of them."""

    colour: Colour
    moves: int
    total_loss: float
    worst: tuple[MoveReview, ...]

    @property
    def mean_loss(self) -> float:
        return self.total_loss / self.moves if self.moves else 0.0

    def to_json(self) -> dict[str, Any]:
        return {"moves": self.moves, "total_loss": _json_number(self.total_loss),
                "mean_loss": _json_number(self.mean_loss),
                "worst": [{"number": m.number, "move": str(m.move), "best": str(m.best_move),
                           "loss": _json_number(m.loss)} for m in self.worst]}


@dataclass(frozen=True)
class GameReview:
    """The reviewed moves of a game in order (passes left out) and how they were scored.

    `final_score` is Black's final disc difference when the game is over, else
    None; `seconds` the engine's time for the whole review and `nodes` the
    positions it searched (None where the engine did not count).
    """

    moves: tuple[MoveReview, ...]
    exact_from: int
    depth: int
    final_score: int | None = None
    seconds: float = 0.0
    nodes: int | None = None

    @property
    def summaries(self) -> dict[Colour, PlayerSummary]:
        """Black's and White's summaries, in that order."""
        return {colour: _summary(colour, [m for m in self.moves if m.colour == colour])
                for colour in (BLACK, WHITE)}

    def summary_to_json(self, game: str | None = None) -> dict[str, Any]:
        entry: dict[str, Any] = {} if game is None else {"game": game}
        summary: dict[str, Any] = {"moves": len(self.moves), "exact_from": self.exact_from, "depth": self.depth}
        summary.update({colour.name.lower(): player.to_json() for colour, player in self.summaries.items()})
        summary.update({"final_score": self.final_score, "seconds": round(self.seconds, 4), "nodes": self.nodes})
        entry["summary"] = summary
        return entry

    def to_json(self, game: str | None = None) -> list[dict[str, Any]]:
        """JSON Lines objects: one per reviewed move, then the summary."""
        return [move.to_json(game) for move in self.moves] + [self.summary_to_json(game)]


def _summary(colour: Colour, moves: Sequence[MoveReview]) -> PlayerSummary:
    # Earlier moves first among equal losses: sorted() keeps the game order.
    worst = sorted((m for m in moves if m.loss > 0), key=lambda m: -m.loss)[:WORST_COUNT]
    return PlayerSummary(colour, len(moves), sum((m.loss for m in moves), 0), tuple(worst))


def _json_number(value: float) -> float | int:
    return value if isinstance(value, int) else round(value, 4)


# ---------------------------------------------------------------------- the review


def review_game(engine: Analyser, board: Board, *, exact_from: int = DEFAULT_EXACT_FROM,
                depth: int = DEFAULT_DEPTH, progress: Progress | None = None, limit: Any = None,
                selective: bool | float = False) -> GameReview:
    """Review the moves from ``board.root()`` through ``board.move_stack``.

    Positions with at most `exact_from` (0..32) empty squares are solved
    exactly, the others searched to `depth` (2..16) plies; with `selective`
    (True or a confidence in percent, as `Engine.analyse` takes it) by a
    selective search, to depth 2..60.  `progress` is called after each
    reviewed move with (its rank, the number of moves to review, its
    `MoveReview`).  `limit` (a `brakka.Limit`) bounds each position's
    analysis: a solve it cuts short scores the moves with what it proved and
    a midgame search, and the move's loss is then an estimate.
    """
    maximum = MAX_SELECTIVE_DEPTH if selective not in (False, None) else MAX_DEPTH
    if isinstance(depth, bool) or not isinstance(depth, int) or not MIN_DEPTH <= depth <= maximum:
        raise ValueError(f"search depth {depth!r} is outside {MIN_DEPTH}..{maximum}")

    if isinstance(exact_from, bool) or not isinstance(exact_from, int) or not 0 <= exact_from <= MAX_SOLVE_EMPTIES:
        raise ValueError(f"exact solving from {exact_from!r} empty squares is outside 0..{MAX_SOLVE_EMPTIES}")
    played = board.move_stack
    total = sum(1 for move in played if not move.is_pass)
    position = board.root()
    reviews: list[MoveReview] = []
    seconds = 0.0
    nodes: int | None = None
    for ply, move in enumerate(played, 1):
        if not move.is_pass:
            empties = position.empty_count()
            exact = empties <= exact_from
            bounded = {"limit": limit} if limit is not None else {}
            if exact:
                analysis = engine.solve(position, complete=True, **bounded)
            elif maximum == MAX_SELECTIVE_DEPTH:
                analysis = engine.analyse(position, depth, complete=True, selective=selective, **bounded)
            else:
                # Only a selective review names the argument: analysers without it serve the others.
                analysis = engine.analyse(position, depth, complete=True, **bounded)
            seconds += analysis.seconds
            if analysis.nodes is not None:
                nodes = (nodes or 0) + analysis.nodes
            # A solve cut short proves some moves only: the loss against the best of the others is estimated.
            review = _review_move(analysis, ply, position.turn, move, empties, exact and not analysis.cut_short)
            reviews.append(review)
            if progress is not None:
                progress(len(reviews), total, review)
        position.push(move)
    final = position.final_score() if position.is_game_over() else None
    return GameReview(tuple(reviews), exact_from, depth, final, seconds, nodes)


def _review_move(analysis: Analysis, ply: int, colour: Colour, move: Move, empties: int,
                 exact: bool) -> MoveReview:
    score = analysis.score_of(move)
    if score is None:
        raise EngineError(f"the engine did not score the played move {move} (move {61 - empties})")
    best = max(analysis.moves, key=lambda entry: entry.score.value)
    loss: float = best.score.value - score.value
    if not exact:
        # Estimates are printed to the hundredth of a disc, and differ below that by float
        # noise alone (the four symmetric first moves are not scored quite alike).
        loss = round(loss, 2)
    if loss <= 0:
        best_move, best_score, loss = move, score, 0 if exact else 0.0
    else:
        best_move, best_score = best.move, best.score
    depth = score.depth if isinstance(score, Estimate) else None
    return MoveReview(ply, 61 - empties, colour, move, score, best_move, best_score, loss, exact, depth, empties)
