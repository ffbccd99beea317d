"""What the commands print besides their tables: skipped lines, progress, JSON Lines, counts.

Results go to standard output; skipped lines, progress and errors to standard
error, each line starting with the program's name, so that output piped on
holds the results alone.

A JSON line is written whole, however the command is stopped (`whole_lines`):
it goes out in one write with its end of line, and Ctrl-C or SIGTERM arriving
while it is written take effect once it is out.  Otherwise a reader of the
output could be left with a cut record: the system's default for SIGTERM
ends the process wherever it stands, a write to a pipe of more than a few
kilobytes goes out in parts, between which the process may be stopped, and
Python's buffered streams can drop the rest of a write that a signal cut.
"""

from __future__ import annotations

import contextlib
import json
import os
import signal
import sys
import threading
from collections.abc import Iterator
from types import FrameType
from typing import Any, NoReturn

from ..board import Board
from .reader import Skipped
from .table import PROGRAM

__all__ = ["Progress", "print_json_line", "report_skipped", "fail", "plural", "nodes_text", "side_line",
           "game_over_line", "Terminated", "whole_lines"]


class Terminated(BaseException):
    """SIGTERM, raised where the command stands, as Ctrl-C raises KeyboardInterrupt (neither is an
    error of the command's to handle)."""


def plural(count: int, word: str) -> str:
    """``1 line``, ``2 lines``."""
    return f"{count} {word}{'s' * (count != 1)}"


def fail(message: str) -> None:
    print(f"{PROGRAM}: error: {message}", file=sys.stderr)


def report_skipped(line: Skipped) -> None:
    """A line the reader skipped, with its reason (the reader tells of them in the order read)."""
    print(f"{PROGRAM}: skipped {line.label}: {line.reason}", file=sys.stderr)


def print_json_line(entry: dict[str, Any]) -> None:
    global _writing
    _writing = True
    try:
        _write_whole(json.dumps(entry) + "\n")
    finally:
        _writing = False
    if _held:
        number = _held[0]
        _held.clear()
        _stop(number)


def _write_whole(text: str) -> None:
    """`text` on standard output, every byte of it.

    Straight to the file descriptor, until all is written: a write to a pipe that a signal
    interrupts part way returns short, and Python's buffered streams can drop the rest of
    such a write without an error.
    """
    stream = sys.stdout
    try:
        descriptor = stream.fileno()
    except (AttributeError, OSError, ValueError):  # not a file (output captured in memory)
        stream.write(text)
        stream.flush()
        return
    stream.flush()  # what was printed before goes first
    data = memoryview(text.encode(stream.encoding or "utf-8"))
    while data:
        data = data[os.write(descriptor, data):]


# While a line is written, the signals that arrive are held here (the main thread only
# handles signals, and only it writes the lines).
_writing = False
_held: list[int] = []
_STOPPING = (signal.SIGINT, signal.SIGTERM)


def _stop(number: int) -> NoReturn:
    if number == signal.SIGINT:
        raise KeyboardInterrupt
    raise Terminated


def _on_signal(number: int, frame: FrameType | None) -> None:
    if _writing:
        _held.append(number)
    else:
        _stop(number)


@contextlib.contextmanager
def whole_lines() -> Iterator[None]:
    """Ctrl-C and SIGTERM stop the command where it stands (KeyboardInterrupt, `Terminated`),
    except within a JSON line, which is finished first.  Signals the process ignores stay
    ignored; outside the main thread, where Python takes no signals, nothing changes."""
    if threading.current_thread() is not threading.main_thread():
        yield
        return
    previous = {number: signal.getsignal(number) for number in _STOPPING}
    for number, handler in previous.items():
        if handler is not signal.SIG_IGN:
            signal.signal(number, _on_signal)
    try:
        yield
    finally:
        for number, handler in previous.items():
            signal.signal(number, handler if handler is not None else signal.SIG_DFL)


class Progress:
    """Progress on standard error: a self-erasing line on a terminal, plain lines when asked elsewhere.

    `total` is None when it is not known (an input still being read): the count alone is shown.
    """

    def __init__(self, total: int | None, wanted: bool | None) -> None:
        self.total = total
        self.terminal = sys.stderr.isatty()
        self.active = wanted if wanted is not None else total is None or total > 1

    def show(self, number: int, label: str) -> None:
        if self.active:
            text = f"[{number}{'' if self.total is None else f'/{self.total}'}] {label}"
            if self.terminal:
                print(f"\r{text} ...", end="", file=sys.stderr, flush=True)
            else:
                print(text, file=sys.stderr, flush=True)

    def clear(self) -> None:
        if self.active and self.terminal:
            print("\r\033[K", end="", file=sys.stderr, flush=True)


def nodes_text(nodes: int | None, seconds: float) -> str:
    if nodes is None:
        return ""
    if seconds <= 0:
        return f", {nodes:,} nodes"
    # A short analysis is slow per node (its start is most of its time): thousands then.
    per_second = nodes / seconds
    rate = f"{per_second / 1e6:.1f} M" if per_second >= 1e6 else f"{per_second / 1e3:.1f} k"
    return f", {nodes:,} nodes, {rate} nodes/s"


def side_line(board: Board) -> str:
    """Who moves, and how many squares are empty; for a finished game, its `game_over_line`."""
    if board.is_game_over():
        return game_over_line(board)
    return f"{board.turn} ({board.turn.letter}) to move, {plural(board.empty_count(), 'empty square')}"


def game_over_line(board: Board) -> str:
    """``game over: 40-24 (Black wins by 16)``: the final count, the empty squares to the winner."""
    score = board.final_score()
    winner = "a draw" if score == 0 else f"{'Black' if score > 0 else 'White'} wins by {abs(score)}"
    return f"game over: {board.result()} ({winner})"
