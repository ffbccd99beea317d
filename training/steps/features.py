"""The features step: pattern codes and features of every training position, per stage,
with the labels the train step fits."""

from __future__ import annotations

import os

import numpy as np

from brakka.files import replacing

from .branch import FILLED_STAGES, branch_positions, branch_stages, branch_stages_until
from .labels import labels
from .search_labels import (DEEP_LABEL_ARCHIVE, DEEP_LABEL_STAGES, SEARCH_LABEL_STAGES, relabel_rows,
                            restore_deep_labels, searched_values)
from .solve import exact_scores
from .work import PLY_BOUNDS, SOURCES, Work, log, stage_of


def features(work: Work) -> None:
    """Pattern codes and features of every training position, per stage, once every label of
    the stage is there."""
    deep = restore_deep_labels(work, DEEP_LABEL_ARCHIVE) if work.round >= 6 else None
    s = work.selection()
    label, exact = labels(work, s)
    # Searched labels weigh as much as exact ones in training (their error, 3-4 discs, is
    # below the experts' continuations); the others weigh by their source.
    searched = ~np.isnan(searched_values(work, s)) if work.round >= 2 else np.zeros(len(label), dtype=bool)
    stage = stage_of(s["empties"])
    for k in range(len(PLY_BOUNDS)):
        target = work.stages(f"stage-{k}.npz")
        if target.exists():
            continue
        changed = SEARCH_LABEL_STAGES if work.round == 2 else branch_stages(work.round)
        if work.round == 3:
            changed += FILLED_STAGES
        if work.round >= 6:
            changed = DEEP_LABEL_STAGES
        if work.round >= 2 and k not in changed:
            # Unchanged data: the previous round's data and network serve again.
            previous = work.in_round(work.round - 1)
            for name in (f"stage-{k}.npz", f"model-{k}.pt"):
                if previous.stages(name).exists():
                    os.link(previous.stages(name), work.stages(name))
            continue
        rows = np.flatnonzero(s["train"] & (stage == k))
        missing = int(np.isnan(label[rows]).sum())
        if deep is not None:
            wanted = relabel_rows(work, s)
            wanted = wanted[stage_of(s["empties"][wanted]) == k]
            undone = int((~np.isin(s["keys"][wanted], deep)).sum())
            if undone:
                log(f"features: stage {k} waits for {undone} deep labels (deeplabel not finished)")
                continue
        if work.round >= 3 and k in FILLED_STAGES:
            missing = int((~exact[rows]).sum())
        if missing:
            log(f"features: stage {k} waits for {missing} labels (solve not finished)")
            continue
        columns = dict(player=s["player"][rows], opponent=s["opponent"][rows], label=label[rows], exact=exact[rows],
                       searched=searched[rows], empties=s["empties"][rows], source=s["source"][rows])
        if work.round >= 3 and k in branch_stages_until(work.round):
            columns = with_branch_rows(work, k, columns)
            if columns is None:
                continue
        positions = work.stages(f"stage-{k}.pos")
        np.stack([columns["player"], columns["opponent"]], axis=1).astype("<u8").tofile(positions)
        raw = work.stages(f"stage-{k}.features")
        work.run_tool("features", str(positions), str(raw))
        record = np.fromfile(raw, dtype=np.uint8).reshape(len(columns["label"]), 16 + 23)
        with replacing(target, binary=True) as out:
            np.savez(out, codes=record[:, :16].copy().view("<u2"), features=record[:, 16:], **columns)
        positions.unlink()
        raw.unlink()
        log(f"features: stage {k}, {len(columns['label'])} positions, {int(columns['exact'].sum())} with exact "
            f"labels")


def with_branch_rows(work: Work, k: int, columns: dict) -> dict | None:
    """The stage's game positions and its branch positions, all exactly solved (source
    3); None while some of the latter wait for their scores."""
    b = branch_positions(work)
    rows = np.flatnonzero(stage_of(b["empties"]) == k)
    score = exact_scores(work, {"keys": b["keys"][rows]})
    if np.isnan(score).any():
        log(f"features: stage {k} waits for {int(np.isnan(score).sum())} branch scores (solve not finished)")
        return None
    n = len(rows)
    extra = dict(player=b["player"][rows], opponent=b["opponent"][rows], label=score, exact=np.ones(n, dtype=bool),
                 searched=np.zeros(n, dtype=bool), empties=b["empties"][rows],
                 source=np.full(n, len(SOURCES), dtype=np.uint8))
    return {name: np.concatenate([columns[name], extra[name].astype(columns[name].dtype)]) for name in columns}
