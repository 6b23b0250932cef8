/*
 * Gives every log target its name, a serial queue of its own and a way to report failures. Storage
 * is left to subclasses: here writing and clearing do nothing, and reading yields no data.
 */
#include "diagnostics/QZDiagnosisLogBasicTarget.h"

#include "platform/Bundle.h"
#include "platform/DispatchQueue.h"
#include "platform/Log.h"

namespace {

constexpr const char* kLogTag = "QZDiagnosisLog";

std::string queuePrefix() {
    return platform::Bundle::mainBundle()->stringForInfoKey(QZDiagnosisLogBasicTarget::kQueuePrefixSetting,
                                                            QZDiagnosisLogBasicTarget::kDefaultQueuePrefix);
}

}  // namespace

QZDiagnosisLogBasicTarget::QZDiagnosisLogBasicTarget(std::string targetName)
    : targetName_(std::move(targetName)),
      queueIdentifier_(queuePrefix() + "." + targetName_),
      queue_(platform::DispatchQueue::serial(queueIdentifier_)) {}

QZDiagnosisLogBasicTarget::~QZDiagnosisLogBasicTarget() = default;

void QZDiagnosisLogBasicTarget::asyncWriteData(const platform::Bytes&) {}

std::optional<platform::Bytes> QZDiagnosisLogBasicTarget::syncReadAllData() { return std::nullopt; }

void QZDiagnosisLogBasicTarget::asyncClear() {}

void QZDiagnosisLogBasicTarget::setFailureHandler(FailureHandler handler) {
    std::lock_guard lock(failureMutex_);
    failureHandler_ = std::move(handler);
}

// Logs the failure whether or not a handler is set. The handler is copied under the lock and
// called outside it, so it can itself call setFailureHandler, which takes the same mutex.
void QZDiagnosisLogBasicTarget::reportFailure(const platform::Error& error) const {
    platform::log::warning(kLogTag, "target \"" + targetName_ + "\": " + error.localizedDescription());
    FailureHandler handler;
    {
        std::lock_guard lock(failureMutex_);
        handler = failureHandler_;
    }
    if (handler) handler(error);
}
