// The stop rules of an analysis (see control.hpp).
#include "engine/search/control.hpp"

#include <chrono>

namespace brakka {

namespace {

// When the analysing thread last ran the caller's poll.
constinit thread_local uint64_t lastPoll __attribute__((tls_model("initial-exec"))) = 0;

}  // namespace

// The compare-exchange succeeds only while the cause is still None, so the first rule to fire
// keeps its cause; every call still sets STOP_REQUESTED.
void stop_analysis(StopCause cause) {
    int none = static_cast<int>(StopCause::None);
    stopCause.compare_exchange_strong(none, static_cast<int>(cause), std::memory_order_relaxed);
    abortFlag.fetch_or(STOP_REQUESTED, std::memory_order_relaxed);
}

uint64_t now_ns() {
    return static_cast<uint64_t>(
        std::chrono::duration_cast<std::chrono::nanoseconds>(std::chrono::steady_clock::now().time_since_epoch())
            .count());
}

namespace {

void poll_at(uint64_t now) {
    const StopRules& rules = stopRules;
    // lastPoll is per thread and starts at 0, so the analysing thread's first check runs the poll
    // at once; later ones wait POLL_INTERVAL_NS.
    if (rules.poll != nullptr && analysingThread && now - lastPoll >= POLL_INTERVAL_NS) {
        lastPoll = now;
        if (rules.poll(rules.context)) stop_analysis(StopCause::Poll);
    }
}

}  // namespace

void poll_stop_rules() {
    // Flushing first puts this thread's nodes into nodesSearched before the maxNodes test.
    flush_nodes();
    const StopRules& rules = stopRules;
    if (rules.maxNodes != 0 && nodesSearched.load(std::memory_order_relaxed) >= rules.maxNodes) stop_analysis(StopCause::Limit);
    // With neither a deadline nor a poll, the clock is not read.
    if (rules.deadlineNs == 0 && rules.poll == nullptr) return;
    const uint64_t now = now_ns();
    if (rules.deadlineNs != 0 && now >= rules.deadlineNs) stop_analysis(StopCause::Limit);
    poll_at(now);
}

void poll_caller() {
    // Unlike poll_stop_rules, this neither flushes nodes nor checks the limits.
    if (stopRules.poll != nullptr && analysingThread) poll_at(now_ns());
}

}  // namespace brakka
