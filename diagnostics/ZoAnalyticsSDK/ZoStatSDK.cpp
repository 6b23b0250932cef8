/*
 * Translates the host's calls into calls on the shared analytics controller. Page views and events
 * all end in setPointWithKey and differ in the kind constant, the value and whether a dictionary
 * goes along. The policy set through setUploadPolicy later decides whether triggerUploadManually
 * commits. The device identifier and version come from ZoStatCoreParam without touching the
 * controller.
 */
#include "diagnostics/ZoAnalyticsSDK/ZoStatSDK.h"

#include "diagnostics/ZoAnalyticsSDK/ZoAPointLocalModel.h"
#include "diagnostics/ZoAnalyticsSDK/ZoStatCoreParam.h"
#include "diagnostics/ZoAnalyticsSDK/ZoStatSDKController.h"

namespace {

ZoStatSDKController& controller() { return *ZoStatSDKController::shareZoStatSDKSingletion(); }

}  // namespace

void ZoStatSDK::registerZoStat(const std::optional<std::string>& channel) {
    controller().setChannel(channel);
}

void ZoStatSDK::setUploadPolicy(std::int32_t policy, std::int32_t interval) {
    auto& c = controller();
    if (policy == ZoStatSDKController::kPolicyPeriodic) {
        // Minutes become seconds, so 5 gives 300.0. Converting to double first keeps a large
        // interval from overflowing 32 bits.
        c.setSendInterval(static_cast<double>(interval) * 60.0);
    }
    // Set after the interval, so the controller already holds the new period when the periodic
    // policy takes effect.
    c.setSendType(policy);
}

void ZoStatSDK::triggerUploadManually() {
    auto& c = controller();
    if (c.getSendType() == ZoStatSDKController::kPolicyManual) c.commit();
}

void ZoStatSDK::recordPage(const std::string& page) {
    auto& c = controller();
    // The session's text serves as the key and the page as the value, which ties the view to the
    // current session.
    c.setPointWithKey(ZoAPointLocalModel::sessionText(c.getSessionValue()), platform::Value(page),
                      std::nullopt, ZoAPointLocalModel::kPageView, 1);
}

void ZoStatSDK::recordPropertyEvent(const std::optional<std::string>& category,
                                    const std::string& key, const std::string& value) {
    controller().setPointWithKey(key, platform::Value(value), category,
                                 ZoAPointLocalModel::kTextProperty, 1);
}

void ZoStatSDK::recordPropertyEvent(const std::optional<std::string>& category,
                                    const std::string& key, std::int64_t value) {
    // int64_t is long on some platforms and long long on others; the cast picks the same Value
    // constructor on both.
    controller().setPointWithKey(key, platform::Value(static_cast<long long>(value)), category,
                                 ZoAPointLocalModel::kNumericProperty, 1);
}

void ZoStatSDK::recordCalculateEvent(const std::optional<std::string>& category,
                                     const std::string& key, std::int64_t value,
                                     const platform::Value& dictionary) {
    controller().setPointWithKey(key, platform::Value(static_cast<long long>(value)), category,
                                 ZoAPointLocalModel::kCalculatedValue, 1, dictionary);
}

void ZoStatSDK::recordCountEvent(const std::optional<std::string>& category,
                                 const std::string& key, const platform::Value& dictionary) {
    // The value is a fixed 1, as each call stands for one occurrence.
    controller().setPointWithKey(key, platform::Value(1), category,
                                 ZoAPointLocalModel::kCountedEvent, 1, dictionary);
}

bool ZoStatSDK::checkCategory(const std::optional<std::string>& category) {
    // rfind from position 0 tests only the start of the text, so "zostat_x" is refused while
    // "my_zostat_" passes. A missing category passes as well.
    return !(category && category->rfind(kReservedCategoryPrefix, 0) == 0);
}

std::string ZoStatSDK::getDeviceID() {
    return ZoStatCoreParam::getDeviceID();
}

std::string ZoStatSDK::getSDKVersion() {
    return ZoStatCoreParam::getSDKVersion();
}
