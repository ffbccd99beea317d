// Evaluation: the weights file and its pattern tables, the network value and the move
// classing, checked against plain square-by-square references on seeded random game
// positions with small hand-made networks written by the tests themselves.
#include <unistd.h>

#include <algorithm>
#include <array>
#include <bit>
#include <cmath>
#include <cstdint>
#include <cstdio>
#include <cstring>
#include <filesystem>
#include <limits>
#include <numeric>
#include <random>
#include <string>
#include <vector>

#include "engine/board/moves.hpp"
#include "engine/board/square.hpp"
#include "engine/evaluation/classing.hpp"
#include "engine/evaluation/network.hpp"
#include "engine/evaluation/weights.hpp"
#include "tests/cpp/check.hpp"
#include "tests/cpp/random_games.hpp"

using namespace brakka;

namespace {

// ------------------------------------------------------------ plain references

constexpr int DIRECTIONS[8][2] = {{0, 1}, {0, -1}, {1, 0}, {-1, 0}, {1, 1}, {-1, -1}, {1, -1}, {-1, 1}};

// Rows and columns run 0..7 and a square is 8 * row + column, so A1 is 0 and H8 is 63, matching
// the diagram and squares helpers.
bool on_board(int r, int c) { return r >= 0 && r < 8 && c >= 0 && c < 8; }
// The board test runs first, so a coordinate stepped off the board returns false before any shift
// by a negative or too large count.
bool has(uint64_t mask, int r, int c) { return on_board(r, c) && ((mask >> (8 * r + c)) & 1); }

// From the empty square it walks each of the eight directions over an unbroken run of opponent
// discs, and keeps the run only when a player disc closes it. An occupied square adds nothing, and
// so does a run ending at an empty square or the border. Example: player on A1 (0), opponent on B1
// (1), square C1 (2): the leftward step finds B1 then A1, so the result is the bit of B1.
uint64_t reference_flips(int square, uint64_t player, uint64_t opponent) {
    if (has(player | opponent, square / 8, square % 8)) return 0;
    uint64_t flips = 0;
    for (const auto& d : DIRECTIONS) {
        uint64_t run = 0;
        int r = square / 8 + d[0], c = square % 8 + d[1];
        for (; has(opponent, r, c); r += d[0], c += d[1]) run |= square_bit(8 * r + c);
        if (has(player, r, c)) flips |= run;
    }
    return flips;
}

// A square is a legal move exactly when playing it flips at least one disc, so the result is the
// union of squares with a non-empty flip mask.
uint64_t reference_moves(uint64_t player, uint64_t opponent) {
    uint64_t moves = 0;
    for (int s = 0; s < 64; ++s) {
        if (reference_flips(s, player, opponent)) moves |= square_bit(s);
    }
    return moves;
}

// Off-board neighbours count as absent through has, so a border square only looks at its on-board
// neighbours.
bool has_neighbour_in(uint64_t mask, int square) {
    for (const auto& d : DIRECTIONS) {
        if (has(mask, square / 8 + d[0], square % 8 + d[1])) return true;
    }
    return false;
}

// The 21 features by one pass over the squares, regions by their coordinates.
std::array<double, 21> reference_features(uint64_t own, uint64_t opponent) {
    // Index map, by the code below: 0 all discs; 1 their parity; 2 own discs; 3 and 4 fewest and
    // most flips of any own move; 5 and 6 corner moves of each side; 7 and 8 move counts; 9 empty
    // squares next to an opponent disc less own moves, and 10 the same with the sides swapped; 11
    // and 12 discs next to an empty square; 13 and 14 moves onto squares with no empty neighbour;
    // 15 to 20 discs in the centre block, the second ring and the non-corner edges.
    std::array<double, 21> f{};
    const uint64_t empty = ~(own | opponent);
    // fewest starts at 18 and most at 0. Both keep these values when the side to move has no move,
    // which the no-moves test expects for features 3 and 4.
    int ownMoves = 0, opponentMoves = 0, nearOpponent = 0, nearOwn = 0, fewest = 18, most = 0;
    for (int s = 0; s < 64; ++s) {
        const int r = s / 8, c = s % 8;
        // The three regions are disjoint. The centre is the 4 by 4 block of rows and columns 2..5,
        // the ring is the 20 squares of the frame just inside the border, and the edge is the 24
        // border squares that are not corners.
        const bool centre = r >= 2 && r <= 5 && c >= 2 && c <= 5;
        const bool ring = (r == 1 || r == 6 || c == 1 || c == 6) && r >= 1 && r <= 6 && c >= 1 && c <= 6;
        const bool edge = (r == 0 || r == 7 || c == 0 || c == 7) && !((r == 0 || r == 7) && (c == 0 || c == 7));
        const bool corner = (r == 0 || r == 7) && (c == 0 || c == 7);
        if (has(own | opponent, r, c)) {
            const bool mine = has(own, r, c);
            f[0] += 1;
            if (mine) f[2] += 1;
            if (has_neighbour_in(empty, s)) f[mine ? 11 : 12] += 1;
            if (centre) f[mine ? 15 : 16] += 1;
            if (ring) f[mine ? 17 : 18] += 1;
            if (edge) f[mine ? 19 : 20] += 1;
            // Occupied squares only add disc counts; every move count and neighbour count below
            // concerns empty squares.
            continue;
        }
        // An empty square whose on-board neighbours are all occupied; it feeds features 13 and 14
        // only when it is a move for that side.
        const bool quiet = !has_neighbour_in(empty, s);
        if (has_neighbour_in(opponent, s)) ++nearOpponent;
        if (has_neighbour_in(own, s)) ++nearOwn;
        // The flip mask both decides legality and gives the flip count, so fewest and most range
        // over own moves only.
        if (const uint64_t flips = reference_flips(s, own, opponent)) {
            const int n = std::popcount(flips);
            fewest = std::min(fewest, n);
            most = std::max(most, n);
            ++ownMoves;
            f[5] += corner;
            f[13] += quiet;
        }
        // The opponent's moves are found with the roles swapped; their flip counts are not
        // recorded.
        if (reference_flips(s, opponent, own)) {
            ++opponentMoves;
            f[6] += corner;
            f[14] += quiet;
        }
    }
    // Parity of the disc count: 0 for an even count, 1 for an odd one.
    f[1] = static_cast<int>(f[0]) % 2;
    f[3] = fewest;
    f[4] = most;
    f[7] = ownMoves;
    f[8] = opponentMoves;
    // Every legal move flips an adjacent opponent disc, so each own move is also counted in
    // nearOpponent. The difference is therefore the number of empty squares next to an opponent
    // disc that are not own moves, and it is never negative.
    f[9] = nearOpponent - ownMoves;
    f[10] = nearOwn - opponentMoves;
    return f;
}

// Reads the instance's squares as base-3 digits, with the first square least significant: own disc
// 2, opponent disc 1, empty 0. Example: own on the first square, opponent on the second and the
// rest empty gives 2 + 3 * 1 = 5. An instance of all empty squares gives 0.
int reference_code(uint64_t own, uint64_t opponent, int instance) {
    int code = 0;
    for (int d = 0, power = 1; d < PATTERN_DIGITS; ++d, power *= 3) {
        const int s = PATTERN_SQUARES[instance][d];
        code += power * (has(own, s / 8, s % 8) ? 2 : has(opponent, s / 8, s % 8) ? 1 : 0);
    }
    return code;
}

// Edge score by walking each edge from both corners, plus the corner bonus.
double reference_edge_score(uint64_t mine, uint64_t theirs) {
    // Each edge runs from one corner to the next going round the board, so entries 0 and 7 of
    // every row are corners and each corner appears in two edges.
    const int edges[4][8] = {{0, 1, 2, 3, 4, 5, 6, 7},
                             {7, 15, 23, 31, 39, 47, 55, 63},
                             {63, 62, 61, 60, 59, 58, 57, 56},
                             {56, 48, 40, 32, 24, 16, 8, 0}};
    const auto at = [](uint64_t mask, int s) { return ((mask >> s) & 1) != 0; };
    double score = 0;
    for (const auto& edge : edges) {
        bool full = true;
        // full is true only when all eight squares of the edge hold a disc of either side.
        for (int s : edge) full = full && at(mine | theirs, s);
        bool counted[8] = {};
        // On a full edge every own disc counts, wherever it sits.
        for (int i = 0; i < 8; ++i) counted[i] = full && at(mine, edge[i]);
        // On any edge, the unbroken runs of own discs starting at either corner count; each loop
        // stops at the first square that is not own.
        for (int i = 0; i < 8 && at(mine, edge[i]); ++i) counted[i] = true;
        for (int i = 7; i >= 0 && at(mine, edge[i]); --i) counted[i] = true;
        // Corners weigh 0.5 because each is met on two edges, so a lone own corner scores 0.5 +
        // 0.5 = 1 in all. Example: own A1 B1 C1 A2 gives 2.5 on row 1 and 1.5 on column A.
        for (int i = 0; i < 8; ++i) score += counted[i] ? (i == 0 || i == 7 ? 0.5 : 1.0) : 0.0;
    }
    // Each row names a corner's 2 by 2 block, then the two squares one step further along its two
    // edges. The bonus needs the whole block plus at least one of those two squares. Example: A1
    // B1 A2 B2 C1 scores 2.5 + 1.5 + 1 = 5.
    const int bonus[4][6] = {{0, 1, 8, 9, 2, 16}, {6, 7, 14, 15, 5, 23}, {54, 55, 62, 63, 47, 61}, {48, 49, 56, 57, 40, 58}};
    for (const auto& b : bonus) {
        if (at(mine, b[0]) && at(mine, b[1]) && at(mine, b[2]) && at(mine, b[3]) && (at(mine, b[4]) || at(mine, b[5]))) {
            score += 1;
        }
    }
    return score;
}

// The classing vector is the 21 network features with the two edge scores inserted at 13 and 14,
// so features 13..20 move to 15..22.
std::array<double, 23> reference_classing_features(uint64_t own, uint64_t opponent) {
    const std::array<double, 21> f = reference_features(own, opponent);
    std::array<double, 23> g{};
    for (int i = 0; i < 13; ++i) g[i] = f[i];
    g[13] = reference_edge_score(own, opponent);
    g[14] = reference_edge_score(opponent, own);
    for (int i = 13; i < 21; ++i) g[i + 2] = f[i];
    return g;
}

// Example: the empty board gives -4, clamped to 0; a full board gives 60, clamped to 59. The
// result indexes STAGE_OF_PLY.
int clamped_ply(uint64_t own, uint64_t opponent) { return std::clamp(std::popcount(own | opponent) - 4, 0, 59); }

// ------------------------------------------------------------ positions

using test_games::START;

// Every position of seeded random games, passes included, played by the references above.
std::vector<Bitboards> random_game_positions(int games, uint64_t seed) {
    // The shared game generator is driven by the plain move and flip references, so the positions
    // do not depend on the engine's move generator under test.
    return test_games::random_game_positions(games, seed, reference_moves, reference_flips);
}

// Rows 1..8 top to bottom, columns A..H left to right; 'x' side to move, 'o' the other.
Bitboards diagram(const std::array<const char*, 8>& rows) {
    // Row string r and column c map to square 8 * r + c; any character other than 'x' or 'o'
    // leaves the square empty.
    Bitboards position{0, 0};
    for (int r = 0; r < 8; ++r) {
        for (int c = 0; c < 8; ++c) {
            if (rows[r][c] == 'x') position.player |= square_bit(8 * r + c);
            if (rows[r][c] == 'o') position.opponent |= square_bit(8 * r + c);
        }
    }
    return position;
}

// Squares named "A1 B2 ..." as a mask.
uint64_t squares(const char* names) { return classing_detail::mask_of_names(names); }

// ------------------------------------------------------------ weights files

struct Stage {
    // One stage's eight tensors in file order. codes, rows (16 floats per listed code), hidden and
    // output take their sizes from tensor_elements; the feature tensors hold 21 values and the
    // class tensors 23.
    std::vector<int32_t> codes;
    std::vector<float> rows, hidden, output, features, featureOffsets, classes, classOffsets;
};
using Networks = std::array<Stage, STAGE_COUNT>;

// Codes 0..N-1 and every weight zero.
Networks zero_networks() {
    // Listing code j at row j makes every code below the stage's code count resolve to a row, and
    // all those rows are zero.
    Networks nets;
    for (int k = 0; k < STAGE_COUNT; ++k) {
        Stage& s = nets[k];
        s.codes.resize(tensor_elements(k, 0));
        for (std::size_t j = 0; j < s.codes.size(); ++j) s.codes[j] = static_cast<int32_t>(j);
        s.rows.assign(tensor_elements(k, 1), 0.0f);
        s.hidden.assign(tensor_elements(k, 2), 0.0f);
        s.output.assign(tensor_elements(k, 3), 0.0f);
        s.features.assign(21, 0.0f);
        s.featureOffsets.assign(21, 0.0f);
        s.classes.assign(23, 0.0f);
        s.classOffsets.assign(23, 0.0f);
    }
    return nets;
}

// Copies the values' bytes in host byte order, with no size prefix or padding between tensors.
template <class T>
void append(std::vector<char>& bytes, const std::vector<T>& values) {
    const char* data = reinterpret_cast<const char*>(values.data());
    bytes.insert(bytes.end(), data, data + values.size() * sizeof(T));
}

// The image is a four-byte header followed by each stage's tensors back to back, in the order of
// the Stage fields. The first test checks the total against WEIGHTS_HEADER_BYTES plus the body
// size.
std::vector<char> file_image(const Networks& nets) {
    std::vector<char> bytes = {'B', 'R', 'K', '1'};
    for (const Stage& s : nets) {
        append(bytes, s.codes);
        append(bytes, s.rows);
        append(bytes, s.hidden);
        append(bytes, s.output);
        append(bytes, s.features);
        append(bytes, s.featureOffsets);
        append(bytes, s.classes);
        append(bytes, s.classOffsets);
    }
    return bytes;
}

// A scratch directory for the run's weights files, removed at exit.
struct ScratchDirectory {
    // The process id keeps concurrent runs from sharing one directory.
    std::filesystem::path path =
        std::filesystem::temp_directory_path() / ("brakka-evaluation-" + std::to_string(getpid()));
    ~ScratchDirectory() {
        // The error_code overload keeps the destructor from throwing during exit.
        std::error_code ignored;
        std::filesystem::remove_all(path, ignored);
    }
};

std::string scratch_path(const char* name) {
    // A function-local static is built on the first call and destroyed at program exit, which
    // removes the directory and everything in it.
    static ScratchDirectory scratch;
    // Runs on every call; create_directories does nothing when the directory already exists.
    std::filesystem::create_directories(scratch.path);
    return (scratch.path / name).string();
}

std::string write_file(const std::vector<char>& bytes, const char* name) {
    const std::string path = scratch_path(name);
    std::FILE* file = std::fopen(path.c_str(), "wb");
    REQUIRE(file != nullptr);
    // An empty image still yields a zero-length file on disk, which the empty-file case relies on.
    if (!bytes.empty()) std::fwrite(bytes.data(), 1, bytes.size(), file);
    std::fclose(file);
    return path;
}

// Writes, loads and builds the networks; returns the first failing code or 0.
int install(const Networks& nets) {
    const std::string path = write_file(file_image(nets), "brakkamod.dat");
    int code = load_weights_from(path.c_str());
    if (code == 0) code = build_pattern_tables();
    if (code == 0) fill_stage_network_by_ply();
    std::filesystem::remove(path);
    return code;
}

// A network of random weights; its T0 lists the codes met in `positions` first (so the
// rows are really used), then random codes.
Networks random_networks(const std::vector<Bitboards>& positions, uint64_t seed) {
    std::mt19937_64 rng(seed);
    std::uniform_real_distribution<float> unit(-1.0f, 1.0f);
    std::vector<int32_t> met;
    for (const Bitboards& p : positions) {
        for (int s = 0; s < PATTERN_INSTANCES; ++s) met.push_back(reference_code(p.player, p.opponent, s));
    }
    std::sort(met.begin(), met.end());
    met.erase(std::unique(met.begin(), met.end()), met.end());
    std::shuffle(met.begin(), met.end(), rng);

    Networks nets = zero_networks();
    for (Stage& s : nets) {
        for (std::size_t j = 0; j < s.codes.size(); ++j) {
            s.codes[j] = j < met.size() ? met[j] : static_cast<int32_t>(rng() % PATTERN_CODE_COUNT);
        }
        // Embedding rows take the full -1..1 range while the later tensors are scaled down, so the
        // sum before the clamp stays mostly within -1..1. The value test checks that more than
        // three quarters of its values escape the clamp.
        for (float& v : s.rows) v = unit(rng);
        for (float& v : s.hidden) v = 0.1f * unit(rng);
        for (float& v : s.output) v = 0.1f * unit(rng);
        for (float& v : s.features) v = 0.005f * unit(rng);
        for (float& v : s.featureOffsets) v = 0.01f * unit(rng);
        // Small integers: every classing value is then exact in float, and ties occur.
        for (float& v : s.classes) v = static_cast<float>(static_cast<int>(rng() % 7) - 3);
        for (float& v : s.classOffsets) v = static_cast<float>(static_cast<int>(rng() % 5) - 2);
    }
    return nets;
}

// Plain loops over the tensors; rowOf[k][code] is the last j with T0[j] = code, or -1.
struct ReferenceNetwork {
    // Holds a reference to the caller's tensors, so the Networks must outlive this object.
    const Networks& nets;
    std::array<std::vector<int>, STAGE_COUNT> rowOf;

    // Rows are scanned in increasing j, so for a code listed twice the later row overwrites the
    // earlier one, matching the loaded table's rule.
    explicit ReferenceNetwork(const Networks& n) : nets(n) {
        for (int k = 0; k < STAGE_COUNT; ++k) {
            rowOf[k].assign(PATTERN_CODE_COUNT, -1);
            for (std::size_t j = 0; j < n[k].codes.size(); ++j) rowOf[k][n[k].codes[j]] = static_cast<int>(j);
        }
    }
    double eval(uint64_t own, uint64_t opponent) const;
};

double ReferenceNetwork::eval(uint64_t own, uint64_t opponent) const {
    // Picks the stage by the clamped ply, then looks up the row of each of the eight instances. An
    // unlisted code reads a shared block of sixteen zeros.
    const int stage = STAGE_OF_PLY[clamped_ply(own, opponent)];
    const Stage& net = nets[stage];
    static const float zero[16] = {};
    const float* rows[8];
    for (int s = 0; s < 8; ++s) {
        const int j = rowOf[stage][reference_code(own, opponent, s)];
        rows[s] = j < 0 ? zero : &net.rows[16 * static_cast<std::size_t>(j)];
    }
    // m is the hidden count: the output tensor holds m weights for each of the eight symmetries.
    const int m = static_cast<int>(net.output.size()) / 8;
    double u = 0;
    // For symmetry g, slot j takes the row of instance SYMMETRY_SLOTS[g][j]. Hidden unit i sums
    // the 8 by 16 slot values against its 128 weights, laid out as [i][j][k]. The ReLU of that sum
    // is then weighted by output[g * m + i].
    for (int g = 0; g < 8; ++g) {
        for (int i = 0; i < m; ++i) {
            double h = 0;
            for (int j = 0; j < 8; ++j) {
                for (int k = 0; k < 16; ++k) h += double{rows[SYMMETRY_SLOTS[g][j]][k]} * net.hidden[128 * i + 16 * j + k];
            }
            u += std::max(h, 0.0) * net.output[g * m + i];
        }
    }
    const std::array<double, 21> f = reference_features(own, opponent);
    // The linear term adds each feature times its weight, plus a separate offset for each feature.
    for (int i = 0; i < 21; ++i) u += net.features[i] * f[i] + net.featureOffsets[i];
    // Maps -1..1 linearly onto -64..64 and saturates outside it; for example, u = 0.5 gives 32. A
    // NaN fails both comparisons and lands on -64, the value the clamp test expects.
    return u > 1.0 ? 64.0 : u >= -1.0 ? 64.0 * u : -64.0;
}

}  // namespace

// ------------------------------------------------------------ weights file

TEST_CASE("weights: file sizes, missing file and load codes") {
    // The body size is fixed by the tensor shapes, so every length case is written as a change to
    // this exact image.
    const std::vector<char> image = file_image(zero_networks());
    REQUIRE(image.size() == WEIGHTS_HEADER_BYTES + 15'164'188);
    struct Case {
        const char* name;
        long sizeChange;  // bytes added to (or removed from) the exact image
        int load;
    };
    const Case cases[] = {{"exact", 0, 0}, {"one byte short", -1, 5}, {"header only", -15'164'188, 5},
                          {"three bytes", -15'164'189, 5}, {"extra bytes", 100, 0}};
    for (const Case& c : cases) {
        std::vector<char> bytes = image;
        // Growing pads with the byte 0x7f. A negative change truncates; the three-byte case stops
        // one byte short of the header.
        bytes.resize(static_cast<std::size_t>(static_cast<long>(bytes.size()) + c.sizeChange), '\x7f');
        const std::string path = write_file(bytes, "sized.dat");
        const int code = load_weights_from(path.c_str());
        if (code != c.load) std::fprintf(stderr, "case %s\n", c.name);
        CHECK_EQ(code, c.load);
        // The build call returns the load's code: 0 after a good load, 5 after a failed one.
        CHECK_EQ(build_pattern_tables(), c.load);  // nothing to build after a failed load
        std::filesystem::remove(path);
    }
    // A float that is not finite, anywhere in the float tensors, makes the file corrupt.
    struct Value {
        const char* name;
        int network, tensor;
        std::size_t index;
        float value;
    };
    const Value values[] = {
        {"NaN as the last value", 9, 7, CLASSING_FEATURE_COUNT - 1, std::numeric_limits<float>::quiet_NaN()},
        {"infinity as the first embedding value", 0, 1, 0, std::numeric_limits<float>::infinity()},
        {"-infinity among the hidden weights", 5, 2, 7, -std::numeric_limits<float>::infinity()},
    };
    for (const Value& v : values) {
        // The byte offset of the chosen float: the header, then the bytes of every tensor of
        // earlier stages and of earlier tensors in the same stage, then four bytes per index.
        // Example: network 0, tensor 1, index 0 lands just after stage 0's code list.
        std::size_t offset = WEIGHTS_HEADER_BYTES + 4 * v.index;
        for (int k = 0; k < STAGE_COUNT; ++k)
            for (int t = 0; t < TENSORS_PER_STAGE; ++t)
                if (k < v.network || (k == v.network && t < v.tensor)) offset += tensor_bytes(k, t);
        std::vector<char> bytes = image;
        std::memcpy(bytes.data() + offset, &v.value, sizeof v.value);
        const std::string path = write_file(bytes, "non_finite.dat");
        // A single non-finite value must make the whole load return 5.
        if (load_weights_from(path.c_str()) != 5) check::fail(__FILE__, __LINE__, v.name);
        std::filesystem::remove(path);
    }
    // A zero-length file and a path with no file both return 5.
    CHECK_EQ(load_weights_from(write_file({}, "empty.dat").c_str()), 5);
    CHECK_EQ(load_weights_from(scratch_path("missing.dat").c_str()), 5);
    // The argument-free load_weights runs inside the scratch directory after any brakkamod.dat
    // there is deleted. The working directory is then restored for the later tests.
    const std::string cwd = std::filesystem::current_path().string();
    // scratch_path creates the scratch directory, and parent_path of its result is that directory.
    std::filesystem::current_path(std::filesystem::path(scratch_path("x")).parent_path());
    std::filesystem::remove("brakkamod.dat");
    CHECK_EQ(load_weights(), 5);
    std::filesystem::current_path(cwd);

    // Only a regular file is read, through a symbolic link too (a FIFO is tried by the Python
    // tests, in a subprocess with a timeout).
    namespace fs = std::filesystem;
    const std::string exact = write_file(image, "exact.dat");
    struct Name {
        const char* name;
        // make builds an entry at path; the second argument is a complete weights file, for the
        // link that points to one.
        void (*make)(const fs::path& path, const fs::path& exact);
        int load;
    };
    // Only the symbolic link to a complete weights file should load. The directory, the link to a
    // character device and the link that resolves to itself each return 5.
    const Name names[] = {
        {"directory", [](const fs::path& p, const fs::path&) { fs::create_directory(p); }, 5},
        // Reads as endless zeros, which would pass for a network of zero weights.
        {"device", [](const fs::path& p, const fs::path&) { fs::create_symlink("/dev/zero", p); }, 5},
        {"link to itself", [](const fs::path& p, const fs::path&) { fs::create_symlink(p.filename(), p); }, 5},
        {"link to a weights file", [](const fs::path& p, const fs::path& e) { fs::create_symlink(e, p); }, 0},
    };
    for (const Name& n : names) {
        const fs::path path = scratch_path("named.dat");
        // Clears any entry left by the case before. remove_all deletes a link itself, not its
        // target.
        fs::remove_all(path);
        n.make(path, exact);
        if (load_weights_from(path.c_str()) != n.load) check::fail(__FILE__, __LINE__, n.name);
        fs::remove_all(path);
    }
    std::filesystem::remove(exact);

    // Releasing must tolerate having nothing loaded. Afterwards the per-ply pointers and pattern
    // tables read as null.
    release_weights();
    release_weights();  // twice, and after partial loads above: must be harmless
    CHECK(stageNetworkByPly[0] == nullptr);
    CHECK(stageNetworks[0].patternTable == nullptr);
}

TEST_CASE("weights: pattern tables, records and the network of each ply") {
    Networks nets = zero_networks();
    Stage& first = nets[0];
    // Stage 0 lists code 1234 at rows 0 and 5, and 59048, the largest accepted code, at row 6. Row
    // j's 16 floats start at rows[16 * j].
    first.codes[0] = 1234;
    first.codes[5] = 1234;  // listed twice: the later row wins
    first.codes[6] = 59048;
    first.rows[0] = 1.0f;
    first.rows[5 * 16] = 5.0f;
    first.rows[6 * 16 + 15] = 6.0f;
    // zero_networks listed code j at row j, so row 1234 also held code 1234 until this assignment.
    first.codes[1234] = 7;  // so 1234 is listed at rows 0 and 5 only
    REQUIRE(install(nets) == 0);
    const StageNetwork& net = stageNetworks[0];
    // Row 5 comes after row 0, so code 1234 reads 5.0 in its first entry.
    CHECK_EQ(net.patternTable[1234][0], 5.0f);
    CHECK_EQ(net.patternTable[59048][15], 6.0f);
    // zero_networks lists only codes 0..N-1, so a code at or above a stage's N points at the
    // shared ZERO_ROW. 50000 is such a code for stages 0 and 1, while 13000 is below stage 1's N.
    CHECK(net.patternTable[50000] == ZERO_ROW);  // beyond N: unlisted
    CHECK(stageNetworks[1].patternTable[13000] != ZERO_ROW);
    CHECK(stageNetworks[1].patternTable[50000] == ZERO_ROW);
    for (int k = 0; k < STAGE_COUNT; ++k) {
        const StageNetwork& s = stageNetworks[k];
        CHECK_EQ(s.hiddenCount, STAGE_HIDDEN_COUNT[k]);
        CHECK_EQ(s.outputCount, 8 * STAGE_HIDDEN_COUNT[k]);
        // The three widths sum to 16 + 21 + 23 = 60 in each stage.
        CHECK_EQ(s.embeddingWidth + s.featureCount + s.classCount, 16 + 21 + 23);
        // The pattern table pointer must be 32-byte aligned, and each float block 64-byte aligned.
        CHECK_EQ(reinterpret_cast<uintptr_t>(s.patternTable) % 32, 0u);
        for (const float* tensor : {s.hiddenWeights, s.outputWeights, s.featureWeights, s.featureOffsets,
                                    s.classWeights, s.classOffsets}) {
            CHECK_EQ(reinterpret_cast<uintptr_t>(tensor) % 64, 0u);
        }
    }
    // Each pair is a ply and the stage index it must map to, on both sides of several stage
    // boundaries; for example, ply 16 maps to stage 0 and ply 17 to stage 1.
    const std::pair<int, int> plies[] = {{0, 0}, {16, 0}, {17, 1}, {26, 1}, {27, 2}, {38, 3},
                                         {39, 4}, {44, 5}, {48, 7}, {52, 8}, {53, 9}, {59, 9}};
    for (const auto& [ply, k] : plies) CHECK(stageNetworkByPly[ply] == &stageNetworks[k]);

    // A code outside 0..59,048 is refused, never written.
    for (const int32_t bad : {59049, -1, std::numeric_limits<int32_t>::max()}) {
        Networks broken = zero_networks();
        broken[9].codes.back() = bad;
        CHECK_EQ(install(broken), 5);
    }
    release_weights();
}

// ------------------------------------------------------------ network

TEST_CASE("network: every symmetry row maps each instance onto its slot square by square") {
    // The eight board symmetries: optional transpose, then optional row and column flips.
    const auto image = [](int t, int square) {
        // Bit 4 of t transposes, bit 2 mirrors rows and bit 1 mirrors columns, giving all eight
        // symmetries of the square. Example: t = 4 sends square 1 (row 0, column 1) to square 8.
        int r = square / 8, c = square % 8;
        if (t & 4) std::swap(r, c);
        if (t & 2) r = 7 - r;
        if (t & 1) c = 7 - c;
        return 8 * r + c;
    };
    bool used[8] = {};
    // For each row g, it looks for a board symmetry that carries every instance j, digit by digit,
    // onto the instance in its slot. The used flags require the eight rows to be eight different
    // symmetries.
    for (int g = 0; g < 8; ++g) {
        int found = -1;
        for (int t = 0; t < 8 && found < 0; ++t) {
            bool all = true;
            for (int j = 0; j < 8; ++j) {
                for (int d = 0; d < PATTERN_DIGITS; ++d) {
                    all = all && image(t, PATTERN_SQUARES[j][d]) == PATTERN_SQUARES[SYMMETRY_SLOTS[g][j]][d];
                }
            }
            if (all) found = t;
        }
        REQUIRE(found >= 0);
        CHECK(!used[found]);
        used[found] = true;
    }
}

TEST_CASE("network: features, codes and values against the scalar reference") {
    // 60 games seeded with 7. The network's codes come from these same positions, so their rows
    // are listed.
    const std::vector<Bitboards> positions = random_game_positions(60, 7);
    const Networks nets = random_networks(positions, 11);
    const ReferenceNetwork reference(nets);
    REQUIRE(install(nets) == 0);
    double worst = 0;
    int unclamped = 0;
    for (const Bitboards& p : positions) {
        float f[21];
        // evaluation_features returns the unclamped ply, the disc count less 4.
        const int ply = evaluation_features(p.player, p.opponent, f);
        CHECK_EQ(ply, std::popcount(p.player | p.opponent) - 4);
        const std::array<double, 21> expected = reference_features(p.player, p.opponent);
        // The features are small integers, so float and double compare exactly.
        for (int i = 0; i < 21; ++i) CHECK_EQ(double{f[i]}, expected[i]);

        // Takes the table of the position's stage; pattern_rows must hand back, for each instance,
        // the table entry of its code.
        const float* const* table = stageNetworks[STAGE_OF_PLY[clamped_ply(p.player, p.opponent)]].patternTable;
        const float* rows[8];
        pattern_rows(p.player, p.opponent, table, rows);
        for (int s = 0; s < 8; ++s) CHECK(rows[s] == table[reference_code(p.player, p.opponent, s)]);

        const double want = reference.eval(p.player, p.opponent);
        // Compares the float kernel with the double reference; the tolerance of 2e-3 is on the 64
        // scale.
        worst = std::max(worst, std::fabs(network_eval(p.player, p.opponent) - want));
        unclamped += std::fabs(want) < 64.0;
    }
    CHECK(worst < 2e-3);
    CHECK(unclamped > static_cast<int>(positions.size()) * 3 / 4);  // the test reaches the network, not the clamp

    // Positions outside 4..63 discs use the first and the last network.
    for (const Bitboards& p : {Bitboards{0, 0}, Bitboards{~uint64_t{0} << 1, 1}, Bitboards{0x8000000000000000, 1}}) {
        CHECK(std::fabs(network_eval(p.player, p.opponent) - reference.eval(p.player, p.opponent)) < 2e-3);
    }
    release_weights();
}

// Positions for comparing the two kernels: every position of seeded random games, and
// random boards of every disc count 0..64 (beyond 4..63 too, and with codes that games
// rarely reach).
std::vector<Bitboards> kernel_positions(int games, uint64_t seed) {
    // Besides the games, it adds 40 boards for each disc count 0..64, 2600 in all, each disc on a
    // shuffled square with a random owner.
    std::vector<Bitboards> positions = random_game_positions(games, seed);
    std::mt19937_64 rng(seed);
    for (int discs = 0; discs <= 64; ++discs) {
        for (int n = 0; n < 40; ++n) {
            std::array<int, 64> squares{};
            std::iota(squares.begin(), squares.end(), 0);
            std::shuffle(squares.begin(), squares.end(), rng);
            Bitboards p{0, 0};
            for (int i = 0; i < discs; ++i) (rng() & 1 ? p.player : p.opponent) |= square_bit(squares[i]);
            positions.push_back(p);
        }
    }
    return positions;
}

// The largest difference between the tabled kernel and the reference kernel.  The
// tabled kernel handed the side's moves, or its lookup, must give its own value bit for
// bit.
float kernel_difference(const std::vector<Bitboards>& positions) {
    // worst is checked against a tolerance. The other two entry points must match network_eval
    // exactly, and any mismatch fails at once.
    float worst = 0.0f;
    for (const Bitboards& p : positions) {
        const float value = network_eval(p.player, p.opponent);
        worst = std::max(worst, std::fabs(value - network_eval_reference(p.player, p.opponent)));
        const uint64_t moves = legal_moves(p.player, p.opponent);
        if (network_eval_with_moves(p.player, p.opponent, moves) != value)
            check::fail(__FILE__, __LINE__, "network_eval_with_moves against network_eval");
        if (network_eval_looked_up(network_lookup(p.player, p.opponent), p.player, p.opponent, moves) != value)
            check::fail(__FILE__, __LINE__, "network_eval_looked_up against network_eval");
    }
    return worst;
}

TEST_CASE("network: the slot products give the reference kernel's values") {
    const std::vector<Bitboards> positions = kernel_positions(200, 31);
    // The features of the boards no game reaches too (runs along every edge, full lines).
    for (const Bitboards& p : positions) {
        float f[21];
        evaluation_features(p.player, p.opponent, f);
        const std::array<double, 21> expected = reference_features(p.player, p.opponent);
        bool same = true;
        for (int i = 0; i < 21; ++i) same = same && double{f[i]} == expected[i];
        if (!same) check::fail(__FILE__, __LINE__, "features of a random board");
    }
    // Random networks listing every code the games meet, then only every second one of
    // them: the other codes read the zero block.
    Networks nets = random_networks(positions, 37);
    REQUIRE(install(nets) == 0);
    CHECK(kernel_difference(positions) < 1e-4f);
    std::mt19937_64 rng(41);
    for (Stage& s : nets) {
        // Overwrites the codes at even rows with random codes, so about half the codes the games
        // met are no longer listed and read the zero block. The odd rows keep theirs.
        for (std::size_t j = 0; j < s.codes.size(); j += 2) s.codes[j] = static_cast<int32_t>(rng() % PATTERN_CODE_COUNT);
    }
    REQUIRE(install(nets) == 0);
    CHECK(kernel_difference(positions) < 1e-4f);
    // Building again over the tables of an earlier build rewrites them whole.
    REQUIRE(build_pattern_tables() == 0);
    CHECK(kernel_difference(positions) < 1e-4f);
    release_weights();

#ifdef BRAKKA_SHIPPED_WEIGHTS
    // The shipped network, whose learned codes are the ones its training games met.
    if (std::filesystem::exists(BRAKKA_SHIPPED_WEIGHTS)) {
        // The shipped file goes through the same three steps as install, but is not deleted.
        REQUIRE(load_weights_from(BRAKKA_SHIPPED_WEIGHTS) == 0);
        REQUIRE(build_pattern_tables() == 0);
        fill_stage_network_by_ply();
        CHECK(kernel_difference(positions) < 1e-4f);
        release_weights();
    }
#endif
}

TEST_CASE("network: no moves gives features 3 and 4 of 18 and 0") {
    // Own disc on A1, the rest of row 1 the opponent's: the side to move has no move.
    const uint64_t own = squares("A1");
    const uint64_t opponent = squares("B1 C1 D1 E1 F1 G1 H1");
    REQUIRE(legal_moves(own, opponent) == 0);
    float f[21];
    CHECK_EQ(evaluation_features(own, opponent, f), 4);
    // Fewest and most keep their starting values of 18 and 0, and the own move count is 0.
    CHECK_EQ(f[3], 18.0f);
    CHECK_EQ(f[4], 0.0f);
    CHECK_EQ(f[7], 0.0f);
}

TEST_CASE("network: clamp, NaN and unlisted codes") {
    // Every listed code is 0 (ten empty squares, impossible with D4 occupied), so all
    // rows of a game position are ZERO_ROW whatever the hidden and output weights, and
    // the value is the feature term alone: here the first offset.
    Networks nets = random_networks({}, 5);
    // random_networks with no positions gives random codes; they are all replaced by 0 here, and
    // the feature weights and offsets are zeroed.
    for (Stage& s : nets) {
        std::fill(s.codes.begin(), s.codes.end(), 0);
        std::fill(s.features.begin(), s.features.end(), 0.0f);
        std::fill(s.featureOffsets.begin(), s.featureOffsets.end(), 0.0f);
    }
    REQUIRE(install(nets) == 0);
    const float inf = std::numeric_limits<float>::infinity();
    const std::pair<float, float> cases[] = {{0.5f, 32.0f},   {-0.25f, -16.0f}, {1.0f, 64.0f},  {-1.0f, -64.0f},
                                             {1.5f, 64.0f},   {1.0000001f, 64.0f}, {-7.0f, -64.0f}, {inf, 64.0f},
                                             {-inf, -64.0f},  {std::nanf(""), -64.0f}};
    const std::vector<Bitboards> positions = random_game_positions(2, 3);
    for (const auto& [u, value] : cases) {
        // The test edits the loaded offsets in place: the blocks are plain heap memory.
        for (const StageNetwork& s : stageNetworks) const_cast<float*>(s.featureOffsets)[0] = u;
        for (const Bitboards& p : positions) {
            // Both kernels must give exactly the clamped value, including -64 for NaN.
            CHECK_EQ(network_eval(p.player, p.opponent), value);
            CHECK_EQ(network_eval_reference(p.player, p.opponent), value);
        }
    }
    release_weights();
}

// ------------------------------------------------------------ classing

TEST_CASE("classing: edge score tables and hand-made edges") {
    // Horner form from the last cell down makes cell 0 the least significant base-3 digit, as in
    // reference_code; "x-------" is 2.
    const auto code = [](const char* cells) {  // 'x' own, 'o' opponent, '-' empty, cell 0 first
        int c = 0;
        for (int i = 7; i >= 0; --i) c = 3 * c + (cells[i] == 'x' ? 2 : cells[i] == 'o' ? 1 : 0);
        return c;
    };
    struct EdgeCase {
        const char* cells;
        float own, opponent;
    };
    // Traced by the edge reference: "xxxoooox" is a full edge, so the opponent's four middle discs
    // count 4. Own gets the run 0.5 + 1 + 1 from the left and 0.5 from the right, 3 in all.
    // "xxo-xxxx" scores 1.5 + 3.5 = 5.
    const EdgeCase edges[] = {
        {"xxxxxxxx", 7.0f, 0.0f}, {"x-------", 0.5f, 0.0f}, {"xxxoooox", 3.0f, 4.0f}, {"xxo-xxxx", 5.0f, 0.0f},
        {"-xxxxxx-", 0.0f, 0.0f}, {"oxxxxxx-", 0.0f, 0.5f}, {"ooooooo-", 0.0f, 6.5f}, {"--------", 0.0f, 0.0f},
    };
    for (const EdgeCase& e : edges) {
        CHECK_EQ(EDGE_SCORE_OWN[code(e.cells)], e.own);
        CHECK_EQ(EDGE_SCORE_OPPONENT[code(e.cells)], e.opponent);
    }

    struct BoardCase {
        const char* own;
        const char* opponent;
        float ownScore, opponentScore;
    };
    // In the sixth case the opponent's H8 G8 F8 score 2.5 on row 8 and H8 H7 score 1.5 on column
    // H. The block G7 H7 G8 H8 with F8 earns the bonus, 5 in all.
    const BoardCase boards[] = {
        {"A1 B1 C1 D1 E1 F1 G1 H1", "", 8.0f, 0.0f},  // 7 on row 1, a half corner on columns A and H
        {"A1", "", 1.0f, 0.0f},
        {"A1 B1 A2 B2", "", 3.0f, 0.0f},
        {"A1 B1 A2 B2 C1", "", 5.0f, 0.0f},  // 2.5 + 1.5 + corner bonus
        {"A1 B1 A2 B2 A3", "", 5.0f, 0.0f},
        {"D4", "G7 H7 G8 H8 F8", 0.0f, 5.0f},
        {"A1 B1 C1 D1", "E1 F1 G1 H1", 4.0f, 4.0f},
    };
    for (const BoardCase& b : boards) {
        const EdgeScores scores = edge_scores(squares(b.own), squares(b.opponent));
        CHECK_EQ(scores.own, b.ownScore);
        CHECK_EQ(scores.opponent, b.opponentScore);
    }
}

TEST_CASE("classing: features and order against the reference") {
    const std::vector<Bitboards> positions = random_game_positions(40, 21);
    const Networks nets = random_networks(positions, 23);
    REQUIRE(install(nets) == 0);
    int ties = 0;
    for (const Bitboards& p : positions) {
        float g[23];
        // classing_features also returns the unclamped ply.
        CHECK_EQ(classing_features(p.player, p.opponent, g), std::popcount(p.player | p.opponent) - 4);
        const std::array<double, 23> expected = reference_classing_features(p.player, p.opponent);
        for (int i = 0; i < 23; ++i) CHECK_EQ(double{g[i]}, expected[i]);

        // Each move's value x is the classing model of the stage reached, applied to the position
        // after the move from the new mover's side.
        const uint64_t moves = reference_moves(p.player, p.opponent);
        std::vector<std::pair<double, int>> ranked;  // (x, square), square order
        for (uint64_t m = moves; m; m &= m - 1) {
            const int s = std::countr_zero(m);
            const uint64_t f = reference_flips(s, p.player, p.opponent);
            // After the move the old opponent, less the flipped discs, is to move; the old player
            // gains the flips and the new disc.
            const uint64_t mover = p.opponent & ~f, other = p.player | f | square_bit(s);
            const Stage& net = nets[STAGE_OF_PLY[clamped_ply(mover, other)]];
            const std::array<double, 23> c = reference_classing_features(mover, other);
            double x = 0;
            for (int i = 0; i < 23; ++i) x += net.classes[i] * c[i] + net.classOffsets[i];
            ranked.emplace_back(x, s);
        }
        // Sorts by ascending value, so moves that give the next side to move the lowest score come
        // first. The list was built in square order, so the stable sort keeps square order among
        // equal values.
        std::stable_sort(ranked.begin(), ranked.end(), [](const auto& a, const auto& b) { return a.first < b.first; });
        for (std::size_t i = 1; i < ranked.size(); ++i) ties += ranked[i].first == ranked[i - 1].first;

        uint8_t out[64];
        const int n = static_cast<int>(ranked.size());
        // class_moves writes every move but returns at most 24.
        CHECK_EQ(class_moves(p, moves, out), n < 24 ? n : 24);
        for (int i = 0; i < n; ++i) CHECK_EQ(int{out[i]}, ranked[i].second);
    }
    // More than 20 tied pairs across the games show that the square order of ties was exercised.
    CHECK(ties > 20);  // equal values did occur, so their square order was checked

    // More than 24 moves: all written, 24 returned.
    const Bitboards wide = diagram({"xo--x---", "o---ooo-", "--o-oxo-", "--ox-x--",
                                    "o-ooxoo-", "x-xoxo--", "o-oox--x", "-----xo-"});
    REQUIRE(std::popcount(legal_moves(wide.player, wide.opponent)) == 32);
    const uint64_t wideMoves = legal_moves(wide.player, wide.opponent);
    uint8_t out[64];
    CHECK_EQ(class_moves(wide, wideMoves, out), 24);
    uint64_t written = 0;
    // The first 32 entries together must be exactly the move set.
    for (int i = 0; i < std::popcount(wideMoves); ++i) written |= square_bit(out[i]);
    CHECK_EQ(written, wideMoves);
    // The weights are released here, so the cases below run with none loaded.
    release_weights();

    // One move is written without the weights (none are loaded now); no move writes nothing.
    const Bitboards single{squares("A1"), squares("B1")};
    REQUIRE(legal_moves(single.player, single.opponent) == squares("C1"));
    // NO_MOVE is stored first so the checks can tell whether class_moves wrote to out.
    out[0] = NO_MOVE;
    CHECK_EQ(class_moves(single, squares("C1"), out), 1);
    CHECK_EQ(int{out[0]}, network_detail::square_of_name('C', '1'));
    out[0] = NO_MOVE;
    // With an empty move set nothing is written and 0 is returned.
    CHECK_EQ(class_moves(single, 0, out), 0);
    CHECK_EQ(int{out[0]}, NO_MOVE);
}
