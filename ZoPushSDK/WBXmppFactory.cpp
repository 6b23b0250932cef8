/*
 * Builds a connector from the address's user, domain and resource, and a new channel on each
 * makeChannel call, handing both out as interfaces.
 */
#include "ZoPushSDK/WBXmppFactory.h"

#include "ZoPushSDK/WBXmppConnector.h"
#include "ZoPushSDK/ZoPushXmppChannel.h"

std::shared_ptr<ZoPushXmppConnecting> WBXmppFactory::makeConnector(const ZoPushXmppAddress& address) {
    return WBXmppConnector::initWithJID(XMPPJID(address.user, address.domain, address.resource));
}

std::shared_ptr<ZoPushXmppChanneling> WBXmppFactory::makeChannel() { return std::make_shared<ZoPushXmppChannel>(); }
