#include "push-sim/stream/StreamSimulator.h"

#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <openssl/evp.h>
#include <openssl/sha.h>

#include <atomic>
#include <chrono>
#include <random>
#include <stdexcept>

namespace pushsim {

struct StreamSimulator::Connection {
    int fd = -1;
    std::mutex writeMutex;
    std::mt19937 rng;
    std::string challenge;
    std::atomic<bool> open{true};  // read under either lock, so atomic
    std::atomic<bool> closedByServer{false};
};

namespace {

std::string base64(const unsigned char* data, std::size_t length) {
    std::string out(4 * ((length + 2) / 3) + 1, '\0');
    int n = EVP_EncodeBlock(reinterpret_cast<unsigned char*>(out.data()), data, static_cast<int>(length));
    out.resize(static_cast<std::size_t>(n));
    return out;
}

}  // namespace

std::string StreamSimulator::expectedSignature(const ReceivedBind& bind, const std::string& challenge,
                                               const std::string& userSecurity) {
    std::string base = "KNPUSH-PASS";
    base += "&challenge=" + challenge;
    base += "&chid=" + bind.chid;
    base += "&client_attrs=" + bind.clientAttrs;
    base += "&cloud_attrs=" + bind.cloudAttrs;
    base += "&from=" + bind.from;
    base += "&id=" + bind.id;
    base += "&kick=" + bind.kick;
    if (bind.pf) base += "&pf=" + *bind.pf;
    base += "&to=" + bind.to;
    base += "&token=" + bind.token;
    base += "&" + userSecurity;
    unsigned char digest[SHA_DIGEST_LENGTH];
    SHA1(reinterpret_cast<const unsigned char*>(base.data()), base.size(), digest);
    return base64(digest, sizeof digest);
}

StreamSimulator::StreamSimulator(Options options, StreamScript script)
    : options_(std::move(options)), script_(std::move(script)) {
    listenFd_ = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    if (listenFd_ < 0) throw std::runtime_error("socket() failed");
    int one = 1;
    ::setsockopt(listenFd_, SOL_SOCKET, SO_REUSEADDR, &one, sizeof one);
    sockaddr_in addr{};
    addr.sin_family = AF_INET;
    addr.sin_port = htons(options_.port);
    if (::inet_pton(AF_INET, options_.address.c_str(), &addr.sin_addr) != 1)
        throw std::runtime_error("bad address " + options_.address);
    if (::bind(listenFd_, reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0 || ::listen(listenFd_, 16) != 0) {
        ::close(listenFd_);
        throw std::runtime_error("can't listen on " + options_.address + ":" + std::to_string(options_.port));
    }
    socklen_t len = sizeof addr;
    ::getsockname(listenFd_, reinterpret_cast<sockaddr*>(&addr), &len);
    port_ = ntohs(addr.sin_port);
    int pipeFds[2];
    if (::pipe2(pipeFds, O_CLOEXEC) != 0) throw std::runtime_error("pipe() failed");
    wakeRead_ = pipeFds[0];
    wakeWrite_ = pipeFds[1];
    acceptThread_ = std::thread([this] { acceptLoop(); });
}

StreamSimulator::~StreamSimulator() {
    {
        std::lock_guard lock(mutex_);
        stopping_ = true;
        for (auto& c : connections_)
            if (c->open) ::shutdown(c->fd, SHUT_RDWR);
    }
    char b = 0;
    (void)!::write(wakeWrite_, &b, 1);
    if (acceptThread_.joinable()) acceptThread_.join();
    std::vector<std::thread> workers;
    {
        std::lock_guard lock(mutex_);
        workers.swap(workers_);
    }
    for (auto& t : workers) t.join();
    for (auto& c : connections_)
        if (c->fd >= 0) ::close(c->fd);
    ::close(listenFd_);
    ::close(wakeRead_);
    ::close(wakeWrite_);
}

void StreamSimulator::say(const std::string& line) {
    if (log) log(line);
}

void StreamSimulator::setScript(StreamScript script) {
    std::lock_guard lock(mutex_);
    script_ = std::move(script);
}

StreamScript StreamSimulator::script() const {
    std::lock_guard lock(mutex_);
    return script_;
}

std::size_t StreamSimulator::connectionCount() const {
    std::lock_guard lock(mutex_);
    return connections_.size();
}
std::vector<std::string> StreamSimulator::headers() const {
    std::lock_guard lock(mutex_);
    return headers_;
}
std::vector<std::shared_ptr<SimElement>> StreamSimulator::headerTags() const {
    std::lock_guard lock(mutex_);
    return headerTags_;
}
std::vector<ReceivedBind> StreamSimulator::binds() const {
    std::lock_guard lock(mutex_);
    return binds_;
}
std::vector<std::string> StreamSimulator::elements() const {
    std::lock_guard lock(mutex_);
    return elements_;
}
std::vector<std::string> StreamSimulator::pingIds() const {
    std::lock_guard lock(mutex_);
    return pingIds_;
}
std::size_t StreamSimulator::whitespaceCount() const {
    std::lock_guard lock(mutex_);
    return whitespace_;
}
bool StreamSimulator::clientClosed() const {
    std::lock_guard lock(mutex_);
    return clientClosed_;
}

bool StreamSimulator::waitUntil(const std::function<bool()>& done, double timeoutSeconds) const {
    auto deadline = std::chrono::steady_clock::now() + std::chrono::duration<double>(timeoutSeconds);
    while (!done()) {
        if (std::chrono::steady_clock::now() >= deadline) return false;
        std::unique_lock lock(mutex_);
        changed_.wait_for(lock, std::chrono::milliseconds(10));
    }
    return true;
}

void StreamSimulator::acceptLoop() {
    for (;;) {
        pollfd fds[2] = {{listenFd_, POLLIN, 0}, {wakeRead_, POLLIN, 0}};
        if (::poll(fds, 2, -1) < 0) continue;
        if (fds[1].revents) return;
        if (!(fds[0].revents & POLLIN)) continue;
        int fd = ::accept4(listenFd_, nullptr, nullptr, SOCK_CLOEXEC);
        if (fd < 0) continue;
        int one = 1;
        ::setsockopt(fd, IPPROTO_TCP, TCP_NODELAY, &one, sizeof one);
        auto connection = std::make_shared<Connection>();
        connection->fd = fd;
        std::lock_guard lock(mutex_);
        if (stopping_) {
            ::close(fd);
            return;
        }
        connection->rng.seed(script_.seed + static_cast<unsigned>(connections_.size()));
        connections_.push_back(connection);
        clientClosed_ = false;
        workers_.emplace_back([this, connection] { serve(connection); });
        changed_.notify_all();
    }
}

bool StreamSimulator::writeOn(Connection& connection, const std::string& bytes) {
    std::size_t split;
    {
        std::lock_guard lock(mutex_);
        split = script_.splitWrites;
    }
    std::lock_guard lock(connection.writeMutex);
    if (!connection.open) return false;
    std::size_t at = 0;
    while (at < bytes.size()) {
        std::size_t n = bytes.size() - at;
        if (split > 0) n = std::min(n, std::uniform_int_distribution<std::size_t>(1, split)(connection.rng));
        ssize_t w = ::send(connection.fd, bytes.data() + at, n, MSG_NOSIGNAL);
        if (w <= 0) return false;
        at += static_cast<std::size_t>(w);
        // Pieces go out apart, so the client's reader meets them apart.
        if (split > 0 && at < bytes.size()) std::this_thread::sleep_for(std::chrono::microseconds(200));
    }
    return true;
}

bool StreamSimulator::sendRaw(const std::string& bytes) {
    std::shared_ptr<Connection> connection;
    {
        std::lock_guard lock(mutex_);
        for (auto it = connections_.rbegin(); it != connections_.rend(); ++it)
            if ((*it)->open) {
                connection = *it;
                break;
            }
    }
    return connection && writeOn(*connection, bytes);
}

bool StreamSimulator::sendError(const std::string& type, const std::string& reason, const std::string& text) {
    return sendRaw("<error type='" + xmlEscape(type) + "' reason='" + xmlEscape(reason) + "'>" + xmlEscape(text) +
                   "</error>");
}

std::vector<ClientAction> StreamSimulator::clientActions() const {
    std::lock_guard lock(mutex_);
    return clientActions_;
}

std::vector<ClientAction> StreamSimulator::acks() const {
    std::lock_guard lock(mutex_);
    std::vector<ClientAction> out;
    for (const auto& a : clientActions_)
        if (a.action == 6) out.push_back(a);
    return out;
}

std::optional<std::string> StreamSimulator::sendPush(const PushSpec& push) {
    const StreamScript now = script();
    if (!now.userSecurity) return std::nullopt;
    PushSpec spec = push;
    if (spec.stanzaId.empty()) spec.stanzaId = PushFrames::freshStanzaId();
    const std::string stanza =
        PushFrames::pushStanza(spec, *now.userSecurity, now.frameKeySeparator, now.domain, now.regSecret);
    if (!sendRaw(stanza)) return std::nullopt;
    say("push " + spec.messageId + " as stanza " + spec.stanzaId);
    return spec.stanzaId;
}

bool StreamSimulator::closeConnection() {
    std::lock_guard lock(mutex_);
    for (auto it = connections_.rbegin(); it != connections_.rend(); ++it) {
        if ((*it)->open) {
            (*it)->closedByServer = true;
            ::shutdown((*it)->fd, SHUT_RDWR);
            return true;
        }
    }
    return false;
}

void StreamSimulator::serve(std::shared_ptr<Connection> connection) {
    const StreamScript script = this->script();
    auto finish = [&](bool byClient) {
        {
            std::lock_guard writeLock(connection->writeMutex);
            connection->open = false;
            ::shutdown(connection->fd, SHUT_RDWR);
        }
        std::lock_guard lock(mutex_);
        if (byClient && !connection->closedByServer) clientClosed_ = true;
        changed_.notify_all();
    };
    if (script.onConnect == StreamScript::OnConnect::Refuse) {
        say("connection reset at once (script)");
        linger reset{1, 0};
        ::setsockopt(connection->fd, SOL_SOCKET, SO_LINGER, &reset, sizeof reset);
        std::lock_guard writeLock(connection->writeMutex);
        connection->open = false;
        ::close(connection->fd);  // with a zero linger: a reset, not an orderly close
        connection->fd = -1;
        std::lock_guard lock(mutex_);
        changed_.notify_all();
        return;
    }
    if (script.onConnect == StreamScript::OnConnect::Close) {
        say("connection closed at once (script)");
        finish(false);
        return;
    }
    SimStreamReader reader;
    char buffer[4096];
    for (;;) {
        ssize_t n = ::recv(connection->fd, buffer, sizeof buffer, 0);
        if (n <= 0) {
            say("client closed the connection");
            finish(true);
            return;
        }
        reader.feed(std::string_view(buffer, static_cast<std::size_t>(n)));
        for (;;) {
            auto item = reader.next();
            if (item.status == SimStreamReader::Status::NeedMore) break;
            if (item.status == SimStreamReader::Status::Error) {
                say("unreadable client stream: " + item.error);
                writeOn(*connection, "<stream:error><not-well-formed/></stream:error></stream:stream>");
                finish(false);
                return;
            }
            if (item.status == SimStreamReader::Status::End) {
                say("client ended its stream");
                writeOn(*connection, "</stream:stream>");
                finish(false);
                return;
            }
            if (item.status == SimStreamReader::Status::Whitespace) {
                std::lock_guard lock(mutex_);
                ++whitespace_;
                changed_.notify_all();
                continue;
            }
            if (item.status == SimStreamReader::Status::Header) {
                {
                    std::lock_guard lock(mutex_);
                    headers_.push_back(item.element->raw);
                    headerTags_.push_back(item.element);
                    changed_.notify_all();
                }
                say("header: " + item.element->raw);
                const StreamScript now = this->script();
                if (now.onConnect == StreamScript::OnConnect::Stall) continue;
                std::string root = "<stream:stream xmlns:stream='kn' xmlns='kn' from='" + xmlEscape(now.domain) + "'";
                if (now.challenge) {
                    root += " challenge='" + xmlEscape(*now.challenge) + "'";
                    connection->challenge = *now.challenge;
                }
                root += " version='105'>";
                writeOn(*connection, root);
                continue;
            }
            handleElement(*connection, item.element);
        }
    }
}

void StreamSimulator::handleElement(Connection& connection, const std::shared_ptr<SimElement>& element) {
    const StreamScript script = this->script();
    {
        std::lock_guard lock(mutex_);
        elements_.push_back(element->raw);
        changed_.notify_all();
    }
    if (script.onConnect == StreamScript::OnConnect::Stall) return;
    if (element->name == "bind") {
        ReceivedBind bind;
        bind.raw = element->raw;
        bind.chid = element->attr("chid").value_or("");
        bind.id = element->attr("id").value_or("");
        bind.from = element->attr("from").value_or("");
        bind.to = element->attr("to").value_or("");
        bind.token = element->childText("token");
        bind.kick = element->childText("kick");
        bind.sig = element->childText("sig");
        bind.method = element->childText("method");
        bind.clientAttrs = element->childText("client_attrs");
        bind.cloudAttrs = element->childText("cloud_attrs");
        if (auto pf = element->child("pf")) bind.pf = pf->text;
        if (script.userSecurity) {
            bind.signatureChecked = true;
            bind.signatureValid = expectedSignature(bind, connection.challenge, *script.userSecurity) == bind.sig;
        }
        {
            std::lock_guard lock(mutex_);
            binds_.push_back(bind);
            changed_.notify_all();
        }
        say("bind for channel " + bind.chid + (bind.signatureChecked ? (bind.signatureValid ? ", signature valid" : ", signature INVALID") : ""));
        std::string head = "<bind chid='" + xmlEscape(bind.chid) + "' id='" + xmlEscape(bind.id) + "'";
        if (bind.signatureChecked && !bind.signatureValid) {
            writeOn(connection, head + " type='error'><error type='auth' reason='invalid-sig'/></bind>");
        } else if (script.bindReply == StreamScript::BindReply::Result) {
            writeOn(connection, head + " type='result'/>");
        } else if (script.bindReply == StreamScript::BindReply::Error) {
            writeOn(connection, head + " type='error'><error type='" + xmlEscape(script.bindErrorType) + "' reason='" +
                                    xmlEscape(script.bindErrorReason) + "'/></bind>");
        }
        return;
    }
    if (element->name == "iq") {
        auto ping = element->child("ping");
        auto type = element->attr("type").value_or("");
        if (ping && type == "get" && ping->attr("xmlns").value_or("") == "urn:xmpp:ping") {
            std::string id = element->attr("id").value_or("");
            {
                std::lock_guard lock(mutex_);
                pingIds_.push_back(id);
                changed_.notify_all();
            }
            say("ping " + id);
            if (!script.answerPings) return;
            std::string reply = "<iq";
            if (auto chid = element->attr("chid")) reply += " chid='" + xmlEscape(*chid) + "'";
            reply += " type='result' id='" + xmlEscape(id) + "'";
            if (auto from = element->attr("from")) reply += " to='" + xmlEscape(*from) + "'";
            reply += "/>";
            writeOn(connection, reply);
        }
        return;
    }
    if (element->name == "message" && element->child("s") && script.userSecurity) {
        const std::string stanzaId = element->attr("id").value_or("");
        ClientAction action = PushFrames::readClientFrame(stanzaId, element->childText("s"), *script.userSecurity,
                                                          script.frameKeySeparator);
        {
            std::lock_guard lock(mutex_);
            clientActions_.push_back(action);
            changed_.notify_all();
        }
        say("channel frame, action " + std::to_string(action.action) + (action.decoded ? "" : " (undecodable)"));
        if (action.decoded && action.action == 1 && script.answerRegistration) {
            writeOn(connection, PushFrames::registrationResultStanza(action.id, script.registrationErrorCode,
                                                                     script.regId, script.regSecret,
                                                                     *script.userSecurity, script.frameKeySeparator,
                                                                     script.domain));
        }
        return;
    }
    say("element " + element->name);
}

}  // namespace pushsim
