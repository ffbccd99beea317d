"""A picture of the board as SVG text: `board_svg`.

Plain SVG with no dependencies, drawn the way Othello boards are printed:
row 1 at the top, columns a-h from the left, coordinates in the margin.  The
elements carry classes (``board``, ``disc black``, ``disc white``,
``legal``, ``last-move``, ``coordinate``) so that a page can restyle them
and a program can read them back.

A board is read through `Drawable` alone, so that `board` itself can import
this module for ``Board._repr_svg_``.
"""

from __future__ import annotations

from collections.abc import Iterable
from typing import Protocol, runtime_checkable

from .move import BLACK, WHITE, Colour, Move, as_move

__all__ = ["board_svg", "Drawable"]


@runtime_checkable
class Drawable(Protocol):
    """What the picture reads of a board: its discs, its side to move and that side's moves."""

    @property
    def turn(self) -> Colour: ...

    @property
    def legal_moves(self) -> Iterable[Move]: ...

    def piece_at(self, square: int) -> Colour | None: ...

_GREEN = "#2e7d32"
_LINE = "#1b4d1e"
_FILL = {BLACK: "#111111", WHITE: "#f5f5f5"}
_EDGE = {BLACK: "#000000", WHITE: "#555555"}
_LAST_MOVE = "#e53935"


def _number(value: float) -> str:
    return f"{value:.2f}".rstrip("0").rstrip(".")


def board_svg(board: Drawable, *, size: int = 400, legal: bool = True,
              last_move: Move | str | None = None) -> str:
    """The board as an SVG document `size` pixels wide and high.

    `legal` marks the legal moves of the side to move with small dots of its
    colour (a pass marks nothing); `last_move` puts a red dot on that square
    (`Board._repr_svg_` passes the last move played).
    """
    if not isinstance(board, Drawable):
        raise TypeError(f"board_svg draws a Board, not {type(board).__name__}")
    if not isinstance(size, int) or isinstance(size, bool) or size <= 0:
        raise ValueError(f"size is a positive number of pixels, not {size!r}")
    last = None if last_move is None else as_move(last_move)

    # Coordinates use a fixed 0..360 space: a margin of 20 then 8 squares of 40.
    margin, cell = 20, 40
    total = 2 * margin + 8 * cell

    def centre(square: int) -> tuple[str, str]:
        column, row = square % 8, square // 8
        return _number(margin + (column + 0.5) * cell), _number(margin + (row + 0.5) * cell)

    parts = [f'<svg xmlns="http://www.w3.org/2000/svg" width="{size}" height="{size}" '
             f'viewBox="0 0 {total} {total}">',
             f'<rect class="margin" x="0" y="0" width="{total}" height="{total}" fill="{_LINE}"/>',
             f'<rect class="board" x="{margin}" y="{margin}" width="{8 * cell}" height="{8 * cell}" '
             f'fill="{_GREEN}"/>']
    for line in range(1, 8):
        at = margin + line * cell
        parts.append(f'<line x1="{at}" y1="{margin}" x2="{at}" y2="{margin + 8 * cell}" '
                     f'stroke="{_LINE}" stroke-width="1"/>')
        parts.append(f'<line x1="{margin}" y1="{at}" x2="{margin + 8 * cell}" y2="{at}" '
                     f'stroke="{_LINE}" stroke-width="1"/>')
    text = 'class="coordinate" text-anchor="middle" font-family="sans-serif" font-size="12" fill="#e0e0e0"'
    for index in range(8):
        middle = margin + (index + 0.5) * cell
        parts.append(f'<text {text} x="{_number(middle)}" y="15">{"abcdefgh"[index]}</text>')
        parts.append(f'<text {text} x="10" y="{_number(middle + 4)}">{index + 1}</text>')

    for square in range(64):
        colour = board.piece_at(square)
        if colour is None:
            continue
        x, y = centre(square)
        parts.append(f'<circle class="disc {colour.name.lower()}" cx="{x}" cy="{y}" '
                     f'r="{_number(cell * 0.42)}" fill="{_FILL[colour]}" stroke="{_EDGE[colour]}" '
                     'stroke-width="1"/>')

    if legal:
        for move in board.legal_moves:
            if move.square is None:
                continue
            x, y = centre(move.square)
            parts.append(f'<circle class="legal" cx="{x}" cy="{y}" r="{_number(cell * 0.1)}" '
                         f'fill="{_FILL[board.turn]}" fill-opacity="0.6"/>')

    if last is not None and last.square is not None:
        x, y = centre(last.square)
        parts.append(f'<circle class="last-move" cx="{x}" cy="{y}" r="{_number(cell * 0.1)}" '
                     f'fill="{_LAST_MOVE}"/>')

    parts.append("</svg>")
    return "\n".join(parts)
