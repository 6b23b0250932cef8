#pragma once

#include <cstdint>
#include <string>

namespace ombrik::test {

// A TCP port on the address that nothing listens on (it was free a moment ago).
std::uint16_t unusedTcpPort(const std::string& address = "127.0.0.1");

// Runs what the platform's socket thread has queued by now: once a peer has
// read bytes that a platform socket wrote, that write's completion is queued
// there (at the latest behind the work that wrote them), so after this call
// it has run and no write time-out can fire for it when a manual clock jumps.
void settleSocketCompletions();

}  // namespace ombrik::test
