// Root tasks: K concurrent calls of one search on one root child.
//
// For each root move from a certain depth on, the root starts K tasks that run
// the same search function on the same child with the same window.  They share
// the transposition and busy tables, so the busy marks spread them over
// different subtrees and each picks up the others' results; the root then
// combines their K values.  Three kinds of search are run this way: a float
// search (position, alpha, beta, depth), an integer window search (position,
// alpha, beta, n) and a boolean test (position, bound, n); the functions here
// are templates over the callable and take any of them.
//
// Each task runs on a fresh thread (std::async with the async policy): its
// arguments are copied into it and its future delivers the value or the
// exception the search raised.  A root move's search lasts milliseconds at
// least where the root uses tasks, against tens of microseconds to start K
// threads, and fresh threads need nothing started at initialisation, joined at
// termination or left behind by a failed initialisation.  When the system
// refuses a thread, that task is run on the collecting thread when its result
// is asked for (deferred), so the analysis slows down instead of failing.
//
// Collection waits for the K results in task order and always for all K, even
// when an early one already decides the move: no task may still be searching
// when the root goes on to the next move.  A task ended by an abort
// (RESULTAT_ANALYSE) is absorbed: the values obtained before the first such
// task are reported and `aborted` is set; the root goes on with those.  Only
// the value 0 (RESULTAT_ECHEC, never raised by a search) is thrown again, and
// so is any other exception; either only after all K tasks have ended.
#pragma once

#include <array>
#include <chrono>
#include <exception>
#include <future>
#include <system_error>
#include <type_traits>

#include "engine/midgame/control.hpp"

namespace brakka {

// More than `root_task_count` gives for any thread count the engine accepts.
inline constexpr int MAX_ROOT_TASKS = 8;

// The collected results of one root move's tasks, in task order.
template <class R>
struct RootTaskResults {
    std::array<R, MAX_ROOT_TASKS> value{};  // value[t] for t < delivered
    int delivered = 0;     // tasks that delivered a value before the first abort
    bool aborted = false;  // some task ended with RESULTAT_ANALYSE
};

// The futures of one root move; reused from move to move.
template <class R>
struct RootTasks {
    std::array<std::future<R>, MAX_ROOT_TASKS> futures;
    int count = 0;
};

// Starts k tasks (clamped to 1..MAX_ROOT_TASKS), each calling search(args...)
// on its own copies of the arguments.  The previous move's futures must have
// been collected.
template <class R, class F, class... Args>
void root_tasks_launch(RootTasks<R>& tasks, int k, const F& search, const Args&... args) {
    static_assert(std::is_same_v<std::invoke_result_t<const F&, const Args&...>, R>,
                  "the search must return the tasks' result type");
    const int count = k < 1 ? 1 : k > MAX_ROOT_TASKS ? MAX_ROOT_TASKS : k;
    tasks.count = 0;
    // Each task adds its node count to the analysis total as it ends.
    const auto counted = [search](const Args&... a) -> R {
        const NodeFlush flush;
        return search(a...);
    };
    for (int t = 0; t < count; ++t) {
        try {
            tasks.futures[t] = std::async(std::launch::async, counted, args...);
        } catch (const std::system_error&) {
            tasks.futures[t] = std::async(std::launch::deferred, counted, args...);
        }
        tasks.count = t + 1;
    }
}

// A task's result.  The analysing thread applies the stop rules while it waits, so that
// its caller's poll and the time limit act while every processor is in the tasks.
template <class R>
R wait_for_task(std::future<R>& future) {
    if (analysingThread) {
        while (future.wait_for(std::chrono::milliseconds(5)) == std::future_status::timeout) poll_stop_rules();
    }
    return future.get();
}

// Waits for every launched task, in order; see the top of this file for what is
// absorbed and what is thrown again.
template <class R>
RootTaskResults<R> root_tasks_collect(RootTasks<R>& tasks) {
    RootTaskResults<R> out;
    std::exception_ptr rethrown;
    for (int t = 0; t < tasks.count; ++t) {
        try {
            const R value = wait_for_task(tasks.futures[t]);
            if (!out.aborted) out.value[out.delivered++] = value;
        } catch (RESULTAT_ANALYSE code) {
            out.aborted = true;
            if (code == RESULTAT_ECHEC && !rethrown) rethrown = std::current_exception();
        } catch (...) {
            out.aborted = true;
            if (!rethrown) rethrown = std::current_exception();
        }
    }
    tasks.count = 0;
    if (rethrown) std::rethrow_exception(rethrown);
    return out;
}

// Launches k tasks of search(args...) and collects them.
template <class F, class... Args>
auto root_tasks_run(int k, const F& search, const Args&... args)
    -> RootTaskResults<std::invoke_result_t<const F&, const Args&...>> {
    using R = std::invoke_result_t<const F&, const Args&...>;
    RootTasks<R> tasks;
    root_tasks_launch(tasks, k, search, args...);
    return root_tasks_collect(tasks);
}

}  // namespace brakka
