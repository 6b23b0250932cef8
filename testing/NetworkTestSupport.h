#pragma once

#include <cstdint>
#include <memory>
#include <string>

#include "platform/Clock.h"

namespace ombrik::test {

// A TCP port on 127.0.0.1 that nothing listens on (it was free a moment ago).
std::uint16_t unusedTcpPort(const std::string& address = "127.0.0.1");

// Installs a manual clock for its lifetime and restores the system clock.
class ManualClockScope {
public:
    explicit ManualClockScope(double start = 1'700'000'000.0);
    ~ManualClockScope();
    ManualClockScope(const ManualClockScope&) = delete;
    ManualClockScope& operator=(const ManualClockScope&) = delete;

    void advance(double seconds) { clock_->advance(seconds); }
    double now() const { return clock_->now(); }
    const std::shared_ptr<platform::ManualClock>& clock() const { return clock_; }

private:
    std::shared_ptr<platform::ManualClock> clock_;
};

}  // namespace ombrik::test
