/*
 * Forwards the widget's calls to the core's shared singletons and keeps no state of its own. The
 * exception is the cloud payload, for which a device object and a new transport are made on each
 * call. Replies come back through the caller's blocks, and nothing is returned for a request.
 */
#include "widget/TodayCore.h"

#include "cloud/QZBaseRequest.h"
#include "cloud/QZNetworkEngine.h"
#include "devices/QZDevFactory.h"
#include "devices/QZDevice.h"
#include "devices/QZDeviceListManager.h"
#include "devices/QZIvokDevice.h"
#include "diagnostics/QZStatReportManager.h"
#include "platform/Clock.h"

namespace TodayCore {

namespace {
// The transport's location for the cloud road.
constexpr std::int64_t kCloudLocation = 2;
}  // namespace

std::shared_ptr<QZDevice> deviceWithId(const std::optional<std::string>& did) {
    return QZDeviceListManager::sharedManager()->getDeviceWithId(did);
}

std::vector<std::shared_ptr<QZDevice>> devicesWithIds(const std::vector<std::optional<std::string>>& dids) {
    return QZDeviceListManager::sharedManager()->getDevicesWithIds(dids);
}

bool isSameDid(const std::optional<std::string>& a, const std::optional<std::string>& b) {
    return QZDeviceListManager::isSameDid(a, b);
}

void refreshDeviceList() { QZDeviceListManager::sharedManager()->refreshCoalesced(); }

std::optional<std::string> deviceListUpdateNotificationName() {
    return QZDeviceListManager::sharedManager()->notificationNameForUIUpdate();
}

// The blocks are moved on, so what they capture isn't copied on the way to the engine.
void sendRequest(const std::shared_ptr<QZBaseRequest>& request, ReplySuccess success, Failure failure) {
    QZNetworkEngine::sharedInstance()->sendRequest(request, std::move(success), std::move(failure));
}

void sendCloudPayload(const std::optional<std::string>& model, const std::optional<std::string>& did,
                      const platform::Value& payload, Success success, Failure failure) {
    // A device object of the model's class gives the transport its did and
    // model.
    auto device = QZDevFactory::deviceFromModelId(model.value_or(""));
    device->setDid(did);
    auto transport = QZIvokDevice::create();
    // The did and model are read back from the device object, not taken from the arguments, so the
    // transport gets what the model's class reports.
    transport->setDid(device->did());
    transport->setModel(device->model());
    transport->setLocation(kCloudLocation);
    transport->sendPayload(payload, std::move(success), std::move(failure));
}

// Reads the clock at the call; a caller whose event happened earlier passes its own time, as
// viewWillAppear does.
void statPage(const std::string& page, const platform::Value& extra) { statPage(page, extra, platform::now()); }

void statPage(const std::string& page, const platform::Value& extra, double time) {
    QZStatReportManager::shareInstance()->statPageStart(page, std::nullopt, time, extra);
}

}  // namespace TodayCore
