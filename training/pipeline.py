"""The training pipeline of the evaluation network "brakkamod.dat", step by step.

    python training/pipeline.py [STEP ...] [--work DIR] [--threads N]

Steps, in order (no step given: all of them); each skips what is already on disk, so an
interrupted run resumes where it stopped, and training/README.md says what each makes:

    tool       builds the batch tool brakka_train (C++ engine core, no Python)
    unpack     game files from ../shared/data, without the held-out games (WTHOR 2024)
    selfplay   the engine's own games from the XOT openings, drawn with randomness
    records    every position of every game, with its game, side and final score
    select     unique positions (by canonical form), the positions to solve exactly,
               the continuation labels of the others
    solve      exact scores of the selected positions, in chunks
    quality    how far the continuation labels are from exact scores
    features   pattern codes and features of every training position, per stage
    train      the ten stage networks (PyTorch), several at once, one thread each
    export     the weights file, written with training/weights_file.py
    relabel    (second round) search values, with the first round's network, of the
               positions between 18 and 27 empties that have no exact score
    deeplabel  (sixth round) the same positions searched deeper with the fifth round's network
    pack       the finished deep labels, compressed into training/labels/ (committed)
    branch     (rounds 3 to 5) positions near the games' own at 8-16 empties,
               drawn with the previous round's network; `solve` in that round gives their
               exact scores (and in the third, those of stage 5's game positions)

With no step given the first round runs up to its export (work/round-1.dat), then the
second round relabels and runs features, train and export again (work/stages-2/,
work/round-2.dat), then the third adds the branch positions and runs solve, features, train
and export (work/stages-3/, work/round-3.dat), and the fourth and fifth add more of them
(work/stages-4/, work/round-4.dat; work/stages-5/ and the final files).  A sixth round
(deeplabel, features, train, export with --round 6: work/stages-6/, work/round-6.dat)
retrains stage 3 on the deep labels; it is an experiment, not shipped.  Single steps belong
to the round --round names (default: the fifth).

Needs numpy; `train` needs PyTorch (pip install '.[train]').
"""

from __future__ import annotations

import argparse
import collections
import json
import lzma
import os
import pathlib
import subprocess
import sys
import time

import numpy as np

HERE = pathlib.Path(__file__).resolve().parent
sys.path.insert(0, str(HERE))
ROOT = HERE.parent
SHARED_DATA = ROOT.parent / "shared" / "data"
DEFAULT_WORK = HERE / "work"
HOLDOUT_YEAR = 2024

# One position of a game: the layout brakka_train writes (24 bytes).
RECORD = np.dtype([("player", "<u8"), ("opponent", "<u8"), ("game", "<u4"), ("empties", "u1"),
                   ("final", "i1"), ("move", "u1"), ("black", "u1")])
SOURCES = ("wthor", "logistello", "selfplay")
# Network k serves the plies (discs - 4) below PLY_BOUNDS[k] and not below the previous bound.
PLY_BOUNDS = (17, 27, 33, 39, 43, 45, 47, 49, 53, 61)

# Exact solving: the empties at which every game is solved (its anchor: the value that
# labels the game's earlier positions), and how many positions of each smaller or
# slightly larger count are solved besides.
ANCHOR_EMPTIES = 16
EXACT_CAP = {e: 10**9 for e in range(1, 16)} | {16: 150_000, 17: 30_000, 18: 15_000}
# Positions kept for training per empties count beyond the exact ones (continuation labels).
CONTINUATION_CAP = 200_000
SOLVE_CHUNK = 25_000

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
DEEP_LABEL_ARCHIVE = HERE / "labels" / "deep-8.npz"
DEEP_LABEL_FOLDER = f"relabel-{DEEP_LABEL_DEPTH}"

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
# The round whose export is shipped.  A sixth, which retrains stage 3 on the deep labels,
# runs only when asked for (`--round 6`) and writes work/round-6.dat: its labels did not
# lower the error against exact scores (training/README.md).
ROUNDS = 5
LAST_ROUND = 6

# Self-play rounds: (games per opening, search depth of the choices, temperature in discs).
SELFPLAY_ROUNDS = ((4, 2, 2.0), (8, 2, 1.0))


def log(message: str) -> None:
    print(time.strftime("%H:%M:%S"), message, file=sys.stderr, flush=True)


def branch_stages_until(round_number: int) -> tuple[int, ...]:
    """The stages that have branch positions by this round."""
    return tuple(sorted({k for r in range(3, round_number + 1) for k in branch_stages(r)}))


def branch_stages(round_number: int) -> tuple[int, ...]:
    """The stages that get new branch positions in this round."""
    kept = np.array(sorted({e for run in BRANCH_RUNS if run.round == round_number for e in run.kept}), dtype=np.int64)
    return tuple(sorted(set(Pipeline.stage_of(kept).tolist())))


class Pipeline:
    def __init__(self, work: pathlib.Path, threads: int, weights: pathlib.Path | None, round_number: int = ROUNDS):
        self.work = work
        self.threads = threads
        self.round = round_number
        self.tool = ROOT / "build" / "training" / "brakka_train"
        self._weights = weights

    # -------------------------------------------------------------- helpers
    def path(self, *parts: str) -> pathlib.Path:
        p = self.work.joinpath(*parts)
        p.parent.mkdir(parents=True, exist_ok=True)
        return p

    @property
    def ordering_weights(self) -> pathlib.Path:
        """The network the solver and the self-play use (only for move ordering and choices)."""
        if self._weights is not None:
            return self._weights
        built = self.path("bootstrap.dat")
        if not built.exists():
            subprocess.run([sys.executable, str(HERE / "bootstrap_network.py"), str(built)], check=True)
        return built

    def stages(self, name: str) -> pathlib.Path:
        """A file of this round's stage data and models."""
        return self.path("stages" if self.round == 1 else f"stages-{self.round}", name)

    def run_tool(self, *arguments: str) -> None:
        subprocess.run([str(self.tool), *arguments, "--threads", str(self.threads)], check=True)

    # -------------------------------------------------------------- steps
    def step_tool(self) -> None:
        build = ROOT / "build" / "training"
        subprocess.run(["cmake", "-S", str(ROOT), "-B", str(build), "-G", "Ninja", "-DCMAKE_BUILD_TYPE=Release",
                        "-DBRAKKA_TRAINING=ON", f"-DPython_EXECUTABLE={sys.executable}"], check=True,
                       stdout=subprocess.DEVNULL)
        subprocess.run(["cmake", "--build", str(build), "--target", "brakka_train"], check=True)

    def step_unpack(self) -> None:
        target = self.path("games", "wthor.txt")
        if not target.exists():
            kept, held, theoretical = [], [], []
            with lzma.open(SHARED_DATA / "games-wthor.txt.xz", "rt") as games:
                for line in games:
                    moves, final, theory, year = line.split()
                    if int(year) == HOLDOUT_YEAR:
                        held.append(f"{moves} {final}\n")
                    else:
                        kept.append(f"{moves} {final}\n")
                        theoretical.append(int(theory))
            self.path("games", "wthor-holdout.txt").write_text("".join(held))
            np.save(self.path("games", "wthor-theoretical.npy"), np.array(theoretical, dtype=np.int8))
            target.with_suffix(".partial").write_text("".join(kept))
            target.with_suffix(".partial").rename(target)
            log(f"unpack: {len(kept)} WTHOR games kept, {len(held)} held out ({HOLDOUT_YEAR})")
        target = self.path("games", "logistello.txt")
        if not target.exists():
            with lzma.open(SHARED_DATA / "games-logistello.txt.xz", "rt") as games:
                target.with_suffix(".partial").write_text(games.read())
            target.with_suffix(".partial").rename(target)

    def step_selfplay(self) -> None:
        target = self.path("games", "selfplay.txt")
        if target.exists():
            return
        openings = SHARED_DATA / "xot-openings.txt"
        count = sum(1 for _ in openings.open())
        parts = []
        per_part = 2000
        for round_number, (games, depth, temperature) in enumerate(SELFPLAY_ROUNDS):
            for first in range(0, count, per_part):
                name = f"part-{first:05d}.txt" if round_number == 0 else f"round{round_number}-{first:05d}.txt"
                part = self.path("selfplay", name)
                if not part.exists():
                    self.run_tool("selfplay", str(openings), str(part), "--weights", str(self.ordering_weights),
                                  "--first", str(first), "--count", str(per_part), "--games-per-opening", str(games),
                                  "--depth", str(depth), "--temperature", str(temperature),
                                  "--seed", str(1 + first + 1_000_003 * round_number))
                parts.append(part.read_text())
        target.write_text("".join(parts))
        log(f"selfplay: {sum(p.count(chr(10)) for p in parts)} games")

    def step_records(self) -> None:
        for source in SOURCES + ("wthor-holdout",):
            target = self.path("records", f"{source}.rec")
            if not target.exists():
                self.run_tool("games", str(self.path("games", f"{source}.txt")), str(target))

    def load_records(self, source: str) -> np.ndarray:
        return np.fromfile(self.path("records", f"{source}.rec"), dtype=RECORD)

    def step_select(self) -> None:
        target = self.path("select", "positions.npz")
        if target.exists():
            return
        theoretical = np.load(self.path("games", "wthor-theoretical.npy")).astype(np.float32)
        held = self.load_records("wthor-holdout")
        held_keys = set(canonical_keys(held["player"], held["opponent"]).tolist())
        columns = {name: [] for name in ("player", "opponent", "empties", "source", "game", "continuation")}
        sizes, anchor_rows = [0], []
        for s, source in enumerate(SOURCES):
            r = self.load_records(source)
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
            np.save(self.path("select", f"anchors-{source}.npy"), anchor_index)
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
        solved_before = np.isin(keys, self.solved()[0])
        for e in range(1, 61):
            rows = rng.permutation(np.flatnonzero(keep & (data["empties"] == e)))
            rows = rows[np.argsort(~solved_before[rows], kind="stable")]
            rows = rows[:max(EXACT_CAP.get(e, 0), CONTINUATION_CAP)]
            train[rows] = True
            solve[rows[:EXACT_CAP.get(e, 0)]] = True
        # An anchor may be a duplicate of another game's position: solve the unique one.
        solve[first[inverse[anchor_rows]]] = True
        np.savez(target.with_suffix(".partial.npz"), **data, keys=keys, first=first, inverse=inverse,
                 offsets=offsets, solve=solve, train=train)
        target.with_suffix(".partial.npz").rename(target)
        log(f"select: {int(solve.sum())} to solve, {int(train.sum())} for training")

    def selection(self) -> dict:
        with np.load(self.path("select", "positions.npz")) as z:
            return {k: z[k] for k in z.files}

    def solved(self) -> tuple[np.ndarray, np.ndarray]:
        """(keys, scores) of every finished chunk.  A chunk is its positions' canonical keys
        (chunk-N.keys) and, once solved, their scores (chunk-N.score); keying by position
        lets a later, larger selection reuse every solve."""
        return self.finished_chunks("solve", ".score", np.int8)

    def finished_chunks(self, folder: str, suffix: str, dtype) -> tuple[np.ndarray, np.ndarray]:
        """(keys, values) of the chunks of a folder whose values file exists."""
        keys, values = [], []
        for key_file in sorted(self.path(folder, "x").parent.glob("chunk-*.keys")):
            value_file = key_file.with_suffix(suffix)
            if value_file.exists():
                keys.append(np.fromfile(key_file, dtype=np.uint64))
                values.append(np.fromfile(value_file, dtype=dtype))
        if not keys:
            return np.zeros(0, dtype=np.uint64), np.zeros(0, dtype=dtype)
        return np.concatenate(keys), np.concatenate(values)

    def step_solve(self) -> None:
        if self.round >= 3:
            self.drop_unfinished_chunks("solve", ".score")
            s = self.selection()
            fill = s["first"][np.unique(s["inverse"][np.flatnonzero(
                s["train"] & np.isin(self.stage_of(s["empties"]), FILLED_STAGES))])]
            b = self.branch_positions()
            both = {name: np.concatenate([s[name][fill], b[name]]) for name in ("keys", "player", "opponent", "empties")}
            rows = np.flatnonzero(~np.isin(both["keys"], self.solved()[0]))
            rows = rows[np.argsort(both["empties"][rows], kind="stable")]
            log(f"solve: {len(rows)} positions of stages {FILLED_STAGES} and branch positions to solve")
            self.run_in_chunks("solve", ".score", both, rows, 2 * SOLVE_CHUNK, "solve", "--weights",
                               str(self.previous_network()))
            return
        s = self.selection()
        self.drop_unfinished_chunks("solve", ".score")
        done, _ = self.solved()
        rows = s["first"][np.unique(s["inverse"][np.flatnonzero(s["solve"])])]
        rows = rows[~np.isin(s["keys"][rows], done)]
        # Fewest empties first: the late stages can be trained while the rest is solved.
        rows = rows[np.argsort(s["empties"][rows], kind="stable")]
        log(f"solve: {len(done)} positions solved before, {len(rows)} to solve")
        self.run_in_chunks("solve", ".score", s, rows, SOLVE_CHUNK, "solve", "--weights", str(self.ordering_weights))

    def drop_unfinished_chunks(self, folder: str, suffix: str) -> None:
        """Unfinished chunks of an interrupted run are done again from their keys."""
        for key_file in sorted(self.path(folder, "x").parent.glob("chunk-*.keys")):
            if not key_file.with_suffix(suffix).exists():
                key_file.unlink()

    @staticmethod
    def next_chunk_number(directory: pathlib.Path) -> int:
        """The number after every chunk already in the folder."""
        return 1 + max((int(f.stem.split("-")[1]) for f in directory.glob("chunk-*.keys")), default=-1)

    def run_in_chunks(self, folder: str, suffix: str, s: dict, rows: np.ndarray, size: int, command: str,
                      *options: str) -> None:
        """Runs `brakka_train COMMAND chunk-N.pos chunk-N<suffix> OPTIONS` on the rows, `size` at a
        time, numbering the chunks after those already in the folder; the keys are written
        first, so a chunk without its output file is known to be unfinished."""
        directory = self.path(folder, "x").parent
        number = self.next_chunk_number(directory)
        chunks = [rows[at:at + size] for at in range(0, len(rows), size)]
        for i, chunk in enumerate(chunks):
            base = directory / f"chunk-{number + i:04d}"
            s["keys"][chunk].tofile(base.with_suffix(".keys"))
            positions = base.with_suffix(".pos")
            np.stack([s["player"][chunk], s["opponent"][chunk]], axis=1).astype("<u8").tofile(positions)
            log(f"{folder}: chunk {i + 1}/{len(chunks)}, {len(chunk)} positions, "
                f"{s['empties'][chunk].min()}-{s['empties'][chunk].max()} empties")
            self.run_tool(command, str(positions), str(base.with_suffix(suffix)), *options)
            positions.unlink()

    def exact_scores(self, s: dict) -> np.ndarray:
        """Exact score per row, NaN where the position is not solved."""
        keys, scores = self.solved()
        order = np.argsort(keys)
        keys, scores = keys[order], scores[order]
        at = np.minimum(np.searchsorted(keys, s["keys"]), max(len(keys) - 1, 0))
        found = (keys[at] == s["keys"]) if len(keys) else np.zeros(len(s["keys"]), dtype=bool)
        return np.where(found, scores[at] if len(keys) else 0, np.nan).astype(np.float32)

    def anchor_values(self, source: str, exact: np.ndarray) -> tuple[np.ndarray, np.ndarray]:
        """(records, value) of one source: per position the exact value of its game's anchor,
        seen from the position's side to move (NaN without an anchor or its score).  `exact`:
        the source's rows of exact_scores."""
        r = self.load_records(source)
        anchor_row = np.load(self.path("select", f"anchors-{source}.npy"))[r["game"].astype(np.int64)]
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

    def labels(self, s: dict) -> tuple[np.ndarray, np.ndarray]:
        """(label, exact) per row: the exact score where solved, else the continuation
        label (the game's anchor value, seen from the side to move), averaged over every
        occurrence of the position in any game."""
        exact = self.exact_scores(s)
        label = s["continuation"].copy()
        for src, source in enumerate(SOURCES):
            at = slice(s["offsets"][src], s["offsets"][src + 1])
            value = self.anchor_values(source, exact[at])[1]
            fill = np.isnan(label[at]) & ~np.isnan(value)
            label[at][fill] = value[fill]
        # Average the continuation labels of each unique position over its games.
        known = ~np.isnan(label)
        total = np.bincount(s["inverse"][known], weights=label[known], minlength=len(s["first"]))
        count = np.bincount(s["inverse"][known], minlength=len(s["first"]))
        mean = np.where(count > 0, total / np.maximum(count, 1), np.nan).astype(np.float32)
        label = np.where(np.isnan(exact), mean[s["inverse"]], exact)
        if self.round >= 2:
            searched = self.searched_values(s)
            # Two plies or less from where the continuation label comes from (a game's anchor at
            # 16 empties, WTHOR's theoretical score at 24), the continuation is as good as the
            # search and independent of it: the mean of the two beats either.
            near = (s["empties"] <= ANCHOR_EMPTIES + 2) | ((s["source"] == 0) & (s["empties"] > 24) & (s["empties"] <= 26))
            use = ~np.isnan(searched) & np.isnan(exact)
            label[use] = np.where(near[use] & ~np.isnan(label[use]), 0.5 * (label[use] + searched[use]), searched[use])
        return label, ~np.isnan(exact)

    def step_quality(self) -> None:
        """How good the continuation labels are, measured on solved positions: the label a
        position at e > 16 empties gets from its game's anchor against its exact score, and,
        as a proxy for longer distances, how far the exact value of a game drifts over d
        moves after its anchor.  Written to label-quality.json."""
        s = self.selection()
        exact = self.exact_scores(s)
        report: dict = {"continuation_vs_exact": {}, "drift_after_anchor": {}, "theoretical_vs_anchor": {}}
        for src, source in enumerate(SOURCES):
            at = slice(s["offsets"][src], s["offsets"][src + 1])
            r, label = self.anchor_values(source, exact[at])
            anchors = np.load(self.path("select", f"anchors-{source}.npy"))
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
                theoretical = np.load(self.path("games", "wthor-theoretical.npy")).astype(np.float32)
                games = np.flatnonzero(anchors >= 0)
                v = exact[at][anchors[games]]
                black = r["black"][anchors[games]] == 1
                v_black = np.where(black, v, -v)
                pick = ~np.isnan(v_black)
                diff = theoretical[games][pick] - v_black[pick]
                report["theoretical_vs_anchor"] = {"games": int(pick.sum()),
                                                   "mae": round(float(np.abs(diff).mean()), 3),
                                                   "rmse": round(float(np.sqrt((diff ** 2).mean())), 3)}
        target = self.path("label-quality.json")
        target.write_text(json.dumps(report, indent=1) + "\n")
        log(f"quality: {json.dumps(report)}")

    # -------------------------------------------------------------- stages
    def relabel_rows(self, s: dict) -> np.ndarray:
        """Training rows whose label the second round takes from a search: those of
        SEARCH_LABEL_STAGES without an exact score, but for the Logistello games (their
        endgames were played perfectly, so their continuation labels are nearly exact here)
        and WTHOR's positions at 24 empties (labelled by the exact theoretical score)."""
        stage = self.stage_of(s["empties"])
        rows = np.flatnonzero(s["train"] & np.isin(stage, SEARCH_LABEL_STAGES))
        exact = self.exact_scores({"keys": s["keys"][rows]})
        source, empties = s["source"][rows], s["empties"][rows]
        return rows[np.isnan(exact) & (source != 1) & ~((source == 0) & (empties == 24))]

    @staticmethod
    def stage_of(empties: np.ndarray) -> np.ndarray:
        """The stage network that evaluates positions with these empties (-1: none)."""
        table = np.full(61, -1, dtype=np.int8)
        for k, bound in enumerate(PLY_BOUNDS):
            for ply in range(PLY_BOUNDS[k - 1] if k else 0, min(bound, 60)):
                table[60 - ply] = k
        return table[empties]

    def searched(self) -> tuple[np.ndarray, np.ndarray]:
        """(keys, values) of every finished search chunk, as solved() for the exact scores."""
        return self.finished_chunks("relabel", ".value", np.float32)

    def deep_labelled(self) -> tuple[np.ndarray, np.ndarray]:
        """(keys, values) of every finished deep-label chunk."""
        return self.finished_chunks(DEEP_LABEL_FOLDER, ".value", np.float32)

    def searched_values(self, s: dict) -> np.ndarray:
        """Search value per row, NaN where the position was not searched; from the sixth
        round on the deep label where there is one."""
        keys, values = self.searched()
        if self.round >= 6:
            deep_keys, deep_values = self.deep_labelled()
            # Later entries win below, so the deep labels go last.
            keys, values = np.concatenate([keys, deep_keys]), np.concatenate([values, deep_values])
        if not len(keys):
            return np.full(len(s["keys"]), np.nan, dtype=np.float32)
        order = np.argsort(keys, kind="stable")
        keys, values = keys[order], values[order]
        # The last of equal keys: searchsorted(side="right") - 1.
        at = np.maximum(np.searchsorted(keys, s["keys"], side="right") - 1, 0)
        return np.where(keys[at] == s["keys"], values[at], np.nan).astype(np.float32)

    def step_relabel(self) -> None:
        network = self.path("round-1.dat")
        if not network.exists():
            sys.exit("relabel: the first round's network work/round-1.dat is missing (run the first round)")
        s = self.selection()
        self.drop_unfinished_chunks("relabel", ".value")
        rows = self.relabel_rows(s)
        rows = rows[~np.isin(s["keys"][rows], self.searched()[0])]
        log(f"relabel: {len(rows)} positions to search at depth {SEARCH_LABEL_DEPTH}")
        self.run_in_chunks("relabel", ".value", s, rows, 4 * SOLVE_CHUNK, "search", "--weights", str(network),
                           "--depth", str(SEARCH_LABEL_DEPTH))

    def step_deeplabel(self) -> None:
        network = self.round_network(DEEP_LABEL_ROUND)
        if not network.exists():
            sys.exit(f"deeplabel: the network {network} is missing (run the fifth round, or see "
                     "training/README.md for taking it from the repository)")
        self.drop_unfinished_chunks(DEEP_LABEL_FOLDER, ".value")
        done = self.restore_deep_labels(DEEP_LABEL_ARCHIVE)
        s = self.selection()
        rows = self.relabel_rows(s)
        rows = rows[~np.isin(s["keys"][rows], done)]
        rank = np.full(61, len(DEEP_LABEL_ORDER), dtype=np.int64)
        rank[list(DEEP_LABEL_ORDER)] = np.arange(len(DEEP_LABEL_ORDER))
        rows = rows[np.argsort(rank[s["empties"][rows]], kind="stable")]
        log(f"deeplabel: {len(done)} done, {len(rows)} positions to search at depth {DEEP_LABEL_DEPTH}")
        self.run_in_chunks(DEEP_LABEL_FOLDER, ".value", s, rows, DEEP_LABEL_CHUNK, "search", "--weights", str(network),
                           "--depth", str(DEEP_LABEL_DEPTH))

    def restore_deep_labels(self, archive: pathlib.Path) -> np.ndarray:
        """The keys of every finished deep label: the archived ones that the work folder
        lacks are written into it first, as one more chunk."""
        done = self.deep_labelled()[0]
        if not archive.exists():
            return done
        with np.load(archive) as z:
            keys, values = z["keys"].astype("<u8"), z["values"].astype("<f4")
        missing = ~np.isin(keys, done)
        if not missing.any():
            return done
        directory = self.path(DEEP_LABEL_FOLDER, "x").parent
        number = self.next_chunk_number(directory)
        base = directory / f"chunk-{number:04d}"
        keys[missing].tofile(base.with_suffix(".keys"))
        values[missing].tofile(base.with_suffix(".value"))
        log(f"deeplabel: {int(missing.sum())} labels taken from {archive}")
        return np.concatenate([done, keys[missing]])

    def step_pack(self, archive: pathlib.Path = DEEP_LABEL_ARCHIVE) -> None:
        """Keeps the finished deep labels in the repository (compressed), with those the
        archive already held."""
        self.restore_deep_labels(archive)
        keys, values = self.deep_labelled()
        archive.parent.mkdir(exist_ok=True)
        partial = archive.with_name(archive.stem + ".partial.npz")
        np.savez_compressed(partial, keys=keys, values=values)
        partial.rename(archive)
        log(f"pack: {len(keys)} deep labels in {archive} ({archive.stat().st_size} bytes)")

    def round_network(self, round_number: int) -> pathlib.Path:
        """The network a round's export writes."""
        return self.path("brakkamod.dat" if round_number == ROUNDS else f"round-{round_number}.dat")

    def previous_network(self) -> pathlib.Path:
        """The network of the round before this one, which draws and orders this round's work."""
        network = self.round_network(self.round - 1)
        if not network.exists():
            sys.exit(f"round {self.round}: the previous round's network {network} is missing (run that round)")
        return network

    def branch_positions(self) -> dict:
        """The positions of every run up to this round, each once (runs may draw the same position)."""
        runs = []
        for number, run in enumerate(BRANCH_RUNS):
            if run.round > self.round:
                continue
            with np.load(self.path("branch", f"run-{number}.npz")) as z:
                runs.append({k: z[k] for k in z.files})
        b = {k: np.concatenate([r[k] for r in runs]) for k in runs[0]}
        _, first = np.unique(b["keys"], return_index=True)
        return {k: v[np.sort(first)] for k, v in b.items()}

    def step_branch(self) -> None:
        network = self.previous_network()
        s, known = None, None
        for number, run in enumerate(BRANCH_RUNS):
            target = self.path("branch", f"run-{number}.npz")
            if run.round != self.round or target.exists():
                continue
            if s is None:
                s = self.selection()
                # Not a position of any game, the held-out ones included, nor one an earlier
                # round drew already.
                held = self.load_records("wthor-holdout")
                earlier = [np.load(self.path("branch", f"run-{n}.npz"))["keys"]
                           for n, r in enumerate(BRANCH_RUNS) if r.round < self.round]
                known = np.concatenate([s["keys"], canonical_keys(held["player"], held["opponent"]), *earlier])
            rows = np.flatnonzero(s["train"] & np.isin(s["empties"], run.origin))
            sources = self.path("branch", "from.pos")
            np.stack([s["player"][rows], s["opponent"][rows]], axis=1).astype("<u8").tofile(sources)
            drawn = self.path("branch", "drawn.pos")
            self.run_tool("branch", str(sources), str(drawn), "--weights", str(network), "--depth", str(run.depth),
                          "--count", str(run.count), "--temperature", str(run.temperature), "--seed", str(run.seed))
            pairs = np.fromfile(drawn, dtype="<u8").reshape(-1, 2)
            keys = canonical_keys(pairs[:, 0], pairs[:, 1])
            _, first = np.unique(keys, return_index=True)
            pairs, keys = pairs[first], keys[first]
            empties = (64 - popcount(pairs[:, 0] | pairs[:, 1])).astype(np.uint8)
            keep = ~np.isin(keys, known) & np.isin(empties, run.kept)
            np.savez(target.with_suffix(".partial.npz"), player=pairs[keep, 0], opponent=pairs[keep, 1],
                     keys=keys[keep], empties=empties[keep])
            target.with_suffix(".partial.npz").rename(target)
            sources.unlink()
            drawn.unlink()
            log(f"branch: run {number}, {len(pairs)} unique descendants, {int(keep.sum())} new ones: "
                f"{np.bincount(empties[keep], minlength=18)[8:18].tolist()} at 8..17 empties")

    def step_features(self) -> None:
        deep = self.restore_deep_labels(DEEP_LABEL_ARCHIVE) if self.round >= 6 else None
        s = self.selection()
        label, exact = self.labels(s)
        # Searched labels weigh as much as exact ones in training (their error, 3-4 discs, is
        # below the experts' continuations); the others weigh by their source.
        searched = ~np.isnan(self.searched_values(s)) if self.round >= 2 else np.zeros(len(label), dtype=bool)
        stage = self.stage_of(s["empties"])
        for k in range(len(PLY_BOUNDS)):
            target = self.stages(f"stage-{k}.npz")
            if target.exists():
                continue
            changed = SEARCH_LABEL_STAGES if self.round == 2 else branch_stages(self.round)
            if self.round == 3:
                changed += FILLED_STAGES
            if self.round >= 6:
                changed = DEEP_LABEL_STAGES
            if self.round >= 2 and k not in changed:
                # Unchanged data: the previous round's data and network serve again.
                previous = Pipeline(self.work, self.threads, self._weights, self.round - 1)
                for name in (f"stage-{k}.npz", f"model-{k}.pt"):
                    if previous.stages(name).exists():
                        os.link(previous.stages(name), self.stages(name))
                continue
            rows = np.flatnonzero(s["train"] & (stage == k))
            missing = int(np.isnan(label[rows]).sum())
            if deep is not None:
                wanted = self.relabel_rows(s)
                wanted = wanted[self.stage_of(s["empties"][wanted]) == k]
                undone = int((~np.isin(s["keys"][wanted], deep)).sum())
                if undone:
                    log(f"features: stage {k} waits for {undone} deep labels (deeplabel not finished)")
                    continue
            if self.round >= 3 and k in FILLED_STAGES:
                missing = int((~exact[rows]).sum())
            if missing:
                log(f"features: stage {k} waits for {missing} labels (solve not finished)")
                continue
            columns = dict(player=s["player"][rows], opponent=s["opponent"][rows], label=label[rows], exact=exact[rows],
                           searched=searched[rows], empties=s["empties"][rows], source=s["source"][rows])
            if self.round >= 3 and k in branch_stages_until(self.round):
                columns = self.with_branch_rows(k, columns)
                if columns is None:
                    continue
            positions = self.stages(f"stage-{k}.pos")
            np.stack([columns["player"], columns["opponent"]], axis=1).astype("<u8").tofile(positions)
            raw = self.stages(f"stage-{k}.features")
            self.run_tool("features", str(positions), str(raw))
            record = np.fromfile(raw, dtype=np.uint8).reshape(len(columns["label"]), 16 + 23)
            np.savez(target.with_suffix(".partial.npz"), codes=record[:, :16].copy().view("<u2"),
                     features=record[:, 16:], **columns)
            target.with_suffix(".partial.npz").rename(target)
            positions.unlink()
            raw.unlink()
            log(f"features: stage {k}, {len(columns['label'])} positions, {int(columns['exact'].sum())} with exact "
                f"labels")

    def with_branch_rows(self, k: int, columns: dict) -> dict | None:
        """The stage's game positions and its branch positions, all exactly solved (source
        3); None while some of the latter wait for their scores."""
        b = self.branch_positions()
        rows = np.flatnonzero(self.stage_of(b["empties"]) == k)
        score = self.exact_scores({"keys": b["keys"][rows]})
        if np.isnan(score).any():
            log(f"features: stage {k} waits for {int(np.isnan(score).sum())} branch scores (solve not finished)")
            return None
        n = len(rows)
        extra = dict(player=b["player"][rows], opponent=b["opponent"][rows], label=score, exact=np.ones(n, dtype=bool),
                     searched=np.zeros(n, dtype=bool), empties=b["empties"][rows],
                     source=np.full(n, len(SOURCES), dtype=np.uint8))
        return {name: np.concatenate([columns[name], extra[name].astype(columns[name].dtype)]) for name in columns}

    def step_train(self) -> None:
        """Trains every stage whose data is ready, up to --threads stages at once, each in
        its own single-threaded process; its log goes to stages/train-K.log."""
        started: list[subprocess.Popen] = []
        for k in reversed(range(len(PLY_BOUNDS))):
            data = self.stages(f"stage-{k}.npz")
            target = self.stages(f"model-{k}.pt")
            if target.exists():
                continue
            if not data.exists():
                log(f"train: stage {k} has no data yet")
                continue
            while sum(p.poll() is None for p in started) >= max(1, self.threads):
                time.sleep(1)
            log(f"train: stage {k} started (log in {self.stages(f'train-{k}.log')})")
            with self.stages(f"train-{k}.log").open("w") as output:
                started.append(subprocess.Popen([sys.executable, str(HERE / "training_loop.py"), str(k), str(data),
                                                 str(target)], stderr=output, stdout=output))
        failed = [p.args[2] for p in started if p.wait() != 0]
        if failed:
            sys.exit(f"train: stages {', '.join(failed)} failed")

    def round_fixture(self, round_number: int) -> pathlib.Path:
        """The fixture that round's export wrote: the shipped one while that round is the last
        in the repository's history, which is how a sixth round finds the fifth's."""
        own = self.path(f"round-{round_number}.fixture.json")
        return own if own.exists() else ROOT / "tests" / "data" / "network_predictions.json"

    def step_export(self) -> None:
        import training_loop
        final = self.round == ROUNDS
        target = self.round_network(self.round)
        if not final and target.exists():
            return
        models = [self.stages(f"model-{k}.pt") for k in range(len(PLY_BOUNDS))]
        fixture = ROOT / "tests" / "data" / "network_predictions.json" if final else target.with_suffix(".fixture.json")
        base = None
        if self.round >= 6:
            # The stages this round did not train keep the previous round's weights, taken from
            # its file when its stage folder is not in this work folder.
            base = self.previous_network()
            models = [m if m.exists() or k in DEEP_LABEL_STAGES else None for k, m in enumerate(models)]
        missing = [str(m) for m in models if m is not None and not m.exists()]
        if missing:
            sys.exit(f"export: stages not trained: {', '.join(missing)}")
        training_loop.export(models, [self.stages(f"stage-{k}.npz") for k in range(len(PLY_BOUNDS))],
                             target, self.tool, fixture, base=base, base_fixture=self.round_fixture(self.round - 1))
        if not final:
            return
        shipped = ROOT / "data" / "brakkamod.dat.xz"
        shipped.parent.mkdir(exist_ok=True)
        shipped.write_bytes(lzma.compress(target.read_bytes(), preset=9 | lzma.PRESET_EXTREME))
        log(f"export: {target} ({target.stat().st_size} bytes), shipped as {shipped} ({shipped.stat().st_size} bytes)")


def popcount(x: np.ndarray) -> np.ndarray:
    """Set bits of each uint64."""
    return np.unpackbits(np.ascontiguousarray(x, dtype="<u8").view(np.uint8).reshape(-1, 8), axis=1).sum(axis=1)


def _delta_swap(x: np.ndarray, mask: int, shift: int) -> np.ndarray:
    t = ((x >> np.uint64(shift)) ^ x) & np.uint64(mask)
    return x ^ t ^ (t << np.uint64(shift))


def flip_vertical(x: np.ndarray) -> np.ndarray:
    return x.byteswap()


def mirror_horizontal(x: np.ndarray) -> np.ndarray:
    x = ((x >> np.uint64(1)) & np.uint64(0x5555555555555555)) | ((x & np.uint64(0x5555555555555555)) << np.uint64(1))
    x = ((x >> np.uint64(2)) & np.uint64(0x3333333333333333)) | ((x & np.uint64(0x3333333333333333)) << np.uint64(2))
    x = ((x >> np.uint64(4)) & np.uint64(0x0F0F0F0F0F0F0F0F)) | ((x & np.uint64(0x0F0F0F0F0F0F0F0F)) << np.uint64(4))
    return x


def flip_diagonal(x: np.ndarray) -> np.ndarray:
    """Transposition on the A1-H8 diagonal (square 8r + c to 8c + r)."""
    x = _delta_swap(x, 0x00AA00AA00AA00AA, 7)
    x = _delta_swap(x, 0x0000CCCC0000CCCC, 14)
    return _delta_swap(x, 0x00000000F0F0F0F0, 28)


def symmetries(x: np.ndarray) -> list[np.ndarray]:
    images = [x, flip_vertical(x), mirror_horizontal(x), flip_vertical(mirror_horizontal(x))]
    return images + [flip_diagonal(i) for i in images]


# Not the core's canonical position: this works on numpy arrays of millions of positions at
# once, and the keys in the shipped label files (training/labels) come from its own choice of
# image, the numerically smallest pair.
def canonical_keys(player: np.ndarray, opponent: np.ndarray) -> np.ndarray:
    """One 64-bit key per position, equal for a position and its seven images."""
    best_p = best_o = None
    for p, o in zip(symmetries(player.astype(np.uint64)), symmetries(opponent.astype(np.uint64))):
        if best_p is None:
            best_p, best_o = p, o
            continue
        better = (p < best_p) | ((p == best_p) & (o < best_o))
        best_p = np.where(better, p, best_p)
        best_o = np.where(better, o, best_o)
    # A 64-bit mix of the canonical pair: among the ~20 million positions handled here a
    # collision has a probability of about 1e-5.
    with np.errstate(over="ignore"):
        h = best_p * np.uint64(0x9E3779B97F4A7C15) + (best_o ^ (best_o >> np.uint64(29))) * np.uint64(0xBF58476D1CE4E5B9)
        return h ^ (h >> np.uint64(32))


def main() -> None:
    parser = argparse.ArgumentParser(description=__doc__.splitlines()[0])
    parser.add_argument("steps", nargs="*")
    parser.add_argument("--work", type=pathlib.Path, default=DEFAULT_WORK)
    parser.add_argument("--threads", type=int, default=os.cpu_count() or 2)
    parser.add_argument("--weights", type=pathlib.Path, help="network for move ordering (default: bootstrap)")
    parser.add_argument("--round", type=int, default=ROUNDS, choices=range(1, LAST_ROUND + 1),
                        help="the round single steps belong to (default: the fifth, whose export is shipped)")
    args = parser.parse_args()
    first_round = ["tool", "unpack", "selfplay", "records", "select", "solve", "quality", "features", "train", "export"]
    if args.steps:
        plan = [(args.round, step) for step in args.steps]
    else:
        plan = ([(1, step) for step in first_round] + [(2, step) for step in ("relabel", "features", "train", "export")]
                + [(r, step) for r in (3, 4, 5) for step in ("branch", "solve", "features", "train", "export")])
    for round_number, step in plan:
        pipeline = Pipeline(args.work, args.threads, args.weights, round_number)
        method = getattr(pipeline, f"step_{step}", None)
        if method is None:
            sys.exit(f"unknown step {step}")
        started = time.time()
        log(f"{step} ...")
        method()
        log(f"{step}: {time.time() - started:.0f} s")


if __name__ == "__main__":
    main()
