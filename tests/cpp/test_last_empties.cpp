// The last-empties solvers against two slow references written here:
//  * a plain negamax with its own flip walk (no tables, no ordering, squares in
//    increasing order, passes and early game ends, empty squares to the winner), which
//    gives the exact score every solver and test is checked against;
//  * a list-order alpha-beta built only from `next_list_move` and a clear/restore of
//    the list's live bits, which gives the fail-soft value `solve_small` must return
//    for any window, bounds included.
// Positions come from seeded random games: ordinary ones, ones whose side to move
// must pass, and finished games with empty squares left or none.
#include <algorithm>
#include <bit>
#include <cstdint>
#include <random>
#include <string_view>
#include <vector>

#include "engine/board/moves.hpp"
#include "engine/endgame/last_empties.hpp"
#include "tests/cpp/check.hpp"

using namespace brakka;

namespace {

// ----------------------------------------------------------------- plain reference

uint64_t ref_flips(int square, uint64_t player, uint64_t opponent) {
    if (((player | opponent) >> square) & 1) return 0;
    uint64_t flips = 0;
    for (int dr = -1; dr <= 1; ++dr) {
        for (int dc = -1; dc <= 1; ++dc) {
            if (!dr && !dc) continue;
            uint64_t run = 0;
            int r = square / 8 + dr, c = square % 8 + dc;
            for (; r >= 0 && r < 8 && c >= 0 && c < 8 && ((opponent >> (8 * r + c)) & 1); r += dr, c += dc) {
                run |= uint64_t{1} << (8 * r + c);
            }
            if (r >= 0 && r < 8 && c >= 0 && c < 8 && ((player >> (8 * r + c)) & 1)) flips |= run;
        }
    }
    return flips;
}

bool ref_can_move(uint64_t player, uint64_t opponent) {
    for (uint64_t empties = ~(player | opponent); empties; empties &= empties - 1) {
        if (ref_flips(std::countr_zero(empties), player, opponent)) return true;
    }
    return false;
}

int ref_final(uint64_t player, uint64_t opponent) {
    const int p = std::popcount(player), o = std::popcount(opponent), e = 64 - p - o;
    return p > o ? p + e - o : p < o ? p - o - e : 0;
}

// Fail-hard alpha-beta; exact for any window containing every score.
int ref_negamax(uint64_t player, uint64_t opponent, int alpha, int beta) {
    bool moved = false;
    for (uint64_t empties = ~(player | opponent); empties; empties &= empties - 1) {
        const int s = std::countr_zero(empties);
        const uint64_t f = ref_flips(s, player, opponent);
        if (!f) continue;
        moved = true;
        const int v = -ref_negamax(opponent ^ f, player | f | (uint64_t{1} << s), -beta, -alpha);
        if (v > alpha) alpha = v;
        if (alpha >= beta) return alpha;
    }
    if (moved) return alpha;
    if (ref_can_move(opponent, player)) return -ref_negamax(opponent, player, -beta, -alpha);
    const int v = ref_final(player, opponent);
    return v < alpha ? alpha : v > beta ? beta : v;
}

int ref_score(Bitboards position) { return ref_negamax(position.player, position.opponent, -65, 65); }

// ----------------------------------------------------------------- list-order alpha-beta

int list_order_solve(Bitboards position, int alpha, int beta, EmptiesList& list) {
    int cursor = 0;
    Bitboards child = next_list_move(position, list, cursor);
    if (cursor == NO_MOVE) {
        if (ref_can_move(position.opponent, position.player)) {
            return -list_order_solve(pass_move(position), -beta, -alpha, list);
        }
        return ref_final(position.player, position.opponent);
    }
    const int e = std::popcount(list.live) - 1;
    int best = -4096;
    while (cursor != NO_MOVE) {
        list.live &= ~(uint64_t{1} << cursor);
        const int s = e <= 1 ? -solve_last(child) : -list_order_solve(child, -beta, -alpha, list);
        list.live |= uint64_t{1} << cursor;
        alpha = std::max(alpha, s);
        if (s > best) {
            best = s;
            if (s >= beta) return best;
        }
        ++cursor;
        child = next_list_move(position, list, cursor);
    }
    return best;
}

// ----------------------------------------------------------------- positions

struct Sample {
    Bitboards position;
    int empties;
    int score;  // exact, from the plain reference
};

constexpr int MAX_EMPTIES = 12;

// Black (E4, D5) to move against White (D4, E5).
constexpr Bitboards START{(uint64_t{1} << 28) | (uint64_t{1} << 35), (uint64_t{1} << 27) | (uint64_t{1} << 36)};

// A position with n empty squares whose side to move has a move, by random play.
Bitboards random_position(int n, std::mt19937_64& rng) {
    for (;;) {
        Bitboards position = START;
        for (;;) {
            uint64_t moves = legal_moves(position.player, position.opponent);
            if (64 - std::popcount(position.player | position.opponent) == n) {
                if (moves) return position;
                break;
            }
            if (!moves) {
                if (!legal_moves(position.opponent, position.player)) break;
                position = pass_move(position);
                continue;
            }
            for (int skip = static_cast<int>(rng() % std::popcount(moves)); skip > 0; --skip) moves &= moves - 1;
            position = play_move(position, std::countr_zero(moves));
        }
    }
}

// Ordinary positions per empty count (more where the reference is cheap), and at most
// this many positions per count whose side to move must pass or whose game is over.
constexpr int ORDINARY_QUOTA[MAX_EMPTIES + 1] = {0, 500, 500, 500, 500, 400, 400, 300, 200, 150, 100, 50, 25};
constexpr int PASS_QUOTA = 40;
constexpr int OVER_QUOTA = 20;

const std::vector<Sample>& samples() {
    static const std::vector<Sample> all = [] {
        std::vector<Sample> out;
        int ordinary[MAX_EMPTIES + 1] = {}, passing[MAX_EMPTIES + 1] = {}, over[MAX_EMPTIES + 1] = {};
        std::mt19937_64 rng(20240611);
        for (int game = 0; game < 20000; ++game) {
            uint64_t player = START.player, opponent = START.opponent;
            for (;;) {
                const int n = 64 - std::popcount(player | opponent);
                uint64_t moves = legal_moves(player, opponent);
                const bool opponent_moves = !moves && legal_moves(opponent, player);
                if (n <= MAX_EMPTIES) {
                    int& seen = moves ? ordinary[n] : opponent_moves ? passing[n] : over[n];
                    const int quota = moves ? ORDINARY_QUOTA[n] : opponent_moves ? PASS_QUOTA : OVER_QUOTA;
                    if (seen < quota) {
                        ++seen;
                        out.push_back({Bitboards{player, opponent}, n, 0});
                    }
                }
                if (!moves && !opponent_moves) break;
                if (moves) {
                    for (int skip = static_cast<int>(rng() % std::popcount(moves)); skip > 0; --skip) {
                        moves &= moves - 1;
                    }
                    const int s = std::countr_zero(moves);
                    const uint64_t f = flips_at(s, player, opponent);
                    player |= f | (uint64_t{1} << s);
                    opponent ^= f;
                }
                std::swap(player, opponent);
            }
        }
        for (Sample& sample : out) sample.score = ref_score(sample.position);
        return out;
    }();
    return all;
}

// A position drawn row by row from A1: 'X' the side to move, 'O' the opponent.
Bitboards picture(std::string_view rows) {
    Bitboards position{0, 0};
    for (int s = 0; s < 64; ++s) {
        if (rows[s] == 'X') position.player |= uint64_t{1} << s;
        if (rows[s] == 'O') position.opponent |= uint64_t{1} << s;
    }
    return position;
}

}  // namespace

TEST_CASE("last empties: the samples cover every count and kind of node") {
    int per_count[MAX_EMPTIES + 1] = {}, passes = 0, ends_with_empties = 0, full_boards = 0;
    for (const Sample& sample : samples()) {
        ++per_count[sample.empties];
        const bool mover = ref_can_move(sample.position.player, sample.position.opponent);
        const bool other = ref_can_move(sample.position.opponent, sample.position.player);
        if (!mover && other && sample.empties <= 9) ++passes;
        if (!mover && !other) ++(sample.empties ? ends_with_empties : full_boards);
    }
    for (int n = 1; n <= MAX_EMPTIES; ++n) CHECK(per_count[n] >= ORDINARY_QUOTA[n]);
    CHECK(passes >= 100);
    CHECK(ends_with_empties >= 20);
    CHECK(full_boards >= 10);
}

TEST_CASE("last empties: list order by priority, higher square first among equals") {
    // H8 is a corner with no empty neighbour (3); B2 has three empty neighbours
    // (-3 - 12 = -15); C1 and C3 tie at -8, C2 is at 1 - 12 = -11.
    const Bitboards position = picture(
        "XX-XXXXX"
        "O--OOOOO"
        "XX-XXXXX"
        "OOOOOOOO"
        "XXXXXXXX"
        "OOOOOOOO"
        "XXXXXXXX"
        "OOOOOOO-");
    EmptiesList list;
    REQUIRE(build_empties_list(position, list) == 5);
    CHECK_EQ(list.live, uint64_t{0x1F});
    const uint8_t expected[5] = {63, 18, 2, 10, 9};  // H8, C3, C1, C2, B2
    for (int i = 0; i < 5; ++i) CHECK_EQ(list.squares[i], expected[i]);

    for (const Sample& sample : samples()) {
        const uint64_t empties = ~(sample.position.player | sample.position.opponent);
        const int count = build_empties_list(sample.position, list);
        REQUIRE(count == sample.empties);
        CHECK_EQ(list.live, (uint64_t{1} << count) - 1);
        uint64_t listed = 0;
        for (int i = 0; i < count; ++i) {
            listed |= uint64_t{1} << list.squares[i];
            if (i == 0) continue;
            const int a = list.squares[i - 1], b = list.squares[i];
            const int pa = SQUARE_VALUE[a] - 4 * std::popcount(NEIGHBOURS[a] & empties);
            const int pb = SQUARE_VALUE[b] - 4 * std::popcount(NEIGHBOURS[b] & empties);
            CHECK(pa > pb || (pa == pb && a > b));
        }
        CHECK_EQ(listed, empties);
    }
}

TEST_CASE("last empties: next_list_move yields the legal moves in list order") {
    for (const Sample& sample : samples()) {
        EmptiesList list;
        build_empties_list(sample.position, list);
        // Mask out the first entry, as a parent that played it would.
        if (sample.empties >= 2) list.live &= ~uint64_t{1};
        uint64_t found = 0, expected = 0;
        for (int i = 0; i < sample.empties; ++i) {
            const int s = list.squares[i];
            if (((list.live >> i) & 1) && ref_flips(s, sample.position.player, sample.position.opponent)) {
                expected |= uint64_t{1} << s;
            }
        }
        int cursor = 0, previous = -1;
        for (;;) {
            const Bitboards child = next_list_move(sample.position, list, cursor);
            if (cursor == NO_MOVE) {
                CHECK(child == sample.position);
                break;
            }
            REQUIRE(cursor > previous && cursor < sample.empties);
            const int s = list.squares[cursor];
            const uint64_t f = ref_flips(s, sample.position.player, sample.position.opponent);
            CHECK(child == (Bitboards{sample.position.opponent ^ f, sample.position.player | f | (uint64_t{1} << s)}));
            found |= uint64_t{1} << s;
            previous = cursor++;
        }
        CHECK_EQ(found, expected);
    }
}

TEST_CASE("last empties: solve_last on hand-made last squares") {
    struct Case {
        std::string_view rows;
        int score;
    };
    const Case cases[] = {
        // 40 against 23; A1 flips B1..D1 only: 2 x 40 + 6 - 62.
        {"-OOOXXXX"
         "XXXXXXXX"
         "XXXXXXXX"
         "XXXXXXXX"
         "XXXXXXXX"
         "XXXXOOOO"
         "OOOOOOOO"
         "OOOOOOOO",
         24},
        // Nobody can play A1 (every line from it holds only the mover's discs):
        // it goes to the mover, who has 32 against 31.
        {"-XXXXXXX"
         "XXXXXXOO"
         "XXXOOOOO"
         "XOOXOOOO"
         "XOOOXOOO"
         "XOOOOXOO"
         "XOOOOOXO"
         "XXXXXXXX",
         2},
        // The mover (20 discs) cannot play H8; the opponent flips G8..B8 only.
        {"XOOOOOOX"
         "OXOOOOOX"
         "OOXOOOOX"
         "OOOXOOOX"
         "OOOOXOOX"
         "OOOOOXOX"
         "OOOOOOXX"
         "OXXXXXX-",
         2 * 20 - 12 - 64},
        // A full board scores as a finished game.
        {"XXXXXXXX"
         "XXXXXXXX"
         "XXXXXXXX"
         "XXXXXXXX"
         "OOOOOOOO"
         "OOOOOOOO"
         "OOOOOOOO"
         "OOOOOOXX",
         4},
    };
    for (const Case& c : cases) {
        const Bitboards position = picture(c.rows);
        CHECK_EQ(solve_last(position), c.score);
        CHECK_EQ(ref_score(position), c.score);
    }
}

TEST_CASE("last empties: solve_small is exact and fail-soft like the list-order search") {
    std::mt19937_64 rng(77);
    for (const Sample& sample : samples()) {
        EmptiesList list;
        build_empties_list(sample.position, list);
        const int v = sample.score;
        CHECK_EQ(solve_small(sample.position, -64, 64, list), v);
        if (sample.empties <= 1) CHECK_EQ(solve_last(sample.position), v);

        // Windows of both parities around the score, as the searches pass them.
        for (int k = 0; k < 4; ++k) {
            const int alpha = std::clamp(v + static_cast<int>(rng() % 11) - 6, -65, 63);
            const int beta = std::min(alpha + 1 + static_cast<int>(rng() % 6), 65);
            const int r = solve_small(sample.position, alpha, beta, list);
            if (r <= alpha) {
                CHECK(v <= r);
            } else if (r >= beta) {
                CHECK(v >= r);
            } else {
                CHECK_EQ(r, v);
            }
            CHECK_EQ(r, list_order_solve(sample.position, alpha, beta, list));
            CHECK_EQ(list.live, (uint64_t{1} << sample.empties) - 1);
        }
    }
}

TEST_CASE("last empties: every test agrees with the exact score at c around it") {
    for (const Sample& sample : samples()) {
        EmptiesList list;
        build_empties_list(sample.position, list);
        const uint64_t P = sample.position.player, O = sample.position.opponent;
        const int v = sample.score;
        const int last = sample.empties == 1 ? std::countr_zero(~(P | O)) : 0;
        for (int c = v - 2; c <= v + 2; ++c) {
            CHECK_EQ(test_small_ge(sample.position, c, list), v >= c);
            CHECK_EQ(test_small_gt(sample.position, c, list), v > c);
            // The unrolled tests answer for any count through the test that fits it.
            CHECK_EQ(test3_ge(sample.position, c), v >= c);
            CHECK_EQ(test3_gt(sample.position, c), v > c);
            CHECK_EQ(test2_ge(sample.position, c), v >= c);
            CHECK_EQ(test2_gt(sample.position, c), v > c);
            CHECK_EQ(test1_ge(P, O, c, last), v >= c);
            CHECK_EQ(test1_gt(P, O, c, last), v > c);
        }
        // High bounds, where the tests look at the stable discs.
        for (int c = stability_threshold(4); c <= 64; c += 6) {
            CHECK_EQ(test_small_ge(sample.position, c, list), v >= c);
            CHECK_EQ(test_small_gt(sample.position, c, list), v > c);
        }
    }
}

TEST_CASE("last empties: solve_small beyond fourteen empty squares") {
    // The searches never get there; the runtime recursion that covers it is checked on a
    // few positions against the list-order search, itself checked against the plain
    // reference above.
    std::mt19937_64 rng(15);
    for (int n : {15, 15, 16}) {
        const Bitboards position = random_position(n, rng);
        EmptiesList list;
        REQUIRE(build_empties_list(position, list) == n);
        const int v = list_order_solve(position, -64, 64, list);
        CHECK_EQ(solve_small(position, -64, 64, list), v);
        CHECK_EQ(solve_small(position, v - 1, v + 1, list), v);
        CHECK_EQ(solve_small(position, v + 1, v + 3, list), list_order_solve(position, v + 1, v + 3, list));
        CHECK_EQ(test_small_ge(position, v, list), true);
        CHECK_EQ(test_small_gt(position, v, list), false);
    }
}
