"""quorvamod on seeded random positions: plain Python references for the
flanking rule, the keys, the canonical form and the stability rules; the
agreement of the one-pass parameter vector with the separate features; round
trips; and a random-input run of every function that must never crash."""

import contextlib
import io
import math
import random

import pytest

import quorvamod as q
from test_quorvamod import BORDER_CELLS, EXPECTED_NAMES, PARAMS, PLAYING, board

PLAYING_SET = frozenset(PLAYING)
DIRECTIONS = (-10, 10, 1, -1, -11, 11, -9, 9)
INNER = (23, 24, 25, 26, *range(32, 38), *range(42, 48), *range(52, 58), *range(62, 68), 73, 74, 75, 76)
OUTER = (*range(11, 19), 21, 22, 27, 28, 31, 38, 41, 48, 51, 58, 61, 68, 71, 72, 77, 78, *range(81, 89))
INVERSE_SYMMETRY = (0, 1, 6, 3, 4, 5, 2, 7)
TRIANGLE_CELLS = (  # the corner triangle read under each symmetry, most significant first
    (44, 33, 34, 22, 23, 24, 11, 12, 13, 14), (45, 36, 35, 27, 26, 25, 18, 17, 16, 15),
    (45, 36, 46, 27, 37, 47, 18, 28, 38, 48), (55, 66, 56, 77, 67, 57, 88, 78, 68, 58),
    (55, 66, 65, 77, 76, 75, 88, 87, 86, 85), (54, 63, 64, 72, 73, 74, 81, 82, 83, 84),
    (54, 63, 53, 72, 62, 52, 81, 71, 61, 51), (44, 33, 43, 22, 32, 42, 11, 21, 31, 41))
EDGES = (  # cells first digit first, bonus corner, its neighbours, second-ring cells
    (tuple(range(11, 19)), 11, (22, 12, 21), (13, 31)),
    (tuple(range(18, 89, 10)), 18, (27, 28, 17), (38, 16)),
    (tuple(range(88, 80, -1)), 88, (77, 87, 78), (86, 68)),
    (tuple(range(81, 10, -10)), 81, (72, 71, 82), (61, 83)))


# ---------------------------------------------------------------- plain references

def ref_flips(b, cell, colour):
    if b[cell] != 0 or cell not in PLAYING_SET:
        return []
    flipped = []
    for d in DIRECTIONS:
        run, p = [], cell + d
        while p in PLAYING_SET and b[p] == colour ^ 3:
            run.append(p)
            p += d
        if run and p in PLAYING_SET and b[p] == colour:
            flipped += run
    return flipped


def ref_key(b):
    k1 = k2 = 0
    for c in INNER:
        k1 = 3 * k1 + b[c]
    for c in OUTER:
        k2 = 3 * k2 + b[c]
    return k1, k2


def sym_cell(i, s):
    lgn, col = divmod(i, 10)
    lgn, col = [(lgn, col), (lgn, 9 - col), (col, 9 - lgn), (9 - col, 9 - lgn), (9 - lgn, 9 - col),
                (9 - lgn, col), (9 - col, lgn), (col, lgn)][s]
    return 10 * lgn + col


def ref_canonical_key(b):
    candidates = []
    for s in range(8):
        image = {c: b[sym_cell(c, s)] for c in PLAYING}
        candidates.append((tuple(image[c] for c in PLAYING), s, image))
    return ref_key(min(candidates)[2])


def ref_stable(b):
    """The iterative stability rule, literally, with lines bounded by the playing area."""
    defin = [0 if i in PLAYING_SET else 3 for i in range(100)]

    def line_full(c, d):
        p = c + d
        while p in PLAYING_SET:
            if b[p] == 0:
                return False
            p += d
        return True

    new = True
    while new:
        new = False
        for c in PLAYING:
            colour = b[c]
            if colour not in (1, 2) or defin[c]:
                continue
            if all(defin[c - d] & colour or defin[c + d] & colour or (line_full(c, -d) and line_full(c, d))
                   for d in (10, 1, 11, 9)):
                defin[c] = colour
                new = True
    return {c for c in PLAYING if defin[c]}


def ref_edge_stability(b):
    stable = {1: 0.0, 2: 0.0}
    for cells, corner, neighbours, ring in EDGES:
        if b[cells[0]] == 0 and b[cells[-1]] == 0:
            continue
        digits = [b[c] & 3 for c in cells]
        for colour in (1, 2):
            for j, d in enumerate(digits):
                if d == colour and (0 not in digits or all(x == colour for x in digits[:j + 1])
                                    or all(x == colour for x in digits[j:])):
                    stable[colour] += 0.5 if j in (0, 7) else 1.0
        k = b[corner]
        if k in (1, 2) and all(b[c] == k for c in neighbours) and any(b[c] == k for c in ring):
            stable[k] += 1.0
    return stable[2], stable[1]


def ref_wipe_out(b, colour):
    for cell in PLAYING:
        flips = ref_flips(b, cell, colour)
        if flips:
            copy = bytearray(b)
            for p in flips + [cell]:
                copy[p] = colour
            if colour ^ 3 not in copy:
                return True
    return False


def ref_evapore(b, colour):
    moved = False
    for cell in PLAYING:
        flips = ref_flips(b, cell, colour)
        if flips:
            moved = True
            copy = bytearray(b)
            for p in flips + [cell]:
                copy[p] = colour
            if not ref_wipe_out(copy, colour ^ 3):
                return 0
    return 1 if moved or ref_wipe_out(b, colour ^ 3) else 0


# ---------------------------------------------------------------- random games

def turned(b, s):
    image = bytearray(b)
    q.SYMETRIE_JEU(image, s)
    return image


def play_random_game(rng, start=None):
    """Moves, and (position, colour to move) before each move and at the end."""
    b = board() if start is None else bytearray(start[0])
    colour = 2 if start is None else start[1]
    moves, positions = [], []
    while True:
        legal = q.LISTE_JOUABLES(b, colour)
        if not legal:
            colour ^= 3
            legal = q.LISTE_JOUABLES(b, colour)
        positions.append((bytes(b), colour))
        if not legal:
            return moves, positions
        move = rng.choice(legal)
        assert q.JOUER_COUP(b, move, colour) == 1
        moves.append(move)
        colour ^= 3


@pytest.fixture(scope="module")
def games():
    rng = random.Random(20240611)
    return [play_random_game(rng) for _ in range(60)]


@pytest.fixture(scope="module")
def positions(games):
    return [p for _, ps in games for p in ps]


def test_enough_positions(games, positions):
    assert len(positions) > 3000
    # Some games hold a pass, so move lists with implicit passes are replayed.
    assert any(ps[i][1] == ps[i + 1][1] for _, ps in games for i in range(len(ps) - 2))


def test_legal_moves_and_flips_against_reference(positions):
    for i, (b, _) in enumerate(positions):
        for colour in (1, 2):
            flips = {c: ref_flips(b, c, colour) for c in PLAYING}
            legal = [c for c in PLAYING if flips[c]]
            assert q.LISTE_JOUABLES(b, colour) == legal
            assert [c for c in range(100) if q.JOUABLE(b, c, colour)] == legal
            assert q.COINCE(b, colour) is (not legal)
            assert q.NOMBRE_JOUABLES(b, colour) == len(legal)
            counts = [len(flips[c]) for c in legal]
            assert q.MINMAX_RETOURNES(b, colour) == (min([18, *counts]), max([0, *counts]))
            if counts:
                assert q.MOY_RETOURNES(b, colour) == sum(counts) / len(counts)
            if i % 4 == 0:
                for c in legal:
                    played = bytearray(b)
                    assert q.JOUER_COUP(played, c, colour) == 1
                    expected = bytearray(b)
                    for p in flips[c] + [c]:
                        expected[p] = colour
                    assert played == expected


def test_keys_symmetries_and_round_trips(positions):
    for b, _ in positions[::2]:
        key = q.CLE_SIMPLE(b)
        assert key == ref_key(b)
        canonical = q.CLE_UNIQUE(b)
        assert canonical == ref_canonical_key(b)
        assert canonical in q.LISTE_SYMETRIQUES(key)
        back = bytearray(100)
        q.CALCUL_POSITION(back, key)
        assert back == b
        masks = q.CALCUL_BITBOARDS(b)
        assert masks == q.BITBOARDS_CLE(key) == tuple(
            sum(1 << k for k, c in enumerate(PLAYING) if b[c] == colour) for colour in (2, 1))
        assert q.CLE_JOUES(key) == sum(b[c] != 0 for c in PLAYING) - 4
        inverted = bytearray(b)
        q.INVERSER_PIONS(inverted)
        assert q.CLE_INVERSE(key) == q.CLE_UNIQUE(inverted)
        keys = q.LISTE_SYMETRIQUES(key)
        for s in range(8):
            image = turned(b, s)
            assert q.CLE_SIMPLE(image) == keys[s]
            assert q.CLE_UNIQUE(image) == canonical
            assert q.LISTE_JOUABLES(image, 2) == sorted(q.TRANSFORMER(m, s) for m in q.LISTE_JOUABLES(b, 2))
            assert turned(image, INVERSE_SYMMETRY[s]) == b
            # Triangle s reads the board turned by the inverse of s.
            assert q.CLE_TRI10(b, s) == q.CLE_CONFIG(TRIANGLE_CELLS[s], b, 0)
            assert q.CLE_TRI10(b, s) == q.CLE_TRI10(bytes(turned(b, INVERSE_SYMMETRY[s])), 0)


def test_parameter_vector_agrees_with_features(positions):
    for b, _ in positions:
        p = q.PARAMETRES_POS(b)
        jn, jb = q.NOMBRES_JOUABLES(b)
        mob_n, mob_b = q.MOBILITES(b)
        corners = {colour: sum(b[c] == colour for c in (11, 18, 81, 88)) for colour in (1, 2)}
        n, w = q.NOMBRE_PIONS(b, 2), q.NOMBRE_PIONS(b, 1)
        expected = (n + w, (n + w) % 2, n, *q.MINMAX_RETOURNES(b, 2), q.COINS_JOUABLES(b, 2),
                    q.COINS_JOUABLES(b, 1), jn, jb, mob_n - jn, mob_b - jb, *q.PERIMETRES(b), *q.DEF_BORDS(b),
                    q.TROUS_JOUABLES(b, 2), q.TROUS_JOUABLES(b, 1), *q.NOMBRES_CENTRE(b), *q.NOMBRES_PERIMETRE(b),
                    q.NOMBRE_BORD(b, 2) - corners[2], q.NOMBRE_BORD(b, 1) - corners[1])
        assert p == tuple(float(v) for v in expected)


def random_filled_board(rng):
    fill = rng.random()
    b = board({c: 0 for c in PLAYING})
    for c in PLAYING:
        if rng.random() < fill:
            b[c] = rng.choice((1, 2))
    return bytes(b)


def test_stability_against_reference(positions):
    rng = random.Random(7)
    boards = [b for b, _ in positions[::3]] + [random_filled_board(rng) for _ in range(400)]
    for b in boards:
        stable = ref_stable(b)
        assert q.DEFINITIFS(b) == (sum(b[c] == 2 for c in stable), sum(b[c] == 1 for c in stable))
        assert q.DEF_BORDS(b) == ref_edge_stability(b)


def test_stable_discs_are_never_flipped(positions):
    rng = random.Random(11)
    for b, colour in positions[::12]:
        stable = {c: b[c] for c in ref_stable(b)}
        assert q.DEFINITIFS(b) == (sum(v == 2 for v in stable.values()), sum(v == 1 for v in stable.values()))
        for _ in range(2):
            _, later = play_random_game(rng, (b, colour))
            for position, _ in later:
                assert all(position[c] == v for c, v in stable.items())


def test_game_strings_round_trip(games):
    for moves, ps in games:
        sym = {34: 3, 43: 4, 65: 7}.get(moves[0], 0)
        text = q.CHAINE_PARTIE(moves)
        assert text.startswith("F5") and len(text) == 2 * len(moves)
        expected = [q.TRANSFORMER(m, sym) for m in moves]
        assert q.LISTE_COUPS(text, 60) == expected
        assert q.LISTE_COUPS(text.lower(), len(moves) - 1) == expected[:-1]
        replayed = board()
        last_mover = ps[len(moves) - 1][1]
        assert q.JOUER_LISTE_COUPS(replayed, q.LISTE_COUPS(text, 60), 2) == (len(moves), last_mover ^ 3)
        assert replayed == turned(ps[-1][0], sym)


def test_wipe_out_against_reference():
    rng = random.Random(3)
    seen = set()
    for _ in range(300):
        b = board({c: 0 for c in PLAYING})
        for c in rng.sample(PLAYING, rng.randrange(2, 9)):
            b[c] = rng.choice((1, 2))
        for colour in (1, 2):
            expected = ref_evapore(b, colour)
            assert q.JOUEUR_EVAPORE(b, colour) == expected
            seen.add(expected)
    assert seen == {0, 1}


READ_ONLY = ["JOUABLE", "LISTE_JOUABLES", "JOUEUR_EVAPORE", "COINCE", "DEFINITIFS", "DEF_BORDS", "NOMBRE_PIONS",
             "NOMBRES_CENTRE", "NOMBRES_DIAGONALE", "NOMBRES_PERIMETRE", "NOMBRE_BORD", "NOMBRE_JOUABLES",
             "COINS_JOUABLES", "X_JOUABLES", "TROUS_JOUABLES", "MINMAX_RETOURNES", "MOBILITES", "PERIMETRES",
             "NOMBRES_JOUABLES", "PARAMETRES_POS", "CLE_SIMPLE", "CLE_UNIQUE", "CALCUL_BITBOARDS", "CLE_TRI10"]


def test_border_three_and_bytes_give_identical_results(positions):
    for b, colour in positions[::40]:
        three = bytearray(b)
        for c in BORDER_CELLS:
            three[c] = 3
        for name in READ_ONLY:
            f = getattr(q, name)
            extra = {"JOUABLE": (44, colour), "CLE_TRI10": (5,)}.get(name, (colour,) if "JOUEUR" in f.__doc__ else ())
            assert f(three, *extra) == f(b, *extra) == f(bytearray(b), *extra), name


# ---------------------------------------------------------------- hostile input

def test_board_resized_while_arguments_convert():
    class Shrinking:
        def __init__(self, victim, value):
            self.victim, self.value = victim, value

        def __int__(self):
            del self.victim[:]
            return self.value

    for call in (lambda b: q.JOUABLE(b, Shrinking(b, 34), 2),
                 lambda b: q.JOUER_COUP(b, 34, Shrinking(b, 2)),
                 lambda b: q.JOUER_LISTE_COUPS(b, [56, Shrinking(b, 64)], 2),
                 lambda b: q.CLE_CONFIG((44, Shrinking(b, 45)), b, 0),
                 lambda b: q.CRC32(0, b, Shrinking(b, 50))):
        b = board()
        with pytest.raises(ValueError):
            call(b)

    class Emptying:
        def __init__(self, kwargs):
            self.kwargs = kwargs

        def __int__(self):
            self.kwargs.clear()
            return 34

    kwargs = {"JEU": board(), "JOUEUR": 2}
    kwargs["COUP"] = Emptying(kwargs)
    assert q.JOUABLE(**kwargs) is True


def random_value(rng):
    kind = rng.randrange(13)
    if kind == 0:
        return rng.randrange(-5, 106)
    if kind == 1:
        return rng.choice((-1, 1)) * (2 ** rng.randrange(0, 100) + rng.randrange(3))
    if kind == 2:
        return rng.choice((0.5, -1.5, 34.9, 1e300, math.inf, math.nan, -0.0))
    if kind == 3:
        return None
    if kind in (4, 5):
        data = bytes(rng.randrange(256) for _ in range(rng.choice((0, 1, 50, 99, 100, 101, 120))))
        return bytearray(data) if kind == 4 else data
    if kind == 6:
        return "".join(rng.choice("aAfF5812-ßéİı\u0149 ") for _ in range(rng.randrange(0, 9)))
    if kind == 7:
        return [rng.choice((rng.randrange(-20, 120), 2**70, "x", None, 3.5)) for _ in range(rng.randrange(0, 6))]
    if kind == 8:
        return tuple(rng.choice((rng.randrange(-3, 103), 2**64, -2**63, 1.5, "x")) for _ in range(rng.randrange(0, 45)))
    if kind == 9:
        return {rng.randrange(60000): rng.choice((1.0, "x", None, 2)) for _ in range(rng.randrange(0, 4))}
    if kind == 10:
        b = board()
        for c in rng.sample(range(100), rng.randrange(0, 30)):
            b[c] = rng.choice((0, 1, 2, 3, 4, 255))
        return b if rng.random() < 0.7 else bytes(b)
    if kind == 11:
        return rng.randrange(0, 8)
    return object()


def test_parameter_names_are_documented():
    assert PARAMS["CLE_CONFIG"] == ["CASES", "JEU", "SYM"] and PARAMS["AFFICHER_JEU"] == ["JEU"]
    assert q.CLE_CONFIG(SYM=0, JEU=board(), CASES=(44,)) == 1


def test_random_inputs_never_crash():
    rng = random.Random(99)
    outcomes = {"returned": 0, "raised": 0}
    with contextlib.redirect_stdout(io.StringIO()):
        for name in sorted(EXPECTED_NAMES):
            f, params = getattr(q, name), PARAMS[name]
            for _ in range(250):
                args = [random_value(rng) for _ in params]
                if rng.random() < 0.05:
                    args.append(random_value(rng)) if rng.random() < 0.5 else args.pop()
                frozen = [(a, bytes(a)) for a in args if isinstance(a, bytes)]
                try:
                    if rng.random() < 0.2 and len(args) == len(params):
                        f(**dict(zip(params, args)))
                    else:
                        f(*args)
                    outcomes["returned"] += 1
                except Exception:
                    outcomes["raised"] += 1
                assert all(a == copy for a, copy in frozen)
    assert outcomes["returned"] > 500 and outcomes["raised"] > 500
