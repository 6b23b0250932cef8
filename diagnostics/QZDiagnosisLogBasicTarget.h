#pragma once

#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>

#include "diagnostics/QZDiagnosisLogProtocols.h"
#include "platform/Error.h"

namespace platform {
class DispatchQueue;
}

// The base of every diagnosis-log target: a name, under which pipers register
// it and which names its file, and a serial queue of its own on which all its
// storage work runs. The base stores nothing.
class QZDiagnosisLogBasicTarget : public QZDiagnosisLogBasicTargetProtocol,
                                  public std::enable_shared_from_this<QZDiagnosisLogBasicTarget> {
public:
    // Setting (information key of the main bundle) for the reverse-DNS prefix
    // of the targets' queue labels, and its default.
    static constexpr const char* kQueuePrefixSetting = "QZDiagnosisLogQueuePrefix";
    static constexpr const char* kDefaultQueuePrefix = "com.ombrik.diagnosislog";

    // Called on the target's queue with each storage failure (the error names
    // the file, never a record's contents).
    using FailureHandler = std::function<void(const platform::Error& error)>;

    explicit QZDiagnosisLogBasicTarget(std::string targetName);
    ~QZDiagnosisLogBasicTarget() override;

    const std::string& targetName() const { return targetName_; }
    // The queue's label: the prefix, a dot, then the target name.
    const std::string& queueIdentifier() const { return queueIdentifier_; }
    const char* cQueueIdentifier() const { return queueIdentifier_.c_str(); }
    const std::shared_ptr<platform::DispatchQueue>& queue() const { return queue_; }

    void asyncWriteData(const platform::Bytes& record) override;
    std::optional<platform::Bytes> syncReadAllData() override;
    void asyncClear() override;

    // A write, open, rename or remove that fails is logged and handed here.
    void setFailureHandler(FailureHandler handler);

protected:
    void reportFailure(const platform::Error& error) const;

private:
    std::string targetName_;
    std::string queueIdentifier_;
    std::shared_ptr<platform::DispatchQueue> queue_;
    mutable std::mutex failureMutex_;
    FailureHandler failureHandler_;
};
