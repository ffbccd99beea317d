"""OBF, the problem lines of Edax and the FFO endgame suites.

A board string, ``;``, then optionally ``MOVE:score;`` pairs giving the exact
final disc difference of each move for the side to move, best first.  ``%``
starts a comment.
"""

from __future__ import annotations

from collections.abc import Iterable
from dataclasses import dataclass

from ..move import Move
from .records import Position, PositionError, Squares
from .squares import format_board_string, parse_board_string

__all__ = ["Problem", "parse_obf", "format_obf"]


@dataclass(frozen=True)
class Problem:
    """One OBF line: the position and the exact scores it lists (best first).

    `board` is the position as a record; ``Board(problem.board)`` makes it a
    board, and the engine takes it as it is.
    """

    board: Position
    scores: tuple[tuple[Move, int], ...]

    @property
    def best_score(self) -> int | None:
        return max((score for _, score in self.scores), default=None)

    @property
    def best_moves(self) -> frozenset[Move]:
        best = self.best_score
        return frozenset(move for move, score in self.scores if score == best)

    def score_of(self, move: Move) -> int | None:
        return next((score for listed, score in self.scores if listed == move), None)


def parse_obf(line: str) -> Problem:
    body = line.split("%", 1)[0].strip()
    parts = body.split(";")
    if len(parts) < 2:
        raise PositionError("OBF: expected the board string followed by ';'")
    position = parse_board_string(parts[0])
    scores = []
    for part in parts[1:]:
        part = part.strip()
        if not part:
            continue
        name, colon, value = part.partition(":")
        if not colon:
            raise PositionError(f"OBF: {part!r} is not MOVE:score")
        try:
            move = Move.from_name(name)
            score = int(value.strip())
        except ValueError:
            raise PositionError(f"OBF: {part!r} is not MOVE:score") from None
        if not -64 <= score <= 64:
            raise PositionError(f"OBF: score {score} of {move} is outside -64..64")
        scores.append((move, score))
    return Problem(position, tuple(scores))


def format_obf(position: Squares, scores: Iterable[tuple[Move, int]] = ()) -> str:
    """An OBF line; `scores` are (move, exact score) pairs written as listed."""
    pairs = "".join(f" {move}:{score:+d};" for move, score in scores)
    return f"{format_board_string(position)};{pairs}"
