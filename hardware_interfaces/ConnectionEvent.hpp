#pragma once

#include <string>
#include <variant>

namespace tessarune {

// What an open camera session reports about its connection. The detail is human-readable.
struct ConnectionTransientError {  // a recoverable problem; acquisition goes on
    std::string detail;
    bool operator==(const ConnectionTransientError&) const = default;
};
struct ConnectionDisconnected {  // the camera is gone
    std::string detail;
    bool operator==(const ConnectionDisconnected&) const = default;
};

using ConnectionEvent = std::variant<ConnectionTransientError, ConnectionDisconnected>;

}  // namespace tessarune
