#pragma once

#include <memory>
#include <string>

class ZoPushSDKDelegate;
class ZoPushXmppChanneling;

// The push address on the connection: user, domain and resource.
struct ZoPushXmppAddress {
    std::string user;
    std::string domain;
    std::string resource;
    std::string full() const { return user + "@" + domain + "/" + resource; }
    friend bool operator==(const ZoPushXmppAddress&, const ZoPushXmppAddress&) = default;
};

// The push connector as the controller drives it: it keeps one persistent
// connection to the push host and carries the attached channels.
class ZoPushXmppConnecting {
  public:
    virtual ~ZoPushXmppConnecting() = default;
    virtual void addXmppChannel(std::shared_ptr<ZoPushXmppChanneling> channel) = 0;
    // Starts connecting, asynchronously.
    virtual void connectServer() = 0;
    // Closes the connection and reports the connector offline.
    virtual void disconnectServer() = 0;
    // Closes the connection for good and returns once it is closed; the owner
    // calls it before dropping the connector for another one.
    virtual void disconnectServerAndWait() { disconnectServer(); }
    virtual void checkConnectionWhileBecomeActive() = 0;
    virtual void checkConnectionWhileResignActive() = 0;
};

// The push channel as the controller sets it up; it holds both references
// without owning them.
class ZoPushXmppChanneling {
  public:
    virtual ~ZoPushXmppChanneling() = default;
    virtual void setObjXmppConnector(std::weak_ptr<ZoPushXmppConnecting> connector) = 0;
    virtual void setObjConnectDelegate(std::weak_ptr<ZoPushSDKDelegate> delegate) = 0;
};

// Makes the connector for an address and a channel; the controller asks it
// at every connection start.
class ZoPushXmppFactory {
  public:
    virtual ~ZoPushXmppFactory() = default;
    virtual std::shared_ptr<ZoPushXmppConnecting> makeConnector(const ZoPushXmppAddress& address) = 0;
    virtual std::shared_ptr<ZoPushXmppChanneling> makeChannel() = 0;
};
