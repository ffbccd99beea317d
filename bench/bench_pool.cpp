// Evaluation pool benchmark: network evaluations of frontier-like batches on
// the pool against the same evaluations on one thread.
//
// The work is what a frontier node hands the pool: the children of one
// position (at most 16, the common batch size in the midgame), evaluated by the
// workers while the calling thread evaluates the position itself.  Positions come
// from random games with a fixed seed, every ply from 10 to 50 with at least four
// legal moves.  The baseline evaluates the same positions in the same order on
// the calling thread.  Each mode runs several times and keeps its best time;
// results are compared bit for bit with the baseline.
//
// Two pool modes: "warm", batches back to back as in a search (the workers are
// still polling for work when the next batch comes), and "cold", a pause
// before every batch long enough for the workers to fall asleep, timing the
// batches alone: the cost of waking sleeping workers through their condition
// variables.
//
// Usage: bench_pool WEIGHTS [--workers W[,W...]] [--games N] [--repeats N] [--commit ID]
// Prints one JSON object on standard output.
#include <algorithm>
#include <bit>
#include <chrono>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <random>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "engine/board/moves.hpp"
#include "engine/evaluation/network.hpp"
#include "engine/evaluation/weights.hpp"
#include "engine/search/pool.hpp"

using namespace brakka;

namespace {

constexpr int MAX_BATCH = 16;

struct Node {
    Bitboards position;
    Bitboards children[MAX_BATCH];
    int count;
};

std::vector<Node> frontier_nodes(int games) {
    std::mt19937_64 random(20240611);
    std::vector<Node> nodes;
    for (int game = 0; game < games; ++game) {
        Bitboards p{square_bit(SQUARE_E4) | square_bit(SQUARE_D5), square_bit(SQUARE_D4) | square_bit(SQUARE_E5)};
        for (int ply = 0; ply < 60; ++ply) {
            uint64_t moves = legal_moves(p.player, p.opponent);
            if (moves == 0) {
                p = pass_move(p);
                moves = legal_moves(p.player, p.opponent);
                if (moves == 0) break;
            }
            if (ply >= 10 && ply <= 50 && std::popcount(moves) >= 4) {
                Node node{p, {}, 0};
                for (uint64_t m = moves; m != 0 && node.count < MAX_BATCH; m &= m - 1) {
                    node.children[node.count++] = play_move(p, std::countr_zero(m));
                }
                nodes.push_back(node);
            }
            const int pick = static_cast<int>(random() % static_cast<uint64_t>(std::popcount(moves)));
            for (int i = 0; i < pick; ++i) moves &= moves - 1;
            p = play_move(p, std::countr_zero(moves));
        }
    }
    return nodes;
}

// Per node: the node's own value, then its children's, in order.
using Values = std::vector<float>;

void evaluate_sequential(const std::vector<Node>& nodes, Values& out) {
    out.clear();
    for (const Node& node : nodes) {
        out.push_back(network_eval(node.position.player, node.position.opponent));
        for (int i = 0; i < node.count; ++i) out.push_back(network_eval(node.children[i].player, node.children[i].opponent));
    }
}

void evaluate_pooled(const std::vector<Node>& nodes, Values& out) {
    out.clear();
    for (const Node& node : nodes) {
        if (!pool_try_acquire()) std::abort();  // the benchmark is the only user
        for (int i = 0; i < node.count; ++i) pool_enqueue(node.children[i]);
        pool_dispatch();
        out.push_back(network_eval(node.position.player, node.position.opponent));
        pool_collect();
        for (int i = 0; i < node.count; ++i) out.push_back(pool_result(i));
        pool_release();
    }
}

// Only the batches are timed; before each one the workers are left idle long
// enough to go to sleep.
double cold_seconds(const std::vector<Node>& nodes, Values& out) {
    out.clear();
    double total = 0.0;
    for (const Node& node : nodes) {
        std::this_thread::sleep_for(std::chrono::microseconds(300));
        const auto start = std::chrono::steady_clock::now();
        if (!pool_try_acquire()) std::abort();
        for (int i = 0; i < node.count; ++i) pool_enqueue(node.children[i]);
        pool_dispatch();
        out.push_back(network_eval(node.position.player, node.position.opponent));
        pool_collect();
        for (int i = 0; i < node.count; ++i) out.push_back(pool_result(i));
        pool_release();
        const std::chrono::duration<double> elapsed = std::chrono::steady_clock::now() - start;
        total += elapsed.count();
    }
    return total;
}

template <class F>
double best_seconds(int repeats, F run) {
    double best = 1e30;
    for (int r = 0; r < repeats; ++r) {
        const auto start = std::chrono::steady_clock::now();
        run();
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

std::vector<int> parse_workers(const char* text) {
    std::vector<int> list;
    std::stringstream in(text);
    for (std::string item; std::getline(in, item, ',');) list.push_back(std::atoi(item.c_str()));
    return list;
}

}  // namespace

int main(int argc, char** argv) {
    if (argc < 2) {
        std::fprintf(stderr, "usage: bench_pool WEIGHTS [--workers W[,W...]] [--games N] [--repeats N] [--commit ID]\n");
        return 2;
    }
    std::vector<int> workerCounts = {2, 3, 4};
    int games = 100, repeats = 5;
    std::string commit = "unknown";
    for (int i = 2; i + 1 < argc; i += 2) {
        if (!std::strcmp(argv[i], "--workers")) workerCounts = parse_workers(argv[i + 1]);
        else if (!std::strcmp(argv[i], "--games")) games = std::atoi(argv[i + 1]);
        else if (!std::strcmp(argv[i], "--repeats")) repeats = std::atoi(argv[i + 1]);
        else if (!std::strcmp(argv[i], "--commit")) commit = argv[i + 1];
        else {
            std::fprintf(stderr, "bench_pool: unknown option %s\n", argv[i]);
            return 2;
        }
    }
    if (games < 1 || repeats < 1 || workerCounts.empty() ||
        std::any_of(workerCounts.begin(), workerCounts.end(), [](int w) { return w < 1 || w > MAX_POOL_WORKERS; })) {
        std::fprintf(stderr, "bench_pool: games, repeats and workers (1..32) must be positive\n");
        return 2;
    }
    if (load_weights_from(argv[1]) != 0 || build_pattern_tables() != 0) {
        std::fprintf(stderr, "bench_pool: cannot load the weights file %s\n", argv[1]);
        return 1;
    }
    fill_stage_network_by_ply();

    const std::vector<Node> nodes = frontier_nodes(games);
    size_t positions = 0;
    for (const Node& node : nodes) positions += 1 + static_cast<size_t>(node.count);

    Values expected, got;
    const double baseline = best_seconds(repeats, [&] { evaluate_sequential(nodes, expected); });
    bool correct = true;

    std::printf("{\n  \"benchmark\": \"pool\",\n  \"machine\": \"%s\",\n  \"commit\": \"%s\",\n", machine_name().c_str(),
                commit.c_str());
    std::printf("  \"logical_processors\": %u,\n  \"nodes\": %zu,\n  \"positions\": %zu,\n", std::thread::hardware_concurrency(),
                nodes.size(), positions);
    std::printf("  \"baseline\": {\"mode\": \"one thread\", \"seconds\": %.4f, \"positions_per_second\": %.0f},\n", baseline,
                static_cast<double>(positions) / baseline);
    std::printf("  \"runs\": [\n");
    for (size_t r = 0; r < workerCounts.size(); ++r) {
        const int w = workerCounts[r];
        if (pool_create(w) != 0) {
            std::fprintf(stderr, "bench_pool: cannot start %d workers\n", w);
            return 1;
        }
        const double warm = best_seconds(repeats, [&] { evaluate_pooled(nodes, got); });
        correct &= got == expected;
        const double cold = cold_seconds(nodes, got);
        correct &= got == expected;
        pool_shutdown();
        for (const auto& [mode, seconds] : {std::pair{"warm", warm}, std::pair{"cold", cold}}) {
            std::printf("    {\"workers\": %d, \"mode\": \"%s\", \"seconds\": %.4f, \"positions_per_second\": %.0f, "
                        "\"speedup_over_baseline\": %.2f}%s\n",
                        w, mode, seconds, static_cast<double>(positions) / seconds, baseline / seconds,
                        r + 1 == workerCounts.size() && std::strcmp(mode, "cold") == 0 ? "" : ",");
        }
    }
    std::printf("  ],\n  \"correct\": %s\n}\n", correct ? "true" : "false");
    release_weights();
    return correct ? 0 : 1;
}
