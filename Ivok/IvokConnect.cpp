#include "Ivok/IvokConnect.h"

#include "Ivok/IVOKCrypt.h"
#include "Ivok/IVOKMsg.h"
#include "Ivok/IvokRpc.h"
#include "Ivok/QZUdpResponseBase.h"
#include "platform/Clock.h"
#include "platform/DispatchQueue.h"
#include "platform/RunLoop.h"
#include "platform/Text.h"
#include "platform/UdpSocket.h"

namespace {

std::atomic<std::int64_t> requestIdCounter{1};

// The run's pacing goes by the shared clock, so that a manual clock steps it.
void pause(double seconds) { platform::sleepFor(seconds); }

// The default channel: a UDP socket bound to the smart-config port.
class UdpSmartConfigChannel final : public IvokSmartConfigChannel {
public:
    bool open(std::uint16_t port) override {
        socket_ = platform::UdpSocket::create({}, platform::DispatchQueue::main());
        if (!socket_->bindToPort(port)) return false;
        return static_cast<bool>(socket_->enableBroadcast(true));
    }
    void sendToGroup(const std::string& group, std::uint16_t port, const platform::Bytes& payload) override {
        if (!socket_) return;
        (void)socket_->joinMulticastGroup(group);
        socket_->sendData(payload, group, port, -1, 0);
        (void)socket_->leaveMulticastGroup(group);
    }
    void close() override {
        if (socket_) socket_->close();
        socket_.reset();
    }

private:
    std::shared_ptr<platform::UdpSocket> socket_;
};

std::string groupOf(int third, int fourth) {
    return "224.126." + std::to_string(third) + "." + std::to_string(fourth);
}

}  // namespace

std::int64_t IvokConnect::nextRequestId() { return requestIdCounter.fetch_add(1); }

IvokConnect::IvokConnect(std::shared_ptr<IvokRpc> rpc, std::shared_ptr<IvokSmartConfigChannel> channel)
    : ivokRpc_(rpc ? std::move(rpc) : std::make_shared<IvokRpc>()),
      channel_(channel ? std::move(channel) : std::make_shared<UdpSmartConfigChannel>()) {}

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
    return (static_cast<std::uint64_t>(userId) >> 32) != 0;
}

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
        for (int shift = 24; shift >= 0; shift -= 8) out.push_back(static_cast<std::uint8_t>(uid >> shift));
        if (hasLongUidHighBits(userId)) {
            out.insert(out.end(), {0x12, 0x06});
            for (int shift = 56; shift >= 32; shift -= 8) out.push_back(static_cast<std::uint8_t>(uid >> shift));
        }
    }
    if (!countryDomain.empty() && countryDomain != "cn") {
        out.insert(out.end(), {0x11, 0x04});
        out.insert(out.end(), countryDomain.begin(), countryDomain.end());
    }
    return out;
}

std::vector<std::string> IvokConnect::passGroups(const platform::Bytes& encrypted) {
    std::vector<std::string> out;
    const std::string marker = groupOf(0, static_cast<int>(encrypted.size()) + 1);
    out.push_back(marker);
    for (std::size_t i = 0; i < encrypted.size(); ++i) {
        out.push_back(groupOf(static_cast<int>(i) + 1, encrypted[i]));
        if (i != 0 && i % 10 == 0) out.push_back(marker);
    }
    return out;
}

void IvokConnect::startConnectWithSSID(const std::string& ssid, const std::string& password, std::int64_t userId,
                                       const std::string& countryDomain, CompleteBlock complete) {
    isStop_ = false;
    const auto message = smartConfigMessage(ssid, password, userId, countryDomain);
    const auto nowMs = static_cast<std::int64_t>(platform::now() * 1000.0);
    const auto encrypted = IVOKCrypt::smartConfigEncryptWithMessage(message, nowMs);
    // No cipher output (no key base configured) is a failure too, never an
    // empty run reported as success.
    if (!encrypted || encrypted->empty() || encrypted->size() > kMaxEncryptedLength) {
        if (complete) complete(kCodeMessageTooLong);
        return;
    }
    auto self = shared_from_this();
    const Settings settings = this->settings();
    platform::DispatchQueue::global()->async([self, settings, encrypted = *encrypted, complete] {
        (void)self->channel_->open(settings.port);
        for (int pass = 0; pass < settings.passes; ++pass) {
            if (self->isStop_) break;
            self->sendConfigMessage(encrypted, settings);
            pause(settings.passGapSeconds);
        }
        self->channel_->close();
        platform::DispatchQueue::main()->async([complete] {
            if (complete) complete(kCodeSuccess);
        });
    });
}

void IvokConnect::stopConnect() { isStop_ = true; }

void IvokConnect::sendConfigMessage(const platform::Bytes& encrypted, const Settings& settings) {
    const platform::Bytes datagram(kDatagram, kDatagram + 4);
    const auto groups = passGroups(encrypted);
    // Every send after the opening marker is followed by the byte gap.
    for (std::size_t i = 0; i < groups.size(); ++i) {
        channel_->sendToGroup(groups[i], settings.port, datagram);
        if (i != 0) pause(settings.byteGapSeconds);
    }
}

// ---- access-point mode ------------------------------------------------------------

platform::Value IvokConnect::payload(const char* method, platform::Value params) {
    platform::Value body = platform::Value::dictionary();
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
        token_.reset();
        did_ = 0;
        checkStateIndex_ = 0;
        connectAttempts_ = 0;
        ++uapRun_;
        if (retryTimer_) retryTimer_->invalidate();
        retryTimer_.reset();
    }
    isDeviceExitUAPModeSent_ = false;
    isUAPStop_ = false;
    doUAPConnect(std::move(complete));
}

void IvokConnect::stopUAPConnect() { isUAPStop_ = true; }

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
        if (code != 0 || token.empty() || did <= 0) {
            self->retryUAPConnect(complete);
            return;
        }
        {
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
                                 if (auto self = weak.lock()) self->isDeviceExitUAPModeSent_ = true;
                             });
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
                    if (++self->checkStateIndex_ >= self->settings_.stateFailuresUntilGone) {
                        self->checkStateIndex_ = 0;
                        gone = true;
                    }
                }
                // A device that stopped answering is not reported online.
                if (block) block(gone ? kCodeDeviceGone : kCodeNotYetOnline);
                return;
            }
            bool online = false;
            const auto msg = response ? response->ivokMsg() : nullptr;
            if (msg && msg->message()) {
                const auto& bytes = *msg->message();
                if (auto reply = platform::Value::fromJson(std::string_view(
                        reinterpret_cast<const char*>(bytes.data()), bytes.size()))) {
                    if (const auto* result = reply->getDictionary("result")) {
                        auto state = result->getString("state");
                        online = state && platform::equalsIgnoringCase(*state, "ONLINE");
                    }
                }
            }
            if (online) {
                self->notifyDeviceExitUAPMode();
                if (block) block(kCodeSuccess);
            } else if (block) {
                block(kCodeNotYetOnline);
            }
        });
}
