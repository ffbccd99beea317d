"""A game against the engine in the terminal.

The engine searches to a fixed depth in the midgame and solves exactly once
few enough squares are empty.  Passes are played for whichever side must
pass, and said so.  Input and output go through two callables so that a game
can be scripted.
"""

from __future__ import annotations

from collections.abc import Callable

from .board import Board
from .engine import MIN_DEPTH, Engine
from .move import PASS, Colour, Move
from .results import Analysis

__all__ = ["play_game", "engine_move"]

HELP = "Type a move such as f5, or: hint, undo, board, quit."


def engine_move(engine: Engine, board: Board, depth: int, exact_from: int) -> Analysis:
    """The engine's choice: an exact solve from `exact_from` empty squares, else a search to `depth`."""
    if board.empty_count() <= exact_from:
        return engine.solve(board)
    return engine.analyse(board, max(depth, MIN_DEPTH), complete=False)


def play_game(engine: Engine, board: Board, *, human: int | None, depth: int, exact_from: int,
              read: Callable[[str], str] = input, write: Callable[[str], None] = print) -> Board:
    """Play until the game ends or the player quits; returns the board reached.

    `human` is the colour the player moves (1 White, 2 Black) or None to
    watch the engine play both sides.  `read` returns a line or raises
    EOFError, which ends the game like "quit".
    """
    you = Colour(human) if human is not None else None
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
            write(_thinking(board, depth, exact_from))
            analysis = engine_move(engine, board, depth, exact_from)
            write(f"{board.turn} plays {analysis.best_move} ({analysis.score.kind} {analysis.score})")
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
            write(_thinking(board, depth, exact_from))
            analysis = engine_move(engine, board, depth, exact_from)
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


def _thinking(board: Board, depth: int, exact_from: int) -> str:
    # A deep search or a solve can take a while: say so before the wait.
    if board.empty_count() <= exact_from:
        return f"Thinking (solving {board.empty_count()} empty squares exactly)..."
    return f"Thinking (search to depth {max(depth, MIN_DEPTH)})..."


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
