// The endgame searches and the endgame roots.
//
// Exact scores come from a plain negamax written here: square order, no table,
// only an alpha-beta window to keep it affordable at 14 empty squares.  The
// engine's searches run many positions and windows on one table, as the roots
// do, so every bound one call stores must hold for the calls after it: a wrong
// stored bound shows up as a wrong answer later in the same run.  The roots are
// checked move by move against the exact scores of their children (solved by
// the reference, or by solve_exact with the full window where the reference
// would be too slow), passes included, and against the published scores of
// the FFO endgame positions #1 to #23.
#include <algorithm>
#include <array>
#include <bit>
#include <cmath>
#include <cstdint>
#include <filesystem>
#include <fstream>
#include <random>
#include <string>
#include <utility>
#include <vector>

#include "engine/board/moves.hpp"
#include "engine/endgame/root.hpp"
#include "engine/endgame/selective_table.hpp"
#include "engine/endgame/solve.hpp"
#include "engine/evaluation/network.hpp"
#include "engine/midgame/root.hpp"
#include "engine/midgame/shallow_search.hpp"
#include "engine/search/control.hpp"
#include "engine/search/tables.hpp"
#include "tests/cpp/check.hpp"
#include "tests/cpp/engine_fixture.hpp"

using namespace brakka;
using engine_fixture::diagram;
using engine_fixture::empties_of;
using engine_fixture::EngineScope;

namespace {

// ------------------------------------------------------------ reference

int reference_window(Bitboards p, int alpha, int beta) {
    const uint64_t moves = legal_moves(p.player, p.opponent);
    if (moves == 0) {
        if (legal_moves(p.opponent, p.player) != 0) return -reference_window(pass_move(p), -beta, -alpha);
        return final_score(p.player, p.opponent);
    }
    int best = -65;
    for (uint64_t m = moves; m != 0; m &= m - 1) {
        const int s = -reference_window(play_move(p, std::countr_zero(m)), -beta, -std::max(alpha, best));
        best = std::max(best, s);
        if (best >= beta) break;
    }
    return best;
}

// Final disc difference for the side to move with perfect play.
int reference_score(Bitboards p) { return reference_window(p, -65, 65); }

// Exact score of each legal move (from the mover's view), by square.
std::vector<std::pair<int, int>> move_scores(Bitboards p, bool useReference) {
    std::vector<std::pair<int, int>> scores;
    for (uint64_t m = legal_moves(p.player, p.opponent); m != 0; m &= m - 1) {
        const int move = std::countr_zero(m);
        const Bitboards c = play_move(p, move);
        scores.emplace_back(move, useReference ? -reference_score(c) : -solve_exact(c, -64, 64, empties_of(c)));
    }
    return scores;
}

int exact_of(const std::vector<std::pair<int, int>>& scores, uint64_t move) {
    for (const auto& [m, s] : scores)
        if (static_cast<uint64_t>(m) == move) return s;
    return NO_SCORE_INT;
}

int best_of(const std::vector<std::pair<int, int>>& scores) {
    int best = NO_SCORE_INT;
    for (const auto& entry : scores) best = std::max(best, entry.second);
    return best;
}

// Positions where some move leaves the opponent without a move (the game not
// over): the roots must score those moves through the pass.
bool has_pass_child(Bitboards p) {
    for (uint64_t m = legal_moves(p.player, p.opponent); m != 0; m &= m - 1) {
        const Bitboards c = play_move(p, std::countr_zero(m));
        if (!engine_fixture::can_move(c) && !engine_fixture::game_over(c)) return true;
    }
    return false;
}

Bitboards position_with_pass_child(std::mt19937_64& rng, int empties) {
    for (;;) {
        const Bitboards p = engine_fixture::random_position(rng, empties);
        if (has_pass_child(p)) return p;
    }
}

template <class Search>
bool throws_abandon(Search search) {
    try {
        search();
    } catch (RESULTAT_ANALYSE code) {
        return code == RESULTAT_ABANDON;
    }
    return false;
}

}  // namespace

// ------------------------------------------------------------ searches

TEST_CASE("endgame: solve_exact, test_ge and test_gt agree with a plain negamax") {
    EngineScope engine;
    std::mt19937_64 rng(0xE6D);
    std::vector<std::pair<Bitboards, int>> positions;
    // (empty squares, positions): the reference's cost grows tenfold per square.
    for (const auto& [empties, count] : {std::pair{10, 90}, {11, 70}, {12, 50}, {13, 12}, {14, 3}}) {
        for (int i = 0; i < count; ++i) {
            const Bitboards p = engine_fixture::random_position(rng, empties);
            positions.emplace_back(p, reference_score(p));
        }
    }
    // Each position comes from its own game, so no two share a subtree: every
    // first search of a position below meets a table empty of its subtree.
    for (const auto& [p, v] : positions) {
        const int e = empties_of(p);
        CHECK_EQ(solve_exact(p, -64, 64, e), v);
        for (const int c : {v - 2, v, v + 2}) {
            CHECK_EQ(test_ge(p, c, e), v >= c);
            CHECK_EQ(test_gt(p, c, e), v > c);
        }
    }
    // Random even windows (scores are even, and so is every window the roots
    // use), three on each position, one after the other on the same table:
    // inside, the exact score; outside, a result on the side the score left
    // that is also a true bound of it.
    tables_clear();
    int fellLow = 0, fellHigh = 0;
    for (const auto& [p, v] : positions) {
        for (int w = 0; w < 3; ++w) {
            const int alpha = v - 2 * static_cast<int>(rng() % 9) + 6;
            const int beta = alpha + 2 + 2 * static_cast<int>(rng() % 3);
            const int r = solve_exact(p, alpha, beta, empties_of(p));
            if (v > alpha && v < beta) {
                CHECK_EQ(r, v);
            } else if (v <= alpha) {
                CHECK(r <= alpha && v <= r);
                ++fellLow;
            } else {
                CHECK(r >= beta && v >= r);
                ++fellHigh;
            }
        }
    }
    CHECK(fellLow > 100 && fellHigh > 100);
}

TEST_CASE("endgame: bounds beyond the range of scores are decided without a search") {
    EngineScope engine;
    std::mt19937_64 rng(0xB64);
    for (const int e : {12, 16, 20}) {
        const Bitboards p = engine_fixture::random_position(rng, e);
        take_nodes();
        CHECK(test_ge(p, -64, e) && test_gt(p, -66, e));
        CHECK(!test_gt(p, 64, e) && !test_ge(p, 66, e));
        CHECK(solve_exact(p, 64, 66, e) <= 64);
        CHECK(solve_exact(p, -66, -64, e) >= -64);
        CHECK_EQ(take_nodes(), uint64_t{0});
    }
    // Six moves into FFO #39: the side to move wipes the board with some moves and not
    // with others.  Proving the others no better than 64 once searched a full proof tree
    // of the opponent's test "at least -64", which every position passes: 20 times the
    // time here, hours at 26 empty squares.
    const Bitboards wipeout =
        diagram({"xxxxxxx.", "xxxoooo.", "xxxxxoo.", "xxxxoo..", "xxxxoo..", "xxooo...", "x.ox....", "xo.x...."});
    take_nodes();
    CHECK_EQ(solve_exact(wipeout, -66, 66, 20), 64);
    CHECK(take_nodes() < 20'000'000);
}

TEST_CASE("endgame: passes, finished games and stored exact scores") {
    EngineScope engine;
    // 16 against 16 that cannot reach each other: a draw with 32 empty squares.
    const Bitboards draw =
        diagram({"xxxxxxxx", "xxxxxxxx", "........", "........", "........", "........", "oooooooo", "oooooooo"});
    for (const Bitboards& p : {draw, pass_move(draw)}) {
        CHECK_EQ(solve_exact(p, -64, 64, 32), 0);
        CHECK_EQ(solve_exact(p, 10, 20, 32), 0);
        CHECK(test_ge(p, 0, 32) && !test_gt(p, 0, 32) && !test_ge(p, 2, 32) && test_gt(p, -2, 32));
    }
    // The side to move must pass: the opponent's score negated, with the same
    // number of empty squares.
    std::mt19937_64 rng(0xE6E);
    for (int found = 0; found < 6;) {
        for (const Bitboards& p : engine_fixture::random_game(rng)) {
            const int e = empties_of(p);
            if (engine_fixture::can_move(p) || engine_fixture::game_over(p) || e < 10 || e > 13) continue;
            const int v = reference_score(p);
            CHECK_EQ(solve_exact(p, -64, 64, e), v);
            CHECK_EQ(-solve_exact(pass_move(p), -64, 64, e), v);
            CHECK(test_ge(p, v, e) && !test_gt(p, v, e));
            ++found;
            break;
        }
    }
    // A stored exact score answers before the moves are generated: even a
    // finished game returns it.
    tables_clear();
    uint8_t noMoves[64] = {};
    store_int(draw.player, draw.opponent, 6, -64, 64, 0, noMoves);
    CHECK_EQ(solve_exact(draw, -64, 64, 32), 6);
    CHECK(test_ge(draw, 6, 32) && !test_gt(draw, 6, 32));
}

TEST_CASE("endgame: selective tests guess by a shallow search and store no outcome a guess reached") {
    EngineScope engine;
    std::mt19937_64 rng(0x5E1);
    int wrongGuesses = 0, keptOutcomes = 0;
    for (int i = 0; i < 12; ++i) {
        const int e = 15 + i % 3;
        const Bitboards p = engine_fixture::random_position(rng, e);
        tables_clear();
        const int exact = solve_exact(p, -64, 64, e);
        selectiveSearch = search_shallow;
        // A confidence no shallow value reaches: the selective tests search like exact ones,
        // answer alike, and keep their outcomes, which no guess reached.
        tables_clear();
        selectiveConfidence = 1000.0f;
        CHECK(test_ge(p, exact, e) && !test_ge(p, exact + 2, e));
        int value = NO_SCORE_INT;
        uint8_t moves[64];
        CHECK(probe_test_ge(p.player, p.opponent, exact, value, moves) > 0);
        CHECK(value != NO_SCORE_INT && value >= exact);
        // A confidence so low that the shallow search decides most tests below the root,
        // right or wrong, at bounds a few discs off the score, where guesses go wrong most.
        // The root's outcome is stored only when no guess reached it, and the exact tests
        // after them answer from their own search.
        selectiveConfidence = 0.05f;
        selectiveBelowEmpties = e;
        for (int j = 0; j < 3; ++j) {
            const int bound = exact - 2 + 2 * j;
            tables_clear();
            const bool guess = test_ge(p, bound, e);
            wrongGuesses += guess != (exact >= bound);
            value = NO_SCORE_INT;
            probe_test_ge(p.player, p.opponent, bound, value, moves);
            if (value != NO_SCORE_INT) {
                CHECK_EQ(value >= bound, exact >= bound);
                ++keptOutcomes;
            }
        }
        selectiveConfidence = 0.0f;
        selectiveBelowEmpties = 65;
        selectiveSearch = nullptr;
        for (int j = 0; j < 3; ++j) {
            const int bound = exact - 2 + 2 * j;
            CHECK_EQ(test_ge(p, bound, e), exact >= bound);
            CHECK_EQ(test_gt(p, bound, e), exact > bound);
        }
    }
    // Otherwise these positions would not show that a guess is only a guess, nor that a
    // guess-free subtree keeps its outcome.
    CHECK(wrongGuesses > 0);
    CHECK(keptOutcomes < 36);
}

TEST_CASE("endgame: the selective table keeps a pass's bounds and forgets them with the pass") {
    const Bitboards a{0x0000000810000000ULL, 0x0000001008000000ULL}, b = pass_move(a);
    const auto bounds = [](Bitboards p) {
        int low = 0, high = 0;
        selective_table_probe(p.player, p.opponent, low, high);
        return std::pair{low, high};
    };
    selective_table_new_pass();
    CHECK(bounds(a) == std::pair(-64, 64));
    selective_table_store(a.player, a.opponent, -10, 64);
    selective_table_store(a.player, a.opponent, -64, 6);
    CHECK(bounds(a) == std::pair(-10, 6));
    CHECK(bounds(b) == std::pair(-64, 64));
    // Guesses that contradict the stored ones replace them.
    selective_table_store(a.player, a.opponent, 8, 64);
    CHECK(bounds(a) == std::pair(8, 64));
    selective_table_new_pass();
    CHECK(bounds(a) == std::pair(-64, 64));
}

TEST_CASE("endgame: an abort ends the searches with RESULTAT_ANALYSE 2, storing nothing") {
    EngineScope engine;
    std::mt19937_64 rng(0xAB0);
    const Bitboards p = engine_fixture::random_position(rng, 14);
    abortFlag.store(1);
    CHECK(throws_abandon([&] { return solve_exact(p, -64, 64, 14); }));
    CHECK(throws_abandon([&] { return test_ge(p, 0, 14); }));
    CHECK(throws_abandon([&] { return test_gt(p, 0, 14); }));
    abortFlag.store(0);
    int alpha = -64, beta = 64;
    uint8_t list[64];
    CHECK_EQ(probe_int(p.player, p.opponent, alpha, beta, list), 0);
    CHECK(alpha == -64 && beta == 64);
}

// ------------------------------------------------------------ exact root

namespace {

// The records of an exact root: each scored move carries its exact score; the
// order is best first.
void check_exact_root(Bitboards p, bool complete, const std::vector<std::pair<int, int>>& exact) {
    const int e = empties_of(p);
    const int n = static_cast<int>(exact.size());
    RootSearch root = engine_fixture::root_of(p, complete);
    tables_clear();
    const int chosen = solve_exact_root(root);
    CHECK_EQ(chosen, root.order[0]);
    CHECK_EQ(root.moveCount, n);
    CHECK_EQ(static_cast<int>(root.moves[chosen].score), best_of(exact));
    int scored = 0;
    for (int i = 0; i < root.moveCount; ++i) {
        const RootMove& r = root.moves[root.order[i]];
        if (r.resultKind == RESULT_MIDGAME) continue;  // dropped by the presearch
        CHECK_EQ(r.resultKind, static_cast<int>(RESULT_EXACT));
        CHECK_EQ(r.depth, e);
        CHECK_EQ(static_cast<int>(r.variation[0]), static_cast<int>(r.move));
        if (r.score != NO_SCORE) {
            CHECK_EQ(static_cast<int>(r.score), exact_of(exact, r.move));
            ++scored;
        }
        if (i > 0) CHECK(root.moves[root.order[i - 1]].score >= r.score);
    }
    if (complete) CHECK_EQ(scored, n);
    if (!complete && e < 16) {
        // Without a presearch the moves go in square order, whatever the root runs them on,
        // and a move keeps a score exactly when it beat every move before it.
        auto bySquare = exact;
        std::sort(bySquare.begin(), bySquare.end());
        int best = NO_SCORE_INT, improving = 0;
        for (const auto& [move, score] : bySquare) {
            const bool improves = score > best;
            best = std::max(best, score);
            improving += improves;
            for (int j = 0; j < root.moveCount; ++j)
                if (root.moves[j].move == static_cast<uint64_t>(move)) CHECK_EQ(root.moves[j].score != NO_SCORE, improves);
        }
        CHECK_EQ(scored, improving);
    }
}

}  // namespace

TEST_CASE("endgame: exact root below 16 empty squares, with and without the complete flag") {
    EngineScope engine;
    std::mt19937_64 rng(0x5E7);
    for (int i = 0; i < 12; ++i) {
        const int empties = 2 + i;  // 2..13: solved on the request thread
        const Bitboards p = i % 3 == 2 ? position_with_pass_child(rng, empties)
                                       : engine_fixture::random_position(rng, empties);
        const auto exact = move_scores(p, true);
        check_exact_root(p, true, exact);
        check_exact_root(p, false, exact);
    }
}

TEST_CASE("endgame: exact root on random positions of 13 to 17 empty squares [threads]") {
    EngineScope engine(4, true);
    // Both ways of sharing a child's search: the shared tree, and split points, which real
    // roots use only from more empty squares than these; and the selective passes before the
    // exact one (presearched roots, from 16 empty squares), with their shallow search and
    // with guesses drawn at random, also taken by the helpers at split points.
    const int splitFrom = splitRootMinEmpties, selectiveFrom = selectiveRootMinEmpties;
    struct Sharing {
        int split, selective;
        bool random;
    };
    for (const Sharing sharing : {Sharing{splitFrom, 65, false}, Sharing{13, 65, false},
                                  Sharing{13, selectiveFrom, false}, Sharing{splitFrom, selectiveFrom, true},
                                  Sharing{13, selectiveFrom, true}}) {
        splitRootMinEmpties = sharing.split;
        selectiveRootMinEmpties = sharing.selective;
        selectiveRandomForTests = sharing.random;
        std::mt19937_64 rng(0x5E8);
        for (int empties = 13; empties <= 17; ++empties) {
            const Bitboards p = empties == 16 ? position_with_pass_child(rng, empties)
                                              : engine_fixture::random_position(rng, empties);
            tables_clear();
            const auto exact = move_scores(p, false);
            check_exact_root(p, true, exact);
            check_exact_root(p, false, exact);
        }
    }
    splitRootMinEmpties = splitFrom;
    selectiveRootMinEmpties = selectiveFrom;
    selectiveRandomForTests = false;
}

// ------------------------------------------------------------ known answers

namespace {

// FFO endgame test positions #1 to #23 (6 to 18 empty squares), read from the
// repository's test data (tests/data/README.md gives their source), in the text
// form of the field: 64 squares A1, B1, ... H8 ('X' black, 'O' white, '-' empty),
// the side to move, then every legal move with its exact score for the side to
// move.  A missing or short file fails every case that reads it.
const std::vector<std::string>& ffo_lines() {
    static const std::vector<std::string> lines = [] {
        const std::filesystem::path file =
            std::filesystem::path(__FILE__).parent_path().parent_path() / "data" / "ffo-endgame-1-59.obf";
        std::vector<std::string> out;
        std::ifstream in(file);
        for (std::string line; out.size() < 23 && std::getline(in, line);) out.push_back(line);
        if (out.size() < 23) {
            check::fail(__FILE__, __LINE__, "test data " + file.string() + ": missing or shorter than 23 lines");
            throw check::Abort{};
        }
        return out;
    }();
    return lines;
}

struct KnownPosition {
    int number;  // FFO number
    Bitboards position;
    std::vector<std::pair<int, int>> scores;  // (square, exact score) of every legal move
};

KnownPosition parse_known(int index) {
    const std::string line = ffo_lines()[index];
    KnownPosition known{index + 1, {0, 0}, {}};
    const char own = line[65];
    for (int s = 0; s < 64; ++s) {
        if (line[s] == '-') continue;
        (line[s] == own ? known.position.player : known.position.opponent) |= square_bit(s);
    }
    for (std::size_t at = line.find(';'); at + 2 < line.size(); at = line.find(';', at + 1)) {
        const int square = (line[at + 2] - 'A') + 8 * (line[at + 3] - '1');
        known.scores.emplace_back(square, std::stoi(line.substr(at + 5)));
    }
    return known;
}

std::vector<KnownPosition> known_positions(int minEmpties, int maxEmpties) {
    std::vector<KnownPosition> out;
    for (int i = 0; i < static_cast<int>(ffo_lines().size()); ++i) {
        KnownPosition known = parse_known(i);
        const int e = empties_of(known.position);
        if (e >= minEmpties && e <= maxEmpties) out.push_back(std::move(known));
    }
    return out;
}

// The complete exact root reports every published score; without the complete
// flag the best move keeps its exact score.
void check_known_roots(const std::vector<KnownPosition>& positions) {
    for (const KnownPosition& known : positions) {
        const Bitboards p = known.position;
        REQUIRE(static_cast<int>(known.scores.size()) == std::popcount(legal_moves(p.player, p.opponent)));
        check_exact_root(p, true, known.scores);
        check_exact_root(p, false, known.scores);
    }
}

}  // namespace

TEST_CASE("endgame: FFO positions #1 to #21, solve_exact and the exact root on the request thread") {
    EngineScope engine;
    const std::vector<KnownPosition> positions = known_positions(0, 15);
    REQUIRE(positions.size() == 14);
    for (const KnownPosition& known : positions) {
        const int e = empties_of(known.position);
        const int best = best_of(known.scores);
        CHECK_EQ(solve_exact(known.position, -64, 64, e), best);
        CHECK(test_ge(known.position, best, e) && !test_gt(known.position, best, e));
    }
    check_known_roots(positions);
}

TEST_CASE("endgame: FFO positions #13 to #23, the exact root with root tasks [threads]") {
    EngineScope engine(4, true);
    const std::vector<KnownPosition> positions = known_positions(16, 18);
    REQUIRE(positions.size() == 9);
    // Without selective passes, with them, and with every guess of theirs drawn at random:
    // what they guess orders the search, it never changes a score.
    const int selectiveFrom = selectiveRootMinEmpties;
    REQUIRE(selectiveFrom <= 16);
    for (const auto& [from, random] :
         {std::pair{65, false}, std::pair{selectiveFrom, false}, std::pair{selectiveFrom, true}}) {
        selectiveRootMinEmpties = from;
        selectiveRandomForTests = random;
        check_known_roots(positions);
    }
    selectiveRandomForTests = false;
    selectiveRootMinEmpties = selectiveFrom;
}

// ------------------------------------------------------------ win/draw/loss root

namespace {

// Runs the win/draw/loss root on p and checks its verdicts against the exact scores;
// returns the root's outcome (RESULT_WIN, RESULT_DRAW or RESULT_LOSS).
int check_wld_root(Bitboards p, const std::vector<std::pair<int, int>>& exact) {
    const int best = best_of(exact);
    RootSearch root = engine_fixture::root_of(p, false);
    tables_clear();
    const int chosen = solve_wld_root(root);
    const RootMove& c = root.moves[chosen];
    const int expectedKind = best > 0 ? RESULT_WIN : best == 0 ? RESULT_DRAW : RESULT_LOSS;
    CHECK_EQ(c.resultKind, expectedKind);
    // the first win found, or the draw, or the best loss with its score
    if (best > 0) CHECK(exact_of(exact, c.move) > 0);
    if (best <= 0) CHECK_EQ(exact_of(exact, c.move), best);
    if (best < 0) CHECK_EQ(static_cast<int>(c.score), best);

    // Every move up to the answer has its verdict: a loss until a draw is known, after
    // it only whether the move wins.
    bool drawSeen = false;
    for (int i = 0; i < root.moveCount; ++i) {
        const RootMove& r = root.moves[root.order[i]];
        const int v = exact_of(exact, r.move);
        switch (r.resultKind) {
            case RESULT_WIN: CHECK(v > 0); CHECK_EQ(i, root.moveCount - 1); break;
            case RESULT_DRAW: CHECK_EQ(v, 0); drawSeen = true; break;
            case RESULT_LOSS: CHECK(!drawSeen); CHECK(v < 0); break;
            case RESULT_NONE: CHECK(drawSeen && v <= 0); break;  // only tested for a win
            default: CHECK(!"unexpected result kind");
        }
    }
    if (best > 0) CHECK_EQ(root.moves[root.order[root.moveCount - 1]].resultKind, static_cast<int>(RESULT_WIN));
    return expectedKind;
}

}  // namespace

TEST_CASE("endgame: win/draw/loss root agrees with the sign of the exact scores [threads]") {
    EngineScope engine(4, true);
    std::mt19937_64 rng(0x3D1);
    int outcomes[3] = {};
    for (const int empties : {2, 3, 5, 8, 10, 12, 12, 13, 16, 17}) {
        Bitboards p;
        do {
            p = engine_fixture::random_position(rng, empties);
        } while (std::popcount(legal_moves(p.player, p.opponent)) < 2);
        ++outcomes[check_wld_root(p, move_scores(p, empties <= 13)) - 1];
    }
    CHECK(outcomes[0] > 0 && outcomes[2] > 0);
}

// From 16 empty squares the threads test the later moves at once, against the best loss
// or, once a draw is known, for a win: positions with a drawing move and three or more
// moves, so that draws come before losses, wins and other draws in the root's order.
TEST_CASE("endgame: win/draw/loss root with drawing moves, later moves tested by the threads [threads]") {
    EngineScope engine(4, true);
    std::mt19937_64 rng(0x5E7);
    int outcomes[3] = {};
    int found = 0;
    for (int tries = 0; found < 8 && tries < 400; ++tries) {
        const Bitboards p = engine_fixture::random_position(rng, 16 + tries % 2);
        const uint64_t moves = legal_moves(p.player, p.opponent);
        if (std::popcount(moves) < 3) continue;
        // Null-window tests find a drawing move more cheaply than solving every move.
        bool draws = false;
        for (uint64_t m = moves; m != 0 && !draws; m &= m - 1) {
            const Bitboards c = play_move(p, std::countr_zero(m));
            draws = test_ge(c, 0, empties_of(c)) && !test_gt(c, 0, empties_of(c));
        }
        if (!draws) continue;
        ++found;
        ++outcomes[check_wld_root(p, move_scores(p, false)) - 1];
    }
    CHECK_EQ(found, 8);
    CHECK(outcomes[1] > 0);
}

// ------------------------------------------------------------ roots without a choice

TEST_CASE("endgame: roots without a legal move or with a single one [threads]") {
    EngineScope engine(4, true);
    // x must pass (o can play C1): no record, index 0.
    const Bitboards stuck =
        diagram({"ox......", "xx......", "........", "........", "........", "........", "........", "........"});
    REQUIRE(!engine_fixture::can_move(stuck) && !engine_fixture::game_over(stuck));
    for (int (*solve)(RootSearch&) : {solve_exact_root, solve_wld_root}) {
        RootSearch root = engine_fixture::root_of(stuck, false);
        CHECK_EQ(solve(root), 0);
        CHECK_EQ(root.moveCount, 0);
    }

    // One legal move, 12 empty squares.
    std::mt19937_64 rng(0x0E1);
    Bitboards p;
    do {
        p = engine_fixture::random_position(rng, 12);
    } while (std::popcount(legal_moves(p.player, p.opponent)) != 1);
    const int only = std::countr_zero(legal_moves(p.player, p.opponent));
    const int v = -reference_score(play_move(p, only));
    RootSearch root = engine_fixture::root_of(p, false);
    CHECK_EQ(solve_exact_root(root), 0);
    CHECK_EQ(root.moveCount, 1);
    CHECK_EQ(root.moves[0].move, static_cast<uint64_t>(only));
    CHECK_EQ(static_cast<int>(root.moves[0].score), v);
    CHECK_EQ(root.moves[0].resultKind, static_cast<int>(RESULT_EXACT));
    root = engine_fixture::root_of(p, false);
    CHECK_EQ(solve_wld_root(root), 0);
    CHECK_EQ(root.moveCount, 1);
    CHECK_EQ(root.moves[0].move, static_cast<uint64_t>(only));
    const int kind = root.moves[0].resultKind;
    CHECK(kind == RESULT_MIDGAME || kind == (v > 0 ? RESULT_WIN : v == 0 ? RESULT_DRAW : RESULT_LOSS));
}

TEST_CASE("endgame: solve_last_ply") {
    struct Case {
        std::array<const char*, 8> rows;
        int move;  // square, or NO_MOVE
        int score;
    };
    const Case cases[] = {
        // x plays H8 and flips the diagonal G7..D4: 31 against 33
        {{"xxxxxxxx", "xxxxxxxx", "xxxxxxxx", "oooooooo", "oooooooo", "oooooooo", "ooooooox", "oooooox."}, 63, -2},
        // x cannot play H8 although o could (over row 8): no move, -64
        {{"oxxxxxxo", "xoxxxxxo", "xxoxxxxo", "xxxoxxxo", "xxxxoxxo", "xxxxxoxo", "xxxxxxoo", "oxxxxxx."}, NO_MOVE, -64},
        // nobody can play H8: x, with every disc, still records no move and -64
        {{"xxxxxxxx", "xxxxxxxx", "xxxxxxxx", "xxxxxxxx", "xxxxxxxx", "xxxxxxxx", "xxxxxxxx", "xxxxxxx."}, NO_MOVE, -64},
        // a full board
        {{"xxxxxxxx", "xxxxxxxx", "xxxxxxxx", "xxxxxxxx", "oooooooo", "oooooooo", "oooooooo", "oooooooo"}, NO_MOVE, -64},
    };
    for (const Case& c : cases) {
        const Bitboards p = diagram(c.rows);
        REQUIRE(empties_of(p) <= 1);
        RootSearch root = engine_fixture::root_of(p, false);
        CHECK_EQ(solve_last_ply(root), 0);
        CHECK_EQ(root.moveCount, 1);
        CHECK_EQ(root.order[0], 0);
        const RootMove& r = root.moves[0];
        CHECK_EQ(r.move, static_cast<uint64_t>(c.move));
        CHECK_EQ(static_cast<int>(r.score), c.score);
        CHECK_EQ(r.resultKind, static_cast<int>(RESULT_MIDGAME));
        CHECK_EQ(r.depth, 1);
        CHECK_EQ(static_cast<int>(r.variation[0]), c.move);
        CHECK_EQ(static_cast<int>(r.variation[1]), NO_MOVE);
    }
}

TEST_CASE("endgame: count_stable") {
    struct Case {
        Bitboards position;
        int player, opponent;
    };
    const Case cases[] = {
        {engine_fixture::START, 0, 0},
        // a corner alone
        {diagram({"x.......", "........", "........", "...xo...", "...ox...", "........", "........", "........"}), 1, 0},
        // a full first row: every disc of it, for its owner
        {diagram({"xxooxoxx", "........", "........", "...xo...", "...ox...", "........", "........", "........"}), 5, 3},
        // from the corner along the edge, up to the first disc of the other colour
        {diagram({"xxxo....", "........", "........", "........", "........", "........", "........", "o......."}), 3, 1},
        // no corner, however full the rest
        {diagram({".xxxxxx.", "oooooooo", "xxxxxxxx", "oooooooo", "xxxxxxxx", "oooooooo", "xxxxxxxx", ".oooooo."}), 0, 0},
        // a full board: everything
        {diagram({"xxxxxxxx", "oooooooo", "xxxxxxxx", "oooooooo", "xxxxxxxx", "oooooooo", "xxxxxxxx", "oooooooo"}), 32, 32},
        // two full rows held by their corners: the inner discs of row 2 also
        // lean on the full row 1 and on their stable neighbours
        {diagram({"xxxxxxxx", "xxxxxxxx", "........", "........", "........", "........", "........", "........"}), 16, 0},
    };
    for (const Case& c : cases) {
        const auto [ps, os] = count_stable(c.position.player, c.position.opponent);
        CHECK_EQ(ps, c.player);
        CHECK_EQ(os, c.opponent);
    }
}
