"""The lines of the NBoard protocol, version 2, as the engine writes and reads them.

Search lines (``search PV EVAL 0 DEPTH``) name the move followed by the
variation the engine expects, as one word with the passes written ``PA``: the
GUI replays it square by square, so a pass left out would hand the rest of the
variation to the wrong side, and a variation that stops being legal is cut
there.  Each move has the depth of its own value: ``100%`` for exact results,
``100%W`` for win/draw/loss ones (the GUI then reads only the sign of the
evaluation), ``24@95%`` for a selective search's (depth 24, cuts of 95%
confidence).  Evaluations are in discs for the side to move (+1/0/-1 for
win/draw/loss), with two decimals (a value that rounds to zero is ``0.00``,
never ``-0.00``).  Book lines (``book MOVE EVAL GAMES DEPTH``) give a move into
the opening book, with the games behind the position it leads to, which the
GUI shows apart from the searched moves.  ``pong`` gives back the number that
starts the ping's argument and nothing else of the line (no number: a bare
``pong``).

The clock of a game comes with it: ``TI[15:00]`` is each side's time (or
``TB``/``TW``, one side's), and each move may say the seconds it took
(``B[F5/0.50/2.31]``); the time of a clock is ``h:mm:ss``, ``mm:ss`` or
seconds, before any ``/`` (GGS adds the increments after it).
"""

from __future__ import annotations

import re

from ..board import Board
from ..formats.ggf import read_tags
from ..move import BLACK, PASS, WHITE, Colour, Move
from ..results import Estimate, Exact, MoveScore, Score, WinDrawLoss

__all__ = ["eval_field", "printable", "search_line", "book_line", "pong_line", "command_name", "split_command",
           "move_seconds", "game_clock"]

_PING_NUMBER = re.compile(r"[0-9]+")
_CLOCK = re.compile(r"\s*([0-9]+(?::[0-9]+){0,2}(?:\.[0-9]*)?)")


def command_name(line: str) -> str:
    """The command a line starts with."""
    return line.split(" ", 1)[0]


def split_command(line: str) -> tuple[str, str]:
    """(the command, the rest of the line, stripped)."""
    name, _, rest = line.partition(" ")
    return name, rest.strip()


def eval_field(value: float) -> str:
    text = f"{value:.2f}"
    return "0.00" if text == "-0.00" else text  # a value that rounds to zero has no sign


def printable(text: str) -> str:
    """`text` on one line of printable characters, fit for a protocol line."""
    return " ".join("".join(char if char.isprintable() else " " for char in text).split())


def _depth_field(score: Score) -> str:
    if isinstance(score, Exact):
        return "100%"
    if isinstance(score, WinDrawLoss):
        return "100%W"
    assert isinstance(score, Estimate)
    return score.depth_label


def _pv_field(board: Board, entry: MoveScore) -> str:
    """The move and the variation the engine expects after it, as one word with the passes written ``PA``.

    The engine leaves out the passes after the move, and the GUI replays the
    variation square by square, so a pass it is not told of would give the
    next move to the wrong side.  A variation that stops being legal is cut
    there rather than sent wrong.
    """
    variation = entry.pv if entry.pv[:1] == (entry.move,) else (entry.move,)
    position = board.copy(stack=False)
    words: list[str] = []
    for move in variation:
        if move != PASS and position.must_pass():
            position.push(PASS)
            words.append(str(PASS))
        if not position.is_legal(move):
            break
        position.push(move)
        words.append(str(move))
    return "".join(words) if words else str(entry.move)


def search_line(board: Board, entry: MoveScore) -> str:
    return f"search {_pv_field(board, entry)} {eval_field(entry.score.value)} 0 {_depth_field(entry.score)}"


def book_line(board: Board, move: Move, score: int, games: int | None, exact: bool) -> str:
    """The book line of a move into the opening book: ``book MOVE EVAL GAMES DEPTH``, the score of the
    position it leads to and the games that reached it (0 when the book does not know them).  The
    book's scores have no depth of their own (searches minimaxed through the book's lines): an exact
    one says ``100%``, the others ``0``; the GUI marks the move as the book's either way."""
    pv = _pv_field(board, MoveScore(move, Estimate(float(score), 0), (move,)))
    return f"book {pv} {eval_field(score)} {games or 0} {'100%' if exact else '0'}"


def pong_line(rest: str) -> str:
    """The answer to ``ping`` with `rest` after it: the GUI's pings carry a number, and only that goes back."""
    number = _PING_NUMBER.match(rest)
    return f"pong {number.group()}" if number else "pong"


def _seconds(text: str) -> float | None:
    """The seconds of a clock time (``h:mm:ss``, ``mm:ss`` or seconds, before any ``/``); None if it is none."""
    found = _CLOCK.match(text)
    if found is None:
        return None
    seconds = 0.0
    for part in found.group(1).split(":"):
        seconds = seconds * 60 + float(part)
    return seconds


def move_seconds(field: str) -> float:
    """The seconds a move took, from its ``MOVE/EVAL/TIME`` field (0 when it does not say)."""
    parts = field.split("/")
    return (_seconds(parts[2]) or 0.0) if len(parts) > 2 else 0.0


def game_clock(text: str) -> dict[Colour, float]:
    """The seconds left to each side with a clock in the GGF game `text` (a side without one is left out)."""
    tags = read_tags(text) or []
    values = dict(tags)
    left: dict[Colour, float] = {}
    for colour, own in ((BLACK, "TB"), (WHITE, "TW")):
        given = _seconds(values.get(own, values.get("TI", "")))
        if given:  # a clock of no time is no clock
            left[colour] = given
    for tag, value in tags:
        side = {"B": BLACK, "W": WHITE}.get(tag)
        if side is not None and side in left:
            left[side] -= move_seconds(value)
    return left
