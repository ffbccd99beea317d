"""The opening library file tool: canonical orientation against a square-by-square
reference, write/read round trips, refusals, and the checked-in fixture that the
C++ loader tests read (regenerate it with `python tests/test_library_file.py --regenerate`)."""

import random
import struct
import sys
from pathlib import Path

import pytest

ROOT = Path(__file__).resolve().parent.parent
sys.path.insert(0, str(ROOT / "training"))

import library_file as lf  # noqa: E402

FIXTURE = ROOT / "tests" / "data" / "library_fixture.bib"

# Each symmetry reads line by line: first square (column, row), step along a line, step to the next line.
READING_RULES = [
    ((0, 0), (1, 0), (0, 1)),
    ((7, 0), (-1, 0), (0, 1)),
    ((7, 0), (0, 1), (-1, 0)),
    ((7, 7), (0, -1), (-1, 0)),
    ((7, 7), (-1, 0), (0, -1)),
    ((0, 7), (1, 0), (0, -1)),
    ((0, 7), (0, -1), (1, 0)),
    ((0, 0), (0, 1), (1, 0)),
]


def reading(player, opponent, s):
    (c0, r0), (ac, ar), (nc, nr) = READING_RULES[s]
    out = []
    for line in range(8):
        for k in range(8):
            square = 8 * (r0 + k * ar + line * nr) + (c0 + k * ac + line * nc)
            out.append(2 if player >> square & 1 else 1 if opponent >> square & 1 else 0)
    return out


def image_of(values):
    return (
        sum(1 << i for i, v in enumerate(values) if v == 2),
        sum(1 << i for i, v in enumerate(values) if v == 1),
    )


def reference_canonical(player, opponent):
    return image_of(min(reading(player, opponent, s) for s in range(8)))


def random_position(rng, discs):
    player = opponent = 0
    for square in rng.sample(range(64), discs):
        if rng.random() < 0.5:
            player |= 1 << square
        else:
            opponent |= 1 << square
    return player, opponent


def random_entries(seed, count):
    """Distinct positions over many plies, in random orientations, some of kinds other than exact."""
    rng = random.Random(seed)
    seen, entries = set(), []
    while len(entries) < count:
        player, opponent = random_position(rng, rng.randrange(4, 64))
        key = reference_canonical(player, opponent)
        if key in seen:
            continue
        seen.add(key)
        player, opponent = image_of(reading(player, opponent, rng.randrange(8)))
        kind = lf.EXACT if rng.random() < 0.8 else rng.choice([0, 1, 99, 255])
        entries.append(lf.Entry(player, opponent, rng.randint(-64, 64), kind, rng.randrange(17) / 16, 0.125))
    return entries


def fixture_entries():
    """The start position, whose readings tie, and random positions."""
    start = lf.Entry(0x0000000810000000, 0x0000001008000000, 0, lf.EXACT, 0.5, 0.0)
    return [start] + random_entries(1234, 29)


def test_canonical_position_matches_reference_on_every_image():
    rng = random.Random(5)
    for trial in range(400):
        player, opponent = random_position(rng, rng.randrange(65))
        if trial % 4 == 0:  # symmetric positions: readings tie
            s = rng.randrange(1, 8)
            player |= image_of(reading(player, 0, s))[0]
            opponent = (opponent | image_of(reading(opponent, 0, s))[0]) & ~player
        expected = reference_canonical(player, opponent)
        for s in range(8):
            assert lf.canonical_position(*image_of(reading(player, opponent, s))) == expected


def test_round_trip_and_structure(tmp_path):
    entries = random_entries(77, 300)
    path = tmp_path / lf.FILE_NAME
    assert lf.write_library(path, entries, stamp=-5, tag=3, reserved=9) == 300
    data = path.read_bytes()
    assert len(data) == lf.HEADER_BYTES + 26 * 300
    assert struct.unpack_from("<iiiiq", data) == (3, 300, 300 * 26, 9, -5)

    library = lf.read_library(path)
    assert lf.library_problems(library) == []
    assert (library.tag, library.entry_count, library.reserved, library.stamp) == (3, 300, 9, -5)
    assert sum(library.counts) == 300
    assert lf.encode_library(library.entries(), stamp=-5, tag=3, reserved=9) == data

    for e in entries:
        for s in range(8):
            found = library.lookup(*image_of(reading(e.player, e.opponent, s)))
            assert found is not None
            assert (found.score, found.kind, found.win, found.draw) == (e.score, e.kind, e.win, e.draw)
    for ply in range(lf.PLIES):
        stored = [e for e in entries if e.ply == ply]
        assert library.counts[ply] == len(stored)
        assert library.searchable[ply] == sum(e.kind == lf.EXACT for e in stored)
        if stored:
            assert library.minima[ply] == min(e.score for e in stored)
            assert library.maxima[ply] == max(e.score for e in stored)

    known = {reference_canonical(e.player, e.opponent) for e in entries}
    rng = random.Random(8)
    for _ in range(300):
        position = random_position(rng, rng.randrange(65))
        assert (library.lookup(*position) is not None) == (reference_canonical(*position) in known)


def test_empty_library():
    data = lf.encode_library([])
    assert len(data) == lf.HEADER_BYTES
    library = lf.decode_library(data)
    assert library.entry_count == 0 and library.entries() == []
    assert library.lookup(0x0000000810000000, 0x0000001008000000) is None


@pytest.mark.parametrize(
    "entry",
    [
        lf.Entry(0b1111, 0b1000, 0),  # overlapping masks
        lf.Entry(0b111, 0, 0),  # three discs
        lf.Entry((1 << 64) - 1, 0, 0),  # full board: no ply
        lf.Entry(0b1111, 0, 65),
        lf.Entry(0b1111, 0, -65),
        lf.Entry(0b1111, 0, 0, kind=256),
        lf.Entry(1 << 64 | 0b111, 0, 0),
    ],
)
def test_writer_refuses_invalid_entries(entry):
    with pytest.raises(ValueError):
        lf.encode_library([entry])


def test_writer_refuses_a_position_twice_in_any_orientation():
    e = random_entries(3, 1)[0]
    mirrored = image_of(reading(e.player, e.opponent, 4))
    with pytest.raises(ValueError, match="twice"):
        lf.encode_library([e, lf.Entry(*mirrored, score=1)])


def _patch(data, offset, value):
    out = bytearray(data)
    struct.pack_into("<i", out, offset, value)
    return bytes(out)


def test_reader_applies_the_loader_checks():
    data = lf.encode_library(random_entries(9, 20))
    size = len(data)
    first_ply = next(p for p in range(60) if struct.unpack_from("<i", data, 24 + 4 * p)[0] > 0)
    empty_ply = next(p for p in range(60) if struct.unpack_from("<i", data, 24 + 4 * p)[0] == 0)
    count = struct.unpack_from("<i", data, 24 + 4 * first_ply)[0]
    damaged = [
        data[:23],
        data[:983],
        data[: size - 1],
        _patch(_patch(data, 4, 4_000_001), 8, 4_000_001 * 26),
        _patch(_patch(data, 4, -1), 8, -26),
        _patch(data, 8, 20 * 26 + 1),
        _patch(data, 24 + 4 * first_ply, count - 1)[: size - 26],
        _patch(data, 24 + 4 * empty_ply, 1),
        data[:-2] + bytes([65, 100]),  # the last record's score, 65
    ]
    for bad in damaged:
        with pytest.raises(lf.LibraryFormatError):
            lf.decode_library(bad)
    assert lf.decode_library(data + b"\x00" * 7).entries() == lf.decode_library(data).entries()
    assert lf.decode_library(_patch(data, 24 + 4 * empty_ply, -3)).entry_count == 20


def test_fixture_is_the_writer_output():
    assert FIXTURE.read_bytes() == lf.encode_library(fixture_entries(), stamp=20240611)


if __name__ == "__main__" and sys.argv[1:] == ["--regenerate"]:
    FIXTURE.parent.mkdir(parents=True, exist_ok=True)
    FIXTURE.write_bytes(lf.encode_library(fixture_entries(), stamp=20240611))
    print(f"wrote {FIXTURE}")
