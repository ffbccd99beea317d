// Root tasks: K concurrent calls of one search on one root child.
//
// For each root move from a certain depth on, the root starts K tasks that run
// the same search function on the same child with the same window.  They share
// the transposition and busy tables, so the busy marks spread them over
// different subtrees and each picks up the others' results; the root then
// combines their K values.  Three kinds of search are run this way: a float
// search (position, alpha, beta, depth), an integer window search (position,
// alpha, beta, n) and a boolean test (position, bound, n); the functions here
// are templates over the callable and take any of them.  The exact endgame roots from 22
// empty squares give the tasks different parts instead (rootTaskIndex): task 0 searches
// and the others help at the split points it opens (engine/endgame/split_points.hpp).
//
// Task 0 runs on the thread that collects; the others on the engine's team of task
// threads, started with the engine and sleeping between analyses (root_tasks.cpp): the
// roots post the tasks of one move after another, and a fresh thread per task costs more
// than the tasks of a small root gain.  Without a
// team (a thread the system refused at the start, or the core used without an engine)
// a task runs on a fresh thread (std::async), and when the system refuses that too, on
// the collecting thread when its result is asked for, so the analysis slows down instead
// of failing.
//
// Collection waits for the K results in task order and always for all K, even
// when an early one already decides the move: no task may still be searching
// when the root goes on to the next move.  A task ended by an abort
// (RESULTAT_ANALYSE) is absorbed: the values obtained before the first such
// task are reported and `aborted` is set; the root goes on with those.  Any
// other exception is thrown again, only after all K tasks have ended.
#pragma once

#include <algorithm>
#include <array>
#include <chrono>
#include <exception>
#include <functional>
#include <future>
#include <system_error>
#include <type_traits>

#include "engine/search/control.hpp"

namespace brakka {

// More than `root_task_count` gives for any thread count the engine accepts.
inline constexpr int MAX_ROOT_TASKS = 8;

// The team of task threads: `workers` threads (at most MAX_ROOT_TASKS - 1) started once
// with the engine.  0, or 8 when the system refused a thread (none is left running then).
// Only while no search runs, as the next two.
int task_team_create(int workers);
// Wakes, stops and joins every worker; safe without a team.
void task_team_shutdown();
// In a forked child: forgets the team, whose threads belong to the parent.
void task_team_abandon();
// Workers of the team, 0 without one.
int task_team_size();

using TaskBody = void (*)(void* context, int task);
// Hands task `task` to team worker `worker`, which must have finished its previous one.
void task_team_post(int worker, TaskBody body, void* context, int task);
// Waits until team workers 0 .. workers - 1 have finished their tasks; the analysing
// thread applies the stop rules meanwhile.
void task_team_wait(int workers);

// The number of the root task this thread is running (0 on the collecting thread and
// outside tasks), for searches whose tasks play different parts.
inline constinit thread_local int rootTaskIndex __attribute__((tls_model("initial-exec"))) = 0;

// Sets rootTaskIndex for one task's run.
class TaskIndexScope {
public:
    explicit TaskIndexScope(int task) : saved_(rootTaskIndex) { rootTaskIndex = task; }
    ~TaskIndexScope() { rootTaskIndex = saved_; }
    TaskIndexScope(const TaskIndexScope&) = delete;
    TaskIndexScope& operator=(const TaskIndexScope&) = delete;

private:
    int saved_;
};

// The collected results of one root move's tasks, in task order.
template <class R>
struct RootTaskResults {
    std::array<R, MAX_ROOT_TASKS> value{};  // value[t] for t < delivered
    int delivered = 0;     // tasks that delivered a value before the first abort
    bool aborted = false;  // some task ended with RESULTAT_ANALYSE
};

// The tasks of one root move; reused from move to move.
template <class R>
struct RootTasks {
    std::function<R()> call;  // the search on the tasks' copies of the arguments
    std::array<R, MAX_ROOT_TASKS> value{};
    std::array<std::exception_ptr, MAX_ROOT_TASKS> error;
    std::array<std::future<R>, MAX_ROOT_TASKS> futures;  // the tasks the team does not run
    int count = 0;
    int onTeam = 0;  // tasks 1 .. onTeam run on team workers 0 .. onTeam - 1

    void run(int t) {
        const TaskIndexScope index(t);
        try {
            value[t] = call();
        } catch (...) {
            error[t] = std::current_exception();
        }
    }
    static void run_posted(void* self, int t) { static_cast<RootTasks*>(self)->run(t); }
};

// Starts k tasks (clamped to 1..MAX_ROOT_TASKS), each calling search(args...)
// on copies of the arguments.  The previous move's tasks must have been collected,
// and the tasks must stay in place until they are.
template <class R, class F, class... Args>
void root_tasks_launch(RootTasks<R>& tasks, int k, const F& search, const Args&... args) {
    static_assert(std::is_same_v<std::invoke_result_t<const F&, const Args&...>, R>,
                  "the search must return the tasks' result type");
    const int count = k < 1 ? 1 : k > MAX_ROOT_TASKS ? MAX_ROOT_TASKS : k;
    // Each task adds its node count to the analysis total as it ends.
    tasks.call = [search, args...]() -> R {
        const NodeFlush flush;
        return search(args...);
    };
    tasks.count = count;
    for (int t = 0; t < count; ++t) tasks.error[t] = nullptr;
    tasks.onTeam = std::min(count - 1, task_team_size());
    for (int t = 1; t <= tasks.onTeam; ++t) task_team_post(t - 1, &RootTasks<R>::run_posted, &tasks, t);
    for (int t = tasks.onTeam + 1; t < count; ++t) {
        const auto call = [&tasks, t] {
            const TaskIndexScope index(t);
            return tasks.call();
        };
        try {
            tasks.futures[t] = std::async(std::launch::async, call);
        } catch (const std::system_error&) {
            tasks.futures[t] = std::async(std::launch::deferred, call);
        }
    }
}

// A fresh thread's result.  The analysing thread applies the stop rules while it waits, so
// that its caller's poll and the time limit act while every processor is in the tasks.
template <class R>
R wait_for_task(std::future<R>& future) {
    if (analysingThread) {
        while (future.wait_for(std::chrono::milliseconds(5)) == std::future_status::timeout) poll_stop_rules();
    }
    return future.get();
}

// Runs task 0, waits for every other, and reports them in order; see the top of this file
// for what is absorbed and what is thrown again.
template <class R>
RootTaskResults<R> root_tasks_collect(RootTasks<R>& tasks) {
    tasks.run(0);
    if (tasks.onTeam > 0) task_team_wait(tasks.onTeam);
    for (int t = tasks.onTeam + 1; t < tasks.count; ++t) {
        try {
            tasks.value[t] = wait_for_task(tasks.futures[t]);
        } catch (...) {
            tasks.error[t] = std::current_exception();
        }
    }
    RootTaskResults<R> out;
    std::exception_ptr rethrown;
    for (int t = 0; t < tasks.count; ++t) {
        try {
            if (tasks.error[t]) std::rethrow_exception(tasks.error[t]);
            if (!out.aborted) out.value[out.delivered++] = tasks.value[t];
        } catch (RESULTAT_ANALYSE) {
            out.aborted = true;
        } catch (...) {
            out.aborted = true;
            if (!rethrown) rethrown = std::current_exception();
        }
    }
    tasks.count = 0;
    tasks.onTeam = 0;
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
