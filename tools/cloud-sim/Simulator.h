// A running simulator: the IoT cloud, the account service with its service-token
// step and the analytics server, all served over HTTPS from one loopback port and
// told apart by the Host header, plus an optional plain-HTTP control listener.
//
// Tests start one in-process on a free port:
//
//     cloudsim::Options options;
//     options.scenario = cloudsim::loadScenario(file, &error);  // or options.scenarioFile
//     options.ca = sharedTestAuthority;   // or dataDir, or caCertFile/caKeyFile
//     auto sim = cloudsim::Simulator::start(std::move(options), &error);
//     // clients trust sim->caCertPem() and map sim->hostNames() to 127.0.0.1:sim->port()
#pragma once

#include <filesystem>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "cloud-sim/Certificates.h"
#include "cloud-sim/Faults.h"
#include "cloud-sim/Scenario.h"

namespace cloudsim {

struct Options {
    // The scenario, given as a file or directly (the direct one wins).
    std::filesystem::path scenarioFile;
    std::optional<Scenario> scenario;

    // The certificate authority: given in memory, given as files, or kept in
    // dataDir ("ca.pem", "ca.key"), made there on first start.  With none of
    // these a new one lives in memory only.
    std::optional<PemPair> ca;
    std::filesystem::path caCertFile;
    std::filesystem::path caKeyFile;
    std::filesystem::path dataDir;

    int port = 0;          // HTTPS port on 127.0.0.1; 0 picks a free one
    int controlPort = -1;  // plain-HTTP control port on 127.0.0.1; 0 a free one, -1 none
    int channelPort = -1;  // plain-HTTP port of the encrypted channel; 0 a free one, -1 none
    int threads = 16;      // worker threads of each listener
    // Keep each reply as sent in the request log ("reply": status, headers,
    // body, and the Base64 key of an encrypted body), for making fuzz seeds.
    // The log then holds per-request keys: for test machines only.
    bool recordReplies = false;

    // Seconds since 1970 as the services see them.  Default: this machine's
    // clock plus the scenario's clock offset plus setClockOffset().
    std::function<double()> clock;
};

// Every host name a simulator of this scenario serves: the services and the IoT
// cloud with each country label the scenario uses (and the usual regions).
std::vector<std::string> hostNamesOf(const Scenario& scenario);
// "host:port", or the host alone on port 443.
std::string authorityOf(const std::string& host, int port);

class Simulator {
public:
    static std::unique_ptr<Simulator> start(Options options, std::string* error);
    ~Simulator();
    Simulator(const Simulator&) = delete;
    Simulator& operator=(const Simulator&) = delete;

    void stop();

    int port() const;
    int controlPort() const;  // -1 when there is no control listener
    int channelPort() const;  // -1 when there is no channel listener
    const Hosts& hosts() const;
    // Every host name the certificate carries: the services and the IoT cloud
    // with each country label the scenario uses (and the usual regions).
    std::vector<std::string> hostNames() const;
    // "host:port", or the host alone on port 443.
    std::string authority(const std::string& host) const;
    // The IoT cloud's API root for a country code ("https://sg.api.iot.test:PORT/app").
    std::string cloudBaseUrl(const std::string& country) const;

    const std::string& caCertPem() const;
    // The authority's certificate file when one is on disk (dataDir or given).
    std::filesystem::path caCertFile() const;

    double now() const;
    void setClockOffset(double seconds);

    // Recorded requests, oldest first, each a JSON object (see README of the tool).
    Json requests() const;
    Json requests(const std::string& service, const std::string& pathPattern) const;
    void clearRequests();

    int addFault(const Fault& fault);
    std::optional<int> addFault(const Json& fault, std::string* error);
    bool removeFault(int id);
    void clearFaults();
    Json faults() const;

    // Account controls; false when the user is unknown.
    bool expireServiceTokens(const std::string& userId);
    bool setPassTokenRevoked(const std::string& userId, bool revoked);
    // The login page asks for the security-notification page at this URL
    // (a path on the account host) from now on; "" switches it off.
    bool setSecurityNotice(const std::string& userId, const std::string& url);
    std::optional<std::string> passToken(const std::string& userId) const;
    // The newest service token of a service (the cloud's by default).
    std::optional<std::string> serviceToken(const std::string& userId,
                                            const std::string& sid = "") const;

    // A new service token of a service and the service's session secret
    // (Base64), as the service-token step hands them out; none for an
    // unknown user.
    struct IssuedToken {
        std::string serviceToken;
        std::string ssecurity;
    };
    std::optional<IssuedToken> issueServiceToken(const std::string& userId, const std::string& sid);

    // How the third API answers from now on (see README): {"interval": 3,
    // "maxRetry": 5, "readyAfter": 2, "firstCode": 0, "resultCode": 0,
    // "message": "...", "result": ...}; missing keys keep their defaults.
    void setThirdApi(const Json& config);

    // A file of the web host ("/files/NAME"); a file put again changes its
    // validator. Without ranges every request gets the whole file (200).
    void putFile(const std::string& name, std::string content, bool honoursRanges = true);
    // Encrypted-channel controls: switch it off for a while (0 switches it on
    // again), forget every channel token handed out (the next use answers a 401
    // asking for a new one), and let the next token fetches on the channel host fail.
    void setChannelDisabledSeconds(std::int64_t seconds);
    void expireChannelTokens();
    void failChannelTokenFetches(int count);
    // The next channel requests answer the 401 asking for a new token, whatever token they carry.
    void refuseChannelTokens(int count);
    std::size_t channelTokenCount() const;

    // Device controls; false when the device is unknown.
    bool setDeviceOnline(const std::string& did, bool online);
    // Marks a device as given the home network (it shows in "/home/device_new").
    bool setDeviceProvisioned(const std::string& did, bool provisioned);
    bool mergeDeviceProps(const std::string& did, const Json& props);
    std::optional<Json> deviceProps(const std::string& did) const;
    // A Bluetooth device of the family as the cloud knows it: "did", "mac",
    // "model", "owner", and the "token" and "bindKey" it was last given (hex).
    std::optional<Json> bleDevice(const std::string& did) const;

    // Accounts (without secrets), devices, push bindings, analytics and statistics
    // uploads seen so far.
    Json state() const;

    struct Impl;

private:
    explicit Simulator(std::unique_ptr<Impl> impl);
    std::unique_ptr<Impl> impl_;
};

}  // namespace cloudsim
