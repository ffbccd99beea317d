"""Lines of the game databases: the WTHOR-derived and the Logistello text files.

One game a line: its transcript, then score fields, ``<moves> <final>
<theoretical> <year>`` in the files derived from WTHOR and ``<moves> <score>``
in Logistello's.  The fields are read past, not checked: the moves say
everything about the game.
"""

from __future__ import annotations

import re

__all__ = ["split_database_line"]

_NUMBER_FIELD = re.compile(r"[+-]?\d+(?:\.\d+)?")


def split_database_line(line: str) -> tuple[str, tuple[str, ...]]:
    """(the text before the score fields, the fields) of a line; no fields when it has none.

    A line of numbers alone is no database line: it has no moves, and is left
    whole for its reader to refuse.
    """
    fields = line.split()
    count = 0
    while count < len(fields) and _NUMBER_FIELD.fullmatch(fields[len(fields) - 1 - count]):
        count += 1
    if count == 0 or count == len(fields):
        return line, ()
    return " ".join(fields[:-count]), tuple(fields[-count:])
