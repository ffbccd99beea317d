"""The commands that hold a conversation: ``play`` in the terminal, ``nboard`` with a GUI."""

from __future__ import annotations

import argparse
import functools
import sys

from ..nboard import NBoardAdapter
from ..play import play_game
from . import options
from .reader import read_one
from .table import EXIT_OK, EngineFactory

__all__ = ["run_play", "run_nboard"]


def run_play(args: argparse.Namespace, engines: EngineFactory) -> int:
    board = read_one(args.position)
    human = {"black": 2, "white": 1, "none": None}[args.colour]
    with engines(**options.engine_options(args)) as engine:
        clock = getattr(args, "clock", None)  # a Namespace built by hand may lack it
        play_game(engine, board, human=human, depth=args.depth, exact_from=args.exact,
                  clock=clock * 60 if clock is not None else None)
    return EXIT_OK


def run_nboard(args: argparse.Namespace, engines: EngineFactory) -> int:
    factory = functools.partial(engines, **options.engine_options(args))
    NBoardAdapter(factory).serve(sys.stdin, sys.stdout)
    return EXIT_OK
