/*
 * Turns a crash record into a form of text fields, posts it from a serial queue and passes the
 * transport's result to a delegate. sendCrashReport does little on the caller's thread; building
 * the form, the post and the callback run in the queued task. One mutex guards the queue, the
 * transport and the delegate, and the task holds it neither during the post nor during the
 * callback. The group counts the queued tasks, which is what the wait at exit relies on.
 */
#include "diagnostics/ZoAnalyticsSDK/ZoACrashReportUpload.h"
#include "platform/Context.h"

#include <cstdio>
#include <cstdlib>

#include "diagnostics/ZoAnalyticsSDK/ZoACrashMessage.h"
#include "diagnostics/ZoAnalyticsSDK/ZoANetworkUtils.h"
#include "diagnostics/ZoAnalyticsSDK/ZoStatCoreParam.h"
#include "diagnostics/ZoAnalyticsSDK/ZoStatSettings.h"
#include "diagnostics/ZoAnalyticsSDK/ZoStatUrlCoder.h"
#include "platform/CurlExchange.h"
#include "platform/DispatchQueue.h"

std::shared_ptr<ZoACrashReportUpload> ZoACrashReportUpload::shareSingletion() {
    return platform::Context::current()->instance<ZoACrashReportUpload>();
}

std::shared_ptr<platform::DispatchQueue> ZoACrashReportUpload::getTaskQueue() {
    std::lock_guard lock(mutex_);
    if (!queue_) {
        queue_ = platform::DispatchQueue::serial(ZoStatSettings::crashReportQueueLabel(),
                                                 ZoANetworkUtils::blockingWorkQueue());
        // Only the shared upload registers the wait. The block runs only when the queue is first
        // made, so one object registers at most once.
        if (this == shareSingletion().get()) {
            // The process waits for its uploads before it ends: the network
            // libraries are set up first, so that their own clean-up at exit
            // runs after this wait and not under a running upload.
            platform::CurlExchange::globalInit();
            std::atexit([] { shareSingletion()->waitForUploads(); });
        }
    }
    return queue_;
}

// The uploads share their thread with the kit's other network work: this
// waits for the uploads alone (and what runs before them there).
void ZoACrashReportUpload::waitForUploads() { uploads_.wait(-1); }

// Hands out a shared pointer taken under the lock, so a post already running keeps its transport
// when setNetworkUtils swaps in another.
std::shared_ptr<ZoANetworkUtils> ZoACrashReportUpload::networkUtils() {
    std::lock_guard lock(mutex_);
    return transport_ ? transport_ : ZoANetworkUtils::sharedNetworkSingleton();
}

void ZoACrashReportUpload::setNetworkUtils(std::shared_ptr<ZoANetworkUtils> transport) {
    std::lock_guard lock(mutex_);
    transport_ = std::move(transport);
}

std::string ZoACrashReportUpload::millisecondText(double seconds) {
    char text[64];
    std::snprintf(text, sizeof text, "%.0f", seconds * 1000);
    return text;
}

platform::Value ZoACrashReportUpload::crashReportForm(const ZoACrashMessage& message,
                                                      const std::string& deviceID) {
    platform::Value form = platform::Value::dictionary();
    form.set(kAppIDField, ZoStatCoreParam::getAppID());
    form.set(kAppKeyField, ZoStatCoreParam::getAppToken());
    if (!deviceID.empty()) form.set(kDeviceUUIDField, deviceID);
    form.set(kDeviceOSField, ZoStatCoreParam::getDevicePlatform());
    form.set(kDeviceModelField, ZoStatCoreParam::getDeviceModel());
    form.set(kAppVersionField, ZoStatCoreParam::getAppVersion());
    // The channel is optional and is dereferenced only when there is one.
    if (const auto channel = ZoStatCoreParam::getChannel()) form.set(kAppChannelField, *channel);
    form.set(kAppStartTimeField, millisecondText(message.getLuanchTime()));
    form.set(kAppCrashTimeField, millisecondText(message.getCrashTime()));
    form.set(kExceptionTypeField, message.getCrashType());
    const std::string report = message.getCrashInfomation();
    // The digest is taken over the same text that goes into the call stack field, so records with
    // equal reports and descriptions get equal description fields. Without a digest the whole
    // description field is left out.
    if (const auto digest = ZoStatUrlCoder::md5String(report)) {
        form.set(kExceptionDescField, message.getCrashDesc() + " " + *digest);
    }
    form.set(kCallStackField, report);
    return form;
}

void ZoACrashReportUpload::sendCrashReport(const std::shared_ptr<ZoACrashMessage>& message,
                                           std::weak_ptr<ZoACrashReportUploadDelegate> delegate) {
    if (!message) return;
    {
        // The lock must end with this block: getTaskQueue below takes the same mutex, which is not
        // recursive.
        std::lock_guard lock(mutex_);
        delegate_ = std::move(delegate);
    }
    const std::string deviceID = ZoStatCoreParam::getDeviceIMEI();
    // The task owns a reference to this object and to the message, so both outlive the caller's.
    // shared_from_this needs the object to be held by a shared_ptr already.
    uploads_.async(getTaskQueue(), [self = shared_from_this(), message, deviceID] {
        const platform::Value form = crashReportForm(*message, deviceID);
        platform::Value output = platform::Value::dictionary();
        const std::int32_t result = self->networkUtils()->doPerformRequest(
            &ZoANetworkUtils::sendCrashReport, form, output);
        std::shared_ptr<ZoACrashReportUploadDelegate> target;
        {
            // The delegate is looked up after the post: if A's upload is still running when B is
            // given, B hears both results. A delegate destroyed meanwhile hears nothing. The call
            // is made outside the lock, so the callback may queue another upload.
            std::lock_guard lock(self->mutex_);
            target = self->delegate_.lock();
        }
        if (target) target->crashReportDidFinish(self.get(), result);
    });
}
