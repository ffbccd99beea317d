// Evaluation benchmark: network_eval and class_moves per second on one thread.
//
// Positions: a fixed set (10,000 by default) taken from random games with a fixed seed,
// every position of each game until the set is full, passes included.  Each mode runs
// over the whole set several times and keeps its best time.
//
// Baselines, measured in the same run on the same positions:
//  - network_eval against a scalar network: the same features and pattern rows, then
//    the hidden layer, output layer and feature term as plain loops; the two values are
//    compared on every position;
//  - network_eval against network_eval_reference, the vector kernel that multiplies the
//    rows by the hidden matrix (what the slot products replace), compared the same way;
//  - class_moves against order_by_mobility, the cheap static ordering of the board core,
//    on the positions with at least two legal moves.
//
// Usage: bench_evaluation WEIGHTS [--positions N] [--repeats N] [--commit ID]
// Prints one JSON object on standard output.
#include <algorithm>
#include <bit>
#include <chrono>
#include <cmath>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <random>
#include <string>
#include <vector>

#include "engine/board/moves.hpp"
#include "engine/board/ordering.hpp"
#include "engine/evaluation/classing.hpp"
#include "engine/evaluation/network.hpp"
#include "engine/evaluation/weights.hpp"

using namespace brakka;

namespace {

std::vector<Bitboards> game_positions(std::size_t count) {
    std::mt19937_64 random(20240611);
    std::vector<Bitboards> positions;
    while (positions.size() < count) {
        Bitboards p{square_bit(SQUARE_E4) | square_bit(SQUARE_D5), square_bit(SQUARE_D4) | square_bit(SQUARE_E5)};
        while (positions.size() < count) {
            positions.push_back(p);
            uint64_t moves = legal_moves(p.player, p.opponent);
            if (moves == 0) {
                if (legal_moves(p.opponent, p.player) == 0) break;
                p = pass_move(p);
                continue;
            }
            for (int skip = static_cast<int>(random() % std::popcount(moves)); skip > 0; --skip) moves &= moves - 1;
            p = play_move(p, std::countr_zero(moves));
        }
    }
    return positions;
}

// The network with plain loops: the baseline of the vector kernel.
float scalar_network_eval(uint64_t own, uint64_t opponent) {
    float f[EVALUATION_FEATURE_COUNT];
    const int ply = std::clamp(evaluation_features(own, opponent, f), 0, PLY_COUNT - 1);
    const StageNetwork& net = *stageNetworkByPly[ply];
    const float* rows[PATTERN_INSTANCES];
    pattern_rows(own, opponent, net.patternTable, rows);
    const int m = net.hiddenCount;
    float u = 0.0f;
    for (int g = 0; g < PATTERN_SLOTS; ++g) {
        for (int i = 0; i < m; ++i) {
            float h = 0.0f;
            for (int j = 0; j < PATTERN_SLOTS; ++j) {
                const float* row = rows[SYMMETRY_SLOTS[g][j]];
                const float* w = net.hiddenWeights + i * PATTERN_SLOTS * EMBEDDING_WIDTH + j * EMBEDDING_WIDTH;
                for (int k = 0; k < EMBEDDING_WIDTH; ++k) h += row[k] * w[k];
            }
            u += std::max(h, 0.0f) * net.outputWeights[g * m + i];
        }
    }
    for (int i = 0; i < EVALUATION_FEATURE_COUNT; ++i) u += net.featureWeights[i] * f[i] + net.featureOffsets[i];
    return u > 1.0f ? 64.0f : u >= -1.0f ? 64.0f * u : -64.0f;
}

template <class Body>
double best_seconds(int repeats, Body body) {
    double best = 1e30;
    for (int r = 0; r < repeats; ++r) {
        const auto start = std::chrono::steady_clock::now();
        body();
        const std::chrono::duration<double> elapsed = std::chrono::steady_clock::now() - start;
        best = std::min(best, elapsed.count());
    }
    return best;
}

std::string machine_name() {
    std::ifstream cpuinfo("/proc/cpuinfo");
    for (std::string line; std::getline(cpuinfo, line);) {
        if (line.rfind("model name", 0) == 0) return line.substr(line.find(':') + 2);
    }
    return "unknown";
}

// Keeps a value alive so the timed loops are not optimised away.
volatile float sinkValue;
volatile int sinkCount;

}  // namespace

int main(int argc, char** argv) {
    if (argc < 2) {
        std::fprintf(stderr, "usage: bench_evaluation WEIGHTS [--positions N] [--repeats N] [--commit ID]\n");
        return 2;
    }
    int count = 10000, repeats = 5;
    std::string commit = "unknown";
    for (int i = 2; i + 1 < argc; i += 2) {
        if (!std::strcmp(argv[i], "--positions")) count = std::atoi(argv[i + 1]);
        else if (!std::strcmp(argv[i], "--repeats")) repeats = std::atoi(argv[i + 1]);
        else if (!std::strcmp(argv[i], "--commit")) commit = argv[i + 1];
        else {
            std::fprintf(stderr, "bench_evaluation: unknown option %s\n", argv[i]);
            return 2;
        }
    }
    if (count <= 0 || repeats <= 0) {
        std::fprintf(stderr, "bench_evaluation: positions and repeats must be positive\n");
        return 2;
    }
    if (load_weights_from(argv[1]) != 0 || build_pattern_tables() != 0) {
        std::fprintf(stderr, "bench_evaluation: cannot load the weights file %s\n", argv[1]);
        return 1;
    }
    fill_stage_network_by_ply();

    const std::vector<Bitboards> positions = game_positions(static_cast<std::size_t>(count));
    std::vector<std::pair<Bitboards, uint64_t>> ordered;  // positions with two moves or more
    for (const Bitboards& p : positions) {
        const uint64_t moves = legal_moves(p.player, p.opponent);
        if (std::popcount(moves) >= 2) ordered.emplace_back(p, moves);
    }

    float worst = 0.0f, worstReference = 0.0f;
    for (const Bitboards& p : positions) {
        const float value = network_eval(p.player, p.opponent);
        worst = std::max(worst, std::fabs(value - scalar_network_eval(p.player, p.opponent)));
        worstReference = std::max(worstReference, std::fabs(value - network_eval_reference(p.player, p.opponent)));
    }
    const auto evaluate_all = [&](float (*evaluate)(uint64_t, uint64_t)) {
        return best_seconds(repeats, [&] {
            float sum = 0.0f;
            for (const Bitboards& p : positions) sum += evaluate(p.player, p.opponent);
            sinkValue = sinkValue + sum;
        });
    };
    const auto order_all = [&](int (*order)(Bitboards, uint64_t, uint8_t*)) {
        return best_seconds(repeats, [&] {
            uint8_t out[64];
            int sum = 0;
            for (const auto& [p, moves] : ordered) sum += order(p, moves, out) + out[0];
            sinkCount = sinkCount + sum;
        });
    };
    const double scalar = evaluate_all(scalar_network_eval);
    const double reference = evaluate_all(network_eval_reference);
    const double vector = evaluate_all(network_eval);
    const double mobility = order_all(order_by_mobility);
    const double classing = order_all(class_moves);
    release_weights();

    const double n = static_cast<double>(positions.size()), orderings = static_cast<double>(ordered.size());
    std::printf("{\n  \"benchmark\": \"evaluation\",\n  \"machine\": \"%s\",\n  \"commit\": \"%s\",\n  \"threads\": 1,\n",
                machine_name().c_str(), commit.c_str());
    std::printf("  \"positions\": %zu,\n  \"ordered_positions\": %zu,\n  \"repeats\": %d,\n", positions.size(),
                ordered.size(), repeats);
    std::printf("  \"network_eval\": {\"per_second\": %.0f, \"baseline\": \"scalar network\", "
                "\"baseline_per_second\": %.0f, \"ratio\": %.2f, \"max_difference\": %.6f},\n",
                n / vector, n / scalar, scalar / vector, static_cast<double>(worst));
    std::printf("  \"network_eval_against_reference\": {\"per_second\": %.0f, \"baseline\": \"network_eval_reference\", "
                "\"baseline_per_second\": %.0f, \"ratio\": %.2f, \"max_difference\": %.6f},\n",
                n / vector, n / reference, reference / vector, static_cast<double>(worstReference));
    std::printf("  \"class_moves\": {\"per_second\": %.0f, \"baseline\": \"order_by_mobility\", "
                "\"baseline_per_second\": %.0f, \"ratio\": %.2f}\n}\n",
                orderings / classing, orderings / mobility, mobility / classing);
    return 0;
}
