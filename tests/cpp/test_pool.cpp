// The evaluation pool, the root tasks and the network ordering.
//
// The pool's work function is replaced by stand-ins that read an item's number
// and flags out of the position it was given, so the tests know which item a
// worker evaluates and can hold a worker inside an item until an event (a
// published bound, a raised stop flag) has happened.  That makes the early-stop
// cases deterministic without any timing.  Waits carry a generous hang guard:
// a broken protocol makes a case fail, not hang.
#include <algorithm>
#include <atomic>
#include <barrier>
#include <bit>
#include <chrono>
#include <cstdint>
#include <random>
#include <stdexcept>
#include <thread>
#include <vector>

#include "engine/board/moves.hpp"
#include "engine/board/ordering.hpp"
#include "engine/search/control.hpp"
#include "engine/search/network_ordering.hpp"
#include "engine/search/pool.hpp"
#include "engine/search/root_tasks.hpp"
#include "tests/cpp/check.hpp"

using namespace brakka;

namespace {

// Spins until `ready` holds or the hang guard expires; returns whether it held.
template <class Ready>
bool wait_for(Ready ready) {
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(30);
    while (!ready()) {
        if (std::chrono::steady_clock::now() > deadline) return false;
        std::this_thread::yield();
    }
    return true;
}

// A pool of W workers running `evaluate`, shut down (and the network restored
// as the work function) when the scope ends.
struct ScopedPool {
    ScopedPool(int workers, EvalFunction evaluate) {
        pool_shutdown();
        pool_set_eval_function(evaluate);
        created = pool_create(workers) == 0 && pool_workers() == workers;
    }
    ~ScopedPool() {
        pool_shutdown();
        pool_set_eval_function(nullptr);
    }
    bool created;
};

// ----------------------------------------------------------------- batch stand-in
//
// Item positions are (item number, flags).  The value of item k is itemValue[k].

constexpr int MAX_ITEMS = EVAL_SLOT_ITEMS * MAX_POOL_WORKERS;
constexpr uint64_t WAIT_FOR_STOP = 1;     // evaluate only once some worker raised the stop flag
constexpr uint64_t WAIT_FOR_RELEASE = 2;  // evaluate only once the test released the item

float itemValue[MAX_ITEMS];
std::atomic<bool> itemReleased{false};
std::thread::id evaluatedBy[MAX_ITEMS];
int evaluatedOrder[MAX_ITEMS];
thread_local int workerSequence = 0;

Bitboards item_position(int k, uint64_t flags = 0) { return Bitboards{static_cast<uint64_t>(k), flags}; }

float item_stand_in(uint64_t own, uint64_t opponent) {
    const int k = static_cast<int>(own);
    if (opponent & WAIT_FOR_STOP) wait_for([] { return pool_stop_flag(); });
    if (opponent & WAIT_FOR_RELEASE) wait_for([] { return itemReleased.load(); });
    evaluatedBy[k] = std::this_thread::get_id();
    evaluatedOrder[k] = workerSequence++;
    return itemValue[k];
}

std::atomic<int> standInCalls{0};

float counting_stand_in(uint64_t own, uint64_t) {
    standInCalls.fetch_add(1);
    return static_cast<float>(own % 64);
}

}  // namespace

TEST_CASE("pool: items are dealt to the slots in turn and come back in submission order [threads]") {
    struct Case {
        int workers, items;
    };
    // The last rows overfill the batch: items past 16 x W are ignored and read NO_SCORE.
    const Case cases[] = {{2, 5}, {3, 7}, {1, 4}, {4, 64}, {2, 1}, {1, 18}, {2, 40}};
    for (const Case& c : cases) {
        ScopedPool pool(c.workers, item_stand_in);
        REQUIRE(pool.created);
        const int accepted = std::min(c.items, pool_capacity());
        for (int round = 0; round < 2; ++round) {
            REQUIRE(pool_try_acquire());
            for (int k = 0; k < c.items; ++k) {
                itemValue[k] = static_cast<float>(round * 100 + k);
                evaluatedBy[k] = std::thread::id();
                pool_enqueue(item_position(k));
            }
            pool_dispatch();
            pool_collect();
            for (int k = 0; k < c.items; ++k) {
                CHECK_EQ(pool_result(k), k < accepted ? itemValue[k] : NO_SCORE);
            }
            for (int k = 0; k < accepted; ++k) {
                const int slot = k % c.workers;
                CHECK(evaluatedBy[k] == evaluatedBy[slot]);
                if (k >= c.workers) CHECK(evaluatedOrder[k - c.workers] < evaluatedOrder[k]);
                for (int other = 0; other < std::min(accepted, c.workers); ++other) {
                    if (other != slot) CHECK(evaluatedBy[k] != evaluatedBy[other]);
                }
                CHECK(evaluatedBy[k] != std::this_thread::get_id());
            }
            CHECK(!pool_stop_flag());
            pool_release();
        }
    }
}

TEST_CASE("pool: an item reaching its bound stops the batch, the rest read NO_SCORE [threads]") {
    // W = 2, six items: slot 0 holds items 0, 2, 4 and slot 1 items 1, 3, 5.
    // Item values -25, -15, -5, 5, 15, 25.  A worker held until the stop flag
    // rises evaluates exactly one more item, which pins down the outcome.
    struct Bound {
        int item;
        float bound;
        bool atOrAbove;
    };
    struct Case {
        Bound bound[2];
        int bounds;
        int waitsForStop;     // item held until the stop flag rises, -1 none
        bool afterDispatch;   // bounds published while the workers run
        unsigned evaluated;   // bit k: item k evaluated
    };
    const Case cases[] = {
        {{{2, -5.0f, true}}, 1, 1, false, 0b000111},                     // equality reaches, from above
        {{{3, 10.0f, false}}, 1, 0, false, 0b001011},                    // from below, in slot 1
        {{{0, -25.0f, false}}, 1, 1, false, 0b000011},                   // first item stops at once
        {{{2, 0.0f, true}, {3, 0.0f, false}}, 2, -1, false, 0b111111},   // neither reached
        {{{2, -5.0f, true}}, 1, 1, true, 0b000111},                      // published during the batch
        {{{4, 16.0f, true}, {5, 30.0f, true}}, 2, -1, true, 0b111111},   // published, not reached
    };
    ScopedPool pool(2, item_stand_in);
    REQUIRE(pool.created);
    for (int k = 0; k < 6; ++k) itemValue[k] = -25.0f + 10.0f * static_cast<float>(k);
    for (const Case& c : cases) {
        itemReleased = false;
        REQUIRE(pool_try_acquire());
        for (int k = 0; k < 6; ++k) {
            // With bounds published late, item 0 waits for them so that slot 0
            // has not passed the bounded item yet.
            const uint64_t flags =
                (k == c.waitsForStop ? WAIT_FOR_STOP : 0) | (c.afterDispatch && k == 0 ? WAIT_FOR_RELEASE : 0);
            pool_enqueue(item_position(k, flags));
        }
        if (!c.afterDispatch) {
            for (int b = 0; b < c.bounds; ++b) pool_set_bound(c.bound[b].item, c.bound[b].bound, c.bound[b].atOrAbove);
        }
        pool_dispatch();
        if (c.afterDispatch) {
            for (int b = 0; b < c.bounds; ++b) pool_set_bound(c.bound[b].item, c.bound[b].bound, c.bound[b].atOrAbove);
            itemReleased = true;
        }
        pool_collect();
        for (int k = 0; k < 6; ++k) {
            CHECK_EQ(pool_result(k), (c.evaluated >> k & 1) ? itemValue[k] : NO_SCORE);
        }
        CHECK_EQ(pool_stop_flag(), c.evaluated != 0b111111);
        pool_release();
    }
}

TEST_CASE("pool: random batches with bounds published while the workers run [threads]") {
    // Whatever the interleaving: each slot evaluates a prefix of its items with
    // the right values, and a batch that left items out was stopped by an
    // evaluated item that reaches its bound.
    std::mt19937 random(20240611);
    for (const int workers : {2, 3, 4}) {
        ScopedPool pool(workers, item_stand_in);
        REQUIRE(pool.created);
        for (int round = 0; round < 300; ++round) {
            const int n = 1 + static_cast<int>(random() % static_cast<unsigned>(pool_capacity()));
            float bound[MAX_ITEMS];
            bool atOrAbove[MAX_ITEMS];
            for (int k = 0; k < n; ++k) {
                itemValue[k] = static_cast<float>(static_cast<int>(random() % 129) - 64);
                bound[k] = random() % 3 == 0 ? static_cast<float>(static_cast<int>(random() % 129) - 64) : NO_SCORE;
                atOrAbove[k] = random() % 2 == 0;
            }
            REQUIRE(pool_try_acquire());
            for (int k = 0; k < n; ++k) pool_enqueue(item_position(k));
            pool_dispatch();
            for (int k = 0; k < n; ++k) {
                if (bound[k] != NO_SCORE) pool_set_bound(k, bound[k], atOrAbove[k]);
            }
            pool_collect();
            bool leftOut = false, triggered = false;
            for (int k = 0; k < n; ++k) {
                const float r = pool_result(k);
                if (r == NO_SCORE) {
                    leftOut = true;
                    if (k + workers < n) CHECK_EQ(pool_result(k + workers), NO_SCORE);
                    continue;
                }
                CHECK_EQ(r, itemValue[k]);
                if (bound[k] != NO_SCORE && (atOrAbove[k] ? r >= bound[k] : r <= bound[k])) triggered = true;
            }
            if (leftOut) CHECK(triggered && pool_stop_flag());
            pool_release();
        }
    }
}

TEST_CASE("pool: one owner at a time, a refused acquire changes nothing [threads]") {
    pool_shutdown();
    CHECK(!pool_try_acquire());
    CHECK_EQ(pool_workers(), 0);
    CHECK_EQ(pool_capacity(), 0);

    ScopedPool pool(2, item_stand_in);
    REQUIRE(pool.created);
    CHECK_EQ(pool_capacity(), 2 * EVAL_SLOT_ITEMS);
    REQUIRE(pool_try_acquire());
    itemValue[0] = 7.0f;
    itemValue[1] = 8.0f;
    pool_enqueue(item_position(0));
    bool refused = false;
    std::thread([&] { refused = !pool_try_acquire(); }).join();
    CHECK(refused);
    // The refused attempt did not reset the owner's batch.
    pool_enqueue(item_position(1));
    pool_dispatch();
    pool_collect();
    CHECK_EQ(pool_result(0), 7.0f);
    CHECK_EQ(pool_result(1), 8.0f);
    pool_release();
    bool taken = false;
    std::thread([&] {
        taken = pool_try_acquire();
        if (taken) pool_release();
    }).join();
    CHECK(taken);

    // Threads released together race for the pool: exactly one wins each round.
    constexpr int THREADS = 8;
    constexpr int ROUNDS = 500;
    std::atomic<int> winners{0};
    int winnerCounts[ROUNDS] = {};
    std::barrier start(THREADS);
    int finishedRounds = 0;
    std::barrier tried(THREADS, [&]() noexcept { winnerCounts[finishedRounds++] = winners.exchange(0); });
    std::vector<std::thread> racers;
    for (int t = 0; t < THREADS; ++t) {
        racers.emplace_back([&] {
            for (int round = 0; round < ROUNDS; ++round) {
                start.arrive_and_wait();
                const bool won = pool_try_acquire();
                if (won) winners.fetch_add(1);
                tried.arrive_and_wait();
                if (won) pool_release();
            }
        });
    }
    for (std::thread& racer : racers) racer.join();
    CHECK(std::all_of(winnerCounts, winnerCounts + ROUNDS, [](int w) { return w == 1; }));
}

TEST_CASE("pool: shutdown wakes the sleeping workers, evaluates nothing and joins them all [threads]") {
    // Fresh workers, workers that have just finished a batch (still polling for
    // the next one), and workers left idle long enough to have gone to sleep.
    enum Moment { Fresh, AfterBatch, Idle };
    for (const int workers : {1, 4, 8}) {
        for (const Moment moment : {Fresh, AfterBatch, Idle}) {
            const bool afterBatch = moment != Fresh;
            standInCalls = 0;
            {
                ScopedPool pool(workers, counting_stand_in);
                REQUIRE(pool.created);
                if (afterBatch) {
                    REQUIRE(pool_try_acquire());
                    for (int k = 0; k < 3 * workers; ++k) pool_enqueue(item_position(k));
                    pool_dispatch();
                    pool_collect();
                    pool_release();
                }
                if (moment == Idle) std::this_thread::sleep_for(std::chrono::milliseconds(20));
                const int before = standInCalls.load();
                CHECK_EQ(before, afterBatch ? 3 * workers : 0);
                pool_shutdown();
                CHECK_EQ(standInCalls.load(), before);
                CHECK_EQ(pool_workers(), 0);
                CHECK(!pool_try_acquire());
            }
        }
    }
    // A pool can be created again after a shutdown.
    ScopedPool pool(3, counting_stand_in);
    REQUIRE(pool.created);
    REQUIRE(pool_try_acquire());
    pool_enqueue(item_position(9));
    pool_dispatch();
    pool_collect();
    CHECK_EQ(pool_result(0), 9.0f);
    pool_release();
}

// ----------------------------------------------------------------- root tasks

namespace {

std::atomic<int> tasksStarted{0};
std::atomic<int> tasksFinished{0};
std::atomic<bool> taskThrew{false};

void reset_tasks() {
    tasksStarted = 0;
    tasksFinished = 0;
    taskThrew = false;
}

// Every task waits at the start until all k have started, which only
// concurrent tasks can do; a task that gives up returns a wrong value.
template <class R>
R concurrent_task(int k, R value) {
    tasksStarted.fetch_add(1);
    const bool together = wait_for([k] { return tasksStarted.load() >= k; });
    tasksFinished.fetch_add(1);
    return together ? value : R{};
}

// The first task to start throws once every task has started (an abort, or any
// other exception unless `abort`); the others keep running well after that, then
// return their value.
float throwing_task(int k, bool abort, float value) {
    const int order = tasksStarted.fetch_add(1);
    wait_for([k] { return tasksStarted.load() >= k; });
    if (order == 0) {
        tasksFinished.fetch_add(1);
        taskThrew = true;
        if (abort) throw RESULTAT_ABANDON;
        throw std::runtime_error("task failed");
    }
    wait_for([] { return taskThrew.load(); });
    for (int i = 0; i < 2000; ++i) std::this_thread::yield();
    tasksFinished.fetch_add(1);
    return value;
}

}  // namespace

TEST_CASE("root tasks: the K tasks run together and deliver their values [threads]") {
    const Bitboards child{0x0000000810000000, 0x0000001008000000};
    for (const int k : {2, 3, 4}) {
        reset_tasks();
        const auto floats = root_tasks_run(
            k, [](Bitboards p, float a, float b, int d, int n) { return concurrent_task(n, a + b + static_cast<float>(d + std::popcount(p.player))); },
            child, -1.5f, 4.0f, 7, k);
        CHECK_EQ(floats.delivered, k);
        CHECK(!floats.aborted);
        for (int t = 0; t < k; ++t) CHECK_EQ(floats.value[t], 11.5f);

        reset_tasks();
        const auto ints = root_tasks_run(
            k, [](Bitboards, int a, int b, int e, int n) { return concurrent_task(n, 100 * a + 10 * b + e); }, child, -3,
            5, 20, k);
        CHECK_EQ(ints.delivered, k);
        for (int t = 0; t < k; ++t) CHECK_EQ(ints.value[t], -230);

        reset_tasks();
        const auto tests = root_tasks_run(
            k, [](Bitboards p, int bound, int, int n) { return concurrent_task(n, bound <= std::popcount(p.opponent)); },
            child, 2, 20, k);
        CHECK_EQ(tests.delivered, k);
        for (int t = 0; t < k; ++t) CHECK(tests.value[t]);
    }

    // The futures of one root move are reused for the next.
    RootTasks<int> tasks;
    for (int move = 0; move < 3; ++move) {
        reset_tasks();
        root_tasks_launch(tasks, 3, [](int m, int n) { return concurrent_task(n, m * m); }, move, 3);
        const RootTaskResults<int> results = root_tasks_collect(tasks);
        CHECK_EQ(results.delivered, 3);
        for (int t = 0; t < 3; ++t) CHECK_EQ(results.value[t], move * move);
    }
}

TEST_CASE("root tasks: an abort is absorbed, any other exception is thrown again, both after all K ended [threads]") {
    for (const int k : {2, 4}) {
        reset_tasks();
        const auto results = root_tasks_run(k, throwing_task, k, true, 3.25f);
        CHECK_EQ(tasksFinished.load(), k);
        CHECK(results.aborted);
        CHECK(results.delivered < k);
        for (int t = 0; t < results.delivered; ++t) CHECK_EQ(results.value[t], 3.25f);

        reset_tasks();
        bool rethrown = false;
        try {
            root_tasks_run(k, throwing_task, k, false, 3.25f);
        } catch (const std::runtime_error&) {
            rethrown = true;
            CHECK_EQ(tasksFinished.load(), k);
        }
        CHECK(rethrown);
    }
}

// ----------------------------------------------------------------- network ordering

namespace {

std::thread::id orderingThread;
std::atomic<int> workerEvaluations{0};

// A deterministic value with many ties, so that the stable order matters.
float ordering_stand_in(uint64_t own, uint64_t opponent) {
    if (std::this_thread::get_id() != orderingThread) workerEvaluations.fetch_add(1);
    const int mix = std::popcount(own & 0x00FF00FF00FF00FFull) * 3 + std::popcount(opponent) + static_cast<int>(own >> 60);
    return static_cast<float>(mix % 7 - 3) * 1.5f;
}

// The ordering written out plainly: value per move, less the weight per reply (a corner
// counted twice), then a stable sort.
std::vector<int> reference_order(Bitboards position, uint64_t moves, float replyWeight = 0.0f) {
    std::vector<std::pair<int, float>> scored;
    for (int s = 0; s < 64; ++s) {
        if (!(moves >> s & 1)) continue;
        const Bitboards child = play_move(position, s);
        const uint64_t mover = child.opponent, other = child.player;
        float value;
        if (legal_moves(other, mover) != 0) {
            value = -ordering_stand_in(other, mover);
        } else if (legal_moves(mover, other) != 0) {
            value = ordering_stand_in(mover, other);
        } else {
            const int m = std::popcount(mover), o = std::popcount(other);
            value = static_cast<float>(m > o ? 64 - 2 * o : m < o ? 2 * m - 64 : 0);
        }
        const uint64_t replies = legal_moves(other, mover);
        value -= replyWeight * static_cast<float>(std::popcount(replies) + std::popcount(replies & 0x8100000000000081ULL));
        scored.emplace_back(s, value);
    }
    std::stable_sort(scored.begin(), scored.end(), [](const auto& a, const auto& b) { return a.second > b.second; });
    std::vector<int> order;
    for (const auto& [s, v] : scored) order.push_back(s);
    return order;
}

// Positions from seeded random games (passes and finished children near the
// end), random fillings (wide mobility, beyond 16 x W for W = 1) and one built
// to have more than 24 moves.
std::vector<Bitboards> ordering_positions() {
    std::mt19937_64 random(77);
    std::vector<Bitboards> positions;
    for (int game = 0; game < 60; ++game) {
        Bitboards p{0x0000000810000000, 0x0000001008000000};
        for (int ply = 0; ply < 64; ++ply) {
            uint64_t moves = legal_moves(p.player, p.opponent);
            if (moves == 0) {
                p = pass_move(p);
                moves = legal_moves(p.player, p.opponent);
                if (moves == 0) break;
            }
            if (ply % 3 == 0 || ply > 48) positions.push_back(p);
            const int pick = static_cast<int>(random() % static_cast<uint64_t>(std::popcount(moves)));
            for (int i = 0; i < pick; ++i) moves &= moves - 1;
            p = play_move(p, std::countr_zero(moves));
        }
    }
    for (int fill = 0; fill < 200; ++fill) {
        Bitboards p{0x0000001008000000, 0x0000000810000000};
        for (int s = 0; s < 64; ++s) {
            if (p.player >> s & 1 || p.opponent >> s & 1) continue;
            const int r = static_cast<int>(random() % 10);
            if (r < 2) p.player |= uint64_t{1} << s;
            if (r >= 2 && r < 6) p.opponent |= uint64_t{1} << s;
        }
        positions.push_back(p);
    }
    // A centre block inside a ring of opponent discs: 28 moves, one on every edge square.
    positions.push_back(Bitboards{0x00003c3c3c3c0000, 0x007e424242427e00});
    return positions;
}

}  // namespace

TEST_CASE("network ordering: same order as the plain computation, with the pool free, held or too small [threads]") {
    orderingThread = std::this_thread::get_id();
    const std::vector<Bitboards> positions = ordering_positions();
    int finishedChildren = 0, passChildren = 0, beyondCapped = 0, beyondSmallPool = 0;
    for (const Bitboards& p : positions) {
        const uint64_t moves = legal_moves(p.player, p.opponent);
        const int n = std::popcount(moves);
        beyondCapped += n > MAX_SEARCHED_MOVES;
        beyondSmallPool += n > EVAL_SLOT_ITEMS;
        for (uint64_t m = moves; m != 0; m &= m - 1) {
            const Bitboards c = play_move(p, std::countr_zero(m));
            if (legal_moves(c.player, c.opponent) == 0) ++(legal_moves(c.opponent, c.player) == 0 ? finishedChildren : passChildren);
        }
    }
    REQUIRE(finishedChildren > 0 && passChildren > 0 && beyondCapped > 0 && beyondSmallPool > 0);

    const auto check_all = [&positions] {
        for (const Bitboards& p : positions) {
            const uint64_t moves = legal_moves(p.player, p.opponent);
            for (const float replyWeight : {0.0f, 3.0f}) {
                const std::vector<int> expected = reference_order(p, moves, replyWeight);
                uint8_t out[64];
                const int listed = order_by_network(p, moves, out, replyWeight);
                const int searched = std::min(static_cast<int>(expected.size()), MAX_SEARCHED_MOVES);
                CHECK_EQ(listed, searched);
                CHECK(std::equal(expected.begin(), expected.end(), out));
            }
        }
    };

    pool_shutdown();
    pool_set_eval_function(ordering_stand_in);
    check_all();  // no pool at all
    for (const int workers : {1, 2, 4}) {
        ScopedPool pool(workers, ordering_stand_in);
        REQUIRE(pool.created);
        workerEvaluations = 0;
        check_all();
        CHECK(workerEvaluations.load() > 0);

        std::atomic<int> held{-1};
        std::atomic<bool> done{false};
        std::thread holder([&] {
            held = pool_try_acquire() ? 1 : 0;
            wait_for([&] { return done.load(); });
            if (held == 1) pool_release();
        });
        wait_for([&] { return held.load() >= 0; });
        if (held == 1) {
            workerEvaluations = 0;
            check_all();
            CHECK_EQ(workerEvaluations.load(), 0);
        }
        done = true;
        holder.join();
        CHECK_EQ(held.load(), 1);
    }
}
