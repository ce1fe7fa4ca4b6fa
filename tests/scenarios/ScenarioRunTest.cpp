// The built-in scenarios run end to end, each with the outcome a user should see.

#include <gtest/gtest.h>

#include <cmath>

#include "ScenarioRun.hpp"

namespace tessarune::testing {
namespace {

double rms(const std::vector<ImageVector>& errors) {
    double sum = 0.0;
    for (const auto& e : errors) sum += e.dx * e.dx + e.dy * e.dy;
    return errors.empty() ? 0.0 : std::sqrt(sum / static_cast<double>(errors.size()));
}

bool stopped(const Observation& o) { return !o.state.is<AppState::Guiding>(); }

TEST(Scenario, S01_PerfectTracking) {
    ScenarioRun run(builtInScenario("Perfect tracking"));
    ASSERT_TRUE(run.reachGuiding());
    EXPECT_FALSE(run.runFor(300.0, stopped)) << title(run.latest().state);
    run.finish();
    EXPECT_TRUE(run.finishedPulses("guiding").empty());
    EXPECT_FALSE(run.finishedPulses("calibration").empty());
}

TEST(Scenario, S02_ConstantDrift) {
    ScenarioRun run(builtInScenario("Constant drift"));
    ASSERT_TRUE(run.reachGuiding());
    EXPECT_FALSE(run.runFor(300.0, stopped)) << title(run.latest().state);
    run.finish();
    const auto errors = run.guidingErrors(*run.guidingStartedAt);
    ASSERT_GT(errors.size(), 500u);
    EXPECT_LT(rms(errors), 2.5);
    std::size_t within = 0;
    const double bound = run.configuration.deadbandPixels + 0.5;
    for (const auto& e : errors) within += std::hypot(e.dx, e.dy) <= bound ? 1 : 0;
    const double share = static_cast<double>(within) / static_cast<double>(errors.size());
    RecordProperty("guidedRms", std::to_string(rms(errors)));
    RecordProperty("shareWithinDeadbandPlusHalfPixel", std::to_string(share));
    std::printf("Constant drift: guided RMS %.3f px, %.1f %% of %zu frames within %.1f px\n", rms(errors),
                100.0 * share, errors.size(), bound);
    EXPECT_FALSE(run.finishedPulses("guiding").empty());
}

}  // namespace
}  // namespace tessarune::testing
