"""The ``brakka`` command.

Every subcommand and option is one row of `COMMANDS`; the argument parser and
``--help`` are both built from that table, so they cannot drift apart.

Positions are given in any of the field's formats (board string, OBF line,
transcript, GGF game, or ``start``), or as files of them, one a line (``-``
reads standard input).  OBF lines that list scores are checked against the
engine's answer, and a file of many positions ends with a summary as the
field's engines print it.

A line of a file that holds no usable position (unreadable, a finished game,
too many empty squares to solve) is reported on standard error as
``FILE:LINE: reason`` and skipped; the rest is analysed, and the summary counts
what was skipped.  With ``--json`` every position is one JSON object on its
own line, written as soon as it is analysed (JSON Lines), and a last line holds
the summary.

Exit status: 0 success, 1 a checked score was wrong, 2 bad command line or
bad input (one line on standard error, never a traceback), 3 the engine could
not start, 4 lines of an input file were skipped (the others were analysed),
130 interrupted.
"""

from __future__ import annotations

import argparse
import importlib.metadata
import json
import os
import re
import sys
from collections.abc import Callable, Iterator, Mapping, Sequence
from dataclasses import dataclass, field
from typing import Any, NoReturn

from . import arguments
from .board import Board
from .engine import MAX_DEPTH, MAX_SOLVE_EMPTIES, MIN_DEPTH, Engine, EngineError, Limit
from .formats import PositionError, Problem, parse_obf, parse_position
from .move import Move
from .results import Analysis, Estimate
from .review import REVIEW_DESCRIPTION, REVIEW_OPTIONS, REVIEW_SUMMARY, run_review

__all__ = ["main", "COMMANDS", "build_parser"]

EXIT_OK, EXIT_WRONG, EXIT_INPUT, EXIT_ENGINE, EXIT_SKIPPED, EXIT_INTERRUPTED = 0, 1, 2, 3, 4, 130
DEFAULT_DEPTH = 12
PROGRAM = "brakka"

# Makes the engine; called with the keyword `library`.
EngineFactory = Callable[..., Engine]


class InputError(Exception):
    """Bad input found by a command: reported on one line, exit status 2."""


# ---------------------------------------------------------------------- the table


@dataclass(frozen=True)
class Option:
    flags: tuple[str, ...]
    help: str
    settings: Mapping[str, Any] = field(default_factory=dict)


@dataclass(frozen=True)
class Command:
    name: str
    summary: str
    handler: Callable[[argparse.Namespace, EngineFactory], int]
    options: tuple[Option, ...]
    description: str = ""


POSITIONS = Option(("positions",), "positions (board string, OBF line, transcript such as f5d6c3, GGF game, "
                   "or 'start') or files of them, one a line; '-' reads standard input",
                   {"nargs": "+", "metavar": "POSITION"})
ONE_POSITION = Option(("position",), "the position (any format, as above; default: the start position)",
                      {"nargs": "?", "default": "start", "metavar": "POSITION"})
COMPLETE = Option(("--complete",), "score every legal move, not only the best one and those met on the way",
                  {"action": "store_true"})
FAST = Option(("--fast",), "drop clearly worse moves between iterations: faster, and only the moves the final "
              "iteration scored are listed (default: every move is searched to the depth)",
              {"action": "store_true"})
DEPTH = Option(("--depth", "-d"),
               f"search depth in plies, {MIN_DEPTH}..{MAX_DEPTH} (default {DEFAULT_DEPTH})",
               {"type": arguments.depth, "default": DEFAULT_DEPTH})
TIME = Option(("--time",), "stop each analysis after SECONDS and report what it found by then, marked as "
              "cut short (a solve cut short reports its presearch's estimates)",
              {"type": arguments.seconds, "metavar": "SECONDS"})
JSON = Option(("--json",), "print JSON Lines instead of tables: one object per position as it is analysed, "
              "then the summary", {"action": "store_true"})
LIBRARY = Option(("--library",), "load the opening library BRAKKA.bib from the data folder",
                 {"action": "store_true"})
PROGRESS = Option(("--progress",), "report progress on standard error (default: when there are several "
                  "positions)", {"action": argparse.BooleanOptionalAction})


def _run_show(args: argparse.Namespace, engines: EngineFactory) -> int:
    items, skipped = gather(args.positions)
    for line in skipped:
        print(f"{PROGRAM}: skipped {line.label}: {line.reason}", file=sys.stderr)
    if not items:
        raise InputError(f"no position to show ({len(skipped)} line{'s' * (len(skipped) != 1)} skipped)")
    if args.svg is not None:
        if len(items) != 1:
            raise InputError(f"--svg draws one position; {len(items)} were given")
        try:
            with open(args.svg, "w", encoding="utf-8") as out:
                out.write(items[0].board._repr_svg_())
        except OSError as error:
            raise InputError(f"{args.svg}: {error.strerror or error}") from None
    for number, item in enumerate(items):
        if len(items) > 1:
            print(("\n" if number else "") + f"{item.label}:")
        _show(item.board)
    return EXIT_SKIPPED if skipped else EXIT_OK


def _show(board: Board) -> None:
    print(board)
    print(_side_line(board))
    moves = " ".join(str(move) for move in board.legal_moves) or "none (game over)"
    print(f"legal moves: {moves}")
    if board.is_game_over():
        print(f"final score: {board.final_score():+d} for Black")
    print(f"board string: {board.board_string()}")
    if board.root() == Board():
        print(f"transcript: {board.transcript() or '(start)'}")
    print(f"GGF: {board.ggf()}")


def _run_solve(args: argparse.Namespace, engines: EngineFactory) -> int:
    return _analyse_positions("solve", args, engines)


def _run_wld(args: argparse.Namespace, engines: EngineFactory) -> int:
    return _analyse_positions("wld", args, engines)


def _run_analyse(args: argparse.Namespace, engines: EngineFactory) -> int:
    return _analyse_positions("analyse", args, engines)


def _run_play(args: argparse.Namespace, engines: EngineFactory) -> int:
    from .play import play_game

    board = _read_one(args.position)
    human = {"black": 2, "white": 1, "none": None}[args.colour]
    with engines(library=args.library) as engine:
        play_game(engine, board, human=human, depth=args.depth, exact_from=args.exact)
    return EXIT_OK


def _run_nboard(args: argparse.Namespace, engines: EngineFactory) -> int:
    import functools

    from .nboard import NBoardAdapter

    factory = functools.partial(engines, library=args.library)
    NBoardAdapter(factory).serve(sys.stdin, sys.stdout)
    return EXIT_OK


COMMANDS: tuple[Command, ...] = (
    Command("solve", "exact final disc difference of the best move (or of every move), 2..32 empty squares",
            _run_solve, (POSITIONS, COMPLETE, TIME, JSON, PROGRESS, LIBRARY),
            "Solve each position exactly: the best move and its final disc difference for the side to "
            "move (empty squares to the winner).  OBF lines with scores are checked."),
    Command("wld", "win, draw or loss of the position, 2..32 empty squares",
            _run_wld, (POSITIONS, TIME, JSON, PROGRESS, LIBRARY),
            "Solve each position for win, draw or loss only (faster than an exact solve).  OBF lines with "
            "scores are checked."),
    Command("analyse", "midgame search: estimated values of the moves at a depth",
            _run_analyse, (POSITIONS, DEPTH, FAST, TIME, JSON, PROGRESS, LIBRARY),
            "Search each position to a depth and list the moves with their estimated final disc "
            "difference for the side to move."),
    Command("review", REVIEW_SUMMARY, run_review, tuple(Option(*row) for row in REVIEW_OPTIONS),
            REVIEW_DESCRIPTION),
    Command("show", "print positions, their legal moves and their text formats (no engine needed)",
            _run_show, (Option(("positions",), "positions in any format, or files of them, one a line ('-' reads "
                               "standard input; default: the start position)",
                               {"nargs": "*", "default": ["start"], "metavar": "POSITION"}),
                        Option(("--svg",), "also draw the position as an SVG picture into FILE (legal moves and "
                               "the last move marked)", {"metavar": "FILE"}))),
    Command("play", "play a game against the engine in the terminal",
            _run_play, (ONE_POSITION,
                         Option(("--colour", "--color"), "your colour: black (moves first), white, or none "
                                "to watch the engine play itself (default black)",
                                {"choices": ("black", "white", "none"), "default": "black"}),
                         Option(("--depth", "-d"), f"the engine's search depth, {MIN_DEPTH}..{MAX_DEPTH} "
                                "(default 10)", {"type": arguments.depth, "default": 10}),
                         Option(("--exact",), "the engine solves exactly from this many empty squares on "
                                "(default 18)", {"type": arguments.empties, "default": 18}),
                         LIBRARY),
            "Play from the start (or from a given position).  Type a move such as f5; 'hint' asks the "
            "engine, 'undo' takes back your last move, 'quit' ends the game.  Passes are played for you."),
    Command("nboard", "speak the NBoard protocol (version 2) on standard input and output",
            _run_nboard, (LIBRARY,),
            "Run as an engine for the NBoard GUI.  Searches run in a child process, so 'ping' and "
            "'quit' are answered at once even during a long search."),
)


class _Parser(argparse.ArgumentParser):
    """Command-line errors on one line, as every other error of the command (usage is in --help)."""

    def error(self, message: str) -> NoReturn:
        self.exit(EXIT_INPUT, f"{self.prog}: error: {message}\n")


def _version() -> str:
    try:
        package = importlib.metadata.version("brakka")
    except importlib.metadata.PackageNotFoundError:
        package = "(not installed)"
    try:
        from . import _engine

        engine = f"engine {_engine.__version__}"
    except ImportError:
        engine = "engine module missing"
    return f"{PROGRAM} {package} ({engine})"


def build_parser() -> argparse.ArgumentParser:
    parser = _Parser(
        prog=PROGRAM,
        description="Othello analysis: solve, analyse and play positions with the brakka engine.",
        epilog="exit status: 0 success, 1 a checked score was wrong, 2 bad input, 3 engine unavailable, "
               "4 lines of a file skipped, 130 interrupted. "
               f"'{PROGRAM} COMMAND --help' describes a command.")
    parser.add_argument("--version", action="version", version=_version(),
                        help="print the package's and the engine's versions and exit")
    commands = parser.add_subparsers(title="commands", dest="command", metavar="COMMAND", required=True)
    for command in COMMANDS:
        sub = commands.add_parser(command.name, help=command.summary,
                                  description=command.description or command.summary)
        for option in command.options:
            sub.add_argument(*option.flags, help=option.help, **dict(option.settings))
        sub.set_defaults(handler=command.handler)
    return parser


def main(argv: Sequence[str] | None = None, *, engines: EngineFactory = Engine) -> int:
    """Run the command; `engines` makes the engine (tests hand in one over the test module)."""
    parser = build_parser()
    argv = sys.argv[1:] if argv is None else list(argv)
    if not argv:
        parser.print_help()
        return EXIT_OK
    args = parser.parse_args(argv)
    try:
        code: int = args.handler(args, engines)
        return code
    except (InputError, PositionError) as error:
        _fail(str(error))
        return EXIT_INPUT
    except EngineError as error:
        _fail(f"engine: {error}")
        return EXIT_ENGINE
    except KeyboardInterrupt:
        _fail("interrupted")
        return EXIT_INTERRUPTED
    except BrokenPipeError:
        # The reader went away (e.g. `| head`): stop quietly, and keep the
        # interpreter from complaining again when it flushes at exit.
        os.dup2(os.open(os.devnull, os.O_WRONLY), sys.stdout.fileno())
        return EXIT_OK


def _fail(message: str) -> None:
    print(f"{PROGRAM}: error: {message}", file=sys.stderr)


# ---------------------------------------------------------------------- positions


@dataclass
class Item:
    """One position to analyse, where it came from, and the scores it lists (OBF)."""

    label: str
    board: Board
    problem: Problem | None


def _read_one(text: str) -> Board:
    try:
        return Board(parse_position(text))
    except PositionError as error:
        raise InputError(f"position {_shorten(text)!r}: {error}") from None


def _shorten(text: str, width: int = 40) -> str:
    text = " ".join(text.split())
    return text if len(text) <= width else text[:width - 3] + "..."


def _parse_item(text: str, label: str) -> Item:
    """A position in any format; an OBF line keeps the scores it lists for the checks."""
    stripped = text.strip()
    if ";" in stripped and not stripped.startswith("("):
        problem = parse_obf(stripped)
        return Item(label, Board(problem.board), problem if problem.scores else None)
    return Item(label, Board(parse_position(stripped)), None)


def _lines_of(argument: str) -> Iterator[tuple[str, str]]:
    """(label, text) of every position of a file or standard input."""
    try:
        if argument == "-":
            lines = sys.stdin.read().splitlines()
            name = "stdin"
        else:
            with open(argument, encoding="utf-8") as handle:
                lines = handle.read().splitlines()
            name = os.path.basename(argument)
    except (OSError, UnicodeDecodeError) as error:
        raise InputError(f"{argument}: {getattr(error, 'strerror', None) or error}") from None
    for number, line in enumerate(lines, 1):
        if line.strip() and not line.lstrip().startswith(("#", "%")):
            yield f"{name}:{number}", line


def _looks_like_a_file(text: str) -> bool:
    return os.sep in text or re.search(r"\.[A-Za-z]\w*$", text) is not None


@dataclass(frozen=True)
class Skipped:
    """A line of an input file that holds no usable position."""

    label: str
    reason: str


def gather(arguments: Sequence[str], kind: str | None = None) -> tuple[list[Item], list[Skipped]]:
    """Every position named on the command line, parsed (and, for the command `kind`, checked)
    before any analysis starts.

    A bad position given on the command line is an error; a bad line of a file
    is skipped (and returned as such, in file order), so that one line does not
    cost the rest.
    """
    items, skipped = [], []
    for index, argument in enumerate(arguments, 1):
        if argument == "-" or os.path.isfile(argument):
            sources = list(_lines_of(argument))
            if not sources:
                raise InputError(f"{argument}: no position in this file")
        else:
            sources = [(f"#{index}", argument)]
        for label, text in sources:
            try:
                item = _parse_item(text, label)
            except PositionError as error:
                if not label.startswith("#"):
                    skipped.append(Skipped(label, str(error)))
                    continue
                if _looks_like_a_file(argument):
                    raise InputError(f"{argument}: no such file") from None
                raise InputError(f"{label}: {error}") from None
            reason = _unusable(kind, item.board) if kind is not None else None
            if reason is None:
                items.append(item)
            elif label.startswith("#"):
                raise InputError(f"{label}: {reason}")
            else:
                skipped.append(Skipped(label, reason))
    return items, skipped


# ---------------------------------------------------------------------- analyses


@dataclass
class Outcome:
    item: Item
    analysis: Analysis
    errors: list[str] | None  # None: nothing to check against
    complete: bool = False  # every move was asked for: the rows list them all


def _side_line(board: Board) -> str:
    empties = board.empty_count()
    return f"{board.turn} ({board.turn.letter}) to move, {empties} empty square{'s' * (empties != 1)}"


def _sign(value: float) -> int:
    return (value > 0) - (value < 0)


def _check(kind: str, analysis: Analysis, problem: Problem | None) -> list[str] | None:
    """What is wrong with the answer against the listed scores ([] if nothing; None if nothing to check)."""
    if problem is None or kind == "analyse" or analysis.cut_short:
        return None
    best = analysis.best
    expected = problem.best_score
    assert expected is not None
    errors = []
    if kind == "solve":
        if best.score.value != expected:
            errors.append(f"score {best.score} instead of {expected:+d}")
        elif best.move not in problem.best_moves:
            best_moves = " ".join(sorted(map(str, problem.best_moves)))
            errors.append(f"{best.move} is not a best move ({best_moves})")
        for entry in analysis.moves[1:]:
            listed = problem.score_of(entry.move)
            if listed is not None and listed != entry.score.value:
                errors.append(f"{entry.move} {entry.score} instead of {listed:+d}")
    else:
        if best.score.value != _sign(expected):
            errors.append(f"{best.score} instead of {_word(_sign(expected))}")
        else:
            listed = problem.score_of(best.move)
            if listed is None or _sign(listed) != _sign(expected):
                errors.append(f"{best.move} does not reach a {_word(_sign(expected))}")
    return errors


def _word(outcome: int) -> str:
    return {1: "win", 0: "draw", -1: "loss"}[outcome]


def _unusable(kind: str, board: Board) -> str | None:
    """Why the command cannot analyse the position, or None."""
    if board.is_game_over():
        return "the game is over in this position"
    if kind != "analyse" and board.empty_count() > MAX_SOLVE_EMPTIES:
        return f"{board.empty_count()} empty squares; solving takes at most {MAX_SOLVE_EMPTIES}"
    return None


def _analyse_positions(kind: str, args: argparse.Namespace, engines: EngineFactory) -> int:
    items, skipped = gather(args.positions, kind)
    for line in skipped:
        print(f"{PROGRAM}: skipped {line.label}: {line.reason}", file=sys.stderr)
    if not items:
        raise InputError(f"no position to analyse ({len(skipped)} line{'s' * (len(skipped) != 1)} skipped)")
    progress = _Progress(len(items), args.progress)
    detailed = len(items) == 1 and not args.json
    complete = getattr(args, "complete", False) if kind != "analyse" else not args.fast
    limit = Limit(time=args.time) if args.time is not None else None
    outcomes = []
    with engines(library=args.library) as engine:
        if not detailed and not args.json:
            _print_row_header()
        for number, item in enumerate(items, 1):
            progress.show(number, item.label)
            if kind == "solve":
                analysis = engine.solve(item.board, complete=complete, limit=limit)
            elif kind == "wld":
                analysis = engine.wld(item.board, limit=limit)
            else:
                analysis = engine.analyse(item.board, args.depth, complete=complete, limit=limit)
            outcome = Outcome(item, analysis, _check(kind, analysis, item.problem),
                              complete=kind == "solve" and complete)
            outcomes.append(outcome)
            progress.clear()
            if args.json:
                _print_json_line(_json_position(outcome))
            elif detailed:
                _print_detail(kind, outcome)
            else:
                _print_row(outcome)
    if args.json:
        for line in skipped:
            _print_json_line({"position": line.label, "skipped": line.reason})
        _print_json_line({"command": kind, "summary": _json_summary(outcomes, skipped)})
    elif not detailed or skipped:
        _print_summary(outcomes, skipped)
    if any(outcome.errors for outcome in outcomes):
        return EXIT_WRONG
    return EXIT_SKIPPED if skipped else EXIT_OK


class _Progress:
    """Progress on standard error: a self-erasing line on a terminal, plain lines when asked elsewhere."""

    def __init__(self, total: int, wanted: bool | None) -> None:
        self.total = total
        self.terminal = sys.stderr.isatty()
        self.active = wanted if wanted is not None else total > 1

    def show(self, number: int, label: str) -> None:
        if self.active:
            text = f"[{number}/{self.total}] {label}"
            if self.terminal:
                print(f"\r{text} ...", end="", file=sys.stderr, flush=True)
            else:
                print(text, file=sys.stderr, flush=True)

    def clear(self) -> None:
        if self.active and self.terminal:
            print("\r\033[K", end="", file=sys.stderr, flush=True)


def _expected_text(kind: str, problem: Problem | None, move: Move) -> str:
    listed = problem.score_of(move) if problem is not None else None
    if listed is None:
        return ""
    return _word(_sign(listed)) if kind == "wld" else f"{listed:+d}"


def _what(kind: str, analysis: Analysis) -> str:
    score = analysis.score
    if analysis.cut_short:
        depth = f" at depth {score.depth}" if isinstance(score, Estimate) else ""
        return f"{'search' if kind == 'analyse' else 'solve'} cut short by the time limit{depth}"
    if kind == "solve":
        return "exact solve"
    if kind == "wld":
        return "win/draw/loss solve"
    return f"search to depth {score.depth}" if isinstance(score, Estimate) else "search"


def _print_detail(kind: str, outcome: Outcome) -> None:
    item, analysis = outcome.item, outcome.analysis
    print(item.board)
    print(_side_line(item.board))
    with_expected = item.problem is not None
    print(f"{'move':>6} {'score':>8}" + (f" {'expected':>9}" if with_expected else "") + "  principal variation")
    for entry in analysis:
        line = f"{str(entry.move):>6} {str(entry.score):>8}"
        if with_expected:
            line += f" {_expected_text(kind, item.problem, entry.move):>9}"
        print(line + "  " + " ".join(str(move) for move in entry.pv))
    count = len(analysis)
    print(f"{_what(kind, analysis)}: {count} move{'s' * (count != 1)} in {analysis.seconds:.2f} s"
          + _nodes_text(analysis.nodes, analysis.seconds))
    if outcome.errors is not None:
        print("check: " + ("ok" if not outcome.errors else "WRONG: " + "; ".join(outcome.errors)))


def _nodes_text(nodes: int | None, seconds: float) -> str:
    if nodes is None:
        return ""
    rate = f", {nodes / seconds / 1e6:.1f} M nodes/s" if seconds > 0 else ""
    return f", {nodes:,} nodes{rate}"


def _print_row_header() -> None:
    print(f"{'position':<16} {'empties':>7} {'side':>4} {'move':>4} {'score':>7} {'expected':>8}  "
          f"{'check':<5} {'time':>8} {'nodes':>14}")


def _print_row(outcome: Outcome) -> None:
    item, analysis = outcome.item, outcome.analysis
    problem = item.problem
    expected = ""
    if problem is not None and problem.best_score is not None:
        expected = f"{problem.best_score:+d}"
    check = "cut" if analysis.cut_short else "-" if outcome.errors is None else "ok" if not outcome.errors else "WRONG"
    nodes = f"{analysis.nodes:,}" if analysis.nodes is not None else "-"
    print(f"{item.label:<16} {item.board.empty_count():>7} {item.board.turn.letter:>4} "
          f"{str(analysis.best_move):>4} {str(analysis.score):>7} {expected:>8}  {check:<5} "
          f"{analysis.seconds:>8.2f} {nodes:>14}")
    if outcome.complete:
        print("    " + ", ".join(str(entry) for entry in analysis))
    for error in outcome.errors or ():
        print(f"    {error}")


def _print_summary(outcomes: list[Outcome], skipped: Sequence[Skipped] = ()) -> None:
    total = sum(outcome.analysis.seconds for outcome in outcomes)
    checked = [outcome for outcome in outcomes if outcome.errors is not None]
    wrong = sum(1 for outcome in checked if outcome.errors)
    count = len(outcomes)
    line = f"{count} position{'s' * (count != 1)}"
    if checked:
        line += f", {len(checked) - wrong} of {len(checked)} checked right, {wrong} wrong"
    line += f"; total time {total:.2f} s"
    counted = [outcome.analysis.nodes for outcome in outcomes if outcome.analysis.nodes is not None]
    if counted:
        line += _nodes_text(sum(counted), total)
    if skipped:
        line += f"; {len(skipped)} line{'s' * (len(skipped) != 1)} skipped"
    print(line)


def _json_position(outcome: Outcome) -> dict[str, Any]:
    item, analysis = outcome.item, outcome.analysis
    entry: dict[str, Any] = {
        "position": item.label,
        "board": item.board.board_string(),
        "empties": item.board.empty_count(),
        "kind": analysis.score.kind,
        "best": str(analysis.best_move),
        "score": analysis.score.to_json()["value"],
        "moves": [{"move": str(move.move), **move.score.to_json(), **({"pv": [str(m) for m in move.pv]} if move.pv else {})}
                  for move in analysis],
        "seconds": round(analysis.seconds, 4),
    }
    if isinstance(analysis.score, Estimate):
        entry["depth"] = analysis.score.depth
    if analysis.cut_short:
        entry["cut_short"] = True
    if analysis.nodes is not None:
        entry["nodes"] = analysis.nodes
    if outcome.errors is not None:
        entry["check"] = "wrong" if outcome.errors else "ok"
        entry["errors"] = outcome.errors
    return entry


def _json_summary(outcomes: list[Outcome], skipped: Sequence[Skipped]) -> dict[str, Any]:
    checked = [outcome for outcome in outcomes if outcome.errors is not None]
    return {"positions": len(outcomes), "checked": len(checked),
            "wrong": sum(1 for outcome in checked if outcome.errors), "skipped": len(skipped),
            "seconds": round(sum(outcome.analysis.seconds for outcome in outcomes), 4)}


def _print_json_line(entry: dict[str, Any]) -> None:
    print(json.dumps(entry), flush=True)

