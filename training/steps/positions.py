"""Positions as (player, opponent) arrays of uint64, bit 0 = A1: disc counts and the
canonical key that folds a position and its seven symmetric images together."""

from __future__ import annotations

import numpy as np


def popcount(x: np.ndarray) -> np.ndarray:
    """Set bits of each uint64."""
    return np.unpackbits(np.ascontiguousarray(x, dtype="<u8").view(np.uint8).reshape(-1, 8), axis=1).sum(axis=1)


def _delta_swap(x: np.ndarray, mask: int, shift: int) -> np.ndarray:
    t = ((x >> np.uint64(shift)) ^ x) & np.uint64(mask)
    return x ^ t ^ (t << np.uint64(shift))


def flip_vertical(x: np.ndarray) -> np.ndarray:
    return x.byteswap()


def mirror_horizontal(x: np.ndarray) -> np.ndarray:
    x = ((x >> np.uint64(1)) & np.uint64(0x5555555555555555)) | ((x & np.uint64(0x5555555555555555)) << np.uint64(1))
    x = ((x >> np.uint64(2)) & np.uint64(0x3333333333333333)) | ((x & np.uint64(0x3333333333333333)) << np.uint64(2))
    x = ((x >> np.uint64(4)) & np.uint64(0x0F0F0F0F0F0F0F0F)) | ((x & np.uint64(0x0F0F0F0F0F0F0F0F)) << np.uint64(4))
    return x


def flip_diagonal(x: np.ndarray) -> np.ndarray:
    """Transposition on the A1-H8 diagonal (square 8r + c to 8c + r)."""
    x = _delta_swap(x, 0x00AA00AA00AA00AA, 7)
    x = _delta_swap(x, 0x0000CCCC0000CCCC, 14)
    return _delta_swap(x, 0x00000000F0F0F0F0, 28)


def symmetries(x: np.ndarray) -> list[np.ndarray]:
    images = [x, flip_vertical(x), mirror_horizontal(x), flip_vertical(mirror_horizontal(x))]
    return images + [flip_diagonal(i) for i in images]


# Not the core's canonical position: this works on numpy arrays of millions of positions at
# once, and the keys in the shipped label files (training/labels) come from its own choice of
# image, the numerically smallest pair.
def canonical_keys(player: np.ndarray, opponent: np.ndarray) -> np.ndarray:
    """One 64-bit key per position, equal for a position and its seven images."""
    best_p = best_o = None
    for p, o in zip(symmetries(player.astype(np.uint64)), symmetries(opponent.astype(np.uint64))):
        if best_p is None:
            best_p, best_o = p, o
            continue
        better = (p < best_p) | ((p == best_p) & (o < best_o))
        best_p = np.where(better, p, best_p)
        best_o = np.where(better, o, best_o)
    # A 64-bit mix of the canonical pair: among the ~20 million positions handled here a
    # collision has a probability of about 1e-5.
    with np.errstate(over="ignore"):
        h = best_p * np.uint64(0x9E3779B97F4A7C15) + (best_o ^ (best_o >> np.uint64(29))) * np.uint64(0xBF58476D1CE4E5B9)
        return h ^ (h >> np.uint64(32))
