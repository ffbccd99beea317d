// The midgame searches and the midgame root.
//
// The node functions are checked against plain recursive references written
// here, on seeded random positions of random games (passes and finished games
// included): with the full window (-64, 64) and tables that hold nothing from
// another depth of the same positions, alpha-beta and principal-variation
// search must return exactly the negamax value over frontier leaves, and
// minimax exactly the value over one-ply leaves.  The frontier's blend
// 0.5 e + 0.5 v involves only halvings, so the references reproduce the
// engine's floats bit for bit.  The root is checked on its records: which
// iterations ran (the times-best counts and the depth fields), the scores of
// single iterations against the references, the drops, the order and the
// choice of F5 at the first ply.
#include <algorithm>
#include <bit>
#include <chrono>
#include <cmath>
#include <cstdint>
#include <cstdio>
#include <random>
#include <thread>
#include <utility>
#include <vector>

#include "engine/board/moves.hpp"
#include "engine/board/ordering.hpp"
#include "engine/evaluation/network.hpp"
#include "engine/midgame/cut_table.hpp"
#include "engine/midgame/root.hpp"
#include "engine/midgame/search.hpp"
#include "engine/search/control.hpp"
#include "engine/search/network_ordering.hpp"
#include "engine/search/pool.hpp"
#include "engine/search/tables.hpp"
#include "tests/cpp/check.hpp"
#include "tests/cpp/engine_fixture.hpp"


using namespace brakka;
using engine_fixture::diagram;
using engine_fixture::EngineScope;

namespace {

// ------------------------------------------------------------ references

// The moves a node searches: all of them, or with more than 24 the first 24
// of the mobility ordering.
std::vector<int> searched_moves(Bitboards p) {
    const uint64_t moves = legal_moves(p.player, p.opponent);
    std::vector<int> list;
    if (std::popcount(moves) <= MAX_SEARCHED_MOVES) {
        for (uint64_t m = moves; m != 0; m &= m - 1) list.push_back(std::countr_zero(m));
        return list;
    }
    uint8_t ordered[64];
    const int n = order_by_mobility(p, moves, ordered);
    list.assign(ordered, ordered + n);
    return list;
}

std::vector<int> all_moves(Bitboards p) {
    std::vector<int> list;
    for (uint64_t m = legal_moves(p.player, p.opponent); m != 0; m &= m - 1) list.push_back(std::countr_zero(m));
    return list;
}

float final_value(Bitboards p) { return static_cast<float>(final_score(p.player, p.opponent)); }

// One move's blended value for the side to move, whose own network value is `own`.
float move_value(Bitboards p, int move, float own) {
    const Bitboards c = play_move(p, move);
    if (engine_fixture::can_move(c)) return 0.5f * own + 0.5f * -network_eval(c.player, c.opponent);
    if (legal_moves(c.opponent, c.player) != 0) return 0.5f * own + 0.5f * network_eval(c.opponent, c.player);
    return -final_value(c);
}

// A node without a move: the opponent's value negated, or the final score.
template <class Value>
float without_move(Bitboards p, Value value) {
    if (legal_moves(p.opponent, p.player) != 0) return -value(pass_move(p));
    return final_value(p);
}

float reference_frontier(Bitboards p) {
    if (!engine_fixture::can_move(p)) return without_move(p, reference_frontier);
    const float own = network_eval(p.player, p.opponent);
    float best = NO_SCORE;
    for (int move : searched_moves(p)) best = std::max(best, move_value(p, move, own));
    return best;
}

// The value of the first move in order_by_mobility's order whose blended value reaches
// beta, for a position with a move and a move that reaches beta.
float first_cut_value(Bitboards p, float beta) {
    uint8_t ordered[64];
    const int n = order_by_mobility(p, legal_moves(p.player, p.opponent), ordered);
    const float own = network_eval(p.player, p.opponent);
    for (int i = 0; i < n; ++i) {
        const float value = move_value(p, ordered[i], own);
        if (value >= beta) return value;
    }
    return NO_SCORE;
}

float reference_negamax(Bitboards p, int depth) {
    if (depth <= 1) return reference_frontier(p);
    if (!engine_fixture::can_move(p)) return without_move(p, [depth](Bitboards q) { return reference_negamax(q, depth); });
    float best = NO_SCORE;
    for (int move : searched_moves(p)) best = std::max(best, -reference_negamax(play_move(p, move), depth - 1));
    return best;
}

float reference_one_ply(Bitboards p) {
    if (!engine_fixture::can_move(p)) return without_move(p, reference_one_ply);
    const float own = network_eval(p.player, p.opponent);
    float best = NO_SCORE;
    for (int move : all_moves(p)) best = std::max(best, move_value(p, move, own));
    return best;
}

float reference_minimax(Bitboards p, int depth) {
    if (!engine_fixture::can_move(p)) return without_move(p, [depth](Bitboards q) { return reference_minimax(q, depth); });
    float best = NO_SCORE;
    for (int move : all_moves(p)) {
        const Bitboards c = play_move(p, move);
        best = std::max(best, depth - 1 > 1 ? -reference_minimax(c, depth - 1) : -reference_one_ply(c));
    }
    return best;
}

// ------------------------------------------------------------ positions

// One position from each of `games` random games: every third game gives the
// first position of it where the side to move must pass (when it has one),
// the others a random position from the eighth move on.  Two positions from
// different games rarely meet within three plies of each other.
std::vector<Bitboards> search_positions(int games, uint64_t seed) {
    std::mt19937_64 rng(seed);
    std::vector<Bitboards> positions;
    for (int g = 0; g < games; ++g) {
        const std::vector<Bitboards> game = engine_fixture::random_game(rng);
        const auto pass = std::find_if(game.begin(), game.end(), [](Bitboards p) {
            return !engine_fixture::can_move(p) && !engine_fixture::game_over(p);
        });
        if (g % 3 == 0 && pass != game.end()) {
            positions.push_back(*pass);
            continue;
        }
        const std::size_t first = std::min<std::size_t>(8, game.size() - 1);
        positions.push_back(game[first + rng() % (game.size() - first)]);
    }
    return positions;
}

// 35 legal moves: the node searches take the first 24 of their ordering,
// minimax and the one-ply value all of them.
const Bitboards MANY_MOVES =
    diagram({"........", ".ooxo.o.", ".oxxxxo.", "....oxo.", ".ox...o.", "xxxo.xx.", "xo.ooxo.", "........"});

int passes_among(const std::vector<Bitboards>& positions) {
    int count = 0;
    for (const Bitboards& p : positions) count += !engine_fixture::can_move(p) && !engine_fixture::game_over(p);
    return count;
}

struct NodeSearch {
    const char* name;
    float (*search)(Bitboards, float, float, int);
    int depth;
};

constexpr NodeSearch NODE_SEARCHES[] = {
    {"alpha-beta", search_alphabeta, 2}, {"alpha-beta", search_alphabeta, 3},
    {"pvs", search_pvs, 2},              {"pvs", search_pvs, 3},
};

// Each search on every position over one cleared table: the positions come
// from different games and all roots search at the same depth, so no entry
// of one depth is met at another.
void check_against_references(const std::vector<Bitboards>& positions) {
    std::vector<float> expected[4];
    for (int d = 2; d <= 3; ++d)
        for (const Bitboards& p : positions) expected[d].push_back(reference_negamax(p, d));
    for (const NodeSearch& s : NODE_SEARCHES) {
        tables_clear();
        int mismatches = 0;
        for (std::size_t i = 0; i < positions.size(); ++i) {
            const float value = s.search(positions[i], -64.0f, 64.0f, s.depth);
            if (value != expected[s.depth][i] && ++mismatches <= 3)
                std::fprintf(stderr, "%s depth %d, position %zu: %g, expected %g\n", s.name, s.depth, i, value,
                             expected[s.depth][i]);
        }
        CHECK_EQ(mismatches, 0);
    }
    for (int d = 2; d <= 3; ++d) {
        tables_clear();
        int mismatches = 0;
        for (const Bitboards& p : positions) mismatches += search_minimax(p, d) != reference_minimax(p, d);
        CHECK_EQ(mismatches, 0);
    }
}

}  // namespace

// ------------------------------------------------------------ node functions

TEST_CASE("search: alpha-beta, pvs and minimax equal plain references") {
    EngineScope engine;
    std::vector<Bitboards> positions = search_positions(200, 0xA1FA);
    REQUIRE(passes_among(positions) >= 10);
    REQUIRE(std::popcount(legal_moves(MANY_MOVES.player, MANY_MOVES.opponent)) == 35);
    positions.push_back(MANY_MOVES);
    check_against_references(positions);
}

TEST_CASE("search: pooled frontier and one-ply values equal sequential ones [threads]") {
    EngineScope engine(4, true);
    std::vector<Bitboards> positions = search_positions(30, 0xB00C);
    positions.push_back(MANY_MOVES);
    check_against_references(positions);

    // evaluate_one_ply with the pool free (pooled) and held by another owner
    // (on this thread): the same values, no table involved.
    for (const Bitboards& p : positions) {
        const float pooled = evaluate_one_ply(p);
        REQUIRE(pool_try_acquire());
        const float sequential = evaluate_one_ply(p);
        pool_release();
        CHECK_EQ(pooled, sequential);
        CHECK_EQ(pooled, reference_one_ply(p));
    }

    // The frontier in random windows, pooled and with the pool held: a pooled
    // batch may stop early and count the moves it skipped as beta, so the two
    // agree on a result at or above beta only in that; below beta every move
    // was valued and the result is the exact maximum, whatever alpha is.  On its
    // own thread the frontier stops at the first move of order_by_mobility's order
    // that reaches beta and returns that move's value.
    std::mt19937_64 rng(7);
    std::vector<std::pair<float, float>> windows;
    for (std::size_t i = 0; i < positions.size(); ++i) {
        const float reference = reference_frontier(positions[i]);
        const float a = reference + static_cast<float>(static_cast<int>(rng() % 17) - 8);
        windows.emplace_back(a, a + 0.5f + static_cast<float>(rng() % 6));
    }
    for (int held = 0; held < 2; ++held) {
        tables_clear();
        if (held) REQUIRE(pool_try_acquire());
        for (std::size_t i = 0; i < positions.size(); ++i) {
            const auto [a, b] = windows[i];
            const float reference = reference_frontier(positions[i]);
            const float value = search_frontier(positions[i], a, b);
            if (reference < b) {
                CHECK_EQ(value, reference);
            } else if (held && engine_fixture::can_move(positions[i])) {
                CHECK_EQ(value, first_cut_value(positions[i], b));
            } else {
                CHECK(value >= b);
            }
        }
        if (held) pool_release();
    }
}

TEST_CASE("search: passes and finished games in every node function") {
    EngineScope engine;
    struct Case {
        Bitboards position;
        bool finished;
        float score;  // for the side to move, when finished
    };
    const Case cases[] = {
        // full board, 40 against 24
        {diagram({"xxxxxxxx", "xxxxxxxx", "xxxxxxxx", "xxxxxxxx", "xxxxxxxx", "oooooooo", "oooooooo", "oooooooo"}),
         true, 16.0f},
        // only the side to move has discs: the empty squares are its own
        {diagram({"........", "...xx...", "...xx...", "........", "........", "........", "........", "........"}),
         true, 64.0f},
        // the two sides cannot reach each other: 16 each, a draw whatever is empty
        {diagram({"xxxxxxxx", "xxxxxxxx", "........", "........", "........", "........", "oooooooo", "oooooooo"}),
         true, 0.0f},
        // 8 against 16 and stuck: the winner takes the 40 empty squares
        {diagram({"xxxxxxxx", "........", "........", "........", "........", "........", "oooooooo", "oooooooo"}),
         true, -48.0f},
        // the side to move must pass: o can play C1
        {diagram({"ox......", "........", "........", "........", "........", "........", "........", "........"}),
         false, 0.0f},
        // a pass late in a game: x has no move, o has two
        {diagram({"oooooooo", "oooooooo", "oooooooo", "ooooooox", "oooooo..", "oooooo.x", "oooooooo", "oooooooo"}),
         false, 0.0f},
    };
    for (const Case& c : cases) {
        const Bitboards p = c.position;
        REQUIRE(!engine_fixture::can_move(p));
        REQUIRE(engine_fixture::game_over(p) == c.finished);
        const Bitboards swapped = pass_move(p);
        for (const auto& [a, b] : {std::pair{-64.0f, 64.0f}, std::pair{10.0f, 10.5f}, std::pair{-30.0f, -20.0f}}) {
            tables_clear();
            const float values[] = {search_pvs(p, a, b, 3), search_alphabeta(p, a, b, 3), search_minimax(p, 3),
                                    search_frontier(p, a, b), evaluate_one_ply(p)};
            // The pass position itself is never stored: only its swapped image is.
            float probeAlpha = a, probeBeta = b;
            uint8_t list[64];
            CHECK_EQ(probe_float(p.player, p.opponent, probeAlpha, probeBeta, 0, list), 0);
            CHECK(probeAlpha == a && probeBeta == b);
            tables_clear();
            const float swappedValues[] = {-search_pvs(swapped, -b, -a, 3), -search_alphabeta(swapped, -b, -a, 3),
                                           -search_minimax(swapped, 3), -search_frontier(swapped, -b, -a),
                                           -evaluate_one_ply(swapped)};
            for (int f = 0; f < 5; ++f) {
                if (c.finished) {
                    CHECK_EQ(values[f], c.score);
                } else {
                    CHECK_EQ(values[f], swappedValues[f]);
                }
            }
        }
    }
}

TEST_CASE("search: a stored exact value of sufficient depth answers at once") {
    EngineScope engine;
    std::mt19937_64 rng(11);
    const Bitboards p = engine_fixture::random_position(rng, 40);
    // A finished game would score its discs if its moves were generated: the
    // stored value answers first.
    const Bitboards finished =
        diagram({"xxxxxxxx", "xxxxxxxx", "........", "........", "........", "........", "oooooooo", "oooooooo"});
    uint8_t noMoves[64] = {};
    for (const Bitboards& q : {p, finished}) {
        tables_clear();
        store_float(q.player, q.opponent, 12.25f, -64.0f, 64.0f, 5, 0, noMoves);
        CHECK_EQ(search_pvs(q, -64.0f, 64.0f, 5), 12.25f);
        CHECK_EQ(search_pvs(q, 20.0f, 30.0f, 4), 12.25f);
        CHECK_EQ(search_alphabeta(q, -64.0f, 64.0f, 5), 12.25f);
        CHECK_EQ(search_alphabeta(q, -5.0f, 0.0f, 2), 12.25f);
        CHECK_EQ(search_minimax(q, 5), 12.25f);
        CHECK_EQ(search_frontier(q, -64.0f, 64.0f), 12.25f);
    }
    // Too shallow an entry only lends its (empty) move list.
    tables_clear();
    store_float(p.player, p.opponent, 12.25f, -64.0f, 64.0f, 2, 0, noMoves);
    CHECK_EQ(search_alphabeta(p, -64.0f, 64.0f, 3), reference_negamax(p, 3));
}

TEST_CASE("search: an abort ends the node searches with RESULTAT_ANALYSE 2") {
    EngineScope engine;
    std::mt19937_64 rng(12);
    const Bitboards p = engine_fixture::random_position(rng, 30);
    const auto throws_abandon = [](auto search) {
        try {
            search();
        } catch (RESULTAT_ANALYSE code) {
            return code == RESULTAT_ABANDON;
        }
        return false;
    };
    abortFlag.store(1);
    CHECK(throws_abandon([&] { return search_pvs(p, -64.0f, 64.0f, 4); }));
    CHECK(throws_abandon([&] { return search_alphabeta(p, -64.0f, 64.0f, 4); }));
    CHECK(throws_abandon([&] { return search_minimax(p, 3); }));
    float a = -64.0f, b = 64.0f;
    uint8_t list[64];
    CHECK_EQ(probe_float(p.player, p.opponent, a, b, 0, list), 0);  // nothing stored
    CHECK(a == -64.0f && b == 64.0f);
    // The one-ply functions do not look at the flag.
    CHECK_EQ(evaluate_one_ply(p), reference_one_ply(p));
    CHECK_EQ(search_frontier(p, -64.0f, 64.0f), reference_frontier(p));
    abortFlag.store(0);
}

TEST_CASE("search: network evaluations outside counted nodes run the caller's poll") {
    // A frontier node, a one-ply value or a network ordering enters no counted node, yet
    // evaluates every child: work made of them alone must reach the caller's poll too, or a
    // signal would wait for the next counted node.
    EngineScope engine;
    std::mt19937_64 rng(0x57A9);
    std::vector<Bitboards> positions;
    while (positions.size() < POLL_EVALUATIONS) {
        const Bitboards p = engine_fixture::random_position(rng, 40);
        if (std::popcount(legal_moves(p.player, p.opponent)) >= 2) positions.push_back(p);
    }
    struct Case {
        const char* name;
        void (*work)(Bitboards);
    };
    const Case cases[] = {
        {"search_frontier", [](Bitboards p) { search_frontier(p, -64.0f, 64.0f); }},
        {"evaluate_one_ply", [](Bitboards p) { evaluate_one_ply(p); }},
        {"order_by_network",
         [](Bitboards p) {
             uint8_t list[64];
             order_by_network(p, legal_moves(p.player, p.opponent), list);
         }},
    };
    analysingThread = true;
    for (const Case& c : cases) {
        tables_clear();
        int polls = 0;
        stopRules = StopRules{};
        stopRules.context = &polls;
        stopRules.poll = [](void* context) {
            ++*static_cast<int*>(context);
            return true;
        };
        stopCause.store(static_cast<int>(StopCause::None));
        // The poll runs at most every POLL_INTERVAL_NS on a thread.
        std::this_thread::sleep_for(std::chrono::nanoseconds(POLL_INTERVAL_NS));
        // Each call evaluates at least two positions, so POLL_EVALUATIONS calls are enough.
        for (std::size_t i = 0; i < POLL_EVALUATIONS && polls == 0; ++i) c.work(positions[i]);
        if (polls != 1 || stopCause.load() != static_cast<int>(StopCause::Poll))
            check::fail(__FILE__, __LINE__, c.name);
        abortFlag.store(0);
    }
    analysingThread = false;
    stopRules = StopRules{};
    stopCause.store(static_cast<int>(StopCause::None));
}

TEST_CASE("search: order_by_one_ply sorts by one-ply values, equal values in square order") {
    EngineScope engine;
    std::mt19937_64 rng(13);
    constexpr uint64_t CORNERS = 0x8100000000000081ULL;
    int ties = 0, positions = 0;
    for (int g = 0; g < 400; ++g) {
        for (const Bitboards& p : engine_fixture::random_game(rng)) {
            const uint64_t moves = legal_moves(p.player, p.opponent);
            // Every position of a few games; the last few moves, where exact
            // results make equal values common, of all.
            if (g >= 4 && engine_fixture::empties_of(p) > 4) continue;
            // The midgame's values alone, and the endgame's less 3 discs per reply
            // (a corner counted twice).
            for (const float replyWeight : {0.0f, 3.0f}) {
                std::vector<std::pair<float, int>> expected;
                for (uint64_t m = moves; m != 0; m &= m - 1) {
                    const int move = std::countr_zero(m);
                    const Bitboards c = play_move(p, move);
                    const uint64_t replies = legal_moves(c.player, c.opponent);
                    const int counted = std::popcount(replies) + std::popcount(replies & CORNERS);
                    expected.emplace_back(-reference_one_ply(c) - replyWeight * static_cast<float>(counted), move);
                }
                std::stable_sort(expected.begin(), expected.end(),
                                 [](const auto& x, const auto& y) { return x.first > y.first; });
                for (std::size_t i = 1; i < expected.size(); ++i) ties += expected[i].first == expected[i - 1].first;
                uint8_t out[64];
                const int n = order_by_one_ply(p, moves, out, replyWeight);
                const int listed = std::min(static_cast<int>(expected.size()), MAX_SEARCHED_MOVES);
                CHECK_EQ(n, listed);
                for (std::size_t i = 0; i < expected.size(); ++i) CHECK_EQ(out[i], expected[i].second);
                ++positions;
            }
        }
    }
    CHECK(ties > 20);
    CHECK(positions > 1000);
}

// ------------------------------------------------------------ root

namespace {

int variation_moves(const RootMove& r) {
    int k = 0;
    while (k < 16 && r.variation[k] != NO_MOVE) ++k;
    return k;
}

// Counts the root iterations that run to their end, through the hook an analysis
// reports them by.
class IterationCounter {
public:
    IterationCounter() {
        stopRules.iterationDone = [](void* context) {
            ++*static_cast<int*>(context);
            return false;
        };
        stopRules.context = &count;
        analysingThread = true;
    }
    ~IterationCounter() {
        analysingThread = false;
        stopRules = StopRules{};
    }
    IterationCounter(const IterationCounter&) = delete;
    IterationCounter& operator=(const IterationCounter&) = delete;

    int count = 0;
};

}  // namespace

TEST_CASE("root: minimax and aspiration iterations score each move by the references") {
    EngineScope engine;
    std::mt19937_64 rng(21);
    int checked = 0, inside = 0;
    for (int sample = 0; sample < 12; ++sample) {
        const Bitboards p = engine_fixture::random_position(rng, 20 + 3 * sample);
        tables_clear();
        RootSearch root = engine_fixture::root_of(p, false);
        const int n = build_root_moves(root);
        // A child with more than 24 moves would keep the minimax iteration's
        // list, not the mobility ordering's first 24, for the next iteration.
        bool fits = true;
        for (int j = 0; j < n; ++j) {
            const Bitboards c = play_move(p, static_cast<int>(root.moves[j].move));
            fits = fits && std::popcount(legal_moves(c.player, c.opponent)) <= MAX_SEARCHED_MOVES;
        }
        if (!fits) continue;

        search_root_iteration(root, 2, n, MODE_MINIMAX, 64.0f, true);
        for (int j = 0; j < n; ++j) {
            const RootMove& r = root.moves[j];
            const Bitboards c = play_move(p, static_cast<int>(r.move));
            CHECK_EQ(r.score, -reference_minimax(c, 1));
            CHECK_EQ(r.depth, 2);
            CHECK_EQ(r.resultKind, static_cast<int>(RESULT_MIDGAME));
            CHECK_EQ(static_cast<int>(r.variation[0]), static_cast<int>(r.move));
        }
        for (int i = 1; i < n; ++i)
            CHECK(root.moves[root.order[i - 1]].score >= root.moves[root.order[i]].score);

        float previous[MAX_ROOT_MOVES];
        for (int j = 0; j < n; ++j) previous[j] = root.moves[j].score;
        search_root_iteration(root, 4, n, MODE_ASPIRATION, 64.0f, true);
        for (int j = 0; j < n; ++j) {
            const RootMove& r = root.moves[j];
            const float expected = -reference_negamax(play_move(p, static_cast<int>(r.move)), 3);
            // 64 discs either side of the last score, clamped to -64..64
            const float low = std::max(previous[j] - 64.0f, -64.0f), high = std::min(previous[j] + 64.0f, 64.0f);
            if (r.score > low && r.score < high) {
                CHECK_EQ(r.score, expected);
                ++inside;
            } else if (r.score <= low) {
                CHECK(expected <= r.score);
            } else {
                CHECK(expected >= r.score);
            }
            ++checked;
        }
    }
    CHECK(checked > 60);
    CHECK(inside > checked / 2);
}

TEST_CASE("root: the schedule of iterations by requested depth [threads]") {
    EngineScope engine(4, true);
    std::mt19937_64 rng(22);
    Bitboards p;
    do {
        p = engine_fixture::random_position(rng, 9);
    } while (std::popcount(legal_moves(p.player, p.opponent)) < 4);
    // Depth -> iterations run and the depth of the last one, with every move
    // searched by every iteration (complete flag: nothing dropped or rejected).
    struct Case {
        int requested, iterations, last;
    };
    const Case cases[] = {{2, 2, 4},  {3, 2, 4},  {4, 2, 4},   {5, 3, 5},   {6, 3, 6},   {7, 4, 7},  {8, 4, 8},
                          {9, 5, 9},  {10, 5, 10}, {11, 6, 11}, {12, 6, 12}, {13, 7, 13}, {16, 7, 16}};
    for (const Case& c : cases) {
        RootSearch root = engine_fixture::root_of(p, true);
        const IterationCounter iterations;
        const int chosen = search_midgame_root(root, c.requested);
        const int n = root.moveCount;
        REQUIRE(n == std::popcount(legal_moves(p.player, p.opponent)));
        CHECK_EQ(chosen, root.order[0]);
        CHECK_EQ(iterations.count, c.iterations);
        for (int j = 0; j < n; ++j) {
            CHECK_EQ(root.moves[j].depth, c.last);
            CHECK_EQ(root.moves[j].resultKind, static_cast<int>(RESULT_MIDGAME));
        }
    }
}

TEST_CASE("root: the complete flag turns drops and rejections off [threads]") {
    EngineScope engine(4, true);
    std::mt19937_64 rng(23);
    // A position with many moves whose final iteration drops or rejects some.
    for (int attempt = 0; attempt < 20; ++attempt) {
        const Bitboards p = engine_fixture::random_position(rng, 16);
        const int moves = std::popcount(legal_moves(p.player, p.opponent));
        if (moves < 8) continue;
        RootSearch root = engine_fixture::root_of(p, false);
        tables_clear();
        search_midgame_root(root, 7);
        int thinned = 0;
        for (int i = 0; i < root.moveCount; ++i) {
            const RootMove& r = root.moves[root.order[i]];
            if (r.score == NO_SCORE) {
                // rejected by the final test
                CHECK(i > 0);
                CHECK_EQ(r.resultKind, static_cast<int>(RESULT_NONE));
                CHECK_EQ(r.depth, 7);
                CHECK(variation_moves(r) <= 2);
                ++thinned;
            } else if (r.depth == 6) {
                // dropped after depth 6: more than 12 discs behind, at least 6 kept
                CHECK(i >= 6);
                ++thinned;
            } else {
                CHECK_EQ(r.depth, 7);
                CHECK_EQ(r.resultKind, static_cast<int>(RESULT_MIDGAME));
            }
        }
        CHECK_EQ(root.moveCount, moves);
        if (thinned == 0) continue;

        root = engine_fixture::root_of(p, true);
        tables_clear();
        search_midgame_root(root, 7);
        for (int i = 0; i < root.moveCount; ++i) {
            const RootMove& r = root.moves[root.order[i]];
            CHECK_EQ(r.depth, 7);
            CHECK_EQ(r.resultKind, static_cast<int>(RESULT_MIDGAME));
            CHECK(r.score != NO_SCORE);
            if (i > 0) CHECK(root.moves[root.order[i - 1]].score >= r.score);
        }
        return;
    }
    CHECK(!"no position with a dropped or rejected move");
}

TEST_CASE("root: a position without a move has no record") {
    EngineScope engine;
    const Bitboards p =
        diagram({"ox......", "........", "........", "........", "........", "........", "........", "........"});
    RootSearch root = engine_fixture::root_of(p, false);
    CHECK(search_midgame_root(root, 6) >= MAX_ROOT_MOVES);
    CHECK_EQ(root.moveCount, 0);
}

TEST_CASE("root: a position with more than 32 legal moves has a record for each, up to the root's limit") {
    EngineScope engine;
    // 34 legal moves, one on every empty square (found by a hill climb over random boards;
    // the Python tests' WIDE position).
    const Bitboards p = diagram({".x.....x", ".ooxoo..", ".ox.xxo.", ".....oo.", ".oxox.o.", ".oxxxx..", ".oo.oxo.",
                                 "......x."});
    const std::vector<int> legal = all_moves(p);
    REQUIRE(legal.size() == 34);
    // The analyses list every move; the public entry points, whose callers hold 32 results,
    // the first 32 in square order.
    for (const int limit : {MAX_ROOT_MOVES, 32}) {
        RootSearch root = engine_fixture::root_of(p, true);
        root.moveLimit = limit;
        tables_clear();
        search_midgame_root(root, 4);
        REQUIRE(root.moveCount == std::min(limit, 34));
        std::vector<int> listed;
        for (int i = 0; i < root.moveCount; ++i) {
            const RootMove& r = root.moves[root.order[i]];
            listed.push_back(static_cast<int>(r.move));
            CHECK(r.depth == 4 && r.resultKind == static_cast<int>(RESULT_MIDGAME) && r.score != NO_SCORE);
        }
        std::sort(listed.begin(), listed.end());
        CHECK(listed == std::vector<int>(legal.begin(), legal.begin() + root.moveCount));
    }
}

TEST_CASE("root: drops keep the minimum and the moves exactly X behind") {
    struct Case {
        std::vector<float> scores;  // in the root's order, best first
        float margin;
        int keep, expected;
        bool complete;
    };
    const Case cases[] = {
        {{20, 19, 18, 17, 9, 8, 8, 7.99f, 0, -5}, 12, 6, 7, false},   // 8 = 20 - 12 stays
        {{20, 0, 0, 0, 0, 0, 0, 0, 0, 0}, 12, 6, 6, false},            // at most 4 of 10 go
        {{20, 0, 0}, 12, 6, 3, false},                                   // fewer than the minimum: all stay
        {{5, -3, 10, -20}, 6, 1, 3, false},                              // from the tail, stops at the first kept
        {{20, 0, 0, 0, 0, 0, 0, 0, 0, 0}, 12, 6, 10, true},             // complete: nothing dropped
        {{3, -3, -3.5f, -4}, 6, 3, 3, false},
    };
    for (const Case& c : cases) {
        const int n = static_cast<int>(c.scores.size());
        RootSearch root;
        for (int i = 0; i < n; ++i) {
            root.moves[i].score = c.scores[i];
            root.order[i] = i;
        }
        root.complete = c.complete;
        CHECK_EQ(drop_inferior_moves(root, n, c.margin, c.keep), c.expected);
    }
}

TEST_CASE("root: sorting puts higher scores first, equal scores by time spent") {
    struct Record {
        float score, time;
    };
    struct Case {
        std::vector<Record> records;  // in the root's current order
        std::vector<int> expected;    // the resulting order
    };
    const Case cases[] = {
        {{{1, 0.1f}, {3, 0.1f}, {2, 0.1f}}, {1, 2, 0}},
        {{{2, 0.1f}, {2, 0.3f}, {2, 0.2f}}, {1, 2, 0}},
        {{{2, 0.2f}, {5, 0.0f}, {2, 0.2f}, {2, 0.2f}}, {1, 0, 2, 3}},  // full ties keep their order
        {{{NO_SCORE, 9.0f}, {-64, 0.0f}, {0, 0.5f}}, {2, 1, 0}},
    };
    for (const Case& c : cases) {
        const int n = static_cast<int>(c.records.size());
        RootSearch root;
        for (int i = 0; i < n; ++i) {
            root.moves[i].score = c.records[i].score;
            root.moves[i].time = c.records[i].time;
            root.order[i] = i;
        }
        sort_root_moves(root, n);
        for (int i = 0; i < n; ++i) CHECK_EQ(root.order[i], c.expected[i]);
    }
}

TEST_CASE("root: combination of the K task values") {
    struct Case {
        std::vector<float> values;
        float alpha, beta, expected;
    };
    const Case cases[] = {
        {{1, 2, 3, 4}, 0, 10, 2.5f},    // all inside: the mean
        {{1, 12, 3, 4}, 0, 10, 12},     // all above alpha, one at or above beta: the maximum
        {{1, 10, 3, 4}, 0, 10, 10},
        {{1, 12, 0, 4}, 0, 10, 0},      // one at or below alpha: the minimum, even with one above beta
        {{-3, 2}, 0, 10, -3},
        {{5, 5}, 0, 10, 5},
        {{7}, 0, 10, 7},                // fewer delivered values
        // Eight equal values: their float mean would be one unit in the last place off.
        {std::vector<float>(8, -5.305426597595215f), -64, 64, -5.305426597595215f},
    };
    for (const Case& c : cases)
        CHECK_EQ(combine_task_values(c.values.data(), static_cast<int>(c.values.size()), c.alpha, c.beta), c.expected);
}

// ------------------------------------------------------------ selective cuts

TEST_CASE("search: selective cuts hold with the confidence asked, and only when asked") {
    // t from the two-sided normal coverage: 68.27% is one deviation, 95.45% two, 99% 2.576.
    CHECK(std::abs(cut_width_of_confidence(68.27) - 1.0f) < 0.001f);
    CHECK(std::abs(cut_width_of_confidence(95.45) - 2.0f) < 0.001f);
    CHECK(std::abs(cut_width_of_confidence(99.0) - 2.576f) < 0.001f);

    EngineScope engine;
    std::vector<Bitboards> positions = search_positions(60, 0x5E1E);
    std::erase_if(positions, [](Bitboards p) { return !engine_fixture::can_move(p); });
    {
        // Cuts so wide that no bound lies within the scores: the full-width values.
        const SelectiveScope selective(99.9);
        midgameCutWidth.store(1000.0f);
        tables_clear();
        int mismatches = 0;
        for (const Bitboards& p : positions) mismatches += search_alphabeta(p, -64.0f, 64.0f, 4) != reference_negamax(p, 4);
        CHECK_EQ(mismatches, 0);
    }
    CHECK_EQ(midgameCutWidth.load(), 0.0f);
    {
        // Cuts of no width at depth 4, whose shallow search cuts nothing: a window above its value
        // plus the bias fails low at once with alpha, one below it fails high with beta.
        const SelectiveScope selective(99.9);
        midgameCutWidth.store(1e-6f);
        const int shallow = cut_table::SHALLOW_DEPTH[4];
        REQUIRE(shallow >= 2 && shallow < cut_table::MIN_CUT_DEPTH);
        int wrong = 0;
        for (const Bitboards& p : positions) {
            const int empties = std::popcount(~(p.player | p.opponent));
            const float centre = reference_negamax(p, shallow) + cut_table::BIAS[empties][4];
            tables_clear();
            wrong += search_alphabeta(p, centre + 0.5f, centre + 1.0f, 4) != centre + 0.5f;
            tables_clear();
            wrong += search_alphabeta(p, centre - 1.0f, centre - 0.5f, 4) != centre - 0.5f;
        }
        CHECK_EQ(wrong, 0);
    }
    CHECK_EQ(midgameCutWidth.load(), 0.0f);
    {
        // Cuts too wide to cut, over tables that full-width searches of the children filled: the
        // stored children now end nodes before any search (transposition cuts), and each window
        // must still fail on the side of the full-width value, with a bound no further than it.
        int wrong = 0;
        for (const Bitboards& p : std::vector<Bitboards>(positions.begin(), positions.begin() + 16)) {
            for (const auto search : {search_alphabeta, search_pvs}) {
                tables_clear();
                float value = -64.0f;
                for (uint64_t m = legal_moves(p.player, p.opponent); m != 0; m &= m - 1)
                    value = std::max(value, -search(play_move(p, std::countr_zero(m)), -64.0f, 64.0f, 5));
                const SelectiveScope selective(99.9);
                midgameCutWidth.store(1000.0f);
                const float above = search(p, value - 1.0f, value - 0.5f, 6);
                const float below = search(p, value + 0.5f, value + 1.0f, 6);
                wrong += !(above >= value - 0.5f && above <= value) + !(below <= value + 0.5f && below >= value);
            }
        }
        CHECK_EQ(wrong, 0);
    }
    CHECK_EQ(midgameCutWidth.load(), 0.0f);
}
