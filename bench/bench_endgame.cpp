// Speed of the exact endgame solver on FFO test positions.
//
// Two modes, both on the bootstrap network (or any weights file given):
//   * "exact": each position is solved by solve_exact with the full window on the calling
//     thread, tables cleared before each, no evaluation pool.  With --fingerprint the
//     transposition tables are hashed after each solve: one thread visits a fixed tree,
//     so equal fingerprints between two builds mean the same nodes were searched with
//     the same results and the same stored move lists.
//   * "root": each position goes through solve_exact_root (presearch, K root tasks,
//     evaluation pool) with T threads, as an analysis request would run it; --split
//     chooses the engine's thread split (search: every thread searches, the default;
//     pooled: with the evaluation pool).
// Each position reports its best time over --repeats runs (with that run's node count and
// nodes per second) and its score, which must
// equal the published one.  The default set (FFO #20-#34; #20, with 6 empty squares,
// is below the searches and skipped) takes about 4 s in all on one thread.  Compare two
// builds by running both binaries alternately and taking medians of total_seconds.
//
// Usage: bench_endgame --weights FILE [--mode exact|root] [--threads T] [--split search|pooled]
//                      [--first N] [--last N] [--repeats R] [--fingerprint] [--obf FILE]
// Prints one JSON object on standard output.
#include <sys/utsname.h>

#include <algorithm>
#include <bit>
#include <chrono>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <string>
#include <vector>

#include "engine/board/moves.hpp"
#include "engine/board/square.hpp"
#include "engine/endgame/root.hpp"
#include "engine/endgame/solve.hpp"
#include "engine/endgame/split_points.hpp"
#include "engine/evaluation/weights.hpp"
#include "engine/library/library.hpp"
#include "engine/midgame/root.hpp"
#include "engine/midgame/shallow_search.hpp"
#include "engine/search/control.hpp"
#include "engine/search/pool.hpp"
#include "engine/search/root_tasks.hpp"
#include "engine/search/tables.hpp"

using namespace brakka;

namespace {

struct Position {
    int number;
    Bitboards board;
    int published;  // best published score
};

// One line of the FFO file: 64 cells from A1 ('X' black, 'O' white), the side to
// move, then "MOVE:+score;" entries.
bool parse_obf(const std::string& line, int number, Position& out) {
    if (line.size() < 66) return false;
    uint64_t black = 0, white = 0;
    for (int s = 0; s < 64; ++s) {
        if (line[s] == 'X') black |= square_bit(s);
        if (line[s] == 'O') white |= square_bit(s);
    }
    const bool blackToMove = line[65] == 'X';
    out.number = number;
    out.board = blackToMove ? Bitboards{black, white} : Bitboards{white, black};
    out.published = -1000;
    for (std::size_t at = line.find(':'); at != std::string::npos; at = line.find(':', at + 1)) {
        out.published = std::max(out.published, std::atoi(line.c_str() + at + 1));
    }
    return true;
}

// FNV-1a over the meaningful fields of every used entry of both slots of the
// transposition table (the move bytes beyond an entry's count are whatever the node's buffer held).
uint64_t table_fingerprint() {
    uint64_t h = 0xcbf29ce484222325ULL;
    const auto mix = [&h](uint64_t v) { h = (h ^ v) * 0x100000001b3ULL; };
    for (const TableEntry TableBucket::* slot : {&TableBucket::deep, &TableBucket::recent}) {
        for (std::size_t i = 0; i < TABLE_SIZE; ++i) {
            const TableEntry& e = transpositionTables.buckets[i].*slot;
            if (e.signature == 0) continue;
            mix(i);
            mix(e.signature);
            mix(static_cast<uint64_t>(static_cast<uint8_t>(e.depth)) | uint64_t{e.flags} << 8 |
                uint64_t{e.score} << 32);
            for (int m = 0; m < e.moveCount && m < TABLE_MOVES; ++m) mix(e.moves[m]);
        }
    }
    return h;
}

double seconds_since(std::chrono::steady_clock::time_point start) {
    return std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
}

double process_cpu_seconds() {
    timespec t{};
    clock_gettime(CLOCK_PROCESS_CPUTIME_ID, &t);
    return static_cast<double>(t.tv_sec) + 1e-9 * static_cast<double>(t.tv_nsec);
}

int empties_of(Bitboards p) { return 64 - std::popcount(p.player | p.opponent); }

// Tables are cleared by the caller, outside the timed span.
int solve_once(const Position& p, bool rootMode) {
    abortFlag.store(0);
    if (!rootMode) return solve_exact(p.board, -65, 65, empties_of(p.board));
    RootSearch root;
    root.position = p.board;
    root.ply = 60 - empties_of(p.board);
    root.iterate = run_root_schedule;
    root.shallow = search_shallow;
    const int best = solve_exact_root(root);
    return static_cast<int>(root.moves[best].score);
}

std::string machine() {
    utsname u{};
    uname(&u);
    return std::string(u.machine) + " " + u.release;
}

}  // namespace

int main(int argc, char** argv) {
    // The FFO suite the tests use, kept in the repository.
    std::string weights, mode = "exact", split = "search",
                         obf = (std::filesystem::path(__FILE__).parent_path().parent_path() / "tests" / "data" /
                                "ffo-endgame-1-59.obf")
                                   .string();
    int threads = 1, first = 20, last = 34, repeats = 3;
    bool fingerprint = false;
    for (int i = 1; i < argc; ++i) {
        const std::string a = argv[i];
        const auto next = [&]() -> std::string { return i + 1 < argc ? argv[++i] : ""; };
        if (a == "--weights") weights = next();
        else if (a == "--mode") mode = next();
        else if (a == "--threads") threads = std::atoi(next().c_str());
        else if (a == "--split") split = next();
        else if (a == "--first") first = std::atoi(next().c_str());
        else if (a == "--last") last = std::atoi(next().c_str());
        else if (a == "--repeats") repeats = std::atoi(next().c_str());
        else if (a == "--obf") obf = next();
        else if (a == "--fingerprint") fingerprint = true;
        else {
            std::fprintf(stderr, "unknown argument %s\n", a.c_str());
            return 2;
        }
    }
    const bool rootMode = mode == "root";
    if (weights.empty() || (!rootMode && mode != "exact") || threads < 1 || threads > 8 || repeats < 1 ||
        (split != "search" && split != "pooled")) {
        std::fprintf(stderr, "usage: bench_endgame --weights FILE [--mode exact|root] [--threads T] ...\n");
        return 2;
    }

    std::vector<Position> positions;
    std::ifstream in(obf);
    std::string line;
    for (int number = 1; std::getline(in, line); ++number) {
        Position p;
        if (number < first || number > last || !parse_obf(line, number, p)) continue;
        const int n = empties_of(p.board);
        if (n < 10 || n > 32) continue;
        positions.push_back(p);
    }
    if (positions.empty()) {
        std::fprintf(stderr, "no positions read from %s\n", obf.c_str());
        return 2;
    }

    threadCount = threads;
    threadSplit = split == "pooled" ? ThreadSplit::Pooled : ThreadSplit::SearchOnly;
    if (tables_allocate() != 0 || load_weights_from(weights.c_str()) != 0 || build_pattern_tables() != 0) {
        std::fprintf(stderr, "engine set-up failed (weights %s)\n", weights.c_str());
        return 1;
    }
    fill_stage_network_by_ply();
    library_release();
    if (rootMode && (pool_create(pool_worker_count(threads)) != 0 || task_team_create(threads - 1) != 0)) {
        std::fprintf(stderr, "pool or task team creation failed\n");
        return 1;
    }

    std::printf("{\"benchmark\": \"endgame\", \"mode\": \"%s\", \"threads\": %d, \"split\": \"%s\", \"repeats\": %d, "
                "\"machine\": \"%s\",\n \"positions\": [",
                mode.c_str(), rootMode ? threads : 1, split.c_str(), repeats, machine().c_str());
    double total = 0.0;
    uint64_t totalNodes = 0;
    double totalIdle = 0.0, totalCpu = 0.0;
    bool allCorrect = true;
    for (std::size_t k = 0; k < positions.size(); ++k) {
        const Position& p = positions[k];
        double best = 1e30;
        int score = 0;
        uint64_t print = 0, nodes = 0;
        double idleShare = 0.0, cpuSeconds = 0.0;
        for (int r = 0; r < repeats; ++r) {
            tables_clear();
            take_nodes();
            split_idle_take();
            const double cpuStart = process_cpu_seconds();
            const auto start = std::chrono::steady_clock::now();
            score = solve_once(p, rootMode);
            const double seconds = seconds_since(start);
            const double cpu = process_cpu_seconds() - cpuStart;
            const uint64_t counted = take_nodes();
            if (seconds < best) {
                best = seconds;
                nodes = counted;
                idleShare = 1e-9 * static_cast<double>(split_idle_take()) / std::max(cpu, 1e-9);
                cpuSeconds = cpu;
            }
            if (fingerprint && r == 0 && !rootMode) print = table_fingerprint();
        }
        total += best;
        totalNodes += nodes;
        totalIdle += idleShare * best;
        totalCpu += cpuSeconds;
        allCorrect = allCorrect && score == p.published;
        std::printf("%s\n  {\"ffo\": %d, \"empties\": %d, \"seconds\": %.4f, \"nodes\": %llu, \"nodes_per_second\": %.0f, "
                    "\"cpu_seconds\": %.3f, \"idle_share\": %.3f, \"score\": %d, \"published\": %d",
                    k ? "," : "", p.number, empties_of(p.board), best, static_cast<unsigned long long>(nodes),
                    static_cast<double>(nodes) / std::max(best, 1e-9), cpuSeconds, idleShare, score, p.published);
        if (fingerprint && !rootMode) std::printf(", \"fingerprint\": \"%016llx\"", static_cast<unsigned long long>(print));
        std::printf("}");
        std::fflush(stdout);
    }
    std::printf("],\n \"total_seconds\": %.4f, \"total_nodes\": %llu, \"nodes_per_second\": %.0f, \"cpu_seconds\": %.3f, "
                "\"idle_share\": %.3f, \"all_correct\": %s}\n",
                total, static_cast<unsigned long long>(totalNodes), static_cast<double>(totalNodes) / std::max(total, 1e-9),
                totalCpu, totalIdle / std::max(total, 1e-9),
                allCorrect ? "true" : "false");
    pool_shutdown();
    task_team_shutdown();
    release_weights();
    tables_release();
    return allCorrect ? 0 : 1;
}
