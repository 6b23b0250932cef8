#pragma once

#include "ZoPushSDK/ZoPushXmppConnecting.h"

// Makes the real push connector and push channel for the controller.
class WBXmppFactory final : public ZoPushXmppFactory {
  public:
    std::shared_ptr<ZoPushXmppConnecting> makeConnector(const ZoPushXmppAddress& address) override;
    std::shared_ptr<ZoPushXmppChanneling> makeChannel() override;
};
