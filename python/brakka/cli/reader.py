"""The one way in: every command reads its positions, problems and games here.

An argument is ``-`` (standard input), a file (``.xz``/``.lzma``, ``.gz`` and
``.bz2`` files are read directly), ``FILE:N`` or ``FILE:N-M`` (lines N to M
of a file), or else one entry itself.  A file holds one entry a line; blank
lines and lines starting with ``#`` or ``%`` are left out, and so is a UTF-8
byte-order mark at its start.  An entry is anything `formats.parse_line`
reads: a position in any format, an OBF line (whose scores are kept, for the
checks), or a line of the game files, the moves followed by score fields.

Labels say where an entry came from: ``FILE:LINE`` (``stdin:LINE``), or
``#N`` for the N-th argument.  A bad argument is an `InputError`, found
before anything is read; a line of a file that holds no usable entry
(unreadable, or refused by the command's `usable` test) is skipped, so that
one line does not cost the rest.

Files are read a line at a time, as the command works through them: a game
file of millions of lines, or a small compressed file that expands to
gigabytes, takes the memory of a few lines, and a range stops reading at its
last line.  The first `READ_AHEAD` lines are read before the command starts
its engine, so that an ordinary file's bad lines are reported, and a file
without a usable line refused, at once, and the command knows how many
entries it has.  A line longer than `MAX_LINE` characters (no format's line
comes near) is skipped without being held.  A file that cannot be read to its
end (a damaged compressed file) is an `InputError` when the reading reaches
the damage.
"""

from __future__ import annotations

import bz2
import collections
import gzip
import lzma
import os
import re
import sys
import zlib
from collections.abc import Callable, Iterator, Sequence
from dataclasses import dataclass
from typing import IO

from ..board import Board
from ..formats import PositionError, Problem, parse_line
from .table import InputError

__all__ = ["Entry", "Skipped", "Entries", "read_entries", "read_one", "READ_AHEAD", "MAX_LINE"]

# Items (entries and skipped lines) read before the command starts: an ordinary file whole.
READ_AHEAD = 1000
# The longest line read, in characters: GGF games with comments stay far below it.
MAX_LINE = 1 << 20

# FILE:N or FILE:N-M, the lines of a file as the labels name them.
_SELECTION = re.compile(r"^(?P<path>.+):(?P<first>\d+)(?:-(?P<last>\d+))?$")
_OPENERS: dict[str, Callable[..., IO[str]]] = {".xz": lzma.open, ".lzma": lzma.open, ".gz": gzip.open,
                                               ".bz2": bz2.open}
# What reading a damaged file raises: its decompressor's errors (bz2 raises OSError, gzip
# BadGzipFile, an OSError, or zlib's error), a stream cut short, text that is not UTF-8.
_READ_ERRORS = (OSError, EOFError, zlib.error, lzma.LZMAError, UnicodeDecodeError)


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


@dataclass(frozen=True)
class _Lines:
    """Lines `first` to `last` (None: to the end) of a file, or of standard input when `path` is None."""

    argument: str
    path: str | None
    first: int = 1
    last: int | None = None


class Entries:
    """The entries the arguments name and the lines skipped among them, in order, read as they are
    wanted (see the module).

    Iterating gives each `Entry` and each `Skipped` line where it was read; `report` has
    been told of a skipped line when it was read, which for the first `READ_AHEAD` items
    is before the command starts.  `total` is the number of entries when the input ended
    within those first items, else None; `skipped` counts the lines skipped so far.
    """

    def __init__(self, sources: Sequence[Entry | _Lines], noun: str, usable: Callable[[Board], str | None] | None,
                 report: Callable[[Skipped], None]) -> None:
        self._noun = noun
        self._usable = usable
        self._report = report
        self.skipped = 0
        self._items = self._read(sources)
        self._ahead: collections.deque[Entry | Skipped] = collections.deque()
        self.total: int | None = None
        for item in self._items:
            self._ahead.append(item)
            if len(self._ahead) > READ_AHEAD:
                break
        else:
            self.total = sum(isinstance(item, Entry) for item in self._ahead)

    def __iter__(self) -> Iterator[Entry | Skipped]:
        while self._ahead:
            yield self._ahead.popleft()
        yield from self._items

    def _read(self, sources: Sequence[Entry | _Lines]) -> Iterator[Entry | Skipped]:
        for source in sources:
            if isinstance(source, Entry):
                yield source
                continue
            found = 0
            for label, text in _lines_of(source):
                found += 1
                item = self._entry(label, text)
                if isinstance(item, Skipped):
                    self.skipped += 1
                    self._report(item)
                yield item
            if not found:
                raise InputError(f"{source.argument}: no {self._noun} in this file")

    def _entry(self, label: str, text: str | None) -> Entry | Skipped:
        if text is None:
            return Skipped(label, f"the line is longer than {MAX_LINE:,} characters")
        try:
            entry = parse_entry(text, label)
        except PositionError as error:
            return Skipped(label, str(error))
        reason = self._usable(entry.board) if self._usable is not None else None
        return entry if reason is None else Skipped(label, reason)


def read_entries(arguments: Sequence[str], noun: str, usable: Callable[[Board], str | None] | None = None,
                 report: Callable[[Skipped], None] = lambda skipped: None) -> Entries:
    """The entries the arguments name, tested with `usable` (the reason a board is not, or None);
    `report` is told of each skipped line as it is read.

    Every argument that is no file is read and tested here, and every range checked, so
    that a bad one is refused before any work.  `noun` names an entry in the error for a
    file without any ("no game in this file").
    """
    sources: list[Entry | _Lines] = []
    for index, argument in enumerate(arguments, 1):
        lines = _source(argument)
        if lines is not None:
            sources.append(lines)
            continue
        entry = _argument_entry(argument, f"#{index}")
        reason = usable(entry.board) if usable is not None else None
        if reason is not None:
            raise InputError(f"{entry.label}: {reason}")
        sources.append(entry)
    return Entries(sources, noun, usable, report)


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


def _source(argument: str) -> _Lines | None:
    """The lines `argument` names (standard input, a file, a range of one), or None for an argument
    that names none of them."""
    if argument == "-":
        return _Lines(argument, None)
    if os.path.isfile(argument):
        return _Lines(argument, argument)
    selection = _SELECTION.match(argument)
    if selection is None or not os.path.isfile(selection["path"]):
        return None
    first = int(selection["first"])
    last = int(selection["last"] or first)
    if not 1 <= first <= last:
        raise InputError(f"{argument}: lines {first}-{last} are not a range of lines")
    return _Lines(argument, selection["path"], first, last)


def _lines_of(source: _Lines) -> Iterator[tuple[str, str | None]]:
    """(label, text) of each line of `source` that is not blank or a comment; the text is None for a
    line too long to read."""
    name = "stdin" if source.path is None else os.path.basename(source.path)
    for number, text in _numbered_lines(source):
        if text is None or (text.strip() and not text.lstrip().startswith(("#", "%"))):
            yield f"{name}:{number}", text


def _numbered_lines(source: _Lines) -> Iterator[tuple[int, str | None]]:
    """The lines `first` to `last` of `source`, numbered, without their ends; None for a line
    longer than MAX_LINE characters."""
    if source.path is None:
        yield from _select(source, _read_lines(sys.stdin, "standard input"))
        return
    opener = _OPENERS.get(os.path.splitext(source.path)[1].lower(), open)
    try:
        # utf-8-sig: a byte-order mark at the start is no part of the first line.
        handle = opener(source.path, "rt", encoding="utf-8-sig")
    except OSError as error:
        raise InputError(f"{source.argument}: {error.strerror or error}") from None
    with handle:
        yield from _select(source, _read_lines(handle, source.path))


def _select(source: _Lines, lines: Iterator[str | None]) -> Iterator[tuple[int, str | None]]:
    number = 0
    for number, text in enumerate(lines, 1):
        if source.last is not None and number > source.last:
            return
        if number >= source.first:
            yield number, text
    if source.last is not None and number < source.last:
        raise InputError(f"{source.argument}: the file has {number} line{'s' * (number != 1)}")


def _read_lines(handle: IO[str], name: str) -> Iterator[str | None]:
    """Each line of `handle` without its end, None for one longer than MAX_LINE characters (read
    past in pieces); `name` names the input when it cannot be read on."""
    count = 0
    while True:
        line = _read_line(handle, name, count, MAX_LINE + 1)
        if not line:
            return
        if count == 0 and line.startswith("\ufeff"):  # standard input's byte-order mark
            line = line[1:]
        count += 1
        if len(line) <= MAX_LINE or line.endswith("\n"):
            yield line.rstrip("\r\n")
            continue
        while line and not line.endswith("\n"):
            line = _read_line(handle, name, count, MAX_LINE)
        yield None


def _read_line(handle: IO[str], name: str, count: int, size: int) -> str:
    try:
        return handle.readline(size)
    except _READ_ERRORS as error:
        where = f" unreadable after line {count:,}:" if count else ""
        raise InputError(f"{name}:{where} {error}") from None
