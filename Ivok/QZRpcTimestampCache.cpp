/*
 * Keeps one stamp per device and extrapolates it by the local clock, with a single lock around
 * reads and writes.
 */
#include "Ivok/QZRpcTimestampCache.h"
#include "platform/Context.h"

#include "platform/Clock.h"

namespace {

std::int64_t wholeSecondsNow() { return static_cast<std::int64_t>(platform::now()); }

}  // namespace

std::shared_ptr<QZRpcTimestampCache> QZRpcTimestampCache::sharedCache() {
    return platform::Context::current()->instance<QZRpcTimestampCache>();
}

std::int64_t QZRpcTimestampCache::getTs(std::int64_t deviceId) const {
    std::lock_guard lock(mutex_);
    auto it = records_.find(deviceId);
    if (it == records_.end()) return -1;
    // A stamp of 1000 learned at second 500 gives 1060 at second 560, and -1 from second 561 on.
    std::int64_t elapsed = wholeSecondsNow() - it->second.validTime;
    if (elapsed > kValidSeconds) return -1;
    return it->second.ts + elapsed;
}

void QZRpcTimestampCache::updateTs(std::int64_t deviceId, std::int64_t ts) {
    std::lock_guard lock(mutex_);
    auto& record = records_[deviceId];
    record.ts = ts;
    record.validTime = wholeSecondsNow();
}
