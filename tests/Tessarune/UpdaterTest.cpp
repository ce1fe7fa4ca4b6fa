#include <gtest/gtest.h>

#include <QCoreApplication>
#include <QSignalSpy>
#include <QTest>
#include <chrono>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "Tessarune/Updater.hpp"

namespace tessarune {
namespace {

using std::chrono::milliseconds;
using namespace std::chrono_literals;

// The main queue's delayed execution, driven by the test's own clock.
class ManualMainQueue {
public:
    // The returned function captures this, so the queue must outlive every Updater holding it;
    // each call only stores the work, due at now + delay.
    Updater::RunAfter runner() {
        return [this](milliseconds delay, std::function<void()> work) {
            items_.push_back(Item{now + delay, std::move(work)});
        };
    }

    // Runs, in time order, everything that falls due up to `now + step`.
    void advance(milliseconds step) {
        milliseconds until = now + step;
        // Each pass takes the earliest item due by until, with ties going to the one stored first.
        // Work it schedules is picked up in the same call: from 0, advance(4000ms) runs a re-check
        // at 2000 that queues one at 4000, which also runs.
        while (true) {
            auto due = items_.end();
            for (auto it = items_.begin(); it != items_.end(); ++it)
                if (it->at <= until && (due == items_.end() || it->at < due->at)) due = it;
            if (due == items_.end()) break;
            now = due->at;
            // Moved out and erased before running, because the work may push_back and invalidate
            // the iterator.
            auto work = std::move(due->work);
            items_.erase(due);
            work();
        }
        // The clock ends at until even when nothing fell due.
        now = until;
    }

    std::size_t pending() const { return items_.size(); }
    milliseconds now{0};

private:
    struct Item {
        milliseconds at;
        std::function<void()> work;
    };
    std::vector<Item> items_;
};

// A controller that does what the test tells it, as the update framework would.
class ScriptedController : public UpdaterController {
public:
    explicit ScriptedController(Context context, int& starts, int& userChecks)
        : context_(std::move(context)), starts_(starts), userChecks_(userChecks) {}

    void start() override { ++starts_; }
    void checkForUpdates() override { ++userChecks_; }

    // nullopt means the delegate allows the check; otherwise it is the error reported for refusing
    // it.
    std::optional<UpdaterError> askToCheck(UpdateCheckKind kind) { return context_.delegate.mayCheckForUpdates(kind); }
    // An update is ready: the relaunch is the orderly quit, run at once unless postponed.
    bool offerRelaunch() {
        // When postponed, the delegate keeps the orderlyQuit it is given and runs it later itself.
        bool postponed = context_.delegate.shouldPostponeRelaunch(AvailableUpdate{"2.0.0", QUrl()}, context_.orderlyQuit);
        if (!postponed) context_.orderlyQuit();
        return postponed;
    }
    void tell(const UpdateNotice& notice) { context_.tell(notice); }

private:
    Context context_;
    int& starts_;
    int& userChecks_;
};

class UpdaterTest : public ::testing::Test {
protected:
    std::unique_ptr<Updater> makeUpdater() {
        Updater::Options options;
        // The time of each quit is kept so tests can compare exact relaunch moments.
        options.orderlyQuit = [this] {
            ++quits;
            quitAt.push_back(queue.now);
        };
        options.runAfter = queue.runner();
        options.makeController = [this](UpdaterController::Context context) {
            auto made = std::make_unique<ScriptedController>(std::move(context), starts, userChecks);
            controller = made.get();
            return made;
        };
        return std::make_unique<Updater>(
            [this] {
                ++busyAsked;
                // Busy strictly before busyUntil: with busyUntil at 4000ms, a re-check at 4000ms
                // finds the app free.
                return queue.now < busyUntil;
            },
            std::move(options));
    }

    ManualMainQueue queue;
    milliseconds busyUntil{0};
    ScriptedController* controller = nullptr;
    int starts = 0, userChecks = 0, quits = 0, busyAsked = 0;
    std::vector<milliseconds> quitAt;
};

TEST_F(UpdaterTest, StartsItsControllerOnceAndPassesTheUsersCheckAndNotices) {
    auto updater = makeUpdater();
    EXPECT_EQ(starts, 1);
    ASSERT_EQ(updater->controller(), controller);
    busyUntil = 1h;  // the user's check is never held back
    updater->checkForUpdates();
    EXPECT_EQ(userChecks, 1);

    QSignalSpy told(updater.get(), &Updater::noticeForUser);
    controller->tell(UpdateNotice{UpdateNotice::Kind::managedBySystem, "text", QUrl()});
    ASSERT_EQ(told.count(), 1);
    EXPECT_EQ(told.at(0).at(0).value<UpdateNotice>().text, QString("text"));
}

TEST_F(UpdaterTest, ChecksAreRefusedOnlyWhenScheduledWhileBusy) {
    const UpdaterError busyError{"Tessarune.Updater", 1,
                                 "Update checks wait until calibration or guiding has finished."};
    struct Row {
        const char* situation;
        UpdateCheckKind kind;
        bool busy;
        std::optional<UpdaterError> expected;
    };
    const Row rows[] = {
        {"background while guiding", UpdateCheckKind::scheduledBackground, true, busyError},
        {"background while detecting", UpdateCheckKind::scheduledBackground, false, std::nullopt},
        {"user's check while guiding", UpdateCheckKind::userInitiated, true, std::nullopt},
        {"user's check while idle", UpdateCheckKind::userInitiated, false, std::nullopt},
    };
    auto updater = makeUpdater();
    for (const Row& row : rows) {
        SCOPED_TRACE(row.situation);
        // The busy flag alone decides a scheduled background check; a user-initiated one passes
        // either way.
        busyUntil = row.busy ? 1h : 0ms;
        EXPECT_EQ(controller->askToCheck(row.kind), row.expected);
    }
    // Refusing or allowing a check never schedules anything.
    EXPECT_EQ(queue.pending(), 0u);
}

TEST_F(UpdaterTest, ARelaunchWaitsInStepsOfTwoSecondsUntilNoLongerBusy) {
    struct Row {
        const char* situation;
        milliseconds busyUntil;
        bool postponed;
        milliseconds relaunchAt;
    };
    const Row rows[] = {
        {"idle: at once, no re-check", 0ms, false, 0ms},
        {"calibration ends before the first re-check", 1500ms, true, 2000ms},
        {"guiding ends at 3.5 s", 3500ms, true, 4000ms},
        {"guiding ends exactly at a re-check", 4000ms, true, 4000ms},
        {"guiding ends just after a re-check", 4001ms, true, 6000ms},
    };
    for (const Row& row : rows) {
        SCOPED_TRACE(row.situation);
        // Each row restarts the clock at zero with no quits recorded, so relaunch times compare as
        // absolute values.
        queue = ManualMainQueue();
        quits = 0;
        quitAt.clear();
        busyUntil = row.busyUntil;
        auto updater = makeUpdater();

        EXPECT_EQ(controller->offerRelaunch(), row.postponed);
        if (!row.postponed) {
            EXPECT_EQ(queue.pending(), 0u);
        } else {
            // One millisecond early: nothing has quit yet, and exactly one re-check is waiting.
            queue.advance(row.relaunchAt - 1ms);
            EXPECT_EQ(quits, 0);
            EXPECT_EQ(queue.pending(), 1u);  // one re-check at a time
        }
        // A further minute shows that no second quit and no leftover re-check follow. For 4001ms
        // the re-checks at 2000 and 4000 are still busy, so the quit comes at 6000.
        queue.advance(row.relaunchAt + 1min - queue.now);
        EXPECT_EQ(quitAt, std::vector<milliseconds>{row.relaunchAt});
        EXPECT_EQ(queue.pending(), 0u);
    }
}

TEST_F(UpdaterTest, APendingRelaunchStillRunsAfterTheUpdaterIsGone) {
    busyUntil = 1h;
    auto updater = makeUpdater();
    ASSERT_TRUE(controller->offerRelaunch());
    queue.advance(2s);  // still busy: the next re-check is scheduled
    EXPECT_EQ(quits, 0);
    updater.reset();
    // After this point, any call to the busy predicate would have to come from the destroyed
    // updater.
    int askedBefore = busyAsked;

    queue.advance(2s);
    EXPECT_EQ(quitAt, std::vector<milliseconds>{4s});
    EXPECT_EQ(busyAsked, askedBefore);  // nothing of the gone updater is asked
    EXPECT_EQ(queue.pending(), 0u);
}

// The production timer is tied to the application object, not to the updater: a re-check that is
// due after the updater was destroyed still runs on the main thread.
TEST_F(UpdaterTest, TheDefaultTimerOutlivesTheUpdater) {
    bool busy = true;
    Updater::Options options;
    options.orderlyQuit = [this] { ++quits; };
    options.makeController = [this](UpdaterController::Context context) {
        auto made = std::make_unique<ScriptedController>(std::move(context), starts, userChecks);
        controller = made.get();
        return made;
    };
    // With no runAfter set, the Updater uses its own timer. busy stays true throughout, yet the
    // quit is still expected once the updater is gone. qWaitFor spins the event loop for up to 10
    // seconds.
    auto updater = std::make_unique<Updater>([&busy] { return busy; }, std::move(options));
    ASSERT_TRUE(controller->offerRelaunch());
    updater.reset();
    EXPECT_TRUE(QTest::qWaitFor([this] { return quits == 1; }, 10000));
}

}  // namespace
}  // namespace tessarune
