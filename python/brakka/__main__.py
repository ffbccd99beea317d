"""Analyse a position given as a game transcript: ``python -m brakka f5d6c3``.

Plays the moves with the board utilities, shows the board and its features,
then asks the engine (with the shipped network) for its static value and its
ranking of the legal moves.
"""

from __future__ import annotations

import argparse
import sys

import quorvamod as q

from . import in_data_dir

BLACK, WHITE = 2, 1
NAMES = {BLACK: "Black (x)", WHITE: "White (o)"}


def play(transcript: str) -> tuple[bytearray, int, int]:
    board = bytearray(start_board())
    moves = q.LISTE_COUPS(transcript, 60)
    played, side = q.JOUER_LISTE_COUPS(board, moves, BLACK)
    if played != len(moves):
        raise SystemExit(f"move {played + 1} ({transcript[2 * played:2 * played + 2]}) is not legal")
    if q.COINCE(board, side) and not q.COINCE(board, side ^ 3):
        side ^= 3
    return board, side, played


def start_board() -> bytes:
    cells = bytearray(4 for _ in range(100))
    for row in range(1, 9):
        for col in range(1, 9):
            cells[10 * row + col] = 0
    cells[44] = cells[55] = WHITE
    cells[45] = cells[54] = BLACK
    return bytes(cells)


def main(argv: list[str] | None = None) -> int:
    parser = argparse.ArgumentParser(prog="python -m brakka", description=__doc__.splitlines()[0])
    parser.add_argument("moves", nargs="?", default="f5d6c3d3c4f4f6f3e6e7",
                        help="game transcript such as f5d6c3 (default: a ten-move opening)")
    args = parser.parse_args(argv)

    board, side, played = play(args.moves)
    print(f"After {played} moves ({q.CHAINE_PARTIE(q.LISTE_COUPS(args.moves, 60)) if played else 'start'}):")
    q.AFFICHER_JEU(board)
    black, white = q.NOMBRE_PIONS(board, BLACK), q.NOMBRE_PIONS(board, WHITE)
    print(f"discs: Black {black}, White {white}; to move: {NAMES[side]}")
    legal = q.LISTE_JOUABLES(board, side)
    print("legal moves:", " ".join(q.REPRESENTATION(m) for m in legal) or "none")
    print("mobility (Black, White):", q.NOMBRES_JOUABLES(board))
    print("stable discs (Black, White):", q.DEFINITIFS(board))

    try:
        import brakkamod as engine
    except ImportError as error:  # the utilities still answered
        print(f"engine not available: {error}")
        return 0
    try:
        with in_data_dir():
            version = engine.BRAKKA_INIT()
    except engine.BrakkaError as error:
        print(f"engine refused to start: {error}")
        return 1
    try:
        print(f"engine {version}")
        value = engine.BRAKKA_NEURONE(bytes(board), side)
        print(f"network value for {NAMES[side]}: {value:+.2f} discs")
        ranked = engine.BRAKKA_CLASSER(bytes(board), side)
        print("moves by classing order:", " ".join(q.REPRESENTATION(m) for m in ranked) or "none")
    finally:
        engine.BRAKKA_TERMINER()
    return 0


if __name__ == "__main__":
    sys.exit(main())
