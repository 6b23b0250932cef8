#pragma once

#include <cstdint>
#include <memory>
#include <optional>
#include <string>

#include "ZoPushSDK/ZoPushSDKDelegate.h"
#include "platform/Value.h"

// The push kit's class API. Each method hands the work to the shared
// controller, naming itself: its selector name is the log name that comes
// back with the result. Called on the main thread.
class ZoPushSDK {
  public:
    static constexpr const char* kRegisterZoPush = "registerZoPush:";
    static constexpr const char* kRegisterZoPushType = "registerZoPush:type:";
    static constexpr const char* kRegisterZoPushTypeConnect = "registerZoPush:type:connect:";
    static constexpr const char* kUnregisterZoPush = "unregisterZoPush";
    static constexpr const char* kBindDeviceToken = "bindDeviceToken:";
    static constexpr const char* kSetAlias = "setAlias:";
    static constexpr const char* kUnsetAlias = "unsetAlias:";
    static constexpr const char* kSetAccount = "setAccount:";
    static constexpr const char* kUnsetAccount = "unsetAccount:";
    static constexpr const char* kSubscribe = "subscribe:";
    static constexpr const char* kUnsubscribe = "unsubscribe:";
    static constexpr const char* kOpenAppNotify = "openAppNotify:";
    static constexpr const char* kGetAllAliasAsync = "getAllAliasAsync";
    static constexpr const char* kGetAllTopicAsync = "getAllTopicAsync";
    static constexpr const char* kGetAllAccountAsync = "getAllAccountAsync";

    // The delegate is held weakly; the caller keeps it alive.
    static void registerZoPush(const std::shared_ptr<ZoPushSDKDelegate>& delegate);
    static void registerZoPush(const std::shared_ptr<ZoPushSDKDelegate>& delegate, std::uint64_t types);
    static void registerZoPush(const std::shared_ptr<ZoPushSDKDelegate>& delegate, std::uint64_t types,
                               bool connect);
    static void unregisterZoPush();
    // An absent token ends the call with no effect and no result.
    static void bindDeviceToken(const std::optional<platform::Bytes>& token);
    static void handleReceiveRemoteNotification(const platform::Value& notification);
    static void setAlias(const std::optional<std::string>& alias);
    static void unsetAlias(const std::optional<std::string>& alias);
    static void setAccount(const std::optional<std::string>& account);
    static void unsetAccount(const std::optional<std::string>& account);
    // Topics as one text, split at every ",".
    static void subscribe(const std::optional<std::string>& topics);
    static void unsubscribe(const std::optional<std::string>& topics);
    static void openAppNotify(const std::optional<std::string>& messageId);
    // The cached lists as stored, whatever their age.
    static std::optional<platform::List> getAllAlias();
    static std::optional<platform::List> getAllTopic();
    static void getAllAliasAsync();
    static void getAllTopicAsync();
    static void getAllAccountAsync();
    static std::string getSDKVersion();

    // The device token's text: its bytes as lower-case hexadecimal.
    static std::string deviceTokenText(const platform::Bytes& token);
    // The topics text split at every "," (nothing trimmed); null for none.
    static platform::Value splitTopics(const std::optional<std::string>& topics);
};
