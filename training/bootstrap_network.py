"""Writes the bootstrap "brakkamod.dat": a hand-tuned linear evaluation in network form.

    python3 training/bootstrap_network.py OUTPUT

The engine needs a weights file to start.  Until a trained network replaces it, this
script writes one that is deterministic (no randomness), needs only the standard
library and takes about a second, so the build can generate it.

What the ten stage networks compute, in discs for the side to move (the engine returns
64 x clamp(u, -1, 1), so every weight below is divided by 64):

* Feature term (T4 weights, T5 offsets; the offset of feature 0 holds the bias): the
  21 evaluation features weighted per game stage.  Own mobility, own access to corners,
  the opponent's frontier discs and the parity of the empty squares are good; the
  opponent's mobility and corner access and the own frontier are bad.
* Pattern term (T0..T3): three values read from each of the eight corner-pattern
  instances and summed over the instances through pairs of ReLU units (relu(a) -
  relu(-a) = a), with output weights equal for all symmetries so the value is the same
  on every symmetric image:
    - corner: +1 own corner disc, -1 opponent's (each corner lies in two instances);
    - X-square: +1 own disc on the diagonal neighbour of an empty corner, -1 opponent's;
    - edge run: the corner owner's unbroken run along the instance's half edge,
      counted + for own and - for the opponent's.
  All three are zero on a code whose corner and X-square are empty, which is what an
  unlisted code reads (ZERO_ROW).  A network lists only N codes (N fixed by the file
  layout), fewer than the 34,992 codes with a non-zero row, so it lists the ones most
  likely at its stage (squares filled independently at the density usual around a
  corner at that stage), weighted by the size of their value.
* Classing (T6 weights, T7 offsets): the same kind of linear value of the position
  after a move, from the view of the opponent who moves next, with the two edge
  scores; the engine plays first the move that leaves the opponent the lowest value.

The weights vary by stage: each is given at six anchor plies and interpolated linearly
for the middle ply of each network's range.  The numbers are hand-rounded from
least-squares fits of final disc differences on positions of the WTHOR and Logistello
game records (about five million positions), with the few anchors whose fitted sign
contradicted the sign rules above (a corner move at the last empty square, corner
access in the opening, where corners are almost never available) set by hand.
"""

from __future__ import annotations

import array
import importlib.util
import pathlib
import sys

_spec = importlib.util.spec_from_file_location("weights_file", pathlib.Path(__file__).with_name("weights_file.py"))
weights_file = importlib.util.module_from_spec(_spec)
_spec.loader.exec_module(weights_file)

ANCHOR_PLIES = (10, 24, 36, 46, 53, 59)

# Disc value of one unit of each evaluation feature (index: feature number), at the
# anchor plies.  "bias" is the constant term.
EVALUATION_WEIGHTS = {
    "bias": (-0.9, -0.3, 0.4, 0.1, 0.0, -0.1),
    1: (3.7, 3.4, 3.7, 3.2, 3.0, 2.1),  # parity: odd number of empty squares
    2: (-0.1, 0.3, 0.5, 0.0, -0.4, 0.4),  # own discs
    3: (-1.6, -0.9, -0.4, 0.1, 0.5, 0.4),  # fewest flips of an own move
    4: (-0.6, -0.2, 0.1, 0.4, 0.9, 1.3),  # most flips of an own move
    5: (0.5, 2.9, 3.1, 3.6, 2.7, 1.0),  # own corner moves
    6: (-0.5, -1.8, -2.7, -3.3, -2.7, -1.1),  # opponent corner moves
    7: (1.4, 1.4, 1.1, 1.2, 1.8, 3.9),  # own mobility
    8: (-1.0, -1.1, -0.8, -1.1, -1.2, -1.6),  # opponent mobility
    9: (0.7, 0.5, 0.3, -0.3, -0.6, -0.2),  # own potential mobility
    10: (-0.5, -0.5, -0.2, 0.4, 0.9, 1.1),  # opponent potential mobility
    11: (-0.7, -1.5, -1.5, -1.3, -1.1, -1.1),  # own frontier discs
    12: (0.2, 1.4, 1.3, 1.2, 0.9, 0.1),  # opponent frontier discs
    13: (1.7, 2.8, 2.8, 3.4, 5.1, 5.6),  # own quiet moves (no empty neighbour)
    14: (-1.3, -2.5, -2.5, -2.7, -3.6, -0.7),  # opponent quiet moves
    15: (-0.5, -0.5, -0.6, 0.0, 0.4, 0.1),  # own discs in C3..F6
    16: (0.1, -0.2, -0.4, -0.4, -0.9, -1.5),  # opponent discs in C3..F6
    17: (-1.1, -1.6, -1.1, 0.1, 0.7, -0.6),  # own discs on the B2..G7 ring
    18: (1.4, 0.8, 0.3, -0.5, -1.1, -2.2),  # opponent discs on the ring
    19: (1.0, 0.5, -0.2, 0.0, 0.7, 1.3),  # own edge discs
    20: (-0.5, -0.9, -0.5, -0.1, 0.3, 0.3),  # opponent edge discs
}

# Disc value of each pattern value, per instance.
PATTERN_WEIGHTS = {
    "corner": (1.8, 4.2, 2.2, 1.7, 0.5, -0.2),
    "x_square": (-1.1, -2.3, -1.3, -0.7, -0.3, 0.1),
    "edge_run": (1.5, 2.9, 2.4, 1.8, 1.7, 0.6),
}

# Disc value of one unit of each classing feature of the position after the move, for
# the opponent who moves next (index: classing feature number).
CLASSING_WEIGHTS = {
    "bias": (-1.3, -1.3, -1.0, -0.8, -0.5, -0.2),
    1: (3.7, 3.3, 3.6, 3.2, 3.0, 2.1),
    2: (-0.1, 1.2, 3.1, 3.4, 1.4, 0.2),
    3: (-1.7, -0.9, -0.5, 0.1, 0.5, 0.3),
    4: (-0.6, -0.3, 0.1, 0.3, 0.7, 1.2),
    5: (0.8, 5.9, 5.1, 4.6, 3.2, 1.0),  # the opponent's corner moves
    6: (-0.5, -4.4, -4.7, -4.1, -3.0, -0.1),  # the mover's corner moves
    7: (1.4, 1.4, 1.1, 1.3, 1.9, 3.8),  # the opponent's mobility
    8: (-1.0, -1.1, -0.9, -1.1, -1.3, -1.7),  # the mover's mobility
    9: (0.7, 0.5, 0.3, -0.2, -0.5, -0.4),
    10: (-0.5, -0.5, -0.2, 0.5, 1.0, 0.9),
    11: (-0.7, -1.5, -1.4, -1.2, -1.0, -1.0),
    12: (0.2, 1.4, 1.2, 1.0, 0.8, 0.0),
    13: (1.3, 3.2, 1.6, 1.1, 1.1, 0.8),  # the opponent's edge score
    14: (-1.8, -3.3, -2.0, -1.5, -1.3, -0.7),  # the mover's edge score
    15: (1.8, 2.8, 2.8, 3.5, 5.4, 5.6),
    16: (-1.3, -2.4, -2.5, -2.8, -3.7, -0.6),
    17: (-0.5, -1.4, -3.3, -3.8, -2.3, -0.2),
    18: (0.2, -0.2, -0.4, -0.7, -1.6, -1.8),
    19: (-1.1, -2.4, -3.6, -3.1, -0.9, -0.2),
    20: (1.5, 0.8, 0.5, -0.3, -0.8, -1.9),
    21: (1.0, -0.3, -2.6, -3.1, -1.0, 1.0),
    22: (-0.5, -0.9, -0.4, 0.3, 0.8, 0.8),
}

# Pattern digits shared by every instance: the corner, its diagonal neighbour (the
# X-square), the half edge from the corner outwards, and the centre square.
CORNER_DIGIT = 3
X_DIGIT = 6
HALF_EDGE_DIGITS = (2, 1, 0)
CENTRE_DIGIT = 9
PATTERN_DIGITS = 10
OWN, OPPONENT = 2, 1


def stage_ply(k: int) -> float:
    """The middle ply of the range network k serves."""
    low = weights_file.PLY_BOUNDS[k - 1] if k > 0 else 0
    return (low + weights_file.PLY_BOUNDS[k] - 1) / 2


def at_ply(values: tuple[float, ...], ply: float) -> float:
    """Linear interpolation between the anchors, constant beyond the end ones."""
    if ply <= ANCHOR_PLIES[0]:
        return values[0]
    for (p0, v0), (p1, v1) in zip(zip(ANCHOR_PLIES, values), zip(ANCHOR_PLIES[1:], values[1:])):
        if ply <= p1:
            return v0 + (v1 - v0) * (ply - p0) / (p1 - p0)
    return values[-1]


def pattern_values(code: int) -> tuple[int, int, int, int]:
    """(corner, x_square, edge_run, occupied squares besides the centre) of a code."""
    digits = []
    for _ in range(PATTERN_DIGITS):
        code, digit = divmod(code, 3)
        digits.append(digit)
    sign = {OWN: 1, OPPONENT: -1, 0: 0}
    corner = digits[CORNER_DIGIT]
    x_square = sign[digits[X_DIGIT]] if corner == 0 else 0
    run = 0
    if corner:
        for d in HALF_EDGE_DIGITS:
            if digits[d] != corner:
                break
            run += 1
    occupied = sum(1 for d in range(PATTERN_DIGITS) if d != CENTRE_DIGIT and digits[d])
    return sign[corner], x_square, sign[corner] * run, occupied


# Codes with a non-zero row and an occupied centre square (a game never has it empty).
CANDIDATES = [
    (code, values)
    for code in range(weights_file.PATTERN_CODE_COUNT)
    if (code // 3**CENTRE_DIGIT) % 3 != 0
    for values in [pattern_values(code)]
    if values[0] or values[1]
]


def listed_codes(k: int, weights: tuple[float, float, float]) -> list[tuple[int, tuple]]:
    """The N codes of network k: likeliest at the stage's disc density, weighted by the
    size of their value; ties by code."""
    # Around a taken corner or X-square the squares fill much faster than the board
    # as a whole: in game records about 0.77 of them are taken when the board is 0.38
    # full, 0.87 at 0.69 and 0.97 at 0.94.
    density = 0.55 + 0.45 * (stage_ply(k) + 4) / 64
    empty, taken = 1 - density, density / 2
    other_squares = PATTERN_DIGITS - 1

    def priority(item):
        code, (corner, x_square, run, occupied) = item
        size = abs(weights[0] * corner) + abs(weights[1] * x_square) + abs(weights[2] * run)
        return (-size * taken**occupied * empty ** (other_squares - occupied), code)

    return sorted(CANDIDATES, key=priority)[: weights_file.CODE_COUNTS[k]]


def network(k: int) -> list[array.array]:
    ply = stage_ply(k)
    tensors = weights_file.zero_network(k)
    codes, rows, hidden, output, features, feature_offsets, classes, class_offsets = tensors
    width = weights_file.EMBEDDING_WIDTH
    m = weights_file.HIDDEN_COUNTS[k]

    pattern = tuple(at_ply(PATTERN_WEIGHTS[name], ply) for name in ("corner", "x_square", "edge_run"))
    for j, (code, values) in enumerate(listed_codes(k, pattern)):
        codes[j] = code
        rows[j * width : j * width + 3] = array.array("f", values[:3])
    # Units 2d and 2d + 1 read value d of slot 0 with weights +1 and -1; over the eight
    # symmetries slot 0 holds each instance once, so the term is the sum over instances.
    row = weights_file.PATTERN_SLOTS * width
    for d, weight in enumerate(pattern):
        hidden[2 * d * row + d] = 1.0
        hidden[(2 * d + 1) * row + d] = -1.0
        for g in range(weights_file.PATTERN_SLOTS):
            output[g * m + 2 * d] = weight / 64
            output[g * m + 2 * d + 1] = -weight / 64

    for table, weights, offsets in ((EVALUATION_WEIGHTS, features, feature_offsets), (CLASSING_WEIGHTS, classes, class_offsets)):
        for key, values in table.items():
            if key == "bias":
                offsets[0] = at_ply(values, ply) / 64
            else:
                weights[key] = at_ply(values, ply) / 64
    return tensors


def main(argv: list[str]) -> int:
    if len(argv) != 2:
        print(f"usage: {argv[0]} OUTPUT", file=sys.stderr)
        return 2
    weights_file.write_weights(argv[1], [network(k) for k in range(weights_file.STAGE_COUNT)])
    return 0


if __name__ == "__main__":
    sys.exit(main(sys.argv))
