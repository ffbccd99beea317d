"""What the engine answers: typed scores, scored moves and analyses.

Every score is from the point of view of the side to move of the analysed
position, in discs (final disc difference, the empty squares going to the
winner), and says what kind of answer it is:

- `Exact`: the final disc difference with perfect play (endgame solving);
- `WinDrawLoss`: only the sign of it (+1 win, 0 draw, -1 loss);
- `Estimate`: a searched or static estimate of it, with the depth of the
  search that gave it (0 for the network's static value) and, for a selective
  search, the confidence of its cuts in percent (100: full width), shown as the
  field does: ``24@95%`` is depth 24 at 95% (`Estimate.depth_label`).

Scores of one kind order by their number, and `Exact` and `Estimate` also
order with each other, both being discs: ``Exact(3) < Estimate(4.5, 10)``.
A `WinDrawLoss` orders only with its own kind (loss < draw < win): it says
nothing of discs, so comparing it with a disc score raises TypeError.  The
order is by number alone while equality keeps the kind (and depth):
``Exact(3)`` and ``Estimate(3.0, 8)`` are neither smaller nor equal; they
tie, as in a sort.  ``float()`` gives the discs of a disc score and ``int()``
those of an `Exact`; a `WinDrawLoss` has its `outcome` instead.

`for_colour`, `black` and `white` give a score from either side's view;
they need the side to move of the analysed position, which a score does not
carry.
"""

from __future__ import annotations

from collections.abc import Iterator
from dataclasses import dataclass, field
from typing import ClassVar

from .move import BLACK, WHITE, Colour, Move

__all__ = ["Score", "Exact", "WinDrawLoss", "Estimate", "MoveScore", "Analysis"]


class Score:
    """Base of the three kinds of score."""

    kind: ClassVar[str]

    @property
    def value(self) -> float:
        """The number behind the score: discs, or +1/0/-1 for a win/draw/loss."""
        raise NotImplementedError

    def __neg__(self) -> Score:
        """The same score seen by the other side."""
        raise NotImplementedError

    def for_colour(self, colour: Colour | int, turn: Colour | int) -> Score:
        """The score seen by `colour`, this score being that of `turn`, the analysed position's side to move.

        >>> Exact(6).for_colour(WHITE, turn=BLACK)
        Exact(discs=-6)
        """
        return self if Colour(colour) == Colour(turn) else -self

    def black(self, turn: Colour | int) -> Score:
        """The score seen by Black, `turn` being the side to move of the analysed position."""
        return self.for_colour(BLACK, turn)

    def white(self, turn: Colour | int) -> Score:
        """The score seen by White, `turn` being the side to move of the analysed position."""
        return self.for_colour(WHITE, turn)

    def _number(self, other: object) -> tuple[float, float] | None:
        """The numbers to order by, or None when the two scores do not order."""
        if not isinstance(other, Score):
            return None
        if isinstance(self, WinDrawLoss) != isinstance(other, WinDrawLoss):
            return None  # outcomes and discs are different measures
        return self.value, other.value

    def __lt__(self, other: object) -> bool:
        pair = self._number(other)
        return NotImplemented if pair is None else pair[0] < pair[1]

    def __le__(self, other: object) -> bool:
        pair = self._number(other)
        return NotImplemented if pair is None else pair[0] <= pair[1]

    def __gt__(self, other: object) -> bool:
        pair = self._number(other)
        return NotImplemented if pair is None else pair[0] > pair[1]

    def __ge__(self, other: object) -> bool:
        pair = self._number(other)
        return NotImplemented if pair is None else pair[0] >= pair[1]

    def __float__(self) -> float:
        return float(self.value)

    def to_json(self) -> dict[str, object]:
        return {"kind": self.kind, "value": self.value}


@dataclass(frozen=True)
class Exact(Score):
    discs: int
    kind: ClassVar[str] = "exact"

    @property
    def value(self) -> int:
        return self.discs

    def __neg__(self) -> Exact:
        return Exact(-self.discs)

    def __int__(self) -> int:
        return self.discs

    def __str__(self) -> str:
        return f"{self.discs:+d}"


@dataclass(frozen=True)
class WinDrawLoss(Score):
    outcome: int
    kind: ClassVar[str] = "wld"
    _WORDS: ClassVar[dict[int, str]] = {1: "win", 0: "draw", -1: "loss"}

    def __post_init__(self) -> None:
        if self.outcome not in (1, 0, -1):
            raise ValueError(f"a win/draw/loss outcome is +1, 0 or -1, not {self.outcome!r}")

    @property
    def value(self) -> int:
        return self.outcome

    def __neg__(self) -> WinDrawLoss:
        return WinDrawLoss(-self.outcome)

    def __float__(self) -> float:
        raise TypeError("a win/draw/loss score has no disc value: read its outcome (+1, 0, -1)")

    def __int__(self) -> int:
        raise TypeError("a win/draw/loss score has no disc value: read its outcome (+1, 0, -1)")

    def __str__(self) -> str:
        return self._WORDS[self.outcome]


@dataclass(frozen=True)
class Estimate(Score):
    discs: float
    depth: int
    confidence: float = 100.0
    kind: ClassVar[str] = "estimate"

    @property
    def value(self) -> float:
        return self.discs

    @property
    def selective(self) -> bool:
        """Whether selective cuts stand behind the value (its confidence is below 100%)."""
        return self.confidence < 100.0

    @property
    def depth_label(self) -> str:
        """The depth, and the confidence of a selective value: ``"12"``, ``"24@95%"``."""
        return f"{self.depth}@{self.confidence:g}%" if self.selective else str(self.depth)

    def __neg__(self) -> Estimate:
        return Estimate(-self.discs, self.depth, self.confidence)

    def __int__(self) -> int:
        raise TypeError("an estimate is not a whole number of discs: use round(float(score))")

    def __str__(self) -> str:
        return f"{self.discs:+.2f}"

    def to_json(self) -> dict[str, object]:
        record: dict[str, object] = {"kind": self.kind, "value": round(self.discs, 4), "depth": self.depth}
        if self.selective:
            record["confidence"] = self.confidence
        return record


@dataclass(frozen=True)
class MoveScore:
    """A move, its score, and the principal variation the engine expects (the move first;
    the passes after it left out; empty where the engine gave none).

    Its repr names squares: ``MoveScore(D3, Exact(discs=18), pv='D3 C3 C4')``; a `Move`
    alone keeps its constructor repr ``Move.from_name('D3')``."""

    move: Move
    score: Score
    pv: tuple[Move, ...] = field(default=(), compare=False)

    def __str__(self) -> str:
        return f"{self.move} {self.score}"

    def __repr__(self) -> str:
        # Square names, not a Move's constructor-style repr: an Analysis's repr lists many of
        # these, and "pv='D3 C3 C4'" reads where a tuple of Move.from_name(...) would not.
        pv = f", pv={' '.join(map(str, self.pv))!r}" if self.pv else ""
        return f"MoveScore({self.move}, {self.score!r}{pv})"


@dataclass(frozen=True)
class Analysis:
    """The scored moves of one analysis, best first, and the time it took.

    `complete` says whether every legal move was asked for; without it the
    engine lists only the moves it scored on its way to the best one (at
    least the best).  `nodes` is the number of positions searched (None where
    the engine did not count), `cut_short` says that a `Limit` stopped the
    analysis: its moves are those of the last search iteration it completed
    (a solve's, what it proved and the deepest estimates: see `Limit`).
    """

    moves: tuple[MoveScore, ...]
    seconds: float
    complete: bool = False
    nodes: int | None = None
    cut_short: bool = False

    @property
    def best(self) -> MoveScore:
        return self.moves[0]

    @property
    def nodes_per_second(self) -> float | None:
        """Search speed over the whole analysis (None where nodes were not counted)."""
        if self.nodes is None or self.seconds <= 0:
            return None
        return self.nodes / self.seconds

    @property
    def depth(self) -> int | None:
        """The depth the analysis reached: that of its best move's score (None for exact and
        win/draw/loss answers, which are complete by nature)."""
        return getattr(self.moves[0].score, "depth", None) if self.moves else None

    @property
    def best_move(self) -> Move:
        return self.moves[0].move

    @property
    def score(self) -> Score:
        """The score of the position: that of its best move."""
        return self.moves[0].score

    def score_of(self, move: Move) -> Score | None:
        return next((entry.score for entry in self.moves if entry.move == move), None)

    def __iter__(self) -> Iterator[MoveScore]:
        return iter(self.moves)

    def __len__(self) -> int:
        return len(self.moves)

    def __str__(self) -> str:
        return ", ".join(str(entry) for entry in self.moves)
