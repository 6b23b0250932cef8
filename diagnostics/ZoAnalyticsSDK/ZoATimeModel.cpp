/*
 * Stamps the two ends of a span from the platform clock and gives the seconds between them.
 */
#include "diagnostics/ZoAnalyticsSDK/ZoATimeModel.h"

#include <cstdio>

#include "platform/Clock.h"

double ZoATimeModel::start() {
    nStart_ = platform::now();
    return nStart_;
}

double ZoATimeModel::end() {
    nEnd_ = platform::now();
    return nEnd_;
}

double ZoATimeModel::getTimeInterval() const {
    // Equal ends pass this test and give 0, so only −1 means no span.
    if (nStart_ == 0 || nEnd_ == 0 || nEnd_ < nStart_) return -1;
    return nEnd_ - nStart_;
}

std::string ZoATimeModel::description() const {
    char buf[720];
    std::snprintf(buf, sizeof buf, "start:%f end:%f", nStart_, nEnd_);
    return buf;
}
