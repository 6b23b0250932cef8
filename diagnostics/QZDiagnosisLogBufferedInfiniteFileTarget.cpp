/*
 * Gathers records in memory and passes them to the inherited file append as one block. Each write
 * is queued, so the buffer and the save time change only on the target's serial queue, which takes
 * the place of a lock. Size or elapsed time sets off a flush, and destruction makes a last one.
 */
#include "diagnostics/QZDiagnosisLogBufferedInfiniteFileTarget.h"

#include "platform/Clock.h"
#include "platform/DispatchQueue.h"

QZDiagnosisLogBufferedInfiniteFileTarget::QZDiagnosisLogBufferedInfiniteFileTarget(std::string targetName,
                                                                                   std::int32_t bufferSize,
                                                                                   double saveInterval)
    : QZDiagnosisLogInfiniteFileTarget(std::move(targetName)),
      bufferSize_(bufferSize),
      saveInterval_(saveInterval),
      lastSaveTime_(platform::now()) {}

QZDiagnosisLogBufferedInfiniteFileTarget::~QZDiagnosisLogBufferedInfiniteFileTarget() {
    // A queued write holds the target, so the last reference can drop on the queue itself, where a
    // sync would wait for itself forever.
    if (queue()->isCurrent()) bufferFlush();
    else queue()->sync([this] { bufferFlush(); });
}

void QZDiagnosisLogBufferedInfiniteFileTarget::asyncWriteData(const platform::Bytes& record) {
    queue()->async([self = self<QZDiagnosisLogBufferedInfiniteFileTarget>(), record] {
        self->buffer_.insert(self->buffer_.end(), record.begin(), record.end());
        const double now = platform::now();
        // With a size of 100, 100 buffered bytes wait and 101 are flushed. The sign is tested
        // first because a negative size would cast to a huge one.
        const bool overSize = self->bufferSize_ >= 0 &&
                              self->buffer_.size() > static_cast<std::size_t>(self->bufferSize_);
        if (overSize || now - self->lastSaveTime_ > kSaveAfterSeconds) {
            self->lastSaveTime_ = now;
            self->bufferFlush();
        }
    });
}

void QZDiagnosisLogBufferedInfiniteFileTarget::bufferFlush() {
    if (buffer_.empty()) return;
    // A failed batch stays in the buffer, so no record is lost.
    if (check(writeData(buffer_))) buffer_.clear();
}
