// Violated internal expectations. They are not RewriteErrors: they end the
// current call from the host with the binding layer's internal-failure
// exception, whose message is the expectation's text.
#pragma once

#include <stdexcept>
#include <string>

namespace quorvel {

class InternalFailure : public std::runtime_error {
public:
    explicit InternalFailure(const std::string& message) : std::runtime_error(message) {}
};

[[noreturn]] inline void internal_failure(const std::string& message) { throw InternalFailure(message); }

}  // namespace quorvel
