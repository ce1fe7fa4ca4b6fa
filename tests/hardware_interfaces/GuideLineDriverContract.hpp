#pragma once

// The contract of GuideLineDriver, run against every line driver: what SafeGuideOutput relies on
// when it switches one ST-4 line at a time.
//
// A line rig (see ContractSupport.hpp) also has
//     std::shared_ptr<GuideLineDriver> driver;
//     std::set<GuideDirection> linesOn() const;  the lines on, as the port (or its model) has them
//     void losePort();                           the port can no longer be driven (a lost camera)
//
// Instantiate in the implementation's test folder:
//     namespace tessarune::contracts {
//     INSTANTIATE_TYPED_TEST_SUITE_P(My, GuideLineDriverContract, ::testing::Types<MyLineRig>);
//     }

#include <gtest/gtest.h>

#include <asio/strand.hpp>
#include <memory>
#include <set>
#include <string>
#include <vector>

#include "core/GuideDirection.hpp"
#include "hardware_interfaces/GuideLineDriver.hpp"
#include "tests/hardware_interfaces/ContractSupport.hpp"

namespace tessarune::contracts {

inline const std::vector<GuideDirection> everyLine{GuideDirection::north, GuideDirection::south,
                                                   GuideDirection::east, GuideDirection::west};

template <class Rig>
class GuideLineDriverContract : public ::testing::Test {
protected:
    using Strand = asio::strand<asio::io_context::executor_type>;

    // Runs a call from a coroutine on a strand, as the guide output does, and notes whether the
    // caller resumed there.
    static asio::awaitable<void> onStrand(asio::awaitable<void> call, Strand strand, std::shared_ptr<bool> resumed) {
        co_await std::move(call);
        *resumed = strand.running_in_this_thread();
    }
    std::shared_ptr<Outcome<void>> call(asio::awaitable<void> operation, bool& resumedOnStrand) {
        auto resumed = std::make_shared<bool>(false);
        auto out = captureOperation(strand, onStrand(std::move(operation), strand, resumed));
        EXPECT_TRUE(rig.runUntil([&] { return out->done; })) << "the call did not end";
        resumedOnStrand = *resumed;
        return out;
    }

    Rig rig;
    Strand strand = asio::make_strand(rig.io);
};
TYPED_TEST_SUITE_P(GuideLineDriverContract);

TYPED_TEST_P(GuideLineDriverContract, AWorkingPortIsConnected) {
    auto connected = complete(this->rig, this->rig.driver->isConnected());
    ASSERT_FALSE(connected->error) << connected->errorText();
    EXPECT_TRUE(connected->get());
}

// Each line goes on when its activation returns and off when its release returns, one at a time;
// the caller resumes on its own executor whatever thread the port runs on.
TYPED_TEST_P(GuideLineDriverContract, EachLineIsOnFromItsActivationToItsRelease) {
    for (GuideDirection line : everyLine) {
        SCOPED_TRACE(std::string(letter(line)));
        bool resumed = false;
        auto on = this->call(this->rig.driver->activate(line), resumed);
        EXPECT_FALSE(on->error) << on->errorText();
        EXPECT_TRUE(resumed);
        EXPECT_EQ(this->rig.linesOn(), std::set<GuideDirection>{line});
        auto off = this->call(this->rig.driver->release(line), resumed);
        EXPECT_FALSE(off->error) << off->errorText();
        EXPECT_TRUE(resumed);
        EXPECT_EQ(this->rig.linesOn(), std::set<GuideDirection>{});
    }
}

TYPED_TEST_P(GuideLineDriverContract, ReleasingALineThatIsOffSucceeds) {
    for (GuideDirection line : everyLine) {
        SCOPED_TRACE(std::string(letter(line)));
        auto off = complete(this->rig, this->rig.driver->release(line));
        EXPECT_FALSE(off->error) << off->errorText();
    }
    EXPECT_EQ(this->rig.linesOn(), std::set<GuideDirection>{});
}

// An activation that cannot assert its line throws, and the line is not on.
TYPED_TEST_P(GuideLineDriverContract, AnActivationOnALostPortThrowsAndLeavesTheLineOff) {
    this->rig.losePort();
    auto on = complete(this->rig, this->rig.driver->activate(GuideDirection::north));
    EXPECT_TRUE(on->error);
    EXPECT_EQ(this->rig.linesOn(), std::set<GuideDirection>{});
}

REGISTER_TYPED_TEST_SUITE_P(GuideLineDriverContract, AWorkingPortIsConnected, EachLineIsOnFromItsActivationToItsRelease,
                            ReleasingALineThatIsOffSucceeds, AnActivationOnALostPortThrowsAndLeavesTheLineOff);

}  // namespace tessarune::contracts
