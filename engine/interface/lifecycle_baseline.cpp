// The part of the engine's lifecycle that must run on any x86-64 processor:
// the state machine, the trace-file removal, the processor check and the stop
// request of another thread.
//
// This file is compiled for baseline x86-64 and must stay that way in spirit as
// well as in flags: before the processor check passes it may only call the C
// library and the compiler's CPUID intrinsic (both outside the engine core), and
// it includes no engine-core header, because an inline function of the core
// could be linked in as its AVX2 copy.  Everything after the check lives in
// lifecycle.cpp.
#include <cpuid.h>
#include <pthread.h>
#include <unistd.h>

#include <mutex>
#include <new>

#include "engine/interface/lifecycle.hpp"

namespace brakka {

namespace {

EngineState state = EngineState::Uninitialised;
// The engine core was entered (the processor check passed) since the last
// terminate, so there may be something to release.
bool coreEntered = false;
// The processor check passed once in this process: the core may be asked questions.
bool coreUsable = false;
int processorOverride = 0;
bool pooledSplitOverride = false;
// The process that started the engine.
pid_t ownerPid = 0;

// An analysis runs (lifecycle_analysis_running); engine_stop reads it and stops that
// analysis under the same lock, so that its stop reaches no later analysis.
std::mutex stopLock;
bool analysisRunning = false;

// A forked child inherits the lock in whatever state another thread of the parent left it.
void reset_stop_lock_in_child() {
    new (&stopLock) std::mutex;
    analysisRunning = false;
}
[[maybe_unused]] const bool stopLockForkSafe = pthread_atfork(nullptr, nullptr, reset_stop_lock_in_child) == 0;

bool processor_check() {
    // __get_cpuid_max also answers 0 where CPUID itself is missing.
    const unsigned maxLeaf = __get_cpuid_max(0, nullptr);
    unsigned eax = 0, ebx = 0, ecx = 0, edx = 0;
    if (maxLeaf >= 7) __cpuid_count(7, 0, eax, ebx, ecx, edx);
    return processor_supports_engine(maxLeaf, ebx);
}

// Deletes a leftover trace file.  A missing file, or one that cannot be deleted
// (no permission, a directory of that name), is not an error: init goes on.
void remove_trace_file() { static_cast<void>(::unlink(TRACE_FILE_NAME)); }

int reported_processors() {
    if (processorOverride != 0) return processorOverride;
    return static_cast<int>(::sysconf(_SC_NPROCESSORS_ONLN));
}

}  // namespace

bool processor_supports_engine(unsigned maxBasicLeaf, unsigned leaf7Ebx) {
    return maxBasicLeaf >= 7 && (leaf7Ebx & (1u << 5)) != 0;
}

void lifecycle_override_processors(int count) { processorOverride = count; }

void lifecycle_override_split(bool pooled) { pooledSplitOverride = pooled; }

EngineState engine_state() { return state; }

bool engine_inherited() { return state != EngineState::Uninitialised && ownerPid != ::getpid(); }

EngineReport engine_report() {
    if (!coreUsable) return EngineReport{state, 0, 0};
    return EngineReport{state, lifecycle_threads(), lifecycle_pool_workers()};
}

namespace {

int start(const char* weightsPath, const char* libraryPath, bool removeTrace, StartOptions options) {
    if (engine_inherited()) engine_terminate();
    if (state == EngineState::Ready) return libraryPath != nullptr ? lifecycle_load_library(libraryPath) : ERREURS_NONE;
    if (state == EngineState::Failed) engine_terminate();

    if (removeTrace) remove_trace_file();
    state = EngineState::Failed;
    ownerPid = ::getpid();
    if (!processor_check()) return ERREURS_AVX2;

    coreEntered = true;
    coreUsable = true;
    options.pooled = pooledSplitOverride;
    const int code = lifecycle_start(weightsPath, libraryPath, reported_processors(), options);
    if (code == ERREURS_NONE) state = EngineState::Ready;
    return code;
}

}  // namespace

int engine_init(bool loadLibrary) {
    return start(WEIGHTS_FILE_NAME, loadLibrary ? LIBRARY_FILE_NAME : nullptr, true, StartOptions{});
}

int engine_init_from(const char* weightsPath, const char* libraryPath) {
    return start(weightsPath, libraryPath, false, StartOptions{});
}

int engine_init_with(const char* weightsPath, const char* libraryPath, StartOptions options) {
    return start(weightsPath, libraryPath, false, options);
}

void engine_stop() {
    const std::lock_guard<std::mutex> lock(stopLock);
    if (analysisRunning) lifecycle_stop_analysis();
}

void lifecycle_analysis_running(bool running) {
    const std::lock_guard<std::mutex> lock(stopLock);
    analysisRunning = running;
}

void engine_terminate() {
    if (state == EngineState::Uninitialised) return;
    if (coreEntered) {
        if (engine_inherited())
            lifecycle_abandon();
        else
            lifecycle_stop();
    }
    coreEntered = false;
    state = EngineState::Uninitialised;
}

}  // namespace brakka
