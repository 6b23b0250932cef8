#pragma once

#include <cstdint>
#include <map>
#include <memory>
#include <mutex>

// Remembers, per device id, the last stamp a device reported in a hello reply
// and when, so that a command within a minute of a hello needs no new hello.
// Safe to use from several threads at once.
class QZRpcTimestampCache {
public:
    // How long a learned stamp stays usable, in whole seconds.
    static constexpr std::int64_t kValidSeconds = 60;

    static std::shared_ptr<QZRpcTimestampCache> sharedCache();

    // The stamp to use now: the learned stamp advanced by the whole seconds
    // since it was learned, while that is 60 s or less; else -1.
    std::int64_t getTs(std::int64_t deviceId) const;
    // Remembers the stamp with the current time (whole seconds).
    void updateTs(std::int64_t deviceId, std::int64_t ts);

private:
    struct TSRecord {
        std::int64_t ts = 0;
        std::int64_t validTime = 0;
    };
    mutable std::mutex mutex_;
    std::map<std::int64_t, TSRecord> records_;
};
