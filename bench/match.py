"""Match between two engine configurations (weights file and search depth) over XOT openings.

Every opening is played twice, the colours swapped.  Each side is a worker
process of its own, started in a folder where its weights file is linked as
"brakkamod.dat" (the engine reads it from the working directory while it
starts).  The side to move plays the first move of BRAKKA_EVALUER at its depth;
from --exact empty squares on both sides play the best move of
BRAKKA_RESOUDRE, so each result is already decided when that phase starts.
Progress goes to stderr and the result, one JSON record, to stdout.

    python bench/match.py --a WEIGHTS[:DEPTH] --b WEIGHTS[:DEPTH] [--depth 6] [--openings 50]
        [--exact 14] [--threads T] [--seed 1] [--json-games FILE [--resume]]
        [--time SECONDS] [--selective-a PERCENT] [--selective-b PERCENT]

With --time both sides search each move for that many seconds instead (an analysis of
brakka._engine to their depth, cut short by the time, playing the best move of the last
iteration it completed): an equal-time match.  --selective-a/-b make a side's search selective
at that confidence, its depth then up to 60, e.g. selective against full width at one second a
move:

    python bench/match.py --a W:60 --b W:16 --selective-a 95 --time 1 --openings 100
"""

from __future__ import annotations

import argparse
import dataclasses
import hashlib
import json
import math
import os
import pathlib
import random
import re
import shutil
import statistics
import subprocess
import sys
import tempfile
import time

import quorvamod as q
from brakka.files import replacing

from common import SHARED_DATA, record, start_board

BLACK, WHITE = 2, 1
COLOUR_NAMES = {BLACK: "black", WHITE: "white"}
MIN_DEPTH, MAX_DEPTH = 2, 16        # BRAKKA_EVALUER's range
MAX_SELECTIVE_DEPTH = 60            # a selective analysis's
MAX_EXACT = 32                      # BRAKKA_RESOUDRE's range
MIN_THREADS = 4                     # the engine refuses to start below
DEFAULT_OPENINGS = SHARED_DATA / "xot-openings-small.txt"
WEIGHTS_NAME = "brakkamod.dat"
MOVE_RE = re.compile(r"[a-h][1-8]")

# The worker speaks one JSON object a line.  Its standard output is moved
# away from file descriptor 1 first, so that nothing the native code prints
# can end up in the middle of a reply.
WORKER = r"""
import json, os, signal, sys
# Ctrl-C reaches the whole process group: the match handles it and ends the workers.
signal.signal(signal.SIGINT, signal.SIG_IGN)
replies = os.fdopen(os.dup(1), "w", buffering=1)
os.dup2(2, 1)
sys.stdout = sys.stderr

def reply(obj):
    replies.write(json.dumps(obj) + "\n")

try:
    from brakka import _engine as engine
except ImportError as error:
    reply({"error": "the package's engine module brakka._engine cannot be imported (" + str(error) + ")"})
    sys.exit(1)
engine._set_test_processors(int(sys.argv[1]))
try:
    version = engine.BRAKKA_INIT()
except engine.BrakkaError as error:
    reply({"error": error.ERREUR})
    sys.exit(1)
reply({"version": version})
for line in sys.stdin:
    request = json.loads(line)
    board = bytes.fromhex(request["board"])
    try:
        if request["op"] == "solve":
            moves = engine.BRAKKA_RESOUDRE(board, request["side"], False)
        elif request["op"] == "analyse":
            records = engine.analyse(board, request["side"], 2, request["depth"], False, request["seconds"], 0,
                                     None, request["selective"] or None)[0]
            moves = [(record[0], record[1]) for record in records]
        else:
            moves = engine.BRAKKA_EVALUER(board, request["side"], request["depth"], False)
        reply({"moves": moves})
    except engine.BrakkaError as error:
        reply({"error": error.ERREUR})
engine.BRAKKA_TERMINER()
"""


class MatchError(Exception):
    """A problem the user can act on: bad input, or an engine that failed."""


# ---------------------------------------------------------------------- configurations


@dataclasses.dataclass
class Config:
    label: str                      # "A" or "B"
    weights: pathlib.Path
    depth: int
    name: str = ""
    sha256: str = ""
    selective: float = 0.0          # confidence of a selective search, 0: full width
    seconds: float = 0.0            # time a move with --time, 0: a fixed-depth search

    def describe(self) -> dict:
        return {"name": self.name, "weights": str(self.weights), "weights_sha256": self.sha256,
                "depth": self.depth, "selective": self.selective, "seconds": self.seconds}


def parse_config(label: str, text: str, default_depth: int) -> Config:
    """WEIGHTS[:DEPTH]; a path that itself ends in ':<digits>' wins over the depth reading."""
    path_text, depth = text, default_depth
    head, colon, tail = text.rpartition(":")
    if colon and tail.isdigit() and not pathlib.Path(text).is_file():
        path_text, depth = head, int(tail)
    elif colon and tail and not pathlib.Path(text).exists() and pathlib.Path(head).is_file():
        raise MatchError(f"--{label.lower()} {text}: depth {tail!r} is not a whole number")
    if not path_text:
        raise MatchError(f"--{label.lower()} {text}: no weights file given")
    path = pathlib.Path(path_text).expanduser()
    if not path.exists():
        raise MatchError(f"--{label.lower()}: weights file {path_text} does not exist")
    if not path.is_file():
        raise MatchError(f"--{label.lower()}: {path_text} is not a file")
    if not MIN_DEPTH <= depth <= MAX_SELECTIVE_DEPTH:
        raise MatchError(f"--{label.lower()} {text}: depth {depth} is outside {MIN_DEPTH}..{MAX_SELECTIVE_DEPTH}")
    path = path.resolve()
    try:
        sha256 = hashlib.sha256(path.read_bytes()).hexdigest()
    except OSError as error:
        raise MatchError(f"--{label.lower()}: cannot read {path_text}: {error.strerror}") from None
    return Config(label, path, depth, path.name, sha256)


def name_configs(a: Config, b: Config, name_a: str | None, name_b: str | None) -> None:
    a.name, b.name = name_a or a.name, name_b or b.name
    if a.name == b.name:
        # The same file on both sides (a self-play or a depth match): the depth
        # tells them apart, else the side.
        if a.depth != b.depth and not (name_a or name_b):
            a.name, b.name = f"{a.name}:{a.depth}", f"{b.name}:{b.depth}"
        else:
            a.name, b.name = f"{a.name} (A)", f"{b.name} (B)"


# ---------------------------------------------------------------------- openings


def load_openings(path: pathlib.Path) -> list[str]:
    """The openings of the file, each replayed from the start: illegal or unreadable lines are refused."""
    try:
        lines = path.read_text(encoding="ascii").splitlines()
    except FileNotFoundError:
        raise MatchError(f"openings file {path} does not exist") from None
    except (OSError, UnicodeDecodeError) as error:
        raise MatchError(f"cannot read openings file {path}: {error}") from None
    openings = []
    for number, line in enumerate(lines, 1):
        text = line.strip().lower()
        if not text:
            continue
        try:
            replay(text)
        except MatchError as error:
            raise MatchError(f"{path}:{number}: {error}") from None
        openings.append(text)
    if not openings:
        raise MatchError(f"openings file {path} holds no opening")
    return openings


def parse_moves(text: str) -> list[int]:
    if len(text) % 2 or any(MOVE_RE.fullmatch(text[i:i + 2]) is None for i in range(0, len(text), 2)):
        raise MatchError(f"{text!r} is not a move string like f5d6c3")
    return [10 * int(text[i + 1]) + ord(text[i]) - 96 for i in range(0, len(text), 2)]


def replay(text: str) -> tuple[bytearray, int]:
    """The board and side to move after the moves of `text` (passes implied, as in the game files)."""
    board, side = start_board(), BLACK
    for cell in parse_moves(text):
        if not q.JOUABLE(board, cell, side):
            if q.LISTE_JOUABLES(board, side) or not q.JOUABLE(board, cell, side ^ 3):
                raise MatchError(f"{text}: {cell_name(cell)} is not a legal move")
            side ^= 3
        q.JOUER_COUP(board, cell, side)
        side ^= 3
    if not q.LISTE_JOUABLES(board, side):
        side ^= 3
    return board, side


def cell_name(cell: int) -> str:
    return q.REPRESENTATION(cell).lower()


def choose_openings(count: int | None, total: int, seed: int) -> list[int]:
    order = list(range(total))
    random.Random(seed).shuffle(order)
    return order if count is None else order[:count]


# ---------------------------------------------------------------------- workers


class Worker:
    """One side's engine in a process of its own, run from a folder holding its weights."""

    def __init__(self, config: Config, threads: int):
        self.config = config
        self.folder = pathlib.Path(tempfile.mkdtemp(prefix=f"brakka-match-{config.label.lower()}-"))
        try:
            os.symlink(config.weights, self.folder / WEIGHTS_NAME)
        except OSError:
            shutil.copyfile(config.weights, self.folder / WEIGHTS_NAME)
        # The parent's module path, so the worker loads the same build as a
        # test or a development tree would.
        env = dict(os.environ, PYTHONPATH=os.pathsep.join(p for p in sys.path if p))
        self.process = subprocess.Popen([sys.executable, "-c", WORKER, str(threads)], cwd=self.folder,
                                        env=env, stdin=subprocess.PIPE, stdout=subprocess.PIPE, text=True)
        self.version = ""
        self.seconds = 0.0
        self.searches = 0

    def started(self) -> str:
        reply = self._read()
        if "error" in reply:
            raise MatchError(f"engine {self.config.label} ({self.config.weights}) did not start: {reply['error']}")
        self.version = reply["version"]
        return self.version

    def best_move(self, board: bytes, side: int, solve: bool) -> tuple[int, float]:
        op = "solve" if solve else "analyse" if self.config.seconds else "evaluate"
        request = {"op": op, "board": board.hex(), "side": side, "depth": self.config.depth,
                   "seconds": self.config.seconds, "selective": self.config.selective}
        start = time.perf_counter()
        try:
            self.process.stdin.write(json.dumps(request) + "\n")
            self.process.stdin.flush()
        except BrokenPipeError:
            pass                    # reported by the read below, with the exit code
        reply = self._read()
        self.seconds += time.perf_counter() - start
        self.searches += 1
        if "error" in reply or not reply["moves"]:
            what = "solve" if solve else f"depth {self.config.depth} search"
            raise MatchError(f"engine {self.config.label}: {what} failed: {reply.get('error', 'no move returned')}")
        cell, value = reply["moves"][0]
        return cell, value

    def _read(self) -> dict:
        line = self.process.stdout.readline()
        if not line:
            code = self.process.wait()
            raise MatchError(f"engine {self.config.label} ({self.config.weights}) stopped, exit code {code}")
        return json.loads(line)

    def close(self, now: bool = False) -> None:
        if self.process.poll() is None and now:
            self.process.kill()
            self.process.wait()
        elif self.process.poll() is None:
            try:
                self.process.stdin.close()
                self.process.wait(timeout=30)
            except (OSError, subprocess.TimeoutExpired):
                self.process.kill()
                self.process.wait()
        shutil.rmtree(self.folder, ignore_errors=True)


# ---------------------------------------------------------------------- games


def final_score(board) -> tuple[int, int, int]:
    """(black discs, white discs, black minus white with the empties to the winner)."""
    black, white = q.NOMBRE_PIONS(board, BLACK), q.NOMBRE_PIONS(board, WHITE)
    diff = black - white
    empties = 64 - black - white
    return black, white, diff + empties if diff > 0 else diff - empties if diff < 0 else 0


def play_game(opening: str, players: dict[int, Worker], exact: int) -> dict:
    """One game from `opening`; `players` maps each colour to its engine."""
    board, side = replay(opening)
    moves = parse_moves(opening)
    passes = 0
    exact_from = exact_value = None
    while True:
        legal = q.LISTE_JOUABLES(board, side)
        if not legal:
            if not q.LISTE_JOUABLES(board, side ^ 3):
                break
            side ^= 3
            passes += 1
            continue
        empties = 64 - q.NOMBRE_PIONS(board, BLACK) - q.NOMBRE_PIONS(board, WHITE)
        solving = exact > 0 and empties <= exact
        if len(legal) == 1 and not (solving and exact_value is None and empties >= 2):
            # A forced move needs no search (and each search costs a table clearing).
            cell = legal[0]
        else:
            cell, value = players[side].best_move(bytes(board), side, solving and empties >= 2)
            if cell not in legal:
                raise MatchError(f"engine {players[side].config.label} played the illegal move "
                                 f"{cell_name(cell) if 11 <= cell <= 88 else cell} after {q.CHAINE_PARTIE(moves)}")
            if solving and exact_value is None:
                exact_from, exact_value = empties, int(value) if side == BLACK else -int(value)
        q.JOUER_COUP(board, cell, side)
        moves.append(cell)
        side ^= 3
    black, white, score = final_score(board)
    return {"moves": q.CHAINE_PARTIE(moves).lower(), "passes": passes, "black_discs": black,
            "white_discs": white, "score_black": score, "exact_from": exact_from,
            "exact_value_black": exact_value}


# ---------------------------------------------------------------------- statistics


def elo(p: float) -> float | None:
    return -400 * math.log10(1 / p - 1) if 0 < p < 1 else None


def summarise(games: list[dict]) -> dict:
    """Totals for A, with 95% intervals over openings: the two games of an
    opening are scored together, since the opening's own bias cancels there."""
    n = len(games)
    wins = sum(g["score_a"] > 0 for g in games)
    draws = sum(g["score_a"] == 0 for g in games)
    points = wins + 0.5 * draws
    p = points / n if n else None
    by_opening: dict[int, list[dict]] = {}
    for g in games:
        by_opening.setdefault(g["opening_line"], []).append(g)
    unit_points = [statistics.fmean(1 if g["score_a"] > 0 else 0.5 if g["score_a"] == 0 else 0 for g in group)
                   for group in by_opening.values()]
    unit_discs = [statistics.fmean(g["score_a"] for g in group) for group in by_opening.values()]
    summary = {
        "games": n, "wins": wins, "draws": draws, "losses": n - wins - draws,
        "score_pct": round(100 * p, 2) if n else None,
        "mean_disc_diff": round(statistics.fmean(g["score_a"] for g in games), 3) if n else None,
        "score_pct_95": None, "elo": None, "elo_95": None, "disc_diff_95": None,
    }
    if n:
        summary["elo"] = _round(elo(p), 1)
    if len(by_opening) >= 2:
        half = 1.96 * statistics.stdev(unit_points) / math.sqrt(len(unit_points))
        low, high = max(0.0, p - half), min(1.0, p + half)
        summary["score_pct_95"] = [round(100 * low, 2), round(100 * high, 2)]
        summary["elo_95"] = [_round(elo(low), 1), _round(elo(high), 1)]
        mean = statistics.fmean(unit_discs)
        half = 1.96 * statistics.stdev(unit_discs) / math.sqrt(len(unit_discs))
        summary["disc_diff_95"] = [round(mean - half, 3), round(mean + half, 3)]
    for colour in (BLACK, WHITE):
        mine = [g for g in games if g["a_colour"] == COLOUR_NAMES[colour]]
        summary[f"as_{COLOUR_NAMES[colour]}"] = {
            "games": len(mine), "wins": sum(g["score_a"] > 0 for g in mine),
            "draws": sum(g["score_a"] == 0 for g in mine), "losses": sum(g["score_a"] < 0 for g in mine)}
    return summary


def _round(value: float | None, digits: int) -> float | None:
    return None if value is None else round(value, digits) + 0.0     # no "-0.0" in the record


# ---------------------------------------------------------------------- the games file


def match_key(a: Config, b: Config, exact: int, openings_path: pathlib.Path, seed: int) -> str:
    """What a stored game must share with this match to count in it (the number of openings may grow)."""
    settings = [[c.sha256, c.depth] + ([c.selective, c.seconds] if c.seconds else []) for c in (a, b)]
    settings += [exact, str(openings_path), seed]
    return hashlib.sha256(json.dumps(settings).encode()).hexdigest()[:16]


def load_games(path: pathlib.Path, key: str) -> list[dict]:
    """The games of an interrupted match; the file is rewritten without a last line cut short."""
    games, kept = [], []
    lines = path.read_text().splitlines()
    for number, line in enumerate(lines, 1):
        try:
            game = json.loads(line)
        except json.JSONDecodeError:
            if number == len(lines):
                break
            raise MatchError(f"{path}:{number}: not a game record") from None
        if game.get("match") != key:
            raise MatchError(f"{path} holds games of another match (other weights, depths, --exact, "
                             f"openings file or --seed): cannot resume it")
        games.append(game)
        kept.append(line)
    if len(kept) != len(lines):
        with replacing(path) as out:
            out.write("".join(line + "\n" for line in kept))
    return games


# ---------------------------------------------------------------------- main


def default_threads() -> int:
    return min(8, max(MIN_THREADS, os.cpu_count() or 1))


def parse_args(argv: list[str] | None) -> argparse.Namespace:
    parser = argparse.ArgumentParser(
        description=__doc__.splitlines()[0],
        epilog="WEIGHTS is an engine network file; it is used in place of brakkamod.dat.")
    parser.add_argument("--a", required=True, metavar="WEIGHTS[:DEPTH]", help="configuration A")
    parser.add_argument("--b", required=True, metavar="WEIGHTS[:DEPTH]", help="configuration B")
    parser.add_argument("--name-a", help="name of A in the output (default: the file name)")
    parser.add_argument("--name-b", help="name of B in the output (default: the file name)")
    parser.add_argument("--depth", type=int, default=6, help="search depth of a side without :DEPTH (default 6)")
    parser.add_argument("--openings", type=int, default=50, help="number of openings, two games each (default 50)")
    parser.add_argument("--openings-file", type=pathlib.Path, default=DEFAULT_OPENINGS,
                        help="one opening a line (default: the XOT small list)")
    parser.add_argument("--seed", type=int, default=1, help="seed of the opening shuffle (default 1)")
    parser.add_argument("--exact", type=int, default=14,
                        help="empty squares from which both sides solve exactly; 0: never (default 14)")
    parser.add_argument("--threads", type=int, default=default_threads(),
                        help="processors each engine is told it has (default: this machine's, 4..8)")
    parser.add_argument("--time", type=float, default=0.0, metavar="SECONDS",
                        help="search each move for SECONDS on both sides instead of to a fixed depth")
    parser.add_argument("--selective-a", type=float, default=0.0, metavar="PERCENT",
                        help="with --time, A searches selectively at this confidence (50..99.9)")
    parser.add_argument("--selective-b", type=float, default=0.0, metavar="PERCENT",
                        help="with --time, B searches selectively at this confidence (50..99.9)")
    parser.add_argument("--json-games", type=pathlib.Path, metavar="FILE",
                        help="write every game to FILE, one JSON object a line")
    parser.add_argument("--part", default="1/1", metavar="I/P",
                        help="play only the openings I, I+P, I+2P, ... of the match's order (default 1/1): the parts "
                             "of one match can run side by side, and their --json-games files, put end to end, "
                             "give the whole match with --resume")
    parser.add_argument("--resume", action="store_true",
                        help="continue the match stored in --json-games FILE, playing only the missing games "
                             "(--openings may be raised to extend it)")
    return parser.parse_args(argv)


def check_args(args: argparse.Namespace) -> None:
    if not MIN_DEPTH <= args.depth <= MAX_DEPTH:
        raise MatchError(f"--depth {args.depth} is outside {MIN_DEPTH}..{MAX_DEPTH}")
    if args.openings < 1:
        raise MatchError("--openings must be at least 1")
    if args.time < 0 or ((args.selective_a or args.selective_b) and not args.time):
        raise MatchError("--selective-a/-b need --time, a positive number of seconds")
    for side in ("a", "b"):
        confidence = getattr(args, f"selective_{side}")
        if confidence and not 50 <= confidence <= 99.9:
            raise MatchError(f"--selective-{side} {confidence:g} is outside 50..99.9")
    if not 0 <= args.exact <= MAX_EXACT:
        raise MatchError(f"--exact {args.exact} is outside 0..{MAX_EXACT}")
    if args.threads < MIN_THREADS:
        raise MatchError(f"--threads {args.threads}: the engine needs at least {MIN_THREADS} "
                         f"(it is told so even on a smaller machine)")
    try:
        part, parts = (int(x) for x in args.part.split("/"))
    except ValueError:
        raise MatchError(f"--part {args.part}: expected I/P, e.g. 2/4") from None
    if not 1 <= part <= parts:
        raise MatchError(f"--part {args.part}: I must be 1..P")
    args.part_index, args.part_count = part, parts
    if args.resume and args.json_games is None:
        raise MatchError("--resume needs --json-games FILE")
    if args.json_games is not None and not args.resume and args.json_games.exists() \
            and args.json_games.stat().st_size > 0:
        raise MatchError(f"{args.json_games} exists: add --resume to continue that match, or remove it")


def progress(done: int, total: int, games: list[dict], played: int, elapsed: float) -> None:
    s = summarise(games)
    rate = elapsed / played if played else None
    eta = "" if rate is None else f"  ETA {format_seconds(rate * (total - done))}"
    speed = "" if rate is None else f"  {rate:.2f} s/game"
    print(f"game {done}/{total}  A +{s['wins']} ={s['draws']} -{s['losses']}  {s['score_pct']:.1f}%  "
          f"discs {s['mean_disc_diff']:+.2f}{speed}{eta}", file=sys.stderr, flush=True)


def format_seconds(seconds: float) -> str:
    seconds = round(seconds)
    return f"{seconds // 3600}:{seconds // 60 % 60:02d}:{seconds % 60:02d}"


def run(args: argparse.Namespace) -> int:
    check_args(args)
    a = parse_config("A", args.a, args.depth)
    b = parse_config("B", args.b, args.depth)
    for config, confidence in ((a, args.selective_a), (b, args.selective_b)):
        config.selective, config.seconds = confidence, args.time
        if config.depth > MAX_DEPTH and not confidence:
            raise MatchError(f"--{config.label.lower()}: depth {config.depth} is outside {MIN_DEPTH}..{MAX_DEPTH} "
                             f"without --selective-{config.label.lower()}")
    name_configs(a, b, args.name_a, args.name_b)
    openings_path = args.openings_file.expanduser().resolve()
    openings = load_openings(openings_path)
    if args.openings > len(openings):
        raise MatchError(f"--openings {args.openings}: {openings_path} holds only {len(openings)}")
    chosen = choose_openings(args.openings, len(openings), args.seed)
    schedule = [(index, colour) for index in chosen for colour in (BLACK, WHITE)]
    key = match_key(a, b, args.exact, openings_path, args.seed)

    stored: dict[tuple[int, str], dict] = {}
    if args.resume and args.json_games.exists():
        for game in load_games(args.json_games, key):
            stored[(game["opening_line"], game["a_colour"])] = game
    games = [stored[(i + 1, COLOUR_NAMES[c])] for i, c in schedule if (i + 1, COLOUR_NAMES[c]) in stored]
    part, parts = args.part_index, args.part_count
    mine = {index for n, index in enumerate(chosen) if n % parts == part - 1}
    todo = [(i, c) for i, c in schedule if (i + 1, COLOUR_NAMES[c]) not in stored and i in mine]

    exact_note = (f"from {args.exact} empty squares on both sides solve exactly, so every result is decided "
                  f"by the searches before that point" if args.exact else "no exact solving: searches to the end")
    print(f"A {a.name} depth {a.depth} against B {b.name} depth {b.depth}: {len(schedule)} games "
          f"({len(games)} already played), {args.threads} threads; {exact_note}", file=sys.stderr, flush=True)

    workers: list[Worker] = []
    games_file = None
    interrupted = False
    start = time.perf_counter()
    try:
        workers = [Worker(a, args.threads), Worker(b, args.threads)]
        for worker in workers:
            worker.started()
        if args.json_games is not None:
            games_file = args.json_games.open("a")
        played = 0
        match_start = time.perf_counter()
        for index, a_colour in todo:
            players = {a_colour: workers[0], a_colour ^ 3: workers[1]}
            game_start = time.perf_counter()
            game = play_game(openings[index], players, args.exact)
            score_a = game["score_black"] if a_colour == BLACK else -game["score_black"]
            game = {"match": key, "opening_line": index + 1, "opening": openings[index],
                    "a_colour": COLOUR_NAMES[a_colour], "black": players[BLACK].config.name,
                    "white": players[WHITE].config.name, **game, "score_a": score_a,
                    "seconds": round(time.perf_counter() - game_start, 3)}
            if game["exact_value_black"] is not None and game["exact_value_black"] != game["score_black"]:
                print(f"warning: opening line {index + 1}: the game ended {game['score_black']:+d} for black "
                      f"after the solve gave {game['exact_value_black']:+d}", file=sys.stderr, flush=True)
            games.append(game)
            played += 1
            if games_file is not None:
                games_file.write(json.dumps(game) + "\n")
                games_file.flush()
            progress(len(games), len(schedule), games, played, time.perf_counter() - match_start)
    except KeyboardInterrupt:
        interrupted = True
        print("interrupted: the record covers the games finished so far", file=sys.stderr, flush=True)
    finally:
        if games_file is not None:
            games_file.close()
        for worker in workers:
            worker.close(now=interrupted)
    elapsed = time.perf_counter() - start
    if len(workers) < 2 or not all(w.version for w in workers):
        return 130

    summary = summarise(games)
    mismatches = sum(g["exact_value_black"] is not None and g["exact_value_black"] != g["score_black"]
                     for g in games)
    sides = {}
    for config, worker in zip((a, b), workers):
        sides[config.label.lower()] = {**config.describe(), "engine_version": worker.version,
                                       "searches": worker.searches, "search_seconds": round(worker.seconds, 3),
                                       "seconds_per_search": _round(worker.seconds / worker.searches, 4)
                                       if worker.searches else None}
    played_now = len(games) - (len(schedule) - len(todo))
    print(record("match", **sides, **summary, games_planned=len(schedule), openings=args.openings, openings_file=str(openings_path),
                 seed=args.seed, exact=args.exact, exact_note=exact_note, exact_mismatches=mismatches,
                 threads=args.threads, seconds=round(elapsed, 2),
                 seconds_per_game=round(elapsed / played_now, 3) if played_now else None,
                 games_file=str(args.json_games) if args.json_games else None,
                 **({"interrupted": True} if interrupted else {})))
    return 130 if interrupted else 0


def main(argv: list[str] | None = None) -> int:
    try:
        return run(parse_args(argv))
    except MatchError as error:
        print(f"match: {error}", file=sys.stderr)
        return 2


if __name__ == "__main__":
    sys.exit(main())
