"""Labels by search for the positions without an exact score: relabel (second round,
depth 6 with the first round's network), deeplabel (sixth round, depth 8 with the fifth
round's) and pack, which keeps the finished deep labels in the repository."""

from __future__ import annotations

import pathlib
import sys

import numpy as np

from brakka.files import replacing

from .solve import SOLVE_CHUNK, exact_scores
from .work import TRAINING, Work, log, stage_of

# The second round labels the positions of these stages that have no exact score by a
# search of SEARCH_LABEL_DEPTH plies with the first round's network (leaves 6 plies nearer
# the exact range), measured far closer to the exact score than a game's continuation.
SEARCH_LABEL_STAGES = (3, 4)
SEARCH_LABEL_DEPTH = 6

# Deeper labels for the same rows, under way over several sessions (about 3 h for stage 3
# alone on 8 threads): a depth-8 search with the fifth round's network is 10-15 % nearer the
# exact score at 22-24 empties than the depth-6 labels of the second round.  Chunks are small,
# so that a stopped run loses little; `pack` keeps the finished ones in the repository
# (DEEP_LABEL_ARCHIVE), since they cost more than a session to rebuild, and `deeplabel`
# takes them from there into an empty work folder.  Positions at 24 empties come first,
# where the static error is measured, then outwards through stage 3, then stage 4.
DEEP_LABEL_DEPTH = 8
DEEP_LABEL_ROUND = 5  # whose network searches
# The stages the sixth round retrains on them (stage 4's rows come after stage 3's).
DEEP_LABEL_STAGES = (3,)
DEEP_LABEL_ORDER = (24, 23, 25, 22, 26, 27, 21, 20, 19, 18)
DEEP_LABEL_CHUNK = 10_000
DEEP_LABEL_ARCHIVE = TRAINING / "labels" / "deep-8.npz"
DEEP_LABEL_FOLDER = f"relabel-{DEEP_LABEL_DEPTH}"


def relabel_rows(work: Work, s: dict) -> np.ndarray:
    """Training rows whose label the second round takes from a search: those of
    SEARCH_LABEL_STAGES without an exact score, but for the Logistello games (their
    endgames were played perfectly, so their continuation labels are nearly exact here)
    and WTHOR's positions at 24 empties (labelled by the exact theoretical score)."""
    stage = stage_of(s["empties"])
    rows = np.flatnonzero(s["train"] & np.isin(stage, SEARCH_LABEL_STAGES))
    exact = exact_scores(work, {"keys": s["keys"][rows]})
    source, empties = s["source"][rows], s["empties"][rows]
    return rows[np.isnan(exact) & (source != 1) & ~((source == 0) & (empties == 24))]


def searched(work: Work) -> tuple[np.ndarray, np.ndarray]:
    """(keys, values) of every finished search chunk, as solved() for the exact scores."""
    return work.finished_chunks("relabel", ".value", np.float32)


def deep_labelled(work: Work) -> tuple[np.ndarray, np.ndarray]:
    """(keys, values) of every finished deep-label chunk."""
    return work.finished_chunks(DEEP_LABEL_FOLDER, ".value", np.float32)


def searched_values(work: Work, s: dict) -> np.ndarray:
    """Search value per row, NaN where the position was not searched; from the sixth
    round on the deep label where there is one."""
    keys, values = searched(work)
    if work.round >= 6:
        deep_keys, deep_values = deep_labelled(work)
        # Later entries win below, so the deep labels go last.
        keys, values = np.concatenate([keys, deep_keys]), np.concatenate([values, deep_values])
    if not len(keys):
        return np.full(len(s["keys"]), np.nan, dtype=np.float32)
    order = np.argsort(keys, kind="stable")
    keys, values = keys[order], values[order]
    # The last of equal keys: searchsorted(side="right") - 1.
    at = np.maximum(np.searchsorted(keys, s["keys"], side="right") - 1, 0)
    return np.where(keys[at] == s["keys"], values[at], np.nan).astype(np.float32)


def relabel(work: Work) -> None:
    """(Second round) search values, with the first round's network, of the positions between
    18 and 27 empties that have no exact score."""
    network = work.path("round-1.dat")
    if not network.exists():
        sys.exit("relabel: the first round's network work/round-1.dat is missing (run the first round)")
    s = work.selection()
    work.drop_unfinished_chunks("relabel", ".value")
    rows = relabel_rows(work, s)
    rows = rows[~np.isin(s["keys"][rows], searched(work)[0])]
    log(f"relabel: {len(rows)} positions to search at depth {SEARCH_LABEL_DEPTH}")
    work.run_in_chunks("relabel", ".value", s, rows, 4 * SOLVE_CHUNK, "search", "--weights", str(network),
                       "--depth", str(SEARCH_LABEL_DEPTH))


def deeplabel(work: Work) -> None:
    """(Sixth round) the same positions searched deeper with the fifth round's network."""
    network = work.round_network(DEEP_LABEL_ROUND)
    if not network.exists():
        sys.exit(f"deeplabel: the network {network} is missing (run the fifth round, or see "
                 "training/README.md for taking it from the repository)")
    work.drop_unfinished_chunks(DEEP_LABEL_FOLDER, ".value")
    done = restore_deep_labels(work, DEEP_LABEL_ARCHIVE)
    s = work.selection()
    rows = relabel_rows(work, s)
    rows = rows[~np.isin(s["keys"][rows], done)]
    rank = np.full(61, len(DEEP_LABEL_ORDER), dtype=np.int64)
    rank[list(DEEP_LABEL_ORDER)] = np.arange(len(DEEP_LABEL_ORDER))
    rows = rows[np.argsort(rank[s["empties"][rows]], kind="stable")]
    log(f"deeplabel: {len(done)} done, {len(rows)} positions to search at depth {DEEP_LABEL_DEPTH}")
    work.run_in_chunks(DEEP_LABEL_FOLDER, ".value", s, rows, DEEP_LABEL_CHUNK, "search", "--weights", str(network),
                       "--depth", str(DEEP_LABEL_DEPTH))


def restore_deep_labels(work: Work, archive: pathlib.Path) -> np.ndarray:
    """The keys of every finished deep label: the archived ones that the work folder
    lacks are written into it first, as one more chunk."""
    done = deep_labelled(work)[0]
    if not archive.exists():
        return done
    with np.load(archive) as z:
        keys, values = z["keys"].astype("<u8"), z["values"].astype("<f4")
    missing = ~np.isin(keys, done)
    if not missing.any():
        return done
    directory = work.path(DEEP_LABEL_FOLDER, "x").parent
    number = work.next_chunk_number(directory)
    base = directory / f"chunk-{number:04d}"
    keys[missing].tofile(base.with_suffix(".keys"))
    values[missing].tofile(base.with_suffix(".value"))
    log(f"deeplabel: {int(missing.sum())} labels taken from {archive}")
    return np.concatenate([done, keys[missing]])


def pack(work: Work, archive: pathlib.Path = DEEP_LABEL_ARCHIVE) -> None:
    """Keeps the finished deep labels in the repository (compressed), with those the
    archive already held."""
    restore_deep_labels(work, archive)
    keys, values = deep_labelled(work)
    archive.parent.mkdir(exist_ok=True)
    with replacing(archive, binary=True) as out:
        np.savez_compressed(out, keys=keys, values=values)
    log(f"pack: {len(keys)} deep labels in {archive} ({archive.stat().st_size} bytes)")
