#pragma once

#include <string>

// The push kit's settings of its own, read from the information keys of the
// bundle that holds its code, each with its default when the key is missing
// or empty. The application's push credentials (ZoSDK* keys) are read by
// ZoPushSDKCoreParam.
class ZoPushSettings {
  public:
    // Host names (with an optional ":port") of the push service's production
    // and sandbox HTTP APIs; both are reached over HTTPS.
    static constexpr const char* kApiHostOnlineKey = "ZoPushApiHostOnline";
    static constexpr const char* kDefaultApiHostOnline = "api.zopush.ombrik.com";
    static constexpr const char* kApiHostSandboxKey = "ZoPushApiHostSandbox";
    static constexpr const char* kDefaultApiHostSandbox = "sandbox.api.zopush.ombrik.com";
    // The push service's XMPP domain.
    static constexpr const char* kXmppDomainKey = "ZoPushXMPPDomain";
    static constexpr const char* kDefaultXmppDomain = "zopush.ombrik.com";
    // The name of the kit's device-identifier stores.
    static constexpr const char* kUdidStoreNameKey = "ZoPushUDIDStoreName";
    static constexpr const char* kDefaultUdidStoreName = "com.ombrik.zopush.udid";
    // The label of the controller's task queue.
    static constexpr const char* kTaskQueueKey = "ZoPushTaskQueue";
    static constexpr const char* kDefaultTaskQueue = "com.ombrik.zopush.task";
    // The payload cipher's built-in values, each 16 bytes written as text.
    // The key is secret and has no default; the two IVs are not.
    static constexpr const char* kAesKeyKey = "ZoPushAESKey";
    static constexpr const char* kAesDefaultIvKey = "ZoPushAESDefaultIV";
    static constexpr const char* kDefaultAesDefaultIv = "0102030405060708";
    static constexpr const char* kAesFixedIvKey = "ZoPushAESFixedIV";
    static constexpr const char* kDefaultAesFixedIv = "0102030405060708";

    // The push connection's server (one host; the port is the protocol's).
    static constexpr const char* kXmppHostKey = "ZoPushXMPPHost";
    static constexpr const char* kDefaultXmppHost = "push.zopush.ombrik.com";
    // The host resolver's host (with an optional ":port"), reached over HTTPS.
    static constexpr const char* kHostResolverKey = "ZoPushHostResolver";
    static constexpr const char* kDefaultHostResolver = "resolver.zopush.ombrik.com";
    // Labels of the connection queue and of the host provider's queue.
    static constexpr const char* kConnectionQueueKey = "ZoPushConnectionQueue";
    static constexpr const char* kDefaultConnectionQueue = "com.ombrik.zopush.connection";
    static constexpr const char* kHostQueueKey = "ZoPushHostQueue";
    static constexpr const char* kDefaultHostQueue = "com.ombrik.zopush.host";
    // The one ASCII character between the user security and the stanza id in
    // a push frame's key, as the push service fixes it.
    static constexpr const char* kFrameKeySeparatorKey = "ZoPushFrameKeySeparator";
    static constexpr const char* kDefaultFrameKeySeparator = ":";

    static std::string apiHostOnline();
    static std::string apiHostSandbox();
    static std::string xmppDomain();
    static std::string udidStoreName();
    static std::string taskQueueLabel();
    static std::string xmppHost();
    static std::string hostResolver();
    static std::string connectionQueueLabel();
    static std::string hostQueueLabel();
    // Exactly one character: a setting of another length gives the default.
    static char frameKeySeparator();
    static std::string aesKey();
    static std::string aesDefaultIv();
    static std::string aesFixedIv();

    // The information key's value when it is a non-empty text, else `fallback`.
    static std::string infoString(const char* key, const char* fallback);
};
