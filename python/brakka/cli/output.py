"""What the commands print besides their tables: skipped lines, progress, JSON Lines, counts.

Results go to standard output; skipped lines, progress and errors to standard
error, each line starting with the program's name, so that output piped on
holds the results alone.
"""

from __future__ import annotations

import json
import sys
from typing import Any

from ..board import Board
from .reader import Skipped
from .table import PROGRAM

__all__ = ["Progress", "print_json_line", "report_skipped", "fail", "plural", "nodes_text", "side_line"]


def plural(count: int, word: str) -> str:
    """``1 line``, ``2 lines``."""
    return f"{count} {word}{'s' * (count != 1)}"


def fail(message: str) -> None:
    print(f"{PROGRAM}: error: {message}", file=sys.stderr)


def report_skipped(line: Skipped) -> None:
    """A line the reader skipped, with its reason (the reader tells of them in the order read)."""
    print(f"{PROGRAM}: skipped {line.label}: {line.reason}", file=sys.stderr)


def print_json_line(entry: dict[str, Any]) -> None:
    print(json.dumps(entry), flush=True)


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
    rate = f", {nodes / seconds / 1e6:.1f} M nodes/s" if seconds > 0 else ""
    return f", {nodes:,} nodes{rate}"


def side_line(board: Board) -> str:
    return f"{board.turn} ({board.turn.letter}) to move, {plural(board.empty_count(), 'empty square')}"
