#include "diagnostics/ZoAnalyticsSDK/ZoStatSDK.h"

#include "diagnostics/ZoAnalyticsSDK/ZoStatCoreParam.h"

std::string ZoStatSDK::getDeviceID() {
    return ZoStatCoreParam::getDeviceID();
}
