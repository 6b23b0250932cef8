/*
 * Renders a network request's fields as one line of text, formatting the numbers in fixed buffers
 * and joining them with the strings.
 */
#include "diagnostics/ZoAnalyticsSDK/ZoANetRequestModel.h"

#include <cstdio>

std::string ZoANetRequestModel::description() const {
    // Large enough for two doubles of any size, up to 317 characters each in this format.
    char times[800];
    std::snprintf(times, sizeof times, ":%f,%f)(state:%lld) ", nStart_, nCost_,
                  static_cast<long long>(nStateCode_));
    char counters[160];
    std::snprintf(counters, sizeof counters, " (%lld,%lld,%lld,%lld)",
                  static_cast<long long>(nFlow_), static_cast<long long>(nFlowStatus_),
                  static_cast<long long>(nRID_), static_cast<long long>(nFirstTimeByte_));
    return strURL_ + "(" + strDNS_ + ") (" + strNetType_ + times + strDesc_ + counters;
}
