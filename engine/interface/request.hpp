// The analysis entry points of the engine and the one request record they share.
//
// Each entry point takes the caller's 100-byte Board (only cells 11..88 are read)
// and the colour to move, and writes (Board cell, value) pairs into the caller's
// arrays of 32, best first, returning how many it wrote.  Values are for the
// colour to move: final disc differences (engine_solve), +1/0/-1 outcomes
// (engine_wld) or network-scale floats (engine_evaluate, engine_alphabeta).
// The caller checks the empty count (2..32) or the depth (2..16) beforehand and
// calls only while the engine is ready (engine/interface/lifecycle.hpp).
#pragma once

#include <cstdint>

namespace brakka {

inline constexpr int RESULT_CAPACITY = 32;

// The engine's one analysis record: created by engine_init (request_allocate),
// freed by engine_terminate (request_release), overwritten by every analysis.
struct AnalysisRequest;
extern AnalysisRequest* analysisRequest;

// Allocates the record zero-filled and 64-byte aligned; 0, or 8 when memory is short.
// Safe when already allocated (nothing changes).
int request_allocate();
// Frees the record and nulls the pointer; safe when not allocated.
void request_release();

int engine_solve(const uint8_t* board, int colour, int moves[RESULT_CAPACITY], int scores[RESULT_CAPACITY],
                 bool complete);
int engine_wld(const uint8_t* board, int colour, int moves[RESULT_CAPACITY], int outcomes[RESULT_CAPACITY]);
int engine_evaluate(const uint8_t* board, int colour, int moves[RESULT_CAPACITY], float values[RESULT_CAPACITY],
                    int depth, bool complete);
float engine_alphabeta(const uint8_t* board, int colour, int depth);

}  // namespace brakka
