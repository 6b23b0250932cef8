#pragma once

#include <cstdint>
#include <memory>
#include <optional>
#include <string>

#include "platform/Value.h"

// The usage-statistics manager. The calls are wired in now; recording and
// upload are completed together with the statistics pipeline.
class QZStatReportManager {
public:
    static const std::shared_ptr<QZStatReportManager>& shareInstance();

    void appendEventStatType(const std::optional<std::string>& type, const platform::Value& value,
                             const platform::Value& extra);
    void statGetMyDeviceListTime(std::int64_t milliseconds);
    void statLocalRpcOfDid(const std::string& did, bool isSucceed);
};
