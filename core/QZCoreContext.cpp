/*
 * Keeps one set of the core's shared objects together and answers them by type. The constructor
 * creates the store and registers in it how the cloud and device classes obtain objects they know
 * only by interface. The typed getters then go through objectOf, which either asks the class's own
 * accessor or searches this store, depending on whether this context is the installed one. Because
 * the links are connected during construction, they are in place before a Scope can install the
 * context.
 */
#include "core/QZCoreContext.h"

#include "Ivok/QZBonjourDeviceListManager.h"
#include "Ivok/QZLocalDeviceRpcManager.h"
#include "cloud/QZNetworkEngine.h"
#include "cloud/QZPassportManager.h"
#include "cloud/QZPushBinding.h"
#include "cloud/QZStatEventSink.h"
#include "devices/QZDeviceListManager.h"
#include "devices/QZLocalDeviceList.h"
#include "devices/QZLocalRpcChannel.h"
#include "diagnostics/QZStatReportManager.h"
#include "diagnostics/ZoAnalyticsSDK/ZoStatCrashController.h"
#include "diagnostics/ZoAnalyticsSDK/ZoStatSDKController.h"
#include "push/QZPushManager.h"

namespace {

template <typename T, typename Accessor>
std::shared_ptr<T> objectOf(const QZCoreContext& context, Accessor accessor) {
    // The accessors answer for whichever context is installed, so calling one while another
    // context is current would give that other context's object, or even make it there. The search
    // therefore stays inside this context's own store and may give nullptr.
    if (context.isInstalled()) return accessor();
    return context.instances()->find<T>();
}

}  // namespace

QZCoreContext::QZCoreContext() : instances_(platform::Context::create()) {
    // The cloud side reaches the statistics manager and the push bridge
    // through the interfaces it names; this context's objects answer them.
    QZContextLink<QZStatEventSink>::connect(*instances_, [] { return QZStatReportManager::shareInstance(); });
    // The lambda captures nothing, so the link holds no push manager of its own; the accessor is
    // asked when the lambda runs.
    QZContextLink<QZPushBinding>::connect(*instances_, [] { return QZPushManager::sharedInstance(); });
    // The device classes reach the local network through the interfaces they
    // name: a new local RPC manager for each that asks, and the shared list
    // of devices found on the local network.
    QZLocalRpcChannel::connect(
        *instances_, [](std::string identify) -> std::shared_ptr<QZLocalRpcChannel> {
            return QZLocalDeviceRpcManager::initWithManagerIdentify(std::move(identify));
        });
    QZContextLink<QZLocalDeviceList>::connect(
        *instances_, [] { return QZBonjourDeviceListManager::sharedManager(); });
}

QZCoreContext::~QZCoreContext() = default;

// Compares the stores by identity, so while a nested Scope has another context installed, this one
// counts as not installed.
bool QZCoreContext::isInstalled() const { return platform::Context::current() == instances_; }

std::shared_ptr<QZNetworkEngine> QZCoreContext::networkEngine() const {
    return objectOf<QZNetworkEngine>(*this, [] { return QZNetworkEngine::sharedInstance(); });
}

std::shared_ptr<QZPassportManager> QZCoreContext::passportManager() const {
    return objectOf<QZPassportManager>(*this, [] { return QZPassportManager::sharedSingleton(); });
}

std::shared_ptr<QZDeviceListManager> QZCoreContext::deviceListManager() const {
    return objectOf<QZDeviceListManager>(*this, [] { return QZDeviceListManager::sharedManager(); });
}

std::shared_ptr<QZBonjourDeviceListManager> QZCoreContext::localDeviceListManager() const {
    return objectOf<QZBonjourDeviceListManager>(*this, [] { return QZBonjourDeviceListManager::sharedManager(); });
}

std::shared_ptr<QZStatReportManager> QZCoreContext::statReportManager() const {
    return objectOf<QZStatReportManager>(*this, [] { return QZStatReportManager::shareInstance(); });
}

std::shared_ptr<QZPushManager> QZCoreContext::pushManager() const {
    return objectOf<QZPushManager>(*this, [] { return QZPushManager::sharedInstance(); });
}

std::shared_ptr<ZoStatSDKController> QZCoreContext::analyticsController() const {
    return objectOf<ZoStatSDKController>(*this, [] { return ZoStatSDKController::shareZoStatSDKSingletion(); });
}

std::shared_ptr<ZoStatCrashController> QZCoreContext::crashController() const {
    return objectOf<ZoStatCrashController>(*this, [] { return ZoStatCrashController::shareSingletion(); });
}
