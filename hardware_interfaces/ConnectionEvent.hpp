#pragma once

#include <string>
#include <variant>

namespace tessarune {

// What an open camera session reports about its connection; the detail is human-readable.
struct ConnectionEvent {
    // A recoverable problem; acquisition goes on.
    struct TransientError {
        std::string detail;
        bool operator==(const TransientError&) const = default;
    };
    // The camera is gone.
    struct Disconnected {
        std::string detail;
        bool operator==(const Disconnected&) const = default;
    };
    using Value = std::variant<TransientError, Disconnected>;

    Value value;

    ConnectionEvent(TransientError c) : value(std::move(c)) {}
    ConnectionEvent(Disconnected c) : value(std::move(c)) {}
    static ConnectionEvent transientError(std::string detail) { return TransientError{std::move(detail)}; }
    static ConnectionEvent disconnected(std::string detail) { return Disconnected{std::move(detail)}; }

    template <class Case> bool is() const { return std::holds_alternative<Case>(value); }
    template <class Case> const Case* as() const { return std::get_if<Case>(&value); }

    bool operator==(const ConnectionEvent&) const = default;
};

}  // namespace tessarune
