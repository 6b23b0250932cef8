#pragma once

#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "diagnostics/QZDiagnosisLogProtocols.h"

class QZDiagnosisLogBasicTarget;

// The pipeline of one log type: one front-end builder and the back-end
// targets registered by name, each with an enable flag.
class QZDiagnosisLogPiper : public std::enable_shared_from_this<QZDiagnosisLogPiper> {
public:
    explicit QZDiagnosisLogPiper(std::string logTypeIdentifier);

    std::string logTypeIdentifier() const { return logTypeIdentifier_; }

    // The builder method and the object that owns it (kept alive here).
    void addFrontEndLogBuilder(QZDiagnosisLogBuilderSelector selector, std::shared_ptr<void> owner);
    std::optional<platform::Bytes> buildLogWithArgArray(const platform::List& arguments) const;
    static std::optional<platform::Bytes> buildLogWithSelector(const QZDiagnosisLogBuilderSelector& selector,
                                                               const std::shared_ptr<void>& owner,
                                                               const platform::List& arguments);

    // Stores the target under its name (replacing one of the same name) and
    // enables it.
    void addBackEndTarget(const std::shared_ptr<QZDiagnosisLogBasicTarget>& target);
    // Stores the flag under the name, whether a target has it or not.
    void setIsEnabled(bool enabled, std::string_view targetName);
    void setIsEnabledForAllBackEndTarget(bool enabled);
    bool isTargetRegistered(std::string_view targetName) const;
    bool isTargetRegisteredAndEnabled(std::string_view targetName) const;
    std::shared_ptr<QZDiagnosisLogBasicTarget> registeredTargetForTargetName(std::string_view targetName) const;

    // Named-target operations ignore the flag.
    void writeLog(const platform::Bytes& record, std::string_view targetName);
    void writeLogToAllEnabledTarget(const platform::Bytes& record);
    std::optional<platform::Bytes> readAllLogFromTarget(std::string_view targetName);
    void clearAllLogOfTarget(std::string_view targetName);
    void clearAllLogOfAllEnabledTarget();

private:
    std::vector<std::shared_ptr<QZDiagnosisLogBasicTarget>> enabledTargets() const;

    const std::string logTypeIdentifier_;
    mutable std::mutex mutex_;
    QZDiagnosisLogBuilderSelector frontEndLogBuilderMethod_;
    std::shared_ptr<void> frontEndLogBuilderTarget_;
    std::map<std::string, std::shared_ptr<QZDiagnosisLogBasicTarget>, std::less<>> backEndTargetDic_;
    std::map<std::string, bool, std::less<>> backEndTargetStatusDic_;
};
