"""Strength of evaluation networks on the held-out endgame positions (bench/data/holdout.json).

For every weights file, in a child process of its own (the engine reads
"brakkamod.dat" from the current folder at BRAKKA_INIT, so the child starts in
a temporary folder holding a link of that name to the file):
  - the static network value BRAKKA_NEURONE against the exact score: mean
    absolute error, mean signed error (network minus exact) and RMSE, per
    empties count; with --large-static also on the ~2,900 positions per count of
    bench/data/holdout-static.txt.xz (same games, one position each at 10-24 empties);
  - for each depth, over the "moves" positions, the first move of
    BRAKKA_EVALUER(COMPLETE=False): how often it is an exact best move, the
    mean loss in discs (best exact score minus the chosen move's), and the
    total time of the searches (every analysis also clears the engine's
    tables, so this is not the search alone).

    python bench/bench_network.py [--weights boot=A.dat,trained=B.dat] [--depths 4,8,12]
                                  [--threads N] [--data bench/data/holdout.json] [--limit N]
                                  [--large-static]

A weights entry is NAME=FILE or FILE (named after the file).  The default is the
installed network.  Progress and a table go to standard error, the record to
standard output.
"""

from __future__ import annotations

import argparse
import hashlib
import json
import math
import os
import pathlib
import subprocess
import sys
import tempfile
import time

from common import ROOT, obf_position, record

HERE = pathlib.Path(__file__).resolve().parent
DEFAULT_DATA = HERE / "data" / "holdout.json"
# 2,878-2,890 held-out positions per empties count (1,000 at 22), for static errors that do
# not move by 0.3 discs with the sample as those of the 200 positions above do.
LARGE_STATIC = HERE / "data" / "holdout-static.txt.xz"


def cell_of(name: str) -> int:
    return 10 * int(name[1]) + ord(name[0].upper()) - 64


def position(entry: dict) -> tuple[bytes, int]:
    board, side, _ = obf_position(f"{entry['board']} {entry['side']};")
    return board, side


def large_static() -> list[tuple[bytes, int, int, int]]:
    """(board, side, empties, score) of every position of LARGE_STATIC."""
    import lzma
    positions = []
    with lzma.open(LARGE_STATIC, "rt") as lines:
        for line in lines:
            if line.startswith("#"):
                continue
            own, other, score = line.split()
            own, other = int(own, 16), int(other, 16)
            board = "".join("X" if own >> i & 1 else "O" if other >> i & 1 else "-" for i in range(64))
            positions.append((*obf_position(f"{board} X;")[:2], 64 - bin(own | other).count("1"), int(score)))
    return positions


def load(path: pathlib.Path, limit: int | None) -> tuple[dict, list[dict], list[dict]]:
    data = json.loads(path.read_text())
    static, moves = data["static"], data["moves"]
    if limit:
        # The first `limit` of each empties count, so a short run still covers them all.
        def first(items):
            taken, count = [], {}
            for item in items:
                if count.get(item["empties"], 0) < limit:
                    taken.append(item)
                    count[item["empties"]] = count.get(item["empties"], 0) + 1
            return taken
        static, moves = first(static), first(moves)
    return data, static, moves


def error_stats(errors: list[float]) -> dict:
    n = len(errors)
    return {"positions": n,
            "mae": round(sum(abs(e) for e in errors) / n, 4),
            "mean_error": round(sum(errors) / n, 4),
            "rmse": round(math.sqrt(sum(e * e for e in errors) / n), 4)}


def move_stats(chosen: list[tuple[int, int, float]]) -> dict:
    """(loss, empties, seconds) of each search -> best-move rate, mean loss, time."""
    n = len(chosen)
    return {"positions": n,
            "best_rate": round(sum(loss == 0 for loss, _, _ in chosen) / n, 4),
            "mean_loss": round(sum(loss for loss, _, _ in chosen) / n, 4),
            "total_s": round(sum(s for _, _, s in chosen), 3)}


# ----------------------------------------------------------------- child side

def measure(weights: pathlib.Path, args) -> dict:
    """Runs in the child: every measure of one weights file."""
    from common import init_engine
    folder = tempfile.mkdtemp(prefix="bench-network-")
    link = os.path.join(folder, "brakkamod.dat")
    os.symlink(weights.resolve(), link)
    previous = os.getcwd()
    os.chdir(folder)
    try:
        engine = init_engine(args.threads)
    except Exception as error:  # the module's BrakkaError, a bad file most of the time
        return {"failed": f"engine start: {getattr(error, 'ERREUR', error)}"}
    finally:
        os.chdir(previous)
        os.unlink(link)
        os.rmdir(folder)

    _, static, moves = load(args.data, args.limit)
    result = {"static": {}, "depths": {}}
    try:
        by_empties: dict[int, list[float]] = {}
        for entry in static:
            board, side = position(entry)
            by_empties.setdefault(entry["empties"], []).append(engine.BRAKKA_NEURONE(board, side) - entry["score"])
        for empties in sorted(by_empties):
            result["static"][str(empties)] = error_stats(by_empties[empties])
        if by_empties:
            result["static"]["all"] = error_stats([e for errors in by_empties.values() for e in errors])
        print(f"  static: {len(static)} positions", file=sys.stderr, flush=True)
        if args.large_static and LARGE_STATIC.exists():
            by_empties = {}
            for board, side, empties, score in large_static():
                by_empties.setdefault(empties, []).append(engine.BRAKKA_NEURONE(board, side) - score)
            result["static_large"] = {str(e): error_stats(by_empties[e]) for e in sorted(by_empties)}
            print(f"  static, large set: {sum(map(len, by_empties.values()))} positions", file=sys.stderr, flush=True)

        for depth in args.depths:
            chosen = []
            for index, entry in enumerate(moves, 1):
                board, side = position(entry)
                exact = {cell_of(name): score for name, score in entry["moves"].items()}
                start = time.perf_counter()
                analysis = engine.BRAKKA_EVALUER(board, side, depth, False)
                seconds = time.perf_counter() - start
                if not analysis or analysis[0][0] not in exact:
                    raise RuntimeError(f"depth {depth}: no legal move from {entry['board']} {entry['side']}: {analysis}")
                chosen.append((max(exact.values()) - exact[analysis[0][0]], entry["empties"], seconds))
                if index % 50 == 0:
                    print(f"  depth {depth}: {index} / {len(moves)}", file=sys.stderr, flush=True)
            if not chosen:
                continue
            per_depth = move_stats(chosen)
            per_depth["by_empties"] = {str(e): move_stats([c for c in chosen if c[1] == e])
                                       for e in sorted({c[1] for c in chosen})}
            result["depths"][str(depth)] = per_depth
            print(f"  depth {depth}: best {per_depth['best_rate']:.1%}, loss {per_depth['mean_loss']:.2f}, "
                  f"{per_depth['total_s']:.1f} s", file=sys.stderr, flush=True)
    finally:
        engine.BRAKKA_TERMINER()
    return result


# ---------------------------------------------------------------- parent side

def parse_weights(text: str | None) -> list[tuple[str, pathlib.Path]]:
    if not text:
        import brakka
        return [("installed", brakka.data_dir() / "brakkamod.dat")]
    entries = []
    for item in text.split(","):
        name, _, path = item.rpartition("=")
        path = pathlib.Path(path).expanduser()
        entries.append((name or path.stem, path))
    names = [name for name, _ in entries]
    if len(set(names)) != len(names):
        raise SystemExit(f"two weights files share a name: {names}; name them as NAME=FILE")
    return entries


def file_facts(path: pathlib.Path) -> dict:
    return {"file": str(path.resolve()), "bytes": path.stat().st_size,
            "sha256": hashlib.sha256(path.read_bytes()).hexdigest()}


def run_child(path: pathlib.Path, args) -> dict:
    command = [sys.executable, str(pathlib.Path(__file__).resolve()), "--child", str(path.resolve()),
               "--data", str(args.data), "--threads", str(args.threads),
               "--depths", ",".join(map(str, args.depths))]
    if args.limit:
        command += ["--limit", str(args.limit)]
    if args.large_static:
        command += ["--large-static"]
    # Standard error passes through: the child's progress shows as it comes.
    done = subprocess.run(command, stdout=subprocess.PIPE, text=True)
    lines = done.stdout.strip().splitlines()
    if done.returncode != 0 or not lines:
        return {"failed": f"exit status {done.returncode}"}
    return json.loads(lines[-1])


def table(results: dict, depths: list[int]) -> str:
    names = list(results)
    width = max(10, *(len(n) for n in names))
    rows = [("", names)]

    def cell(value, form):
        return "-" if value is None else format(value, form)

    measured = [r for r in results.values() if "static" in r]
    empties = sorted({e for r in measured for e in r["static"] if e != "all"}, key=int)
    for e in empties + (["all"] if empties else []):
        label = f"static {e} empties" if e != "all" else "static all"
        stats = [r.get("static", {}).get(e, {}) for r in results.values()]
        rows.append((f"{label} MAE/bias/RMSE", [
            "/".join(cell(s.get(key), form) for key, form in (("mae", ".2f"), ("mean_error", "+.2f"), ("rmse", ".2f")))
            for s in stats]))
    large = sorted({e for r in measured for e in r.get("static_large", {})}, key=int)
    for e in large:
        stats = [r.get("static_large", {}).get(e, {}) for r in results.values()]
        n = max(s.get("positions", 0) for s in stats)
        rows.append((f"large set {e} empties ({n}) MAE/bias", [
            "/".join(cell(s.get(key), form) for key, form in (("mae", ".2f"), ("mean_error", "+.2f")))
            for s in stats]))
    for d in map(str, depths):
        get = lambda r, key: r.get("depths", {}).get(d, {}).get(key)
        rows.append((f"depth {d} best move", [cell(get(r, "best_rate"), ".1%") for r in results.values()]))
        rows.append((f"depth {d} mean loss", [cell(get(r, "mean_loss"), ".2f") for r in results.values()]))
        rows.append((f"depth {d} time s", [cell(get(r, "total_s"), ".1f") for r in results.values()]))
    label_width = max(len(label) for label, _ in rows)
    width = max(width, *(len(v) for _, values in rows for v in values))
    lines = [label.ljust(label_width) + "".join(v.rjust(width + 2) for v in values) for label, values in rows]
    lines += [f"{name} failed: {r['failed']}" for name, r in results.items() if "failed" in r]
    return "\n".join(lines)


def main() -> None:
    parser = argparse.ArgumentParser(description=__doc__.splitlines()[0])
    parser.add_argument("--weights", help="NAME=FILE or FILE, comma separated; default: the installed network")
    parser.add_argument("--data", type=pathlib.Path, default=DEFAULT_DATA)
    parser.add_argument("--depths", default="4,8,12")
    parser.add_argument("--threads", type=int, default=min(max(os.cpu_count() or 4, 4), 8),
                        help="engine processors (the engine wants at least 4)")
    parser.add_argument("--limit", type=int, default=None, help="positions per empties count, for a quick look")
    parser.add_argument("--large-static", action="store_true",
                        help=f"also the static error on the larger held-out set {LARGE_STATIC.name}")
    parser.add_argument("--child", type=pathlib.Path, help=argparse.SUPPRESS)
    args = parser.parse_args()
    args.depths = [int(d) for d in args.depths.split(",") if d]
    args.data = args.data.resolve()

    if args.child:
        print(json.dumps(measure(args.child, args)))
        return

    weights = parse_weights(args.weights)
    for _, path in weights:
        if not path.is_file():
            raise SystemExit(f"no weights file {path}")
    data, static, moves = load(args.data, args.limit)
    results, facts = {}, {}
    for name, path in weights:
        print(f"{name}: {path}", file=sys.stderr, flush=True)
        facts[name] = file_facts(path)
        results[name] = run_child(path, args)
    print(table(results, args.depths), file=sys.stderr, flush=True)
    try:
        data_name = str(args.data.relative_to(ROOT))
    except ValueError:
        data_name = str(args.data)
    print(record("network", data=data_name, data_seed=data.get("seed"), static_positions=len(static),
                 moves_positions=len(moves), limit=args.limit, threads=args.threads, depths=args.depths,
                 weights=facts, results=results))


if __name__ == "__main__":
    main()
