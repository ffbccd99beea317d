"""What the engine takes, and how it refuses.

Searches go MIN_DEPTH..MAX_DEPTH plies deep (DEFAULT_DEPTH unless told), selective ones up to
MAX_SELECTIVE_DEPTH with cuts of a confidence in MIN_CONFIDENCE..MAX_CONFIDENCE percent
(DEFAULT_CONFIDENCE unless told); the solvers take at most
MAX_SOLVE_EMPTIES empty squares; `EngineError` is the engine's failure.  They
sit below `engine` so that the code the engine runs for its callers (the game
review) checks its arguments and reports a failed answer as the engine does.
"""

from __future__ import annotations

__all__ = ["MIN_DEPTH", "MAX_DEPTH", "DEFAULT_DEPTH", "MAX_SOLVE_EMPTIES", "MAX_SELECTIVE_DEPTH",
           "MIN_CONFIDENCE", "MAX_CONFIDENCE", "DEFAULT_CONFIDENCE", "EngineError"]

MIN_DEPTH, MAX_DEPTH = 2, 16
# The depth of an analysis or a game review when none is given, in Python and on the command line.
DEFAULT_DEPTH = 12
MAX_SOLVE_EMPTIES = 32
# A selective search may go to the end of the game; below 50% a cut is a guess, and 100% is full width.
MAX_SELECTIVE_DEPTH = 60
MIN_CONFIDENCE, MAX_CONFIDENCE = 50.0, 99.9
DEFAULT_CONFIDENCE = 95.0


class EngineError(RuntimeError):
    """The engine could not start, is closed, or another engine is running."""
