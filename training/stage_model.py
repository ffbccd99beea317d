"""One stage network in PyTorch, exactly as the engine evaluates it, and its export.

The engine's value of a position for the side to move is 64 x clamp(u, -1, 1) discs with

    u = sum over symmetries g and hidden units i of relu(h[g, i]) x output[g, i]
        + sum over features j of (weight[j] x f[j] + offset[j])
    h[g, i] = hidden[i] . (row(code[SLOTS[g][0]]), ..., row(code[SLOTS[g][7]]))

where code[s] is the base-3 code of corner-pattern instance s and row(c) its 16-float
embedding (zero for a code the network does not list).  Here the output weights are
shared by the eight symmetries (exported repeated), so a position and its seven images
get the same value; the features are standardised inside the model and the scaling is
folded into the exported weights and offsets.  Training fits u to score / 64 without the
clamp, whose flat parts would stop the gradient.

Codes: the N codes (N fixed by the file format) seen most often at the stage get a row
each; the others share a zero row, as unlisted codes do in the engine.
"""

from __future__ import annotations

import numpy as np
import torch
from torch import nn

PATTERN_CODES = 59049
EMBEDDING = 16
SLOTS = ((0, 1, 2, 3, 4, 5, 6, 7), (1, 0, 7, 6, 5, 4, 3, 2), (6, 7, 0, 1, 2, 3, 4, 5), (3, 2, 1, 0, 7, 6, 5, 4),
         (4, 5, 6, 7, 0, 1, 2, 3), (5, 4, 3, 2, 1, 0, 7, 6), (2, 3, 4, 5, 6, 7, 0, 1), (7, 6, 5, 4, 3, 2, 1, 0))
# The 21 evaluation features are the classing features without the two edge scores.
EVALUATION_COLUMNS = tuple(range(13)) + tuple(range(15, 23))


def choose_codes(codes: np.ndarray, n: int) -> tuple[np.ndarray, np.ndarray, np.ndarray]:
    """(listed codes, index of every code 0..59,048 into them or n, occurrence counts):
    the n most frequent codes, ties by code; unseen codes fill the list after them."""
    counts = np.bincount(codes.ravel().astype(np.int64), minlength=PATTERN_CODES)
    order = np.lexsort((np.arange(PATTERN_CODES), -counts))
    listed = order[:n].astype(np.int32)
    index = np.full(PATTERN_CODES, n, dtype=np.int64)
    index[listed] = np.arange(n)
    return listed, index, counts


class StageModel(nn.Module):
    def __init__(self, n_codes: int, hidden: int, feature_mean: np.ndarray, feature_std: np.ndarray, seed: int = 0,
                 init_std: float = 0.1):
        super().__init__()
        generator = torch.Generator().manual_seed(seed)
        self.n_codes = n_codes
        self.embedding = nn.Embedding(n_codes + 1, EMBEDDING, padding_idx=n_codes)
        with torch.no_grad():
            self.embedding.weight.normal_(0.0, init_std, generator=generator)
            self.embedding.weight[n_codes].zero_()
        self.hidden = nn.Parameter(torch.randn(hidden, 8 * EMBEDDING, generator=generator) * (2.0 / 128) ** 0.5)
        self.output = nn.Parameter(torch.randn(hidden, generator=generator) * 0.01)
        self.features = nn.Linear(len(EVALUATION_COLUMNS), 1)
        with torch.no_grad():
            self.features.weight.zero_()
            self.features.bias.zero_()
        # Laying the instance rows into the slots of every symmetry as a product with a
        # 0/1 matrix (row 8g + j picks instance SLOTS[g][j]) keeps the backward pass a
        # matrix product too; an indexed gather would scatter-add, much slower on the CPU.
        placement = torch.zeros(64, 8)
        for g, slots in enumerate(SLOTS):
            for j, s in enumerate(slots):
                placement[8 * g + j, s] = 1.0
        self.register_buffer("placement", placement)
        self.register_buffer("mean", torch.tensor(feature_mean, dtype=torch.float32))
        self.register_buffer("std", torch.tensor(feature_std, dtype=torch.float32))

    def forward(self, codes: torch.Tensor, features: torch.Tensor) -> torch.Tensor:
        """u for a batch: codes [B, 8] (indices into the listed codes), features [B, 21]."""
        rows = self.embedding(codes)                       # [B, 8, 16], by instance
        x = torch.matmul(self.placement, rows).reshape(len(codes), 8, 8 * EMBEDDING)  # [B, g, 128]
        hidden = torch.relu(x @ self.hidden.T)             # [B, g, M]
        pattern = hidden.sum(dim=1) @ self.output
        return pattern + self.features((features - self.mean) / self.std).squeeze(1)

    def export(self, listed: np.ndarray, seen: np.ndarray, class_weights: np.ndarray,
               class_offsets: np.ndarray) -> list[np.ndarray]:
        """The eight tensors T0..T7 of the weights file.  `seen[j]`: whether listed code j
        occurred in training (an unseen code's row was never trained and is written as zeros)."""
        with torch.no_grad():
            rows = self.embedding.weight[: self.n_codes].double().numpy().copy()
            rows[~seen] = 0.0
            hidden = self.hidden.double().numpy()
            output = np.tile(self.output.double().numpy(), 8)
            w = self.features.weight.double().numpy().ravel() / self.std.double().numpy()
            offsets = np.zeros(len(w))
            offsets[0] = float(self.features.bias) - float(np.dot(w, self.mean.double().numpy()))
        return [listed.astype(np.int32), rows.astype(np.float32), hidden.astype(np.float32),
                output.astype(np.float32), w.astype(np.float32), offsets.astype(np.float32),
                class_weights.astype(np.float32), class_offsets.astype(np.float32)]


def exported_value(tensors: list[np.ndarray], codes: np.ndarray, features: np.ndarray) -> np.ndarray:
    """The engine's value (discs) of positions under exported tensors, in float64: codes
    [B, 8] raw base-3 codes, features [B, 21]."""
    listed, rows, hidden, output, w, offsets = tensors[:6]
    index = np.full(PATTERN_CODES, len(listed), dtype=np.int64)
    index[listed] = np.arange(len(listed))
    table = np.vstack([rows.astype(np.float64), np.zeros((1, EMBEDDING))])
    e = table[index[codes]]                                 # [B, 8, 16]
    m = len(output) // 8
    x = e[:, np.array(SLOTS), :].reshape(len(codes), 8, 8 * EMBEDDING)
    h = np.maximum(x @ hidden.astype(np.float64).reshape(m, -1).T, 0.0)  # [B, 8, M]
    u = (h * output.astype(np.float64).reshape(8, m)).sum(axis=(1, 2))
    u += features @ w.astype(np.float64) + offsets.astype(np.float64).sum()
    return 64.0 * np.clip(u, -1.0, 1.0)
