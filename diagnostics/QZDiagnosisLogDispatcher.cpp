/*
 * Routes each operation to the piper of its log type and does nothing when the type is unknown. A
 * write has two steps: the piper, or a temporary builder, turns the arguments into a record, then
 * the piper hands it to its enabled targets. The mutex guards only the list of pipers; building
 * and target work happen after the lookup has released it. A log type must therefore be added
 * before writes to it have any effect.
 */
#include "diagnostics/QZDiagnosisLogDispatcher.h"

#include "diagnostics/QZDiagnosisLogBasicTarget.h"
#include "diagnostics/QZDiagnosisLogPiper.h"
#include "platform/Context.h"
#include "platform/Log.h"

namespace {

constexpr const char* kLogTag = "QZDiagnosisLog";

}  // namespace

QZDiagnosisLogDispatcher::QZDiagnosisLogDispatcher() { piperArray_.reserve(kInitialPiperCapacity); }

std::shared_ptr<QZDiagnosisLogDispatcher> QZDiagnosisLogDispatcher::sharedDispatcher() {
    return platform::Context::current()->instance<QZDiagnosisLogDispatcher>();
}

void QZDiagnosisLogDispatcher::addLogType(std::string logType,
                                          const std::shared_ptr<QZDiagnosisLogBuilderProtocol>& builder,
                                          const TargetList& targets) {
    QZDiagnosisLogBuilderSelector selector;
    // Without a builder the selector stays empty, and the type then writes only through a
    // temporary builder.
    if (builder) selector = builder->logBuilderSelector();
    addLogType(std::move(logType), std::move(selector), builder, targets);
}

void QZDiagnosisLogDispatcher::addLogType(std::string logType, QZDiagnosisLogBuilderSelector builderSelector,
                                          std::shared_ptr<void> builderSELOwner, const TargetList& targets) {
    auto piper = std::make_shared<QZDiagnosisLogPiper>(std::move(logType));
    for (const auto& object : targets) {
        // A null ends the list, while an object of another class is only passed over: for A,
        // other, B, null, C the piper gets A and B.
        if (!object) break;
        if (auto target = std::dynamic_pointer_cast<QZDiagnosisLogBasicTarget>(object)) {
            piper->addBackEndTarget(target);
        }
    }
    piper->addFrontEndLogBuilder(std::move(builderSelector), std::move(builderSELOwner));
    // The piper is published last, so another thread that finds it sees its builder and first
    // targets already in place.
    addPiper(piper);
}

void QZDiagnosisLogDispatcher::addTarget(const std::shared_ptr<QZDiagnosisLogBasicTarget>& target,
                                         std::string_view logType) {
    if (auto piper = piperForLogType(logType)) piper->addBackEndTarget(target);
}

void QZDiagnosisLogDispatcher::write(const std::shared_ptr<QZDiagnosisLogPiper>& piper,
                                     std::optional<platform::Bytes> record) {
    // An empty selector ends here as well as unfit arguments. An empty record is not nullopt and
    // is passed on.
    if (!record) {
        platform::log::warning(kLogTag, "no record built for log type \"" + piper->logTypeIdentifier() +
                                            "\": the arguments don't fit its builder");
        return;
    }
    piper->writeLogToAllEnabledTarget(*record);
}

void QZDiagnosisLogDispatcher::writeLogForType(std::string_view logType, const platform::List& argArray) {
    auto piper = piperForLogType(logType);
    if (!piper) return;
    write(piper, piper->buildLogWithArgArray(argArray));
}

void QZDiagnosisLogDispatcher::writeLogForType(std::string_view logType, const platform::List& argArray,
                                               const std::shared_ptr<QZDiagnosisLogBuilderProtocol>& tempBuilder) {
    auto piper = piperForLogType(logType);
    if (!piper) return;
    QZDiagnosisLogBuilderSelector selector;
    if (tempBuilder) selector = tempBuilder->logBuilderSelector();
    // The static call bypasses the piper's own builder, which stays as it was for later writes.
    // Passing the temporary builder as owner keeps it alive during the call.
    write(piper, QZDiagnosisLogPiper::buildLogWithSelector(selector, tempBuilder, argArray));
}

std::optional<platform::Bytes> QZDiagnosisLogDispatcher::readLogForType(std::string_view logType,
                                                                       std::string_view targetName) {
    auto piper = piperForLogType(logType);
    // Nullopt covers an unknown type, an unknown target and a target with nothing to give; the
    // caller can't tell them apart.
    return piper ? piper->readAllLogFromTarget(targetName) : std::nullopt;
}

void QZDiagnosisLogDispatcher::clearLogForType(std::string_view logType) {
    if (auto piper = piperForLogType(logType)) piper->clearAllLogOfAllEnabledTarget();
}

void QZDiagnosisLogDispatcher::clearLogForType(std::string_view logType, std::string_view targetName) {
    if (auto piper = piperForLogType(logType)) piper->clearAllLogOfTarget(targetName);
}

void QZDiagnosisLogDispatcher::setIsEnabled(bool enabled, std::string_view targetName, std::string_view logType) {
    if (auto piper = piperForLogType(logType)) piper->setIsEnabled(enabled, targetName);
}

void QZDiagnosisLogDispatcher::addPiper(const std::shared_ptr<QZDiagnosisLogPiper>& piper) {
    if (!piper) return;
    std::lock_guard lock(mutex_);
    piperArray_.push_back(piper);
}

std::shared_ptr<QZDiagnosisLogPiper> QZDiagnosisLogDispatcher::piperForLogType(std::string_view logType) const {
    std::lock_guard lock(mutex_);
    // The scan runs in the order of adding, so the first piper of a type wins. The returned shared
    // pointer stays valid after the lock is released.
    for (const auto& piper : piperArray_) {
        if (piper->logTypeIdentifier() == logType) return piper;
    }
    return nullptr;
}
