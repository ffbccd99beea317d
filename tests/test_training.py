"""The weights-file tools: writer and reader of "brakkamod.dat" and the bootstrap network."""

import array
import importlib.util
import io
import pathlib
import random
import subprocess
import sys

import pytest

TRAINING = pathlib.Path(__file__).resolve().parent.parent / "training"


def _load(name):
    found = importlib.util.spec_from_file_location(name, TRAINING / f"{name}.py")
    module = importlib.util.module_from_spec(found)
    found.loader.exec_module(module)
    return module


weights_file = _load("weights_file")


def _random_networks(seed):
    rng = random.Random(seed)
    networks = []
    for k in range(weights_file.STAGE_COUNT):
        lengths = weights_file.tensor_lengths(k)
        codes = array.array("i", (rng.randrange(weights_file.PATTERN_CODE_COUNT) for _ in range(lengths[0])))
        # Values exactly representable in float32, so the round trip compares equal.
        floats = [array.array("f", (rng.randrange(-512, 512) / 64 for _ in range(n))) for n in lengths[1:]]
        networks.append([codes] + floats)
    return networks


@pytest.fixture(scope="module")
def bootstrap_file(tmp_path_factory):
    path = tmp_path_factory.mktemp("bootstrap") / "brakkamod.dat"
    subprocess.run([sys.executable, str(TRAINING / "bootstrap_network.py"), str(path)], check=True)
    return path


def test_round_trip_has_the_exact_size_and_values(tmp_path):
    networks = _random_networks(1)
    path = tmp_path / "brakkamod.dat"
    weights_file.write_weights(path, networks, header=b"ABCD")
    assert path.stat().st_size == 4 + 15_164_188 == weights_file.FILE_BYTES
    header, back = weights_file.read_weights(path)
    assert header == b"ABCD"
    assert back == networks
    # Plain lists are accepted too and give the same bytes; extra bytes are ignored on reading.
    buffer = io.BytesIO()
    weights_file.write_weights(buffer, [[t.tolist() for t in network] for network in networks], header=b"ABCD")
    assert buffer.getvalue() == path.read_bytes()
    assert weights_file.read_weights(io.BytesIO(buffer.getvalue() + b"tail"))[1] == networks


def test_numpy_arrays_are_accepted(tmp_path):
    np = pytest.importorskip("numpy")
    networks = [weights_file.zero_network(k) for k in range(weights_file.STAGE_COUNT)]
    as_numpy = [[np.asarray(t, dtype=np.int32 if t.typecode == "i" else np.float32) for t in n] for n in networks]
    as_numpy[3][2] = as_numpy[3][2].reshape(-1, 128)  # shapes may be kept; elements count
    buffer = io.BytesIO()
    weights_file.write_weights(buffer, as_numpy)
    assert weights_file.read_weights(io.BytesIO(buffer.getvalue()))[1] == networks


def _zero():
    return [weights_file.zero_network(k) for k in range(weights_file.STAGE_COUNT)]


def _with(k, t, value):
    networks = _zero()
    networks[k][t] = value
    return networks


@pytest.mark.parametrize(
    "networks, header, message",
    [
        (_with(0, 0, array.array("i", range(10))), b"BRK1", "network 0 codes: 10 elements"),
        (_with(9, 7, [0.0] * 24), b"BRK1", "network 9 class_offsets: 24 elements"),
        (_with(4, 0, array.array("i", [59049] * weights_file.CODE_COUNTS[4])), b"BRK1", "outside"),
        (_with(2, 0, array.array("i", [-1] * weights_file.CODE_COUNTS[2])), b"BRK1", "outside"),
        (_with(1, 4, ["x"] * 21), b"BRK1", "network 1 features"),
        (_zero()[:9], b"BRK1", "9 networks"),
        (_zero(), b"BRK", "header"),
    ],
)
def test_writer_refuses_bad_shapes(networks, header, message):
    buffer = io.BytesIO()
    with pytest.raises(ValueError, match=message):
        weights_file.write_weights(buffer, networks, header=header)
    assert buffer.getvalue() == b""


def test_reader_refuses_a_short_file():
    buffer = io.BytesIO()
    weights_file.write_weights(buffer, _zero())
    with pytest.raises(ValueError, match="bytes"):
        weights_file.read_weights(io.BytesIO(buffer.getvalue()[:-1]))


def test_bootstrap_is_reproducible(bootstrap_file, tmp_path):
    again = tmp_path / "again.dat"
    subprocess.run([sys.executable, str(TRAINING / "bootstrap_network.py"), str(again)], check=True)
    assert bootstrap_file.stat().st_size == weights_file.FILE_BYTES
    assert again.read_bytes() == bootstrap_file.read_bytes()


def test_bootstrap_signs_and_codes(bootstrap_file):
    _, networks = weights_file.read_weights(bootstrap_file)
    for k, (codes, _, _, output, features, _, classes, _) in enumerate(networks):
        # Evaluation, for the side to move: own mobility and corner moves good, the
        # opponent's mobility and corner moves and the own frontier bad.
        assert features[7] > 0 and features[5] > 0, k
        assert features[8] < 0 and features[6] < 0 and features[11] < 0, k
        # Classing, for the opponent who moves after the classed move: its mobility,
        # corner moves and edge score count against the mover (high x = played late).
        assert classes[7] > 0 and classes[5] > 0 and classes[13] > 0, k
        assert classes[8] < 0 and classes[6] < 0 and classes[14] < 0, k
        # Every row is a distinct legal code; the pattern term is the same for every symmetry.
        assert len(set(codes)) == len(codes), k
        m = weights_file.HIDDEN_COUNTS[k]
        assert all(output[g * m : (g + 1) * m] == output[:m] for g in range(8)), k


def _steps():
    """The pipeline's modules, imported as training/pipeline.py imports them."""
    _load("pipeline")
    from steps import search_labels, work

    return search_labels, work


def test_deep_labels_survive_a_new_work_folder(tmp_path):
    # The archive is all that outlasts a machine: packing must keep what it held, and a
    # fresh work folder must get every label back once.
    np = pytest.importorskip("numpy")
    search_labels, work = _steps()
    archive = tmp_path / "labels" / "deep.npz"
    first = work.Work(tmp_path / "work-1", 1, None)
    chunk = first.path(search_labels.DEEP_LABEL_FOLDER, "chunk-0000")
    np.array([3, 1, 2], dtype="<u8").tofile(chunk.with_suffix(".keys"))
    np.array([0.5, -4.0, 12.25], dtype="<f4").tofile(chunk.with_suffix(".value"))
    search_labels.pack(first, archive)

    second = work.Work(tmp_path / "work-2", 1, None)
    later = second.path(search_labels.DEEP_LABEL_FOLDER, "chunk-0000")
    np.array([7], dtype="<u8").tofile(later.with_suffix(".keys"))
    np.array([-30.0], dtype="<f4").tofile(later.with_suffix(".value"))
    search_labels.pack(second, archive)
    assert sorted(search_labels.restore_deep_labels(second, archive).tolist()) == [1, 2, 3, 7]

    third = work.Work(tmp_path / "work-3", 1, None)
    assert sorted(search_labels.restore_deep_labels(third, archive).tolist()) == [1, 2, 3, 7]
    keys, values = third.finished_chunks(search_labels.DEEP_LABEL_FOLDER, ".value", np.float32)
    assert dict(zip(keys.tolist(), values.tolist())) == {3: 0.5, 1: -4.0, 2: 12.25, 7: -30.0}


def test_deep_labels_replace_the_shallow_ones_from_the_sixth_round(tmp_path):
    np = pytest.importorskip("numpy")
    search_labels, work = _steps()

    def chunk(w, folder, keys, values):
        base = w.path(folder, "chunk-0000")
        np.array(keys, dtype="<u8").tofile(base.with_suffix(".keys"))
        np.array(values, dtype="<f4").tofile(base.with_suffix(".value"))

    rows = {"keys": np.array([5, 9, 2, 4], dtype=np.uint64)}
    earlier = work.Work(tmp_path, 1, None, 5)
    chunk(earlier, "relabel", [2, 5, 9], [1.0, 2.0, 3.0])
    chunk(earlier, search_labels.DEEP_LABEL_FOLDER, [9, 4, 1], [-7.0, 8.0, 6.0])
    assert np.array_equal(search_labels.searched_values(earlier, rows), [2.0, 3.0, 1.0, np.nan], equal_nan=True)
    sixth = earlier.in_round(6)
    assert np.array_equal(search_labels.searched_values(sixth, rows), [2.0, -7.0, 1.0, 8.0], equal_nan=True)
