/*
 * Tests a worker that runs jobs one at a time on its own thread. Awaiting run resumes the caller
 * on its own executor with the job's result or exception. post queues a job whose result nobody
 * awaits, and close refuses new work while queued work still ends. Coroutines on a strand submit
 * jobs and record outcomes in shared objects. A Latch holds a job on the worker thread, so
 * closing, draining and destruction can be observed at a known point.
 */
#include <gtest/gtest.h>

#include <asio/co_spawn.hpp>
#include <asio/detached.hpp>
#include <asio/io_context.hpp>
#include <asio/strand.hpp>
#include <atomic>
#include <condition_variable>
#include <mutex>
#include <optional>
#include <memory>
#include <stdexcept>
#include <string>
#include <thread>
#include <vector>

#include "core/SerialWorker.hpp"
#include "tests/core/CoreTestSupport.hpp"
#include "tests/support/ManualTimeSource.hpp"

using namespace tessarune;

namespace {

using Strand = asio::strand<asio::io_context::executor_type>;

// Filled by compute: either value or error, plus where each side of the call ran.
struct Outcome {
    std::optional<int> value;
    std::string error;
    bool workOnWorkerThread = false;
    bool resumedOnStrand = false;
};

// Asks the worker for input * 2, or for a throw when fail is set, then records where the caller
// resumed.
asio::awaitable<void> compute(std::shared_ptr<SerialWorker> worker, Strand strand, int input, bool fail,
                              std::shared_ptr<Outcome> out) {
    try {
        // Named first: GCC 12 destroys a capturing lambda built inside a co_await expression twice.
        auto work = [worker, input, fail, out] {
            // Evaluated inside the job, so it shows which thread actually ran it.
            out->workOnWorkerThread = worker->isWorkerThread();
            if (fail) throw std::runtime_error("sdk call failed");
            return input * 2;
        };
        // A throw from the job is rethrown here on the caller's side and caught below.
        out->value = co_await worker->run(std::move(work));
    } catch (const std::exception& e) {
        out->error = e.what();
    }
    // Checked after both paths, so failure must resume on the strand just as success does.
    out->resumedOnStrand = strand.running_in_this_thread();
}

}  // namespace

TEST(SerialWorker, RunsWorkOnItsThreadAndResumesTheCallerOnItsStrand) {
    asio::io_context io;
    auto strand = asio::make_strand(io);
    auto worker = std::make_shared<SerialWorker>("tessarune.test");
    auto ok = std::make_shared<Outcome>();
    auto failed = std::make_shared<Outcome>();
    // 21 doubles to 42.
    asio::co_spawn(strand, compute(worker, strand, 21, false, ok), asio::detached);
    asio::co_spawn(strand, compute(worker, strand, 0, true, failed), asio::detached);
    io.run();  // a waiting caller keeps the context running until the worker answers
    EXPECT_EQ(ok->value, 42);
    EXPECT_TRUE(ok->workOnWorkerThread);
    EXPECT_TRUE(ok->resumedOnStrand);
    EXPECT_EQ(failed->value, std::nullopt);
    EXPECT_EQ(failed->error, "sdk call failed");
    EXPECT_TRUE(failed->resumedOnStrand);
    // The test thread is not the worker's thread.
    EXPECT_FALSE(worker->isWorkerThread());
    EXPECT_EQ(worker->name(), "tessarune.test");
}

TEST(SerialWorker, RunsWorkInSubmissionOrderAndAcceptsVoidAndMoveOnlyWork) {
    asio::io_context io;
    auto strand = asio::make_strand(io);
    auto worker = std::make_shared<SerialWorker>("tessarune.files");
    auto order = std::make_shared<std::vector<int>>();  // touched only on the worker thread
    std::vector<int> seen;                              // touched only on the strand
    auto body = [](std::shared_ptr<SerialWorker> w, std::shared_ptr<std::vector<int>> order,
                   std::vector<int>& seen) -> asio::awaitable<void> {
        for (int i = 0; i < 5; ++i) {
            // A void job, whose co_await yields nothing.
            auto record = [order, i] { order->push_back(i); };
            co_await w->run(std::move(record));
            // A move-only capture: run must accept the job by move.
            auto read = [boxed = std::make_unique<int>(i * 10)] { return *boxed; };
            int value = co_await w->run(std::move(read));
            seen.push_back(value);
        }
    };
    asio::co_spawn(strand, body(worker, order, seen), asio::detached);
    io.run();
    // Jobs ran in the order they were submitted.
    EXPECT_EQ(*order, (std::vector<int>{0, 1, 2, 3, 4}));
    EXPECT_EQ(seen, (std::vector<int>{0, 10, 20, 30, 40}));
}

TEST(SerialWorker, RunUntilWaitsForTheWorkersAnswer) {
    asio::io_context io;
    auto strand = asio::make_strand(io);
    auto worker = std::make_shared<SerialWorker>("tessarune.mixed");
    auto first = std::make_shared<Outcome>();
    auto second = std::make_shared<Outcome>();
    asio::co_spawn(strand, compute(worker, strand, 1, false, first), asio::detached);
    asio::co_spawn(strand, compute(worker, strand, 2, false, second), asio::detached);
    // runUntil reports true once the predicate holds, and false when the context runs out of work
    // first.
    EXPECT_TRUE(runUntil(io, [&] { return first->value.has_value(); }));
    EXPECT_TRUE(runUntil(io, [&] { return second->value.has_value(); }));
    // 1 * 2 and 2 * 2.
    EXPECT_EQ(first->value, 2);
    EXPECT_EQ(second->value, 4);
    EXPECT_FALSE(runUntil(io, [] { return false; }));  // nothing left to wait for: returns
}

// A posted job that throws ends alone: the worker's thread goes on with the next job instead of
// taking the process down.
TEST(SerialWorker, AJobThatThrowsEndsAloneAndTheNextJobRuns) {
    std::atomic<bool> ran = false;
    {
        SerialWorker worker("tessarune.test");
        worker.post([] { throw std::runtime_error("fault"); });
        // Not a std::exception, and the worker still carries on.
        worker.post([] { throw 7; });
        worker.post([&ran] { ran = true; });
    }  // destruction lets the queued jobs end first
    EXPECT_TRUE(ran);
}

TEST(SerialWorker, DestructionFinishesQueuedWorkFirst) {
    std::atomic<int> done = 0;
    {
        SerialWorker worker("tessarune.drain");
        // Each of the 100 queued jobs must run before the destructor returns.
        for (int i = 0; i < 100; ++i) worker.post([&done] { ++done; });
    }
    EXPECT_EQ(done, 100);
}

TEST(SerialWorker, MayBeDestroyedFromItsOwnThread) {
    auto worker = std::make_shared<SerialWorker>("tessarune.self");
    std::atomic<bool> ran = false;
    std::mutex m;
    std::condition_variable cv;
    bool finished = false;
    // Taken before the move, which leaves worker empty.
    SerialWorker* raw = worker.get();
    raw->post([&, keep = std::move(worker)]() mutable {
        keep.reset();  // the last owner goes away on the worker thread
        ran = true;
        std::lock_guard lock(m);
        finished = true;
        cv.notify_one();
    });
    std::unique_lock lock(m);
    // A destructor that blocked when run on its own thread would hang the test here.
    cv.wait(lock, [&] { return finished; });
    EXPECT_TRUE(ran);
}

namespace {

using tessarune::testing::Latch;

// Records the job's value or the error that run reports, and leaves outcome untouched if the
// coroutine is never resumed.
asio::awaitable<void> awaitHeldJob(std::shared_ptr<SerialWorker> worker, std::shared_ptr<Latch> latch,
                                   std::shared_ptr<std::string> outcome) {
    try {
        auto work = [latch] {
            latch->enterAndWait();
            return 1;
        };
        int value = co_await worker->run(std::move(work));
        *outcome = "value " + std::to_string(value);
    } catch (const std::exception& e) {
        *outcome = e.what();
    }
}

void waitDrained(SerialWorker& worker) {
    while (!worker.isDrained()) std::this_thread::yield();  // the worker thread is the subject
}

}  // namespace

TEST(SerialWorker, AWaiterWhoseContextIsDestroyedFirstIsNeverResumedIntoIt) {
    auto worker = std::make_shared<SerialWorker>("tessarune.gone");
    auto latch = std::make_shared<Latch>();
    auto outcome = std::make_shared<std::string>("waiting");
    {
        asio::io_context io;
        asio::co_spawn(asio::make_strand(io), awaitHeldJob(worker, latch, outcome), asio::detached);
        pollUntilIdle(io);
        // The job now runs on the worker while its caller waits in the context that is about to
        // go.
        latch->waitEntered();
    }  // the context goes while its coroutine waits on the job (a frame in analysis at quit)
    latch->release();
    // Lets the worker drain once the released job ends.
    worker->close();
    waitDrained(*worker);  // the job has ended and woken its Wakeup
    worker.reset();
    EXPECT_EQ(*outcome, "waiting");  // destroyed with its context, never resumed
}

TEST(SerialWorker, CloseRefusesNewWorkLetsQueuedWorkEndAndTheDrainWakesItsWaiter) {
    asio::io_context io;
    auto strand = asio::make_strand(io);
    auto worker = std::make_shared<SerialWorker>("tessarune.close");
    auto latch = std::make_shared<Latch>();
    auto queued = std::make_shared<std::string>("waiting");
    auto late = std::make_shared<std::string>("waiting");
    bool drained = false;
    auto awaitDrain = [&]() -> asio::awaitable<void> {
        co_await worker->drained();
        drained = true;
    };
    asio::co_spawn(strand, awaitHeldJob(worker, latch, queued), asio::detached);
    pollUntilIdle(io);
    latch->waitEntered();
    worker->close();
    worker->close();  // idempotent
    // Submitted after close, so run fails with the worker's closed error.
    asio::co_spawn(strand, awaitHeldJob(worker, latch, late), asio::detached);
    asio::co_spawn(strand, awaitDrain(), asio::detached);
    pollUntilIdle(io);
    EXPECT_EQ(*late, "the worker tessarune.close is closed");
    // The held job still runs, so the drain has not happened yet.
    EXPECT_FALSE(drained);
    EXPECT_FALSE(worker->isDrained());

    latch->release();
    // The released job ends, the queue drains and awaitDrain resumes on the strand.
    EXPECT_TRUE(runUntil(io, [&] { return drained; }));
    EXPECT_EQ(*queued, "value 1");
    EXPECT_TRUE(worker->isDrained());
}

TEST(SerialWorker, DestroyingAClosedWorkerWithAHungJobDoesNotBlock) {
    auto latch = std::make_shared<Latch>();
    auto ended = std::make_shared<std::atomic<bool>>(false);
    {
        SerialWorker worker("tessarune.hung");
        worker.post([latch, ended] {
            latch->enterAndWait();
            *ended = true;
        });
        latch->waitEntered();
        // Closed while the job is held, so destruction does not wait for it.
        worker.close();
    }  // returns although the job still runs
    // The job is still parked on the latch after the worker is gone.
    EXPECT_FALSE(*ended);
    // Lets the detached job end before the test returns.
    latch->release();
    while (!*ended) std::this_thread::yield();
}
