#pragma once

#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "diagnostics/QZDiagnosisLogProtocols.h"

class QZDiagnosisLogBasicTarget;
class QZDiagnosisLogPiper;

// The diagnosis-log pipeline offered to the host application: one piper per
// log type, kept in the order added, to which writes, reads and clears of the
// type are routed. Set up the types and targets, then write; every operation
// is safe from any thread.
class QZDiagnosisLogDispatcher : public std::enable_shared_from_this<QZDiagnosisLogDispatcher> {
public:
    // Targets of a new log type, in order; the list ends at the first null
    // entry, and objects that are not QZDiagnosisLogBasicTarget are skipped.
    using TargetList = std::vector<std::shared_ptr<QZDiagnosisLogBasicTargetProtocol>>;

    static constexpr std::size_t kInitialPiperCapacity = 10;

    QZDiagnosisLogDispatcher();

    // The current context's dispatcher, made on first use.
    static std::shared_ptr<QZDiagnosisLogDispatcher> sharedDispatcher();

    // Adds a piper for the type. A second piper of a type already known is
    // added too but never used: lookups take the first.
    void addLogType(std::string logType, const std::shared_ptr<QZDiagnosisLogBuilderProtocol>& builder,
                    const TargetList& targets);
    void addLogType(std::string logType, QZDiagnosisLogBuilderSelector builderSelector,
                    std::shared_ptr<void> builderSELOwner, const TargetList& targets);
    void addTarget(const std::shared_ptr<QZDiagnosisLogBasicTarget>& target, std::string_view logType);

    // Builds one record with the type's builder (or `tempBuilder`) and hands
    // it to every enabled target of the type. Arguments that don't fit the
    // builder write nothing.
    void writeLogForType(std::string_view logType, const platform::List& argArray);
    void writeLogForType(std::string_view logType, const platform::List& argArray,
                         const std::shared_ptr<QZDiagnosisLogBuilderProtocol>& tempBuilder);
    std::optional<platform::Bytes> readLogForType(std::string_view logType, std::string_view targetName);
    // Clears the enabled targets of the type.
    void clearLogForType(std::string_view logType);
    void clearLogForType(std::string_view logType, std::string_view targetName);
    void setIsEnabled(bool enabled, std::string_view targetName, std::string_view logType);

    void addPiper(const std::shared_ptr<QZDiagnosisLogPiper>& piper);
    std::shared_ptr<QZDiagnosisLogPiper> piperForLogType(std::string_view logType) const;

private:
    void write(const std::shared_ptr<QZDiagnosisLogPiper>& piper, std::optional<platform::Bytes> record);

    mutable std::mutex mutex_;
    std::vector<std::shared_ptr<QZDiagnosisLogPiper>> piperArray_;
};
