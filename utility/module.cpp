// quorvamod: the Python binding of the board utilities.  This file holds the method
// table and the module's initialisation; the functions live in one source file per
// family (see utility/module.hpp).
#include "bindings/module_guard.hpp"
#include "utility/module.hpp"

namespace quorva::binding {

// Resolved once at import; never released (the module cannot be initialised twice in a
// process).
PyObject* builtinPrint = nullptr;

}  // namespace quorva::binding

namespace {

using namespace quorva;

// Tracks the module's initialisation; PyInit_quorvamod enters it first and reports success only at
// its very end.
bindings::InitGuard init_guard;

// One table entry per binding function, its Python name being the C++ name as a string.
// METH_VARARGS | METH_KEYWORDS makes the interpreter call it with (self, args, kwargs), so the
// three-parameter function is cast to the two-parameter PyCFunction type that the table declares.
#define QUORVA_METHOD(NAME, DOC) \
    {#NAME, reinterpret_cast<PyCFunction>(reinterpret_cast<void (*)()>(binding::NAME)), METH_VARARGS | METH_KEYWORDS, DOC}

// Each NAME here must match a function declared in module.hpp. The interpreter reads entries up to
// the all-null one, so that entry has to stay last.
PyMethodDef methods[] = {
    QUORVA_METHOD(AFFICHER_JEU, "AFFICHER_JEU(JEU): print the board on standard output."),
    QUORVA_METHOD(REPRESENTATION, "REPRESENTATION(COUP): the square name of a cell, e.g. 'F5'."),
    QUORVA_METHOD(CHAINE_PARTIE, "CHAINE_PARTIE(LISTE_COUPS): game string of a move list, turned to open with F5."),
    QUORVA_METHOD(INVERSER_PIONS, "INVERSER_PIONS(JEU): exchange the colours in place."),
    QUORVA_METHOD(LISTE_SYMETRIQUES, "LISTE_SYMETRIQUES(CLE): the key and the keys of its images under symmetries 1..7."),
    QUORVA_METHOD(SYMETRIE_JEU, "SYMETRIE_JEU(JEU, SYM): turn the board in place by symmetry 0..7."),
    QUORVA_METHOD(TRANSFORMER, "TRANSFORMER(INDEX, SYM): the image of a cell index under a symmetry."),
    QUORVA_METHOD(JOUABLE, "JOUABLE(JEU, COUP, JOUEUR): whether the move is legal."),
    QUORVA_METHOD(LISTE_JOUABLES, "LISTE_JOUABLES(JEU, JOUEUR): the legal moves, in increasing cell order."),
    QUORVA_METHOD(LISTE_COUPS, "LISTE_COUPS(CHAINE, NB_COUPS): at most NB_COUPS moves read from a game string."),
    QUORVA_METHOD(JOUER_COUP, "JOUER_COUP(JEU, COUP, JOUEUR): play the move in place; 1, or 0 if illegal."),
    QUORVA_METHOD(JOUER_LISTE_COUPS,
                  "JOUER_LISTE_COUPS(JEU, LISTE_COUPS, JOUEUR): play a move list in place; (moves played, colour to move)."),
    QUORVA_METHOD(JOUEUR_EVAPORE, "JOUEUR_EVAPORE(JEU, JOUEUR): 1 if the opponent can always wipe JOUEUR out next move."),
    QUORVA_METHOD(COINCE, "COINCE(JEU, JOUEUR): whether JOUEUR has no legal move."),
    QUORVA_METHOD(DEFINITIFS, "DEFINITIFS(JEU): stable discs (Black, White)."),
    QUORVA_METHOD(DEF_BORDS, "DEF_BORDS(JEU): stable edge discs (Black, White) by table, with the corner bonus."),
    QUORVA_METHOD(NOMBRE_PIONS, "NOMBRE_PIONS(JEU, JOUEUR): discs of JOUEUR."),
    QUORVA_METHOD(NOMBRES_CENTRE, "NOMBRES_CENTRE(JEU): discs (Black, White) in the 16 centre cells."),
    QUORVA_METHOD(NOMBRES_DIAGONALE, "NOMBRES_DIAGONALE(JEU): centre diagonals held entirely (Black, White)."),
    QUORVA_METHOD(NOMBRES_PERIMETRE, "NOMBRES_PERIMETRE(JEU): discs (Black, White) on the second ring."),
    QUORVA_METHOD(NOMBRE_BORD, "NOMBRE_BORD(JEU, JOUEUR): discs of JOUEUR on the edges."),
    QUORVA_METHOD(NOMBRE_JOUABLES, "NOMBRE_JOUABLES(JEU, JOUEUR): number of legal moves."),
    QUORVA_METHOD(COINS_JOUABLES, "COINS_JOUABLES(JEU, JOUEUR): legal moves on corners."),
    QUORVA_METHOD(X_JOUABLES, "X_JOUABLES(JEU, JOUEUR): legal moves on X-squares."),
    QUORVA_METHOD(TROUS_JOUABLES, "TROUS_JOUABLES(JEU, JOUEUR): legal moves into holes."),
    QUORVA_METHOD(MINMAX_RETOURNES, "MINMAX_RETOURNES(JEU, JOUEUR): (fewest, most) discs flipped by a legal move."),
    QUORVA_METHOD(MOY_RETOURNES, "MOY_RETOURNES(JEU, JOUEUR): mean discs flipped by a legal move."),
    QUORVA_METHOD(MOBILITES, "MOBILITES(JEU): potential mobility (Black, White)."),
    QUORVA_METHOD(PERIMETRES, "PERIMETRES(JEU): frontier discs (Black, White)."),
    QUORVA_METHOD(NOMBRES_JOUABLES, "NOMBRES_JOUABLES(JEU): legal moves (Black, White)."),
    QUORVA_METHOD(TRIANGLES_POS, "TRIANGLES_POS(JEU, DICT_TRI10): the dictionary values of the eight triangle keys."),
    QUORVA_METHOD(PARAMETRES_POS, "PARAMETRES_POS(JEU): the 23-entry parameter vector."),
    QUORVA_METHOD(CLE_SIMPLE, "CLE_SIMPLE(JEU): the position key (K1, K2)."),
    QUORVA_METHOD(CLE_UNIQUE, "CLE_UNIQUE(JEU): the key of the canonical image of the board."),
    QUORVA_METHOD(CLE_INVERSE, "CLE_INVERSE(CLE): canonical key of the colour-exchanged position."),
    QUORVA_METHOD(CLE_JOUES, "CLE_JOUES(CLE): discs of the key's position minus 4."),
    QUORVA_METHOD(CALCUL_POSITION, "CALCUL_POSITION(JEU, CLE): write the key's position into the board."),
    QUORVA_METHOD(CALCUL_BITBOARDS, "CALCUL_BITBOARDS(JEU): the colour masks (Black, White)."),
    QUORVA_METHOD(BITBOARDS_CLE, "BITBOARDS_CLE(CLE): the colour masks (Black, White) of the key's position."),
    QUORVA_METHOD(CLE_CONFIG, "CLE_CONFIG(CASES, JEU, SYM): base-3 key of a cell pattern under a symmetry."),
    QUORVA_METHOD(CLE_TRI10, "CLE_TRI10(JEU, SYM): key of the corner triangle under a symmetry."),
    QUORVA_METHOD(OCCUR_TRI10, "OCCUR_TRI10(JEU, DICT): sum of DICT.get(key, 0.0) over the eight triangle keys."),
    QUORVA_METHOD(CRC32, "CRC32(CRC, BUF, LEN): CRC-32 of the first LEN bytes of BUF, continuing from CRC."),
    {nullptr, nullptr, 0, nullptr},
};

// m_size -1 declares that the module keeps no per-module state block; its state lives in
// process-wide globals such as builtinPrint. The four trailing nulls leave out slots, traverse,
// clear and free.
PyModuleDef module_def = {
    PyModuleDef_HEAD_INIT,
    "quorvamod",
    "Othello board utilities on the 100-byte board: legal moves, game records, symmetries, features, "
    "position keys and a CRC-32.",
    -1,
    methods,
    nullptr,
    nullptr,
    nullptr,
    nullptr,
};

}  // namespace

PyMODINIT_FUNC PyInit_quorvamod() {
    // A false enter returns null before anything is fetched. Every later failure also returns
    // null, and succeeded is reached only once every step has worked.
    if (!init_guard.enter("quorvamod")) return nullptr;
    bindings::Owned print;
    {
        // builtins lives only in this block, so its reference is dropped as soon as print has been
        // fetched from it.
        const bindings::Owned builtins(PyImport_ImportModule("builtins"));
        if (!builtins) return nullptr;
        // print takes either a new reference or null; a null, with the interpreter's exception
        // set, is caught by the check below.
        print.reset(PyObject_GetAttrString(builtins.get(), "print"));
    }
    if (!print) return nullptr;
    // Until release, the reference to print belongs to `print`. A failed module creation therefore
    // leaves builtinPrint null and returns with the exception that PyModule_Create set.
    PyObject* module = PyModule_Create(&module_def);
    if (module == nullptr) return nullptr;
    // The global is set only after the module exists, so no module function can run while it is
    // still null. The reference is then kept for the rest of the process.
    binding::builtinPrint = print.release();
    init_guard.succeeded();
    return module;
}
