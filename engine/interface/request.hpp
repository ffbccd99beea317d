// The analysis entry points of the engine.
//
// Each entry point takes the caller's 100-byte Board (only cells 11..88 are read)
// and the colour to move, and writes (Board cell, value) pairs into the caller's
// arrays of 32, best first, returning how many it wrote: a position with more than 32
// legal moves has its first 32 in square order searched.  engine_analyse writes a record
// for every legal move instead, into an array of 64.  Values are for the
// colour to move: final disc differences (engine_solve), +1/0/-1 outcomes
// (engine_wld) or network-scale floats (engine_evaluate, engine_alphabeta).
// The caller checks the empty count (2..32) or the depth (2..16) beforehand and
// calls only while the engine is ready (engine/interface/lifecycle.hpp).
#pragma once

#include <cstdint>

namespace brakka {

inline constexpr int RESULT_CAPACITY = 32;
// Room for a record of every legal move.
inline constexpr int ANALYSIS_CAPACITY = 64;

// What may end an analysis before its end, besides engine termination (all optional):
// `poll` runs on the calling thread about every 20 ms and stops the analysis by returning
// true (nothing is returned then); a time or node limit stops it with the records of its
// last completed iteration.
struct AnalysisControl {
    bool (*poll)(void* context) = nullptr;
    // Called on the calling thread after each completed iteration of a midgame search (the
    // solvers' presearch included): engine_iteration_records reads it; true stops as `poll`.
    bool (*iterationDone)(void* context) = nullptr;
    void* context = nullptr;
    double seconds = 0.0;  // 0: no time limit
    uint64_t nodes = 0;    // 0: no node limit
};

// What an analysis reports beside its results.
struct AnalysisReport {
    uint64_t nodes = 0;     // nodes searched by every thread
    double seconds = 0.0;   // wall time
    bool polledStop = false;  // the poll (or engine_stop) stopped it: no results
    bool cutShort = false;    // a limit stopped it: the results are those of `depth`
    int depth = 0;            // depth of the last completed iteration when cut short
};

int engine_solve(const uint8_t* board, int colour, int moves[RESULT_CAPACITY], int scores[RESULT_CAPACITY],
                 bool complete, const AnalysisControl* control = nullptr, AnalysisReport* report = nullptr);
int engine_wld(const uint8_t* board, int colour, int moves[RESULT_CAPACITY], int outcomes[RESULT_CAPACITY],
               const AnalysisControl* control = nullptr, AnalysisReport* report = nullptr);
int engine_evaluate(const uint8_t* board, int colour, int moves[RESULT_CAPACITY], float values[RESULT_CAPACITY],
                    int depth, bool complete, const AnalysisControl* control = nullptr,
                    AnalysisReport* report = nullptr);
float engine_alphabeta(const uint8_t* board, int colour, int depth, const AnalysisControl* control = nullptr,
                       AnalysisReport* report = nullptr);

// Every record of an analysis, for front ends that show more than the entry points above
// return: a score of any kind, the depth that produced it and its principal variation.
enum class AnalysisKind : int { Exact = 0, WinDrawLoss = 1, Midgame = 2 };
enum class RecordKind : int { Exact = 0, Win = 1, Draw = 2, Loss = 3, Midgame = 4 };
struct AnalysedMove {
    int cell;            // Board cell 11..88
    float score;         // disc difference (exact, midgame) or +1/0/-1 (win/draw/loss)
    RecordKind kind;
    int depth;           // plies searched (empty squares for solved records)
    int variation[16];   // Board cells, the move first; `variationLength` of them
    int variationLength;
    float confidence;    // percent with which the selective cuts behind the score hold; 100: none
};
// `confidence` (percent, 0 for none) makes a midgame analysis selective (engine/midgame/search.hpp):
// its depth may then go up to 60, and is searched to the empty squares at most.
int engine_analyse(const uint8_t* board, int colour, AnalysisKind kind, int depth, bool complete,
                   AnalysedMove out[ANALYSIS_CAPACITY], const AnalysisControl* control = nullptr,
                   AnalysisReport* report = nullptr, double confidence = 0.0);

// From an iterationDone call only: the records of the iteration just completed, best first
// (the moves it dropped after them, as engine_analyse lists them); its depth in `depth` and
// the nodes searched so far in `nodes`.
int engine_iteration_records(AnalysedMove out[ANALYSIS_CAPACITY], int& depth, uint64_t& nodes);

}  // namespace brakka
