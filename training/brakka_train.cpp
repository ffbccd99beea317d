// Batch work for training the evaluation network, on the engine core without Python.
//
//   brakka_train games FILE OUT
//       Replays one game a line ("<moves> <final> ..." as in the shared game files, moves
//       like f5d6c3, passes implicit, final = black - white) and writes a GameRecord for
//       every position whose side to move can play.
//   brakka_train selfplay OPENINGS OUT --weights W [--games-per-opening G] [--first A]
//                         [--count C] [--depth D] [--temperature T] [--seed S] [--threads N]
//       Plays games from the openings (one 8-move transcript a line) to the end: every
//       move is drawn with probability proportional to exp(value / T) over the values of
//       a depth-D search of each legal move, so the games stray from what strong players
//       would do.  Writes "<moves> <final>" lines, the format of the game files.
//   brakka_train branch IN OUT --weights W --depth D [--count K] [--temperature T] [--seed S]
//       K descendants of each position (default 1): from it, 1..D moves, each drawn with
//       probability proportional to exp(value / T) over the network's values of the legal
//       moves (passes are played and do not count).  Writes the descendants whose side to
//       move can play (a game that ends first gives none): positions near the games'
//       own, but ones no game reached, for the stages whose labels are cheap to solve.
//   brakka_train solve IN OUT --weights W [--threads N]
//       Exact final disc difference (int8, for the side to move) of each position.
//   brakka_train search IN OUT --weights W --depth D [--threads N]
//       Value (float32, discs for the side to move) of one alpha-beta search of depth D.
//   brakka_train shallow IN OUT --weights W --depth D [--threads N]
//       Value (float32) of the shallow search of depth D (0..16) that decides the endgame's
//       selective tests (engine/midgame/shallow_search.hpp), for fitting their cuts.
//   brakka_train features IN OUT
//       Per position 8 pattern codes (uint16, instances 0..7) and the 23 classing features
//       (uint8; the two edge scores, multiples of 0.5, are stored doubled).  The 21
//       evaluation features are classing features 0..12 and 15..22.
//   brakka_train evaluate IN OUT --weights W
//       network_eval of each position (float32), for checking an exported file.
//
// IN files are raw positions: 16 bytes each, the side to move's mask then the other side's
// (little-endian uint64).  The work is spread over N threads (default: every processor).
// The solvers and searches share one set of transposition tables across all positions and
// threads: an entry holds the bounds of its own position whatever root led to it, so there
// is nothing to clear between positions, unlike the public API, which clears 768 MiB per
// analysis.  Progress with rates and the estimated time left goes to standard error.
#include <algorithm>
#include <atomic>
#include <bit>
#include <chrono>
#include <cmath>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <mutex>
#include <random>
#include <string>
#include <thread>
#include <vector>

#include "engine/board/moves.hpp"
#include "engine/board/square.hpp"
#include "engine/endgame/solve.hpp"
#include "engine/evaluation/classing.hpp"
#include "engine/evaluation/network.hpp"
#include "engine/evaluation/weights.hpp"
#include "engine/library/library.hpp"
#include "engine/midgame/search.hpp"
#include "engine/midgame/shallow_search.hpp"
#include "engine/search/control.hpp"
#include "engine/search/tables.hpp"

using namespace brakka;

namespace {

constexpr Bitboards START{square_bit(SQUARE_E4) | square_bit(SQUARE_D5), square_bit(SQUARE_D4) | square_bit(SQUARE_E5)};

// One position of a game record, 24 bytes.
struct GameRecord {
    uint64_t player;    // side to move
    uint64_t opponent;
    uint32_t game;      // line number in the file, from 0
    uint8_t empties;
    int8_t moverFinal;  // the game's final score for the side to move
    uint8_t moveIndex;  // moves played before this position (passes not counted)
    uint8_t blackToMove;
};
static_assert(sizeof(GameRecord) == 24);

struct Options {
    std::vector<std::string> files;
    std::string weights;
    int threads = static_cast<int>(std::thread::hardware_concurrency());
    int depth = 4;
    int gamesPerOpening = 1;
    long first = 0;
    long count = -1;
    double temperature = 1.0;
    uint64_t seed = 1;
};

[[noreturn]] void fail(const std::string& message) {
    std::fprintf(stderr, "brakka_train: %s\n", message.c_str());
    std::exit(2);
}

int empties_of(Bitboards p) { return 64 - std::popcount(p.player | p.opponent); }

std::vector<Bitboards> read_positions(const std::string& path) {
    std::ifstream in(path, std::ios::binary);
    if (!in) fail("cannot read " + path);
    std::vector<uint64_t> raw;
    in.seekg(0, std::ios::end);
    const auto bytes = static_cast<std::size_t>(in.tellg());
    if (bytes % 16 != 0) fail(path + ": size is not a multiple of 16 bytes");
    raw.resize(bytes / 8);
    in.seekg(0);
    in.read(reinterpret_cast<char*>(raw.data()), static_cast<std::streamsize>(bytes));
    std::vector<Bitboards> positions(bytes / 16);
    for (std::size_t i = 0; i < positions.size(); ++i) positions[i] = Bitboards{raw[2 * i], raw[2 * i + 1]};
    return positions;
}

template <class T>
void write_all(const std::string& path, const std::vector<T>& values) {
    // Written beside the target and renamed, so an interrupted run never leaves a
    // file that looks finished to the resuming pipeline.
    const std::string partial = path + ".partial";
    std::FILE* file = std::fopen(partial.c_str(), "wb");
    if (file == nullptr) fail("cannot write " + partial);
    const bool ok = std::fwrite(values.data(), sizeof(T), values.size(), file) == values.size();
    if (std::fclose(file) != 0 || !ok) fail("write error on " + partial);
    if (std::rename(partial.c_str(), path.c_str()) != 0) fail("cannot rename " + partial);
}

void load_engine(const std::string& weights) {
    if (weights.empty()) fail("--weights FILE is required");
    threadCount = 1;
    abortFlag.store(0);
    library_release();
    if (tables_allocate() != 0) fail("cannot allocate the search tables");
    tables_clear();
    if (load_weights_from(weights.c_str()) != 0 || build_pattern_tables() != 0) fail("cannot load weights " + weights);
    fill_stage_network_by_ply();
}

// Runs work(i) for i in 0..n-1 on the option's threads, reporting progress.
template <class Work>
void parallel_for(std::size_t n, int threads, const char* what, Work work) {
    std::atomic<std::size_t> next{0}, done{0};
    const auto start = std::chrono::steady_clock::now();
    std::mutex reportLock;
    double lastReport = 0.0;
    const auto worker = [&] {
        for (std::size_t i; (i = next.fetch_add(1)) < n;) {
            work(i);
            const std::size_t finished = done.fetch_add(1) + 1;
            const double elapsed = std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
            if (elapsed - lastReport >= 10.0 || finished == n) {
                std::lock_guard guard(reportLock);
                if (elapsed - lastReport >= 10.0 || finished == n) {
                    lastReport = elapsed;
                    const double rate = finished / std::max(elapsed, 1e-9);
                    std::fprintf(stderr, "  %s: %zu / %zu, %.1f/s, %.0f s elapsed, %.0f s left\n", what, finished, n, rate,
                                 elapsed, (n - finished) / std::max(rate, 1e-9));
                }
            }
        }
    };
    std::vector<std::thread> pool;
    for (int t = 1; t < std::max(threads, 1); ++t) pool.emplace_back(worker);
    worker();
    for (auto& t : pool) t.join();
}

// ------------------------------------------------------------ games

int square_of_name(char column, char row) {
    if (column < 'a' || column > 'h' || row < '1' || row > '8') return -1;
    return (column - 'a') + 8 * (row - '1');
}

// Replays one transcript from `position` (Black to move when from the start): calls
// visit(position, moveIndex, square, blackToMove) before each move; returns false on an
// illegal move.  On return `position` and `blackToMove` describe the end.
template <class Visit>
bool replay(const std::string& moves, Bitboards& position, bool& blackToMove, Visit visit) {
    for (std::size_t i = 0; i < moves.size(); i += 2) {
        if (legal_moves(position.player, position.opponent) == 0) {
            position = pass_move(position);
            blackToMove = !blackToMove;
        }
        const int s = square_of_name(moves[i], i + 1 < moves.size() ? moves[i + 1] : '0');
        if (s < 0 || !(legal_moves(position.player, position.opponent) & square_bit(s))) return false;
        visit(position, static_cast<int>(i / 2), s, blackToMove);
        position = play_move(position, s);
        blackToMove = !blackToMove;
    }
    return true;
}

int command_games(const Options& o) {
    if (o.files.size() != 2) fail("games FILE OUT");
    std::ifstream in(o.files[0]);
    if (!in) fail("cannot read " + o.files[0]);
    std::vector<GameRecord> records;
    std::string line;
    long bad = 0;
    for (uint32_t game = 0; std::getline(in, line); ++game) {
        const std::size_t space = line.find(' ');
        if (space == std::string::npos) {
            ++bad;
            continue;
        }
        const std::string moves = line.substr(0, space);
        const int final = std::atoi(line.c_str() + space + 1);
        Bitboards p = START;
        bool black = true;
        std::vector<GameRecord> game_records;
        const bool legal = replay(moves, p, black, [&](Bitboards at, int index, int, bool blackToMove) {
            game_records.push_back(GameRecord{at.player, at.opponent, game, static_cast<uint8_t>(empties_of(at)),
                                              static_cast<int8_t>(blackToMove ? final : -final),
                                              static_cast<uint8_t>(index), static_cast<uint8_t>(blackToMove)});
        });
        if (!legal || final < -64 || final > 64) {
            ++bad;
            continue;
        }
        records.insert(records.end(), game_records.begin(), game_records.end());
    }
    write_all(o.files[1], records);
    std::fprintf(stderr, "  games: %zu positions, %ld lines refused\n", records.size(), bad);
    return 0;
}

// ------------------------------------------------------------ self-play

std::string square_name(int s) { return {static_cast<char>('a' + s % 8), static_cast<char>('1' + s / 8)}; }

int command_selfplay(const Options& o) {
    if (o.files.size() != 2) fail("selfplay OPENINGS OUT");
    load_engine(o.weights);
    std::ifstream in(o.files[0]);
    if (!in) fail("cannot read " + o.files[0]);
    std::vector<std::string> openings;
    for (std::string line; std::getline(in, line);) {
        if (!line.empty() && line.back() == '\r') line.pop_back();
        if (!line.empty()) openings.push_back(line.substr(0, line.find(' ')));
    }
    const long last = o.count < 0 ? static_cast<long>(openings.size())
                                  : std::min<long>(static_cast<long>(openings.size()), o.first + o.count);
    if (o.first < 0 || o.first >= last) fail("no openings in the chosen range");
    const std::size_t games = static_cast<std::size_t>(last - o.first) * static_cast<std::size_t>(o.gamesPerOpening);
    std::vector<std::string> lines(games);
    parallel_for(games, o.threads, "selfplay", [&](std::size_t g) {
        const std::string& opening = openings[o.first + static_cast<long>(g) / o.gamesPerOpening];
        std::mt19937_64 rng(o.seed * 0x9E3779B97F4A7C15ULL + g);
        Bitboards p = START;
        bool black = true;
        std::string moves = opening;
        if (!replay(opening, p, black, [](Bitboards, int, int, bool) {})) fail("illegal opening " + opening);
        for (;;) {
            uint64_t legal = legal_moves(p.player, p.opponent);
            if (legal == 0) {
                if (legal_moves(p.opponent, p.player) == 0) break;
                p = pass_move(p);
                black = !black;
                continue;
            }
            int squares[64], n = 0;
            double values[64], best = -1e9;
            for (; legal; legal &= legal - 1) {
                const int s = std::countr_zero(legal);
                const Bitboards child = play_move(p, s);
                const int e = empties_of(child);
                // Exact near the end, so the last moves of a game are not thrown away.
                const double v = e <= 10 ? -solve_exact(child, -64, 64, e)
                                         : -search_alphabeta(child, -64.0f, 64.0f, std::min(o.depth - 1, e));
                squares[n] = s;
                values[n++] = v;
                best = std::max(best, v);
            }
            double total = 0.0, weights[64];
            for (int i = 0; i < n; ++i) total += weights[i] = std::exp((values[i] - best) / o.temperature);
            double pick = std::uniform_real_distribution<double>(0.0, total)(rng);
            int chosen = n - 1;
            for (int i = 0; i < n; ++i) {
                if ((pick -= weights[i]) < 0) {
                    chosen = i;
                    break;
                }
            }
            moves += square_name(squares[chosen]);
            p = play_move(p, squares[chosen]);
            black = !black;
        }
        const int score = final_score(p.player, p.opponent);
        lines[g] = moves + " " + std::to_string(black ? score : -score);
    });
    std::string text;
    for (const auto& l : lines) text += l + "\n";
    std::vector<char> bytes(text.begin(), text.end());
    write_all(o.files[1], bytes);
    return 0;
}

int command_branch(const Options& o) {
    if (o.files.size() != 2) fail("branch IN OUT");
    if (o.depth < 1 || o.depth > 60) fail("--depth must be 1..60");
    const long perPosition = o.count < 0 ? 1 : o.count;
    if (perPosition < 1) fail("--count must be positive");
    load_engine(o.weights);
    const std::vector<Bitboards> positions = read_positions(o.files[0]);
    const std::size_t total = positions.size() * static_cast<std::size_t>(perPosition);
    std::vector<Bitboards> out(total, Bitboards{0, 0});
    parallel_for(total, o.threads, "branch", [&](std::size_t g) {
        std::mt19937_64 rng(o.seed * 0x9E3779B97F4A7C15ULL + g);
        Bitboards p = positions[g / static_cast<std::size_t>(perPosition)];
        const int plies = std::uniform_int_distribution<int>(1, o.depth)(rng);
        for (int played = 0; played < plies;) {
            uint64_t legal = legal_moves(p.player, p.opponent);
            if (legal == 0) {
                if (legal_moves(p.opponent, p.player) == 0) return;
                p = pass_move(p);
                continue;
            }
            int squares[64], n = 0;
            double values[64], best = -1e9;
            for (; legal; legal &= legal - 1) {
                const int sq = std::countr_zero(legal);
                const Bitboards child = play_move(p, sq);
                values[n] = -static_cast<double>(network_eval(child.player, child.opponent));
                best = std::max(best, values[n]);
                squares[n++] = sq;
            }
            double sum = 0.0, weights[64];
            for (int i = 0; i < n; ++i) sum += weights[i] = std::exp((values[i] - best) / o.temperature);
            double pick = std::uniform_real_distribution<double>(0.0, sum)(rng);
            int chosen = n - 1;
            for (int i = 0; i < n; ++i) {
                if ((pick -= weights[i]) < 0) {
                    chosen = i;
                    break;
                }
            }
            p = play_move(p, squares[chosen]);
            ++played;
        }
        if (legal_moves(p.player, p.opponent) != 0) out[g] = p;
    });
    std::vector<uint64_t> raw;
    for (const Bitboards& p : out) {
        if (p.player == 0 && p.opponent == 0) continue;
        raw.push_back(p.player);
        raw.push_back(p.opponent);
    }
    write_all(o.files[1], raw);
    return 0;
}

// ------------------------------------------------------------ labels

int command_solve(const Options& o) {
    if (o.files.size() != 2) fail("solve IN OUT");
    load_engine(o.weights);
    const std::vector<Bitboards> positions = read_positions(o.files[0]);
    std::vector<int8_t> scores(positions.size());
    parallel_for(positions.size(), o.threads, "solve", [&](std::size_t i) {
        const Bitboards p = positions[i];
        const int e = empties_of(p);
        if (e > 32) fail("a position has more than 32 empty squares");
        scores[i] = static_cast<int8_t>(solve_exact(p, -64, 64, e));
    });
    write_all(o.files[1], scores);
    return 0;
}

int command_search(const Options& o) {
    if (o.files.size() != 2) fail("search IN OUT");
    if (o.depth < 1 || o.depth > 16) fail("--depth must be 1..16");
    load_engine(o.weights);
    const std::vector<Bitboards> positions = read_positions(o.files[0]);
    std::vector<float> values(positions.size());
    parallel_for(positions.size(), o.threads, "search", [&](std::size_t i) {
        values[i] = search_alphabeta(positions[i], -64.0f, 64.0f, o.depth);
    });
    write_all(o.files[1], values);
    return 0;
}

int command_shallow(const Options& o) {
    if (o.files.size() != 2) fail("shallow IN OUT");
    if (o.depth < 0 || o.depth > 16) fail("--depth must be 0..16");
    load_engine(o.weights);
    const std::vector<Bitboards> positions = read_positions(o.files[0]);
    std::vector<float> values(positions.size());
    parallel_for(positions.size(), o.threads, "shallow", [&](std::size_t i) {
        values[i] = search_shallow(positions[i], -65.0f, 65.0f, o.depth);
    });
    write_all(o.files[1], values);
    return 0;
}

int command_features(const Options& o) {
    if (o.files.size() != 2) fail("features IN OUT");
    const std::vector<Bitboards> positions = read_positions(o.files[0]);
    constexpr std::size_t RECORD = 2 * PATTERN_INSTANCES + CLASSING_FEATURE_COUNT;
    std::vector<uint8_t> out(positions.size() * RECORD);
    parallel_for(positions.size(), o.threads, "features", [&](std::size_t i) {
        const Bitboards p = positions[i];
        uint8_t* r = out.data() + i * RECORD;
        for (int s = 0; s < PATTERN_INSTANCES; ++s) {
            const auto code = static_cast<uint16_t>(pattern_code(p.player, p.opponent, s));
            std::memcpy(r + 2 * s, &code, 2);
        }
        float g[CLASSING_FEATURE_COUNT];
        classing_features(p.player, p.opponent, g);
        for (int k = 0; k < CLASSING_FEATURE_COUNT; ++k) {
            const float v = (k == 13 || k == 14) ? 2.0f * g[k] : g[k];
            r[2 * PATTERN_INSTANCES + k] = static_cast<uint8_t>(std::lround(v));
        }
    });
    write_all(o.files[1], out);
    return 0;
}

int command_evaluate(const Options& o) {
    if (o.files.size() != 2) fail("evaluate IN OUT");
    if (o.weights.empty()) fail("--weights FILE is required");
    if (load_weights_from(o.weights.c_str()) != 0 || build_pattern_tables() != 0) fail("cannot load " + o.weights);
    fill_stage_network_by_ply();
    const std::vector<Bitboards> positions = read_positions(o.files[0]);
    std::vector<float> values(positions.size());
    for (std::size_t i = 0; i < positions.size(); ++i) values[i] = network_eval(positions[i].player, positions[i].opponent);
    write_all(o.files[1], values);
    return 0;
}

}  // namespace

int main(int argc, char** argv) {
    if (argc < 2) fail("usage: brakka_train games|selfplay|branch|solve|search|shallow|features|evaluate ...");
    const std::string command = argv[1];
    Options o;
    for (int i = 2; i < argc; ++i) {
        const std::string a = argv[i];
        const auto value = [&]() -> std::string {
            if (i + 1 >= argc) fail(a + " needs a value");
            return argv[++i];
        };
        if (a == "--weights") o.weights = value();
        else if (a == "--threads") o.threads = std::atoi(value().c_str());
        else if (a == "--depth") o.depth = std::atoi(value().c_str());
        else if (a == "--games-per-opening") o.gamesPerOpening = std::atoi(value().c_str());
        else if (a == "--first") o.first = std::atol(value().c_str());
        else if (a == "--count") o.count = std::atol(value().c_str());
        else if (a == "--temperature") o.temperature = std::atof(value().c_str());
        else if (a == "--seed") o.seed = std::strtoull(value().c_str(), nullptr, 10);
        else if (a.rfind("--", 0) == 0) fail("unknown option " + a);
        else o.files.push_back(a);
    }
    if (o.threads < 1) o.threads = 1;
    if (o.gamesPerOpening < 1 || o.temperature <= 0) fail("--games-per-opening and --temperature must be positive");
    if (command == "games") return command_games(o);
    if (command == "selfplay") return command_selfplay(o);
    if (command == "branch") return command_branch(o);
    if (command == "solve") return command_solve(o);
    if (command == "search") return command_search(o);
    if (command == "shallow") return command_shallow(o);
    if (command == "features") return command_features(o);
    if (command == "evaluate") return command_evaluate(o);
    fail("unknown command " + command);
}
