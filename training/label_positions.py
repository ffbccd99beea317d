"""Labels positions with the engine's value, as a batch on this machine or on a Ray cluster.

    label_positions.py POSITIONS... --out FILE [--depth D] [--selective PERCENT] [--exact N]
                       [--cluster [ADDRESS]] [--threads N]

Positions come through the command line's one reader (any format, files of them one a line,
compressed or not, ranges of lines); each gets the value of its best move for the side to move:
an exact solve with at most --exact empty squares, else a search of --depth plies (selective
with --selective).  FILE gets one line per position, in the input's order, as the results
stream in: the board string, the value and how it was found (``exact`` or the depth).  A line
already in FILE (the same position, labelled the same way) is not searched again, so a stopped
run resumes.  With --cluster the searches run on Ray, one engine per node (``brakka.batch``).
"""

from __future__ import annotations

import argparse
import functools
import sys
from dataclasses import dataclass
from pathlib import Path

from brakka import Board, Engine
from brakka.batch import LOCAL_RAY, executor, rate_text
from brakka.cli.options import confidence, empties, selective_depth
from brakka.cli.reader import Entry, read_entries


@dataclass(frozen=True)
class Request:
    depth: int
    selective: float | None
    exact_from: int


def label(engine: Engine, item: tuple[Request, Board]) -> tuple[float, str]:
    """A batch job: (value of the best move for the side to move, how it was found)."""
    request, board = item
    if board.empty_count() <= request.exact_from:
        return float(engine.solve(board).score.value), "exact"
    analysis = engine.analyse(board, request.depth, complete=False,
                              **({"selective": request.selective} if request.selective else {}))
    return float(analysis.score.value), str(request.depth)


def main(argv: list[str]) -> int:
    parser = argparse.ArgumentParser(description=__doc__.split("\n\n")[0])
    parser.add_argument("positions", nargs="+")
    parser.add_argument("--out", required=True)
    parser.add_argument("--depth", type=selective_depth, default=8)
    parser.add_argument("--selective", type=confidence)
    parser.add_argument("--exact", type=empties, default=0)
    parser.add_argument("--cluster", nargs="?", const=LOCAL_RAY)
    parser.add_argument("--threads", type=int)
    args = parser.parse_args(argv)
    request = Request(args.depth, args.selective, args.exact)
    out = Path(args.out)
    done: dict[str, str] = {}
    if out.exists():
        for line in out.read_text().splitlines():
            fields = line.split()
            if len(fields) == 4:
                done[" ".join(fields[:2])] = line
    boards = [entry.board for entry in read_entries(args.positions, "position") if isinstance(entry, Entry)
              and not entry.board.is_game_over()]

    def how(board: Board) -> str:
        return "exact" if board.empty_count() <= request.exact_from else str(request.depth)

    todo = [board for board in boards if not done.get(board.board_string(), "").endswith(" " + how(board))]
    print(f"{len(boards)} positions, {len(boards) - len(todo)} labelled already", file=sys.stderr)

    def progress(count: int, total: int | None, seconds: float) -> None:
        if count % 100 == 0 or count == total:
            print(rate_text(count, total, seconds), file=sys.stderr, flush=True)

    options = {"threads": args.threads} if args.threads else {}
    with executor(args.cluster, functools.partial(Engine, **options)) as run, out.open("a") as file:
        for board, (value, found) in zip(todo, run.map(label, ((request, b) for b in todo), progress, len(todo))):
            file.write(f"{board.board_string()} {value:g} {found}\n")
            file.flush()
    return 0


if __name__ == "__main__":
    sys.exit(main(sys.argv[1:]))
