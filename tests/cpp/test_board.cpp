// Board core: encodings, flips, move generation and the mobility ordering, checked
// against plain square-by-square references on seeded random positions, plus the
// known perft counts and hand-made edge cases.
#include <algorithm>
#include <array>
#include <bit>
#include <cstdint>
#include <random>
#include <string>
#include <vector>

#include "engine/board/moves.hpp"
#include "engine/board/ordering.hpp"
#include "engine/board/square.hpp"
#include "engine/board/stability.hpp"
#include "tests/cpp/check.hpp"
#include "tests/cpp/random_games.hpp"

using namespace brakka;

namespace {

constexpr int DIRECTIONS[8][2] = {{0, 1}, {0, -1}, {1, 0}, {-1, 0}, {1, 1}, {-1, -1}, {1, -1}, {-1, 1}};

bool has(uint64_t mask, int row, int column) { return (mask >> (8 * row + column)) & 1; }

// Walks the eight directions square by square on the two masks.
uint64_t reference_flips(int square, uint64_t player, uint64_t opponent) {
    if (has(player | opponent, square / 8, square % 8)) return 0;
    uint64_t flips = 0;
    for (const auto& d : DIRECTIONS) {
        uint64_t run = 0;
        int r = square / 8 + d[0], c = square % 8 + d[1];
        for (; r >= 0 && r < 8 && c >= 0 && c < 8 && has(opponent, r, c); r += d[0], c += d[1]) {
            run |= square_bit(8 * r + c);
        }
        if (r >= 0 && r < 8 && c >= 0 && c < 8 && has(player, r, c)) flips |= run;
    }
    return flips;
}

uint64_t reference_moves(uint64_t player, uint64_t opponent) {
    uint64_t moves = 0;
    for (int s = 0; s < 64; ++s) {
        if (reference_flips(s, player, opponent)) moves |= square_bit(s);
    }
    return moves;
}

// Rows 1..8 top to bottom, columns A..H left to right; 'x' player, 'o' opponent.
Bitboards diagram(const std::array<const char*, 8>& rows) {
    Bitboards position{0, 0};
    for (int r = 0; r < 8; ++r) {
        for (int c = 0; c < 8; ++c) {
            if (rows[r][c] == 'x') position.player |= square_bit(8 * r + c);
            if (rows[r][c] == 'o') position.opponent |= square_bit(8 * r + c);
        }
    }
    return position;
}

using test_games::START;

// Every position of seeded random games, passes included, played by the references above.
std::vector<Bitboards> random_game_positions(int games, uint64_t seed) {
    return test_games::random_game_positions(games, seed, reference_moves, reference_flips);
}

// Disjoint masks of random densities, every square (centre included) possibly empty.
std::vector<Bitboards> random_mask_positions(int count, uint64_t seed) {
    std::mt19937_64 rng(seed);
    std::vector<Bitboards> positions;
    for (int i = 0; i < count; ++i) {
        uint64_t occupied = rng();
        for (int k = static_cast<int>(rng() % 3); k > 0; --k) occupied = (i & 1) ? occupied | rng() : occupied & rng();
        const uint64_t player = occupied & rng();
        positions.push_back({player, occupied & ~player});
    }
    return positions;
}

uint64_t perft(Bitboards position, int depth) {
    if (depth == 0) return 1;
    uint64_t moves = legal_moves(position.player, position.opponent);
    if (!moves) {
        if (!legal_moves(position.opponent, position.player)) return 1;
        return perft(pass_move(position), depth - 1);
    }
    uint64_t leaves = 0;
    for (; moves; moves &= moves - 1) leaves += perft(play_move(position, std::countr_zero(moves)), depth - 1);
    return leaves;
}

}  // namespace

TEST_CASE("board: squares and Board cells") {
    struct Row { int square, cell; };
    for (const Row& row : {Row{0, 11}, Row{7, 18}, Row{27, 44}, Row{28, 45}, Row{56, 81}, Row{63, 88}})
        CHECK_EQ(square_to_cell(row.square), row.cell);
    for (int s = 0; s < 64; ++s) CHECK_EQ(square_to_cell(s), 10 * (s / 8 + 1) + s % 8 + 1);
    CHECK_EQ(square_to_cell(NO_MOVE), NO_MOVE);
}

TEST_CASE("board: a Board becomes bitboards for the side to move") {
    std::array<uint8_t, 100> board{};
    board.fill(BORDER);
    for (int r = 1; r <= 8; ++r)
        for (int c = 1; c <= 8; ++c) board[10 * r + c] = EMPTY;
    board[44] = WHITE;
    board[55] = WHITE;
    board[45] = BLACK;
    board[54] = BLACK;
    CHECK(board_to_bitboards(board.data(), BLACK) == START);
    CHECK(board_to_bitboards(board.data(), WHITE) == pass_move(START));

    // Only the playing cells are read: a board with another border reads the same, and a
    // playing cell with both colour bits reads as empty.
    for (int i = 0; i < 100; ++i) {
        if (i < 11 || i > 88 || i % 10 == 0 || i % 10 == 9) board[i] = static_cast<uint8_t>(i % 3);
    }
    board[81] = BLACK;
    board[88] = WHITE;
    board[11] = 3;
    board[18] = 7;
    const Bitboards read = board_to_bitboards(board.data(), BLACK);
    CHECK_EQ(read.player, START.player | square_bit(56));
    CHECK_EQ(read.opponent, START.opponent | square_bit(63));
}

TEST_CASE("board: flips and moves on hand-made positions") {
    CHECK_EQ(legal_moves(START.player, START.opponent), square_bit(19) | square_bit(26) | square_bit(37) | square_bit(44));
    CHECK_EQ(mobility(START.opponent, START.player), 4);

    // Rows 1..8 from the top; 'x' is the player to move, 'o' the opponent.
    struct Case { std::array<const char*, 8> rows; int square; std::vector<int> flipped; };
    const Case cases[] = {
        // A1 with H1 held by the player and B1..G1 by the opponent flips all six.
        {{".oooooox", "........", "........", "........", "........", "........", "........", "........"}, 0,
         {1, 2, 3, 4, 5, 6}},
        // Opponent runs to the edge with no player disc behind them flip nothing.
        {{".ooooooo", "o.......", "o.......", "o.......", "o.......", "o.......", "o.......", "o......x"}, 0, {}},
        // No adjacent opponent disc.
        {{"...x....", "........", ".o.....o", "........", "........", "........", "........", "........"}, 2, {}},
        // B2 in the middle of the three-square line C1-B2-A3: H3 and G4 continue that
        // line only across the board's edge, so nothing flips.
        {{"..o.....", "........", "o......x", "......x.", "........", "........", "........", "........"}, 9, {}},
        // A hand-made position with an empty centre square.
        {{"........", "........", "........", "........", "...o....", "...x....", "........", "........"}, 27, {35}},
        {{"........", "........", ".x.x....", "..ooo...", "..o.ox..", "..ooo...", ".x.x....", "........"}, 35,
         {26, 27, 36, 42, 43}},
    };
    for (const Case& c : cases) {
        const Bitboards position = diagram(c.rows);
        uint64_t expected = 0;
        for (int s : c.flipped) expected |= square_bit(s);
        CHECK_EQ(reference_flips(c.square, position.player, position.opponent), expected);
        CHECK_EQ(flips_at(c.square, position.player, position.opponent), expected);
        CHECK_EQ((legal_moves(position.player, position.opponent) >> c.square) & 1, uint64_t{expected != 0});
        if (expected) {
            const Bitboards child = play_move(position, c.square);
            CHECK_EQ(child.player, position.opponent & ~expected);
            CHECK_EQ(child.opponent, position.player | expected | square_bit(c.square));
        }
    }
}

TEST_CASE("board: legal_moves and flips_at against the reference on game positions") {
    int passes = 0, checked = 0;
    for (const Bitboards& position : random_game_positions(600, 20240501)) {
        const uint64_t moves = legal_moves(position.player, position.opponent);
        REQUIRE(moves == reference_moves(position.player, position.opponent));
        passes += moves == 0;
        for (uint64_t empties = ~(position.player | position.opponent); empties; empties &= empties - 1) {
            const int s = std::countr_zero(empties);
            CHECK_EQ(flips_at(s, position.player, position.opponent), reference_flips(s, position.player, position.opponent));
        }
        ++checked;
    }
    CHECK(checked > 30000);
    CHECK(passes > 0);
}

TEST_CASE("board: legal_moves and flips_at against the reference on arbitrary masks") {
    int centre_empty = 0;
    for (const Bitboards& position : random_mask_positions(30000, 7)) {
        REQUIRE(legal_moves(position.player, position.opponent) == reference_moves(position.player, position.opponent));
        for (uint64_t empties = ~(position.player | position.opponent); empties; empties &= empties - 1) {
            const int s = std::countr_zero(empties);
            CHECK_EQ(flips_at(s, position.player, position.opponent), reference_flips(s, position.player, position.opponent));
        }
        centre_empty += ((position.player | position.opponent) & 0x0000001818000000) != 0x0000001818000000;
    }
    CHECK(centre_empty > 1000);
}

TEST_CASE("board: last_flip_count on full boards with one hole") {
    std::mt19937_64 rng(99);
    int flipping = 0;
    for (int i = 0; i < 20000; ++i) {
        const int hole = i % 64;
        uint64_t player = rng();
        if (i % 3 == 0) player &= rng();
        if (i % 3 == 1) player |= rng();
        player &= ~square_bit(hole);
        const uint64_t opponent = ~player & ~square_bit(hole);
        const int expected = 2 * std::popcount(reference_flips(hole, player, opponent));
        CHECK_EQ(last_flip_count(hole, player), expected);
        CHECK_EQ(std::popcount(flips_at(hole, player, opponent)) * 2, expected);
        flipping += expected > 0;
    }
    CHECK(flipping > 1000 && flipping < 19000);
}

TEST_CASE("board: the per-square function tables agree with flips_at and last_flip_count") {
    for (const Bitboards& position : random_mask_positions(20000, 11)) {
        for (uint64_t empties = ~(position.player | position.opponent); empties; empties &= empties - 1) {
            const int s = std::countr_zero(empties);
            CHECK_EQ(FLIP_BY_SQUARE[s](position.player, position.opponent), flips_at(s, position.player, position.opponent));
            const uint64_t player = position.player & ~square_bit(s);
            CHECK_EQ(LAST_FLIPS_BY_SQUARE[s](player), last_flip_count(s, player));
        }
    }
}

TEST_CASE("board: final_score gives the empty squares to the winner") {
    struct Case { int player, opponent, score; };
    for (const Case& c : {Case{40, 20, 24}, Case{30, 30, 0}, Case{20, 40, -24}, Case{33, 30, 4}, Case{64, 0, 64},
                          Case{0, 64, -64}, Case{1, 0, 64}, Case{0, 0, 0}, Case{32, 32, 0}}) {
        const uint64_t player = c.player ? ~uint64_t{0} >> (64 - c.player) : 0;
        const uint64_t opponent = c.opponent ? ~uint64_t{0} << (64 - c.opponent) : 0;
        CHECK_EQ(final_score(player, opponent), c.score);
    }
}

TEST_CASE("board: perft from the start, a pass counting as a move") {
    const uint64_t expected[] = {1, 4, 12, 56, 244, 1396, 8200, 55092, 390216, 3005288};
    for (int depth = 0; depth <= 9; ++depth) CHECK_EQ(perft(START, depth), expected[depth]);
}

// ----------------------------------------------------------------- stable discs

TEST_CASE("stability: hand-made positions") {
    // A lone corner and the discs that continue it along both edges are stable; the
    // disc after a gap and the X-square beside the opponent's corner are not.
    const Bitboards edges = diagram({"xxx.x...",
                                     "x.......",
                                     "........",
                                     "...xo...",
                                     "...ox...",
                                     "........",
                                     ".x......",
                                     "oo......"});
    CHECK_EQ(stable_discs(edges.player, edges.opponent),
             square_bit(0) | square_bit(1) | square_bit(2) | square_bit(8));
    CHECK_EQ(stable_discs(edges.opponent, edges.player), square_bit(56) | square_bit(57));
    CHECK_EQ(stability_bound(edges.player, edges.opponent), 60);
    // Without a corner nothing is stable, but on a full board everything is.
    CHECK_EQ(stable_discs(START.player, START.opponent), 0u);
    const uint64_t pattern = 0x0F0F0F0F0F0F0F0FULL;
    CHECK_EQ(stable_discs(pattern, ~pattern), pattern);
    CHECK_EQ(stability_bound(pattern, ~pattern), 0);
    // A disc whose four lines are full is stable whatever its neighbours.
    Bitboards cross{0, 0};
    for (int i = 0; i < 8; ++i) {
        cross.opponent |= square_bit(8 * 3 + i) | square_bit(8 * i + 3);  // row 4 and column D
        if (i != 3) cross.opponent |= square_bit(8 * i + i);                // the rising diagonal
        const int j = 6 - i;                                                 // the falling one through D4
        if (j >= 0 && j != 3) cross.opponent |= square_bit(8 * i + j);
    }
    cross.opponent &= ~square_bit(27);
    cross.player = square_bit(27);
    CHECK((stable_discs(cross.player, cross.opponent) & square_bit(27)) != 0);
}

namespace {

// Plain stable discs: square by square, each axis looked at cell by cell, repeated
// until nothing is added.  An axis holds a disc when a neighbour on it is off the board
// or a stable disc of its colour, or when the whole line is filled.
uint64_t reference_stable_discs(uint64_t own, uint64_t other) {
    const uint64_t filled = own | other;
    const auto on_board = [](int r, int c) { return r >= 0 && r < 8 && c >= 0 && c < 8; };
    uint64_t stable = 0;
    for (bool added = true; added;) {
        added = false;
        for (int q = 0; q < 64; ++q) {
            if ((own & square_bit(q)) == 0 || (stable & square_bit(q)) != 0) continue;
            bool holds = true;
            for (const auto& [dr, dc] : {std::pair{0, 1}, std::pair{1, 0}, std::pair{1, 1}, std::pair{1, -1}}) {
                bool axis = false, full = true;
                for (const int sign : {-1, 1}) {
                    const int r = q / 8 + sign * dr, c = q % 8 + sign * dc;
                    if (!on_board(r, c) || (stable & square_bit(8 * r + c)) != 0) axis = true;
                    for (int rr = r, cc = c; on_board(rr, cc); rr += sign * dr, cc += sign * dc)
                        full = full && (filled & square_bit(8 * rr + cc)) != 0;
                }
                holds = holds && (axis || full);
            }
            if (holds) {
                stable |= square_bit(q);
                added = true;
            }
        }
    }
    return stable;
}

}  // namespace

TEST_CASE("stability: the whole-board rule against square-by-square walks") {
    // Game positions, both colours, and random fillings where `other` also holds squares
    // that are filled without being a disc of either colour (as the utility module has them).
    int withStable = 0;
    const std::vector<Bitboards> positions = random_game_positions(60, 0x57AD);
    for (std::size_t k = 0; k < positions.size(); k += 2) {
        const Bitboards p = positions[k];
        for (const Bitboards& sides : {p, Bitboards{p.opponent, p.player}}) {
            const uint64_t stable = stable_discs(sides.player, sides.opponent);
            CHECK_EQ(stable, reference_stable_discs(sides.player, sides.opponent));
            withStable += stable != 0;
        }
    }
    std::mt19937_64 rng(0x57AE);
    for (int sample = 0; sample < 3000; ++sample) {
        const uint64_t filled = rng() | rng() | (sample % 2 ? rng() : 0);
        const uint64_t own = filled & rng();
        CHECK_EQ(stable_discs(own, filled & ~own), reference_stable_discs(own, filled & ~own));
    }
    CHECK(withStable > 200);
}

TEST_CASE("stability: no disc called stable is ever flipped in random continuations") {
    std::mt19937_64 rng(0x57AB);
    const std::vector<Bitboards> positions = random_game_positions(120, 0x57AC);
    int checked = 0;
    for (std::size_t k = 0; k < positions.size(); k += 3) {
        const Bitboards start = positions[k];
        // The colours as they stand: "mine" is the side to move in `start`.
        const uint64_t mine = stable_discs(start.player, start.opponent);
        const uint64_t theirs = stable_discs(start.opponent, start.player);
        if ((mine | theirs) == 0) continue;
        ++checked;
        for (int game = 0; game < 4; ++game) {
            uint64_t me = start.player, them = start.opponent;
            bool meToMove = true;
            for (;;) {
                uint64_t& mover = meToMove ? me : them;
                uint64_t& other = meToMove ? them : me;
                uint64_t moves = reference_moves(mover, other);
                if (!moves) {
                    if (!reference_moves(other, mover)) break;
                    meToMove = !meToMove;
                    continue;
                }
                for (int skip = static_cast<int>(rng() % std::popcount(moves)); skip > 0; --skip) moves &= moves - 1;
                const int s = std::countr_zero(moves);
                const uint64_t f = reference_flips(s, mover, other);
                mover |= f | square_bit(s);
                other &= ~f;
                meToMove = !meToMove;
                CHECK_EQ(me & mine, mine);
                CHECK_EQ(them & theirs, theirs);
            }
        }
    }
    CHECK(checked > 100);
}

namespace {

// The discs of each colour that some legal continuation of the game flips: every line of
// play from (mover, other), passes included, walked to its end.
void flippable_discs(uint64_t mover, uint64_t other, uint64_t& moverFlipped, uint64_t& otherFlipped) {
    uint64_t moves = reference_moves(mover, other);
    if (!moves) {
        if (reference_moves(other, mover)) flippable_discs(other, mover, otherFlipped, moverFlipped);
        return;
    }
    for (; moves; moves &= moves - 1) {
        const int s = std::countr_zero(moves);
        const uint64_t f = reference_flips(s, mover, other);
        otherFlipped |= f;
        flippable_discs(other & ~f, mover | f | square_bit(s), otherFlipped, moverFlipped);
    }
}

}  // namespace

TEST_CASE("stability: the engine's edge-seeded rule finds more and only discs no game can flip") {
    // Every game position with 4 to 9 empty squares, both colours, against the whole game tree
    // from it; every position of the games (and random fillings) for the comparison with
    // stable_discs.
    const std::vector<Bitboards> positions = random_game_positions(80, 0x57B0);
    int proved = 0, more = 0;
    for (const Bitboards& p : positions) {
        for (const Bitboards& sides : {p, Bitboards{p.opponent, p.player}}) {
            const uint64_t edges = stable_discs_edges(sides.player, sides.opponent);
            const uint64_t contact = stable_discs(sides.player, sides.opponent);
            CHECK_EQ(edges & contact, contact);
            CHECK_EQ(edges & ~sides.player, 0u);
            more += edges != contact;
        }
        const int empties = std::popcount(~(p.player | p.opponent));
        if (empties < 4 || empties > 9) continue;
        uint64_t moverFlipped = 0, otherFlipped = 0;
        flippable_discs(p.player, p.opponent, moverFlipped, otherFlipped);
        CHECK_EQ(stable_discs_edges(p.player, p.opponent) & moverFlipped, 0u);
        CHECK_EQ(stable_discs_edges(p.opponent, p.player) & otherFlipped, 0u);
        CHECK_EQ(stability_bound(p.player, p.opponent),
                 64 - 2 * std::popcount(stable_discs_edges(p.opponent, p.player)));
        ++proved;
    }
    std::mt19937_64 rng(0x57B1);
    for (int sample = 0; sample < 3000; ++sample) {
        const uint64_t filled = rng() | rng() | (sample % 2 ? rng() : 0);
        const uint64_t own = filled & rng();
        const uint64_t contact = stable_discs(own, filled & ~own);
        CHECK_EQ(stable_discs_edges(own, filled & ~own) & contact, contact);
    }
    CHECK(proved > 300);
    CHECK(more > 100);
}

namespace {

// Plain mobility ordering: the scoring rule on the reference move generator, then a
// stable sort, best first.
std::vector<uint8_t> reference_order(Bitboards position, int* pass_scored) {
    const uint64_t empties = ~(position.player | position.opponent);
    std::vector<std::pair<int, int>> scored;  // (score, square)
    for (int s = 0; s < 64; ++s) {
        const uint64_t f = reference_flips(s, position.player, position.opponent);
        if (!f) continue;
        const uint64_t mover = position.player | f | square_bit(s), other = position.opponent & ~f;
        const int replies = std::popcount(reference_moves(other, mover));
        const int m = replies ? -replies : std::popcount(reference_moves(mover, other));
        *pass_scored += replies == 0;
        const int e = std::popcount(empties & NEIGHBOURS[s]);
        const bool corner = (NEIGHBOURS[s] & position.player & 0x8100000000000081) != 0;
        scored.push_back({4 * m - 2 * e + corner, s});
    }
    std::stable_sort(scored.begin(), scored.end(), [](auto a, auto b) { return a.first > b.first; });
    std::vector<uint8_t> order;
    for (const auto& entry : scored) order.push_back(static_cast<uint8_t>(entry.second));
    return order;
}

std::vector<uint8_t> mobility_order(Bitboards position, int* result) {
    std::array<uint8_t, 64> buffer;
    buffer.fill(NO_MOVE);
    const uint64_t moves = legal_moves(position.player, position.opponent);
    *result = order_by_mobility(position, moves, buffer.data());
    return std::vector<uint8_t>(buffer.begin(), buffer.begin() + std::popcount(moves));
}

}  // namespace

TEST_CASE("ordering: order_by_mobility edge cases") {
    int result = -1;
    // Equal scores keep increasing square order: the four symmetric opening moves.
    CHECK(mobility_order(START, &result) == (std::vector<uint8_t>{19, 26, 37, 44}));
    CHECK_EQ(result, 4);

    // A3 (16) leaves the opponent to pass with 5 moves of its own and 2 empty neighbours:
    // 4 x 5 - 2 x 2 = 16.  C1 (2) leaves the opponent 1 reply with 2 empty neighbours: -8.
    const Bitboards pass_case = diagram({"o.......", ".oooo...", "..x.....", "oxooo...", "x..oo...", ".....o..",
                                         "........", "........"});
    CHECK(mobility_order(pass_case, &result) == (std::vector<uint8_t>{16, 2, 4, 34, 54, 29}));
    CHECK_EQ(result, 6);

    // One move is written without scoring; none writes nothing.
    const Bitboards single = diagram({"xo......", "........", "........", "........", "........", "........",
                                      "........", "........"});
    CHECK(mobility_order(single, &result) == std::vector<uint8_t>{2});
    CHECK_EQ(result, 1);
    std::array<uint8_t, 4> untouched{NO_MOVE, NO_MOVE, NO_MOVE, NO_MOVE};
    CHECK_EQ(order_by_mobility(single, 0, untouched.data()), 0);
    CHECK_EQ(untouched[0], NO_MOVE);

    // Thirty moves: all written, 24 searched.
    const Bitboards thirty = diagram({"........", ".ooo.oo.", ".oxoooo.", ".oooxoo.", "..oooox.", ".ooxooo.",
                                      ".ooooxo.", "........"});
    const uint64_t moves = legal_moves(thirty.player, thirty.opponent);
    REQUIRE(std::popcount(moves) == 30);
    const std::vector<uint8_t> order = mobility_order(thirty, &result);
    CHECK_EQ(result, MAX_SEARCHED_MOVES);
    uint64_t written = 0;
    for (uint8_t s : order) written |= square_bit(s);
    CHECK_EQ(written, moves);
}

TEST_CASE("ordering: order_by_mobility against the reference") {
    int pass_scored = 0, compared = 0;
    auto compare = [&](const Bitboards& position) {
        int result = -1;
        const std::vector<uint8_t> order = mobility_order(position, &result);
        CHECK(order == reference_order(position, &pass_scored));
        const int searched = std::min<int>(static_cast<int>(order.size()), MAX_SEARCHED_MOVES);
        CHECK_EQ(result, searched);
        ++compared;
    };
    for (const Bitboards& position : random_game_positions(150, 11)) compare(position);
    for (const Bitboards& position : random_mask_positions(3000, 12)) compare(position);
    CHECK(compared > 10000);
    CHECK(pass_scored > 50);
}

namespace {

// Fastest first, square by square on the reference move generator: replies (corners twice),
// empty squares next to the mover's discs after the move, odd quadrant, the mover's corners
// and its edge discs beside them; stable sort.
std::vector<uint8_t> reference_fastest_first(Bitboards position, int* passes) {
    const uint64_t empties = ~(position.player | position.opponent);
    const auto quadrant_empties = [empties](int s) {
        int count = 0;
        for (int q = 0; q < 64; ++q)
            if ((empties >> q & 1) && (q / 8 < 4) == (s / 8 < 4) && (q % 8 < 4) == (s % 8 < 4)) ++count;
        return count;
    };
    std::vector<std::pair<int, int>> scored;  // (score, square)
    for (int s = 0; s < 64; ++s) {
        const uint64_t f = reference_flips(s, position.player, position.opponent);
        if (!f) continue;
        const uint64_t mover = position.player | f | square_bit(s), other = position.opponent & ~f;
        const uint64_t replies = reference_moves(other, mover);
        int potential = 0;
        for (int q = 0; q < 64; ++q) {
            if (q == s || !(empties >> q & 1)) continue;
            bool touches = false;
            for (int dr = -1; dr <= 1; ++dr)
                for (int dc = -1; dc <= 1; ++dc) {
                    const int r = q / 8 + dr, c = q % 8 + dc;
                    touches |= (dr || dc) && r >= 0 && r < 8 && c >= 0 && c < 8 && (mover >> (8 * r + c) & 1);
                }
            potential += touches;
        }
        int cornered = 0;
        for (const int corner : {0, 7, 56, 63}) {
            if (!(mover >> corner & 1)) continue;
            ++cornered;
            const int along_rank = corner % 8 == 0 ? corner + 1 : corner - 1;
            const int along_file = corner < 8 ? corner + 8 : corner - 8;
            cornered += (mover >> along_rank & 1) + (mover >> along_file & 1);
        }
        *passes += replies == 0;
        const int value = replies == 0 ? 1000
                                       : -16 * std::popcount(replies) - 16 * std::popcount(replies & 0x8100000000000081) -
                                             2 * potential + 4 * (quadrant_empties(s) % 2) + 6 * cornered;
        scored.push_back({value, s});
    }
    std::stable_sort(scored.begin(), scored.end(), [](auto a, auto b) { return a.first > b.first; });
    std::vector<uint8_t> order;
    for (const auto& entry : scored) order.push_back(static_cast<uint8_t>(entry.second));
    return order;
}

}  // namespace

TEST_CASE("ordering: order_fastest_first against the reference") {
    int passes = 0, compared = 0;
    const auto compare = [&](const Bitboards& position) {
        std::array<uint8_t, 64> buffer;
        const uint64_t moves = legal_moves(position.player, position.opponent);
        const int result = order_fastest_first(position, moves, buffer.data());
        const std::vector<uint8_t> order(buffer.begin(), buffer.begin() + std::popcount(moves));
        CHECK(order == reference_fastest_first(position, &passes));
        const int searched = std::min(std::popcount(moves), MAX_SEARCHED_MOVES);
        CHECK_EQ(result, searched);
        ++compared;
    };
    for (const Bitboards& position : random_game_positions(150, 11)) compare(position);
    for (const Bitboards& position : random_mask_positions(3000, 12)) compare(position);
    CHECK(compared > 10000);
    CHECK(passes > 50);
}
