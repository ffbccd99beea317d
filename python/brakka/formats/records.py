"""What the text formats hold, as plain records: a position, or a game from a root position.

The readers check the text, not the rules.  A game's moves come as the text
writes them, each with the colour the text gives it (None where the format
does not say) and its spelling for messages; `Board` replays them, inserting
the passes the text left out and refusing an illegal move with a
`PositionError` that names it.  The writers take any position that gives its
100-byte board and its side to move: a `Position`, or a `Board`.
"""

from __future__ import annotations

from dataclasses import dataclass
from typing import Protocol

from ..move import BLACK, START_CELLS, Colour, Move

__all__ = ["PositionError", "Position", "WrittenMove", "Game", "START", "Squares"]


class PositionError(ValueError):
    """Text that is not a position, or a game with an illegal move."""


class Squares(Protocol):
    """A position as the writers read it: the native 100-byte board and the side to move."""

    @property
    def turn(self) -> Colour: ...

    def to_bytes(self) -> bytes: ...


@dataclass(frozen=True)
class Position:
    """The discs and the side to move, as a board string or an OBF line holds them."""

    cells: bytes  # the native modules' 100-byte board, border cells 4
    turn: Colour

    def to_bytes(self) -> bytes:
        return self.cells


START = Position(START_CELLS, BLACK)


@dataclass(frozen=True)
class WrittenMove:
    """A move as a game text writes it."""

    move: Move
    colour: Colour | None  # the side the text gives it to; None where the format does not say
    label: str             # its spelling in the text, for messages


@dataclass(frozen=True)
class Game:
    """A root position and the moves written after it, passes possibly left out."""

    root: Position
    moves: tuple[WrittenMove, ...]
    source: str  # the format, named in messages about its moves: "transcript", "GGF"
