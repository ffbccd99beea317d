"""The select step: the unique positions (by canonical form) of every game, which of them
to solve exactly, and the continuation labels of the others."""

from __future__ import annotations

import numpy as np

from brakka.files import replacing

from .positions import canonical_keys
from .work import SOURCES, Work, log

# Exact solving: the empties at which every game is solved (its anchor: the value that
# labels the game's earlier positions), and how many positions of each smaller or
# slightly larger count are solved besides.
ANCHOR_EMPTIES = 16
EXACT_CAP = {e: 10**9 for e in range(1, 16)} | {16: 150_000, 17: 30_000, 18: 15_000}
# Positions kept for training per empties count beyond the exact ones (continuation labels).
CONTINUATION_CAP = 200_000


def select(work: Work) -> None:
    """Unique positions (by canonical form), the positions to solve exactly, the continuation
    labels of the others."""
    target = work.path("select", "positions.npz")
    if target.exists():
        return
    theoretical = np.load(work.path("games", "wthor-theoretical.npy")).astype(np.float32)
    held = work.load_records("wthor-holdout")
    held_keys = set(canonical_keys(held["player"], held["opponent"]).tolist())
    columns = {name: [] for name in ("player", "opponent", "empties", "source", "game", "continuation")}
    sizes, anchor_rows = [0], []
    for s, source in enumerate(SOURCES):
        r = work.load_records(source)
        # The anchor of a game: its position with the most empties not above ANCHOR_EMPTIES.
        games = r["game"].astype(np.int64)
        n_games = int(games.max()) + 1
        eligible = r["empties"] <= ANCHOR_EMPTIES
        order = np.lexsort((-r["empties"].astype(np.int64), ~eligible, games))
        first_of_game = np.ones(len(order), dtype=bool)
        first_of_game[1:] = games[order][1:] != games[order][:-1]
        anchor_index = np.full(n_games, -1, dtype=np.int64)
        chosen = order[first_of_game]
        anchor_index[games[chosen]] = np.where(eligible[chosen], chosen, -1)
        # Continuation label, for the side to move: the game's anchor value once solved;
        # until then NaN.  WTHOR games label positions with 24 or more empties by the
        # database's theoretical score (perfect play from 24 empties).
        continuation = np.full(len(r), np.nan, dtype=np.float32)
        if source == "wthor":
            black_value = theoretical[games]
            early = r["empties"] >= 24
            continuation[early] = np.where(r["black"][early] == 1, black_value[early], -black_value[early])
        # Games without an anchor (ended early): the final score, exact at the end.
        no_anchor = anchor_index[games] < 0
        continuation[no_anchor] = r["final"][no_anchor]
        columns["player"].append(r["player"])
        columns["opponent"].append(r["opponent"])
        columns["empties"].append(r["empties"])
        columns["source"].append(np.full(len(r), s, dtype=np.uint8))
        columns["game"].append(r["game"])
        columns["continuation"].append(continuation)
        with replacing(work.path("select", f"anchors-{source}.npy"), binary=True) as out:
            np.save(out, anchor_index)
        sizes.append(len(r))
        anchor_rows.append(anchor_index)
    data = {k: np.concatenate(v) for k, v in columns.items()}
    offsets = np.cumsum(sizes)
    keys = canonical_keys(data["player"], data["opponent"])
    _, first, inverse = np.unique(keys, return_index=True, return_inverse=True)
    log(f"select: {len(keys)} positions, {len(first)} unique")
    keep = np.zeros(len(keys), dtype=bool)
    keep[first] = True
    if held_keys:
        keep &= ~np.isin(keys, np.fromiter(held_keys, dtype=np.uint64, count=len(held_keys)))
    # The anchors are solved whatever the caps.
    anchor_rows = np.concatenate([offsets[k] + a[a >= 0] for k, a in enumerate(anchor_rows)])
    rng = np.random.default_rng(20261214)
    solve = np.zeros(len(keys), dtype=bool)
    train = np.zeros(len(keys), dtype=bool)
    # Positions solved by an earlier run come first, so that a new selection spends
    # no solver time on positions it merely swapped for others.
    solved_before = np.isin(keys, work.solved()[0])
    for e in range(1, 61):
        rows = rng.permutation(np.flatnonzero(keep & (data["empties"] == e)))
        rows = rows[np.argsort(~solved_before[rows], kind="stable")]
        rows = rows[:max(EXACT_CAP.get(e, 0), CONTINUATION_CAP)]
        train[rows] = True
        solve[rows[:EXACT_CAP.get(e, 0)]] = True
    # An anchor may be a duplicate of another game's position: solve the unique one.
    solve[first[inverse[anchor_rows]]] = True
    with replacing(target, binary=True) as out:
        np.savez(out, **data, keys=keys, first=first, inverse=inverse, offsets=offsets, solve=solve, train=train)
    log(f"select: {int(solve.sum())} to solve, {int(train.sum())} for training")
