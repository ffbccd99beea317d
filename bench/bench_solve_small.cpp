// Speed of the exact last-empties solver on one thread.
//
// For 10 to 14 empty squares, a fixed set of positions reached by seeded random play
// (side to move with a legal move) is solved with the full window by
//   * solve_small over the position's empties list (what the endgame calls), and
//   * a baseline in the same run: plain alpha-beta over legal_moves in square order,
//     down to the full board, with the same board operations.
// The nodes of solve_small's tree are
// counted once by an instrumented copy of its list-order search, so nodes per second
// can be compared with other engines.  Scores of all three must agree.
//
// Output: one JSON object on stdout.  Usage: bench_solve_small [scale], where scale
// (default 1) multiplies the number of positions.
#include <sys/utsname.h>

#include <algorithm>
#include <bit>
#include <chrono>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <random>
#include <string>
#include <vector>

#include "engine/board/moves.hpp"
#include "engine/endgame/last_empties.hpp"

using namespace brakka;

namespace {

constexpr uint64_t SEED = 0x5eed'2024'0001;
// solve_small is timed as the best of a few runs; the much slower baseline runs once.
constexpr int REPETITIONS = 3;

struct Level {
    int empties;
    int positions;
};
constexpr Level LEVELS[] = {{10, 2000}, {11, 800}, {12, 300}, {13, 120}, {14, 50}};

int baseline_solve(uint64_t player, uint64_t opponent, int alpha, int beta) {
    uint64_t moves = legal_moves(player, opponent);
    if (!moves) {
        if (legal_moves(opponent, player)) return -baseline_solve(opponent, player, -beta, -alpha);
        return final_score(player, opponent);
    }
    int best = -4096;
    for (; moves; moves &= moves - 1) {
        const int s = std::countr_zero(moves);
        const uint64_t f = flips_at(s, player, opponent);
        const int v = -baseline_solve(opponent ^ f, player | f | square_bit(s), -beta, -alpha);
        if (v > best) {
            best = v;
            if (v >= beta) return best;
            if (v > alpha) alpha = v;
        }
    }
    return best;
}

// solve_small's search, one node per position visited (passes included).
int counted_solve(Bitboards position, int alpha, int beta, EmptiesList& list, uint64_t& nodes) {
    ++nodes;
    int cursor = 0;
    Bitboards child = next_list_move(position, list, cursor);
    if (cursor == NO_MOVE) {
        if (legal_moves(position.opponent, position.player)) {
            return -counted_solve(pass_move(position), -beta, -alpha, list, nodes);
        }
        return final_score(position.player, position.opponent);
    }
    const int e = std::popcount(list.live) - 1;
    int best = -4096;
    for (; cursor != NO_MOVE; ++cursor, child = next_list_move(position, list, cursor)) {
        list.live &= ~square_bit(cursor);
        int s;
        if (e <= 1) {
            ++nodes;
            s = -solve_last(child);
        } else {
            s = -counted_solve(child, -beta, -alpha, list, nodes);
        }
        list.live |= square_bit(cursor);
        if (s > alpha) alpha = s;
        if (s > best) {
            best = s;
            if (s >= beta) return best;
        }
    }
    return best;
}

std::vector<Bitboards> random_positions(int empties, int count, std::mt19937_64& rng) {
    std::vector<Bitboards> out;
    while (static_cast<int>(out.size()) < count) {
        Bitboards position{square_bit(28) | square_bit(35), square_bit(27) | square_bit(36)};
        for (;;) {
            uint64_t moves = legal_moves(position.player, position.opponent);
            if (64 - std::popcount(position.player | position.opponent) == empties) {
                if (moves) out.push_back(position);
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
    return out;
}

template <class Solve>
double best_seconds(int repetitions, Solve solve) {
    double best = 1e300;
    for (int r = 0; r < repetitions; ++r) {
        const auto start = std::chrono::steady_clock::now();
        solve();
        best = std::min(best, std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count());
    }
    return best;
}

std::string machine() {
    std::string model = "unknown";
    std::ifstream cpuinfo("/proc/cpuinfo");
    for (std::string line; std::getline(cpuinfo, line);) {
        if (line.rfind("model name", 0) == 0) {
            model = line.substr(line.find(':') + 2);
            break;
        }
    }
    utsname names{};
    uname(&names);
    return std::string(names.nodename) + " / " + model;
}

}  // namespace

int main(int argc, char** argv) {
    const int scale = argc > 1 ? std::max(1, std::atoi(argv[1])) : 1;
#ifdef BRAKKA_COMMIT
    const char* commit = BRAKKA_COMMIT;
#else
    const char* commit = "unknown";
#endif
    std::printf("{\n  \"benchmark\": \"solve_small\",\n  \"commit\": \"%s\",\n  \"machine\": \"%s\",\n", commit,
                machine().c_str());
    std::printf("  \"threads\": 1,\n  \"seed\": %llu,\n  \"repetitions\": %d,\n  \"levels\": [\n",
                static_cast<unsigned long long>(SEED), REPETITIONS);

    std::mt19937_64 rng(SEED);
    bool agree = true;
    for (size_t l = 0; l < std::size(LEVELS); ++l) {
        const Level level = LEVELS[l];
        const std::vector<Bitboards> positions = random_positions(level.empties, level.positions * scale, rng);
        std::vector<EmptiesList> lists(positions.size());
        for (size_t i = 0; i < positions.size(); ++i) build_empties_list(positions[i], lists[i]);

        std::vector<int> scores(positions.size()), baseline(positions.size());
        const double solve_time = best_seconds(REPETITIONS, [&] {
            for (size_t i = 0; i < positions.size(); ++i) scores[i] = solve_small(positions[i], -64, 64, lists[i]);
        });
        const double baseline_time = best_seconds(1, [&] {
            for (size_t i = 0; i < positions.size(); ++i) {
                baseline[i] = baseline_solve(positions[i].player, positions[i].opponent, -64, 64);
            }
        });
        uint64_t nodes = 0;
        long long checksum = 0;
        for (size_t i = 0; i < positions.size(); ++i) {
            const int counted = counted_solve(positions[i], -64, 64, lists[i], nodes);
            agree = agree && counted == scores[i] && baseline[i] == scores[i];
            checksum += scores[i];
        }
        const double n = static_cast<double>(positions.size());
        std::printf(
            "    {\"empties\": %d, \"positions\": %zu, \"score_sum\": %lld, \"seconds\": %.4f, "
            "\"positions_per_second\": %.1f, \"nodes\": %llu, \"nodes_per_second\": %.0f, "
            "\"baseline_seconds\": %.4f, \"baseline_positions_per_second\": %.1f, \"speedup\": %.3f}%s\n",
            level.empties, positions.size(), checksum, solve_time, n / solve_time,
            static_cast<unsigned long long>(nodes), static_cast<double>(nodes) / solve_time, baseline_time,
            n / baseline_time, baseline_time / solve_time, l + 1 < std::size(LEVELS) ? "," : "");
        std::fflush(stdout);
    }
    std::printf("  ],\n  \"scores_agree\": %s\n}\n", agree ? "true" : "false");
    return agree ? 0 : 1;
}
