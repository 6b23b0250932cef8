#pragma once

#include <atomic>
#include <cstdint>
#include <memory>
#include <mutex>
#include <optional>
#include <string>

#include "ZoPushSDK/KNXmppConnectionManager.h"
#include "ZoPushSDK/WBFireHouseDog.h"
#include "ZoPushSDK/WBSmartHost.h"
#include "ZoPushSDK/WBXmppConnectorProtocol.h"
#include "ZoPushSDK/xmpp/KNMulticastDelegate.h"

namespace platform {
class ObservationToken;
}

// Keeps the push connection alive: drives the connection manager, answers
// its question for the host, retries a lost stream once at once on the next
// host and then through its watchdog, follows the network and the
// application's moves between foreground and background, and applies the
// server's error policy. Every procedure runs on the manager's connection
// queue (inline when already there).
class WBXmppConnector final : public WBXmppConnectorProtocol,
                              public KNXmppHostConnectProtocol,
                              public KNXmppConnectionDelegate,
                              public WBFireHouseDogDelegate,
                              public std::enable_shared_from_this<WBXmppConnector> {
  public:
    enum State : std::int32_t {
        kCreated = 1,
        kReleased = 2,
        kStoppedByServer = 3,
        kLoginValidated = 4,
        kOffline = 10,
        kDisconnecting = 11,
        kConnecting = 13,
        kOpening = 15,
        kOpen = 16,
        kBinding = 19,
        kOnline = 20,
    };
    // A connection counts as a success, which resets the watchdog's backoff,
    // only once it has stayed online this long.
    static constexpr double kStableOnlineSeconds = 30;
    static constexpr std::int64_t kMultiLoginCode = 500401;
    static constexpr std::int64_t kBlockedCode = 500402;

    // A connector for the JID; a test may hand in its own manager and host
    // provider.
    static std::shared_ptr<WBXmppConnector> initWithJID(const XMPPJID& jid,
                                                        std::shared_ptr<KNXmppConnectionManager> manager = nullptr,
                                                        std::shared_ptr<WBSmartHost> smartHost = nullptr);
    ~WBXmppConnector() override;

    std::int32_t state() const { return state_.load(); }
    std::int64_t reconnectCount() const { return mReconnectCount_.load(); }
    bool isInBackground() const { return isInBackground_.load(); }
    const std::shared_ptr<KNXmppConnectionManager>& connectionManager() const { return mConnectionManager_; }
    const std::shared_ptr<WBFireHouseDog>& fireHouseDog() const { return mFireHouseDog_; }
    std::optional<std::string> connectionChallenge() const { return mConnectionManager_->connectionChallenge(); }

    // ZoPushXmppConnecting / WBXmppConnectorProtocol
    void addXmppChannel(std::shared_ptr<ZoPushXmppChanneling> channel) override;
    void addChannel(const std::shared_ptr<KNXmppChannelProtocol>& channel) override;
    void removeXmppChannel(const std::shared_ptr<KNXmppChannelProtocol>& channel) override;
    void addConnectionDelegate(const std::shared_ptr<WBXmppConnectionDelegate>& delegate,
                               std::shared_ptr<platform::DispatchQueue> queue) override;
    void removeConnectionDelegate(const WBXmppConnectionDelegate* delegate) override;
    void sendMessage(const XMLElement::Ptr& element, const std::shared_ptr<KNXmppChannelProtocol>& channel) override;
    void sendFramedMessage(std::function<XMLElement::Ptr()> frame,
                           const std::shared_ptr<KNXmppChannelProtocol>& channel) override;
    void authenticateBind(const XMLElement::Ptr& bind, const std::optional<std::string>& challenge) override;
    void onReceivedKick(const XMLElement::Ptr& kick, const std::optional<platform::Error>& error) override;
    std::optional<std::string> getHostIp() const override;
    bool isServerConnected() const override { return mConnectionManager_->isConnected(); }
    bool isServerDisconnected() const override { return mConnectionManager_->isDisconnected(); }
    void connectServer() override;
    void disconnectServer() override;
    void reconnectServer() override;
    void checkConnectionWhileResignActive() override;
    void checkConnectionWhileBecomeActive() override;
    // Disconnects and waits until the connection queue has done it; for the
    // owner about to drop this connector for another one.
    void disconnectServerAndWait() override;

    // KNXmppHostConnectProtocol (on the connection queue)
    std::shared_ptr<KNXmppHostProtocol> getXmppHostInfo() override;

    // KNXmppConnectionDelegate (on the connection queue)
    void xmppWillConnect(KNXmppConnectionManager& sender) override;
    void xmppDidConnect(KNXmppConnectionManager& sender) override;
    void xmppStreamDidAuthenticate(KNXmppConnectionManager& sender) override;
    void xmppDidDisconnect(KNXmppConnectionManager& sender, const std::optional<platform::Error>& error) override;
    void xmppConnectionError(KNXmppConnectionManager& sender) override;
    void xmppDidNotReceivePong(KNXmppConnectionManager& sender) override;
    void xmppStreamDidReceiveError(KNXmppConnectionManager& sender, const XMLElement::Ptr& error) override;
    // The connector keeps no byte counts.
    bool wantsByteCounts() const override { return false; }

    // WBFireHouseDogDelegate
    void doFireHouseDogJob() override;

    // The network state changed (posted by the reachability monitor).
    void reachabilityChanged();

  private:
    WBXmppConnector(std::shared_ptr<KNXmppConnectionManager> manager, std::shared_ptr<WBSmartHost> smartHost);
    void setUp();
    void onQueue(std::function<void()> work);
    void report(const std::function<void(WBXmppConnectionDelegate&, WBXmppConnector&)>& call);
    static std::int32_t networkStatus();

    void setState(std::int32_t state) { state_.store(state); }
    bool validateLoginState();
    void doConnectServer();
    void doReConnectServer();
    void doDisconnectServer();
    void doReconnect();
    void doRealOffline();
    void reportOffline();
    void reportOnline();
    void lostStream();
    void errorHandling(const std::optional<platform::Error>& error);
    void networkChanged(std::int32_t status, std::int32_t old);
    void resetReconnectMechanism() { mReconnectCount_ = 1; }
    void clearReconnectMechanism() { mReconnectCount_ = 0; }
    bool needReconnectServer();
    // The stream went online: the backoff reached so far is put aside and the
    // watchdog's starts over.
    void beginOnlinePeriod();
    // The online period (if any) is over; answers whether it ended within the
    // stability window, in which case the backoff put aside is back in force.
    bool endOnlinePeriod();
    void activateFireHouseDog() { mFireHouseDog_->activateFireHouseDog(); }
    void deactivateFireHouseDog() { mFireHouseDog_->deactivateFireHouseDog(); }
    // The smart host's next entry, starting its list over once it runs out.
    std::shared_ptr<KNXmppHostProtocol> nextHostWrapping();
    void takeNextHost();
    // Starts the smart host's list over and takes its first entry.
    void restartHostList();

    const std::shared_ptr<KNXmppConnectionManager> mConnectionManager_;
    const std::shared_ptr<WBSmartHost> mSmartHost_;
    const std::shared_ptr<WBFireHouseDog> mFireHouseDog_;
    KNMulticastDelegate<WBXmppConnectionDelegate> mConnectionMultiDelegate_;
    std::atomic<std::int64_t> mReconnectCount_{1};
    std::atomic<bool> isInBackground_{false};
    std::atomic<std::int32_t> networkStatus_{0};
    std::atomic<std::int32_t> state_{kCreated};
    mutable std::mutex mutex_;
    std::shared_ptr<KNXmppHostProtocol> mHostInfo_;
    // Connection queue only: when the current online period began, and the
    // watchdog's backoff level at that moment.
    std::optional<double> onlineSince_;
    std::uint32_t savedBackoffLevel_ = 0;
    std::shared_ptr<platform::ObservationToken> reachabilityToken_;
};
