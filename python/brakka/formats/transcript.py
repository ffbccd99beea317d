"""Transcripts: the moves from the start position as square names, ``f5d6c3``.

Only a game from the start position has one.  Passes are not written; the
board that replays a transcript inserts one wherever the side to move has no
legal move and the next move belongs to the opponent.  ``PA``/``PS``/``--``
are also read as explicit passes.
"""

from __future__ import annotations

from collections.abc import Iterable

from ..move import Move
from .records import START, Game, PositionError, WrittenMove

__all__ = ["parse_transcript", "format_transcript"]


def parse_transcript(text: str) -> Game:
    compact = "".join(text.replace(",", " ").split())
    if len(compact) % 2:
        raise PositionError(f"transcript {text.strip()!r}: odd number of characters "
                            "(moves are two characters each, e.g. f5d6c3)")
    moves = []
    for at in range(0, len(compact), 2):
        pair = compact[at:at + 2]
        try:
            moves.append(WrittenMove(Move.from_name(pair), None, pair))
        except ValueError:
            raise PositionError(f"transcript: {pair!r} at character {at + 1} is not a square name") from None
    return Game(START, tuple(moves), "transcript")


def format_transcript(moves: Iterable[Move]) -> str:
    """The moves in lower case, passes left out as the field writes them.

    A transcript does not say where the game starts: readers replay it from
    the start position, so only the moves of a game from there make one
    (`Board.transcript` refuses the others).
    """
    return "".join(move.name.lower() for move in moves if not move.is_pass)
