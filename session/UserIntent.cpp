/*
 * Gives each user intent the title a refusal begins with: a manual pulse adds its direction's
 * letter, and every other case takes a fixed title chosen by its case index.
 */
#include "session/UserIntent.hpp"

#include <array>

namespace tessarune {

std::string title(const UserIntent& intent) {
    if (const auto* pulse = intent.as<UserIntent::ManualPulse>()) {
        return "Test Pulse " + std::string(letter(pulse->direction));
    }
    // Order must match UserIntent's cases; the assert below checks only the count.
    static constexpr std::array<std::string_view, 21> titles{
        "Connect",        "Disconnect",      "Start Preview",    "Stop Preview",       "Detect",
        "Stop Detecting", "Set Target",      "Reset Target",     "Calibrate",          "Cancel Calibration",
        "Start Guiding",  "Stop Guiding",    "Test Pulse",       "Optics Moved",       "Acknowledge",
        "Camera Settings", "Auto Exposure",  "Record Frames",    "Settings",           "Acknowledge Sun Safety",
        "Reset Best"};
    static_assert(titles.size() == std::variant_size_v<UserIntent::Value>);
    return std::string(titles[intent.value.index()]);
}

}  // namespace tessarune
