#pragma once

#include <atomic>
#include <condition_variable>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "platform/TlsSettings.h"
#include "platform/Value.h"
#include "testing/LoopbackHttpServer.h"
#include "testing/TestCertificateAuthority.h"

namespace ombrik::test {

// A TCP peer for tests on a 127.x.y.z address, with plain sockets and
// OpenSSL, each accepted connection served on a thread of its own by the
// test's handler. TLS can be started on a connection by the handler, with a
// certificate for the peer's host names signed by a CA the peer makes.
class TcpPeer {
public:
    struct Options {
        std::string address = "127.0.0.1";
        std::uint16_t port = 0;
        std::vector<std::string> hostNames = {"push.test"};
    };

    class Connection {
    public:
        // Up to `maxLength` bytes, waiting up to `timeoutSeconds` of real
        // time; none on time-out, end of stream or error.
        std::optional<platform::Bytes> read(std::size_t maxLength, double timeoutSeconds = 5);
        // Exactly `length` bytes, or none.
        std::optional<platform::Bytes> readExactly(std::size_t length, double timeoutSeconds = 5);
        // Everything until the peer closes (or the time-out passes).
        platform::Bytes readToEnd(double timeoutSeconds = 5);
        bool write(const platform::Bytes& data);
        bool write(std::string_view text) { return write(platform::Bytes(text.begin(), text.end())); }
        // Server side of a TLS handshake; answers whether it succeeded.
        bool startTls();
        void close();
        bool isOpen() const { return fd_ >= 0; }

        Connection(int fd, TcpPeer& peer) : fd_(fd), peer_(peer) {}
        ~Connection();

    private:
        friend class TcpPeer;
        int fd_;
        TcpPeer& peer_;
        void* ssl_ = nullptr;
    };

    using Handler = std::function<void(Connection&)>;

    TcpPeer(Handler handler) : TcpPeer(Options{}, std::move(handler)) {}
    TcpPeer(Options options, Handler handler);
    ~TcpPeer();
    TcpPeer(const TcpPeer&) = delete;
    TcpPeer& operator=(const TcpPeer&) = delete;

    const std::string& address() const { return options_.address; }
    std::uint16_t port() const { return port_; }
    std::string caFile() const;
    // Trusts the peer's CA and maps its host names to its address.
    void configure(platform::TlsSettings& settings) const;

    std::size_t connectionCount() const;
    bool waitForConnections(std::size_t count, double timeoutSeconds = 5) const;
    // Waits until every handler has returned.
    bool waitForHandlers(double timeoutSeconds = 5) const;

private:
    void acceptLoop();

    Options options_;
    Handler handler_;
    std::uint16_t port_ = 0;
    int listenFd_ = -1;
    int wakeFd_ = -1;
    TemporaryFolder folder_{"ombrik-tcp-peer"};
    std::unique_ptr<TestCertificateAuthority> ca_;
    void* tlsContext_ = nullptr;
    std::thread acceptThread_;
    mutable std::mutex mutex_;
    mutable std::condition_variable changed_;
    std::vector<std::thread> workers_;
    std::vector<int> openFds_;
    std::size_t connections_ = 0;
    std::size_t running_ = 0;
};

}  // namespace ombrik::test
