/*
 * Declares the server-side send API in three layers: static entry points, a controller that does
 * the work, and a receiver interface for the results. Results come back through the delegate
 * rather than as return values, since the send and stats calls return void. The controller holds
 * its delegate weakly, so the application must keep the receiver alive until the result has
 * arrived.
 */
#pragma once

#include <cstdint>
#include <memory>
#include <mutex>
#include <optional>
#include <string>

#include "ZoPushSDK/ZoPushMessage.h"
#include "platform/Value.h"

// Forward declarations are enough here because shared_ptr can hold an incomplete type; code that
// creates or calls these objects needs their full headers.
class ZoPushNetworkServerUtils;
namespace platform {
class DispatchQueue;
}

// The receiver of the server-side send API's results; both optional, both
// called on the main thread (argument errors on the caller's thread).
class ZoPushServerSDKDelegate {
  public:
    virtual ~ZoPushServerSDKDelegate() = default;
    // Both callbacks have empty bodies, so a receiver may implement just one. Mark an
    // implementation `override`: with a slightly different signature it would compile, yet the
    // empty body would still run.
    virtual void zoPushServerSendWithResult(std::int32_t code, const platform::Value& data) {}
    virtual void zoPushServerStatsWithResult(std::int32_t code, const platform::Value& data) {}
};

// Checks the arguments of a send, builds its form, runs it on a concurrent
// work queue and reports the result.
class ZoPushServerSDKController : public std::enable_shared_from_this<ZoPushServerSDKController> {
  public:
    static constexpr std::int32_t kResultBadArgument = -5;

    // Returns a reference to the shared pointer; copy it to hold a share of the controller.
    static const std::shared_ptr<ZoPushServerSDKController>& sharedZoPushServerSDKSingleton();
    // A controller on `network` (the shared endpoint table when null).
    explicit ZoPushServerSDKController(std::shared_ptr<ZoPushNetworkServerUtils> network = nullptr);

    void setDelegate(std::weak_ptr<ZoPushServerSDKDelegate> delegate);
    std::shared_ptr<platform::DispatchQueue> getTaskQueue();
    void syncSDKFlag();
    // An absent id (nullopt) and an empty one are distinct inputs. The message is shared with work
    // on another queue, so it must not be changed after the call.
    void sendWithRegid(const std::optional<std::string>& regId, std::shared_ptr<const ZoPushMessage> message);
    void sendWithRegidList(const platform::Value& regIds, std::shared_ptr<const ZoPushMessage> message);
    void sendWithAlias(const std::optional<std::string>& alias, std::shared_ptr<const ZoPushMessage> message);
    void sendWithAliasList(const platform::Value& aliases, std::shared_ptr<const ZoPushMessage> message);
    void sendWithTopic(const std::optional<std::string>& topic, std::shared_ptr<const ZoPushMessage> message);
    void getSendStatsWithStart(const std::optional<std::string>& start, const std::optional<std::string>& end);
    void zoPushServerRequestResult(std::int32_t code, const std::optional<std::string>& selector,
                                   const platform::Value& data);
    // Changes `form` in place. The message comes by reference, so a null message pointer must be
    // ruled out before the call.
    static void appendPlatform(platform::Value& form, const ZoPushMessage& message);

  private:
    // The returned shared_ptr keeps the receiver alive during a callback; test it for null, since
    // the receiver may be gone.
    std::shared_ptr<ZoPushServerSDKDelegate> delegate() const;
    void sendList(bool byAlias, const platform::Value& items, std::shared_ptr<const ZoPushMessage> message);

    std::shared_ptr<ZoPushNetworkServerUtils> network_;
    // Mutable so that const members such as delegate() can lock it.
    mutable std::mutex mutex_;
    std::weak_ptr<ZoPushServerSDKDelegate> iDelegate_;
    std::shared_ptr<platform::DispatchQueue> objTaskQueue_;
};

// The class-method entry points of the server-side send API.
class ZoPushServerSDK {
  public:
    static void registerZoPushServer(const std::shared_ptr<ZoPushServerSDKDelegate>& delegate);
    static void sendWithRegid(const std::optional<std::string>& regId, std::shared_ptr<const ZoPushMessage> message);
    static void sendWithRegids(const platform::Value& regIds, std::shared_ptr<const ZoPushMessage> message);
    static void sendWithAlias(const std::optional<std::string>& alias, std::shared_ptr<const ZoPushMessage> message);
    static void sendWithAliases(const platform::Value& aliases, std::shared_ptr<const ZoPushMessage> message);
    static void sendWithTopic(const std::optional<std::string>& topic, std::shared_ptr<const ZoPushMessage> message);
    static void getSendStatsWithStart(const std::optional<std::string>& start, const std::optional<std::string>& end);
};
