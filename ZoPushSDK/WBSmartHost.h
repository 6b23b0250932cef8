#pragma once

#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "ZoPushSDK/KNXmppConnectionManager.h"
#include "platform/DispatchQueue.h"
#include "platform/Value.h"

class ZoPushNetWorkBaseUtils;

// A host record.
class WBXmppHostInfo final : public KNXmppHostProtocol {
  public:
    std::string mPublicIp() const override;
    void setMPublicIp(std::string value) override;
    std::string mHost() const override;
    void setMHost(std::string value) override;

  private:
    mutable std::mutex mutex_;
    std::string mPublicIp_;
    std::string mHost_;
  };

// Tells the connector which host the push connection goes to, and at each
// reset refreshes the host list from the resolver (kept in memory and in the
// kit's preferences; not read to choose the host). The configured host
// setting may name several hosts separated by ","; records rotate through
// them and a reset starts again at the first.
class WBSmartHost : public std::enable_shared_from_this<WBSmartHost> {
  public:
    static constexpr const char* kPublicIp = "0.0.0.0";
    static constexpr const char* kResolverVersion = "3.0";

    WBSmartHost();
    virtual ~WBSmartHost() = default;

    virtual std::shared_ptr<WBXmppHostInfo> nextHostInfo();
    std::string nextURL();
    virtual void resetHostInfo();
    std::shared_ptr<platform::DispatchQueue> getTaskQueue();
    // The latest resolver reply (a dictionary), or null.
    platform::Value dicHosts() const;
    // The resolver request (the shared one unless set).
    void setNetwork(std::shared_ptr<ZoPushNetWorkBaseUtils> network);

  private:
    void update();
    std::vector<std::string> hosts() const;

    mutable std::mutex mutex_;
    std::shared_ptr<platform::DispatchQueue> objTaskQueue_;
    platform::Value dicHosts_;
    std::size_t nextIndex_ = 0;
    std::shared_ptr<ZoPushNetWorkBaseUtils> network_;
};
