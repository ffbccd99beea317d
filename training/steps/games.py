"""The games the positions come from: the public game files (unpack), the engine's own
games from the XOT openings (selfplay), and every position of every game (records)."""

from __future__ import annotations

import lzma
import shutil

import numpy as np

from brakka.files import replacing

from .work import SHARED_DATA, SOURCES, Work, log

HOLDOUT_YEAR = 2024

# Self-play rounds: (games per opening, search depth of the choices, temperature in discs).
SELFPLAY_ROUNDS = ((4, 2, 2.0), (8, 2, 1.0))


def unpack(work: Work) -> None:
    """Game files from ../shared/data, without the held-out games (WTHOR 2024)."""
    target = work.path("games", "wthor.txt")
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
        with replacing(work.path("games", "wthor-holdout.txt")) as out:
            out.write("".join(held))
        with replacing(work.path("games", "wthor-theoretical.npy"), binary=True) as out:
            np.save(out, np.array(theoretical, dtype=np.int8))
        with replacing(target) as out:
            out.write("".join(kept))
        log(f"unpack: {len(kept)} WTHOR games kept, {len(held)} held out ({HOLDOUT_YEAR})")
    target = work.path("games", "logistello.txt")
    if not target.exists():
        with lzma.open(SHARED_DATA / "games-logistello.txt.xz", "rt") as games, replacing(target) as out:
            shutil.copyfileobj(games, out)


def selfplay(work: Work) -> None:
    """The engine's own games from the XOT openings, drawn with randomness."""
    target = work.path("games", "selfplay.txt")
    if target.exists():
        return
    openings = SHARED_DATA / "xot-openings.txt"
    count = sum(1 for _ in openings.open())
    parts = []
    per_part = 2000
    for round_number, (games, depth, temperature) in enumerate(SELFPLAY_ROUNDS):
        for first in range(0, count, per_part):
            name = f"part-{first:05d}.txt" if round_number == 0 else f"round{round_number}-{first:05d}.txt"
            part = work.path("selfplay", name)
            if not part.exists():
                work.run_tool("selfplay", str(openings), str(part), "--weights", str(work.ordering_weights),
                              "--first", str(first), "--count", str(per_part), "--games-per-opening", str(games),
                              "--depth", str(depth), "--temperature", str(temperature),
                              "--seed", str(1 + first + 1_000_003 * round_number))
            parts.append(part.read_text())
    with replacing(target) as out:
        out.write("".join(parts))
    log(f"selfplay: {sum(p.count(chr(10)) for p in parts)} games")


def records(work: Work) -> None:
    """Every position of every game, with its game, side and final score."""
    for source in SOURCES + ("wthor-holdout",):
        target = work.path("records", f"{source}.rec")
        if not target.exists():
            work.run_tool("games", str(work.path("games", f"{source}.txt")), str(target))
