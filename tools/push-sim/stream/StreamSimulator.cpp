/*
 * Runs a scripted push server on a TCP socket, with or without TLS, and records what clients send.
 * One thread accepts connections and starts a worker for each, which reads bytes, cuts them into
 * elements and answers as the current script says; other threads can send on the newest open
 * connection. The mutex_ guards the script, the connection list and the records, while a
 * connection's writeMutex guards its writes and the closing of its descriptor. Where both are
 * held, writeMutex is taken first. Changes are announced through changed_, which waitUntil sleeps
 * on.
 */
#include "push-sim/stream/StreamSimulator.h"

#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <openssl/err.h>
#include <openssl/evp.h>
#include <openssl/pem.h>
#include <openssl/sha.h>
#include <openssl/ssl.h>

#include <atomic>
#include <chrono>
#include <csignal>
#include <random>
#include <stdexcept>

namespace pushsim {

// Shared by its worker thread, the list of connections and any sender, so it lives until the last
// of them lets go. The fd turns -1 once closed; closing it and using it to write or shut down
// happen under writeMutex, or a sender could hit a number the system has already given to another
// descriptor.
struct StreamSimulator::Connection {
    std::size_t index = 0;
    int fd = -1;
    std::mutex writeMutex;
    // Picks the sizes of split writes. It is drawn from only under writeMutex.
    std::mt19937 rng;
    // The challenge that went out in this connection's header, kept for checking the signature of
    // its bind.
    std::string challenge;
    std::atomic<bool> open{true};  // read under either lock, so atomic
    // Set before the simulator ends a connection itself, so that the end of input that follows
    // isn't taken for a close by the client.
    std::atomic<bool> closedByServer{false};
    // TLS: one session used by the reading thread and by writers, each call
    // under sslMutex; the descriptor is non-blocking once the handshake is done.
    SSL* ssl = nullptr;
    std::mutex sslMutex;
    ~Connection() {
        // The session was given its descriptor by SSL_set_fd, which leaves ownership with the
        // caller, so freeing it doesn't close the fd.
        if (ssl) SSL_free(ssl);
    }
};

namespace {

std::string base64(const unsigned char* data, std::size_t length) {
    std::string out(4 * ((length + 2) / 3) + 1, '\0');
    int n = EVP_EncodeBlock(reinterpret_cast<unsigned char*>(out.data()), data, static_cast<int>(length));
    out.resize(static_cast<std::size_t>(n));
    return out;
}

}  // namespace

// Rebuilds the signature a client should have sent: SHA-1 over the joined fields, in Base64. The
// names after the first part are in alphabetical order, and both sides must join them alike, as
// one moved field changes the whole digest. The user security closes the text as it stands, not
// decoded as it is for frame keys. The 20 digest bytes give 28 characters.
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
    // An absent pf leaves out its name as well, while an empty one still adds "&pf=".
    if (bind.pf) base += "&pf=" + *bind.pf;
    base += "&to=" + bind.to;
    base += "&token=" + bind.token;
    base += "&" + userSecurity;
    unsigned char digest[SHA_DIGEST_LENGTH];
    SHA1(reinterpret_cast<const unsigned char*>(base.data()), base.size(), digest);
    return base64(digest, sizeof digest);
}

namespace {

// Returns null if the certificate or key can't be read or they don't belong together, with
// everything freed on the way. Only the first certificate in the PEM text is read, so a chain
// behind it is not sent.
SSL_CTX* serverContext(const TlsIdentity& identity) {
    SSL_CTX* ctx = SSL_CTX_new(TLS_server_method());
    if (!ctx) return nullptr;
    BIO* certBio = BIO_new_mem_buf(identity.certificatePem.data(), static_cast<int>(identity.certificatePem.size()));
    BIO* keyBio = BIO_new_mem_buf(identity.privateKeyPem.data(), static_cast<int>(identity.privateKeyPem.size()));
    X509* cert = certBio ? PEM_read_bio_X509(certBio, nullptr, nullptr, nullptr) : nullptr;
    EVP_PKEY* key = keyBio ? PEM_read_bio_PrivateKey(keyBio, nullptr, nullptr, nullptr) : nullptr;
    const bool ok = cert && key && SSL_CTX_use_certificate(ctx, cert) == 1 && SSL_CTX_use_PrivateKey(ctx, key) == 1;
    // The context holds its own references to the certificate and key by now, so the local ones
    // are released in both outcomes. The free functions accept null.
    X509_free(cert);
    EVP_PKEY_free(key);
    BIO_free(certBio);
    BIO_free(keyBio);
    if (!ok) {
        SSL_CTX_free(ctx);
        return nullptr;
    }
    // Partial writes let SSL_write report progress after part of the data, which the loop in
    // writeOn counts up. The other mode permits a repeated write to come from a different address.
    SSL_CTX_set_mode(ctx, SSL_MODE_ENABLE_PARTIAL_WRITE | SSL_MODE_ACCEPT_MOVING_WRITE_BUFFER);
    return ctx;
}

// Waits (up to 100 ms) until the descriptor is ready for what TLS wants.
void waitFor(int fd, int sslError) {
    // WANT_WRITE waits for room to send and anything else for input, as TLS may need to read in
    // order to write and the other way round. The time limit makes the calling loops come round
    // and look at the connection again.
    pollfd p{fd, static_cast<short>(sslError == SSL_ERROR_WANT_WRITE ? POLLOUT : POLLIN), 0};
    ::poll(&p, 1, 100);
}

}  // namespace

// When the constructor returns, the socket is listening and port_ is known, so a client can
// connect at once. Any step that fails throws.
StreamSimulator::StreamSimulator(Options options, StreamScript script)
    : options_(std::move(options)), script_(std::make_shared<const StreamScript>(std::move(script))) {
    if (options_.tls) {
        // A TLS write to a client that has gone must fail, not end the process.
        std::signal(SIGPIPE, SIG_IGN);
        tlsContext_ = serverContext(*options_.tls);
        if (!tlsContext_) throw std::runtime_error("the TLS certificate or key can't be used");
    }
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
    // With port 0 the system picks a free port, so the real one is read back from the socket.
    socklen_t len = sizeof addr;
    ::getsockname(listenFd_, reinterpret_cast<sockaddr*>(&addr), &len);
    port_ = ntohs(addr.sin_port);
    // Closing down writes one byte into this pipe, which wakes the accept thread from a poll that
    // has no time limit.
    int pipeFds[2];
    if (::pipe2(pipeFds, O_CLOEXEC) != 0) throw std::runtime_error("pipe() failed");
    wakeRead_ = pipeFds[0];
    wakeWrite_ = pipeFds[1];
    // Started last, because the loop uses the listening socket and the pipe from its first step.
    acceptThread_ = std::thread([this] { acceptLoop(); });
}

// Shuts down in a fixed order: mark as stopping, end the open connections, wake and join the
// accept thread, join the workers, and only then close descriptors, since a thread still running
// could use them.
StreamSimulator::~StreamSimulator() {
    std::vector<std::shared_ptr<Connection>> connections;
    {
        std::lock_guard lock(mutex_);
        // Set under the lock that acceptLoop holds while it registers a connection. A new
        // connection is therefore either in the copy taken here or sees stopping_ and is closed
        // there; none can slip between.
        stopping_ = true;
        connections = connections_;
    }
    for (auto& c : connections) {
        std::lock_guard writeLock(c->writeMutex);
        // Only a shutdown, which makes the worker's blocked read return. The worker closes the
        // descriptor itself.
        if (c->open && c->fd >= 0) ::shutdown(c->fd, SHUT_RDWR);
    }
    char b = 0;
    (void)!::write(wakeWrite_, &b, 1);
    if (acceptThread_.joinable()) acceptThread_.join();
    std::vector<Worker> workers;
    {
        // With the accept thread gone no worker can be added. They are moved out so that the joins
        // run without mutex_, which the workers need in order to finish.
        std::lock_guard lock(mutex_);
        workers.swap(workers_);
    }
    for (auto& w : workers) w.thread.join();
    for (auto& c : connections_)
        if (c->fd >= 0) ::close(c->fd);
    ::close(listenFd_);
    ::close(wakeRead_);
    ::close(wakeWrite_);
    connections_.clear();
    if (tlsContext_) SSL_CTX_free(static_cast<SSL_CTX*>(tlsContext_));
}

void StreamSimulator::say(const std::string& line) {
    if (log) log(line);
}

// The script is replaced as a whole and never changed in place. Code that holds the old one goes
// on with it, and the new one counts from the next time the script is fetched.
void StreamSimulator::setScript(StreamScript script) {
    auto replacement = std::make_shared<const StreamScript>(std::move(script));
    std::lock_guard lock(mutex_);
    script_ = std::move(replacement);
}

StreamScript StreamSimulator::script() const { return *currentScript(); }

// Hands out a shared snapshot, so the caller can read it after the lock is gone and without
// copying the script.
std::shared_ptr<const StreamScript> StreamSimulator::currentScript() const {
    std::lock_guard lock(mutex_);
    return script_;
}

// Counts the connections accepted since the start, as those that are over stay in the list.
std::size_t StreamSimulator::connectionCount() const {
    std::lock_guard lock(mutex_);
    return connections_.size();
}
std::size_t StreamSimulator::openConnectionCount() const {
    std::lock_guard lock(mutex_);
    std::size_t n = 0;
    for (const auto& c : connections_) n += c->open ? 1 : 0;
    return n;
}

// Goes through the names given by afterBindName, so the two can't disagree. The list of values is
// written out by hand: one added to the enum must be added here too, or its name stays unknown.
std::optional<StreamScript::AfterBind> StreamScript::afterBindNamed(const std::string& name) {
    for (auto how : {AfterBind::Stay, AfterBind::Close, AfterBind::EndStream, AfterBind::Malformed, AfterBind::BadUtf8,
                     AfterBind::UndeclaredEntity, AfterBind::StreamError, AfterBind::DeepNesting})
        if (name == afterBindName(how)) return how;
    return std::nullopt;
}

const char* StreamScript::afterBindName(AfterBind how) {
    switch (how) {
        case AfterBind::Stay: return "stay";
        case AfterBind::Close: return "close";
        case AfterBind::EndStream: return "end-stream";
        case AfterBind::Malformed: return "malformed";
        case AfterBind::BadUtf8: return "bad-utf8";
        case AfterBind::UndeclaredEntity: return "entity";
        case AfterBind::StreamError: return "stream-error";
        case AfterBind::DeepNesting: return "deep-nesting";
    }
    return "stay";
}
std::vector<std::string> StreamSimulator::headers() const {
    std::lock_guard lock(mutex_);
    return headers_;
}
// The vector is a copy but the tags in it are shared with the record.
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
    return {elements_.begin(), elements_.end()};
}
std::vector<std::string> StreamSimulator::pingIds() const {
    std::lock_guard lock(mutex_);
    return pingIds_;
}
std::vector<ReceivedAuth> StreamSimulator::auths() const {
    std::lock_guard lock(mutex_);
    return auths_;
}
std::size_t StreamSimulator::tlsHandshakes() const {
    std::lock_guard lock(mutex_);
    return tlsHandshakes_;
}
std::size_t StreamSimulator::whitespaceCount() const {
    std::lock_guard lock(mutex_);
    return whitespace_;
}
// Tells about the newest connection: the flag is cleared when another is accepted. It is set when
// reading ends without the simulator having ended the connection first; a client that sends the
// closing stream tag doesn't set it.
bool StreamSimulator::clientClosed() const {
    std::lock_guard lock(mutex_);
    return clientClosed_;
}

bool StreamSimulator::waitUntil(const std::function<bool()>& done, double timeoutSeconds) const {
    auto deadline = std::chrono::steady_clock::now() + std::chrono::duration<double>(timeoutSeconds);
    // The condition is tested without mutex_, because it may call accessors that lock it
    // themselves. A change between the test and the wait can be missed, so the wait lasts 10 ms at
    // most before the next test. A condition that already holds gives true even with a timeout of
    // 0.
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
        // A poll that fails, for instance when a signal interrupts it, is simply tried again.
        if (::poll(fds, 2, -1) < 0) continue;
        // Looked at before the socket, so a waiting client can't delay the shutdown.
        if (fds[1].revents) return;
        if (!(fds[0].revents & POLLIN)) continue;
        int fd = ::accept4(listenFd_, nullptr, nullptr, SOCK_CLOEXEC);
        if (fd < 0) continue;
        int one = 1;
        ::setsockopt(fd, IPPROTO_TCP, TCP_NODELAY, &one, sizeof one);
        auto connection = std::make_shared<Connection>();
        connection->fd = fd;
        // Held until the worker is registered, so the connection, its index and its thread appear
        // together to anyone who takes the lock.
        std::lock_guard lock(mutex_);
        if (stopping_) {
            ::close(fd);
            return;
        }
        connection->index = connections_.size();
        // Each connection gets a seed of its own that is the same in each run: with script seed 7
        // the third connection has index 2 and seed 9.
        connection->rng.seed(script_->seed + static_cast<unsigned>(connections_.size()));
        connections_.push_back(connection);
        clientClosed_ = false;
        // A long run serves many connections: the threads of those that are
        // over are joined as new ones come.
        reapFinishedWorkers();
        auto done = std::make_shared<std::atomic<bool>>(false);
        workers_.push_back({std::thread([this, connection, done] {
                                serve(connection);
                                // Set as the thread's last step, after serve has returned and
                                // needs no more locks. That lets a finished worker be joined while
                                // mutex_ is held.
                                done->store(true);
                            }),
                            done});
        changed_.notify_all();
    }
}

// The caller holds mutex_. Workers still running are passed over, so the join waits at most for a
// thread that is already on its way out.
void StreamSimulator::reapFinishedWorkers() {
    for (auto it = workers_.begin(); it != workers_.end();) {
        if (it->done->load()) {
            it->thread.join();
            it = workers_.erase(it);
        } else {
            ++it;
        }
    }
}

// Ends only the sending side, so the client still receives everything written before. The
// connection counts as open until the client closes too and the worker sees the end of input.
void StreamSimulator::closeFromServer(Connection& connection) {
    std::lock_guard writeLock(connection.writeMutex);
    if (!connection.open || connection.fd < 0) return;
    connection.closedByServer = true;
    // The end of what was written, then the end of the connection; the client
    // closes its side and the read loop ends the connection.
    ::shutdown(connection.fd, SHUT_WR);
}

// Sends all the bytes or returns false, in which case part of them may be out. The writeMutex is
// held for the whole text, so elements from different threads can't mix on the stream.
bool StreamSimulator::writeOn(Connection& connection, const std::string& bytes) {
    std::size_t split;
    {
        // Read and released before writeMutex is taken, which keeps to the lock order.
        std::lock_guard lock(mutex_);
        split = script_->splitWrites;
    }
    std::lock_guard lock(connection.writeMutex);
    if (!connection.open) return false;
    std::size_t at = 0;
    while (at < bytes.size()) {
        std::size_t n = bytes.size() - at;
        // With splitWrites at 4, ten bytes go out in pieces of 1 to 4 bytes, for example 3, 4, 2
        // and 1. With 0 the whole rest is offered at once.
        if (split > 0) n = std::min(n, std::uniform_int_distribution<std::size_t>(1, split)(connection.rng));
        ssize_t w;
        if (connection.ssl) {
            int error;
            {
                std::lock_guard sslLock(connection.sslMutex);
                w = SSL_write(connection.ssl, bytes.data() + at, static_cast<int>(n));
                // Asked for under the same lock, because the answer belongs to the call just made
                // and another thread's call would change the session's state.
                error = w > 0 ? SSL_ERROR_NONE : SSL_get_error(connection.ssl, static_cast<int>(w));
            }
            if (error == SSL_ERROR_WANT_READ || error == SSL_ERROR_WANT_WRITE) {
                if (!connection.open) return false;
                waitFor(connection.fd, error);
                continue;
            }
        } else {
            // MSG_NOSIGNAL turns a write to a client that has gone into an error instead of a
            // SIGPIPE. The count can be smaller than n, and the loop sends the rest.
            w = ::send(connection.fd, bytes.data() + at, n, MSG_NOSIGNAL);
        }
        if (w <= 0) return false;
        at += static_cast<std::size_t>(w);
        // Pieces go out apart, so the client's reader meets them apart.
        if (split > 0 && at < bytes.size()) std::this_thread::sleep_for(std::chrono::microseconds(200));
    }
    return true;
}

// Writes the bytes as given, without escaping or checks, to the newest connection still open.
// False means that there is none or that the write failed.
bool StreamSimulator::sendRaw(const std::string& bytes) {
    std::shared_ptr<Connection> connection;
    {
        // Released before the write, since writeOn locks mutex_ itself. If the connection closes
        // in between, writeOn finds it no longer open and returns false.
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
    return {clientActions_.begin(), clientActions_.end()};
}

std::size_t StreamSimulator::clientActionCount() const {
    std::lock_guard lock(mutex_);
    return clientActions_.size();
}

// Runs parallel to clientActions(): entry i is the index of the connection that action i came on.
// Both lists grow under one lock, but two calls can see different lengths.
std::vector<std::size_t> StreamSimulator::clientActionConnections() const {
    std::lock_guard lock(mutex_);
    return {clientActionConnections_.begin(), clientActionConnections_.end()};
}

// An ack whose envelope was readable but whose content wasn't is included too, with decoded false.
std::vector<ClientAction> StreamSimulator::acks() const {
    std::lock_guard lock(mutex_);
    std::vector<ClientAction> out;
    for (const auto& a : clientActions_)
        if (a.action == 6) out.push_back(a);
    return out;
}

std::optional<std::string> StreamSimulator::sendPush(const PushSpec& push) {
    const auto current = currentScript();
    const StreamScript& now = *current;
    // The user security is part of the frame key, so without one in the script no push can be
    // sealed.
    if (!now.userSecurity) return std::nullopt;
    PushSpec spec = push;
    // Chosen here and not left to pushStanza, so that the id can be returned and logged.
    if (spec.stanzaId.empty()) spec.stanzaId = PushFrames::freshStanzaId();
    const std::string stanza =
        PushFrames::pushStanza(spec, *now.userSecurity, now.frameKeySeparator, now.domain, now.regSecret);
    if (!sendRaw(stanza)) return std::nullopt;
    say("push " + spec.messageId + " as stanza " + spec.stanzaId);
    return spec.stanzaId;
}

// Ends both directions at once, unlike closeFromServer: the worker's read returns without waiting
// for the client to close.
bool StreamSimulator::closeConnection() {
    std::shared_ptr<Connection> newest;
    {
        std::lock_guard lock(mutex_);
        for (auto it = connections_.rbegin(); it != connections_.rend(); ++it) {
            if ((*it)->open) {
                newest = *it;
                break;
            }
        }
    }
    if (!newest) return false;
    std::lock_guard writeLock(newest->writeMutex);
    // Checked again, as the worker may have closed the connection after mutex_ was released.
    if (!newest->open || newest->fd < 0) return false;
    newest->closedByServer = true;
    ::shutdown(newest->fd, SHUT_RDWR);
    return true;
}

void StreamSimulator::serve(std::shared_ptr<Connection> connection) {
    // A copy for the choices made on connecting. The header and each element fetch the script
    // anew, so a script set later also reaches connections that are already open.
    const StreamScript script = this->script();
    // The way out for each path but the reset. It takes the two locks one after the other, and
    // wakes waiters only once the connection is marked closed.
    auto finish = [&](bool byClient) {
        {
            // Closed here, not when the simulator goes: a long run must not
            // collect descriptors.
            std::lock_guard writeLock(connection->writeMutex);
            connection->open = false;
            if (connection->fd >= 0) {
                ::shutdown(connection->fd, SHUT_RDWR);
                ::close(connection->fd);
                connection->fd = -1;
            }
        }
        std::lock_guard lock(mutex_);
        // A close that the simulator began also ends in a read of zero bytes, and must not count
        // as the client's.
        if (byClient && !connection->closedByServer) clientClosed_ = true;
        changed_.notify_all();
    };
    if (script.onConnect == StreamScript::OnConnect::Refuse) {
        say("connection reset at once (script)");
        // Lingering for zero seconds makes close() send a reset. This path closes by itself
        // because the shutdown in finish would send an orderly end first.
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
    if (tlsContext_) {
        SSL* ssl = SSL_new(static_cast<SSL_CTX*>(tlsContext_));
        SSL_set_fd(ssl, connection->fd);
        // Done in the worker while the descriptor still blocks, so a slow handshake holds up
        // neither the accept loop nor other connections.
        if (SSL_accept(ssl) != 1) {
            say("TLS handshake failed");
            // The session hasn't been handed to the connection yet, so it is freed here.
            SSL_free(ssl);
            ERR_clear_error();
            finish(false);
            return;
        }
        ::fcntl(connection->fd, F_SETFL, ::fcntl(connection->fd, F_GETFL) | O_NONBLOCK);
        {
            std::lock_guard sslLock(connection->sslMutex);
            connection->ssl = ssl;
        }
        std::lock_guard lock(mutex_);
        ++tlsHandshakes_;
        changed_.notify_all();
    }
    SimStreamReader reader;
    std::vector<char> buffer(64 * 1024);
    for (;;) {
        long n = readFrom(*connection, buffer.data(), buffer.size());
        if (n <= 0) {
            say("client closed the connection");
            finish(true);
            return;
        }
        // One read can bring several items or just part of one. The inner loop takes out the
        // complete ones, and the reader keeps the rest for the next read.
        reader.feed(std::string_view(buffer.data(), static_cast<std::size_t>(n)));
        for (;;) {
            auto item = reader.next();
            if (item.status == SimStreamReader::Status::NeedMore) break;
            if (item.status == SimStreamReader::Status::Error) {
                say("unreadable client stream: " + item.error);
                writeOn(*connection, "<stream:error><not-well-formed/></stream:error></stream:stream>");
                // The error ends the connection from this side, so clientClosed() stays false.
                finish(false);
                return;
            }
            if (item.status == SimStreamReader::Status::End) {
                say("client ended its stream");
                writeOn(*connection, "</stream:stream>");
                // An orderly end is answered with the closing tag and isn't counted as a close by
                // the client.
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
                // A stalled client gets no answer, but its input is still read and recorded.
                if (now.onConnect == StreamScript::OnConnect::Stall) continue;
                std::string root = "<stream:stream xmlns:stream='kn' xmlns='kn' from='" + xmlEscape(now.domain) + "'";
                if (now.challenge) {
                    root += " challenge='" + xmlEscape(*now.challenge) + "'";
                    // Kept as sent, so the bind is checked against this value even if the script
                    // has another challenge by then.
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

// Returns the number of bytes read, or zero or less at the end or on an error, which the caller
// treats alike.
long StreamSimulator::readFrom(Connection& connection, char* buffer, std::size_t size) {
    if (!connection.ssl) return static_cast<long>(::recv(connection.fd, buffer, size, 0));
    for (;;) {
        int n, error;
        {
            // The descriptor doesn't block at this point, so the lock is held briefly. A read that
            // waited under it would keep writers out for as long as the client is silent.
            std::lock_guard sslLock(connection.sslMutex);
            n = SSL_read(connection.ssl, buffer, static_cast<int>(size));
            error = n > 0 ? SSL_ERROR_NONE : SSL_get_error(connection.ssl, n);
        }
        if (n > 0) return n;
        if (error != SSL_ERROR_WANT_READ && error != SSL_ERROR_WANT_WRITE) return 0;
        if (!connection.open) return 0;
        waitFor(connection.fd, error);
    }
}

// Sends the bytes that belong to the chosen ending, if any, then ends the sending side. It closes
// for Stay as well, so the caller must leave that value out.
void StreamSimulator::dropAfterBind(Connection& connection, StreamScript::AfterBind how) {
    using AfterBind = StreamScript::AfterBind;
    std::string bytes;
    switch (how) {
        case AfterBind::Stay:
        case AfterBind::Close: break;
        case AfterBind::EndStream: bytes = "</stream:stream>"; break;
        case AfterBind::Malformed: bytes = "<message><a></b></message>"; break;
        case AfterBind::BadUtf8: bytes = "<message><body>\xff\xfe\xc3</body></message>"; break;
        case AfterBind::UndeclaredEntity: bytes = "<message><body>&undeclared;</body></message>"; break;
        case AfterBind::StreamError:
            bytes = "<stream:error><conflict xmlns='urn:ietf:params:xml:ns:xmpp-streams'/></stream:error></stream:stream>";
            break;
        case AfterBind::DeepNesting:
            // The tags are never closed, so the client meets 200 open levels inside its stream.
            for (int i = 0; i < 200; ++i) bytes += "<x>";
            break;
    }
    if (!bytes.empty()) writeOn(connection, bytes);
    say(std::string("connection dropped after the bind (") + StreamScript::afterBindName(how) + ")");
    closeFromServer(connection);
}

void StreamSimulator::handleElement(Connection& connection, const std::shared_ptr<SimElement>& element) {
    // One snapshot serves the whole element, so a script set meanwhile can't mix into the reply.
    const auto current = currentScript();
    const StreamScript& script = *current;
    // Comes before the stall check, so elements of a stalled client are recorded although nothing
    // else is done with them.
    if (script.recordElements) {
        std::lock_guard lock(mutex_);
        elements_.push_back(element->raw);
        changed_.notify_all();
    }
    if (script.onConnect == StreamScript::OnConnect::Stall) return;
    if (element->name == "bind") {
        ReceivedBind bind;
        bind.connection = connection.index;
        bind.raw = element->raw;
        // Missing attributes and children become empty strings and enter the signature that way.
        // Only pf keeps the difference, because the signature leaves it out when absent.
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
            // Recorded before the reply goes out: whoever sees the client react to the reply finds
            // the bind here.
            std::lock_guard lock(mutex_);
            binds_.push_back(bind);
            changed_.notify_all();
        }
        say("bind for channel " + bind.chid + (bind.signatureChecked ? (bind.signatureValid ? ", signature valid" : ", signature INVALID") : ""));
        std::string head = "<bind chid='" + xmlEscape(bind.chid) + "' id='" + xmlEscape(bind.id) + "'";
        // A wrong signature overrules the scripted reply. Without a user security in the script
        // nothing is checked and the script decides. A bindReply that is neither Result nor Error
        // sends nothing.
        if (bind.signatureChecked && !bind.signatureValid) {
            writeOn(connection, head + " type='error'><error type='auth' reason='invalid-sig'/></bind>");
        } else if (script.bindReply == StreamScript::BindReply::Result) {
            writeOn(connection, head + " type='result'/>");
            // The scripted drop follows only a successful bind, after its reply, so the client is
            // bound when the connection goes.
            if (script.afterBind != StreamScript::AfterBind::Stay) dropAfterBind(connection, script.afterBind);
        } else if (script.bindReply == StreamScript::BindReply::Error) {
            writeOn(connection, head + " type='error'><error type='" + xmlEscape(script.bindErrorType) + "' reason='" +
                                    xmlEscape(script.bindErrorReason) + "'/></bind>");
        }
        return;
    }
    if (element->name == "iq") {
        auto query = element->child("query");
        if (query && element->attr("type").value_or("") == "set" &&
            query->attr("xmlns").value_or("") == "jabber:iq:auth") {
            ReceivedAuth auth;
            auth.id = element->attr("id").value_or("");
            auth.username = query->childText("username");
            auth.resource = query->childText("resource");
            auto password = query->child("password");
            auth.hadPassword = password != nullptr;
            // Needs a password both in the request and in the script, and the two must be equal. A
            // script without one refuses each attempt.
            auth.accepted = password && script.authPassword && password->text == *script.authPassword;
            {
                std::lock_guard lock(mutex_);
                auths_.push_back(auth);
                changed_.notify_all();
            }
            say("password authentication for " + auth.username + (auth.accepted ? ": accepted" : ": refused"));
            std::string head = "<iq id='" + xmlEscape(auth.id) + "'";
            if (auth.accepted) {
                writeOn(connection, head + " type='result'/>");
            } else {
                writeOn(connection, head + " type='error'><error code='401' type='auth'><not-authorized "
                                           "xmlns='urn:ietf:params:xml:ns:xmpp-stanzas'/></error></iq>");
            }
            return;
        }
        auto ping = element->child("ping");
        auto type = element->attr("type").value_or("");
        if (ping && type == "get" && ping->attr("xmlns").value_or("") == "urn:xmpp:ping") {
            std::string id = element->attr("id").value_or("");
            say("ping " + id);
            if (script.answerPings) {
                std::string reply = "<iq";
                // The reply takes over chid, and turns from into to, only where the ping had them.
                // A ping with id 7 and from "a" gets a result with id 7 and to "a", without a
                // chid.
                if (auto chid = element->attr("chid")) reply += " chid='" + xmlEscape(*chid) + "'";
                reply += " type='result' id='" + xmlEscape(id) + "'";
                if (auto from = element->attr("from")) reply += " to='" + xmlEscape(*from) + "'";
                reply += "/>";
                writeOn(connection, reply);
            }
            // Recorded once answered: whatever is sent after a ping is seen
            // here follows its answer on the stream.
            std::lock_guard lock(mutex_);
            // Unanswered pings are recorded as well.
            pingIds_.push_back(id);
            changed_.notify_all();
        }
        // Any other iq gets no reply.
        return;
    }
    // The user security is needed to open a channel frame. Without it, or without an "s" child,
    // the message is only logged.
    if (element->name == "message" && script.userSecurity) {
        if (const auto frame = element->child("s")) {
            handleChannelFrame(connection, *element, frame->text, script);
            return;
        }
    }
    if (log) say("element " + element->name);
}

void StreamSimulator::handleChannelFrame(Connection& connection, const SimElement& element, const std::string& frame,
                                         const StreamScript& script) {
    // The frame key is built with this id. A missing one counts as empty, so such a frame decodes
    // only if it was sealed that way.
    const std::string stanzaId = element.attr("id").value_or("");
    ClientAction action = PushFrames::readClientFrame(stanzaId, frame, *script.userSecurity, script.frameKeySeparator);
    const bool decoded = action.decoded;
    const int kind = action.action;
    // Copied out, as are the flag and the action number, because the action is moved into the
    // record before the reply is built.
    const std::string registrationId = decoded && kind == 1 ? action.id : std::string();
    {
        // Action and connection index are added under one lock, which keeps the two lists in step.
        // Undecodable frames are recorded too.
        std::lock_guard lock(mutex_);
        clientActions_.push_back(std::move(action));
        clientActionConnections_.push_back(connection.index);
        changed_.notify_all();
    }
    if (log) say("channel frame, action " + std::to_string(kind) + (decoded ? "" : " (undecodable)"));
    // Only a registration that decoded is answered, since the result has to carry the id from the
    // request. A scripted error code goes out the same way.
    if (decoded && kind == 1 && script.answerRegistration) {
        writeOn(connection, PushFrames::registrationResultStanza(registrationId, script.registrationErrorCode,
                                                                 script.regId, script.regSecret, *script.userSecurity,
                                                                 script.frameKeySeparator, script.domain));
    }
}

}  // namespace pushsim
