"""The opening book: explorer lookups, how often common openings find it, and a match book on
against book off from the standard start and the common openings.

    python bench/bench_book.py [--book FILE] [--openings 20] [--opening-plies 4] [--games 0] [--depth 8]
        [--exact 16] [--threads T] [--lookups 2000] [--no-match]

Lookups: `Book.moves` (the position's children looked up) over the book's own positions and over
the positions of the first 20 moves of --lookups WTHOR games, µs per call.  Coverage: of those game
positions, the share the book holds, by ply.

Match: the start position and the book's most played positions of plies 2..--opening-plies as
openings (XOT openings would start past the book), each played twice with the colours swapped,
until --games games (0: all of them).  The side with the book plays `Engine.book_move` where it has
one and otherwise, like the side without, the best move of a search of --depth plies, and both
solve exactly from --exact empty squares.  The searches repeat (exactly with --threads 1), so an
opening that an earlier game passed through with the same side on the book would replay that
game's end: it is left out, and the next opening played instead.  One engine serves both sides:
the searches do not consult the book unless it holds exact entries, which this script refuses (the
two sides would then search differently).  The match reports wins, draws and losses of the book
side and its mean disc margin with the standard error of that mean.

A JSON record goes to standard output, progress to standard error.
"""

from __future__ import annotations

import argparse
import lzma
import math
import statistics
import sys
import time

from brakka import Board, Engine, data_dir
from brakka.book import Book, position_key

from common import SHARED_DATA, record


def common_openings(book: Book, count: int, plies: int = 4) -> list[Board]:
    """The start, then the book's positions of plies 2..`plies` by games (most first), as boards from the
    start: each position once, whichever of its transpositions reached it first."""
    found: dict[tuple[int, int], tuple[int, Board]] = {}
    frontier = [Board()]
    for _ in range(plies):
        following = []
        for board in frontier:
            for move in book.moves(board):
                after = board.copy()
                after.push(move.move)
                key = position_key(after)
                if key not in found:
                    found[key] = (move.games or 0, after)
                    following.append(after)
        frontier = following
    ranked = sorted((entry for entry in found.values() if entry[1].ply() >= 2), key=lambda e: (-e[0], e[1].transcript()))
    return [Board()] + [board for _, board in ranked[:count - 1]]


Seen = tuple[tuple[int, int], bool]  # a position's key, and whether its mover is the book side


def play(engine: Engine, opening: Board, book_side: int, depth: int, exact: int) -> tuple[int, int, set[Seen]]:
    """(final disc difference for the book side, moves it played from the book, the positions the game
    went through)."""
    board = opening.copy()
    booked = 0
    seen: set[Seen] = set()
    while not board.is_game_over():
        if board.must_pass():
            board.push("PA")
            continue
        seen.add((position_key(board), int(board.turn) == book_side))
        move = engine.book_move(board) if int(board.turn) == book_side else None
        if move is not None:
            booked += 1
            board.push(move.move)
            continue
        if board.empty_count() <= exact:
            board.push(engine.solve(board).best_move)
        else:
            board.push(engine.analyse(board, depth, complete=False).best_move)
    score = board.final_score()
    return (score if book_side == 2 else -score), booked, seen


def main(argv: list[str]) -> int:
    parser = argparse.ArgumentParser(description=__doc__.split("\n\n")[0])
    parser.add_argument("--book", default=str(data_dir() / "BRAKKA.bib"))
    parser.add_argument("--openings", type=int, default=20)
    parser.add_argument("--opening-plies", type=int, default=4, help="openings from the book's plies 2..N")
    parser.add_argument("--games", type=int, default=0, help="stop the match after this many games (0: no limit)")
    parser.add_argument("--depth", type=int, default=8)
    parser.add_argument("--exact", type=int, default=16)
    parser.add_argument("--threads", type=int)
    parser.add_argument("--lookups", type=int, default=2000, help="WTHOR games whose first 20 moves are looked up")
    parser.add_argument("--no-match", action="store_true")
    args = parser.parse_args(argv)
    book = Book.load(args.book)
    if any(entry.kind == 100 for entry in book.library.entries()):
        sys.exit("the book holds exact entries, which the searches of the side without it would use too")

    positions: list[Board] = []
    with lzma.open(SHARED_DATA / "games-wthor.txt.xz", "rt") as lines:
        for _, line in zip(range(args.lookups), lines):
            board = Board()
            moves = line.split()[0]
            for at in range(0, 40, 2):
                if board.must_pass():
                    board.push("PA")
                board.push(moves[at:at + 2])
                positions.append(board.copy(stack=False))
    start = time.perf_counter()
    hits_by_ply: dict[int, list[int]] = {}
    for board in positions:
        hit = book.entry(board) is not None
        book.moves(board)
        counts = hits_by_ply.setdefault(60 - board.empty_count(), [0, 0])
        counts[0] += hit
        counts[1] += 1
    per_call = (time.perf_counter() - start) / len(positions)
    own = [Board("".join("X" if e.player >> s & 1 else "O" if e.opponent >> s & 1 else "-" for s in range(64)) + " X")
           for e in book.library.entries()]
    start = time.perf_counter()
    for board in own:
        book.moves(board)
    own_call = (time.perf_counter() - start) / max(1, len(own))
    figures: dict[str, object] = {
        "entries": len(book), "lookup_us_game_positions": round(per_call * 1e6, 1),
        "lookup_us_book_positions": round(own_call * 1e6, 1),
        "coverage_by_ply": {ply: round(h / n, 3) for ply, (h, n) in sorted(hits_by_ply.items())}}
    print(f"lookups: {per_call * 1e6:.0f} us a call over game positions", file=sys.stderr)

    if not args.no_match:
        openings = common_openings(book, args.openings, args.opening_plies)
        options = {"threads": args.threads} if args.threads else {}
        results, booked, colours, played_openings = [], [], [], []
        passed: set[Seen] = set()
        skipped = 0
        with Engine(library=args.book, **options) as engine:
            for number, opening in enumerate(openings, 1):
                scores = []
                for side in (2, 1):
                    if args.games and len(results) >= args.games:
                        break
                    # The searches repeat, so an opening an earlier game passed through with the same side
                    # on the book would replay that game's end.
                    if (position_key(opening), int(opening.turn) == side) in passed:
                        skipped += 1
                        scores.append("skipped")
                        continue
                    score, played, seen = play(engine, opening, side, args.depth, args.exact)
                    passed |= seen
                    results.append(score)
                    booked.append(played)
                    colours.append(side)
                    scores.append(f"{score:+d}")
                    played_openings.append(opening.transcript() or "start")
                print(f"[{number}/{len(openings)}] {opening.transcript() or 'start'}: {' '.join(scores)}",
                      file=sys.stderr, flush=True)
                if args.games and len(results) >= args.games:
                    break
        figures["match"] = {
            "openings": list(dict.fromkeys(played_openings)), "games": len(results),
            "replays_left_out": skipped, "games_book_black": colours.count(2),
            "book_wins": sum(r > 0 for r in results), "draws": sum(r == 0 for r in results),
            "book_losses": sum(r < 0 for r in results), "mean_discs": round(statistics.fmean(results), 2),
            "mean_discs_standard_error": round(statistics.stdev(results) / math.sqrt(len(results)), 2)
            if len(results) > 1 else None,
            "book_moves_per_game": round(sum(booked) / len(booked), 2), "depth": args.depth, "exact": args.exact}
    print(record("book", **figures))
    return 0


if __name__ == "__main__":
    sys.exit(main(sys.argv[1:]))
