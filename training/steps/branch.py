"""The branch step (rounds 3 to 5): positions near the games' own at 8-16 empties that no
game reached, drawn with the previous round's network; that round's solve gives their
exact scores (and in the third, those of stage 5's game positions)."""

from __future__ import annotations

import collections

import numpy as np

from brakka.files import replacing

from .positions import canonical_keys, popcount
from .work import Work, log, stage_of

# The third round adds positions no game reached to the stages whose exact scores are cheap.
# Each run draws descendants of the training positions at `origin` empties, each of
# 1..depth moves drawn by the previous round's network at `temperature` discs (brakka_train
# branch), `count` per position, and keeps those that land on `kept` empties.  Halving
# stage 6's data raised its error on held-out games by 5 %, so more data still pays there.
# The round also solves stage 5's game positions that still had continuation labels; its
# new positions stop at 16 empties, since a solve at 17 costs twice as much.  The fourth
# round draws as many again with the third round's network (other seeds), the fifth half as
# many more again with the fourth round's (three draws per source position at 10-15 empties).
BranchRun = collections.namedtuple("BranchRun", "kept origin depth count temperature seed round")
BRANCH_RUNS = (BranchRun(range(8, 16), range(16, 22), 6, 2, 2.0, 11, 3),
               BranchRun((16,), range(18, 22), 4, 1, 2.0, 12, 3),
               BranchRun(range(8, 16), range(16, 22), 6, 2, 2.0, 21, 4),
               BranchRun((16,), range(18, 22), 4, 1, 2.0, 22, 4),
               BranchRun(range(8, 16), range(16, 22), 6, 3, 2.0, 31, 5),
               BranchRun((16,), range(18, 22), 4, 1, 2.0, 32, 5))
FILLED_STAGES = (5,)


def branch_stages_until(round_number: int) -> tuple[int, ...]:
    """The stages that have branch positions by this round."""
    return tuple(sorted({k for r in range(3, round_number + 1) for k in branch_stages(r)}))


def branch_stages(round_number: int) -> tuple[int, ...]:
    """The stages that get new branch positions in this round."""
    kept = np.array(sorted({e for run in BRANCH_RUNS if run.round == round_number for e in run.kept}), dtype=np.int64)
    return tuple(sorted(set(stage_of(kept).tolist())))


def branch_positions(work: Work) -> dict:
    """The positions of every run up to this round, each once (runs may draw the same position)."""
    runs = []
    for number, run in enumerate(BRANCH_RUNS):
        if run.round > work.round:
            continue
        with np.load(work.path("branch", f"run-{number}.npz")) as z:
            runs.append({k: z[k] for k in z.files})
    b = {k: np.concatenate([r[k] for r in runs]) for k in runs[0]}
    _, first = np.unique(b["keys"], return_index=True)
    return {k: v[np.sort(first)] for k, v in b.items()}


def branch(work: Work) -> None:
    """This round's branch runs: descendants of the training positions, drawn with the previous
    round's network, that no game and no earlier run reached."""
    network = work.previous_network()
    s, known = None, None
    for number, run in enumerate(BRANCH_RUNS):
        target = work.path("branch", f"run-{number}.npz")
        if run.round != work.round or target.exists():
            continue
        if s is None:
            s = work.selection()
            # Not a position of any game, the held-out ones included, nor one an earlier
            # round drew already.
            held = work.load_records("wthor-holdout")
            earlier = [np.load(work.path("branch", f"run-{n}.npz"))["keys"]
                       for n, r in enumerate(BRANCH_RUNS) if r.round < work.round]
            known = np.concatenate([s["keys"], canonical_keys(held["player"], held["opponent"]), *earlier])
        rows = np.flatnonzero(s["train"] & np.isin(s["empties"], run.origin))
        sources = work.path("branch", "from.pos")
        np.stack([s["player"][rows], s["opponent"][rows]], axis=1).astype("<u8").tofile(sources)
        drawn = work.path("branch", "drawn.pos")
        work.run_tool("branch", str(sources), str(drawn), "--weights", str(network), "--depth", str(run.depth),
                      "--count", str(run.count), "--temperature", str(run.temperature), "--seed", str(run.seed))
        pairs = np.fromfile(drawn, dtype="<u8").reshape(-1, 2)
        keys = canonical_keys(pairs[:, 0], pairs[:, 1])
        _, first = np.unique(keys, return_index=True)
        pairs, keys = pairs[first], keys[first]
        empties = (64 - popcount(pairs[:, 0] | pairs[:, 1])).astype(np.uint8)
        keep = ~np.isin(keys, known) & np.isin(empties, run.kept)
        with replacing(target, binary=True) as out:
            np.savez(out, player=pairs[keep, 0], opponent=pairs[keep, 1], keys=keys[keep], empties=empties[keep])
        sources.unlink()
        drawn.unlink()
        log(f"branch: run {number}, {len(pairs)} unique descendants, {int(keep.sum())} new ones: "
            f"{np.bincount(empties[keep], minlength=18)[8:18].tolist()} at 8..17 empties")
