"""The label of every selected position: its exact score where solved, else its game's
continuation, from the second round on a search value where there is one."""

from __future__ import annotations

import numpy as np

from .search_labels import searched_values
from .selection import ANCHOR_EMPTIES
from .solve import exact_scores
from .work import SOURCES, Work


def anchor_values(work: Work, source: str, exact: np.ndarray) -> tuple[np.ndarray, np.ndarray]:
    """(records, value) of one source: per position the exact value of its game's anchor,
    seen from the position's side to move (NaN without an anchor or its score).  `exact`:
    the source's rows of exact_scores."""
    r = work.load_records(source)
    anchor_row = np.load(work.path("select", f"anchors-{source}.npy"))[r["game"].astype(np.int64)]
    has_anchor = anchor_row >= 0
    rows = anchor_row[has_anchor]
    value = np.full(len(r), np.nan, dtype=np.float32)
    v = exact[rows]
    if source == "logistello":
        # Logistello solved its endgames, so a game's final score is its anchor's exact value
        # (equal in 1,000 of 1,000 games drawn at random): a work folder whose solves are not
        # (yet) there still labels these games as a full run does.
        v = np.where(np.isnan(v), r["final"][rows], v)
    value[has_anchor] = np.where(r["black"][has_anchor] == r["black"][rows], v, -v)
    return r, value


def labels(work: Work, s: dict) -> tuple[np.ndarray, np.ndarray]:
    """(label, exact) per row: the exact score where solved, else the continuation
    label (the game's anchor value, seen from the side to move), averaged over every
    occurrence of the position in any game."""
    exact = exact_scores(work, s)
    label = s["continuation"].copy()
    for src, source in enumerate(SOURCES):
        at = slice(s["offsets"][src], s["offsets"][src + 1])
        value = anchor_values(work, source, exact[at])[1]
        fill = np.isnan(label[at]) & ~np.isnan(value)
        label[at][fill] = value[fill]
    # Average the continuation labels of each unique position over its games.
    known = ~np.isnan(label)
    total = np.bincount(s["inverse"][known], weights=label[known], minlength=len(s["first"]))
    count = np.bincount(s["inverse"][known], minlength=len(s["first"]))
    mean = np.where(count > 0, total / np.maximum(count, 1), np.nan).astype(np.float32)
    label = np.where(np.isnan(exact), mean[s["inverse"]], exact)
    if work.round >= 2:
        searched = searched_values(work, s)
        # Two plies or less from where the continuation label comes from (a game's anchor at
        # 16 empties, WTHOR's theoretical score at 24), the continuation is as good as the
        # search and independent of it: the mean of the two beats either.
        near = (s["empties"] <= ANCHOR_EMPTIES + 2) | ((s["source"] == 0) & (s["empties"] > 24) & (s["empties"] <= 26))
        use = ~np.isnan(searched) & np.isnan(exact)
        label[use] = np.where(near[use] & ~np.isnan(label[use]), 0.5 * (label[use] + searched[use]), searched[use])
    return label, ~np.isnan(exact)
