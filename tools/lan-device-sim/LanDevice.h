#pragma once

#include <condition_variable>
#include <cstdint>
#include <deque>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include <nlohmann/json.hpp>

#include "lan-device-sim/DeviceCodec.h"

namespace lansim {

using Json = nlohmann::json;

// What the device is.
struct DeviceConfig {
    // IPv4 or IPv6 ("::1", or link-local with its scope: "fe80::1%lo").
    std::string address = "127.0.0.1";
    std::uint16_t port = kDevicePort;
    std::uint64_t did = 1000;
    // 32 hexadecimal digits.
    std::string token = "00112233445566778899aabbccddeeff";
    std::string model = "ombrik.plug.v1";
    // The property table that "get_prop" reads and "set_*" methods write.
    Json properties = Json{{"power", "off"}};
    // Stamp of the first hello reply; it advances by one per second of real
    // time unless fixed.
    std::uint32_t stampBase = 1000;
    std::optional<std::uint32_t> fixedStamp;
};

// How the device misbehaves; changeable while it runs.
struct Faults {
    bool hideToken = false;         // hello replies carry 16 bytes of 0xFF
    bool silent = false;            // answers nothing
    int ignoreFirst = 0;            // stays silent for the first N datagrams
    int lateMillis = 0;             // answers this much later (real time)
    int duplicateMillis = -1;       // sends each answer again this much after it (0 or more)
    std::string replyFrom;          // answers from this address instead
    bool garbage = false;           // answers with bytes that are no packet
    bool badChecksum = false;       // spoils the checksum of command replies
    std::string wrongToken;         // reveals and seals with this token instead
    bool replayFirstReply = false;  // answers every command with its first command reply, as captured
    // Canned replies per method, used in order (the last one repeats); the
    // request's "id" is put in.
    std::map<std::string, std::deque<Json>> replies;
};

// One datagram the device received.
struct Received {
    Bytes data;
    std::string fromHost;
    std::uint16_t fromPort = 0;
    bool hello = false;
    std::uint64_t did = 0;
    std::uint32_t stamp = 0;
    // A command that opened with the device's token: its JSON.
    std::optional<Json> command;
};

// A device on the local network, on its own thread and socket: answers
// hellos with its did, stamp and (unless hidden) token, opens commands with
// its token, runs "get_prop", "set_<name>", "toggle" and the "ivOK.*"
// provisioning methods on its property table and answers sealed with its
// token. Datagrams that do not open are recorded and not answered.
class LanDevice {
public:
    explicit LanDevice(DeviceConfig config);
    ~LanDevice();
    LanDevice(const LanDevice&) = delete;
    LanDevice& operator=(const LanDevice&) = delete;

    // Binds the address and port and starts answering; false with a reason
    // when the socket can't be had. While another device holds the address
    // and port, tries again for up to `waitSeconds` (real time): for an
    // address that can't be told apart per test, such as "::1".
    bool start(std::string* error = nullptr, double waitSeconds = 0);
    void stop();

    const DeviceConfig& config() const { return config_; }
    void setFaults(Faults faults);
    Faults faults() const;

    std::vector<Received> received() const;
    // Waits (real time) until at least `count` datagrams came.
    bool waitForDatagrams(std::size_t count, double timeoutSeconds = 5) const;
    // Datagrams answered so far.
    std::size_t answered() const;
    // Datagrams sent so far (answers, duplicates included), and a wait (real
    // time) until at least `count` went.
    std::size_t sent() const;
    bool waitForSent(std::size_t count, double timeoutSeconds = 5) const;
    Json property(const std::string& name) const;

    // The stamp a hello reply carries now.
    std::uint32_t currentStamp() const;

private:
    struct Pending;
    void run();
    void handle(const Bytes& data, const std::string& host, std::uint16_t port);
    std::optional<Bytes> answerFor(const Received& in, Faults& faults);
    Json runMethod(const Json& request, Faults& faults);
    void sendLater(Bytes data, std::string host, std::uint16_t port, int lateMillis, std::string from);
    void sendNow(const Bytes& data, const std::string& host, std::uint16_t port, const std::string& from);

    DeviceConfig config_;
    Bytes token_;
    int fd_ = -1;
    int wakeFd_ = -1;
    std::thread thread_;
    std::chrono::steady_clock::time_point started_;
    mutable std::mutex mutex_;
    mutable std::condition_variable changed_;
    Faults faults_;
    Json properties_;
    std::vector<Received> received_;
    std::size_t answered_ = 0;
    std::size_t sent_ = 0;
    std::size_t datagrams_ = 0;
    std::vector<std::unique_ptr<Pending>> pending_;
    std::map<std::string, int> extraSockets_;
    // The first command reply sent, for the replay fault.
    std::optional<Bytes> capturedReply_;
};

}  // namespace lansim
