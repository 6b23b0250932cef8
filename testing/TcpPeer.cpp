/*
 * Listens on a local address and serves each accepted connection on a worker thread that runs the
 * test's handler. The constructor prepares the CA, certificate and socket before it starts the
 * accept thread, and the destructor takes this down in a strict order. A connection begins as
 * plain TCP, and its reads and writes go through OpenSSL once the handler starts TLS. The peer's
 * mutex guards the open descriptors and the counters, and a condition variable wakes tests waiting
 * on them.
 */
#include "testing/TcpPeer.h"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <openssl/err.h>
#include <openssl/pem.h>
#include <openssl/ssl.h>
#include <poll.h>
#include <pthread.h>
#include <signal.h>
#include <sys/eventfd.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <fstream>

namespace ombrik::test {

namespace {

// Setup errors end the whole test process, since no test could go on without its peer.
[[noreturn]] void fail(const char* what) {
    std::fprintf(stderr, "TCP peer: %s\n", what);
    std::abort();
}

SSL_CTX* serverContext(const TestCertificateAuthority::Issued& issued) {
    SSL_CTX* ctx = SSL_CTX_new(TLS_server_method());
    // The BIO reads the PEM text in place without copying it, so issued must stay alive until the
    // BIO is freed.
    BIO* certBio = BIO_new_mem_buf(issued.certificatePem.data(), static_cast<int>(issued.certificatePem.size()));
    X509* cert = PEM_read_bio_X509(certBio, nullptr, nullptr, nullptr);
    BIO_free(certBio);
    BIO* keyBio = BIO_new_mem_buf(issued.privateKeyPem.data(), static_cast<int>(issued.privateKeyPem.size()));
    EVP_PKEY* key = PEM_read_bio_PrivateKey(keyBio, nullptr, nullptr, nullptr);
    BIO_free(keyBio);
    if (!cert || !key || SSL_CTX_use_certificate(ctx, cert) != 1 || SSL_CTX_use_PrivateKey(ctx, key) != 1) {
        fail("can't load the certificate");
    }
    // The context holds its own references to the certificate and key, so the local ones are
    // released here.
    X509_free(cert);
    EVP_PKEY_free(key);
    return ctx;
}

using Clock = std::chrono::steady_clock;

// Never negative, because poll() takes a negative time-out as waiting without end. At 0 it still
// picks up data that has already arrived.
int remainingMs(Clock::time_point deadline) {
    auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - Clock::now()).count();
    return left < 0 ? 0 : static_cast<int>(left);
}

}  // namespace

TcpPeer::Connection::~Connection() { close(); }

std::optional<platform::Bytes> TcpPeer::Connection::read(std::size_t maxLength, double timeoutSeconds) {
    if (fd_ < 0) return std::nullopt;
    auto* ssl = static_cast<SSL*>(ssl_);
    // OpenSSL may already hold decrypted bytes that poll() can't see on the socket. After read(10)
    // on a 100-byte record, 90 bytes wait there, and polling first could time out with data at
    // hand.
    if (!(ssl && SSL_pending(ssl) > 0)) {
        pollfd p{fd_, POLLIN, 0};
        if (::poll(&p, 1, static_cast<int>(timeoutSeconds * 1000)) <= 0) return std::nullopt;
    }
    platform::Bytes buffer(maxLength);
    ssize_t n = ssl ? SSL_read(ssl, buffer.data(), static_cast<int>(maxLength)) : ::recv(fd_, buffer.data(), maxLength, 0);
    if (n <= 0) return std::nullopt;
    buffer.resize(static_cast<std::size_t>(n));
    return buffer;
}

std::optional<platform::Bytes> TcpPeer::Connection::readExactly(std::size_t length, double timeoutSeconds) {
    // One deadline covers all chunks, so a slow sender doesn't get the full time-out again for
    // each piece. If it fails, the bytes read so far are lost; a length of 0 succeeds without
    // reading.
    auto deadline = Clock::now() + std::chrono::duration_cast<Clock::duration>(std::chrono::duration<double>(timeoutSeconds));
    platform::Bytes out;
    while (out.size() < length) {
        auto chunk = read(length - out.size(), remainingMs(deadline) / 1000.0);
        if (!chunk) return std::nullopt;
        out.insert(out.end(), chunk->begin(), chunk->end());
    }
    return out;
}

platform::Bytes TcpPeer::Connection::readToEnd(double timeoutSeconds) {
    auto deadline = Clock::now() + std::chrono::duration_cast<Clock::duration>(std::chrono::duration<double>(timeoutSeconds));
    platform::Bytes out;
    while (auto chunk = read(65536, remainingMs(deadline) / 1000.0)) out.insert(out.end(), chunk->begin(), chunk->end());
    return out;
}

// Loops because send() may take only part of the data. False can therefore come after some bytes
// have already gone out.
bool TcpPeer::Connection::write(const platform::Bytes& data) {
    if (fd_ < 0) return false;
    auto* ssl = static_cast<SSL*>(ssl_);
    std::size_t sent = 0;
    while (sent < data.size()) {
        ssize_t n = ssl ? SSL_write(ssl, data.data() + sent, static_cast<int>(data.size() - sent))
                        : ::send(fd_, data.data() + sent, data.size() - sent, MSG_NOSIGNAL);
        if (n <= 0) return false;
        sent += static_cast<std::size_t>(n);
    }
    return true;
}

bool TcpPeer::Connection::startTls() {
    if (fd_ < 0 || ssl_) return false;
    SSL* ssl = SSL_new(static_cast<SSL_CTX*>(peer_.tlsContext_));
    SSL_set_fd(ssl, fd_);
    // Stored before the handshake so that close() frees it even when the handshake fails. A second
    // call on this connection then answers false.
    ssl_ = ssl;
    if (SSL_accept(ssl) != 1) {
        // OpenSSL's error queue belongs to the thread, and leftovers could confuse later calls on
        // it.
        ERR_clear_error();
        return false;
    }
    return true;
}

// May be called repeatedly: the handler can close early and the destructor then finds nothing to
// do. It locks the peer's mutex, so the caller must not hold it.
void TcpPeer::Connection::close() {
    if (fd_ < 0) return;
    if (ssl_) {
        SSL_free(static_cast<SSL*>(ssl_));
        ssl_ = nullptr;
    }
    {
        std::lock_guard lock(peer_.mutex_);
        // Taken off the list before the descriptor is closed. The system may reuse the number at
        // once, and the peer's destructor could otherwise shut down an unrelated socket.
        std::erase(peer_.openFds_, fd_);
    }
    ::close(fd_);
    fd_ = -1;
}

TcpPeer::TcpPeer(Options options, Handler handler) : options_(std::move(options)), handler_(std::move(handler)) {
    ca_ = std::make_unique<TestCertificateAuthority>("Ombrik Test Peer CA");
    auto issued = ca_->issue(options_.hostNames, {options_.address});
    tlsContext_ = serverContext(issued);
    std::ofstream(folder_.path() / "ca.pem") << ca_->certificatePem();

    listenFd_ = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    int on = 1;
    ::setsockopt(listenFd_, SOL_SOCKET, SO_REUSEADDR, &on, sizeof on);
    sockaddr_in addr{};
    addr.sin_family = AF_INET;
    addr.sin_port = htons(options_.port);
    if (inet_pton(AF_INET, options_.address.c_str(), &addr.sin_addr) != 1) fail("bad address");
    if (::bind(listenFd_, reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0) fail("can't bind");
    if (::listen(listenFd_, 64) != 0) fail("can't listen");
    // With port 0 the system picks a free port, and asking the socket is how port() learns it.
    socklen_t length = sizeof addr;
    ::getsockname(listenFd_, reinterpret_cast<sockaddr*>(&addr), &length);
    port_ = ntohs(addr.sin_port);
    wakeFd_ = ::eventfd(0, EFD_CLOEXEC);
    // Started last, since the loop uses both descriptors and the handler right away.
    acceptThread_ = std::thread([this] { acceptLoop(); });
}

TcpPeer::~TcpPeer() {
    // Makes the eventfd readable, which ends the accept loop's endless poll. Once that thread is
    // joined, no new worker or descriptor can appear.
    std::uint64_t one = 1;
    (void)::write(wakeFd_, &one, sizeof one);
    acceptThread_.join();
    {
        std::lock_guard lock(mutex_);
        // Shutting down wakes handlers blocked on a socket; closing is left to their connections.
        for (int fd : openFds_) ::shutdown(fd, SHUT_RDWR);
    }
    // Joined without the lock, because finishing workers need it. The TLS context is freed only
    // after them, as they may still use it.
    for (auto& worker : workers_) worker.join();
    ::close(listenFd_);
    ::close(wakeFd_);
    SSL_CTX_free(static_cast<SSL_CTX*>(tlsContext_));
}

std::string TcpPeer::caFile() const { return (folder_.path() / "ca.pem").string(); }

void TcpPeer::configure(platform::TlsSettings& settings) const {
    settings.setCaFile(caFile());
    for (const auto& name : options_.hostNames) settings.mapHost(name, options_.address);
}

// Counts all connections accepted so far; closing one doesn't lower it.
std::size_t TcpPeer::connectionCount() const {
    std::lock_guard lock(mutex_);
    return connections_;
}

bool TcpPeer::waitForConnections(std::size_t count, double timeoutSeconds) const {
    std::unique_lock lock(mutex_);
    return changed_.wait_for(lock, std::chrono::duration<double>(timeoutSeconds),
                             [&] { return connections_ >= count; });
}

// Also true when nothing has connected yet, so wait for the expected connections first.
bool TcpPeer::waitForHandlers(double timeoutSeconds) const {
    std::unique_lock lock(mutex_);
    return changed_.wait_for(lock, std::chrono::duration<double>(timeoutSeconds), [&] { return running_ == 0; });
}

void TcpPeer::acceptLoop() {
    while (true) {
        pollfd fds[2] = {{listenFd_, POLLIN, 0}, {wakeFd_, POLLIN, 0}};
        if (::poll(fds, 2, -1) < 0) continue;
        // Checked before accepting, so a stop wins over a connection that arrives at the same
        // time.
        if (fds[1].revents) return;
        int fd = ::accept4(listenFd_, nullptr, nullptr, SOCK_CLOEXEC);
        if (fd < 0) continue;
        int on = 1;
        ::setsockopt(fd, IPPROTO_TCP, TCP_NODELAY, &on, sizeof on);
        std::lock_guard lock(mutex_);
        openFds_.push_back(fd);
        ++connections_;
        // Counted before the thread starts, so waitForHandlers() can't miss a handler that is
        // about to run.
        ++running_;
        workers_.emplace_back([this, fd] {
            // A write to a vanished client must fail here, not signal the process.
            sigset_t pipe;
            sigemptyset(&pipe);
            sigaddset(&pipe, SIGPIPE);
            pthread_sigmask(SIG_BLOCK, &pipe, nullptr);
            {
                // The inner scope closes the connection before the lock below is taken. Closing
                // needs the same mutex, and a running count of 0 thus also means the sockets are
                // closed.
                Connection connection(fd, *this);
                if (handler_) handler_(connection);
            }
            std::lock_guard done(mutex_);
            --running_;
            changed_.notify_all();
        });
        changed_.notify_all();
    }
}

}  // namespace ombrik::test
