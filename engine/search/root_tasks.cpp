// The team of task threads behind the root tasks (root_tasks.hpp).
//
// Each worker owns one slot: the launcher writes the task into it and raises `posted`
// (release); the worker sees the new ticket (acquire), runs the task, and stores the same
// ticket into `finished` (release), which the launcher reads (acquire).  A worker polls
// for its next ticket for a short while before it sleeps on `posted`: a root posts the
// tasks of one move after another, and a futex wake-up would cost more than that gap.
// Completion goes through one mutex and condition variable, which the launcher only
// sleeps on after a short poll of its own.
#include "engine/search/root_tasks.hpp"

#include <immintrin.h>

#include <condition_variable>
#include <mutex>
#include <new>
#include <system_error>
#include <thread>

namespace brakka {

namespace {

constexpr auto WORKER_POLL_TIME = std::chrono::microseconds(100);
constexpr auto LAUNCHER_POLL_TIME = std::chrono::microseconds(30);
constexpr auto LAUNCHER_SLEEP = std::chrono::milliseconds(5);

struct alignas(64) TeamWorker {
    std::atomic<uint32_t> posted{0};
    std::atomic<uint32_t> finished{0};
    TaskBody body = nullptr;
    void* context = nullptr;
    int task = 0;
    std::thread thread;
};

struct TaskTeam {
    TeamWorker workers[MAX_ROOT_TASKS - 1];
    int size = 0;
    std::atomic<bool> terminate{false};
    std::mutex doneMutex;
    std::condition_variable doneCondition;
};

constinit TaskTeam* taskTeam = nullptr;

// Polls `done` with pauses until it holds or `limit` has passed.
template <class Done>
bool poll_until(const Done& done, std::chrono::microseconds limit) {
    const auto deadline = std::chrono::steady_clock::now() + limit;
    for (unsigned spins = 1;; ++spins) {
        if (done()) return true;
        _mm_pause();
        if (spins % 64 == 0 && std::chrono::steady_clock::now() > deadline) return false;
    }
}

void team_worker(TaskTeam* team, int index) {
    TeamWorker& worker = team->workers[index];
    uint32_t seen = 0;
    for (;;) {
        poll_until([&] { return worker.posted.load(std::memory_order_acquire) != seen; }, WORKER_POLL_TIME);
        uint32_t ticket;
        while ((ticket = worker.posted.load(std::memory_order_acquire)) == seen)
            worker.posted.wait(seen, std::memory_order_acquire);
        if (team->terminate.load(std::memory_order_acquire)) return;
        seen = ticket;
        worker.body(worker.context, worker.task);
        worker.finished.store(ticket, std::memory_order_release);
        // Taking the mutex orders the store before a launcher's check-then-sleep.
        { const std::lock_guard<std::mutex> held(team->doneMutex); }
        team->doneCondition.notify_all();
    }
}

void stop_team(TaskTeam& team) {
    team.terminate.store(true, std::memory_order_release);
    for (int i = 0; i < team.size; ++i) {
        TeamWorker& worker = team.workers[i];
        worker.posted.fetch_add(1, std::memory_order_release);
        worker.posted.notify_one();
        worker.thread.join();
    }
}

}  // namespace

int task_team_create(int workers) {
    if (taskTeam != nullptr || workers <= 0) return 0;
    if (workers > MAX_ROOT_TASKS - 1) workers = MAX_ROOT_TASKS - 1;
    TaskTeam* team = new (std::nothrow) TaskTeam;
    if (team == nullptr) return 8;
    for (int i = 0; i < workers; ++i) {
        try {
            team->workers[i].thread = std::thread(team_worker, team, i);
        } catch (const std::system_error&) {
            stop_team(*team);
            delete team;
            return 8;
        }
        team->size = i + 1;
    }
    taskTeam = team;
    return 0;
}

void task_team_shutdown() {
    TaskTeam* team = taskTeam;
    if (team == nullptr) return;
    taskTeam = nullptr;
    stop_team(*team);
    delete team;
}

void task_team_abandon() { taskTeam = nullptr; }

int task_team_size() { return taskTeam != nullptr ? taskTeam->size : 0; }

void task_team_post(int worker, TaskBody body, void* context, int task) {
    TeamWorker& w = taskTeam->workers[worker];
    w.body = body;
    w.context = context;
    w.task = task;
    w.posted.fetch_add(1, std::memory_order_release);
    w.posted.notify_one();
}

void task_team_wait(int workers) {
    TaskTeam& team = *taskTeam;
    const auto all_finished = [&team, workers] {
        for (int i = 0; i < workers; ++i) {
            const TeamWorker& w = team.workers[i];
            if (w.finished.load(std::memory_order_acquire) != w.posted.load(std::memory_order_relaxed)) return false;
        }
        return true;
    };
    if (poll_until(all_finished, LAUNCHER_POLL_TIME)) return;
    std::unique_lock<std::mutex> held(team.doneMutex);
    while (!team.doneCondition.wait_for(held, LAUNCHER_SLEEP, all_finished)) {
        if (!analysingThread) continue;
        // The stop rules may call back into the caller: not under the mutex.
        held.unlock();
        poll_stop_rules();
        held.lock();
    }
}

}  // namespace brakka
