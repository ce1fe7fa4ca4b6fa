#pragma once

#include <cstddef>
#include <filesystem>
#include <memory>
#include <optional>
#include <stdexcept>
#include <utility>
#include <vector>

#include "session/SessionBackend.hpp"

namespace tessarune {

// A session backend for tests of the application model and the views: records what it is asked,
// and lets the test publish snapshots and answer each request when it chooses. Nothing is
// answered by itself. Single-threaded: use it from the test's (main) thread.
class RecordingSessionBackend final : public SessionBackend {
public:
    struct Sent {
        UserIntent intent;
        IntentPriority priority = IntentPriority::normal;
        SendCompletion done;
        bool completed = false;
    };

    LatestValueMailbox<SessionSnapshot> snapshots() const override { return mailbox_; }
    void start() override { ++startCount; }
    void send(UserIntent intent, IntentPriority priority, SendCompletion done) override {
        sent.push_back(Sent{std::move(intent), priority, std::move(done), false});
    }
    void availableCameras(ListingReport report) override { cameraRequests.push_back(std::move(report)); }
    void chooseScenario(SimulationScenario scenario) override { scenarios.push_back(std::move(scenario)); }
    void chooseReplaySession(std::optional<std::filesystem::path> directory) override {
        replayChoices.push_back(std::move(directory));
    }
    void shutdown(Duration budget, Done done) override {
        shutdownBudgets.push_back(budget);
        shutdowns.push_back(std::move(done));
    }

    // --- test controls ---

    // The intents sent so far, in the order sent.
    std::vector<UserIntent> intents() const {
        std::vector<UserIntent> out;
        for (const auto& s : sent) out.push_back(s.intent);
        return out;
    }
    void publish(SessionSnapshot snapshot) const { mailbox_.publish(std::move(snapshot)); }
    void finishSnapshots() const { mailbox_.finish(); }

    // Answers the `index`-th sent intent with the state its step ended in.
    void complete(std::size_t index, AppState state) {
        Sent& s = sent.at(index);
        if (s.completed) throw std::logic_error("intent already completed");
        s.completed = true;
        if (s.done) s.done(std::move(state));
    }
    // Answers every intent not answered yet, oldest first.
    void completeAll(const AppState& state) {
        for (std::size_t i = 0; i < sent.size(); ++i) {
            if (!sent[i].completed) complete(i, state);
        }
    }
    // Gives the oldest camera request its last report (not searching); the request is answered.
    void answerCameras(std::vector<CameraDescriptor> cameras) {
        if (cameraRequests.empty()) throw std::logic_error("no camera request");
        auto report = std::move(cameraRequests.front());
        cameraRequests.erase(cameraRequests.begin());
        report(CameraListing{std::move(cameras), false});
    }
    // Gives the `index`-th open camera request (from the oldest) a report while it still searches.
    void reportCameras(std::vector<CameraDescriptor> cameras, std::size_t index = 0) {
        cameraRequests.at(index)(CameraListing{std::move(cameras), true});
    }

    int startCount = 0;
    std::vector<Sent> sent;
    std::vector<ListingReport> cameraRequests;  // the camera requests not answered yet, oldest first
    std::vector<SimulationScenario> scenarios;
    std::vector<std::optional<std::filesystem::path>> replayChoices;
    std::vector<Done> shutdowns;
    std::vector<Duration> shutdownBudgets;  // what each shutdown request was given

private:
    LatestValueMailbox<SessionSnapshot> mailbox_;
};

// A snapshot in `state` with everything else at its start value.
inline SessionSnapshot snapshotIn(AppState state) {
    SessionSnapshot snapshot;
    snapshot.state = std::move(state);
    return snapshot;
}

}  // namespace tessarune
