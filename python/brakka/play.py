"""A game against the engine in the terminal.

The engine searches to a fixed depth in the midgame and solves exactly once
few enough squares are empty; the two squares before that it solves for
win/draw/loss first (the move is then proven) and exactly after, as time
allows, playing the verdict's move when the exact solve is cut short.  With a
clock (`clock`, seconds for each side the engine plays) every move gets its
share of the time left (`brakka.timing.move_budget`), searches and solves
alike, and solves only as far as that share likely reaches; a solve the clock cuts short plays the best of what it proved and of
a midgame search of its time.  Passes are played for whichever side must
pass, and said so.  With the opening library on, the engine plays the book's
move where the position is in the book (`Engine.book_move`), and says so.
Input and output go through two callables so that a game can be scripted.
"""

from __future__ import annotations

from collections.abc import Callable

import time

from .board import Board
from .book import kind_name
from .engine import MIN_DEPTH, Engine, Limit
from .limits import MAX_SOLVE_EMPTIES
from .move import PASS, Colour, Move
from .results import Analysis
from .timing import solved_from, time_budget

__all__ = ["play_game", "engine_move"]

HELP = "Type a move such as f5, or: hint, undo, board, quit."
# Win/draw/loss solves (then exact) this many squares before the exact ones; the exact solve after a verdict
# may take this many times as long, and at least this long, without a clock.
WLD_MARGIN = 2
EXACT_AFTER_WLD_FACTOR, EXACT_AFTER_WLD_FLOOR = 4.0, 1.0


def engine_move(engine: Engine, board: Board, depth: int, exact_from: int, seconds: float | None = None
                ) -> Analysis:
    """The engine's choice: an exact solve from `exact_from` empty squares, win/draw/loss then exact for
    `WLD_MARGIN` squares more, else a search to `depth`; within `seconds` when given."""
    empties = board.empty_count()
    limit = Limit(time=seconds) if seconds is not None else None
    exact_from = solved_from(exact_from, seconds)
    if empties <= exact_from:
        return engine.solve(board, limit=limit)
    if empties > min(MAX_SOLVE_EMPTIES, exact_from + WLD_MARGIN):
        return engine.analyse(board, max(depth, MIN_DEPTH), complete=False, limit=limit)
    start = time.perf_counter()
    verdict = engine.wld(board, limit=limit)
    if verdict.cut_short:
        return verdict
    if seconds is not None:
        allowance = seconds - (time.perf_counter() - start)
    else:
        allowance = max(EXACT_AFTER_WLD_FLOOR, EXACT_AFTER_WLD_FACTOR * verdict.seconds)
    if allowance > 0:
        # The verdict's solve searched the position already, and a cut exact solve is not played.
        exact = engine.solve(board, limit=Limit(time=allowance), search_first=False)
        if not exact.cut_short:
            return exact
    return verdict


def play_game(engine: Engine, board: Board, *, human: int | None, depth: int, exact_from: int,
              read: Callable[[str], str] = input, write: Callable[[str], None] = print,
              clock: float | None = None) -> Board:
    """Play until the game ends or the player quits; returns the board reached.

    `human` is the colour the player moves (1 White, 2 Black) or None to
    watch the engine play both sides.  `read` returns a line or raises
    EOFError, which ends the game like "quit".  `clock` is the seconds each
    side the engine plays has for the game (None: no clock); a hint is given
    the share of a move of the side to move.
    """
    you = Colour(human) if human is not None else None
    left: dict[Colour, float] = {} if clock is None else {Colour.BLACK: clock, Colour.WHITE: clock}

    def think(position: Board) -> Analysis:
        seconds = None
        if left:
            seconds = time_budget(left[position.turn], position.empty_count())
        write(_thinking(position, depth, exact_from, seconds))
        started = time.perf_counter()
        analysis = engine_move(engine, position, depth, exact_from, seconds)
        if left and position.turn != you:
            left[position.turn] -= time.perf_counter() - started
        return analysis

    write(HELP if you is not None else "The engine plays both sides.")
    show = True
    while True:
        if show:
            write(f"\n{_marked(board) if board.turn == you else board}\n{_status(board)}")
        show = True
        if board.is_game_over():
            write(_result(board, you))
            return board
        if board.must_pass():
            write(f"{board.turn} has no legal move and passes.")
            board.push(PASS)
            continue
        if board.turn != you:
            book_move = getattr(engine, "book_move", None)  # stand-ins for the engine may have no book
            booked = book_move(board) if book_move is not None else None
            if booked is not None:
                games = f"{booked.games:,} games, " if booked.games is not None else ""
                write(f"{board.turn} plays {booked.move} (book move: {games}score {booked.score:+d} "
                      f"{kind_name(booked.kind)})")
                board.push(booked.move)
                continue
            analysis = think(board)
            cut = ", cut short" if analysis.cut_short else ""
            write(f"{board.turn} plays {analysis.best_move} ({analysis.score.kind} {analysis.score}{cut})")
            board.push(analysis.best_move)
            continue
        try:
            answer = read(f"{board.turn} to move: ").strip()
        except EOFError:
            answer = "quit"
        command = answer.lower()
        if command in ("quit", "exit", "q"):
            write(f"Game left after {board.ply()} plies: {_game_text(board) or '(no moves)'}")
            return board
        if command == "hint":
            analysis = think(board)
            write("hint: " + ", ".join(str(entry) for entry in analysis.moves[:3]))
        elif command == "undo":
            if not _undo(board, you):
                write("Nothing to undo.")
                show = False
        elif command in ("board", ""):
            pass
        elif command in ("help", "?"):
            write(HELP)
        else:
            try:
                move = Move.from_name(answer)
            except ValueError:
                write(f"{answer!r} is not a move. {HELP}")
                show = False
                continue
            if not board.is_legal(move):
                legal = " ".join(str(m) for m in board.legal_moves)
                write(f"{move} is not legal here; legal moves: {legal}")
                show = False
                continue
            board.push(move)


def _undo(board: Board, you: Colour) -> bool:
    """Take back moves to just before the player's last move; False when there is none."""
    probe = board.copy()
    while probe.ply():
        move = probe.pop()
        if probe.turn == you and not move.is_pass:
            while board.ply() > probe.ply():
                board.pop()
            return True
    return False


def _thinking(board: Board, depth: int, exact_from: int, seconds: float | None = None) -> str:
    # A deep search or a solve can take a while: say so before the wait.
    clock = f"; {seconds:.1f} s on the clock" if seconds is not None else ""
    exact_from = solved_from(exact_from, seconds)
    empties = board.empty_count()
    if empties <= exact_from:
        return f"Thinking (solving {empties} empty squares exactly{clock})..."
    if empties <= min(MAX_SOLVE_EMPTIES, exact_from + WLD_MARGIN):
        return f"Thinking (solving {empties} empty squares for win/draw/loss, then exactly{clock})..."
    return f"Thinking (search to depth {max(depth, MIN_DEPTH)}{clock})..."


def _marked(board: Board) -> str:
    """The board with the legal moves of the side to move shown as '*'."""
    lines = str(board).split("\n")
    for move in board.legal_moves:
        if move.square is None:  # a pass marks nothing
            continue
        row, column = divmod(move.square, 8)
        line = lines[1 + row]
        at = 2 + 2 * column
        lines[1 + row] = line[:at] + "*" + line[at + 1:]
    return "\n".join(lines) + "\n(* legal moves)"


def _from_start(board: Board) -> bool:
    return board.root() == Board()


def _game_text(board: Board) -> str:
    """The game so far: a transcript from the start position, else GGF (which keeps the root)."""
    return board.transcript() if _from_start(board) else board.ggf()


def _status(board: Board) -> str:
    black, white = board.disc_count(2), board.disc_count(1)
    return f"Black (x) {black}, White (o) {white}; {board.turn} to move"


def _result(board: Board, you: Colour | None) -> str:
    score = board.final_score()
    if score == 0:
        verdict = "Draw."
    else:
        winner = Colour.BLACK if score > 0 else Colour.WHITE
        verdict = f"{winner} wins by {abs(score)}."
        if you is not None:
            verdict += " You win!" if winner == you else " The engine wins."
    return f"Game over: {verdict} {'Transcript' if _from_start(board) else 'Game'}: {_game_text(board)}"
