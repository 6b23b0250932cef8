/*
 * Hands a device its Wi-Fi credentials in two ways. The smart-config way enciphers them and spells
 * the result out in multicast group addresses, pass after pass on a global queue, with one run
 * active and at most one waiting. The access-point way asks the device for its token, sends it the
 * router settings by RPC and then tells it to leave that mode, while checkUAPDeviceState asks
 * whether it is online. mutex_ guards the shared fields and is released before callbacks and RPC
 * calls; timers and RPC answers hold the object only weakly.
 */
#include "Ivok/IvokConnect.h"

#include <utility>

#include "Ivok/IVOKCrypt.h"
#include "Ivok/IVOKMsg.h"
#include "Ivok/IvokRpc.h"
#include "Ivok/QZUdpResponseBase.h"
#include "platform/Clock.h"
#include "platform/DispatchQueue.h"
#include "platform/Log.h"
#include "platform/RunLoop.h"
#include "platform/Text.h"
#include "platform/UdpSocket.h"

namespace {

// Shared by all instances, so request ids differ across connections too.
std::atomic<std::int64_t> requestIdCounter{1};

// The run's pacing goes by the shared clock, so that a manual clock steps it.
void pause(double seconds) { platform::sleepFor(seconds); }

// The default channel: a UDP socket bound to the smart-config port. Each
// run has a channel of its own; the lock only keeps a stray late call from
// racing the close.
class UdpSmartConfigChannel final : public IvokSmartConfigChannel {
public:
    bool open(std::uint16_t port) override {
        std::lock_guard lock(mutex_);
        socket_ = platform::UdpSocket::create({}, platform::DispatchQueue::main());
        if (!socket_->bindToPort(port)) return false;
        return static_cast<bool>(socket_->enableBroadcast(true));
    }
    // The group is joined just for this one send. The results of joining and leaving are dropped,
    // so the send is tried either way.
    void sendToGroup(const std::string& group, std::uint16_t port, const platform::Bytes& payload) override {
        std::lock_guard lock(mutex_);
        if (!socket_) return;
        (void)socket_->joinMulticastGroup(group);
        socket_->sendData(payload, group, port, -1, 0);
        (void)socket_->leaveMulticastGroup(group);
    }
    void close() override {
        std::lock_guard lock(mutex_);
        if (socket_) socket_->close();
        // With the socket gone, a later sendToGroup returns early and a second close does nothing.
        socket_.reset();
    }

private:
    std::mutex mutex_;
    std::shared_ptr<platform::UdpSocket> socket_;
};

// Both numbers must lie in 0 to 255 to form an address; groupOf(1, 0x2A) gives 224.126.1.42.
std::string groupOf(int third, int fourth) {
    return "224.126." + std::to_string(third) + "." + std::to_string(fourth);
}

}  // namespace

std::shared_ptr<IvokSmartConfigChannel> IvokSmartConfigChannel::makeUdp() {
    return std::make_shared<UdpSmartConfigChannel>();
}

// One smart-config run: what it sends, its own stop request and its end.
struct IvokConnect::SmartConfigRun {
    // The run has its own copy of the payload and settings, so setSettings during a run affects
    // only later ones.
    platform::Bytes encrypted;
    Settings settings;
    CompleteBlock complete;
    // Atomic because stopConnect or a newer start sets it while the sending loop reads it on
    // another thread.
    std::atomic<bool> stop{false};
};

std::int64_t IvokConnect::nextRequestId() { return requestIdCounter.fetch_add(1); }

// A channel passed in is handed out again for every run; without one, each run gets a new UDP
// channel.
IvokConnect::IvokConnect(std::shared_ptr<IvokRpc> rpc, std::shared_ptr<IvokSmartConfigChannel> channel)
    : IvokConnect(std::move(rpc), channel ? ChannelMaker([channel] { return channel; })
                                          : ChannelMaker(&IvokSmartConfigChannel::makeUdp)) {}

IvokConnect::IvokConnect(std::shared_ptr<IvokRpc> rpc, ChannelMaker channelMaker)
    : ivokRpc_(rpc ? std::move(rpc) : std::make_shared<IvokRpc>()),
      channelMaker_(channelMaker ? std::move(channelMaker) : ChannelMaker(&IvokSmartConfigChannel::makeUdp)) {}

IvokConnect::~IvokConnect() {
    std::lock_guard lock(mutex_);
    if (retryTimer_) retryTimer_->invalidate();
}

void IvokConnect::setSettings(const Settings& settings) {
    std::lock_guard lock(mutex_);
    settings_ = settings;
}

IvokConnect::Settings IvokConnect::settings() const {
    std::lock_guard lock(mutex_);
    return settings_;
}

// ---- smart config ----------------------------------------------------------------

bool IvokConnect::hasLongUidHighBits(std::int64_t userId) {
    // The cast makes the shift unsigned, so a negative id counts as having high bits. 4294967295
    // gives false and 4294967296 gives true.
    return (static_cast<std::uint64_t>(userId) >> 32) != 0;
}

// The fixed part is the ssid, a zero, the password, a zero, six zeros and then 0x00 0xFF; "ab" and
// "cd" make 14 bytes. The sections after it are optional, and their order is fixed by the code.
platform::Bytes IvokConnect::smartConfigMessage(const std::string& ssid, const std::string& password,
                                                std::int64_t userId, const std::string& countryDomain) {
    platform::Bytes out(ssid.begin(), ssid.end());
    out.push_back(0x00);
    out.insert(out.end(), password.begin(), password.end());
    out.push_back(0x00);
    out.insert(out.end(), 6, 0x00);
    out.push_back(0x00);
    out.push_back(0xFF);
    const auto uid = static_cast<std::uint64_t>(userId);
    if (userId != 0) {
        out.insert(out.end(), {0x10, 0x06});
        // Writes the low 32 bits, highest byte first: id 258 becomes 00 00 01 02. An id of 0
        // leaves the whole section out.
        for (int shift = 24; shift >= 0; shift -= 8) out.push_back(static_cast<std::uint8_t>(uid >> shift));
        if (hasLongUidHighBits(userId)) {
            out.insert(out.end(), {0x12, 0x06});
            for (int shift = 56; shift >= 32; shift -= 8) out.push_back(static_cast<std::uint8_t>(uid >> shift));
        }
    }
    // An empty domain and "cn" add nothing. The comparison is exact, so "CN" would be sent.
    if (!countryDomain.empty() && countryDomain != "cn") {
        out.insert(out.end(), {0x11, 0x04});
        out.insert(out.end(), countryDomain.begin(), countryDomain.end());
    }
    return out;
}

// Each address carries one byte: the third number is its position counted from 1, the fourth its
// value. Position 0 is kept for the marker, whose fourth number is the length plus one. Twelve
// bytes begin with 224.126.0.13.
std::vector<std::string> IvokConnect::passGroups(const platform::Bytes& encrypted) {
    std::vector<std::string> out;
    const std::string marker = groupOf(0, static_cast<int>(encrypted.size()) + 1);
    out.push_back(marker);
    for (std::size_t i = 0; i < encrypted.size(); ++i) {
        out.push_back(groupOf(static_cast<int>(i) + 1, encrypted[i]));
        // The marker is repeated after indexes 10, 20 and so on. Twelve bytes thus give 14
        // addresses: the opening marker, eleven bytes, the marker again and the last byte.
        if (i != 0 && i % 10 == 0) out.push_back(marker);
    }
    return out;
}

void IvokConnect::startConnectWithSSID(const std::string& ssid, const std::string& password, std::int64_t userId,
                                       const std::string& countryDomain, CompleteBlock complete) {
    // Without a key base nothing can be enciphered: a failure of its own,
    // never an empty run reported as success.
    if (!IVOKCrypt::smartConfigKeyBase()) {
        platform::log::error("ivok", "smart config: no key base is set (setting " +
                                         std::string(IVOKCrypt::kSmartConfigKeyBaseSetting) +
                                         ", 32 hexadecimal digits); nothing was sent");
        if (complete) complete(kCodeNoKeyBase);
        return;
    }
    const auto message = smartConfigMessage(ssid, password, userId, countryDomain);
    // The clock counts seconds, while the cipher derives its day number from milliseconds.
    const auto nowMs = static_cast<std::int64_t>(platform::now() * 1000.0);
    const auto encrypted = IVOKCrypt::smartConfigEncryptWithMessage(message, nowMs);
    // The limit matters because passGroups puts each position, and the length plus one, into a
    // single address number. A message that could not be enciphered ends with the same code.
    if (!encrypted || encrypted->empty() || encrypted->size() > kMaxEncryptedLength) {
        if (complete) complete(kCodeMessageTooLong);
        return;
    }
    auto run = std::make_shared<SmartConfigRun>();
    run->encrypted = *encrypted;
    // settings() locks mutex_ itself, so it is called before the locked block below.
    run->settings = settings();
    run->complete = std::move(complete);

    // Runs never overlap (two would interleave their datagrams on one port):
    // a run going is stopped and the new one waits for its end. A run that
    // was already waiting gives up its place and ends without sending.
    std::shared_ptr<SmartConfigRun> skipped;
    bool beginNow = false;
    {
        std::lock_guard lock(mutex_);
        if (activeRun_) {
            activeRun_->stop = true;
            // With A sending and B waiting, a new C stops A, takes B's place and leaves B in
            // skipped.
            skipped = std::exchange(nextRun_, run);
        } else {
            activeRun_ = run;
            beginNow = true;
        }
    }
    if (skipped) {
        // Reported through the main queue and after the lock is released, as a finished run is, so
        // the block does not run inside this call.
        platform::DispatchQueue::main()->async([complete = skipped->complete] {
            if (complete) complete(kCodeSuccess);
        });
    }
    if (beginNow) beginRun(run);
}

// Only sets flags. A pass under way is sent to its end, and a waiting run still gets its turn,
// where it completes without opening a channel.
void IvokConnect::stopConnect() {
    std::lock_guard lock(mutex_);
    if (activeRun_) activeRun_->stop = true;
    if (nextRun_) nextRun_->stop = true;
}

void IvokConnect::beginRun(const std::shared_ptr<SmartConfigRun>& run) {
    // The closure holds a strong reference, so the object lives until the run has ended. This
    // requires the object to be owned by a shared_ptr.
    auto self = shared_from_this();
    platform::DispatchQueue::global()->async([self, run] { self->runSmartConfig(run); });
}

void IvokConnect::runSmartConfig(const std::shared_ptr<SmartConfigRun>& run) {
    // A run stopped before its turn skips the channel but still reports its end and hands over to
    // the next.
    if (!run->stop) {
        auto channel = channelMaker_();
        (void)channel->open(run->settings.port);
        for (int pass = 0; pass < run->settings.passes; ++pass) {
            if (run->stop) break;
            sendConfigMessage(*channel, *run);
            pause(run->settings.passGapSeconds);
        }
        channel->close();
    }
    // Success here means that sending has ended, including for a stopped run; it does not say that
    // a device joined.
    platform::DispatchQueue::main()->async([complete = run->complete] {
        if (complete) complete(kCodeSuccess);
    });
    // The next run begins only now that this one has closed its channel.
    std::shared_ptr<SmartConfigRun> next;
    {
        std::lock_guard lock(mutex_);
        next = std::exchange(nextRun_, nullptr);
        // Taking the waiting run and making it active happen under one lock, so a start at the
        // same moment cannot begin a second run beside it. With none waiting, activeRun_ becomes
        // null and the next start begins at once.
        activeRun_ = next;
    }
    if (next) beginRun(next);
}

void IvokConnect::sendConfigMessage(IvokSmartConfigChannel& channel, const SmartConfigRun& run) {
    // Every send carries the same four bytes; the information is in the address it goes to.
    const platform::Bytes datagram(kDatagram, kDatagram + 4);
    const auto groups = passGroups(run.encrypted);
    // Every send after the opening marker is followed by the byte gap.
    for (std::size_t i = 0; i < groups.size(); ++i) {
        channel.sendToGroup(groups[i], run.settings.port, datagram);
        if (i != 0) pause(run.settings.byteGapSeconds);
    }
}

// ---- access-point mode ------------------------------------------------------------

platform::Value IvokConnect::payload(const char* method, platform::Value params) {
    platform::Value body = platform::Value::dictionary();
    // Each body takes a new id, also when a retry builds the same request again.
    body.set("id", platform::Value(nextRequestId()));
    body.set("method", platform::Value(std::string(method)));
    body.set("params", std::move(params));
    return body;
}

platform::Value IvokConnect::configRouterRequestPayload() {
    platform::Value params = platform::Value::dictionary();
    {
        std::lock_guard lock(mutex_);
        params.set("ssid", platform::Value(ssid_));
        params.set("passwd", platform::Value(pwd_));
        // This mode keeps the user id as text, so it is turned into a number for the request.
        params.set("uid", platform::Value(platform::integerFromText(userId_)));
        if (!countryDomain_.empty() && countryDomain_ != "cn")
            params.set("country_domain", platform::Value(countryDomain_));
    }
    return payload("ivOK.config_router", std::move(params));
}

platform::Value IvokConnect::getUAPConnectResultRequestPayload() {
    return payload("ivOK.wifi_assoc_state", platform::Value(std::string()));
}

std::optional<std::string> IvokConnect::token() const {
    std::lock_guard lock(mutex_);
    return token_;
}

std::int64_t IvokConnect::did() const {
    std::lock_guard lock(mutex_);
    return did_;
}

bool IvokConnect::isDeviceExitUAPModeSent() const { return isDeviceExitUAPModeSent_; }

void IvokConnect::startUAPConnectWithDeviceIp(const std::string& deviceIp, const std::string& ssid,
                                              const std::string& password, const std::string& userId,
                                              const std::string& countryDomain, UAPCompleteBlock complete) {
    {
        std::lock_guard lock(mutex_);
        deviceIpInUAPMode_ = deviceIp;
        ssid_ = ssid;
        pwd_ = password;
        userId_ = userId;
        countryDomain_ = countryDomain;
        // What an earlier device left behind is cleared, so token() and did() do not return its
        // values during the new attempt.
        token_.reset();
        did_ = 0;
        checkStateIndex_ = 0;
        connectAttempts_ = 0;
        // A retry whose timer has already fired may be past invalidation. It compares this number
        // with the one it was made with and gives up when they differ.
        ++uapRun_;
        if (retryTimer_) retryTimer_->invalidate();
        retryTimer_.reset();
    }
    isDeviceExitUAPModeSent_ = false;
    isUAPStop_ = false;
    doUAPConnect(std::move(complete));
}

// The flag is read at the start of the next attempt. An exchange already under way can still
// finish and report success.
void IvokConnect::stopUAPConnect() { isUAPStop_ = true; }

// Sets the address, id and token that a successful connect would leave, so that the device's state
// can be checked without running one.
void IvokConnect::setUAPDevice(const std::string& deviceIp, std::int64_t did, std::string token) {
    std::lock_guard lock(mutex_);
    deviceIpInUAPMode_ = deviceIp;
    did_ = did;
    token_ = std::move(token);
    checkStateIndex_ = 0;
    isDeviceExitUAPModeSent_ = false;
}

void IvokConnect::retryUAPConnect(UAPCompleteBlock complete) {
    // Asking again at once would spin on a device that answers at once
    // (id 0, a hidden token): a short pause, and a bound on the attempts.
    std::weak_ptr<IvokConnect> weak = weak_from_this();
    std::lock_guard lock(mutex_);
    const std::uint64_t run = uapRun_;
    // The timer fires once and holds only a weak reference, so a pending retry does not keep the
    // object alive.
    retryTimer_ = platform::RunLoop::main()->addTimer(
        settings_.retryPauseSeconds, false, [weak, run, complete](platform::Timer&) {
            auto self = weak.lock();
            if (!self) return;
            {
                std::lock_guard lock(self->mutex_);
                if (run != self->uapRun_) return;
            }
            self->doUAPConnect(complete);
        });
}

void IvokConnect::doUAPConnect(UAPCompleteBlock complete) {
    std::string ip;
    bool exhausted;
    {
        std::lock_guard lock(mutex_);
        ip = deviceIpInUAPMode_;
        // Counts before comparing: with a limit of 3, attempts 1 to 3 go ahead and the fourth ends
        // with kCodeStopped. Failures of the token request and of the router request share this
        // count.
        exhausted = ++connectAttempts_ > settings_.maxConnectAttempts;
    }
    if (isUAPStop_ || exhausted) {
        if (complete) complete(kCodeStopped, std::nullopt, std::nullopt);
        return;
    }
    std::weak_ptr<IvokConnect> weak = weak_from_this();
    ivokRpc_->startGetTokenWithIP(ip, [weak, ip, complete](const std::shared_ptr<QZUdpResponseBase>& response,
                                                           std::int64_t code) {
        auto self = weak.lock();
        if (!self) return;
        const auto msg = response ? response->ivokMsg() : nullptr;
        const std::string token = msg ? msg->tokenText() : std::string();
        const std::int64_t did = msg ? msg->deviceId() : 0;
        // An answer with code 0 but no token or no positive id is still of no use for the next
        // request, so it is retried like a failure.
        if (code != 0 || token.empty() || did <= 0) {
            self->retryUAPConnect(complete);
            return;
        }
        {
            // Stored before the router request goes out, because notifyDeviceExitUAPMode later
            // reads both from the members.
            std::lock_guard lock(self->mutex_);
            self->token_ = token;
            self->did_ = did;
        }
        auto body = self->configRouterRequestPayload().toJson();
        if (!body) {
            self->retryUAPConnect(complete);
            return;
        }
        self->ivokRpc_->startRPCWithIP(
            ip, did, *body, token,
            [weak, did, token, complete](const std::shared_ptr<QZUdpResponseBase>&, std::int64_t code) {
                auto self = weak.lock();
                if (!self) return;
                if (code != 0) {
                    self->retryUAPConnect(complete);
                    return;
                }
                // The caller hears of success before the leave request is sent, and that request's
                // result is not passed to it.
                if (complete) complete(kCodeSuccess, std::to_string(did), token);
                self->notifyDeviceExitUAPMode();
            });
    });
}

void IvokConnect::notifyDeviceExitUAPMode() {
    std::string ip, token;
    std::int64_t did;
    {
        std::lock_guard lock(mutex_);
        ip = deviceIpInUAPMode_;
        token = token_.value_or("");
        did = did_;
    }
    auto body = payload("ivOK.stop_diag_mode", platform::Value(std::string())).toJson();
    std::weak_ptr<IvokConnect> weak = weak_from_this();
    ivokRpc_->startRPCWithIP(ip, did, body ? *body : std::string(), token,
                             [weak](const std::shared_ptr<QZUdpResponseBase>&, std::int64_t) {
                                 // Set when the answer callback runs, whatever its code. From then
                                 // on checkUAPDeviceState reports success without asking the
                                 // device.
                                 if (auto self = weak.lock()) self->isDeviceExitUAPModeSent_ = true;
                             });
}

// Needs JSON with a "result" dictionary holding a "state" string, as in
// {"result":{"state":"online"}}; letter case does not matter. Text that does not parse counts as
// not online.
bool IvokConnect::isOnlineStateReply(const platform::Bytes& message) {
    auto reply =
        platform::Value::fromJson(std::string_view(reinterpret_cast<const char*>(message.data()), message.size()));
    if (!reply) return false;
    const auto* result = reply->getDictionary("result");
    if (!result) return false;
    auto state = result->getString("state");
    return state && platform::equalsIgnoringCase(*state, "ONLINE");
}

void IvokConnect::checkUAPDeviceState(CompleteBlock block) {
    if (isDeviceExitUAPModeSent_) {
        if (block) block(kCodeSuccess);
        return;
    }
    std::string ip, token;
    std::int64_t did;
    {
        std::lock_guard lock(mutex_);
        ip = deviceIpInUAPMode_;
        token = token_.value_or("");
        did = did_;
    }
    auto body = getUAPConnectResultRequestPayload().toJson();
    std::weak_ptr<IvokConnect> weak = weak_from_this();
    ivokRpc_->startRPCWithIP(
        ip, did, body ? *body : std::string(), token,
        [weak, block](const std::shared_ptr<QZUdpResponseBase>& response, std::int64_t code) {
            auto self = weak.lock();
            if (!self) return;
            if (code != 0) {
                bool gone = false;
                {
                    std::lock_guard lock(self->mutex_);
                    // With a limit of 3, two failed checks report kCodeNotYetOnline and the third
                    // kCodeDeviceGone. The count returns to zero here, at a new start and in
                    // setUAPDevice.
                    if (++self->checkStateIndex_ >= self->settings_.stateFailuresUntilGone) {
                        self->checkStateIndex_ = 0;
                        gone = true;
                    }
                }
                // A device that stopped answering is not reported online.
                if (block) block(gone ? kCodeDeviceGone : kCodeNotYetOnline);
                return;
            }
            const auto msg = response ? response->ivokMsg() : nullptr;
            // An answer without a body, or with another state, is reported as not yet online and
            // leaves the failure count alone.
            const bool online = msg && msg->message() && isOnlineStateReply(*msg->message());
            if (online) {
                // The leave request goes out first, but the block is called without waiting for
                // its answer.
                self->notifyDeviceExitUAPMode();
                if (block) block(kCodeSuccess);
            } else if (block) {
                block(kCodeNotYetOnline);
            }
        });
}
