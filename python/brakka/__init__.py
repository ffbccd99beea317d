"""Othello analysis from Python.

Two native modules do the work: ``brakkamod`` (the engine: exact and
win/draw/loss endgame solving, midgame search with a pattern network, move
classing) and ``quorvamod`` (stateless board utilities).  Both take the same
100-byte board.  This package holds the shipped data and the Python front end.
"""

from __future__ import annotations

import contextlib
import os
import pathlib

__all__ = ["data_dir", "in_data_dir"]


def data_dir() -> pathlib.Path:
    """The folder holding the shipped "brakkamod.dat" (and any "BRAKKA.bib")."""
    return pathlib.Path(__file__).resolve().parent / "data"


@contextlib.contextmanager
def in_data_dir(folder: os.PathLike | str | None = None):
    """Run a block with the working directory set to the data folder.

    The engine opens its files by bare name in the current directory, and only
    while it initialises; this lends it the folder for that moment instead of
    copying files into the caller's directory.
    """
    previous = os.getcwd()
    os.chdir(folder if folder is not None else data_dir())
    try:
        yield
    finally:
        os.chdir(previous)
