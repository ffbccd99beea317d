// Perft benchmark of the board core: leaf counts of the game tree from the start
// position, a pass counting as a move and a finished game as one leaf, single thread.
//
// Modes: "full" plays every move of the last ply (its flips are computed and checked);
// "bulk" counts the last ply as the number of legal moves (1 for a pass or a finished
// game).  The baseline is a plain scalar move generator (direction-by-direction shifts
// and flip walks, no tables, no vector code) run on the same tree in the same process,
// so the speed is also reported as a ratio that does not depend on the machine.
//
// Usage: perft [--depth N] [--mode full|bulk|both] [--baseline-depth N] [--commit ID]
// Prints one JSON object on standard output.
#include <bit>
#include <chrono>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <string>
#include <vector>

#include "engine/board/moves.hpp"
#include "engine/board/square.hpp"

using namespace brakka;

namespace {

// Published leaf counts from the start position, depth 0..14.
constexpr uint64_t KNOWN[] = {1,        4,         12,         56,          244,         1396,
                              8200,     55092,     390216,     3005288,     24571284,    212258800,
                              1939886636, 18429641748ull, 184042084196ull};

constexpr Bitboards START{square_bit(SQUARE_E4) | square_bit(SQUARE_D5), square_bit(SQUARE_D4) | square_bit(SQUARE_E5)};

// Leaves of the last ply below a position, a pass or a finished game counting one.
// Bulk counts the legal moves; full plays each of them, checking that it flips.
template <bool Bulk>
[[gnu::always_inline]] inline uint64_t last_ply(Bitboards position) {
    uint64_t moves = legal_moves(position.player, position.opponent);
    if constexpr (Bulk) {
        return moves ? std::popcount(moves) : 1;
    } else {
        if (!moves) return 1;
        uint64_t leaves = 0;
        for (; moves; moves &= moves - 1) {
            leaves += flips_at(std::countr_zero(moves), position.player, position.opponent) != 0;
        }
        return leaves;
    }
}

// depth >= 1.  The last two plies are one loop, so that the children of a node (each
// a flip and a move generation) are independent work the processor can overlap.
template <bool Bulk>
uint64_t perft(Bitboards position, int depth) {
    if (depth == 1) return last_ply<Bulk>(position);
    uint64_t moves = legal_moves(position.player, position.opponent);
    if (!moves) {
        if (!legal_moves(position.opponent, position.player)) return 1;
        return perft<Bulk>(pass_move(position), depth - 1);
    }
    uint64_t leaves = 0;
    if (depth == 2) {
        for (; moves; moves &= moves - 1) leaves += last_ply<Bulk>(play_move(position, std::countr_zero(moves)));
    } else {
        for (; moves; moves &= moves - 1) leaves += perft<Bulk>(play_move(position, std::countr_zero(moves)), depth - 1);
    }
    return leaves;
}

// ----------------------------------------------------------------- scalar baseline

constexpr uint64_t NOT_A = 0xFEFEFEFEFEFEFEFE, NOT_H = 0x7F7F7F7F7F7F7F7F;

uint64_t shift(uint64_t b, int direction) {
    switch (direction) {
        case 0: return (b << 1) & NOT_A;
        case 1: return (b >> 1) & NOT_H;
        case 2: return b << 8;
        case 3: return b >> 8;
        case 4: return (b << 9) & NOT_A;
        case 5: return (b >> 9) & NOT_H;
        case 6: return (b << 7) & NOT_H;
        default: return (b >> 7) & NOT_A;
    }
}

uint64_t baseline_moves(uint64_t player, uint64_t opponent) {
    uint64_t moves = 0;
    for (int d = 0; d < 8; ++d) {
        uint64_t run = shift(player, d) & opponent;
        for (int k = 0; k < 5; ++k) run |= shift(run, d) & opponent;
        moves |= shift(run, d);
    }
    return moves & ~(player | opponent);
}

uint64_t baseline_flips(int square, uint64_t player, uint64_t opponent) {
    uint64_t flips = 0;
    for (int d = 0; d < 8; ++d) {
        uint64_t run = 0, b = shift(square_bit(square), d);
        for (; b & opponent; b = shift(b, d)) run |= b;
        if (b & player) flips |= run;
    }
    return flips;
}

uint64_t baseline_perft(Bitboards position, int depth) {
    uint64_t moves = baseline_moves(position.player, position.opponent);
    if (!moves) {
        if (!baseline_moves(position.opponent, position.player)) return 1;
        if (depth == 1) return 1;
        return baseline_perft(pass_move(position), depth - 1);
    }
    if (depth == 1) return std::popcount(moves);
    uint64_t leaves = 0;
    for (; moves; moves &= moves - 1) {
        const int s = std::countr_zero(moves);
        leaves += baseline_perft(play_flips(position, s, baseline_flips(s, position.player, position.opponent)), depth - 1);
    }
    return leaves;
}

// ----------------------------------------------------------------- driver

struct Run {
    std::string mode;
    int depth;
    uint64_t leaves;
    double seconds;
};

template <class F>
Run timed(const char* mode, int depth, F count) {
    const auto start = std::chrono::steady_clock::now();
    const uint64_t leaves = count();
    const std::chrono::duration<double> elapsed = std::chrono::steady_clock::now() - start;
    return Run{mode, depth, leaves, elapsed.count()};
}

std::string machine_name() {
    std::ifstream cpuinfo("/proc/cpuinfo");
    for (std::string line; std::getline(cpuinfo, line);) {
        if (line.rfind("model name", 0) == 0) return line.substr(line.find(':') + 2);
    }
    return "unknown";
}

void print_run(const Run& run, bool last) {
    const bool known = run.depth < static_cast<int>(std::size(KNOWN));
    std::printf("    {\"mode\": \"%s\", \"depth\": %d, \"leaves\": %llu, \"expected\": %s, \"seconds\": %.3f, "
                "\"leaves_per_second\": %.0f}%s\n",
                run.mode.c_str(), run.depth, static_cast<unsigned long long>(run.leaves),
                known ? std::to_string(KNOWN[run.depth]).c_str() : "null", run.seconds, run.leaves / run.seconds,
                last ? "" : ",");
}

}  // namespace

int main(int argc, char** argv) {
    int depth = 12, baseline_depth = 11;
    std::string mode = "both", commit = "unknown";
    for (int i = 1; i + 1 < argc; i += 2) {
        if (!std::strcmp(argv[i], "--depth")) depth = std::atoi(argv[i + 1]);
        else if (!std::strcmp(argv[i], "--baseline-depth")) baseline_depth = std::atoi(argv[i + 1]);
        else if (!std::strcmp(argv[i], "--mode")) mode = argv[i + 1];
        else if (!std::strcmp(argv[i], "--commit")) commit = argv[i + 1];
        else {
            std::fprintf(stderr, "usage: perft [--depth N] [--mode full|bulk|both] [--baseline-depth N] [--commit ID]\n");
            return 2;
        }
    }
    if (depth < 1 || baseline_depth < 1 || (mode != "full" && mode != "bulk" && mode != "both")) {
        std::fprintf(stderr, "perft: depths must be at least 1 and the mode full, bulk or both\n");
        return 2;
    }

    const Run baseline = timed("baseline-bulk", baseline_depth, [&] { return baseline_perft(START, baseline_depth); });
    const Run same = timed("bulk", baseline_depth, [&] { return perft<true>(START, baseline_depth); });
    std::vector<Run> runs;
    if (mode != "bulk") runs.push_back(timed("full", depth, [&] { return perft<false>(START, depth); }));
    if (mode != "full") runs.push_back(timed("bulk", depth, [&] { return perft<true>(START, depth); }));

    bool correct = baseline.leaves == same.leaves;
    for (const Run& run : runs) correct &= run.depth >= static_cast<int>(std::size(KNOWN)) || run.leaves == KNOWN[run.depth];
    std::printf("{\n  \"benchmark\": \"perft\",\n  \"machine\": \"%s\",\n  \"commit\": \"%s\",\n  \"threads\": 1,\n",
                machine_name().c_str(), commit.c_str());
    std::printf("  \"baseline\": [\n");
    print_run(baseline, false);
    print_run(same, true);
    std::printf("  ],\n  \"speedup_over_baseline\": %.2f,\n  \"runs\": [\n", baseline.seconds / same.seconds);
    for (size_t i = 0; i < runs.size(); ++i) print_run(runs[i], i + 1 == runs.size());
    std::printf("  ],\n  \"correct\": %s\n}\n", correct ? "true" : "false");
    return correct ? 0 : 1;
}
