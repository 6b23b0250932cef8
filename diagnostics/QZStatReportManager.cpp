#include "diagnostics/QZStatReportManager.h"

const std::shared_ptr<QZStatReportManager>& QZStatReportManager::shareInstance() {
    static const std::shared_ptr<QZStatReportManager> instance = std::make_shared<QZStatReportManager>();
    return instance;
}

// Recording is not done yet: these calls are accepted and nothing is kept.
void QZStatReportManager::appendEventStatType(const std::optional<std::string>&, const platform::Value&,
                                              const platform::Value&) {}

void QZStatReportManager::statGetMyDeviceListTime(std::int64_t) {}

void QZStatReportManager::statLocalRpcOfDid(const std::string&, bool) {}
