"""The work folder of one round: where each step's files lie, the batch tool, and what
several steps share (the game records, the selection, the exact scores, the chunked runs).

Every step skips what is already on disk and writes each file under a temporary name
first, so an interrupted run resumes where it stopped.
"""

from __future__ import annotations

import pathlib
import subprocess
import sys
import time

import numpy as np

TRAINING = pathlib.Path(__file__).resolve().parents[1]
ROOT = TRAINING.parent
SHARED_DATA = ROOT.parent / "shared" / "data"
DEFAULT_WORK = TRAINING / "work"
TOOL_BUILD = ROOT / "build" / "training"

# One position of a game: the layout brakka_train writes (24 bytes).
RECORD = np.dtype([("player", "<u8"), ("opponent", "<u8"), ("game", "<u4"), ("empties", "u1"),
                   ("final", "i1"), ("move", "u1"), ("black", "u1")])
SOURCES = ("wthor", "logistello", "selfplay")
# Network k serves the plies (discs - 4) below PLY_BOUNDS[k] and not below the previous bound.
PLY_BOUNDS = (17, 27, 33, 39, 43, 45, 47, 49, 53, 61)

# The round whose export is shipped.  A sixth, which retrains stage 3 on the deep labels,
# runs only when asked for (`--round 6`) and writes work/round-6.dat: its labels did not
# lower the error against exact scores (training/README.md).
ROUNDS = 5
LAST_ROUND = 6


def log(message: str) -> None:
    print(time.strftime("%H:%M:%S"), message, file=sys.stderr, flush=True)


def stage_of(empties: np.ndarray) -> np.ndarray:
    """The stage network that evaluates positions with these empties (-1: none)."""
    table = np.full(61, -1, dtype=np.int8)
    for k, bound in enumerate(PLY_BOUNDS):
        for ply in range(PLY_BOUNDS[k - 1] if k else 0, min(bound, 60)):
            table[60 - ply] = k
    return table[empties]


class Work:
    """One round's view of the work folder, and the batch tool with its thread count."""

    def __init__(self, folder: pathlib.Path, threads: int, weights: pathlib.Path | None, round_number: int = ROUNDS):
        self.folder = folder
        self.threads = threads
        self.round = round_number
        self.tool = TOOL_BUILD / "brakka_train"
        self._weights = weights

    def in_round(self, round_number: int) -> Work:
        """The same folder, tool and threads, seen from another round."""
        return Work(self.folder, self.threads, self._weights, round_number)

    def path(self, *parts: str) -> pathlib.Path:
        p = self.folder.joinpath(*parts)
        p.parent.mkdir(parents=True, exist_ok=True)
        return p

    @property
    def ordering_weights(self) -> pathlib.Path:
        """The network the solver and the self-play use (only for move ordering and choices)."""
        if self._weights is not None:
            return self._weights
        built = self.path("bootstrap.dat")
        if not built.exists():
            subprocess.run([sys.executable, str(TRAINING / "bootstrap_network.py"), str(built)], check=True)
        return built

    def stages(self, name: str) -> pathlib.Path:
        """A file of this round's stage data and models."""
        return self.path("stages" if self.round == 1 else f"stages-{self.round}", name)

    def run_tool(self, *arguments: str) -> None:
        subprocess.run([str(self.tool), *arguments, "--threads", str(self.threads)], check=True)

    def round_network(self, round_number: int) -> pathlib.Path:
        """The network a round's export writes."""
        return self.path("brakkamod.dat" if round_number == ROUNDS else f"round-{round_number}.dat")

    def previous_network(self) -> pathlib.Path:
        """The network of the round before this one, which draws and orders this round's work."""
        network = self.round_network(self.round - 1)
        if not network.exists():
            sys.exit(f"round {self.round}: the previous round's network {network} is missing (run that round)")
        return network

    # -------------------------------------------------------------- what later steps read
    def load_records(self, source: str) -> np.ndarray:
        """The positions of one source's games (the records step)."""
        return np.fromfile(self.path("records", f"{source}.rec"), dtype=RECORD)

    def selection(self) -> dict:
        """The selected positions and their columns (the select step)."""
        with np.load(self.path("select", "positions.npz")) as z:
            return {k: z[k] for k in z.files}

    def solved(self) -> tuple[np.ndarray, np.ndarray]:
        """(keys, scores) of every finished chunk.  A chunk is its positions' canonical keys
        (chunk-N.keys) and, once solved, their scores (chunk-N.score); keying by position
        lets a later, larger selection reuse every solve."""
        return self.finished_chunks("solve", ".score", np.int8)

    # -------------------------------------------------------------- chunked runs of the tool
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


def tool(work: Work) -> None:
    """The tool step: builds the batch tool brakka_train (C++ engine core, no Python)."""
    subprocess.run(["cmake", "-S", str(ROOT), "-B", str(TOOL_BUILD), "-G", "Ninja", "-DCMAKE_BUILD_TYPE=Release",
                    "-DBRAKKA_TRAINING=ON", f"-DPython_EXECUTABLE={sys.executable}"], check=True,
                   stdout=subprocess.DEVNULL)
    subprocess.run(["cmake", "--build", str(TOOL_BUILD), "--target", "brakka_train"], check=True)
