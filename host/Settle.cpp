/*
 * Publishes the widget's tree from inside the run loop's condition, and so notices changes while
 * it waits for quiet.
 */
#include "host/Settle.h"

#include <algorithm>
#include <chrono>

#include "platform/HttpClient.h"
#include "platform/RunLoop.h"

namespace ombrik::host {

SettleResult runUntilSettled(WidgetHost& host, double quietSeconds, double timeoutSeconds) {
    using Clock = std::chrono::steady_clock;
    auto seconds = [](Clock::duration d) { return std::chrono::duration<double>(d).count(); };
    const auto start = Clock::now();
    auto lastChange = start;
    auto lastBusy = start;
    SettleResult result;
    // Changes pending before the call are published here and don't count in `lastChangeSeconds`.
    host.publish();
    result.settled = platform::RunLoop::main()->runUntil(
        [&] {
            auto now = Clock::now();
            if (host.publish()) {
                lastChange = now;
                result.lastChangeSeconds = seconds(now - start);
            }
            if (platform::HttpClient::processRunningTaskCount() > 0) lastBusy = now;
            // The later time counts: with 0.5 s of quiet, a change at 1.0 and a transfer last seen
            // at 1.4 settle at 1.9 or later.
            return seconds(now - std::max(lastChange, lastBusy)) >= quietSeconds;
        },
        timeoutSeconds);
    return result;
}

}  // namespace ombrik::host
