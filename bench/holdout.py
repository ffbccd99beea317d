"""Builds bench/data/holdout.json: endgame positions with exact scores from the
WTHOR games of one year kept out of training (2024), to measure networks on.

"static": positions at 10, 14, 18, 22 and 24 empty squares with their exact
score.  "moves": positions at 20..24 empty squares with the exact score of
every legal move.  One position per game; the games, the part each game serves
and nothing else are drawn from the seed.  Scores are final disc differences
for the side to move, empties to the winner.

The solving is done by `brakka_train solve`, in chunks whose results are
appended to a cache in the work folder, so a stopped run resumes where it was:

    python bench/holdout.py [--threads N] [--weights W] [--out bench/data/holdout.json]
                            [--work build/holdout] [--per-count 200] [--moves-per-count 40]
"""

from __future__ import annotations

import argparse
import hashlib
import json
import lzma
import os
import pathlib
import random
import struct
import subprocess
import sys
import time

import quorvamod as q
from brakka.files import replacing

from common import BLACK, ROOT, SHARED_DATA, WHITE, start_board

GAMES = SHARED_DATA / "games-wthor.txt.xz"
CELLS = [10 * (i // 8 + 1) + i % 8 + 1 for i in range(64)]  # board string index (= bit index) -> cell
SYMBOL = {BLACK: "X", WHITE: "O", 0: "-"}


def cell_name(cell: int) -> str:
    return "ABCDEFGH"[cell % 10 - 1] + str(cell // 10)


def board_string(board: bytes) -> str:
    return "".join(SYMBOL[board[c]] for c in CELLS)


def masks(board: bytes, side: int) -> tuple[int, int]:
    """(side to move, opponent) as the solver reads them: bit 8*(row-1)+(col-1)."""
    player = opponent = 0
    for bit, cell in enumerate(CELLS):
        if board[cell] == side:
            player |= 1 << bit
        elif board[cell] == side ^ 3:
            opponent |= 1 << bit
    return player, opponent


def final_score(board: bytes, side: int) -> int:
    mine, theirs = q.NOMBRE_PIONS(board, side), q.NOMBRE_PIONS(board, side ^ 3)
    diff, empties = mine - theirs, 64 - mine - theirs
    return diff + empties if diff > 0 else diff - empties if diff < 0 else 0


def year_games(year: int) -> list[tuple[int, str, int]]:
    """(line number, moves, theoretical score) of every game of the year."""
    games = []
    with lzma.open(GAMES, "rt") as lines:
        for number, line in enumerate(lines, 1):
            fields = line.split()
            if int(fields[3]) == year:
                games.append((number, fields[0], int(fields[2])))
    return games


def replay(moves: str) -> dict[int, tuple[bytes, int]]:
    """empties -> (board, side to move) before every move of the game.  Each move
    adds one disc, so an empties count is met at most once, and always with a
    side that can play (it plays there)."""
    board, side, positions = start_board(), BLACK, {}
    for move in q.LISTE_COUPS(moves, 60):
        if not q.JOUABLE(board, move, side):
            side ^= 3
        positions[64 - q.NOMBRE_PIONS(board, BLACK) - q.NOMBRE_PIONS(board, WHITE)] = (bytes(board), side)
        if not q.JOUER_COUP(board, move, side):
            raise ValueError(f"illegal move {cell_name(move)} in {moves}")
        side ^= 3
    return positions


def select(games, seed: int, wanted: dict[tuple[str, int], int]) -> list[dict]:
    """One position per game: the games in seeded order, each given to one of the
    parts still short of positions that the game reaches, drawn at random."""
    rng = random.Random(seed)
    order = list(games)
    rng.shuffle(order)
    need = dict(wanted)
    seen = set()
    chosen = []
    for number, moves, theoretical in order:
        if not any(need.values()):
            break
        positions = replay(moves)
        open_parts = [key for key in sorted(need) if need[key] and key[1] in positions]
        if not open_parts:
            continue
        part, empties = rng.choice(open_parts)
        board, side = positions[empties]
        # A position met in two games in mirrored form is taken once.
        key = (q.CLE_UNIQUE(board), side)
        if key in seen:
            continue
        seen.add(key)
        need[part, empties] -= 1
        # WTHOR's theoretical score is the perfect-play result of the game's
        # 24-empty position, unchecked by anyone: a free cross-check of both.
        chosen.append({"part": part, "empties": empties, "board": board, "side": side, "game": number,
                       "theoretical": theoretical if empties == 24 else None})
    short = {f"{part} {empties}": n for (part, empties), n in need.items() if n}
    if short:
        raise SystemExit(f"not enough games for: {short}")
    return chosen


def children(board: bytes, side: int) -> list[tuple[int, bytes, int]]:
    """(move, child, side whose view the child is solved from).  A child where the
    opponent must pass is solved for the mover, whose move it is again."""
    result = []
    for move in q.LISTE_JOUABLES(board, side):
        child = bytearray(board)
        q.JOUER_COUP(child, move, side)
        result.append((move, bytes(child), side ^ 3 if not q.COINCE(child, side ^ 3) else side))
    return result


def move_score(board: bytes, side: int, child: bytes, view: int, exact: dict) -> int:
    if q.COINCE(child, view) and q.COINCE(child, view ^ 3):
        return final_score(child, side)
    score = exact[masks(child, view)]
    return -score if view != side else score


# --------------------------------------------------------------------- solving

def estimated_seconds(empties: int) -> float:
    """Rough one-core solve time, only to size the chunks and guess what is left."""
    return 10 ** ((empties - 20) / 2) if empties < 20 else 10 ** ((empties - 20) / 3.3)


class Cache:
    """Exact scores already found, one "player opponent score" line each (hex masks)."""

    def __init__(self, path: pathlib.Path):
        self.path = path
        self.scores: dict[tuple[int, int], int] = {}
        if path.exists():
            text = path.read_text()
            # A run killed while appending may leave a cut last line (with a cut score
            # that would still parse): everything after the last newline goes.
            whole = text[:text.rfind("\n") + 1]
            if whole != text:
                with replacing(path) as out:
                    out.write(whole)
            for line in whole.splitlines():
                player, opponent, score = line.split()
                self.scores[int(player, 16), int(opponent, 16)] = int(score)

    def add(self, found: dict[tuple[int, int], int]) -> None:
        with self.path.open("a") as out:
            out.writelines(f"{p:016x} {o:016x} {s}\n" for (p, o), s in found.items())
            out.flush()
            os.fsync(out.fileno())
        self.scores.update(found)


def solve_all(todo: list[tuple[int, int]], cache: Cache, args) -> None:
    todo = sorted(set(todo) - cache.scores.keys(), key=lambda m: (64 - (m[0] | m[1]).bit_count(), m))
    if not todo:
        return
    # Chunks of about two minutes of the pool's time: a stop loses no more than that.
    chunks, current, cost = [], [], 0.0
    for m in todo:
        e = 64 - (m[0] | m[1]).bit_count()
        if current and cost + estimated_seconds(e) > 120 * args.threads:
            chunks.append(current)
            current, cost = [], 0.0
        current.append(m)
        cost += estimated_seconds(e)
    chunks.append(current)
    total_estimate = sum(estimated_seconds(64 - (p | o).bit_count()) for p, o in todo) / args.threads
    print(f"solving {len(todo)} positions in {len(chunks)} chunks, "
          f"roughly {total_estimate / 60:.0f} min on {args.threads} threads (a guess)", file=sys.stderr, flush=True)
    start, spent_estimate = time.perf_counter(), 0.0
    for index, chunk in enumerate(chunks, 1):
        empties = sorted({64 - (p | o).bit_count() for p, o in chunk})
        print(f"chunk {index}/{len(chunks)}: {len(chunk)} positions, {empties[0]}-{empties[-1]} empties",
              file=sys.stderr, flush=True)
        source, target = args.work / f"chunk-{os.getpid()}.in", args.work / f"chunk-{os.getpid()}.out"
        source.write_bytes(b"".join(struct.pack("<QQ", p, o) for p, o in chunk))
        target.unlink(missing_ok=True)
        subprocess.run([str(args.solver), "solve", str(source), str(target), "--weights", str(args.weights),
                        "--threads", str(args.threads)], check=True)
        scores = struct.unpack(f"<{len(chunk)}b", target.read_bytes())
        cache.add(dict(zip(chunk, scores)))
        spent_estimate += sum(estimated_seconds(64 - (p | o).bit_count()) for p, o in chunk) / args.threads
        elapsed = time.perf_counter() - start
        left = (total_estimate - spent_estimate) * elapsed / max(spent_estimate, 1e-9)
        print(f"  {elapsed / 60:.1f} min elapsed, about {left / 60:.0f} min left", file=sys.stderr, flush=True)
    source.unlink(missing_ok=True)
    target.unlink(missing_ok=True)


def verify(static: list[dict], count: int, threads: int, weights: pathlib.Path) -> None:
    """Re-solves the first few small positions through the module: another
    path from the board to the solver, which would show a mask or sign slip."""
    sample = [p for p in static if 2 <= p["empties"] <= 12][:count]
    if not sample:
        return
    import tempfile
    from common import init_engine
    with tempfile.TemporaryDirectory() as folder:
        os.symlink(weights.resolve(), os.path.join(folder, "brakkamod.dat"))
        previous = os.getcwd()
        os.chdir(folder)
        try:
            engine = init_engine(threads)
        finally:
            os.chdir(previous)
    try:
        for p in sample:
            result = engine.BRAKKA_RESOUDRE(p["board"], p["side"], False)
            if result[0][1] != p["score"]:
                raise SystemExit(f"game {p['game']}: module solve {result[0][1]}, batch solve {p['score']}")
    finally:
        engine.BRAKKA_TERMINER()
    print(f"checked {len(sample)} scores against the module's solver", file=sys.stderr, flush=True)


# --------------------------------------------------------------------- output

def write_json(path: pathlib.Path, header: dict, static: list[dict], moves: list[dict]) -> None:
    # One position a line: the file stays small and its diffs readable.
    def entries(items):
        return ",\n".join("  " + json.dumps(item, separators=(", ", ": ")) for item in items)
    parts = [f" {json.dumps(key)}: {json.dumps(value)}" for key, value in header.items()]
    text = "{\n" + ",\n".join(parts) + ",\n \"static\": [\n" + entries(static) + "\n ],\n \"moves\": [\n" \
        + entries(moves) + "\n ]\n}\n"
    json.loads(text)
    path.parent.mkdir(parents=True, exist_ok=True)
    with replacing(path) as out:
        out.write(text)


def int_list(text: str) -> list[int]:
    return [int(x) for x in text.split(",") if x]


def main() -> None:
    parser = argparse.ArgumentParser(description=__doc__.splitlines()[0])
    parser.add_argument("--year", type=int, default=2024)
    parser.add_argument("--seed", type=int, default=2024)
    parser.add_argument("--per-count", type=int, default=200, help="static positions per empties count")
    parser.add_argument("--static-empties", type=int_list, default=[10, 14, 18, 22, 24])
    parser.add_argument("--moves-per-count", type=int, default=40, help="positions per empties count, with all moves scored")
    parser.add_argument("--moves-empties", type=int_list, default=[20, 21, 22, 23, 24])
    parser.add_argument("--threads", type=int, default=os.cpu_count())
    parser.add_argument("--weights", type=pathlib.Path, default=None,
                        help="any valid weights file (the solver uses it for move ordering only); default: the installed one")
    parser.add_argument("--solver", type=pathlib.Path, default=ROOT / "build" / "training" / "brakka_train")
    parser.add_argument("--work", type=pathlib.Path, default=ROOT / "build" / "holdout", help="cache of finished solves")
    parser.add_argument("--out", type=pathlib.Path, default=ROOT / "bench" / "data" / "holdout.json")
    parser.add_argument("--dry-run", action="store_true", help="count what is left to solve, and stop")
    parser.add_argument("--verify", type=int, default=20, help="positions of 12 empties or fewer re-solved by the module")
    args = parser.parse_args()
    if args.weights is None:
        import brakka
        args.weights = brakka.data_dir() / "brakkamod.dat"
    if not args.solver.exists():
        raise SystemExit(f"{args.solver} missing: build it with\n  cmake -S . -B build/training -G Ninja "
                         "-DCMAKE_BUILD_TYPE=Release -DBRAKKA_TRAINING=ON -DPython_EXECUTABLE=$(command -v python3)"
                         " && cmake --build build/training --target brakka_train")
    if any(e < 1 for e in args.static_empties) or any(e < 2 for e in args.moves_empties) \
            or max(args.static_empties + args.moves_empties) > 32:
        raise SystemExit("empties counts must lie in 1..32 (2..32 for the moves part)")
    args.work.mkdir(parents=True, exist_ok=True)

    wanted = {("static", e): args.per_count for e in args.static_empties}
    wanted.update({("moves", e): args.moves_per_count for e in args.moves_empties})
    wanted = {key: n for key, n in wanted.items() if n}
    games = year_games(args.year)
    chosen = select(games, args.seed, wanted)
    print(f"{len(chosen)} positions from {len(games)} games of {args.year}", file=sys.stderr, flush=True)

    todo = []
    for p in chosen:
        if p["part"] == "static":
            todo.append(masks(p["board"], p["side"]))
        else:
            p["children"] = children(p["board"], p["side"])
            todo += [masks(child, view) for _, child, view in p["children"]
                     if not (q.COINCE(child, view) and q.COINCE(child, view ^ 3))]
    cache = Cache(args.work / "solved.txt")
    if args.dry_run:
        left = sorted(set(todo) - cache.scores.keys())
        counts: dict[int, int] = {}
        for p, o in left:
            counts[64 - (p | o).bit_count()] = counts.get(64 - (p | o).bit_count(), 0) + 1
        print(f"{len(left)} positions left to solve, by empties: {dict(sorted(counts.items()))}; roughly "
              f"{sum(n * estimated_seconds(e) for e, n in counts.items()) / 3600:.1f} core-hours (a guess)",
              file=sys.stderr)
        return
    solve_all(todo, cache, args)

    static, moves, checks = [], [], []
    for p in sorted(chosen, key=lambda p: (p["empties"], p["game"])):
        entry = {"board": board_string(p["board"]), "side": SYMBOL[p["side"]], "empties": p["empties"]}
        if p["part"] == "static":
            p["score"] = entry["score"] = cache.scores[masks(p["board"], p["side"])]
            if p["theoretical"] is not None:
                checks.append(p["theoretical"] == (p["score"] if p["side"] == BLACK else -p["score"]))
            static.append({**entry, "game": p["game"]})
        else:
            scored = {cell_name(move): move_score(p["board"], p["side"], child, view, cache.scores)
                      for move, child, view in p["children"]}
            scored = dict(sorted(scored.items(), key=lambda kv: (-kv[1], kv[0])))
            moves.append({**entry, "score": max(scored.values()), "moves": scored, "game": p["game"]})
            if p["theoretical"] is not None:
                checks.append(p["theoretical"] == (moves[-1]["score"] if p["side"] == BLACK else -moves[-1]["score"]))
    if checks:
        print(f"WTHOR theoretical score agrees in {sum(checks)} of {len(checks)} 24-empty positions",
              file=sys.stderr, flush=True)
    if args.verify:
        verify([p for p in chosen if p["part"] == "static"], args.verify, min(max(args.threads, 4), 8), args.weights)

    header = {
        "source": f"WTHOR (French Othello Federation) games of {args.year}, {GAMES.name} from the shared data; "
                  "one position per game, where the side to move can play",
        "games_sha256": hashlib.sha256(GAMES.read_bytes()).hexdigest(),
        "year": args.year,
        "seed": args.seed,
        "format": "board: 64 squares a1, b1, ..., h8 ('X' black, 'O' white, '-' empty); side: 'X' or 'O' to move; "
                  "score: exact final disc difference for the side to move, empties to the winner; moves: the exact "
                  "score of every legal move for the side to move, best first; game: line in the game file",
        "solver": "brakka_train solve",
        "static_counts": {str(e): args.per_count for e in args.static_empties if args.per_count},
        "moves_counts": {str(e): args.moves_per_count for e in args.moves_empties if args.moves_per_count},
    }
    write_json(args.out, header, static, moves)
    print(f"wrote {args.out}: {len(static)} static, {len(moves)} with moves, {args.out.stat().st_size // 1024} KiB",
          file=sys.stderr, flush=True)


if __name__ == "__main__":
    main()
