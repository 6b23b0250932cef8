// Helpers of the device tests against the loopback cloud: a device of the
// simulator's scenario, and the codes a manager posts for its UI.
#pragma once

#include <cstdint>
#include <memory>
#include <string>
#include <utility>
#include <vector>

#include "cloud-sim/Scenario.h"
#include "cloud/QZManagerBase.h"
#include "platform/NotificationCenter.h"

namespace device_test {

inline cloudsim::DeviceSpec deviceSpec(std::string did, std::string owner) {
    cloudsim::DeviceSpec d;
    d.did = std::move(did);
    d.model = "a.plug.v1";
    d.name = d.did + " name";
    d.owner = std::move(owner);
    d.pid = 7;
    return d;
}

// Codes posted under a manager's UI-update name.
struct CodeLog {
    std::vector<std::int64_t> codes;
    std::shared_ptr<platform::ObservationToken> token;
    explicit CodeLog(const std::string& name) {
        token = platform::NotificationCenter::defaultCenter().addObserver(
            nullptr, name, nullptr, nullptr, [this](const platform::Notification& n) {
                codes.push_back(n.userInfo.getInt(QZManagerBase::kResponseCodeKey).value_or(-999));
            });
    }
    ~CodeLog() { platform::NotificationCenter::defaultCenter().removeObserver(token); }
};

}  // namespace device_test
