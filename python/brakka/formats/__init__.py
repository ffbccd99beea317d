"""The field's text formats for positions and games, as pure functions.

- Board string (`squares`): the 64 squares A1, B1, …, H8 then the side to
  move, ``X`` Black, ``O`` White, ``-`` empty.
- OBF (`obf`): a board string, ``;``, then optionally the exact score of
  each move, ``MOVE:score;``.
- Transcript (`transcript`): the moves from the start position, ``f5d6c3``.
- GGF (`ggf`): ``(;GM[Othello]…BO[8 …]B[F5]W[D6]…;)``.
- Database lines (`database`): a transcript followed by score fields, as
  in the WTHOR-derived and Logistello game files.

The readers turn text into the records of `records` (a `Position`, a `Game`
of written moves, a `Problem`) without knowing the rules: `Board` builds
itself from them and replays a game's moves.  Every reader raises
`PositionError` (a ValueError) with a one-line message that names what is
wrong.  The writers take a position's 100-byte board and side to move (a
`Position` or a `Board`) and plain moves.
"""

from __future__ import annotations

from .database import split_database_line
from .ggf import format_ggf, parse_ggf
from .obf import Problem, format_obf, parse_obf
from .records import START, Game, Position, PositionError, Squares, WrittenMove
from .squares import format_board_string, parse_board_string
from .transcript import format_transcript, parse_transcript

__all__ = ["PositionError", "Position", "Game", "WrittenMove", "Squares", "START", "Problem",
           "parse_position", "parse_line", "parse_board_string", "format_board_string", "parse_obf",
           "format_obf", "parse_transcript", "format_transcript", "parse_ggf", "format_ggf",
           "split_database_line"]


def parse_position(text: str) -> Position | Game:
    """A position in whichever format `text` is: GGF, OBF, board string, transcript, or "start"."""
    stripped = text.strip()
    if not stripped or stripped.lower() == "start":
        return START
    if stripped.startswith("("):
        return parse_ggf(stripped)
    if ";" in stripped:
        return parse_obf(stripped).board
    compact = "".join(stripped.split())
    if len(compact) >= 64 and not any(char in "12345678" for char in compact):
        return parse_board_string(stripped)  # a transcript that long has row digits
    return parse_transcript(stripped)


def parse_line(text: str) -> Position | Game | Problem:
    """One line of a file of positions, problems or games: whatever `parse_position` reads, an OBF
    line as the `Problem` it states (its scores kept), or a database line's game."""
    stripped = text.strip()
    if ";" in stripped and not stripped.startswith("("):
        return parse_obf(stripped)
    if not stripped.startswith("("):
        stripped, _ = split_database_line(stripped)
    return parse_position(stripped)
