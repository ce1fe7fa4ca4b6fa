#pragma once

#include <array>
#include <cstdint>
#include <optional>
#include <string_view>
#include <variant>

#include "core/Duration.hpp"
#include "core/Expected.hpp"
#include "core/GuideDirection.hpp"
#include "core/GuideOutputError.hpp"

namespace tessarune {

// Why a pulse is sent.
enum class PulseOrigin { calibration, guiding, manualTest, coasting };

inline constexpr std::array<PulseOrigin, 4> allPulseOrigins{PulseOrigin::calibration, PulseOrigin::guiding,
                                                            PulseOrigin::manualTest, PulseOrigin::coasting};

// Raw values: the case names.
constexpr std::string_view rawValue(PulseOrigin o) {
    constexpr std::array<std::string_view, 4> names{"calibration", "guiding", "manualTest", "coasting"};
    return names[static_cast<int>(o)];
}
std::optional<PulseOrigin> pulseOriginFromRaw(std::string_view raw);

// One ST-4 line held for a bounded time. A pulse in hand is always longer than zero and within
// the limit it was built with: the only way to get one is `make`, which checks both.
class GuidePulse {
public:
    // Fails with pulseExceedsLimit(requested, limit) unless 0 < requested ≤ limit.
    static Expected<GuidePulse, GuideOutputError> make(std::uint64_t id, GuideDirection direction, Duration requested,
                                                       PulseOrigin origin, Duration limit);

    std::uint64_t id() const { return id_; }
    GuideDirection direction() const { return direction_; }
    Duration requested() const { return requested_; }
    PulseOrigin origin() const { return origin_; }

    bool operator==(const GuidePulse&) const = default;

private:
    GuidePulse(std::uint64_t id, GuideDirection direction, Duration requested, PulseOrigin origin)
        : id_(id), direction_(direction), requested_(requested), origin_(origin) {}

    std::uint64_t id_;
    GuideDirection direction_;
    Duration requested_;
    PulseOrigin origin_;
};

// How a pulse ended.
struct PulseOutcome {
    // The line was held and released; `actual` is the measured hold time.
    struct Completed {
        Duration actual;
        bool operator==(const Completed&) const = default;
    };
    struct Failed {
        GuideOutputError error;
        bool operator==(const Failed&) const = default;
    };
    // Cut short by a release of all lines or a cancellation.
    struct Aborted {
        bool operator==(const Aborted&) const = default;
    };
    using Value = std::variant<Completed, Failed, Aborted>;

    Value value;

    PulseOutcome(Completed c) : value(c) {}
    PulseOutcome(Failed c);
    PulseOutcome(Aborted c) : value(c) {}
    static PulseOutcome completed(Duration actual) { return Completed{actual}; }
    static PulseOutcome failed(GuideOutputError error);
    static PulseOutcome aborted() { return Aborted{}; }

    template <class Case> bool is() const { return std::holds_alternative<Case>(value); }
    template <class Case> const Case* as() const { return std::get_if<Case>(&value); }

    bool operator==(const PulseOutcome&) const = default;
};

// "completed", "failed" or "aborted" (session log, pulse history, command table).
std::string_view kind(const PulseOutcome& outcome);

}  // namespace tessarune
