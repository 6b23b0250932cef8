#include "widget/TodayCore.h"

#include "cloud/QZBaseRequest.h"
#include "cloud/QZNetworkEngine.h"
#include "devices/QZDevice.h"
#include "diagnostics/QZStatReportManager.h"
#include "platform/Clock.h"

namespace TodayCore {

namespace {
constexpr const char* kInvalidAccountDomain = "invalidAccount";
}

std::shared_ptr<QZDevice> deviceWithId(const std::optional<std::string>& did) { return nullptr; }

void refreshDeviceList() {}

std::optional<std::string> deviceListUpdateNotificationName() { return std::nullopt; }

void sendRequest(const std::shared_ptr<QZBaseRequest>& request, Success success, Failure failure) {
    QZNetworkEngine::sharedInstance()->sendRequest(request, std::move(success), std::move(failure));
}

void sendCloudPayload(const std::optional<std::string>& model, const std::optional<std::string>& did,
                      const platform::Value& payload, Success success, Failure failure) {
    if (failure) failure(platform::Error(kInvalidAccountDomain, -1));
}

void statPage(const std::string& page, const platform::Value& extra) {
    QZStatReportManager::shareInstance()->statPageStart(page, std::nullopt, platform::now(), extra);
}

}  // namespace TodayCore
