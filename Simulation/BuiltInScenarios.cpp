// The twenty scenarios that ship with the simulator, in menu order.
#include <utility>

#include "Simulation/SimulationScenario.hpp"

namespace tessarune {

namespace {

using Scenario = SimulationScenario;

// The mount common to every built-in scenario: centred Moon, default guide rates, a 60 s
// period with no amplitude.
MountModel mount(ImageVector drift = ImageVector::zero()) {
    // Every field is set here rather than left to MountModel's defaults, because those defaults
    // are an oscillation period of 0 and no guide rates at all.
    MountModel m;
    m.start = ImagePoint{960.0, 540.0};
    m.drift = drift;
    m.oscillationAmplitude = ImageVector::zero();
    m.oscillationPeriod = 60.0;
    // Assigning the shared static table copies it into this model, so a scenario that edits its
    // own rates leaves the table and the other scenarios alone.
    m.rates = MountModel::defaultRates();
    m.rotationDegreesPerMinute = 0.0;
    return m;
}

// Only the name, summary and mount are set here; every other scenario field keeps the default from
// SimulationScenario's declaration until the caller changes it.
Scenario scenario(std::string name, std::string summary, MountModel mountModel) {
    Scenario s;
    s.name = std::move(name);
    s.summary = std::move(summary);
    s.mount = std::move(mountModel);
    return s;
}

Scenario makeConstantDrift() {
    // The drift (0.4, −0.3) has length sqrt(0.16 + 0.09) = 0.5 px/s, which is the figure the
    // summary gives.
    Scenario s = scenario("Constant drift", "0.5 px/s drift that guiding must remove.", mount({0.4, -0.3}));
    s.illuminatedFraction = 0.8;
    return s;
}

// The sky scenarios share the drift, the phase, the sun angle and the daylight noise model.
Scenario daySky(std::string name, std::string summary, double peak, double skyLevel) {
    // The shared drift (0.3, −0.2) is about 0.36 px/s; `peak` and `skyLevel` are the only values
    // that vary between callers.
    Scenario s = scenario(std::move(name), std::move(summary), mount({0.3, -0.2}));
    s.illuminatedFraction = 0.45;
    s.sunAngleDegrees = 0.0;
    s.peak = peak;
    s.noiseSigma = 0.004;
    s.skyLevel = skyLevel;
    s.shotNoise = true;
    return s;
}

std::vector<Scenario> makeBuiltIn() {
    std::vector<Scenario> list;
    // The capacity matches the twenty push_backs below; adding a scenario without raising it costs
    // only a reallocation.
    list.reserve(20);

    list.push_back(scenario("Perfect tracking", "No drift; guiding should issue no corrections.", mount()));

    // This is the same object the constantDrift() accessor returns, so the second menu entry
    // always equals it. Calling the accessor here also initialises its static.
    list.push_back(SimulationScenario::constantDrift());

    {
        MountModel m = mount();
        m.oscillationAmplitude = ImageVector{6.0, 3.0};
        m.oscillationPeriod = 40.0;
        list.push_back(scenario("Oscillating error", "Periodic tracking error, 6 px amplitude, 40 s period.", m));
    }
    {
        Scenario s = scenario("Noisy detection", "Heavy image noise and a half Moon.", mount({0.2, 0.1}));
        s.illuminatedFraction = 0.5;
        s.noiseSigma = 0.06;
        list.push_back(std::move(s));
    }
    {
        Scenario s = scenario("Missing frames", "Every 3rd frame is dropped and frames arrive late.", mount({0.3, 0.0}));
        s.dropEveryNthFrame = 3;
        s.frameDelay = Duration::milliseconds(300);
        list.push_back(std::move(s));
    }
    {
        MountModel m = mount();
        // The displacement (40, 30) has length 50 px, which is the size of jump the summary
        // states.
        m.jumps = {MountModel::Jump{20.0, ImageVector{40.0, 30.0}}};
        list.push_back(scenario("Sudden jump", "The image jumps by 50 px at t = 20 s (mount bumped).", m));
    }
    {
        Scenario s = scenario("Clouds", "Clouds hide the Moon from t = 15 s to t = 40 s.", mount({0.2, 0.2}));
        s.clouds = {Scenario::CloudWindow{15.0, 40.0, 0.02}};
        list.push_back(std::move(s));
    }
    {
        Scenario s = scenario("Passing clouds",
                              "0.5 px/s drift; from t = 5 min a cloud hides the Moon for 90 s every 5 minutes.",
                              mount({0.4, -0.3}));
        s.illuminatedFraction = 0.8;
        // This gives 23 windows starting at 300 + 300·k s: the first covers 300–390 s and the last
        // covers 6900–6990 s. After that the sky stays clear.
        for (int k = 0; k < 23; ++k) {
            double start = 300.0 + 300.0 * k;
            s.clouds.push_back(Scenario::CloudWindow{start, start + 90.0, 0.02});
        }
        list.push_back(std::move(s));
    }
    {
        Scenario s = scenario("Camera disconnect", "The camera disappears at t = 30 s.", mount());
        s.disconnectAt = 30.0;
        list.push_back(std::move(s));
    }
    {
        Scenario s = scenario("Failed calibration", "The mount ignores ST-4 line E.", mount());
        s.unresponsiveDirections = {GuideDirection::east};
        list.push_back(std::move(s));
    }
    {
        Scenario s = scenario("Guide output failure", "The ST-4 output fails after 12 pulses.", mount({0.5, 0.0}));
        s.guideFailureAfterPulses = 12;
        list.push_back(std::move(s));
    }
    {
        MountModel m = mount({0.4, 0.4});
        m.rotationDegreesPerMinute = 6.0;
        // At 6°/min the guide response turns through a full 360° in 60 minutes.
        list.push_back(scenario("Rotating geometry", "Guide response rotates 6°/min (Alt-Az field rotation).", m));
    }
    {
        Scenario s = scenario("Frame stall", "Frames stop arriving at t = 20 s without a disconnect.", mount());
        s.stallAt = 20.0;
        list.push_back(std::move(s));
    }

    // Contrast is (sky + peak) / sky. For the day sky that is (0.3 + 0.6) / 0.3 = 3; for twilight
    // it is (0.1 + 0.5) / 0.1 = 6.
    list.push_back(daySky("Daytime sky", "Afternoon Moon in a blue sky, contrast 3:1.", 0.6, 0.3));
    list.push_back(daySky("Twilight", "Moon in a twilight sky, contrast 6:1.", 0.5, 0.1));
    {
        Scenario s = daySky("Daytime gradient", "Sky 50 % brighter toward one corner, with glow.", 0.5, 0.25);
        s.skyGradient = ImageVector{0.4, 0.25};
        s.skyGlow = LunarScene::Glow{ImagePoint{1900.0, 40.0}, 0.3, 900.0};
        list.push_back(std::move(s));
    }
    {
        Scenario s = daySky("Daytime gradient (strong)", "Part of the sky brighter than the Moon (beyond the limit).", 0.2, 0.25);
        s.skyGradient = ImageVector{1.8, 0.0};
        list.push_back(std::move(s));
    }
    // Contrast (sky + peak) / sky = 1.15, the peak evaluated in double precision (a little
    // below 0.0525).
    list.push_back(daySky("Hazy daytime", "Haze: Moon/sky contrast 1.15:1 (below the limit).", 0.35 * (1.15 - 1.0), 0.35));
    {
        Scenario s = daySky("Daytime aircraft crossing", "An airliner crosses the Moon every 30 s.", 0.6, 0.3);
        // There are 120 crossings, each 3 s long and starting at 10 + 30·k s. The last starts at
        // 10 + 30·119 = 3580 s. Each moves from (700, 420) to (1220, 660).
        for (int k = 0; k < 120; ++k) {
            double start = 10.0 + 30.0 * k;
            s.crossings.push_back(
                Scenario::Crossing{start, start + 3.0, ImagePoint{700.0, 420.0}, ImagePoint{1220.0, 660.0}, 45.0, -0.9});
        }
        list.push_back(std::move(s));
    }
    {
        Scenario s = daySky("Twilight to night", "Sky darkens from daylight to night over 10 minutes.", 0.6, 0.3);
        // Starting from a sky level of 0.3, a ramp of −0.0005 per second reaches 0 after 0.3 /
        // 0.0005 = 600 s, which is the 10 minutes in the summary.
        s.skyRampPerSecond = -0.0005;
        list.push_back(std::move(s));
    }
    return list;
}

}  // namespace

const SimulationScenario& SimulationScenario::constantDrift() {
    // The function-local static is built on the first call, with initialisation the language makes
    // thread-safe. The returned reference stays valid for the rest of the program.
    static const SimulationScenario value = makeConstantDrift();
    return value;
}

const std::vector<SimulationScenario>& SimulationScenario::builtIn() {
    // The list is built once on first use, and callers share the one vector for the rest of the
    // program.
    static const std::vector<SimulationScenario> list = makeBuiltIn();
    return list;
}

}  // namespace tessarune
