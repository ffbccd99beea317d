"""Board strings: the 64 squares A1, B1, ..., H8 then the side to move.

``X`` is Black, ``O`` White, ``-`` empty, whitespace is ignored; readers also
accept the other letters in use (``*``/``x``/``b``/``B`` Black,
``o``/``0``/``w``/``W`` White, ``.``/``_`` empty).  OBF lines and GGF boards
write their squares the same way, with their own letters.
"""

from __future__ import annotations

from ..move import BLACK, BORDER, PLAYING_CELLS, WHITE, Colour
from .records import Position, PositionError, Squares

__all__ = ["parse_board_string", "format_board_string", "cells_of", "side_of", "squares_text"]

_CELL_OF_CHAR = {**dict.fromkeys("Xx*bB", 2), **dict.fromkeys("Oo0wW", 1), **dict.fromkeys("-._", 0)}
_SIDE_OF_CHAR = {**dict.fromkeys("Xx*bB", BLACK), **dict.fromkeys("Oo0wW", WHITE)}


def cells_of(squares: str, what: str) -> bytes:
    """The 100-byte board of 64 square characters; `what` names the text in messages."""
    if len(squares) != 64:
        raise PositionError(f"{what} has {len(squares)} squares, not 64")
    cells = bytearray([BORDER] * 100)
    for square, char in enumerate(squares):
        value = _CELL_OF_CHAR.get(char)
        if value is None:
            raise PositionError(f"{what}: {char!r} (square {square + 1}) is not X, O or -")
        cells[PLAYING_CELLS[square]] = value
    return bytes(cells)


def side_of(char: str, what: str) -> Colour:
    side = _SIDE_OF_CHAR.get(char)
    if side is None:
        raise PositionError(f"{what}: the side to move is {char!r}, not X or O")
    return side


def squares_text(position: Squares, black: str, white: str) -> str:
    """The 64 squares of `position` with the given letters for the discs and ``-`` for empty squares."""
    cells = position.to_bytes()
    return "".join(("-", white, black)[cells[cell]] for cell in PLAYING_CELLS)


def parse_board_string(text: str) -> Position:
    compact = "".join(text.split())
    if len(compact) == 64:
        raise PositionError("board string: the side to move (X or O) is missing after the 64 squares")
    if len(compact) != 65:
        raise PositionError(f"board string: {len(compact)} characters, "
                            "expected 64 squares and the side to move")
    return Position(cells_of(compact[:64], "board string"), side_of(compact[64], "board string"))


def format_board_string(position: Squares) -> str:
    return f"{squares_text(position, 'X', 'O')} {position.turn.letter}"
