"""The quality step: how far the continuation labels lie from exact scores."""

from __future__ import annotations

import json

import numpy as np

from brakka.files import replacing

from .labels import anchor_values
from .solve import exact_scores
from .work import SOURCES, Work, log


def quality(work: Work) -> None:
    """How good the continuation labels are, measured on solved positions: the label a
    position at e > 16 empties gets from its game's anchor against its exact score, and,
    as a proxy for longer distances, how far the exact value of a game drifts over d
    moves after its anchor.  Written to label-quality.json."""
    s = work.selection()
    exact = exact_scores(work, s)
    report: dict = {"continuation_vs_exact": {}, "drift_after_anchor": {}, "theoretical_vs_anchor": {}}
    for src, source in enumerate(SOURCES):
        at = slice(s["offsets"][src], s["offsets"][src + 1])
        r, label = anchor_values(work, source, exact[at])
        anchors = np.load(work.path("select", f"anchors-{source}.npy"))
        anchor_row = anchors[r["game"].astype(np.int64)]
        truth = exact[at]
        distance = np.where(anchor_row >= 0, r["empties"].astype(int) - r["empties"][anchor_row].astype(int), 99)
        good = ~np.isnan(label) & ~np.isnan(truth)
        for d in range(-15, 3):
            pick = good & (distance == d)
            if pick.sum() >= 100:
                error = label[pick] - truth[pick]
                key = "continuation_vs_exact" if d > 0 else "drift_after_anchor"
                report[key].setdefault(source, {})[str(abs(d))] = {
                    "positions": int(pick.sum()), "mae": round(float(np.abs(error).mean()), 3),
                    "rmse": round(float(np.sqrt((error ** 2).mean())), 3)}
        if source == "wthor":
            theoretical = np.load(work.path("games", "wthor-theoretical.npy")).astype(np.float32)
            games = np.flatnonzero(anchors >= 0)
            v = exact[at][anchors[games]]
            black = r["black"][anchors[games]] == 1
            v_black = np.where(black, v, -v)
            pick = ~np.isnan(v_black)
            diff = theoretical[games][pick] - v_black[pick]
            report["theoretical_vs_anchor"] = {"games": int(pick.sum()),
                                               "mae": round(float(np.abs(diff).mean()), 3),
                                               "rmse": round(float(np.sqrt((diff ** 2).mean())), 3)}
    target = work.path("label-quality.json")
    with replacing(target) as out:
        out.write(json.dumps(report, indent=1) + "\n")
    log(f"quality: {json.dumps(report)}")
