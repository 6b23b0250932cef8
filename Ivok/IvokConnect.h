#pragma once

#include <atomic>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include "platform/Value.h"

class IvokRpc;
namespace platform {
class Timer;
}

// Where smart-config datagrams go: one socket bound to the smart-config port
// that joins a group, sends one datagram to it and leaves it again. The
// default is a UDP socket; errors are not reported (the run goes on).
class IvokSmartConfigChannel {
public:
    virtual ~IvokSmartConfigChannel() = default;
    virtual bool open(std::uint16_t port) = 0;
    virtual void sendToGroup(const std::string& group, std::uint16_t port, const platform::Bytes& payload) = 0;
    virtual void close() = 0;

    // A new channel over a UDP socket of its own.
    static std::shared_ptr<IvokSmartConfigChannel> makeUdp();
};

// Hands a new device the home network's settings, by smart config (the
// settings written into multicast group addresses) or in access-point mode
// (JSON-RPC to the device on its own access point).
class IvokConnect : public std::enable_shared_from_this<IvokConnect> {
public:
    using CompleteBlock = std::function<void(std::int64_t code)>;
    using UAPCompleteBlock =
        std::function<void(std::int64_t code, std::optional<std::string> did, std::optional<std::string> token)>;
    // Makes the channel of one smart-config run.
    using ChannelMaker = std::function<std::shared_ptr<IvokSmartConfigChannel>()>;

    static constexpr std::int64_t kCodeSuccess = 0;
    static constexpr std::int64_t kCodeMessageTooLong = -1;
    static constexpr std::int64_t kCodeNotYetOnline = -3;
    static constexpr std::int64_t kCodeStopped = -4;
    // The device stopped answering on its access point (it has most likely
    // joined the home network); it is not reported online: the cloud decides.
    static constexpr std::int64_t kCodeDeviceGone = -5;
    // No smart-config key base is set (or it is not 16 bytes): nothing can be
    // enciphered, nothing is sent.
    static constexpr std::int64_t kCodeNoKeyBase = -6;

    static constexpr std::size_t kMaxEncryptedLength = 255;
    static constexpr const char* kDatagram = "ivok";

    // Pacing and limits; the defaults are the protocol's.
    struct Settings {
        std::uint16_t port = 5007;
        int passes = 30;
        double byteGapSeconds = 0.004;
        double passGapSeconds = 0.05;
        // Pause before asking a device again in access-point mode, and the
        // most attempts before the connect gives up with kCodeStopped.
        double retryPauseSeconds = 0.5;
        int maxConnectAttempts = 60;
        // Failed state exchanges in a row after which the device counts as
        // gone from its access point.
        int stateFailuresUntilGone = 3;
    };

    // Without a channel each smart-config run gets a UDP channel of its own;
    // a channel given is used by every run, one run after the other.
    explicit IvokConnect(std::shared_ptr<IvokRpc> rpc = nullptr,
                         std::shared_ptr<IvokSmartConfigChannel> channel = nullptr);
    IvokConnect(std::shared_ptr<IvokRpc> rpc, ChannelMaker channelMaker);
    ~IvokConnect();

    void setSettings(const Settings& settings);
    Settings settings() const;

    // ---- smart config
    // Completion: -1 at once (on the calling thread) when the enciphered
    // message is over 255 bytes, -6 at once when no key base is set; else 0
    // on the main queue once the run has ended (its passes sent, or cut
    // short by a stop).
    //
    // Runs never overlap: a start while a run is going stops that run, and
    // the new run begins sending only once it has ended. Each run has its own
    // stop request and its own channel, and each ends exactly once.
    void startConnectWithSSID(const std::string& ssid, const std::string& password, std::int64_t userId,
                              const std::string& countryDomain, CompleteBlock complete);
    // Stops the run going (after its pass in progress) and any run waiting
    // to begin (which then ends without sending).
    void stopConnect();

    static platform::Bytes smartConfigMessage(const std::string& ssid, const std::string& password,
                                              std::int64_t userId, const std::string& countryDomain);
    // The group addresses of one pass over an enciphered message, in order.
    static std::vector<std::string> passGroups(const platform::Bytes& encrypted);
    static bool hasLongUidHighBits(std::int64_t userId);

    // ---- access-point mode
    void startUAPConnectWithDeviceIp(const std::string& deviceIp, const std::string& ssid,
                                     const std::string& password, const std::string& userId,
                                     const std::string& countryDomain, UAPCompleteBlock complete);
    void stopUAPConnect();
    // Resumes with a device that already took the settings (its address, id
    // and token), so that its state can be checked; the leave message counts
    // as not sent.
    void setUAPDevice(const std::string& deviceIp, std::int64_t did, std::string token);
    // One state check: 0 online (or the leave message already sent), -3 not
    // yet, -5 after several failed exchanges in a row.
    void checkUAPDeviceState(CompleteBlock block);
    // Whether the device's answer to that question (its message's JSON) says
    // it is online: "result" → "state" "ONLINE", in any case.
    static bool isOnlineStateReply(const platform::Bytes& message);
    platform::Value configRouterRequestPayload();
    platform::Value getUAPConnectResultRequestPayload();
    void notifyDeviceExitUAPMode();

    std::optional<std::string> token() const;
    std::int64_t did() const;
    bool isDeviceExitUAPModeSent() const;

    // The process-wide request id of the next access-point-mode body.
    static std::int64_t nextRequestId();
    // Kept for callers of the transport's interface; the workflow finds the
    // device's address itself. Always YES.
    bool getDeviceIpInUAPMode() const { return true; }

private:
    struct SmartConfigRun;
    void beginRun(const std::shared_ptr<SmartConfigRun>& run);
    void runSmartConfig(const std::shared_ptr<SmartConfigRun>& run);
    void sendConfigMessage(IvokSmartConfigChannel& channel, const SmartConfigRun& run);
    void doUAPConnect(UAPCompleteBlock complete);
    void retryUAPConnect(UAPCompleteBlock complete);
    platform::Value payload(const char* method, platform::Value params);

    mutable std::mutex mutex_;
    Settings settings_;
    std::shared_ptr<IvokRpc> ivokRpc_;
    ChannelMaker channelMaker_;
    // The run sending now, and the one that begins once it has ended.
    std::shared_ptr<SmartConfigRun> activeRun_;
    std::shared_ptr<SmartConfigRun> nextRun_;

    std::string ssid_, pwd_, userId_, countryDomain_, deviceIpInUAPMode_;
    std::optional<std::string> token_;
    std::int64_t did_ = 0;
    std::int64_t checkStateIndex_ = 0;
    int connectAttempts_ = 0;
    std::uint64_t uapRun_ = 0;
    std::atomic<bool> isUAPStop_{false};
    std::atomic<bool> isDeviceExitUAPModeSent_{false};
    std::shared_ptr<platform::Timer> retryTimer_;
};
