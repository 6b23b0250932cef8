/*
 * Joins one builder to a set of named targets. Arguments pass through the builder to become a
 * record, which then goes to one target by name or to all enabled ones. A single mutex guards the
 * builder pair and both maps, but is held only to copy out what a call needs; builders and targets
 * run outside it. They can thus take their time, or call back into the piper, without blocking
 * other threads or deadlocking.
 */
#include "diagnostics/QZDiagnosisLogPiper.h"

#include "diagnostics/QZDiagnosisLogBasicTarget.h"

QZDiagnosisLogPiper::QZDiagnosisLogPiper(std::string logTypeIdentifier)
    : logTypeIdentifier_(std::move(logTypeIdentifier)) {}

void QZDiagnosisLogPiper::addFrontEndLogBuilder(QZDiagnosisLogBuilderSelector selector,
                                                std::shared_ptr<void> owner) {
    // Method and owner change under one lock, so a concurrent build never pairs a new method with
    // an old owner.
    std::lock_guard lock(mutex_);
    frontEndLogBuilderMethod_ = std::move(selector);
    frontEndLogBuilderTarget_ = std::move(owner);
}

std::optional<platform::Bytes> QZDiagnosisLogPiper::buildLogWithArgArray(const platform::List& arguments) const {
    QZDiagnosisLogBuilderSelector selector;
    std::shared_ptr<void> owner;
    {
        // Both are copied out together, and the copied owner keeps the builder alive while its
        // method runs unlocked.
        std::lock_guard lock(mutex_);
        selector = frontEndLogBuilderMethod_;
        owner = frontEndLogBuilderTarget_;
    }
    return buildLogWithSelector(selector, owner, arguments);
}

std::optional<platform::Bytes> QZDiagnosisLogPiper::buildLogWithSelector(
    const QZDiagnosisLogBuilderSelector& selector, const std::shared_ptr<void>& owner,
    const platform::List& arguments) {
    // Calling an empty std::function would throw, so a piper without a builder gives no record
    // instead.
    if (!selector) return std::nullopt;
    // The owner stays alive for the call even if the piper drops it meanwhile.
    std::shared_ptr<void> keepOwner = owner;
    return selector(arguments);
}

void QZDiagnosisLogPiper::addBackEndTarget(const std::shared_ptr<QZDiagnosisLogBasicTarget>& target) {
    if (!target) return;
    std::lock_guard lock(mutex_);
    backEndTargetDic_[target->targetName()] = target;
    // Adding a target always enables it, even if its name was disabled before, so a disable has to
    // come after the add.
    backEndTargetStatusDic_[target->targetName()] = true;
}

void QZDiagnosisLogPiper::setIsEnabled(bool enabled, std::string_view targetName) {
    std::lock_guard lock(mutex_);
    // A flag for an unregistered name has no effect on writes, and a later add overwrites it.
    backEndTargetStatusDic_[std::string(targetName)] = enabled;
}

void QZDiagnosisLogPiper::setIsEnabledForAllBackEndTarget(bool enabled) {
    std::lock_guard lock(mutex_);
    // Going by the registered targets leaves flags stored under other names untouched.
    for (const auto& [name, target] : backEndTargetDic_) backEndTargetStatusDic_[name] = enabled;
}

bool QZDiagnosisLogPiper::isTargetRegistered(std::string_view targetName) const {
    std::lock_guard lock(mutex_);
    return backEndTargetDic_.find(targetName) != backEndTargetDic_.end();
}

bool QZDiagnosisLogPiper::isTargetRegisteredAndEnabled(std::string_view targetName) const {
    std::lock_guard lock(mutex_);
    if (backEndTargetDic_.find(targetName) == backEndTargetDic_.end()) return false;
    auto flag = backEndTargetStatusDic_.find(targetName);
    return flag != backEndTargetStatusDic_.end() && flag->second;
}

std::shared_ptr<QZDiagnosisLogBasicTarget> QZDiagnosisLogPiper::registeredTargetForTargetName(
    std::string_view targetName) const {
    std::lock_guard lock(mutex_);
    auto it = backEndTargetDic_.find(targetName);
    return it == backEndTargetDic_.end() ? nullptr : it->second;
}

// Takes a snapshot in name order, the map's order. A target disabled after the snapshot still gets
// the write or clear under way.
std::vector<std::shared_ptr<QZDiagnosisLogBasicTarget>> QZDiagnosisLogPiper::enabledTargets() const {
    std::lock_guard lock(mutex_);
    std::vector<std::shared_ptr<QZDiagnosisLogBasicTarget>> targets;
    for (const auto& [name, target] : backEndTargetDic_) {
        auto flag = backEndTargetStatusDic_.find(name);
        if (flag != backEndTargetStatusDic_.end() && flag->second) targets.push_back(target);
    }
    return targets;
}

void QZDiagnosisLogPiper::writeLog(const platform::Bytes& record, std::string_view targetName) {
    if (auto target = registeredTargetForTargetName(targetName)) target->asyncWriteData(record);
}

void QZDiagnosisLogPiper::writeLogToAllEnabledTarget(const platform::Bytes& record) {
    for (const auto& target : enabledTargets()) target->asyncWriteData(record);
}

std::optional<platform::Bytes> QZDiagnosisLogPiper::readAllLogFromTarget(std::string_view targetName) {
    auto target = registeredTargetForTargetName(targetName);
    // The lookup has already released the lock, so a read that waits on the target's queue doesn't
    // hold up other users of the piper.
    return target ? target->syncReadAllData() : std::nullopt;
}

void QZDiagnosisLogPiper::clearAllLogOfTarget(std::string_view targetName) {
    if (auto target = registeredTargetForTargetName(targetName)) target->asyncClear();
}

void QZDiagnosisLogPiper::clearAllLogOfAllEnabledTarget() {
    for (const auto& target : enabledTargets()) target->asyncClear();
}
