"""GGF, the Generic Game Format of GGS, also NBoard's ``set game``.

``(;GM[Othello]…BO[8 <64 squares> <side>]B[F5]W[D6/1.2/0.5]…;)`` with ``*``
Black, ``O`` White, ``-`` empty.  Passes are written ``PA``; readers accept
them missing too.
"""

from __future__ import annotations

import re
from collections.abc import Iterable

from ..move import BLACK, WHITE, Move
from .records import START, Game, Position, PositionError, Squares, WrittenMove
from .squares import cells_of, side_of, squares_text

__all__ = ["parse_ggf", "format_ggf", "read_tags"]

# A tag name is only tried where a run of capitals starts: a match can only
# span the whole run, and trying it again from inside the run would make a long
# run cost its length squared.
_TAG_NAME = re.compile(r"(?<![A-Z])[A-Z]+\[")


def read_tags(text: str) -> list[tuple[str, str]] | None:
    """The NAME[value] pairs of the first ``(;`` ... ``;)`` game in `text`, in order; None without a game.

    A game runs to the first ``;)`` after its ``(;``, and a value to its first
    ``]``.  GGF comes from outside (a GUI's ``set game``, files), so this scan
    takes time linear in the text whatever it holds; backtracking patterns
    read the rest of the text again from every ``(;`` or every capital.
    """
    opening = text.find("(;")
    if opening < 0:
        return None
    closing = text.find(";)", opening + 2)
    if closing < 0:
        return None
    tags = []
    at, end = opening + 2, closing
    while (name := _TAG_NAME.search(text, at, end)) is not None:
        close = text.find("]", name.end(), end)
        if close < 0:
            break  # no value is closed from here on
        tags.append((text[name.start():name.end() - 1], text[name.end():close]))
        at = close + 1
    return tags


def parse_ggf(text: str) -> Game:
    """The first game of a GGF text: its BO position and its moves."""
    tags = read_tags(text)
    if tags is None:
        raise PositionError("GGF: no game of the form (;...;)")
    values = dict(tags)
    if values.get("GM", "Othello").lower() != "othello":
        raise PositionError(f"GGF: the game is {values['GM']!r}, not Othello")
    root = START
    if "BO" in values:
        fields = values["BO"].split()
        if len(fields) < 3 or fields[0] != "8":
            raise PositionError(f"GGF: BO[{values['BO']}] is not an 8x8 board and a side to move")
        root = Position(cells_of("".join(fields[1:-1]), "GGF board"), side_of(fields[-1], "GGF board"))
    moves = []
    for tag, value in tags:
        if tag not in ("B", "W"):
            continue
        name = value.split("/", 1)[0].strip()
        try:
            move = Move.from_name(name)
        except ValueError:
            raise PositionError(f"GGF: {tag}[{value}] is not a move") from None
        moves.append(WrittenMove(move, BLACK if tag == "B" else WHITE, f"{tag}[{name}]"))
    return Game(root, tuple(moves), "GGF")


def _tag_value(text: str) -> str:
    return text.replace("[", "(").replace("]", ")")


def format_ggf(root: Squares, moves: Iterable[Move], *, result: str = "?", black: str = "?", white: str = "?",
               place: str = "brakka", date: str | None = None) -> str:
    """The game of `moves` from `root` as one GGF line; passes are written ``PA``.

    `result` is the RE tag: Black's final disc difference as ``+8.00``, or
    ``?`` for a game in progress.
    """
    parts = ["(;GM[Othello]", f"PC[{_tag_value(place)}]"]
    if date is not None:
        parts.append(f"DT[{_tag_value(date)}]")
    parts.append(f"PB[{_tag_value(black)}]PW[{_tag_value(white)}]RE[{result}]TY[8]")
    parts.append(f"BO[8 {squares_text(root, '*', 'O')} {'*' if root.turn is BLACK else 'O'}]")
    side = root.turn
    for move in moves:
        parts.append(f"{'B' if side is BLACK else 'W'}[{move}]")
        side = side.opponent
    parts.append(";)")
    return "".join(parts)
