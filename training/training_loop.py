"""Training of one stage network, the classing fit, and the export of all ten.

Each stage trains on its own positions (stage-K.npz from the pipeline's features step):
pattern codes, the 23 classing features, the label in discs for the side to move and
whether it is exact.  A random 4 % is held back; training keeps the state with the lowest
held-back error and stops when it has not improved for a few epochs.
"""

from __future__ import annotations

import json
import pathlib
import subprocess
import sys
import time

import numpy as np
import torch

from brakka.files import replacing

import stage_model
import weights_file

BATCH = 1024
MAX_EPOCHS = 30
PATIENCE = 3
LEARNING_RATE = 2e-3
VALIDATION = 0.04
# Continuation labels are the value of a later position of the same game, so they are as
# good as the play between the two: Logistello played its endgames perfectly (its games'
# exact value does not drift at all after 16 empties), experts drift about 2 discs a move
# and our randomised self-play about 3 (work/label-quality.json).  Weights per source
# (wthor, logistello, selfplay) for continuation labels; exact labels weigh 1.
# The fourth source, the third round's branch positions, has only exact labels.
CONTINUATION_WEIGHTS = (0.5, 1.0, 0.2, 1.0)
SOURCES = ("wthor", "logistello", "selfplay", "branch")


def log(message: str) -> None:
    print(time.strftime("%H:%M:%S"), message, file=sys.stderr, flush=True)


def evaluation_features(classing: np.ndarray) -> np.ndarray:
    return classing[:, stage_model.EVALUATION_COLUMNS].astype(np.float32)


def classing_inputs(classing: np.ndarray) -> np.ndarray:
    x = classing.astype(np.float32)
    x[:, 13:15] *= 0.5  # edge scores are stored doubled
    return x


def fit_classing(classing: np.ndarray, label: np.ndarray) -> tuple[np.ndarray, np.ndarray]:
    """Least squares (lightly regularised) of the label on the 23 classing features: the
    value of a position for its side to move; the bias goes into the first offset."""
    x = classing_inputs(classing).astype(np.float64)
    mean = x.mean(axis=0)
    xc = x - mean
    a = xc.T @ xc + 1e-3 * len(x) * np.eye(x.shape[1])
    w = np.linalg.solve(a, xc.T @ (label.astype(np.float64) - label.mean()))
    offsets = np.zeros(x.shape[1])
    offsets[0] = label.mean() - mean @ w
    return w, offsets


def train_stage(k: int, data_path: pathlib.Path, target: pathlib.Path, seed: int = 1,
                weight_decay: float = 0.0, init_std: float = 0.1, batch: int = BATCH) -> None:
    # One thread: the matrices are small, and several stages train at once in separate
    # processes (8 threads on one stage ran slower than one on a loaded machine).
    torch.set_num_threads(1)
    torch.manual_seed(seed)
    with np.load(data_path) as z:
        codes, classing, label, exact, source = z["codes"], z["features"], z["label"], z["exact"], z["source"]
        searched = z["searched"] if "searched" in z.files else np.zeros(len(label), dtype=bool)
    n = len(label)
    listed, index, counts = stage_model.choose_codes(codes, weights_file.CODE_COUNTS[k])
    seen = counts[listed] > 0
    features = evaluation_features(classing)
    mean, std = features.mean(axis=0), features.std(axis=0)
    std[std < 1e-6] = 1.0
    model = stage_model.StageModel(len(listed), weights_file.HIDDEN_COUNTS[k], mean, std, seed=seed, init_std=init_std)

    rng = np.random.default_rng(seed)
    order = rng.permutation(n)
    held = order[: int(n * VALIDATION)]
    fit = order[int(n * VALIDATION):]
    c = torch.from_numpy(index[codes.astype(np.int64)])
    f = torch.from_numpy(features)
    y = torch.from_numpy((label / 64.0).astype(np.float32))
    w = torch.from_numpy(np.where(exact | searched, 1.0, np.array(CONTINUATION_WEIGHTS)[source]).astype(np.float32))

    optimiser = torch.optim.AdamW(model.parameters(), lr=LEARNING_RATE, weight_decay=weight_decay)
    scheduler = torch.optim.lr_scheduler.ReduceLROnPlateau(optimiser, factor=0.3, patience=1)
    best, best_state, stale = float("inf"), None, 0
    log(f"train: stage {k}, {len(fit)} positions ({int(exact.sum())} exact), {int(seen.sum())} codes seen "
        f"of {len(listed)} listed")
    started = time.time()
    for epoch in range(MAX_EPOCHS):
        model.train()
        permutation = torch.from_numpy(rng.permutation(fit))
        total = 0.0
        for at in range(0, len(permutation), batch):
            rows = permutation[at:at + batch]
            u = model(c[rows], f[rows])
            loss = (w[rows] * (u - y[rows]) ** 2).mean()
            optimiser.zero_grad(set_to_none=True)
            loss.backward()
            optimiser.step()
            total += loss.item() * len(rows)
        error = held_error(model, c, f, y, torch.from_numpy(held))
        scheduler.step(error["mse"])
        log(f"  stage {k} epoch {epoch + 1}: train mse {total / len(fit) * 4096:.2f}, held-back MAE "
            f"{error['mae']:.3f} discs, rmse {error['rmse']:.3f}, {time.time() - started:.0f} s")
        if error["mse"] < best - 1e-6:
            best, stale = error["mse"], 0
            best_state = {name: value.clone() for name, value in model.state_dict().items()}
        else:
            stale += 1
            if stale >= PATIENCE:
                break
    model.load_state_dict(best_state)
    class_weights, class_offsets = fit_classing(classing[fit], label[fit])
    final = held_error(model, c, f, y, torch.from_numpy(held))
    exact_held = held[exact[held]]
    report = {"stage": k, "positions": int(n), "exact": int(exact.sum()), "epochs": epoch + 1,
              "held_mae": final["mae"], "held_rmse": final["rmse"], "seconds": round(time.time() - started, 1),
              "codes_seen": int(seen.sum())}
    if len(exact_held):
        report["held_exact_mae"] = held_error(model, c, f, y, torch.from_numpy(exact_held))["mae"]
    for number, name in enumerate(SOURCES):
        rows = held[source[held] == number]
        if len(rows):
            report[f"held_mae_{name}"] = held_error(model, c, f, y, torch.from_numpy(rows))["mae"]
    with replacing(target, binary=True) as out:
        torch.save({"state": model.state_dict(), "listed": listed, "seen": seen,
                    "hidden": weights_file.HIDDEN_COUNTS[k], "mean": mean, "std": std,
                    "class_weights": class_weights, "class_offsets": class_offsets, "report": report}, out)
    log(f"train: stage {k} done: {report}")


def held_error(model, c, f, y, rows) -> dict:
    model.eval()
    with torch.no_grad():
        u = torch.cat([model(c[rows[at:at + 65536]], f[rows[at:at + 65536]]) for at in range(0, len(rows), 65536)])
    value = 64.0 * u.clamp(-1.0, 1.0)
    diff = value - 64.0 * y[rows]
    return {"mae": float(diff.abs().mean()), "rmse": float((diff ** 2).mean().sqrt()),
            "mse": float(((u - y[rows]) ** 2).mean())}


def load_model(path: pathlib.Path):
    saved = torch.load(path, weights_only=False)
    model = stage_model.StageModel(len(saved["listed"]), saved["hidden"], saved["mean"], saved["std"])
    model.load_state_dict(saved["state"])
    model.eval()
    return model, saved


def export(models: list, stages: list[pathlib.Path], target: pathlib.Path, tool: pathlib.Path,
           fixture: pathlib.Path, fixture_size: int = 300, base: pathlib.Path | None = None,
           base_fixture: pathlib.Path | None = None) -> None:
    """Writes the weights file, checks the engine's values against the trainer's on every
    stage, and writes the fixture with which the tests check the shipped file.  A stage
    whose model is None keeps its weights from the weights file `base`; its check and its
    fixture cases are those of `base_fixture` (the fixture written with that file)."""
    per_stage = fixture_size // len(models)
    kept_cases: dict[int, list] = {}
    if base is not None:
        base_networks = weights_file.read_weights(base)[1]
        for case in json.loads(base_fixture.read_text())["cases"]:
            discs = bin(int(case["player"], 16) | int(case["opponent"], 16)).count("1")
            kept_cases.setdefault(weights_file.stage_of_ply(discs - 4), []).append(case)
    networks, reports, samples = [], [], []
    for k, path in enumerate(models):
        if path is None:
            networks.append(base_networks[k])
            cases = kept_cases.get(k, [])
            if len(cases) < per_stage:
                sys.exit(f"export: {base_fixture} has {len(cases)} cases of stage {k}, not {per_stage}")
            pairs = np.array([[int(c["player"], 16), int(c["opponent"], 16)] for c in cases], dtype=np.uint64)
            value = np.array([c["value"] for c in cases])
            samples.append({"player": pairs[:, 0], "opponent": pairs[:, 1], "trainer": value, "numpy": value,
                            "cases": cases})
            reports.append({"stage": k, "kept from": str(base)})
            continue
        model, saved = load_model(path)
        tensors = model.export(saved["listed"], saved["seen"], saved["class_weights"], saved["class_offsets"])
        networks.append(tensors)
        reports.append(saved["report"])
        with np.load(stages[k]) as z:
            rng = np.random.default_rng(k)
            rows = rng.choice(len(z["label"]), min(2000, len(z["label"])), replace=False)
            sample = {name: z[name][rows] for name in ("player", "opponent", "codes", "features")}
        index = np.full(stage_model.PATTERN_CODES, len(saved["listed"]), dtype=np.int64)
        index[saved["listed"]] = np.arange(len(saved["listed"]))
        with torch.no_grad():
            u = model(torch.from_numpy(index[sample["codes"].astype(np.int64)]),
                      torch.from_numpy(evaluation_features(sample["features"])))
        sample["trainer"] = (64.0 * u.clamp(-1.0, 1.0)).double().numpy()
        sample["numpy"] = stage_model.exported_value(tensors, sample["codes"].astype(np.int64),
                                                     evaluation_features(sample["features"]).astype(np.float64))
        samples.append(sample)
    with replacing(target, binary=True) as out:
        weights_file.write_weights(out, networks)

    # The engine's own values of the same positions.
    positions = target.with_suffix(".check.pos")
    values = target.with_suffix(".check.values")
    np.concatenate([np.stack([s["player"], s["opponent"]], axis=1) for s in samples]).astype("<u8").tofile(positions)
    subprocess.run([str(tool), "evaluate", str(positions), str(values), "--weights", str(target)], check=True)
    engine = np.fromfile(values, dtype=np.float32).astype(np.float64)
    positions.unlink()
    values.unlink()
    trainer = np.concatenate([s["trainer"] for s in samples])
    exported = np.concatenate([s["numpy"] for s in samples])
    log(f"export: engine vs trainer max |diff| {np.abs(engine - trainer).max():.2e} discs, "
        f"engine vs float64 export {np.abs(engine - exported).max():.2e}")
    if np.abs(engine - trainer).max() > 0.01:
        sys.exit("export: the engine does not reproduce the trainer's values")

    # Fixture: positions spread over every stage, with the trainer's value.
    rng = np.random.default_rng(7)
    cases = []
    for k, s in enumerate(samples):
        if "cases" in s:
            cases.extend(s["cases"][:per_stage])
            continue
        for i in rng.choice(len(s["trainer"]), per_stage, replace=False):
            cases.append({"player": f"{int(s['player'][i]):016x}", "opponent": f"{int(s['opponent'][i]):016x}",
                          "value": round(float(s["trainer"][i]), 5)})
    fixture.parent.mkdir(parents=True, exist_ok=True)
    with replacing(fixture) as out:
        out.write(json.dumps({
            "about": "positions (side to move's mask, other side's; bit 0 = A1) and the value the trainer "
                     "predicts for them with the shipped brakkamod.dat, in discs for the side to move",
            "cases": cases}, indent=0) + "\n")
    with replacing(target.parent / "report.json") as out:
        out.write(json.dumps(reports, indent=1) + "\n")


if __name__ == "__main__":
    # python training_loop.py K STAGE.npz MODEL.pt: trains one stage (the pipeline runs
    # several of these at once).
    train_stage(int(sys.argv[1]), pathlib.Path(sys.argv[2]), pathlib.Path(sys.argv[3]))
