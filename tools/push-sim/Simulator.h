// The push service simulator: the HTTP API of PushService on loopback HTTPS
// with a throw-away authority, plus the control API under /_sim/.
#pragma once

#include <cstdint>
#include <filesystem>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "push-sim/Certificates.h"
#include "push-sim/PushService.h"

namespace httplib {
class SSLServer;
}

namespace pushsim {

class Simulator {
public:
    struct Options {
        std::string address = "127.0.0.1";
        // 0 picks a free port.
        int port = 0;
        // The names the server certificate covers.
        std::vector<std::string> hostNames = {"api.push.test", "sandbox.api.push.test", "localhost", "127.0.0.1"};
        App app;
        // Where the authority's certificate is written ("ca.pem"); a private
        // temporary folder when empty.
        std::filesystem::path dataDir;
    };

    explicit Simulator(Options options);
    ~Simulator();
    Simulator(const Simulator&) = delete;
    Simulator& operator=(const Simulator&) = delete;

    bool start(std::string* error);
    void stop();

    int port() const { return port_; }
    const std::string& address() const { return options_.address; }
    // The authority's certificate file, for clients to trust.
    std::filesystem::path caFile() const { return dataDir_ / "ca.pem"; }
    PushService& service() { return service_; }

private:
    Options options_;
    PushService service_;
    Certificates certificates_;
    std::filesystem::path dataDir_;
    bool ownsDataDir_ = false;
    std::unique_ptr<httplib::SSLServer> server_;
    std::thread thread_;
    int port_ = 0;
};

}  // namespace pushsim
