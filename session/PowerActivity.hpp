#pragma once

#include <cstdint>
#include <optional>
#include <string>

namespace tessarune {

// Keeps the computer and its display awake while the mount is calibrated or guided. `begin` hands
// out a token that `end` gives back; neither blocks nor throws, and a failure only means the
// computer may sleep (begin then returns nothing).
class PowerActivity {
public:
    using Token = std::uint64_t;

    virtual ~PowerActivity() = default;
    virtual std::optional<Token> begin(std::string reason) = 0;
    virtual void end(Token token) = 0;
};

// For platforms and sessions without such a service.
class NoPowerActivity final : public PowerActivity {
public:
    std::optional<Token> begin(std::string) override { return next_++; }
    void end(Token) override {}

private:
    Token next_ = 1;
};

}  // namespace tessarune
