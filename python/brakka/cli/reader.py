"""The one way in: every command reads its positions, problems and games here.

An argument is ``-`` (standard input), a file (``.xz``/``.lzma``, ``.gz`` and
``.bz2`` files are read directly), ``FILE:N`` or ``FILE:N-M`` (lines N to M
of a file), or else one entry itself.  A file holds one entry a line; blank
lines and lines starting with ``#`` or ``%`` are left out.  An entry is
anything `formats.parse_line` reads: a position in any format, an OBF line
(whose scores are kept, for the checks), or a line of the game files, the
moves followed by score fields.

Labels say where an entry came from: ``FILE:LINE`` (``stdin:LINE``), or
``#N`` for the N-th argument.  A bad argument is an `InputError`; a line of a
file that holds no usable entry (unreadable, or refused by the command's
`usable` test) is skipped and returned, in file order, so that one line does
not cost the rest.  Everything is read before any command starts its engine.
"""

from __future__ import annotations

import bz2
import gzip
import lzma
import os
import re
import sys
from collections.abc import Callable, Iterable, Iterator, Sequence
from dataclasses import dataclass
from typing import IO

from ..board import Board
from ..formats import PositionError, Problem, parse_line
from .table import InputError

__all__ = ["Entry", "Skipped", "read_entries", "read_one"]

# FILE:N or FILE:N-M, the lines of a file as the labels name them.
_SELECTION = re.compile(r"^(?P<path>.+):(?P<first>\d+)(?:-(?P<last>\d+))?$")
_OPENERS: dict[str, Callable[..., IO[str]]] = {".xz": lzma.open, ".lzma": lzma.open, ".gz": gzip.open,
                                               ".bz2": bz2.open}


@dataclass(frozen=True)
class Entry:
    """One position to work on, where it came from, and the scores it lists (an OBF line's)."""

    label: str
    board: Board
    problem: Problem | None


@dataclass(frozen=True)
class Skipped:
    """A line of a file that holds no usable entry, and why."""

    label: str
    reason: str


def parse_entry(text: str, label: str) -> Entry:
    """An entry in any format; an OBF line keeps the scores it lists."""
    record = parse_line(text)
    if isinstance(record, Problem):
        return Entry(label, Board(record.board), record if record.scores else None)
    return Entry(label, Board(record), None)


def read_one(text: str) -> Board:
    """The one position a command takes as an argument of its own (``play``): any format."""
    try:
        return parse_entry(text, "#1").board
    except PositionError as error:
        raise InputError(f"position {_shorten(text)!r}: {error}") from None


def read_entries(arguments: Sequence[str], noun: str,
                 usable: Callable[[Board], str | None] | None = None) -> tuple[list[Entry], list[Skipped]]:
    """Every entry the arguments name, read and tested with `usable` (the reason a board is not, or None).

    `noun` names an entry in the error for a file without any ("no game in
    this file").
    """
    entries: list[Entry] = []
    skipped: list[Skipped] = []
    for index, argument in enumerate(arguments, 1):
        lines = _lines_of(argument)
        if lines is None:
            entry = _argument_entry(argument, f"#{index}")
            reason = usable(entry.board) if usable is not None else None
            if reason is not None:
                raise InputError(f"{entry.label}: {reason}")
            entries.append(entry)
            continue
        found = 0
        for label, text in lines:
            found += 1
            try:
                entry = parse_entry(text, label)
            except PositionError as error:
                skipped.append(Skipped(label, str(error)))
                continue
            reason = usable(entry.board) if usable is not None else None
            if reason is None:
                entries.append(entry)
            else:
                skipped.append(Skipped(label, reason))
        if not found:
            raise InputError(f"{argument}: no {noun} in this file")
    return entries, skipped


def _argument_entry(argument: str, label: str) -> Entry:
    try:
        return parse_entry(argument, label)
    except PositionError as error:
        if _looks_like_a_file(argument):
            raise InputError(f"{argument}: no such file") from None
        raise InputError(f"{label}: {error}") from None


def _looks_like_a_file(text: str) -> bool:
    text = text.strip()
    return os.sep in text or re.search(r"\.[A-Za-z]\w*$", text) is not None


def _shorten(text: str, width: int = 40) -> str:
    text = " ".join(text.split())
    return text if len(text) <= width else text[:width - 3] + "..."


def _lines_of(argument: str) -> Iterator[tuple[str, str]] | None:
    """(label, text) of each entry of the file, standard input or range `argument` names; None for
    an argument that names none of them."""
    selection = _SELECTION.match(argument)
    numbered: Iterable[tuple[int, str]]
    if argument == "-":
        numbered, name = enumerate(sys.stdin.read().splitlines(), 1), "stdin"
    elif os.path.isfile(argument):
        numbered, name = enumerate(_read_file(argument, argument).splitlines(), 1), os.path.basename(argument)
    elif selection is not None and os.path.isfile(selection["path"]):
        path = selection["path"]
        first = int(selection["first"])
        last = int(selection["last"] or first)
        if not 1 <= first <= last:
            raise InputError(f"{argument}: lines {first}-{last} are not a range of lines")
        lines = _read_file(path, argument).splitlines()
        if last > len(lines):
            raise InputError(f"{argument}: the file has {len(lines)} line{'s' * (len(lines) != 1)}")
        numbered, name = ((n, lines[n - 1]) for n in range(first, last + 1)), os.path.basename(path)
    else:
        return None
    return ((f"{name}:{number}", line) for number, line in numbered
            if line.strip() and not line.lstrip().startswith(("#", "%")))


def _read_file(path: str, argument: str) -> str:
    """The text of a file, decompressed by its suffix; `argument` names it in the error of a file that
    cannot be read, `path` in that of a file that is broken."""
    opener = _OPENERS.get(os.path.splitext(path)[1].lower(), open)
    try:
        with opener(path, "rt", encoding="utf-8") as handle:
            text: str = handle.read()
            return text
    except gzip.BadGzipFile as error:  # an OSError, but a broken file rather than a missing one
        raise InputError(f"{path}: {error}") from None
    except OSError as error:
        raise InputError(f"{argument}: {error.strerror or error}") from None
    except (lzma.LZMAError, EOFError, UnicodeDecodeError) as error:
        raise InputError(f"{path}: {error}") from None
