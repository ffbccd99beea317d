"""How much a larger network than the file format allows would gain: trains one stage's
network on its stage data with another hidden width or embedding width, and reports the
static error against exact scores on the held-out positions of the benchmarks
(bench/data/holdout-static.txt.xz) after every epoch.  Not part of the pipeline: the engine
cannot load such networks; the answer is whether the format or the data limits the error.

    .venv/bin/python training/capacity_probe.py training/work/stages-6/stage-3.npz --hidden 128

Training as training_loop.train_stage (same split, loss, schedule and early stop), one thread.
"""

from __future__ import annotations

import argparse
import lzma
import pathlib
import subprocess
import time

import numpy as np
import torch

import stage_model
import training_loop
import weights_file

ROOT = pathlib.Path(__file__).resolve().parent.parent
HOLDOUT = ROOT / "bench" / "data" / "holdout-static.txt.xz"
TOOL = ROOT / "build" / "training" / "brakka_train"


def holdout(empties: tuple[int, ...], scratch: pathlib.Path) -> tuple[np.ndarray, np.ndarray, np.ndarray, np.ndarray]:
    """Pattern codes, evaluation features, exact scores and empties of the held-out positions."""
    player, opponent, score = [], [], []
    for line in lzma.open(HOLDOUT, "rt"):
        if line.startswith("#"):
            continue
        p, o, s = line.split()
        player.append(int(p, 16))
        opponent.append(int(o, 16))
        score.append(int(s))
    player, opponent = np.array(player, dtype=np.uint64), np.array(opponent, dtype=np.uint64)
    count = np.array([64 - bin(int(p) | int(o)).count("1") for p, o in zip(player, opponent)])
    keep = np.isin(count, empties)
    positions, raw = scratch.with_suffix(".pos"), scratch.with_suffix(".features")
    np.stack([player[keep], opponent[keep]], axis=1).astype("<u8").tofile(positions)
    subprocess.run([str(TOOL), "features", str(positions), str(raw)], check=True)
    record = np.fromfile(raw, dtype=np.uint8).reshape(int(keep.sum()), 16 + 23)
    positions.unlink()
    raw.unlink()
    codes = record[:, :16].copy().view("<u2").astype(np.int64)
    return codes, training_loop.evaluation_features(record[:, 16:]), np.array(score)[keep], count[keep]


def main() -> None:
    parser = argparse.ArgumentParser(description=__doc__.split("\n\n")[0])
    parser.add_argument("data", type=pathlib.Path, help="stage-K.npz of the pipeline's features step")
    parser.add_argument("--stage", type=int, default=3)
    parser.add_argument("--hidden", type=int, default=None, help="hidden units per symmetry (default: the format's)")
    parser.add_argument("--embedding", type=int, default=stage_model.EMBEDDING)
    parser.add_argument("--empties", type=int, nargs="+", default=[22, 24])
    args = parser.parse_args()
    k = args.stage
    hidden = args.hidden or weights_file.HIDDEN_COUNTS[k]
    stage_model.EMBEDDING = args.embedding  # read by the model at construction and in forward
    torch.set_num_threads(1)
    torch.manual_seed(1)

    h_codes, h_features, h_score, h_empties = holdout(tuple(args.empties), args.data.with_name(f"probe-{hidden}"))
    with np.load(args.data) as z:
        codes, classing, label, exact, source = z["codes"], z["features"], z["label"], z["exact"], z["source"]
        searched = z["searched"] if "searched" in z.files else np.zeros(len(label), dtype=bool)
    listed, index, _ = stage_model.choose_codes(codes, weights_file.CODE_COUNTS[k])
    features = training_loop.evaluation_features(classing)
    mean, std = features.mean(axis=0), features.std(axis=0)
    std[std < 1e-6] = 1.0
    model = stage_model.StageModel(len(listed), hidden, mean, std, seed=1)

    rng = np.random.default_rng(1)
    order = rng.permutation(len(label))
    held = order[: int(len(label) * training_loop.VALIDATION)]
    fit = order[int(len(label) * training_loop.VALIDATION):]
    c = torch.from_numpy(index[codes.astype(np.int64)])
    f = torch.from_numpy(features)
    y = torch.from_numpy((label / 64.0).astype(np.float32))
    weights = np.where(exact | searched, 1.0, np.array(training_loop.CONTINUATION_WEIGHTS)[source])
    w = torch.from_numpy(weights.astype(np.float32))
    hc, hf = torch.from_numpy(index[h_codes]), torch.from_numpy(h_features)

    def against_exact() -> dict:
        model.eval()
        with torch.no_grad():
            value = 64.0 * model(hc, hf).clamp(-1.0, 1.0).double().numpy()
        return {e: round(float(np.abs(value[h_empties == e] - h_score[h_empties == e]).mean()), 3) for e in args.empties}

    optimiser = torch.optim.AdamW(model.parameters(), lr=training_loop.LEARNING_RATE)
    scheduler = torch.optim.lr_scheduler.ReduceLROnPlateau(optimiser, factor=0.3, patience=1)
    best, best_state, stale, started = float("inf"), None, 0, time.time()
    for epoch in range(training_loop.MAX_EPOCHS):
        model.train()
        permutation = torch.from_numpy(rng.permutation(fit))
        for at in range(0, len(permutation), training_loop.BATCH):
            rows = permutation[at:at + training_loop.BATCH]
            loss = (w[rows] * (model(c[rows], f[rows]) - y[rows]) ** 2).mean()
            optimiser.zero_grad(set_to_none=True)
            loss.backward()
            optimiser.step()
        error = training_loop.held_error(model, c, f, y, torch.from_numpy(held))
        scheduler.step(error["mse"])
        print(f"epoch {epoch + 1}: held-back MAE {error['mae']:.3f} discs, against exact scores {against_exact()}, "
              f"{time.time() - started:.0f} s", flush=True)
        if error["mse"] < best - 1e-6:
            best, stale = error["mse"], 0
            best_state = {name: value.clone() for name, value in model.state_dict().items()}
        else:
            stale += 1
            if stale >= training_loop.PATIENCE:
                break
    model.load_state_dict(best_state)
    print(f"hidden {hidden}, embedding {args.embedding}: against exact scores {against_exact()}")


if __name__ == "__main__":
    main()
