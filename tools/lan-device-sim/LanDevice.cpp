#include "lan-device-sim/LanDevice.h"

#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/eventfd.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <random>

namespace lansim {

struct LanDevice::Pending {
    std::chrono::steady_clock::time_point due;
    Bytes data;
    std::string host;
    std::uint16_t port;
    std::string from;
};

namespace {

int boundSocket(const std::string& address, std::uint16_t port, std::string* error) {
    int fd = ::socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0);
    if (fd < 0) {
        if (error) *error = std::string("socket: ") + std::strerror(errno);
        return -1;
    }
    // No address reuse: a second device on a taken address fails to start
    // instead of silently sharing (and stealing) the first one's datagrams.
    sockaddr_in sa{};
    sa.sin_family = AF_INET;
    sa.sin_port = htons(port);
    if (::inet_pton(AF_INET, address.c_str(), &sa.sin_addr) != 1) {
        if (error) *error = "not an IPv4 address: " + address;
        ::close(fd);
        return -1;
    }
    if (::bind(fd, reinterpret_cast<sockaddr*>(&sa), sizeof sa) != 0) {
        if (error) *error = "bind " + address + ":" + std::to_string(port) + ": " + std::strerror(errno);
        ::close(fd);
        return -1;
    }
    return fd;
}

}  // namespace

LanDevice::LanDevice(DeviceConfig config) : config_(std::move(config)) {
    token_ = fromHex(config_.token).value_or(Bytes());
    properties_ = config_.properties.is_object() ? config_.properties : Json::object();
}

LanDevice::~LanDevice() { stop(); }

bool LanDevice::start(std::string* error) {
    if (token_.size() != 16) {
        if (error) *error = "the token must be 32 hexadecimal digits";
        return false;
    }
    fd_ = boundSocket(config_.address, config_.port, error);
    if (fd_ < 0) return false;
    wakeFd_ = ::eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK);
    started_ = std::chrono::steady_clock::now();
    thread_ = std::thread([this] { run(); });
    return true;
}

void LanDevice::stop() {
    if (!thread_.joinable()) return;
    std::uint64_t one = 1;
    (void)::write(wakeFd_, &one, sizeof one);
    thread_.join();
    ::close(fd_);
    ::close(wakeFd_);
    for (auto& [address, fd] : extraSockets_) ::close(fd);
    extraSockets_.clear();
    fd_ = wakeFd_ = -1;
}

void LanDevice::setFaults(Faults faults) {
    std::lock_guard lock(mutex_);
    faults_ = std::move(faults);
}

Faults LanDevice::faults() const {
    std::lock_guard lock(mutex_);
    return faults_;
}

std::vector<Received> LanDevice::received() const {
    std::lock_guard lock(mutex_);
    return received_;
}

bool LanDevice::waitForDatagrams(std::size_t count, double timeoutSeconds) const {
    std::unique_lock lock(mutex_);
    return changed_.wait_for(lock, std::chrono::duration<double>(timeoutSeconds),
                             [&] { return received_.size() >= count; });
}

std::size_t LanDevice::answered() const {
    std::lock_guard lock(mutex_);
    return answered_;
}

Json LanDevice::property(const std::string& name) const {
    std::lock_guard lock(mutex_);
    return properties_.contains(name) ? properties_[name] : Json();
}

std::uint32_t LanDevice::currentStamp() const {
    if (config_.fixedStamp) return *config_.fixedStamp;
    auto elapsed = std::chrono::duration_cast<std::chrono::seconds>(std::chrono::steady_clock::now() - started_);
    return config_.stampBase + static_cast<std::uint32_t>(elapsed.count());
}

void LanDevice::run() {
    std::vector<std::uint8_t> buffer(65536);
    for (;;) {
        int waitMillis = -1;
        {
            std::lock_guard lock(mutex_);
            auto now = std::chrono::steady_clock::now();
            for (const auto& p : pending_) {
                auto left = std::chrono::duration_cast<std::chrono::milliseconds>(p->due - now).count();
                int ms = static_cast<int>(std::max<long long>(0, left));
                waitMillis = waitMillis < 0 ? ms : std::min(waitMillis, ms);
            }
        }
        pollfd fds[2] = {{fd_, POLLIN, 0}, {wakeFd_, POLLIN, 0}};
        int n = ::poll(fds, 2, waitMillis);
        if (n < 0 && errno != EINTR) return;
        if (fds[1].revents & POLLIN) return;
        // Replies that have come due.
        std::vector<std::unique_ptr<Pending>> due;
        {
            std::lock_guard lock(mutex_);
            auto now = std::chrono::steady_clock::now();
            for (auto it = pending_.begin(); it != pending_.end();) {
                if ((*it)->due <= now) {
                    due.push_back(std::move(*it));
                    it = pending_.erase(it);
                } else {
                    ++it;
                }
            }
        }
        for (const auto& p : due) sendNow(p->data, p->host, p->port, p->from);
        if (n > 0 && (fds[0].revents & POLLIN)) {
            sockaddr_in from{};
            socklen_t fromLength = sizeof from;
            ssize_t got = ::recvfrom(fd_, buffer.data(), buffer.size(), 0, reinterpret_cast<sockaddr*>(&from),
                                     &fromLength);
            if (got < 0) continue;
            char host[INET_ADDRSTRLEN] = {};
            ::inet_ntop(AF_INET, &from.sin_addr, host, sizeof host);
            handle(Bytes(buffer.begin(), buffer.begin() + got), host, ntohs(from.sin_port));
        }
    }
}

void LanDevice::handle(const Bytes& data, const std::string& host, std::uint16_t port) {
    Received in;
    in.data = data;
    in.fromHost = host;
    in.fromPort = port;
    auto header = readHeader(data);
    if (header) {
        in.did = header->deviceId;
        in.stamp = header->stamp;
        in.hello = data.size() == kHeaderSize && header->length == kHeaderSize;
        if (!in.hello) {
            if (auto plain = openPacket(data, token_)) {
                auto json = Json::parse(*plain, nullptr, false);
                if (!json.is_discarded()) in.command = std::move(json);
            }
        }
    }
    std::optional<Bytes> answer;
    int late = 0;
    std::string replyFrom;
    {
        std::lock_guard lock(mutex_);
        ++datagrams_;
        received_.push_back(in);
        changed_.notify_all();
        const bool quiet = faults_.silent || datagrams_ <= static_cast<std::size_t>(std::max(0, faults_.ignoreFirst));
        if (!quiet) {
            answer = answerFor(in, faults_);
            late = faults_.lateMillis;
            replyFrom = faults_.replyFrom;
        }
        if (answer) ++answered_;
    }
    if (answer) sendLater(std::move(*answer), host, port, late, replyFrom);
}

// Runs with the lock held.
std::optional<Bytes> LanDevice::answerFor(const Received& in, Faults& faults) {
    if (!in.hello && !in.command) return std::nullopt;
    if (faults.garbage) {
        static thread_local std::mt19937 random{std::random_device{}()};
        Bytes noise(48);
        for (auto& b : noise) b = static_cast<std::uint8_t>(random());
        noise[0] = 'x';  // never the magic
        return noise;
    }
    Bytes sealWith = token_;
    if (!faults.wrongToken.empty()) {
        if (auto wrong = fromHex(faults.wrongToken); wrong && wrong->size() == 16) sealWith = *wrong;
    }
    if (in.hello) {
        Bytes field = faults.hideToken ? Bytes(16, 0xFF) : sealWith;
        return helloPacket(config_.did, currentStamp(), field);
    }
    Json reply = runMethod(*in.command, faults);
    Bytes packet = sealedPacket(config_.did, currentStamp(), sealWith, reply.dump());
    if (faults.badChecksum) packet[20] ^= 0x5A;
    return packet;
}

// Runs with the lock held.
Json LanDevice::runMethod(const Json& request, Faults& faults) {
    Json id = request.is_object() && request.contains("id") ? request["id"] : Json();
    std::string method = request.is_object() && request.contains("method") && request["method"].is_string()
                             ? request["method"].get<std::string>()
                             : std::string();
    Json params = request.is_object() && request.contains("params") ? request["params"] : Json();
    Json reply = Json::object();
    if (auto canned = faults.replies.find(method); canned != faults.replies.end() && !canned->second.empty()) {
        reply = canned->second.front();
        if (canned->second.size() > 1) canned->second.pop_front();
        reply["id"] = id;
        return reply;
    }
    reply["id"] = id;
    if (method == "get_prop") {
        Json values = Json::array();
        if (params.is_array()) {
            for (const auto& name : params) {
                values.push_back(name.is_string() && properties_.contains(name.get<std::string>())
                                     ? properties_[name.get<std::string>()]
                                     : Json(""));
            }
        }
        reply["result"] = values;
    } else if (method == "toggle") {
        properties_["power"] = properties_.value("power", "off") == "on" ? "off" : "on";
        reply["result"] = Json::array({"ok"});
    } else if (method.rfind("set_", 0) == 0 && method.size() > 4 && params.is_array() && params.size() == 1) {
        properties_[method.substr(4)] = params[0];
        reply["result"] = Json::array({"ok"});
    } else if (method == "ivOK.config_router") {
        if (!params.is_object() || !params.contains("ssid") || !params.contains("passwd")) {
            reply["error"] = {{"code", -32602}, {"message", "Invalid params"}};
        } else {
            properties_["router.ssid"] = params["ssid"];
            reply["result"] = Json::array({"ok"});
        }
    } else if (method == "ivOK.wifi_assoc_state") {
        reply["result"] = {{"state", properties_.contains("router.ssid") ? "ONLINE" : "OFFLINE"}};
    } else if (method == "ivOK.stop_diag_mode") {
        reply["result"] = Json::array({"ok"});
    } else if (method == "ivOK.info") {
        reply["result"] = {{"model", config_.model}, {"did", std::to_string(config_.did)}};
    } else {
        reply["error"] = {{"code", -32601}, {"message", "Method not found"}};
    }
    return reply;
}

void LanDevice::sendLater(Bytes data, std::string host, std::uint16_t port, int lateMillis, std::string from) {
    if (lateMillis <= 0) {
        sendNow(data, host, port, from);
        return;
    }
    auto p = std::make_unique<Pending>();
    p->due = std::chrono::steady_clock::now() + std::chrono::milliseconds(lateMillis);
    p->data = std::move(data);
    p->host = std::move(host);
    p->port = port;
    p->from = std::move(from);
    std::lock_guard lock(mutex_);
    pending_.push_back(std::move(p));
}

void LanDevice::sendNow(const Bytes& data, const std::string& host, std::uint16_t port, const std::string& from) {
    int fd = fd_;
    if (!from.empty()) {
        auto it = extraSockets_.find(from);
        if (it == extraSockets_.end()) {
            int extra = boundSocket(from, config_.port, nullptr);
            if (extra < 0) return;
            it = extraSockets_.emplace(from, extra).first;
        }
        fd = it->second;
    }
    sockaddr_in to{};
    to.sin_family = AF_INET;
    to.sin_port = htons(port);
    ::inet_pton(AF_INET, host.c_str(), &to.sin_addr);
    (void)::sendto(fd, data.data(), data.size(), 0, reinterpret_cast<sockaddr*>(&to), sizeof to);
}

}  // namespace lansim
