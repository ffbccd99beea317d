"""quorvamod: known answers, argument errors, refusals of unsafe input, display
and the import rules.  The seeded random checks are in test_quorvamod_random.py."""

import contextlib
import importlib
import importlib.util
import io
import os
import re

import pytest

import quorvamod as q

PLAYING = [10 * r + c for r in range(1, 9) for c in range(1, 9)]
BORDER_CELLS = [i for i in range(100) if i not in PLAYING]
WHITE, BLACK = 1, 2


def board(discs=None, border=4, base=None):
    """A bytearray board: the start position (or `base`) with extra discs."""
    if base is None:
        b = bytearray(border if i in BORDER_CELLS else 0 for i in range(100))
        b[44], b[45], b[54], b[55] = WHITE, BLACK, BLACK, WHITE
    else:
        b = bytearray(base)
    for cell, colour in (discs or {}).items():
        b[cell] = colour
    return b


def empty_board():
    return board({44: 0, 45: 0, 54: 0, 55: 0})


def after_f5d6c3():
    b = board()
    assert q.JOUER_LISTE_COUPS(b, [56, 64, 33], BLACK) == (3, WHITE)
    return b


START = bytes(board())
F5D6C3 = bytes(after_f5d6c3())

# ---------------------------------------------------------------- known answers

KNOWN = [
    # (function, arguments after the board, start position, after F5 D6 C3)
    ("LISTE_JOUABLES", (BLACK,), [34, 43, 56, 65], None),
    ("LISTE_JOUABLES", (WHITE,), [35, 46, 53, 64], [34, 36, 46, 57]),
    ("NOMBRE_PIONS", (BLACK,), 2, 5),
    ("NOMBRE_PIONS", (WHITE,), 2, 2),
    ("NOMBRES_CENTRE", (), (2, 2), None),
    ("NOMBRES_DIAGONALE", (), (0, 0), None),
    ("NOMBRES_PERIMETRE", (), (0, 0), None),
    ("NOMBRE_BORD", (BLACK,), 0, None),
    ("NOMBRES_JOUABLES", (), (4, 4), None),
    ("MINMAX_RETOURNES", (BLACK,), (1, 1), None),
    ("MINMAX_RETOURNES", (WHITE,), (1, 1), (1, 2)),
    ("MOY_RETOURNES", (WHITE,), 1.0, 1.25),
    ("MOBILITES", (), (10, 10), (7, 16)),
    ("PERIMETRES", (), (2, 2), (5, 2)),
    ("TROUS_JOUABLES", (BLACK,), 0, None),
    ("COINS_JOUABLES", (BLACK,), 0, None),
    ("X_JOUABLES", (BLACK,), 0, None),
    ("COINCE", (BLACK,), False, None),
    ("JOUEUR_EVAPORE", (BLACK,), 0, None),
    ("JOUEUR_EVAPORE", (WHITE,), 0, None),
    ("DEFINITIFS", (), (0, 0), None),
    ("DEF_BORDS", (), (0.0, 0.0), None),
    ("PARAMETRES_POS", (),
     (4, 0, 2, 1, 1, 0, 0, 4, 4, 6, 6, 2, 2, 0, 0, 0, 0, 2, 2, 0, 0, 0, 0),
     (7, 1, 5, 1, 2, 0, 0, 4, 4, 3, 12, 5, 2, 0, 0, 0, 0, 5, 2, 0, 0, 0, 0)),
    ("CLE_SIMPLE", (), (1940822532, 0), (5086834034256, 0)),
    ("CLE_UNIQUE", (), (1940822532, 0), (191399008320, 0)),
    ("CALCUL_BITBOARDS", (), (34628173824, 68853694464), None),
    ("CLE_CONFIG", None, 1, None),
]


@pytest.mark.parametrize("name,args,start,after", KNOWN, ids=[k[0] for k in KNOWN])
def test_known_answers(name, args, start, after):
    for position, expected in ((START, start), (F5D6C3, after)):
        if expected is None:
            continue
        for jeu in (bytes(position), bytearray(position)):
            if name == "CLE_CONFIG":
                got = q.CLE_CONFIG((44,), jeu, 0)
            else:
                got = getattr(q, name)(jeu, *args)
            assert got == expected and type(got) is type(expected)
            if name == "PARAMETRES_POS":
                assert all(type(v) is float for v in got)


def test_known_keys():
    start = (1940822532, 0)
    assert q.CLE_INVERSE(start) == q.CLE_UNIQUE(START) == start
    assert q.CLE_JOUES(start) == 0
    a, b = start, (2714600628, 0)
    assert q.LISTE_SYMETRIQUES(start) == [a, b, b, a, a, b, b, a]
    assert q.LISTE_SYMETRIQUES(start)[0] is start
    assert q.CLE_INVERSE((5086834034256, 0)) == (95700302415, 0)
    assert q.CLE_JOUES((5086834034256, 0)) == 3
    assert [q.CLE_TRI10(START, s) for s in range(8)] == [19683, 39366, 39366, 19683, 19683, 39366, 39366, 19683]
    assert q.CLE_CONFIG((), START, 0) == 0
    assert q.BITBOARDS_CLE(start) == q.CALCUL_BITBOARDS(START)


def test_triangle_dictionaries():
    keys = [q.CLE_TRI10(START, s) for s in range(8)]
    values = {19683: "a", 39366: "b"}
    assert q.TRIANGLES_POS(START, values) == tuple("a" if k == 19683 else "b" for k in keys)
    with pytest.raises(KeyError) as missing:
        q.TRIANGLES_POS(START, {19683: 1})
    assert missing.value.args == (39366,)
    assert q.OCCUR_TRI10(START, {19683: 0.25}) == 1.0
    assert q.OCCUR_TRI10(START, {19683: 1, 39366: True}) == 8.0
    assert q.OCCUR_TRI10(START, {}) == 0.0
    with pytest.raises(TypeError):
        q.OCCUR_TRI10(START, {19683: "x"})


@pytest.mark.parametrize("crc,data,length,expected", [
    (0, b"123456789", 9, 0xCBF43926),
    (0, bytearray(b"123456789"), 9, 0xCBF43926),
    (0x12345678, b"abc", 0, 0x12345678),
    (0, b"", 0, 0),
    (7, bytearray(), 0, 7),
])
def test_crc32(crc, data, length, expected):
    assert q.CRC32(crc, data, length) == expected


def test_crc32_continues_over_concatenation():
    import zlib
    data = bytes(range(256)) * 3
    assert q.CRC32(q.CRC32(0, data[:100], 100), data[100:], len(data) - 100) == zlib.crc32(data)
    assert q.CRC32(0, data, 500) == zlib.crc32(data[:500])


# ---------------------------------------------------------------- moves and game records

def test_play_move():
    b = board()
    assert q.JOUER_COUP(b, 34, BLACK) == 1
    assert [b[c] for c in (34, 44, 45, 54, 55)] == [BLACK, BLACK, BLACK, BLACK, WHITE]
    before = bytes(b)
    assert q.JOUER_COUP(b, 34, BLACK) == 0 and bytes(b) == before
    assert q.JOUER_COUP(b, 11, WHITE) == 0 and bytes(b) == before


def test_play_list_with_passes():
    b = board()
    assert q.JOUER_LISTE_COUPS(b, [56, 64, 99], BLACK) == (2, BLACK)
    assert bytes(b) == bytes(board({56: 2, 55: 2, 64: 1, 54: 1}))
    # 46 is White's move only: played by White after an implicit pass of Black.
    b = board()
    assert q.JOUER_LISTE_COUPS(b, [46], BLACK) == (1, BLACK)
    assert b[46] == WHITE and b[45] == WHITE
    assert q.JOUER_LISTE_COUPS(board(), [], WHITE) == (0, WHITE)


def test_play_list_bad_element_keeps_earlier_moves():
    b = board()
    with pytest.raises(TypeError, match="an integer is required"):
        q.JOUER_LISTE_COUPS(b, [56, "d6"], BLACK)
    assert b[56] == BLACK and b[64] == 0


@pytest.mark.parametrize("text,count,expected", [
    ("f5d6c3", 60, [56, 64, 33]),
    ("F5--D6", 60, [56]),
    ("F5I6", 60, [56]),
    ("F", 60, []),
    ("F5D6C3", 2, [56, 64]),
    ("F5D6C", 60, [56, 64]),
    ("f5D6", 0, []),
    ("f5D6", -3, []),
    ("f5d9", 60, [56]),
    ("h8a1", 60, [88, 11]),
    ("é5", 60, []),
])
def test_liste_coups(text, count, expected):
    assert q.LISTE_COUPS(text, count) == expected


@pytest.mark.parametrize("moves,expected", [
    ([56, 64, 33], "F5D6C3"),
    ([34, 33], "F5F6"),
    ([43, 33], "F5F6"),
    ([65, 66], "F5F6"),
    ([], ""),
    ([11, 0, 5, 10, 88], "A1  E  1H8"),
])
def test_chaine_partie(moves, expected):
    assert q.CHAINE_PARTIE(moves) == expected


# ---------------------------------------------------------------- symmetries

@pytest.mark.parametrize("index,sym,expected", [
    (34, 3, 56), (43, 4, 56), (65, 7, 56), (12, 2, 28), (28, 6, 12),
    (34, 8, 34), (34, -1, 34), (34, 0, 34), (19, 1, 10), (-7, 5, 103),
    (11, 1, 18), (11, 2, 18), (11, 3, 88), (11, 4, 88), (11, 5, 81), (11, 6, 81), (11, 7, 11),
    (-2**31, 4, 10 * (9 + 214748365) + 9 - 2),
])
def test_transformer(index, sym, expected):
    assert q.TRANSFORMER(index, sym) == expected


def test_symmetries_of_the_start_position():
    swapped = bytes(board({44: 2, 45: 1, 54: 1, 55: 2}))
    for sym in range(8):
        b = board()
        q.SYMETRIE_JEU(b, sym)
        assert bytes(b) == (swapped if sym in (1, 2, 5, 6) else START)


def test_inverse_colours_keeps_border():
    b = board({11: 2, 19: 3, 12: 1}, border=4)
    b[0] = 7
    before = bytes(b)
    q.INVERSER_PIONS(b)
    assert b[11] == 1 and b[12] == 2 and b[44] == 2 and b[0] == 7 and b[19] == 3
    q.INVERSER_PIONS(b)
    assert bytes(b) == before


# ---------------------------------------------------------------- stability

@pytest.mark.parametrize("discs,definitifs,def_bords", [
    ({11: 2}, (1, 0), (1.0, 0.0)),
    ({c: 2 for c in range(11, 18)}, (7, 0), (7.0, 0.0)),
    ({11: 1, 12: 1, 13: 1, 21: 1, 22: 1}, (0, 5), (0.0, 5.0)),
    ({11: 2, 12: 2, 13: 2, 14: 1}, (3, 0), (3.0, 0.0)),
    ({11: 2, 18: 2}, (2, 0), (2.0, 0.0)),
    ({c: 1 + (c % 2) for c in range(11, 19)}, (4, 4), (4.0, 4.0)),
])
def test_stability(discs, definitifs, def_bords):
    b = board(discs)
    assert q.DEFINITIFS(b) == definitifs
    assert q.DEF_BORDS(b) == def_bords


# ---------------------------------------------------------------- display

START_TEXT = ("  A B C D E F G H\n" + "".join(f"{r} . . . . . . . .\n" for r in (1, 2, 3))
              + "4 . . . o x . . .\n5 . . . x o . . .\n"
              + "".join(f"{r} . . . . . . . .\n" for r in (6, 7, 8)))


def printed(jeu):
    out = io.StringIO()
    with contextlib.redirect_stdout(out):
        assert q.AFFICHER_JEU(jeu) is None
    return out.getvalue()


def test_display():
    assert printed(START) == START_TEXT and len(START_TEXT) == 9 * 18
    assert printed(empty_board()) == START_TEXT.replace("o", ".").replace("x", ".")
    odd = printed(board({11: 3, 12: 255}))
    assert odd.splitlines()[1] == "1 ? ? . . . . . ."


def test_display_failure_propagates():
    class Broken:
        def write(self, text):
            raise RuntimeError("closed")

    with contextlib.redirect_stdout(Broken()), pytest.raises(RuntimeError, match="closed"):
        q.AFFICHER_JEU(START)


@pytest.mark.parametrize("cell,name", [(11, "A1"), (18, "H1"), (56, "F5"), (81, "A8"), (88, "H8"),
                                       (0, "  "), (5, "E "), (10, " 1"), (34.9, "D3")])
def test_representation(cell, name):
    assert q.REPRESENTATION(cell) == name


def test_representation_of_every_playing_cell():
    assert [q.REPRESENTATION(c) for c in PLAYING] == [f"{'ABCDEFGH'[c % 10 - 1]}{c // 10}" for c in PLAYING]


# ---------------------------------------------------------------- argument errors

J = bytearray(START)

CALL_ERRORS = [
    (lambda: q.JOUABLE(J, 34), TypeError, "JOUABLE() takes exactly 3 positional arguments (2 given)"),
    (lambda: q.JOUABLE(J, 34, 2, 1), TypeError, "JOUABLE() takes exactly 3 positional arguments (4 given)"),
    (lambda: q.AFFICHER_JEU(), TypeError, "AFFICHER_JEU() takes exactly 1 positional argument (0 given)"),
    (lambda: q.CRC32(0, b"", 0, 0), TypeError, "CRC32() takes exactly 3 positional arguments (4 given)"),
    (lambda: q.JOUABLE(J, 34, JOUEUR=2, X=1), TypeError, "JOUABLE() got an unexpected keyword argument 'X'"),
    (lambda: q.JOUABLE(J, 34, 2, COUP=34), TypeError, "JOUABLE() got multiple values for keyword argument 'COUP'"),
    (lambda: q.JOUABLE(J, 34, 2, **{1: 2}), TypeError, "JOUABLE() keywords must be strings"),
    (lambda: q.CHAINE_PARTIE((56,)), TypeError,
     "Argument 'LISTE_COUPS' has incorrect type (expected list, got tuple)"),
    (lambda: q.JOUER_LISTE_COUPS(J, (56,), 2), TypeError,
     "Argument 'LISTE_COUPS' has incorrect type (expected list, got tuple)"),
    (lambda: q.CLE_JOUES([1, 2]), TypeError, "Argument 'CLE' has incorrect type (expected tuple, got list)"),
    (lambda: q.CLE_CONFIG([44], J, 0), TypeError, "Argument 'CASES' has incorrect type (expected tuple, got list)"),
    (lambda: q.LISTE_COUPS(b"f5", 2), TypeError, "Argument 'CHAINE' has incorrect type (expected str, got bytes)"),
    (lambda: q.OCCUR_TRI10(J, []), TypeError, "Argument 'DICT' has incorrect type (expected dict, got list)"),
    (lambda: q.TRIANGLES_POS(J, {}.items()), TypeError,
     "Argument 'DICT_TRI10' has incorrect type (expected dict, got dict_items)"),
    (lambda: q.CHAINE_PARTIE(None), TypeError, "'NoneType' object is not subscriptable"),
    (lambda: q.CHAINE_PARTIE(["f5"]), TypeError, "an integer is required"),
    (lambda: q.TRIANGLES_POS(J, None), TypeError, "'NoneType' object is not subscriptable"),
    (lambda: q.JOUER_LISTE_COUPS(J, None, 2), TypeError, "'NoneType' object is not iterable"),
    (lambda: q.LISTE_SYMETRIQUES(None), TypeError, "'NoneType' object is not iterable"),
    (lambda: q.CLE_INVERSE(None), TypeError, "'NoneType' object is not iterable"),
    (lambda: q.CLE_JOUES(None), TypeError, "'NoneType' object is not iterable"),
    (lambda: q.CALCUL_POSITION(J, None), TypeError, "'NoneType' object is not iterable"),
    (lambda: q.BITBOARDS_CLE(None), TypeError, "'NoneType' object is not iterable"),
    (lambda: q.CLE_CONFIG(None, J, 0), TypeError, "'NoneType' object is not iterable"),
    (lambda: q.LISTE_COUPS(None, 3), TypeError, "object of type 'NoneType' has no len()"),
    (lambda: q.OCCUR_TRI10(J, None), AttributeError, "'NoneType' object has no attribute 'get'"),
    (lambda: q.CLE_JOUES((1, 2, 3)), ValueError, "too many values to unpack (expected 2)"),
    (lambda: q.CLE_JOUES((1,)), ValueError, "need more than 1 value to unpack"),
    (lambda: q.CLE_JOUES(()), ValueError, "need more than 0 values to unpack"),
    (lambda: q.JOUABLE(J, "34", 2), TypeError, "an integer is required"),
    (lambda: q.JOUABLE(J, None, 2), TypeError, "an integer is required"),
    (lambda: q.JOUABLE(J, 2**31, 2), OverflowError, None),
    (lambda: q.NOMBRE_PIONS(J, -2**31 - 1), OverflowError, None),
    (lambda: q.CLE_JOUES((2**63, 0)), OverflowError, None),
    (lambda: q.CLE_JOUES((0, "1")), TypeError, "an integer is required"),
    (lambda: q.CRC32(-1, b"", 0), OverflowError, "can't convert negative value to unsigned long"),
    (lambda: q.CRC32(2**32, b"", 0), OverflowError, None),
    (lambda: q.JOUABLE([0] * 100, 34, 2), TypeError, None),
    (lambda: q.CRC32(0, "abc", 3), TypeError, None),
    (lambda: q.CRC32(0, memoryview(b"abc"), 3), TypeError, None),
    (lambda: q.MOY_RETOURNES(empty_board(), 2), ZeroDivisionError, "float division"),
    (lambda: q.LISTE_COUPS("ß5", 2), ValueError,
     "only single character unicode strings can be converted to Py_UCS4, got length 2"),
]


@pytest.mark.parametrize("call,error,message", CALL_ERRORS)
def test_call_errors(call, error, message):
    with pytest.raises(error) as raised:
        call()
    if message is not None:
        assert str(raised.value) == message


def test_conversions_that_succeed():
    assert q.JOUABLE(JEU=START, COUP=34, JOUEUR=2) is True
    assert q.JOUABLE(START, 34.9, 2) is True and q.JOUABLE(START, 33.9, 2) is False
    assert q.JOUABLE(START, True + 33, 2.5) is True

    class Cell:
        def __int__(self):
            return 43

    assert q.JOUABLE(START, Cell(), 2) is True
    assert q.CLE_JOUES((1940822532.7, 0)) == 0
    assert q.CRC32(2**32 - 1, b"", 0) == 2**32 - 1
    assert q.CLE_JOUES((-1, 0)) == 32 - 4  # -1 reads as 32 digits 2


# ---------------------------------------------------------------- refusals of unsafe input

READ_BOARD_CALLS = {
    "AFFICHER_JEU": (), "JOUABLE": (34, 2), "LISTE_JOUABLES": (2,), "JOUEUR_EVAPORE": (2,), "COINCE": (2,),
    "DEFINITIFS": (), "DEF_BORDS": (), "NOMBRE_PIONS": (2,), "NOMBRES_CENTRE": (), "NOMBRES_DIAGONALE": (),
    "NOMBRES_PERIMETRE": (), "NOMBRE_BORD": (2,), "NOMBRE_JOUABLES": (2,), "COINS_JOUABLES": (2,),
    "X_JOUABLES": (2,), "TROUS_JOUABLES": (2,), "MINMAX_RETOURNES": (2,), "MOY_RETOURNES": (2,),
    "MOBILITES": (), "PERIMETRES": (), "NOMBRES_JOUABLES": (), "TRIANGLES_POS": ({19683: 0, 39366: 0},), "PARAMETRES_POS": (),
    "CLE_SIMPLE": (), "CLE_UNIQUE": (), "CALCUL_BITBOARDS": (), "CLE_TRI10": (0,), "OCCUR_TRI10": ({},),
}
WRITE_BOARD_CALLS = {
    "INVERSER_PIONS": (), "SYMETRIE_JEU": (1,), "JOUER_COUP": (34, 2), "JOUER_LISTE_COUPS": ([34], 2),
    "CALCUL_POSITION": ((1940822532, 0),),
}


def call_with_board(name, jeu):
    if name == "CLE_CONFIG":
        return q.CLE_CONFIG((44,), jeu, 0)
    return getattr(q, name)(jeu, *{**READ_BOARD_CALLS, **WRITE_BOARD_CALLS}[name])


@pytest.mark.parametrize("name", sorted([*READ_BOARD_CALLS, *WRITE_BOARD_CALLS, "CLE_CONFIG"]))
def test_short_board_is_refused(name):
    for short in (bytearray(START[:99]), bytearray(), bytes(START[:50])):
        if name in WRITE_BOARD_CALLS and isinstance(short, bytes):
            continue
        with pytest.raises(ValueError, match=r"JEU must hold at least 100 bytes .*got %d" % len(short)):
            call_with_board(name, short)
    longer = bytearray(START) + b"\x09" * 20
    call_with_board(name, longer)  # extra bytes are ignored
    assert longer[100:] == b"\x09" * 20


@pytest.mark.parametrize("name", sorted(WRITE_BOARD_CALLS))
def test_in_place_functions_refuse_bytes(name):
    jeu = bytes(START)
    with pytest.raises(TypeError, match=f"{name}\\(\\) writes into JEU, which must be a bytearray"):
        call_with_board(name, jeu)
    assert jeu == START


@pytest.mark.parametrize("call,error,pattern", [
    (lambda b: q.JOUABLE(b, 100, 2), ValueError, r"COUP must be a cell index in 0\.\.99, got 100"),
    (lambda b: q.JOUABLE(b, -1, 2), ValueError, r"COUP must be a cell index in 0\.\.99, got -1"),
    (lambda b: q.JOUER_COUP(b, 2**31 - 1, 2), ValueError, r"COUP must be a cell index"),
    (lambda b: q.JOUER_LISTE_COUPS(b, [100], 2), ValueError, r"LISTE_COUPS\[0\] must be a cell index"),
    (lambda b: q.SYMETRIE_JEU(b, 8), ValueError, r"SYM must be a symmetry number in 0\.\.7, got 8"),
    (lambda b: q.CLE_TRI10(b, -1), ValueError, r"SYM must be a symmetry number"),
    (lambda b: q.CLE_CONFIG((44,), b, 8), ValueError, r"SYM must be a symmetry number"),
    (lambda b: q.CLE_CONFIG((44, 100), b, 0), ValueError, r"CASES\[1\] must be a cell index in 0\.\.99"),
    (lambda b: q.CLE_CONFIG((44,) * 41, b, 0), ValueError, r"CASES may hold at most 40 cells, got 41"),
    (lambda b: q.CRC32(0, b"abc", 4), ValueError, r"LEN must be in 0\.\.3 \(the length of BUF\), got 4"),
    (lambda b: q.CRC32(0, bytearray(b"abc"), -1), ValueError, r"LEN must be in 0\.\.3"),
    (lambda b: q.REPRESENTATION(9), IndexError, r"COUP 9 has no square name"),
    (lambda b: q.REPRESENTATION(90), IndexError, r"COUP 90 has no square name"),
    (lambda b: q.REPRESENTATION(-1), IndexError, r"COUP -1 has no square name"),
    (lambda b: q.CHAINE_PARTIE([56, 19]), IndexError, r"move 19 at LISTE_COUPS\[1\] has no square name"),
    (lambda b: q.CHAINE_PARTIE([34, 10]), IndexError, r"move 10 at LISTE_COUPS\[1\]"),
    (lambda b: q.CHAINE_PARTIE([-5]), IndexError, r"move -5 at LISTE_COUPS\[0\]"),
])
def test_out_of_range_refusals(call, error, pattern):
    b = board()
    with pytest.raises(error, match=pattern):
        call(b)
    assert bytes(b) == START


def test_move_list_refusal_keeps_earlier_moves():
    b = board()
    with pytest.raises(ValueError, match=r"LISTE_COUPS\[1\] must be a cell index in 0\.\.99, got 100"):
        q.JOUER_LISTE_COUPS(b, [56, 100], 2)
    assert b[56] == BLACK


def test_defined_cases_at_the_edge_of_the_ranges():
    b = board()
    assert q.JOUABLE(b, 19, 2) is False and q.JOUABLE(b, 0, 2) is False and q.JOUABLE(b, 44, 2) is False
    assert q.JOUER_COUP(b, 99, 2) == 0 and bytes(b) == START
    assert q.CLE_CONFIG((44,) * 40, START, 0) == (3**40 - 1) // 2
    assert q.CLE_CONFIG((45,) * 20, START, 0) == 3**20 - 1  # beyond 32 bits
    assert q.CLE_CONFIG((0, 19, 99), START, 7) == 0
    assert q.CLE_CONFIG((0, 19, 99), board(border=3), 7) == 3 * 9 + 3 * 3 + 3


def test_border_holding_colours_is_never_followed():
    """A border holding 1, 2 or 3, or a colour number equal to the border
    value, cannot carry a walk off the board: moves, flips, stability and keys
    are those of the same position with border 4."""
    rng_positions = [board(), after_f5d6c3(),
                     board({c: 2 for c in range(11, 19)} | {c: 1 for c in range(21, 29)})]
    for position in rng_positions:
        for value in (1, 2, 3):
            odd = bytearray(position)
            for cell in BORDER_CELLS:
                odd[cell] = value
            for colour in (1, 2):
                assert q.LISTE_JOUABLES(odd, colour) == q.LISTE_JOUABLES(position, colour)
                assert q.MINMAX_RETOURNES(odd, colour) == q.MINMAX_RETOURNES(position, colour)
            for name in ("DEFINITIFS", "DEF_BORDS", "CLE_SIMPLE", "CLE_UNIQUE", "CALCUL_BITBOARDS"):
                assert getattr(q, name)(odd) == getattr(q, name)(position)
            for colour in (0, 3, 4, 7, 255, -1):
                copy = bytearray(odd)
                for cell in PLAYING:
                    q.JOUER_COUP(copy, cell, colour)
                q.LISTE_JOUABLES(odd, colour)
                q.JOUEUR_EVAPORE(odd, colour)
    full = board({c: 3 for c in PLAYING})
    assert q.DEF_BORDS(full) == (0.0, 0.0)  # cell value 3 reads as empty on an edge
    assert q.PARAMETRES_POS(full)[0] == 0.0


# ---------------------------------------------------------------- import rules

EXPECTED_NAMES = {
    "AFFICHER_JEU", "REPRESENTATION", "CHAINE_PARTIE", "INVERSER_PIONS", "LISTE_SYMETRIQUES", "SYMETRIE_JEU",
    "TRANSFORMER", "JOUABLE", "LISTE_JOUABLES", "LISTE_COUPS", "JOUER_COUP", "JOUER_LISTE_COUPS",
    "JOUEUR_EVAPORE", "COINCE", "DEFINITIFS", "DEF_BORDS", "NOMBRE_PIONS", "NOMBRES_CENTRE", "NOMBRES_DIAGONALE",
    "NOMBRES_PERIMETRE", "NOMBRE_BORD", "NOMBRE_JOUABLES", "COINS_JOUABLES", "X_JOUABLES", "TROUS_JOUABLES",
    "MINMAX_RETOURNES", "MOY_RETOURNES", "MOBILITES", "PERIMETRES", "NOMBRES_JOUABLES", "TRIANGLES_POS",
    "PARAMETRES_POS", "CLE_SIMPLE", "CLE_UNIQUE", "CLE_INVERSE", "CLE_JOUES", "CALCUL_POSITION",
    "CALCUL_BITBOARDS", "BITBOARDS_CLE", "CLE_CONFIG", "CLE_TRI10", "OCCUR_TRI10", "CRC32",
}


PARAMS = {name: getattr(q, name).__doc__.split("(", 1)[1].split(")", 1)[0].split(", ") for name in EXPECTED_NAMES}


def test_every_function_checks_its_argument_count():
    for name, params in PARAMS.items():
        n = len(params)
        plural = "" if n == 1 else "s"
        with pytest.raises(TypeError, match=re.escape(f"{name}() takes exactly {n} positional argument{plural} "
                                                      f"({n + 1} given)")):
            getattr(q, name)(*[0] * (n + 1))
        with pytest.raises(TypeError, match=re.escape(f"{name}() got an unexpected keyword argument 'X'")):
            getattr(q, name)(*[0] * n, X=0)


def test_module_exposes_exactly_the_functions():
    public = {n for n in dir(q) if not n.startswith("__")}
    assert public == EXPECTED_NAMES and len(public) == 43
    assert all(callable(getattr(q, n)) for n in public)


def test_reimport_returns_the_same_module():
    assert importlib.import_module("quorvamod") is q
    importlib.invalidate_caches()
    assert importlib.import_module("quorvamod") is q


def test_second_initialisation_is_refused(tmp_path):
    # A link to the same shared object is the same loaded library under
    # another file name, so the interpreter runs its initialisation again.
    link = tmp_path / os.path.basename(q.__file__)
    os.symlink(q.__file__, link)
    spec = importlib.util.spec_from_file_location("quorvamod", link)
    with pytest.raises(RuntimeError, match=re.escape(
            "Module 'quorvamod' has already been imported. Re-initialisation is not supported.")):
        importlib.util.module_from_spec(spec)
    assert q.JOUABLE(START, 34, 2) is True
