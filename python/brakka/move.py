"""Colours, moves and the eight board symmetries.

Three numberings meet here.  A square is a bit index 0..63 (A1 = 0, B1 = 1,
…, H8 = 63), as inside the engine and in python-chess; the native modules
exchange moves as cells 10 * row + column (A1 = 11, H8 = 88); people write
square names, a column letter then a row digit.  A `Move` holds a square or is
the pass, and converts between the three.  Colours keep the modules' values
(1 White, 2 Black) so that they can be handed to both modules unchanged.
"""

from __future__ import annotations

import enum
from typing import Any, SupportsIndex, cast

import quorvamod

__all__ = ["Colour", "BLACK", "WHITE", "Move", "PASS", "MoveList", "Symmetry", "SQUARE_NAMES",
           "square_to_cell", "cell_to_square", "BORDER", "PLAYING_CELLS", "START_CELLS"]


class Colour(enum.IntEnum):
    """A side, with the value both native modules use for it.

    A colour has no truth value: ``bool(colour)`` raises TypeError.  Both
    values are non-zero, so as plain ints both sides would be true, and
    ``if board.turn:`` would read as "White to move" to a python-chess user
    (where ``WHITE is True``) while always holding here; ``if
    board.piece_at(square):`` and ``if board.winner():`` would hide the same
    confusion.  Compare instead: ``board.turn is BLACK``, ``board.piece_at(square)
    is not None``, ``board.winner() is None``.
    """

    WHITE = 1
    BLACK = 2

    def __bool__(self) -> bool:
        raise TypeError(f"a colour has no truth value: compare it (board.turn is {self.name}) "
                        "or test for None (board.piece_at(square) is not None)")

    @property
    def opponent(self) -> Colour:
        return Colour(self ^ 3)

    @property
    def letter(self) -> str:
        """The board-string letter of the side: "X" for Black, "O" for White."""
        return "X" if self is Colour.BLACK else "O"

    def __str__(self) -> str:
        return self.name.capitalize()


BLACK = Colour.BLACK
WHITE = Colour.WHITE

SQUARE_NAMES = tuple(f"{'ABCDEFGH'[s % 8]}{s // 8 + 1}" for s in range(64))
_SQUARE_OF_NAME = {name: s for s, name in enumerate(SQUARE_NAMES)}
# What the field writes for a pass: "PA" (NBoard, GGF), "PS" (Edax), "--".
PASS_NAMES = frozenset({"PA", "PS", "PASS", "--"})


def square_to_cell(square: int) -> int:
    return 10 * (square // 8 + 1) + square % 8 + 1


def cell_to_square(cell: int) -> int:
    row, column = divmod(cell, 10)
    if not (1 <= row <= 8 and 1 <= column <= 8):
        raise ValueError(f"{cell} is not a playing cell (11..88, 10 * row + column)")
    return 8 * (row - 1) + column - 1


# The native board: 100 cells, the 64 playing ones (row and column 1..8) framed by border cells.
BORDER = 4
PLAYING_CELLS = tuple(square_to_cell(s) for s in range(64))


def _start_cells() -> bytes:
    cells = bytearray([BORDER] * 100)
    for cell in PLAYING_CELLS:
        cells[cell] = 0
    cells[44] = cells[55] = WHITE  # D4, E5
    cells[45] = cells[54] = BLACK  # E4, D5
    return bytes(cells)


START_CELLS = _start_cells()


class Symmetry(enum.IntEnum):
    """The eight symmetries of the board, numbered as the utility module numbers them.

    Directions assume row 1 drawn at the top, as the board is printed.
    """

    IDENTITY = 0
    MIRROR_COLUMNS = 1         # A <-> H
    ROTATE_CLOCKWISE = 2       # quarter turn
    FLIP_ANTI_DIAGONAL = 3     # reflection in the H1-A8 diagonal
    ROTATE_HALF = 4            # half turn
    MIRROR_ROWS = 5            # 1 <-> 8
    ROTATE_ANTICLOCKWISE = 6   # quarter turn back
    FLIP_DIAGONAL = 7          # reflection in the A1-H8 diagonal

    @property
    def inverse(self) -> Symmetry:
        """The symmetry that undoes this one: only the two quarter turns differ from themselves."""
        if self is Symmetry.ROTATE_CLOCKWISE:
            return Symmetry.ROTATE_ANTICLOCKWISE
        if self is Symmetry.ROTATE_ANTICLOCKWISE:
            return Symmetry.ROTATE_CLOCKWISE
        return self


class Move:
    """A move: a square 0..63, or the pass (`square` None).

    Immutable and hashable; `str()` gives the name the field's tools print
    ("F5", and "PA" for the pass).  Passes sort after every square.
    """

    __slots__ = ("_square",)
    _square: int | None

    def __init__(self, square: int | None) -> None:
        if square is not None and not (isinstance(square, int) and 0 <= square < 64):
            raise ValueError(f"a square is 0..63 (A1 = 0, H8 = 63), not {square!r}")
        object.__setattr__(self, "_square", square)

    def __setattr__(self, name: str, value: object) -> None:
        raise AttributeError("Move is immutable")

    def __reduce__(self) -> tuple[type[Move], tuple[int | None]]:
        return (Move, (self._square,))

    @classmethod
    def from_name(cls, name: str) -> Move:
        """Read "f5", "F5", or a pass written "PA", "PS", "pass" or "--"."""
        text = name.strip().upper()
        if text in PASS_NAMES:
            return PASS
        square = _SQUARE_OF_NAME.get(text)
        if square is None:
            raise ValueError(f"{name!r} is not a square name (A1..H8) or a pass (PA)")
        return cls(square)

    @classmethod
    def from_cell(cls, cell: int) -> Move:
        """The move on a cell 11..88 of the native modules' board."""
        return cls(cell_to_square(cell))

    @property
    def square(self) -> int | None:
        return self._square

    @property
    def is_pass(self) -> bool:
        return self._square is None

    @property
    def cell(self) -> int:
        """The cell 11..88 of the native modules' board; a pass has none."""
        if self._square is None:
            raise ValueError("a pass has no cell")
        return square_to_cell(self._square)

    @property
    def name(self) -> str:
        return "PA" if self._square is None else SQUARE_NAMES[self._square]

    def transform(self, symmetry: Symmetry | int) -> Move:
        """The image of the move under a symmetry (a pass stays a pass)."""
        if self._square is None:
            return self
        return Move.from_cell(quorvamod.TRANSFORMER(self.cell, int(Symmetry(symmetry))))

    def _key(self) -> int:
        return 64 if self._square is None else self._square

    def __eq__(self, other: object) -> bool:
        return isinstance(other, Move) and other._square == self._square

    def __lt__(self, other: Move) -> bool:
        if not isinstance(other, Move):
            return NotImplemented
        return self._key() < other._key()

    def __hash__(self) -> int:
        return hash(("Move", self._square))

    def __str__(self) -> str:
        return self.name

    def __repr__(self) -> str:
        return f"Move.from_name({self.name!r})"


PASS = Move(None)


def as_move(move: Move | str) -> Move:
    """Accept a Move or its name wherever a move is asked for."""
    if isinstance(move, Move):
        return move
    if isinstance(move, str):
        return Move.from_name(move)
    raise TypeError(f"a move is a Move or a square name, not {type(move).__name__}")


class MoveList(list[Move]):
    """A list of moves that also answers for square names: ``"d3" in board.legal_moves``.

    Moves do not equal their names themselves: a name has several spellings
    ("d3", "D3"; "PA", "pass") with different hashes, so a Move equal to them
    would break sets and dicts.  The list converts a name before looking it
    up instead; text that names no move is not in any list.  Everything else
    is the plain list's, equality with a list of Moves included.

    Its repr names the squares, ``[C4, D3, E6, F5]``: a list of legal moves or a
    move stack reads as the game is written, where each Move's own repr
    (``Move.from_name('C4')``, which rebuilds it) would bury the names.
    """

    __slots__ = ()

    def __repr__(self) -> str:
        return "[" + ", ".join(map(str, self)) + "]"

    @staticmethod
    def _lookup(item: object) -> object:
        if isinstance(item, str):
            return Move.from_name(item)
        return item

    def __contains__(self, item: object) -> bool:
        try:
            item = self._lookup(item)
        except ValueError:
            return False
        return list.__contains__(self, item)

    def index(self, item: Any, start: SupportsIndex = 0, stop: SupportsIndex = 2**63 - 1) -> int:
        # Any value can be looked for in a list (equality decides), which list[Move] does not say.
        return list.index(cast("list[object]", self), self._lookup(item), start, stop)

    def count(self, item: Any) -> int:
        try:
            item = self._lookup(item)
        except ValueError:
            return 0
        return list.count(self, item)
