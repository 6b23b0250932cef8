#pragma once

#include "host/WidgetHost.h"

namespace ombrik::host {

struct SettleResult {
    bool settled = false;
    // Real seconds from the call to the last change of the view tree.
    double lastChangeSeconds = 0;
};

// Runs the main run loop (on the main thread) until the widget has settled:
// no HTTP transfer of the process running and the view tree unchanged for
// `quietSeconds` of real time; or until `timeoutSeconds` passed. The quiet
// span is measured on real time because the servers answer in real time.
SettleResult runUntilSettled(WidgetHost& host, double quietSeconds, double timeoutSeconds);

}  // namespace ombrik::host
