/*
 * Plays a UDP device that answers hellos and encrypted JSON commands, with faults that can be
 * changed while it runs. start binds the socket and launches a thread whose loop polls that socket
 * and an eventfd. Each datagram read is decoded, recorded and given an answer under mutex_, and
 * the answer is sent after the lock is released, at once or from a queue of late replies. Other
 * threads read copies under the same mutex or wait on changed_. stop writes to the eventfd, joins
 * the thread and then closes the descriptors.
 */
#include "lan-device-sim/LanDevice.h"

#include <arpa/inet.h>
#include <fcntl.h>
#include <net/if.h>
#include <netdb.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/eventfd.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <random>
#include <thread>

namespace lansim {

// An answer waiting in pending_ until its due time. The destination stays as text and is parsed
// again on sending; an empty `from` means the device's main socket.
struct LanDevice::Pending {
    std::chrono::steady_clock::time_point due;
    Bytes data;
    std::string host;
    std::uint16_t port;
    std::string from;
};

namespace {

// A numeric IPv4 or IPv6 address (an IPv6 one may carry its scope,
// "fe80::1%eth0") with a port; false for anything else.
bool socketAddress(const std::string& address, std::uint16_t port, sockaddr_storage* out, socklen_t* length) {
    addrinfo hints{};
    hints.ai_family = AF_UNSPEC;
    hints.ai_socktype = SOCK_DGRAM;
    // The numeric flags keep getaddrinfo from asking a name server, so a host name fails at once
    // instead of blocking the device's thread.
    hints.ai_flags = AI_NUMERICHOST | AI_NUMERICSERV;
    addrinfo* found = nullptr;
    if (::getaddrinfo(address.c_str(), std::to_string(port).c_str(), &hints, &found) != 0 || !found) return false;
    std::memcpy(out, found->ai_addr, found->ai_addrlen);
    *length = found->ai_addrlen;
    ::freeaddrinfo(found);
    return true;
}

// The text of a sender's address: IPv4 dotted (also for an IPv4-mapped
// sender), IPv6 with its scope when it has one.
std::string addressText(const sockaddr_storage& from) {
    char host[INET6_ADDRSTRLEN + IF_NAMESIZE + 2] = {};
    if (from.ss_family == AF_INET) {
        ::inet_ntop(AF_INET, &reinterpret_cast<const sockaddr_in&>(from).sin_addr, host, sizeof host);
        return host;
    }
    const auto& six = reinterpret_cast<const sockaddr_in6&>(from);
    if (IN6_IS_ADDR_V4MAPPED(&six.sin6_addr)) {
        ::inet_ntop(AF_INET, &six.sin6_addr.s6_addr[12], host, sizeof host);
        return host;
    }
    ::inet_ntop(AF_INET6, &six.sin6_addr, host, sizeof host);
    std::string text = host;
    // The scope has to stay in the text because the reply goes back through socketAddress, and a
    // link-local address without it doesn't say which interface to use. When the index has no
    // name, the number is used instead, as in "%3".
    if (six.sin6_scope_id != 0) {
        char name[IF_NAMESIZE] = {};
        text += "%" + std::string(::if_indextoname(six.sin6_scope_id, name) ? name
                                                                           : std::to_string(six.sin6_scope_id));
    }
    return text;
}

std::uint16_t portOf(const sockaddr_storage& from) {
    return ntohs(from.ss_family == AF_INET ? reinterpret_cast<const sockaddr_in&>(from).sin_port
                                           : reinterpret_cast<const sockaddr_in6&>(from).sin6_port);
}

int boundSocket(const std::string& address, std::uint16_t port, std::string* error, int* errorNumber = nullptr) {
    sockaddr_storage sa{};
    socklen_t length = 0;
    if (!socketAddress(address, port, &sa, &length)) {
        if (error) *error = "not an IPv4 or IPv6 address: " + address;
        return -1;
    }
    int fd = ::socket(sa.ss_family, SOCK_DGRAM | SOCK_CLOEXEC, 0);
    if (fd < 0) {
        if (error) *error = std::string("socket: ") + std::strerror(errno);
        return -1;
    }
    // Keeps an IPv6 socket to IPv6 traffic, so binding "::" doesn't also take the IPv4 port.
    if (sa.ss_family == AF_INET6) {
        int on = 1;
        (void)::setsockopt(fd, IPPROTO_IPV6, IPV6_V6ONLY, &on, sizeof on);
    }
    // No address reuse: a second device on a taken address fails to start
    // instead of silently sharing (and stealing) the first one's datagrams.
    if (::bind(fd, reinterpret_cast<sockaddr*>(&sa), length) != 0) {
        // Set only when bind fails, so start can tell a taken address from a bad one or a failed
        // socket call, for which it doesn't try again. It is read before close can change errno.
        if (errorNumber) *errorNumber = errno;
        if (error) *error = "bind " + address + ":" + std::to_string(port) + ": " + std::strerror(errno);
        ::close(fd);
        return -1;
    }
    return fd;
}

}  // namespace

LanDevice::LanDevice(DeviceConfig config) : config_(std::move(config)) {
    // A token that is not hexadecimal becomes empty here, and start then refuses it; the
    // constructor itself reports nothing.
    token_ = fromHex(config_.token).value_or(Bytes());
    // The methods look properties up by name, so a table that is not an object is replaced by an
    // empty one.
    properties_ = config_.properties.is_object() ? config_.properties : Json::object();
}

// The thread must be joined before its members go, since destroying a joinable std::thread ends
// the process.
LanDevice::~LanDevice() { stop(); }

bool LanDevice::start(std::string* error, double waitSeconds) {
    if (token_.size() != 16) {
        if (error) *error = "the token must be 32 hexadecimal digits";
        return false;
    }
    // There is at least one try, even with a wait of 0. With 0.12 seconds and an address that
    // stays taken, tries come at about 0, 50, 100 and 150 ms, and the last one returns false. A
    // failed try leaves its text in *error even when a later one succeeds, so the text counts only
    // when the result is false.
    const auto giveUp = std::chrono::steady_clock::now() + std::chrono::duration<double>(waitSeconds);
    for (;;) {
        int errorNumber = 0;
        fd_ = boundSocket(config_.address, config_.port, error, &errorNumber);
        if (fd_ >= 0) break;
        if (errorNumber != EADDRINUSE || std::chrono::steady_clock::now() >= giveUp) return false;
        std::this_thread::sleep_for(std::chrono::milliseconds(50));
    }
    wakeFd_ = ::eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK);
    // Set before the thread exists, because currentStamp reads it there without a lock.
    started_ = std::chrono::steady_clock::now();
    thread_ = std::thread([this] { run(); });
    return true;
}

void LanDevice::stop() {
    // Makes a second call, or one after a failed start, do nothing.
    if (!thread_.joinable()) return;
    // Makes the eventfd readable, which ends a poll that may otherwise wait without limit.
    std::uint64_t one = 1;
    (void)::write(wakeFd_, &one, sizeof one);
    // The descriptors and extraSockets_ are used by the thread without a lock, so they may be
    // closed only once it has ended.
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

// The copy holds the canned replies as they stand now, without those runMethod has already used
// up.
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
    // The condition is tested before waiting, so a count already reached returns true at once;
    // false means the time ran out.
    return changed_.wait_for(lock, std::chrono::duration<double>(timeoutSeconds),
                             [&] { return received_.size() >= count; });
}

std::size_t LanDevice::answered() const {
    std::lock_guard lock(mutex_);
    return answered_;
}

Json LanDevice::property(const std::string& name) const {
    std::lock_guard lock(mutex_);
    // An unknown name gives null. The test is needed because operator[] on a const object must not
    // be given a missing key.
    return properties_.contains(name) ? properties_[name] : Json();
}

std::uint32_t LanDevice::currentStamp() const {
    if (config_.fixedStamp) return *config_.fixedStamp;
    // Counts whole seconds: with a base of 1000, 2.9 seconds after start gives 1002.
    auto elapsed = std::chrono::duration_cast<std::chrono::seconds>(std::chrono::steady_clock::now() - started_);
    return config_.stampBase + static_cast<std::uint32_t>(elapsed.count());
}

void LanDevice::run() {
    // Larger than the largest UDP payload, so no datagram is cut short.
    std::vector<std::uint8_t> buffer(65536);
    for (;;) {
        // Stays -1 when nothing is pending, which lets poll wait until a datagram or stop arrives.
        int waitMillis = -1;
        {
            std::lock_guard lock(mutex_);
            auto now = std::chrono::steady_clock::now();
            for (const auto& p : pending_) {
                auto left = std::chrono::duration_cast<std::chrono::milliseconds>(p->due - now).count();
                // An overdue reply must give 0, since a negative timeout would make poll wait
                // forever. The rounding is downwards, so with less than a millisecond left the
                // loop goes round again until the reply is due.
                int ms = static_cast<int>(std::max<long long>(0, left));
                waitMillis = waitMillis < 0 ? ms : std::min(waitMillis, ms);
            }
        }
        pollfd fds[2] = {{fd_, POLLIN, 0}, {wakeFd_, POLLIN, 0}};
        int n = ::poll(fds, 2, waitMillis);
        if (n < 0 && errno != EINTR) return;
        // Tested first, so stop wins over datagrams still unread and replies still pending.
        if (fds[1].revents & POLLIN) return;
        // Replies that have come due.
        std::vector<std::unique_ptr<Pending>> due;
        {
            // Due replies are moved out under the lock and sent after it is released, because
            // sendNow locks the same non-recursive mutex.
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
            sockaddr_storage from{};
            socklen_t fromLength = sizeof from;
            ssize_t got = ::recvfrom(fd_, buffer.data(), buffer.size(), 0, reinterpret_cast<sockaddr*>(&from),
                                     &fromLength);
            if (got < 0) continue;
            handle(Bytes(buffer.begin(), buffer.begin() + got), addressText(from), portOf(from));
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
        // Both sizes must be 32. A 32-byte datagram whose length field says 64 is no hello, and
        // openPacket refuses it too, so it is recorded without an answer.
        in.hello = data.size() == kHeaderSize && header->length == kHeaderSize;
        if (!in.hello) {
            if (auto plain = openPacket(data, token_)) {
                // Parses without exceptions; a body that opens but is not JSON leaves `command`
                // empty and gets no answer.
                auto json = Json::parse(*plain, nullptr, false);
                if (!json.is_discarded()) in.command = std::move(json);
            }
        }
    }
    std::optional<Bytes> answer;
    int late = 0;
    int duplicate = -1;
    std::string replyFrom;
    {
        std::lock_guard lock(mutex_);
        ++datagrams_;
        // Recorded before the silence test, so ignored datagrams also show up in received() and
        // wake waitForDatagrams.
        received_.push_back(in);
        changed_.notify_all();
        // datagrams_ counts from construction and setFaults doesn't reset it: with ignoreFirst at
        // 2 the third datagram is answered, but setting it to 2 after five have come silences
        // none.
        const bool quiet = faults_.silent || datagrams_ <= static_cast<std::size_t>(std::max(0, faults_.ignoreFirst));
        if (!quiet) {
            answer = answerFor(in, faults_);
            late = faults_.lateMillis;
            duplicate = faults_.duplicateMillis;
            replyFrom = faults_.replyFrom;
        }
        // Counts datagrams that got an answer, before it is sent; a duplicate raises only sent_.
        if (answer) ++answered_;
    }
    if (!answer) return;
    // The copy is handed over first because the next call moves the answer away. With 100 ms late
    // and 50 ms duplicate, the answer goes at 100 ms and the copy at 150 ms.
    if (duplicate >= 0) sendLater(*answer, host, port, late + duplicate, replyFrom);
    sendLater(std::move(*answer), host, port, late, replyFrom);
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
        // A wrong token that is not 16 bytes of hexadecimal is ignored and the real one stays in
        // use. Incoming commands are still opened with token_, so a client that seals with the
        // wrong token it was shown gets no answer.
        if (auto wrong = fromHex(faults.wrongToken); wrong && wrong->size() == 16) sealWith = *wrong;
    }
    if (in.hello) {
        Bytes field = faults.hideToken ? Bytes(16, 0xFF) : sealWith;
        return helloPacket(config_.did, currentStamp(), field);
    }
    // Returns before runMethod, so a replayed command changes no property and uses up no canned
    // reply.
    if (faults.replayFirstReply && capturedReply_) return *capturedReply_;
    Json reply = runMethod(*in.command, faults);
    Bytes packet = sealedPacket(config_.did, currentStamp(), sealWith, reply.dump());
    // Byte 20 lies in the checksum field, bytes 16 to 31, and XOR with a nonzero value always
    // changes it.
    if (faults.badChecksum) packet[20] ^= 0x5A;
    // Kept even while the replay fault is off, so turning it on later plays back the earliest
    // command reply, with its old id and stamp and a spoiled checksum if it had one.
    if (!capturedReply_) capturedReply_ = packet;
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
    // Canned replies come before the built-in methods, so a canned "toggle" leaves the property
    // table alone. An empty queue falls through to the built-in method.
    if (auto canned = faults.replies.find(method); canned != faults.replies.end() && !canned->second.empty()) {
        reply = canned->second.front();
        // The last reply stays in the queue: with A and B queued, three requests get A, B and B.
        if (canned->second.size() > 1) canned->second.pop_front();
        reply["id"] = id;
        return reply;
    }
    reply["id"] = id;
    if (method == "get_prop") {
        Json values = Json::array();
        if (params.is_array()) {
            for (const auto& name : params) {
                // Unknown names give "" so that values keep the positions of the names asked for:
                // ["power", "x"] gives ["off", ""].
                values.push_back(name.is_string() && properties_.contains(name.get<std::string>())
                                     ? properties_[name.get<std::string>()]
                                     : Json(""));
            }
        }
        reply["result"] = values;
    } else if (method == "toggle") {
        // A missing "power" counts as off, so the first toggle turns it on.
        properties_["power"] = properties_.value("power", "off") == "on" ? "off" : "on";
        reply["result"] = Json::array({"ok"});
    } else if (method.rfind("set_", 0) == 0 && method.size() > 4 && params.is_array() && params.size() == 1) {
        // "set_power" with ["on"] writes "on" to "power"; a name not yet in the table is added.
        properties_[method.substr(4)] = params[0];
        reply["result"] = Json::array({"ok"});
    } else if (method == "ivOK.config_router") {
        if (!params.is_object() || !params.contains("ssid") || !params.contains("passwd")) {
            reply["error"] = {{"code", -32602}, {"message", "Invalid params"}};
        } else {
            // This entry is what ivOK.wifi_assoc_state looks for to report ONLINE, and get_prop
            // can read it as well. The password has to be present but is not stored.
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

// Call without holding mutex_, which is locked further down. It runs on the polling thread, so a
// queued reply needs no wake-up: the loop works out its timeout again before the next poll.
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
        // A socket for another source address is opened on first use with the device's own port
        // and kept until stop. If it can't be bound, the answer is dropped and sent_ doesn't rise.
        auto it = extraSockets_.find(from);
        if (it == extraSockets_.end()) {
            int extra = boundSocket(from, config_.port, nullptr);
            if (extra < 0) return;
            it = extraSockets_.emplace(from, extra).first;
        }
        fd = it->second;
    }
    sockaddr_storage to{};
    socklen_t length = 0;
    if (!socketAddress(host, port, &to, &length)) return;
    (void)::sendto(fd, data.data(), data.size(), 0, reinterpret_cast<sockaddr*>(&to), length);
    std::lock_guard lock(mutex_);
    // Raised after sendto whatever it returned, so waitForSent doesn't wake before the datagram
    // was handed over.
    ++sent_;
    // Waiters for received and for sent datagrams share this condition variable, so all are woken
    // and each tests its own count.
    changed_.notify_all();
}

std::size_t LanDevice::sent() const {
    std::lock_guard lock(mutex_);
    return sent_;
}

bool LanDevice::waitForSent(std::size_t count, double timeoutSeconds) const {
    std::unique_lock lock(mutex_);
    return changed_.wait_for(lock, std::chrono::duration<double>(timeoutSeconds), [&] { return sent_ >= count; });
}

}  // namespace lansim
