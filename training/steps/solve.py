"""The solve step: exact scores of the selected positions (and, from the third round, of
the branch positions), in chunks keyed by position, and the lookup of those scores."""

from __future__ import annotations

import numpy as np

from .branch import FILLED_STAGES, branch_positions
from .work import Work, log, stage_of

SOLVE_CHUNK = 25_000


def solve(work: Work) -> None:
    """Exact scores of the selected positions, in chunks; from the third round those of the
    branch positions and of stage 5's game positions, with the previous round's network."""
    if work.round >= 3:
        work.drop_unfinished_chunks("solve", ".score")
        s = work.selection()
        fill = s["first"][np.unique(s["inverse"][np.flatnonzero(
            s["train"] & np.isin(stage_of(s["empties"]), FILLED_STAGES))])]
        b = branch_positions(work)
        both = {name: np.concatenate([s[name][fill], b[name]]) for name in ("keys", "player", "opponent", "empties")}
        rows = np.flatnonzero(~np.isin(both["keys"], work.solved()[0]))
        rows = rows[np.argsort(both["empties"][rows], kind="stable")]
        log(f"solve: {len(rows)} positions of stages {FILLED_STAGES} and branch positions to solve")
        work.run_in_chunks("solve", ".score", both, rows, 2 * SOLVE_CHUNK, "solve", "--weights",
                           str(work.previous_network()))
        return
    s = work.selection()
    work.drop_unfinished_chunks("solve", ".score")
    done, _ = work.solved()
    rows = s["first"][np.unique(s["inverse"][np.flatnonzero(s["solve"])])]
    rows = rows[~np.isin(s["keys"][rows], done)]
    # Fewest empties first: the late stages can be trained while the rest is solved.
    rows = rows[np.argsort(s["empties"][rows], kind="stable")]
    log(f"solve: {len(done)} positions solved before, {len(rows)} to solve")
    work.run_in_chunks("solve", ".score", s, rows, SOLVE_CHUNK, "solve", "--weights", str(work.ordering_weights))


def exact_scores(work: Work, s: dict) -> np.ndarray:
    """Exact score per row, NaN where the position is not solved."""
    keys, scores = work.solved()
    order = np.argsort(keys)
    keys, scores = keys[order], scores[order]
    at = np.minimum(np.searchsorted(keys, s["keys"]), max(len(keys) - 1, 0))
    found = (keys[at] == s["keys"]) if len(keys) else np.zeros(len(s["keys"]), dtype=bool)
    return np.where(found, scores[at] if len(keys) else 0, np.nan).astype(np.float32)
