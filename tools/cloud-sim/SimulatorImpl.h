// Inside of the simulator: the mutable state of the scenario and the services'
// request handlers.  Only the simulator's own sources include this.
#pragma once

#include <httplib.h>

#include <atomic>
#include <deque>
#include <map>
#include <mutex>
#include <thread>

#include "cloud-sim/Http.h"
#include "cloud-sim/Simulator.h"

namespace cloudsim {

// Result codes of the simulated services.
namespace codes {
// IoT cloud replies ("code").
constexpr int kOk = 0;
constexpr int kDeviceOffline = -2;
constexpr int kBadParams = -3;
constexpr int kNotFound = -6;
constexpr int kMethodNotFound = -32601;
constexpr int kInvalidParams = -32602;
// IoT cloud protocol faults, answered with HTTP 400 and a plain JSON body.
constexpr int kMissingField = -101;
constexpr int kBadNonce = -102;
constexpr int kStaleNonce = -103;
constexpr int kReplayedNonce = -104;
constexpr int kBadSignature = -105;
constexpr int kBadInnerSignature = -106;
constexpr int kBadData = -107;
constexpr int kBadAccessKey = -108;
constexpr int kWrongRegion = -109;
// Account service.
constexpr int kLoginRequired = 70016;
constexpr int kWrongPassword = 70002;
constexpr int kWrongTicket = 70014;
constexpr int kWrongOtpCode = 70022;
constexpr int kSecondStepNeeded = 81003;
constexpr int kCaptchaNeeded = 87001;
}  // namespace codes

inline constexpr char kLoginReplyMarker[] = "&&&START&&&";

struct ServiceTokenState {
    std::string value;
    double expiresAt = 0;  // 0: never
};

struct AccountState {
    AccountSpec spec;
    std::string passToken;
    bool passTokenRevoked = false;
    std::map<std::string, std::vector<ServiceTokenState>> tokens;  // sid -> tokens, newest last
    std::map<std::string, std::string> pushBindings;               // device id -> push id
    int logins = 0;
    bool secondStepPending = false;   // right credentials, the one-time code still due
    int phoneTicketsSent = 0;
};

struct DeviceState {
    DeviceSpec spec;
    // Bluetooth devices of the family: the login token of the last DID
    // apply and the bind key of the last bind, as hex texts.
    std::string bleToken;
    std::string bleBindKey;
    std::int64_t bindPolls = 0;        // bind requests seen while unbound
    std::string firmwareState;         // "" or "upgrading"
    Json location;                     // the last location report
};

struct Ticket {
    std::string userId;
    std::string sid;
    std::int64_t nonce = 0;
    std::string security;
    double issuedAt = 0;
    bool used = false;
};

// What a handler answers, before faults change it.
struct Reply {
    int status = 200;
    bool hasJson = false;
    Json json;
    std::string text;
    std::string contentType = "application/json";
    std::string prefix;                  // put before the JSON text ("&&&START&&&")
    std::optional<std::string> encryptWith;  // per-request session security of a cloud reply
    std::vector<std::pair<std::string, std::string>> headers;

    static Reply ofJson(Json json, int status = 200) {
        Reply r;
        r.status = status;
        r.hasJson = true;
        r.json = std::move(json);
        return r;
    }
    static Reply ofText(std::string text, int status = 200,
                        std::string contentType = "text/plain; charset=utf-8") {
        Reply r;
        r.status = status;
        r.text = std::move(text);
        r.contentType = std::move(contentType);
        return r;
    }
};

// One job of the third API: accepted by "/third/api", polled by "/third/api_result".
struct ThirdApiJob {
    std::int64_t sid = 0;
    Json params;
    Json dids;
    std::string appId;
    int polls = 0;
};

// A file served by the web host under "/files/NAME".
struct ServedFile {
    std::string content;
    bool honoursRanges = true;
    int version = 1;
};

struct Simulator::Impl {
    Options options;
    Scenario scenario;
    std::optional<CertificateAuthority> ca;
    std::filesystem::path caFile;

    std::unique_ptr<httplib::SSLServer> server;
    std::unique_ptr<httplib::Server> control;
    std::thread serverThread;
    std::thread controlThread;
    int port = 0;
    int controlPort = -1;
    std::atomic<bool> stopped{false};
    std::atomic<bool> serverDone{false};
    std::atomic<bool> controlDone{false};
    std::atomic<double> clockOffset{0};

    mutable std::mutex mutex;  // guards everything below
    std::map<std::string, AccountState> accounts;
    std::vector<DeviceState> devices;
    std::map<std::string, Ticket> tickets;
    std::map<std::string, std::string> checkTickets;  // verified-phone ticket -> user id
    std::map<std::string, std::string> socialTokens;  // social-login access token -> user id ("" unbound)
    std::map<std::string, std::string> channelTokens;  // channel token -> its security
    std::int64_t channelDisabledSeconds = 0;           // > 0: the channel answers "passportCA-Disabled"
    int channelTokenFetchFailures = 0;                  // token fetches on the channel host that fail first
    int channelTokenRefusals = 0;                       // channel requests answered "passportCA" whatever their token

    std::unique_ptr<httplib::Server> channel;  // plain HTTP listener of the encrypted channel
    std::thread channelThread;
    std::atomic<bool> channelDone{false};
    int channelPort = -1;
    std::map<std::string, std::int32_t> seenNonces;
    std::deque<Json> log;
    std::int64_t nextSeq = 1;
    Json statUploads = Json::array();
    Json storeStatUploads = Json::array();
    // The third API: how jobs are answered, and the jobs so far.
    Json thirdApi = Json::object();
    std::map<std::int64_t, ThirdApiJob> thirdApiJobs;
    std::int64_t nextThirdApiSid = 7001;
    std::map<std::string, ServedFile> files;
    Json analyticsForms = Json::array();

    FaultSet faults;

    // Device services: scenes (timers) by id, subscriptions by user and did.
    std::map<std::int64_t, Json> scenes;
    std::int64_t nextSceneId = 1001;
    std::map<std::string, std::map<std::string, Json>> subscriptions;
    std::int64_t nextShareKey = 1;

    double now() const;
    std::string authority(const std::string& host) const;

    // One request from arrival to answer: routing, faults, the service, recording.
    void handle(const httplib::Request& req, httplib::Response& res);
    std::string serviceOfHost(const std::string& host) const;
    void record(Json entry);

    Reply serveCloud(const httplib::Request& req, Json& entry);
    Reply serveStat(const httplib::Request& req, Json& entry);
    Reply serveAccount(const httplib::Request& req, Json& entry);
    // The login reply that ends a login: a ticket for the service-token step.
    // Called with the mutex held.
    Reply loginSucceeded(AccountState& account, const std::string& sid, const std::string& callback,
                         Json& entry);
    Reply serveCredentials(const httplib::Request& req, Json& entry);
    // The login page and the credentials on their fields, whichever road
    // (HTTPS or the encrypted channel) brought them.
    Reply loginPage(const std::string& method, const std::string& path, const FormFields& query,
                    const std::map<std::string, std::string>& cookies, Json& entry);
    Reply credentials(const FormFields& fields, Json& entry);
    // The encrypted channel: its token over HTTPS, and the logins over plain HTTP.
    Reply serveChannelToken(const httplib::Request& req, Json& entry);
    Reply serveChannel(const httplib::Request& req, Json& entry);
    Reply serveSecondStep(const httplib::Request& req, Json& entry);
    Reply serveCaptchaImage(const httplib::Request& req, Json& entry);
    Reply servePhoneTicket(const httplib::Request& req, Json& entry);
    Reply serveVerifyPhone(const httplib::Request& req, Json& entry);
    Reply serveAuthCheck(const httplib::Request& req, Json& entry);
    Reply serveCoreInfo(const httplib::Request& req, Json& entry);
    // The social login: the code exchange on the IoT cloud, the session on the account service.
    Reply serveSocialToken(const httplib::Request& req, Json& entry);
    Reply serveSocialSession(const httplib::Request& req, Json& entry);
    Reply serveToken(const httplib::Request& req, Json& entry);
    Reply serveAnalytics(const httplib::Request& req, Json& entry);
    Reply serveRouter(const httplib::Request& req, Json& entry);
    Reply serveWeb(const httplib::Request& req, Json& entry);
    // Files of the web host, with byte ranges; false when the path is not a file's.
    // With dropMidBody the connection closes halfway through the body.
    bool serveWebFile(const httplib::Request& req, httplib::Response& res, Json& entry, bool dropMidBody);

    // Cloud APIs, called with the mutex held.
    Json cloudDeviceList(AccountState& account, const Json& params);
    Json cloudDeviceNew(AccountState& account, const Json& params);
    Json cloudRpc(AccountState& account, const std::string& did, const Json& params);
    Json cloudUserConfig(AccountState& account, const Json& params);
    Json cloudExtraInfo(AccountState& account, const Json& params);
    Json cloudProfile(AccountState& account, const Json& params);
    Json cloudPushAdd(AccountState& account, const Json& params);
    Json cloudPushUnreg(AccountState& account, const Json& params);
    Json cloudBltApplyDid(AccountState& account, const Json& params);
    Json cloudBltBind(AccountState& account, const Json& params);
    // The device services (binding, information updates, firmware, scenes,
    // sharing, subscriptions); none for another API.
    static bool isDeviceServiceApi(const std::string& api);
    Json cloudDeviceService(AccountState& account, const std::string& api, const Json& params);
    Json cloudThirdApi(AccountState& account, const Json& params);
    Json cloudThirdApiResult(AccountState& account, const Json& params);

    DeviceState* findDevice(const std::string& did);
    bool visibleTo(const DeviceState& device, const std::string& userId) const;
    Json deviceEntry(const DeviceState& device, const std::string& userId) const;
    std::string securityForSid(const AccountState& account, const std::string& sid) const;
    std::string mintServiceToken(AccountState& account, const std::string& sid);
    bool serviceTokenValid(const AccountState& account, const std::string& sid,
                           const std::string& token, std::string* why) const;

    void setupControl();
    Json stateJson() const;
    Json filteredLog(const std::string& service, const std::string& pathPattern) const;
};

// Errors of the simulated cloud's protocol, as plain JSON.
Json cloudError(int code, const std::string& message);
// A device-list "userid"/"userId" value: a number when the text is a plain decimal.
Json userIdValue(const std::string& userId);
bool equalsIgnoringCase(const std::string& a, const std::string& b);

}  // namespace cloudsim
