/*
 * Tests the three stream types and the mailbox by running a coroutine consumer on a strand that
 * pulls values with next(token) until it gets an empty optional, and records them in a shared
 * Received. The test keeps its own copy of each stream and pushes or finishes on it after handing
 * a copy to the consumer, so the tests rely on copies sharing one state. Each test pushes,
 * finishes or stops, then polls the io_context so the suspended consumer can run, then checks the
 * values and the ending. Several tests use extra threads to check that producers, stops and
 * notifiers on other threads still resume the consumer on its strand.
 */
#include <gtest/gtest.h>

#include <asio/co_spawn.hpp>
#include <asio/detached.hpp>
#include <asio/io_context.hpp>
#include <asio/strand.hpp>
#include <atomic>
#include <chrono>
#include <condition_variable>
#include <memory>
#include <mutex>
#include <optional>
#include <stdexcept>
#include <string>
#include <thread>
#include <vector>

#include "core/Streams.hpp"
#include "tests/support/ManualTimeSource.hpp"

using namespace tessarune;

namespace {

using Strand = asio::strand<asio::io_context::executor_type>;

// Everything one consumer saw: each value, then how the stream ended.
struct Received {
    // Values in the order next() returned them.
    std::vector<int> values;
    std::string ending;  // "" while running, then "finished", "cancelled" or "error: <what>"
    // Starts true and stays false once any resumption, after a value or at the end, happens off
    // the consumer's strand.
    bool alwaysOnStrand = true;
};

// Takes the stream by value, so it reads through a copy of the test's stream. The ending is chosen
// from the token's state after the loop, not from what next() returned. Any exception from next(),
// whether the stream's own error or the refusal of a second consumer, ends up as "error: " plus
// its message.
template <typename Stream>
asio::awaitable<void> consume(Stream stream, Strand strand, std::shared_ptr<Received> out, std::stop_token token) {
    try {
        while (auto value = co_await stream.next(token)) {
            out->alwaysOnStrand = out->alwaysOnStrand && strand.running_in_this_thread();
            out->values.push_back(*value);
        }
        out->alwaysOnStrand = out->alwaysOnStrand && strand.running_in_this_thread();
        out->ending = token.stop_requested() ? "cancelled" : "finished";
    } catch (const std::exception& e) {
        out->ending = std::string("error: ") + e.what();
    }
}

// Spawns the consumer detached and polls until idle before returning. By the time the caller
// checks the record, everything already buffered has been read, and the consumer is either waiting
// or done.
template <typename Stream>
std::shared_ptr<Received> startConsumer(asio::io_context& io, Strand strand, Stream stream, std::stop_token token = {}) {
    auto out = std::make_shared<Received>();
    asio::co_spawn(strand, consume(stream, strand, out, token), asio::detached);
    pollUntilIdle(io);
    return out;
}

}  // namespace

TEST(NewestOnlyStream, KeepingEveryValueDeliversAllInOrderThenTheError) {
    asio::io_context io;
    auto strand = asio::make_strand(io);
    // The factory variant queues every pushed value instead of keeping only the newest.
    auto stream = NewestOnlyStream<int>::keepingEveryValue();
    for (int v = 1; v <= 5; ++v) EXPECT_TRUE(stream.push(v));
    // The stream ends with this error, but only after all five queued values are delivered.
    stream.finish(std::make_exception_ptr(std::runtime_error("bad file")));
    // Once finished, push refuses with false and 6 never reaches the consumer.
    EXPECT_FALSE(stream.push(6));
    auto got = startConsumer(io, strand, stream);
    EXPECT_EQ(got->values, (std::vector<int>{1, 2, 3, 4, 5}));
    EXPECT_EQ(got->ending, "error: bad file");
    // The default stream of the same type still keeps only the newest value.
    NewestOnlyStream<int> newest;
    // Both pushes happen before any consumer, so 2 overwrites 1 in the single slot.
    newest.push(1);
    newest.push(2);
    newest.finish();
    EXPECT_EQ(startConsumer(io, strand, newest)->values, std::vector<int>{2});
}

TEST(NewestOnlyStream, ANewValueReplacesTheUnreadOne) {
    asio::io_context io;
    auto strand = asio::make_strand(io);
    NewestOnlyStream<int> stream;
    EXPECT_TRUE(stream.push(1));
    EXPECT_TRUE(stream.push(2));
    // The consumer reads the buffered 2 at once and is then left waiting.
    auto got = startConsumer(io, strand, stream);
    EXPECT_EQ(got->values, std::vector<int>{2});
    // The waiting consumer only runs at the poll below, and by then 5 has replaced 3 and 4. So the
    // delivered value is the slot's content at resumption, not the value that woke it.
    stream.push(3);
    stream.push(4);
    stream.push(5);
    pollUntilIdle(io);
    EXPECT_EQ(got->values, (std::vector<int>{2, 5}));
    // Empty because the stream is still open and the consumer is still waiting.
    EXPECT_EQ(got->ending, "");
    stream.push(6);
    stream.finish();  // the buffered value still arrives before the end
    // Push refuses after finish even though the slot still holds an unread 6.
    EXPECT_FALSE(stream.push(7));
    pollUntilIdle(io);
    EXPECT_EQ(got->values, (std::vector<int>{2, 5, 6}));
    EXPECT_EQ(got->ending, "finished");
    EXPECT_TRUE(got->alwaysOnStrand);
}

TEST(UnboundedStream, KeepsEveryValueInOrder) {
    asio::io_context io;
    auto strand = asio::make_strand(io);
    UnboundedStream<int> stream;
    stream.push(1);
    stream.push(2);
    // 1 and 2 are read at once. 3 and 4 arrive while the consumer waits, and none of the four is
    // dropped.
    auto got = startConsumer(io, strand, stream);
    stream.push(3);
    stream.push(4);
    pollUntilIdle(io);
    EXPECT_EQ(got->values, (std::vector<int>{1, 2, 3, 4}));
    EXPECT_TRUE(stream.finish());
    // The second finish returns false, and its "late" error never reaches the consumer, which
    // still ends with "finished".
    EXPECT_FALSE(stream.finish(std::make_exception_ptr(std::runtime_error("late"))));  // first finish counts
    pollUntilIdle(io);
    EXPECT_EQ(got->ending, "finished");
}

TEST(Streams, FinishingWakesAWaitingConsumer) {
    asio::io_context io;
    auto strand = asio::make_strand(io);
    NewestOnlyStream<int> frames;
    UnboundedStream<int> events;
    LatestValueMailbox<int> snapshots;
    // All three consumers wait on empty streams, which shows the mailbox is consumed through the
    // same next(token) interface.
    auto a = startConsumer(io, strand, frames);
    auto b = startConsumer(io, strand, events);
    auto c = startConsumer(io, strand, snapshots);
    EXPECT_EQ(a->ending, "");
    frames.finish();
    events.finish();
    snapshots.finish();
    pollUntilIdle(io);
    EXPECT_EQ(a->ending, "finished");
    EXPECT_EQ(b->ending, "finished");
    EXPECT_EQ(c->ending, "finished");
}

TEST(Streams, AFinishingErrorArrivesAfterTheBufferedValuesAndOnlyOnce) {
    asio::io_context io;
    auto strand = asio::make_strand(io);
    UnboundedStream<int> stream;
    stream.push(1);
    stream.push(2);
    stream.finish(std::make_exception_ptr(std::runtime_error("camera lost")));
    // Started after the finish, the consumer still drains 1 and 2 before the error is thrown.
    auto got = startConsumer(io, strand, stream);
    EXPECT_EQ(got->values, (std::vector<int>{1, 2}));
    EXPECT_EQ(got->ending, "error: camera lost");
    auto again = startConsumer(io, strand, stream);  // the error was delivered; now it just ends
    EXPECT_EQ(again->ending, "finished");

    NewestOnlyStream<int> frames;  // an error while the consumer waits wakes it with the error
    auto waiting = startConsumer(io, strand, frames);
    frames.finish(std::make_exception_ptr(std::runtime_error("disconnected")));
    pollUntilIdle(io);
    EXPECT_EQ(waiting->ending, "error: disconnected");
}

TEST(Streams, AStoppedTokenEndsTheWaitAndKeepsBufferedValues) {
    asio::io_context io;
    auto strand = asio::make_strand(io);
    UnboundedStream<int> stream;
    std::stop_source stop;
    auto got = startConsumer(io, strand, stream, stop.get_token());
    // Stopping while the consumer waits makes next() return empty, which consume records as
    // "cancelled".
    stop.request_stop();
    pollUntilIdle(io);
    EXPECT_EQ(got->ending, "cancelled");

    // The first consumer has ended, so its slot is free for the next one.
    stream.push(7);
    std::stop_source stopped;
    stopped.request_stop();
    // The token is already stopped, so next() returns nothing even though 7 is buffered, and 7
    // stays in the stream.
    auto early = startConsumer(io, strand, stream, stopped.get_token());
    EXPECT_EQ(early->values, std::vector<int>{});
    EXPECT_EQ(early->ending, "cancelled");
    // With a default token this consumer receives the 7 the cancelled one left behind.
    auto later = startConsumer(io, strand, stream);
    EXPECT_EQ(later->values, std::vector<int>{7});
    // Finishing and polling lets the last consumer end rather than stay suspended.
    stream.finish();
    pollUntilIdle(io);
}

TEST(Streams, ASecondConcurrentConsumerIsRefused) {
    asio::io_context io;
    auto strand = asio::make_strand(io);
    NewestOnlyStream<int> stream;
    auto first = startConsumer(io, strand, stream);
    // The first consumer is still waiting, so the second one's next() throws. Its message becomes
    // the ending.
    auto second = startConsumer(io, strand, stream);
    EXPECT_EQ(second->ending, "error: a stream has one consumer at a time");
    stream.push(1);
    stream.finish();
    pollUntilIdle(io);
    EXPECT_EQ(first->values, std::vector<int>{1});  // the first consumer is unaffected
    EXPECT_EQ(first->ending, "finished");
}

TEST(Streams, ProducersOnOtherThreadsResumeTheConsumerOnItsStrand) {
    // Large enough that the producers and the consumers overlap on separate threads.
    constexpr int count = 2000;
    asio::io_context io;
    auto strand = asio::make_strand(io);
    UnboundedStream<int> events;
    NewestOnlyStream<int> frames;
    auto allEvents = std::make_shared<Received>();
    auto newestFrames = std::make_shared<Received>();
    // These are spawned without polling, so the producer threads can start pushing before or after
    // either consumer first waits.
    asio::co_spawn(strand, consume(events, strand, allEvents, {}), asio::detached);
    asio::co_spawn(strand, consume(frames, strand, newestFrames, {}), asio::detached);
    std::thread eventProducer([&] {
        for (int i = 0; i < count; ++i) events.push(i);
        events.finish();
    });
    std::thread frameProducer([&] {
        for (int i = 0; i < count; ++i) frames.push(i);
        frames.finish();
    });
    std::thread runner([&] { io.run(); });  // returns once both consumers have ended
    eventProducer.join();
    frameProducer.join();
    runner.join();

    std::vector<int> expected(count);
    // The unbounded stream must hand over every one of 0..1999 in order, even under concurrent
    // pushes.
    for (int i = 0; i < count; ++i) expected[i] = i;
    EXPECT_EQ(allEvents->values, expected);
    EXPECT_EQ(allEvents->ending, "finished");
    EXPECT_TRUE(allEvents->alwaysOnStrand);
    // Frames may be skipped, never reordered, and the last one before the finish is delivered.
    ASSERT_FALSE(newestFrames->values.empty());
    // Sorted together with no equal neighbours means strictly increasing: a frame may be skipped
    // but never repeated or reordered.
    EXPECT_TRUE(std::is_sorted(newestFrames->values.begin(), newestFrames->values.end()));
    EXPECT_EQ(std::adjacent_find(newestFrames->values.begin(), newestFrames->values.end()), newestFrames->values.end());
    // The last push, 1999, sits in the slot when finish is called, and a buffered value arrives
    // before the end.
    EXPECT_EQ(newestFrames->values.back(), count - 1);
    EXPECT_EQ(newestFrames->ending, "finished");
    EXPECT_TRUE(newestFrames->alwaysOnStrand);
}

TEST(LatestValueMailbox, NotifiesEveryPublishAndTakesTheLatest) {
    LatestValueMailbox<std::string> mailbox;
    std::atomic<int> notifications = 0;
    // The notifier runs inside publish on the publishing thread, so the count can be checked right
    // after each call.
    mailbox.setNotifier([&] { ++notifications; });
    // Take on an empty mailbox returns nullopt rather than waiting.
    EXPECT_EQ(mailbox.take(), std::nullopt);
    mailbox.publish("first");
    mailbox.publish("second");
    EXPECT_EQ(notifications, 2);
    // Two publishes without a take leave only the second. Take empties the slot, so the next take
    // is nullopt.
    EXPECT_EQ(mailbox.take(), "second");
    EXPECT_EQ(mailbox.take(), std::nullopt);

    // Joining the thread guarantees its notification already ran, because the notifier is called
    // synchronously.
    std::thread publisher([&] { mailbox.publish("from another thread"); });
    publisher.join();
    EXPECT_EQ(notifications, 3);
    EXPECT_EQ(mailbox.take(), "from another thread");

    mailbox.publish("last");
    mailbox.finish(std::make_exception_ptr(std::runtime_error("shut down")));
    // Count: 3 so far, plus 1 for "last", plus 1 for the finish, giving 5.
    EXPECT_EQ(notifications, 5);  // the finish notifies too
    EXPECT_FALSE(mailbox.publish("too late"));
    // After finish, take still yields the unread value, then throws the finish error once, then
    // returns nullopt.
    EXPECT_EQ(mailbox.take(), "last");
    EXPECT_THROW(mailbox.take(), std::runtime_error);
    EXPECT_EQ(mailbox.take(), std::nullopt);
    EXPECT_TRUE(mailbox.isFinished());
}

TEST(LatestValueMailbox, CopiesShareOneMailbox) {
    asio::io_context io;
    auto strand = asio::make_strand(io);
    LatestValueMailbox<int> mailbox;
    // A copy compares equal to its source, while a separately made mailbox does not, so equality
    // means sharing one mailbox.
    LatestValueMailbox<int> publisherSide = mailbox;
    EXPECT_TRUE(publisherSide == mailbox);
    EXPECT_FALSE(LatestValueMailbox<int>() == mailbox);
    auto got = startConsumer(io, strand, mailbox);
    publisherSide.publish(1);
    publisherSide.publish(2);
    pollUntilIdle(io);
    // Both publishes land before the poll, so the consumer sees only 2.
    EXPECT_EQ(got->values, std::vector<int>{2});
    publisherSide.finish();
    pollUntilIdle(io);
    EXPECT_EQ(got->ending, "finished");
}

// A consumer cancelled from another thread frees the one-consumer slot at once, before it has
// resumed: a replacement on another context may wait meanwhile.
TEST(Streams, ACancelledConsumerFreesItsSlotBeforeItResumes) {
    asio::io_context firstIo, secondIo;
    auto firstStrand = asio::make_strand(firstIo);
    auto secondStrand = asio::make_strand(secondIo);
    NewestOnlyStream<int> stream;
    std::stop_source stop;
    auto first = startConsumer(firstIo, firstStrand, stream, stop.get_token());
    // The stop is requested on another thread while firstIo is not run, so the first consumer
    // cannot resume yet.
    std::thread canceller([&] { stop.request_stop(); });
    canceller.join();

    // Its ending stays "" instead of the one-consumer error, which shows the stop alone released
    // the slot.
    auto replacement = startConsumer(secondIo, secondStrand, stream);  // the first has not resumed yet
    EXPECT_EQ(replacement->ending, "");
    pollUntilIdle(firstIo);
    EXPECT_EQ(first->ending, "cancelled");
    // Only the replacement is attached now, so 5 goes to it alone.
    stream.push(5);
    pollUntilIdle(secondIo);
    EXPECT_EQ(replacement->values, std::vector<int>{5});
    stream.finish();
    pollUntilIdle(secondIo);
    EXPECT_EQ(replacement->ending, "finished");
}

// Removing the notifier waits for a notification still running on the publisher's thread, so that
// what the notifier captured may go as soon as the removal returns.
TEST(LatestValueMailbox, RemovingTheNotifierWaitsForARunningNotification) {
    LatestValueMailbox<int> mailbox;
    std::mutex mutex;
    std::condition_variable changed;
    // All flags are guarded by mutex and signalled through changed. They form the handshake
    // between the notifier on the publisher thread and the main thread's removal.
    bool notifying = false, removing = false, removed = false, removedDuringNotification = false;
    mailbox.setNotifier([&] {
        std::unique_lock lock(mutex);
        notifying = true;
        changed.notify_all();
        // Holds the notification open until the main thread is about to remove it.
        changed.wait(lock, [&] { return removing; });
        // A removal that does not wait returns while this notification still runs. Waiting for
        // that is bounded: a removal that waits cannot return before this ends.
        changed.wait_for(lock, std::chrono::milliseconds(100), [&] { return removed; });
        removedDuringNotification = removed;
    });
    // The notifier runs on this thread and blocks inside publish until the handshake completes.
    std::thread publisher([&] { mailbox.publish(1); });
    {
        std::unique_lock lock(mutex);
        // The main thread waits until the notifier is running, then signals the removal. It
        // releases the lock before calling setNotifier so the notifier can keep waiting on the
        // condition variable.
        changed.wait(lock, [&] { return notifying; });
        removing = true;
        changed.notify_all();
    }
    // If this returned while the notifier still ran, removed would be set within the notifier's
    // 100 ms window and it would record true.
    mailbox.setNotifier({});
    {
        std::lock_guard lock(mutex);
        removed = true;
        changed.notify_all();
    }
    publisher.join();
    // False means setNotifier returned only after the notification ended.
    EXPECT_FALSE(removedDuringNotification);
    mailbox.publish(2);  // no notifier any more
    EXPECT_EQ(mailbox.take(), 2);

    // A notifier may replace itself from inside without waiting for itself.
    int calls = 0;
    // The notifier clears itself from inside its own call. A removal that waited for running
    // notifications would otherwise wait for itself here.
    mailbox.setNotifier([&] {
        ++calls;
        mailbox.setNotifier({});
    });
    mailbox.publish(3);
    mailbox.publish(4);
    // One call: the first publish runs the notifier and removes it, so the second finds none.
    EXPECT_EQ(calls, 1);
}
