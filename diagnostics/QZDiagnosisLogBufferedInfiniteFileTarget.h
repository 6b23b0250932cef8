#pragma once

#include <cstdint>
#include <string>

#include "diagnostics/QZDiagnosisLogInfiniteFileTarget.h"

// A file target that collects records in memory and writes them in batches:
// once the buffer holds more than `bufferSize` bytes (never, when negative),
// or when a record arrives more than 15 s after the last batch written for
// time. Time is looked at only when a record arrives. Reads give what has
// reached the file; a clear removes the file but keeps the buffer. The
// buffer is written out when the target goes.
class QZDiagnosisLogBufferedInfiniteFileTarget : public QZDiagnosisLogInfiniteFileTarget {
public:
    static constexpr double kSaveAfterSeconds = 15;

    QZDiagnosisLogBufferedInfiniteFileTarget(std::string targetName, std::int32_t bufferSize, double saveInterval);
    ~QZDiagnosisLogBufferedInfiniteFileTarget() override;

    std::int32_t bufferSize() const { return bufferSize_; }
    // Kept with the target; the time rule uses kSaveAfterSeconds.
    double saveInterval() const { return saveInterval_; }

    void asyncWriteData(const platform::Bytes& record) override;
    // On the queue: writes the buffer to the file and empties it. A buffer
    // that could not be written is kept for the next batch.
    void bufferFlush();

private:
    const std::int32_t bufferSize_;
    const double saveInterval_;
    // Touched only on the queue.
    platform::Bytes buffer_;
    double lastSaveTime_;
};
