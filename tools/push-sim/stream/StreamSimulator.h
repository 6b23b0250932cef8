#pragma once

#include <atomic>
#include <condition_variable>
#include <cstdint>
#include <deque>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "push-sim/stream/PushFrames.h"
#include "push-sim/stream/SimXml.h"

namespace pushsim {

// How the simulated push server behaves on its stream; changeable at any time
// (a connection reads it as it goes).
struct StreamScript {
    enum class OnConnect { Serve, Close, Refuse, Stall };
    // Close: accept and close at once; Refuse: accept and reset the connection;
    // Stall: read, never answer.
    OnConnect onConnect = OnConnect::Serve;

    // The root element: with this challenge, or (nullopt) without the attribute.
    std::optional<std::string> challenge = std::string("c0ffee");
    std::string domain = "push.test";

    enum class BindReply { Result, Error, None };
    BindReply bindReply = BindReply::Result;
    // What the server does right after it answered a bind with its result:
    // stay, or end the connection, first writing (in turn) nothing, the end of
    // its stream, malformed XML, bytes that are not UTF-8, an undeclared
    // entity, a stream error, or elements nested too deep to read.
    enum class AfterBind { Stay, Close, EndStream, Malformed, BadUtf8, UndeclaredEntity, StreamError, DeepNesting };
    AfterBind afterBind = AfterBind::Stay;
    // The names used on the command line ("close", "end-stream", ...).
    static std::optional<AfterBind> afterBindNamed(const std::string& name);
    static const char* afterBindName(AfterBind how);
    std::string bindErrorType = "auth";
    std::string bindErrorReason = "invalid-sig";
    // When set, every bind's signature is checked with it; a bad one is refused
    // with auth/invalid-sig whatever bindReply says.
    std::optional<std::string> userSecurity;

    bool answerPings = true;
    // Whether every element's text is kept for elements(); a long flood may
    // turn it off (what is read of each element is recorded all the same).
    bool recordElements = true;
    // Non-SASL password authentication: the password the server takes (for
    // any user); without it such a request is refused.
    std::optional<std::string> authPassword;

    // The push channel (needs userSecurity): the separator inside a frame's
    // key, and the answer to a registration sent on the connection.
    char frameKeySeparator = ':';
    bool answerRegistration = true;
    std::int64_t registrationErrorCode = 0;
    std::string regId = "sim-reg-0001";
    std::string regSecret = "MDEyMzQ1Njc4OWFiY2RlZg==";  // 16 bytes, for AES-128
    // Writes are cut into pieces of 1..splitWrites bytes (0: whole), sent apart.
    std::size_t splitWrites = 0;
    unsigned seed = 1;
};

// What arrived of one bind element.
struct ReceivedBind {
    std::size_t connection = 0;  // which connection (0 for the first accepted)
    std::string raw;
    std::string chid, id, from, to;
    std::string token, kick, sig, method, clientAttrs, cloudAttrs;
    std::optional<std::string> pf;
    bool signatureChecked = false;
    bool signatureValid = false;
};

// What arrived of one password authentication request (the password itself
// is only compared, never kept).
struct ReceivedAuth {
    std::string id, username, resource;
    bool hadPassword = false;
    bool accepted = false;
};

// A certificate and key (PEM) for serving the stream over TLS.
struct TlsIdentity {
    std::string certificatePem;
    std::string privateKeyPem;
};

// The push server's stream side: plain TCP (or TLS) on a loopback address, one
// connection served at a time per thread, scriptable from tests and from the
// command line. It reads the client's bytes with its own reader and checks
// bind signatures with its own code.
class StreamSimulator {
public:
    struct Options {
        std::string address = "127.0.0.1";
        std::uint16_t port = 0;
        // When set, every connection starts with a TLS handshake (server side).
        std::optional<TlsIdentity> tls;
    };
    StreamSimulator(Options options, StreamScript script);
    ~StreamSimulator();
    StreamSimulator(const StreamSimulator&) = delete;
    StreamSimulator& operator=(const StreamSimulator&) = delete;

    std::uint16_t port() const { return port_; }
    const std::string& address() const { return options_.address; }

    void setScript(StreamScript script);
    StreamScript script() const;

    // Observations (copies).
    std::size_t connectionCount() const;
    std::size_t openConnectionCount() const;
    std::vector<std::string> headers() const;                  // raw opening tags, in order
    std::vector<std::shared_ptr<SimElement>> headerTags() const;
    std::vector<ReceivedBind> binds() const;
    std::vector<std::string> elements() const;                 // raw top-level elements, in order
    std::vector<std::string> pingIds() const;                  // ids of pings received (and answered)
    std::vector<ReceivedAuth> auths() const;                   // password authentication requests
    std::size_t tlsHandshakes() const;                         // completed TLS handshakes
    std::size_t whitespaceCount() const;                       // keep-alive spaces seen
    bool clientClosed() const;                                 // the last connection was closed by the client
    std::vector<ClientAction> clientActions() const;           // channel-5 frames the client sent, in order
    std::size_t clientActionCount() const;                     // how many of them (without copying them)
    std::vector<ClientAction> acks() const;                    // those with action 6
    std::vector<std::size_t> clientActionConnections() const;  // the connection of each client action
    // Waits (real time) until `done` answers true for the simulator's state.
    bool waitUntil(const std::function<bool()>& done, double timeoutSeconds = 5) const;

    // Actions on the newest open connection; false when there is none.
    bool sendRaw(const std::string& bytes);
    bool sendError(const std::string& type, const std::string& reason, const std::string& text = {});
    bool closeConnection();
    // Delivers a push on the newest open connection; answers its stanza id
    // (none without a connection or a user security).
    std::optional<std::string> sendPush(const PushSpec& push);

    // A bind signature as the server computes it, for a bind and the user security.
    static std::string expectedSignature(const ReceivedBind& bind, const std::string& challenge,
                                         const std::string& userSecurity);

    // Events for a log (called on connection threads).
    std::function<void(const std::string& line)> log;

private:
    struct Connection;
    void acceptLoop();
    void serve(std::shared_ptr<Connection> connection);
    bool writeOn(Connection& connection, const std::string& bytes);
    // One read from the connection: bytes, 0 at its end or on an error.
    long readFrom(Connection& connection, char* buffer, std::size_t size);
    void handleElement(Connection& connection, const std::shared_ptr<SimElement>& element);
    // A message with an "s" child: the client's channel frame, read and recorded.
    void handleChannelFrame(Connection& connection, const SimElement& element, const std::string& frame,
                            const StreamScript& script);
    void say(const std::string& line);
    // The script as it stands (shared, never changed in place: setScript
    // replaces it), so a connection reads it per element without a copy.
    std::shared_ptr<const StreamScript> currentScript() const;
    // Ends a connection from the server's side (it is then not counted as
    // closed by the client).
    void closeFromServer(Connection& connection);
    void dropAfterBind(Connection& connection, StreamScript::AfterBind how);
    // Joins the threads of connections that are over (under mutex_).
    void reapFinishedWorkers();

    Options options_;
    std::uint16_t port_ = 0;
    int listenFd_ = -1;
    int wakeRead_ = -1, wakeWrite_ = -1;
    std::thread acceptThread_;
    mutable std::mutex mutex_;
    mutable std::condition_variable changed_;
    std::shared_ptr<const StreamScript> script_;
    struct Worker {
        std::thread thread;
        std::shared_ptr<std::atomic<bool>> done;
    };
    std::vector<Worker> workers_;
    std::vector<std::shared_ptr<Connection>> connections_;
    std::vector<std::string> headers_;
    std::vector<std::shared_ptr<SimElement>> headerTags_;
    std::vector<ReceivedBind> binds_;
    // What grows with every element a client sends is kept in deques, so a
    // long run never copies what it recorded earlier.
    std::deque<std::string> elements_;
    std::vector<std::string> pingIds_;
    std::vector<ReceivedAuth> auths_;
    std::size_t tlsHandshakes_ = 0;
    void* tlsContext_ = nullptr;
    std::deque<ClientAction> clientActions_;
    std::deque<std::size_t> clientActionConnections_;
    std::size_t whitespace_ = 0;
    bool clientClosed_ = false;
    bool stopping_ = false;
};

}  // namespace pushsim
