// The scenario a simulator serves: host names, accounts, devices, models, the
// fast-operation rows and the faults that are switched on from the start.
#pragma once

#include <cstdint>
#include <filesystem>
#include <map>
#include <optional>
#include <set>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

namespace cloudsim {

using Json = nlohmann::json;

struct Hosts {
    std::string api = "api.iot.test";        // IoT cloud; countries add a first label
    std::string account = "account.test";    // account service
    std::string token = "token.iot.test";    // the service-token step
    std::string stats = "stats.test";        // analytics server
    std::string router = "router.iot.test";  // router cloud (encrypted with the router service's secret)
    std::string web = "web.iot.test";        // other URLs: echo, store statistics, files
    std::string channel = "ca.account.test"; // encrypted channel: token over HTTPS, logins over plain HTTP
};

struct AccountSpec {
    std::string userId;
    std::string cUserId;
    std::string passToken;
    std::string serviceToken;
    double serviceTokenLifetime = 0;  // seconds from the start; 0 never expires
    std::string ssecurity;            // Base64 of the session secret of the cloud service
    std::map<std::string, std::string> serviceSecurities;  // other service ids
    std::string country;              // "" or "cn": no country label on the host
    std::string nickname;
    std::string icon;
    std::string deviceId;             // the phone's device id in the hand-off record
    std::string maskedPhone;
    std::string notificationUrl;      // asks for the security-notification page
    bool passTokenRevoked = false;
    bool rotatePassToken = false;     // every login hands out a new pass token
    // Interactive login: the password the credentials are checked against
    // ("pwd" as it is, or "hash" as its upper-case MD5 text); "" refuses them.
    std::string password;
    bool captchaRequired = false;     // the credentials need "captCode"
    std::string captchaCode;          // the answer the captcha image shows
    std::string otpCode;              // when set, a second step with this code follows
    std::string phoneTicket;          // the ticket sent to the safe phone
    // The social-login authorization code that stands for this user ("" for
    // no linked social identity).
    std::string weixinCode;
    // The user's addresses in the core info: [{"address", "verified", "addressType", "flags"}].
    Json addresses = Json::array();
    Json fastOperations = Json::array();
};

struct ModelSpec {
    std::optional<std::set<std::string>> methods;  // allowed RPC methods; all when absent
    std::map<std::string, std::pair<double, double>> ranges;  // property -> [min, max]
};

struct DeviceSpec {
    std::string did;
    std::string model;
    std::string name;
    std::string owner;                      // user id that bound it; "" for none
    std::vector<std::string> sharedWith;    // user ids it is shared with
    bool online = true;
    Json props = Json::object();
    std::string localip;
    std::string token;
    std::string picture;                    // file in the scenario's pictures/ folder
    std::string desc;
    std::string ssid;
    std::string bssid;
    std::string mac;
    // Given the home network by provisioning: unbound devices show up in
    // "/home/device_new" only once this is set.
    bool provisioned = false;
    std::string parentId;
    std::string parentModel;
    std::int64_t pid = 0;
    std::int64_t permitLevel = 0;
    Json extra;                             // firmware facts ("fw_version", ...)
    Json extraInfo;                         // the value of "/device/extra_info"
    Json record = Json::object();           // raw fields added to the list entry
    std::optional<std::set<std::string>> methods;
    // Bind requests ("/home/binddevice") answered before the owner's
    // confirmation counts: the n-th one binds; 0 never (the owner never
    // confirms on the device).
    std::int64_t bindAfterPolls = 1;
};

struct AnalyticsSpec {
    std::string appId;   // "" accepts any
    std::string appKey;  // "" accepts any
    Json realtimeNetworkData = Json::object();
};

struct Scenario {
    std::filesystem::path dir;  // folder of the scenario file: pictures/ and icons/
    Hosts hosts;
    std::string accessKey = "IOS9d3b1e08f7215a64";
    std::string cloudSid = "korvanio";
    std::string routerSid = "pelmarik";  // service id of the router cloud's token
    std::string userApiSid = "passportapi";        // the service of the user core info
    std::string aesIv = "9386152047318529";        // the fixed IV of the account kit's AES form
    int nonceWindowMinutes = 15;
    double clockOffset = 0;      // seconds added to this machine's clock
    std::int64_t statInterval = 10;
    std::int64_t statMaxNumber = 10;
    std::vector<AccountSpec> accounts;
    std::vector<DeviceSpec> devices;
    std::map<std::string, ModelSpec> models;
    AnalyticsSpec analytics;
    Json faults = Json::array();
};

std::optional<Scenario> parseScenario(const Json& json, const std::filesystem::path& dir,
                                      std::string* error);
std::optional<Scenario> loadScenario(const std::filesystem::path& file, std::string* error);

// A file name taken from a scenario or a request: not empty, no "/", no "..", no NUL.
bool isSafeFileName(const std::string& name);

}  // namespace cloudsim
