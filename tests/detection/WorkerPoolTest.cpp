#include <gtest/gtest.h>

#include <array>
#include <atomic>
#include <chrono>
#include <cmath>
#include <cstddef>
#include <cstdint>
#include <limits>
#include <new>
#include <string>
#include <thread>
#include <utility>
#include <vector>

#include "detection/FocusMeter.hpp"
#include "detection/LunarDetector.hpp"
#include "core/SeededGenerator.hpp"
#include "detection/SkyBackground.hpp"
#include "detection/WorkerPool.hpp"
#include "tests/detection/ReferencePipeline.hpp"
#include "tests/support/SyntheticDisk.hpp"

using namespace tessarune;
using tessarune::testing::renderFrame;
using tessarune::testing::SyntheticDisk;

namespace {

// Sets the detection's thread limit for one test and restores it afterwards.
class ThreadLimit {
public:
    explicit ThreadLimit(int threads) : saved_(WorkerPool::threadLimit()) { WorkerPool::setThreadLimit(threads); }
    ~ThreadLimit() { WorkerPool::setThreadLimit(saved_); }
    ThreadLimit(const ThreadLimit&) = delete;
    ThreadLimit& operator=(const ThreadLimit&) = delete;

private:
    int saved_;
};

}  // namespace

TEST(WorkerPool, RunsEveryPartExactlyOnceOnAnyNumberOfThreads) {
    for (const int threads : {4, 2, 1}) {
        const ThreadLimit limit(threads);
        for (const std::size_t parts : {0u, 1u, 2u, 7u, 64u}) {
            std::vector<std::atomic<int>> hits(parts);
            WorkerPool::run(parts, [&](std::size_t i) { hits[i].fetch_add(1, std::memory_order_relaxed); });
            for (std::size_t i = 0; i < parts; ++i) EXPECT_EQ(hits[i].load(), 1) << threads << " threads, part " << i;
        }
        if (threads == 1) EXPECT_EQ(WorkerPool::partCount(1000, 10, 16), 1u);
        else EXPECT_GT(WorkerPool::partCount(1000, 10, 16), 1u);
        EXPECT_LE(WorkerPool::partCount(1000, 10, 16), 16u);
        EXPECT_EQ(WorkerPool::partCount(5, 10, 16), 1u);
    }
}

// A part that throws (say, memory for its scratch space) ends neither a worker thread nor the
// job of the others: the caller gets the exception once every part has ended, and the pool
// serves the next job.
TEST(WorkerPool, APartThatThrowsReachesTheCallerOnceThePartsHaveEnded) {
    const ThreadLimit limit(4);
    const auto caller = std::this_thread::get_id();
    for (const bool onWorker : {true, false}) {
        std::atomic<int> running = 0;
        std::atomic<bool> thrown = false;
        auto part = [&](std::size_t) {
            ++running;
            const bool mine = (std::this_thread::get_id() != caller) == onWorker;
            if (mine && !thrown.exchange(true)) throw std::bad_alloc();
            // The other side holds on (bounded) until the failure has happened, so that the side
            // meant to fail gets a part and fails while the job runs on several threads.
            const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(10);
            while (!thrown && std::chrono::steady_clock::now() < deadline) std::this_thread::yield();
            --running;
        };
        EXPECT_THROW(WorkerPool::run(64, part), std::bad_alloc) << (onWorker ? "on a worker" : "on the caller");
        EXPECT_EQ(running.load(), 1) << "every part but the failing one has ended";
        std::vector<std::atomic<int>> hits(16);
        WorkerPool::run(hits.size(), [&](std::size_t i) { ++hits[i]; });
        for (auto& hit : hits) EXPECT_EQ(hit.load(), 1);
    }
}

TEST(WorkerPool, CallersAtTheSameTimeEachGetTheirWholeJob) {
    // One caller finds the pool busy and runs its parts itself; both see every part done.
    const ThreadLimit limit(4);
    auto caller = [](std::size_t seed, std::vector<std::size_t>& sums) {
        for (std::size_t round = 0; round < 200; ++round) {
            std::vector<std::size_t> values(16, 0);
            WorkerPool::run(values.size(), [&](std::size_t i) { values[i] = (seed + round) * 100 + i; });
            std::size_t sum = 0;
            for (std::size_t v : values) sum += v;
            sums.push_back(sum);
        }
    };
    std::vector<std::size_t> first, second;
    std::thread other(caller, 7, std::ref(second));
    caller(3, first);
    other.join();
    ASSERT_EQ(first.size(), 200u);
    ASSERT_EQ(second.size(), 200u);
    for (std::size_t round = 0; round < 200; ++round) {
        EXPECT_EQ(first[round], (3 + round) * 1600 + 120);
        EXPECT_EQ(second[round], (7 + round) * 1600 + 120);
    }
}

TEST(WorkerPool, WorkersTakePartWhetherStillWatchingOrAsleep) {
    // Each of four parts waits until all four have started, which only happens when every worker
    // runs one: right after the previous job (workers still watching for the next) and after a
    // pause long enough for them to have gone to sleep.
    const ThreadLimit limit(4);
    const WorkerPool* pool = WorkerPool::shared();
    if (!pool || pool->threads() < 4) GTEST_SKIP() << "no pool of four threads on this machine";
    for (const int pauseMs : {0, 0, 20, 0, 20}) {
        std::this_thread::sleep_for(std::chrono::milliseconds(pauseMs));
        std::atomic<int> started{0};
        std::array<bool, 4> sawAll{};
        WorkerPool::run(sawAll.size(), [&](std::size_t i) {
            started.fetch_add(1);
            const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(10);
            while (started.load() < 4 && std::chrono::steady_clock::now() < deadline) std::this_thread::yield();
            sawAll[i] = started.load() == 4;
        });
        for (std::size_t i = 0; i < sawAll.size(); ++i) EXPECT_TRUE(sawAll[i]) << "pause " << pauseMs << " ms, part " << i;
    }
}

TEST(WorkerPool, ManyTinyJobsInQuickSuccessionEachSeeAllTheirParts) {
    // Workers that finish one job look for the next without sleeping: none may run a part of a
    // job twice, miss one, or still be writing when the caller reads the results.
    const ThreadLimit limit(4);
    std::array<std::size_t, 7> values{};
    for (std::size_t round = 1; round <= 5000; ++round) {
        WorkerPool::run(values.size(), [&](std::size_t i) { values[i] += round + i; });
        std::size_t expected = 0;
        for (std::size_t i = 0; i < values.size(); ++i) {
            expected = round * (round + 1) / 2 + round * i;
            if (values[i] != expected) {
                ADD_FAILURE() << "round " << round << ", part " << i << ": " << values[i] << " != " << expected;
                return;
            }
        }
    }
}

TEST(DetectionThreads, SameDetectionOnOneAndOnSeveralThreads) {
    std::vector<std::pair<std::string, SyntheticDisk>> scenes;
    SyntheticDisk s;
    s.centerX = 320.3;
    s.centerY = 240.7;
    s.radius = 170.0;
    s.noiseSigma = 0.01;
    scenes.emplace_back("full", s);
    s.terminator = 0.3;
    s.sunAngleDegrees = 40;
    scenes.emplace_back("crescent", s);
    s = SyntheticDisk{};
    s.depth = BitDepth::sixteen;
    s.width = 1920;
    s.height = 1080;
    s.centerX = 977.3;
    s.centerY = 528.4;
    s.radius = 170;
    s.edgeSigma = 1.2;
    s.skyLevel = 0.03;
    s.skyGradientX = 0.00002;
    s.noiseSigma = 0.004;
    scenes.emplace_back("binned 16-bit", s);
    s.centerX = 60;
    s.terminator = -std::cos(0.44);
    s.sunAngleDegrees = 180;
    scenes.emplace_back("cut gibbous", s);
    s = SyntheticDisk{};
    s.width = 1279;
    s.height = 960;
    s.centerX = 600.6;
    s.centerY = 470.2;
    s.radius = 160;
    s.noiseSigma = 0.02;
    s.extraObjects.push_back({200, 200, 30, 0.6});
    scenes.emplace_back("unbinned with a second object", s);

    const LunarDetector detector;
    for (const auto& [name, scene] : scenes) {
        const Frame frame = renderFrame(scene);
        GuidingConfiguration config;
        config.radiusMin = 140;
        config.radiusMax = 200;
        LunarDetection alone = [&] {
            const ThreadLimit limit(1);
            return detector.detect(frame, config);
        }();
        const ThreadLimit limit(4);
        const LunarDetection shared = detector.detect(frame, config);
        EXPECT_EQ(alone.result, shared.result) << name;
        EXPECT_EQ(alone.confidence, shared.confidence) << name;
        EXPECT_EQ(alone.saturationWarning, shared.saturationWarning) << name;
        EXPECT_EQ(alone.sky, shared.sky) << name;
        EXPECT_EQ(alone.skyCondition, shared.skyCondition) << name;
        EXPECT_EQ(alone.focus, shared.focus) << name;
        if (name == "full" || name == "binned 16-bit") {
            EXPECT_TRUE(shared.disk()) << name;
            EXPECT_TRUE(shared.focus && shared.focus->edgeWidth) << name;
        }
    }
}

// The sky fit's vector passes against the sorting reference, on one thread and on several: grids
// whose column count is no multiple of four (the passes' scalar tails), a bright disk and scattered
// NaN, infinite and hot pixels (left out of the fit: none may leak into its sums or medians), a
// steep ramp that the first threshold cuts in two (samples left out whose residuals lie among the
// others') and coarsely quantised values (ties in the medians).
TEST(DetectionThreads, SkyModelMatchesTheReferenceOnOddGrids) {
    struct Grid {
        int width, height;
        bool quantised;
        bool ramp;
    };
    const Grid grids[] = {{13, 9, false, false},   {63, 41, false, false}, {103, 70, true, false},
                          {250, 131, false, false}, {242, 135, true, false}, {101, 61, false, true},
                          {246, 140, true, true}};
    for (const Grid& grid : grids) {
        SeededGenerator g(static_cast<std::uint64_t>(grid.width * 1000 + grid.height));
        FloatImage image{grid.width, grid.height, std::vector<float>(static_cast<std::size_t>(grid.width) * grid.height)};
        for (int y = 0; y < grid.height; ++y)
            for (int x = 0; x < grid.width; ++x) {
                const double dx = x - 0.4 * grid.width, dy = y - 0.55 * grid.height;
                double v = 0.05 + 0.0004 * x - 0.0002 * y + 0.004 * g.nextGaussian();
                if (grid.ramp) v += 0.5 * x / grid.width;
                else if (dx * dx + dy * dy < 0.09 * grid.height * grid.height) v = 0.7;
                if (grid.quantised) v = std::round(v * 255.0) / 255.0;
                const std::uint64_t pick = g.next() % 97;
                if (pick == 0) v = std::nan("");
                if (pick == 1) v = std::numeric_limits<double>::infinity();
                if (pick == 2) v = 0.9;
                image.pixels[static_cast<std::size_t>(y) * grid.width + x] = static_cast<float>(v);
            }
        const SkyBackground expected = reference::estimateSky(image);
        ASSERT_TRUE(std::isfinite(expected.noiseSigma)) << grid.width;
        for (const int threads : {1, 4}) {
            const ThreadLimit limit(threads);
            EXPECT_EQ(SkyBackground::estimate(image), expected) << grid.width << "×" << grid.height << " on " << threads;
        }
    }
}
