"""Types of the command line's numeric options, shared by the commands that take them."""

from __future__ import annotations

import argparse

from .engine import MAX_DEPTH, MAX_SOLVE_EMPTIES, MIN_DEPTH

__all__ = ["depth", "empties", "seconds"]


def depth(text: str) -> int:
    """A search depth, MIN_DEPTH..MAX_DEPTH."""
    try:
        value = int(text)
    except ValueError:
        raise argparse.ArgumentTypeError(f"{text!r} is not a number") from None
    if not MIN_DEPTH <= value <= MAX_DEPTH:
        raise argparse.ArgumentTypeError(f"depth {value} is outside {MIN_DEPTH}..{MAX_DEPTH}")
    return value


def empties(text: str) -> int:
    """A number of empty squares the solvers take, 0..MAX_SOLVE_EMPTIES."""
    try:
        count = int(text)
    except ValueError:
        raise argparse.ArgumentTypeError(f"{text!r} is not a number") from None
    if not 0 <= count <= MAX_SOLVE_EMPTIES:
        raise argparse.ArgumentTypeError(f"{count} is outside 0..{MAX_SOLVE_EMPTIES}")
    return count


def seconds(text: str) -> float:
    """A positive, finite number of seconds."""
    try:
        value = float(text)
    except ValueError:
        raise argparse.ArgumentTypeError(f"{text!r} is not a number") from None
    if not value > 0 or value == float("inf"):
        raise argparse.ArgumentTypeError(f"{text} is not a positive number of seconds")
    return value
