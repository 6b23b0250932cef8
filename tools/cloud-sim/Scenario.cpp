/*
 * Turns a JSON scenario into a Scenario value, or into one error text when something in it does
 * not fit. loadScenario reads and parses the file and hands the JSON to parseScenario, which
 * copies the top-level fields first and then builds hosts, models, accounts and devices from their
 * parts. Each level wraps its JSON in a Reader, which refuses unknown keys, copies typed values
 * into the target and keeps the first failure. A failed Reader ignores further reads, so callers
 * read many fields in a row and test ok() once. An optional key that is absent leaves the target's
 * default as it was.
 */
#include "cloud-sim/Scenario.h"

#include "cloud-sim/Crypto.h"

#include <fstream>
#include <sstream>

namespace cloudsim {

namespace {

// Typed access to one JSON object. It holds a reference to the object, not a copy, so the JSON
// must outlive the Reader; parseScenario therefore keeps its sub-objects in locals. The text in
// "where" goes in front of the messages, so that an error names its place, such as "accounts[2]".
class Reader {
public:
    Reader(const Json& object, std::string where, std::string* error)
        : object_(object), where_(std::move(where)), error_(error) {
        // A value of the wrong type fails here already, which turns the later reads into no-ops;
        // callers need no type test of their own before they build a Reader.
        if (!object_.is_object()) failWith(where_ + " must be an object");
    }

    bool ok() const { return ok_; }

    // Every key must be one of the known ones, so that a typing error is caught.
    void allowOnly(std::initializer_list<const char*> keys) {
        if (!ok_) return;
        for (const auto& [key, value] : object_.items()) {
            bool known = false;
            for (const char* k : keys) known = known || key == k;
            if (!known) failWith(where_ + ": unknown key \"" + key + "\"");
        }
    }

    // With "required" only the presence of the key is tested, so an empty text passes. The target
    // is written on success alone.
    void text(const char* key, std::string& out, bool required = false) {
        if (!ok_) return;
        auto it = object_.find(key);
        if (it == object_.end()) {
            if (required) failWith(where_ + ": \"" + key + "\" is required");
            return;
        }
        if (it->is_string()) {
            out = it->get<std::string>();
        } else if (it->is_number_integer()) {
            // dump() of an integer is its plain decimal text, so 1234 and "1234" read the same. A
            // fraction such as 1.5 is not an integer and ends in the error below.
            out = it->dump();  // user ids and dids may be given as numbers
        } else {
            failWith(where_ + ": \"" + key + "\" must be a text");
        }
    }

    template <typename Number>
    void number(const char* key, Number& out) {
        if (!ok_) return;
        auto it = object_.find(key);
        if (it == object_.end()) return;
        if (!it->is_number()) {
            failWith(where_ + ": \"" + key + "\" must be a number");
            return;
        }
        // The value is converted to the type of the target: 2.5 read into an integer field becomes
        // 2.
        out = it->get<Number>();
    }

    void boolean(const char* key, bool& out) {
        if (!ok_) return;
        auto it = object_.find(key);
        if (it == object_.end()) return;
        if (!it->is_boolean()) {
            failWith(where_ + ": \"" + key + "\" must be true or false");
            return;
        }
        out = it->get<bool>();
    }

    // Takes a value of whatever type, for fields whose form the scenario leaves open. If the key
    // is absent, a default-made Json stays null.
    void any(const char* key, Json& out) {
        if (!ok_) return;
        auto it = object_.find(key);
        if (it != object_.end()) out = *it;
    }

    // Leaves "out" untouched when the key is absent. Callers that pass a fresh Json can therefore
    // tell "not given" (null) from an empty object. A null written in the scenario is not an
    // object and is an error.
    void object(const char* key, Json& out) {
        if (!ok_) return;
        auto it = object_.find(key);
        if (it == object_.end()) return;
        if (!it->is_object()) {
            failWith(where_ + ": \"" + key + "\" must be an object");
            return;
        }
        out = *it;
    }

    void array(const char* key, Json& out) {
        if (!ok_) return;
        auto it = object_.find(key);
        if (it == object_.end()) return;
        if (!it->is_array()) {
            failWith(where_ + ": \"" + key + "\" must be a list");
            return;
        }
        out = *it;
    }

    void texts(const char* key, std::vector<std::string>& out) {
        Json list;
        array(key, list);
        // A list that is still null means that the key was absent, because array() accepts nothing
        // but a real list. That case is no error and adds nothing.
        if (!ok_ || list.is_null()) return;
        for (const auto& item : list) {
            if (item.is_string()) {
                out.push_back(item.get<std::string>());
            } else if (item.is_number_integer()) {
                out.push_back(item.dump());
            } else {
                // Items before the bad one are already in "out" by now, so the result may be used
                // only while ok() holds.
                failWith(where_ + ": \"" + key + "\" must hold texts");
                return;
            }
        }
    }

    // Keeps absent and empty apart: without the key "out" stays nullopt, while "[]" gives a set
    // that is present but holds nothing. For a model's methods, absent stands for no restriction,
    // so the two must not be merged.
    void textSet(const char* key, std::optional<std::set<std::string>>& out) {
        if (!ok_ || !object_.contains(key)) return;
        std::vector<std::string> list;
        texts(key, list);
        if (ok_) out = std::set<std::string>(list.begin(), list.end());
    }

    void failWith(const std::string& message) {
        // The first message wins, since later ones may only follow from it. The error pointer may
        // be null; the failure is then still recorded in ok_.
        if (ok_ && error_) *error_ = message;
        ok_ = false;
    }

private:
    const Json& object_;
    std::string where_;
    std::string* error_;
    bool ok_ = true;
};

// Fills one account and then checks what a single field read cannot: that the session secrets
// decode, and which defaults depend on the user id. On false the account may be half filled, and
// the caller drops it.
bool readAccount(const Json& json, std::size_t index, AccountSpec& account, std::string* error) {
    Reader r(json, "accounts[" + std::to_string(index) + "]", error);
    // A new account field needs its name in this list as well as a read below; without the entry
    // here, a scenario that uses it is refused as having an unknown key.
    r.allowOnly({"userId", "cUserId", "passToken", "serviceToken", "serviceTokenLifetime",
                 "ssecurity", "serviceSecurities", "country", "nickname", "icon", "deviceId",
                 "maskedPhone", "notificationUrl", "passTokenRevoked", "rotatePassToken",
                 "fastOperations", "password", "captchaRequired", "captchaCode", "otpCode",
                 "phoneTicket", "addresses", "weixinCode"});
    r.text("userId", account.userId, true);
    r.text("cUserId", account.cUserId);
    r.text("passToken", account.passToken, true);
    r.text("serviceToken", account.serviceToken, true);
    r.number("serviceTokenLifetime", account.serviceTokenLifetime);
    r.text("ssecurity", account.ssecurity, true);
    Json securities;
    r.object("serviceSecurities", securities);
    r.text("country", account.country);
    r.text("nickname", account.nickname);
    r.text("icon", account.icon);
    r.text("deviceId", account.deviceId);
    r.text("maskedPhone", account.maskedPhone);
    r.text("notificationUrl", account.notificationUrl);
    r.boolean("passTokenRevoked", account.passTokenRevoked);
    r.boolean("rotatePassToken", account.rotatePassToken);
    r.array("fastOperations", account.fastOperations);
    r.text("password", account.password);
    r.boolean("captchaRequired", account.captchaRequired);
    r.text("captchaCode", account.captchaCode);
    r.text("otpCode", account.otpCode);
    r.text("phoneTicket", account.phoneTicket);
    r.text("weixinCode", account.weixinCode);
    r.array("addresses", account.addresses);
    // One test covers all the reads above. It has to come before the checks below, which work on
    // the values those reads filled in.
    if (!r.ok()) return false;
    if (account.fastOperations.is_null()) account.fastOperations = Json::array();
    if (account.addresses.is_null()) account.addresses = Json::array();
    // Decodes the text just to test it; the account keeps the Base64 form. An empty text is
    // refused as well, because it has no byte to offer. The "sid" is used for the message alone.
    auto checkSecurity = [&](const std::string& sid, const std::string& value) {
        auto raw = base64Decode(value);
        if (!raw || raw->empty()) {
            r.failWith("accounts[" + std::to_string(index) + "]: the session security of \"" +
                       sid + "\" must be Base64 of at least one byte");
            return false;
        }
        return true;
    };
    if (!checkSecurity("ssecurity", account.ssecurity)) return false;
    if (securities.is_object()) {
        for (const auto& [sid, value] : securities.items()) {
            if (!value.is_string() || !checkSecurity(sid, value.get<std::string>())) {
                // Two failures meet here. For a text, checkSecurity has already set the message,
                // so there is nothing to add; for another type the message is set below.
                if (value.is_string()) return false;
                r.failWith("accounts[" + std::to_string(index) + "]: serviceSecurities." + sid +
                           " must be a text");
                return false;
            }
            account.serviceSecurities[sid] = value.get<std::string>();
        }
    }
    if (account.cUserId.empty()) {
        // The encrypted user id that the token step hands out: stable per user.
        account.cUserId = base64Encode(sha1(toBytes("cUserId:" + account.userId))).substr(0, 27);
    }
    if (account.nickname.empty()) account.nickname = "User " + account.userId;
    return true;
}

// Works like readAccount: reads first, one ok() test, then the checks that need finished values.
// The index is used for messages alone. On false the device may be half filled.
bool readDevice(const Json& json, std::size_t index, DeviceSpec& device, std::string* error) {
    Reader r(json, "devices[" + std::to_string(index) + "]", error);
    r.allowOnly({"did", "model", "name", "owner", "sharedWith", "online", "props", "localip",
                 "token", "picture", "desc", "ssid", "bssid", "mac", "parentId", "parentModel",
                 "pid", "permitLevel", "extra", "extraInfo", "record", "methods", "bindAfterPolls",
                 "provisioned"});
    r.text("did", device.did, true);
    r.text("model", device.model, true);
    r.text("name", device.name);
    r.text("owner", device.owner);
    r.texts("sharedWith", device.sharedWith);
    r.boolean("online", device.online);
    r.boolean("provisioned", device.provisioned);
    r.object("props", device.props);
    r.text("localip", device.localip);
    r.text("token", device.token);
    r.text("picture", device.picture);
    r.text("desc", device.desc);
    r.text("ssid", device.ssid);
    r.text("bssid", device.bssid);
    r.text("mac", device.mac);
    r.text("parentId", device.parentId);
    r.text("parentModel", device.parentModel);
    r.number("pid", device.pid);
    r.number("permitLevel", device.permitLevel);
    r.object("extra", device.extra);
    r.any("extraInfo", device.extraInfo);
    r.object("record", device.record);
    r.textSet("methods", device.methods);
    r.number("bindAfterPolls", device.bindAfterPolls);
    if (!r.ok()) return false;
    if (device.props.is_null()) device.props = Json::object();
    if (device.record.is_null()) device.record = Json::object();
    // The picture is named by the scenario but looked up in a folder, so it must be a bare file
    // name. An empty name means no picture and is let through.
    if (!device.picture.empty() && !isSafeFileName(device.picture)) {
        r.failWith("devices[" + std::to_string(index) + "]: bad picture name");
        return false;
    }
    return true;
}

// Reads one entry of "models". The name is the key under which the caller stores the result, and
// here it serves to place the errors.
bool readModel(const std::string& name, const Json& json, ModelSpec& model, std::string* error) {
    Reader r(json, "models." + name, error);
    r.allowOnly({"methods", "ranges"});
    r.textSet("methods", model.methods);
    Json ranges;
    r.object("ranges", ranges);
    if (!r.ok()) return false;
    if (ranges.is_object()) {
        for (const auto& [prop, range] : ranges.items()) {
            // The size is tested before the items are touched, so range[0] and range[1] exist when
            // their types are looked at. [0, 100] is stored as the pair 0.0 and 100.0, while [5]
            // or ["0", 100] is refused.
            if (!range.is_array() || range.size() != 2 || !range[0].is_number() ||
                !range[1].is_number()) {
                r.failWith("models." + name + ".ranges." + prop + " must be [min, max]");
                return false;
            }
            model.ranges[prop] = {range[0].get<double>(), range[1].get<double>()};
        }
    }
    return true;
}

}  // namespace

bool isSafeFileName(const std::string& name) {
    // The search for ".." covers the whole name, so "a..b" is refused too, while "a.b.png" passes.
    return !name.empty() && name != "." && name != ".." && name.find('/') == std::string::npos &&
           name.find('\0') == std::string::npos && name.find("..") == std::string::npos;
}

std::optional<Scenario> parseScenario(const Json& json, const std::filesystem::path& dir,
                                      std::string* error) {
    Scenario scenario;
    scenario.dir = dir;
    Reader r(json, "scenario", error);
    r.allowOnly({"hosts", "accessKey", "cloudSid", "routerSid", "nonceWindowMinutes", "clockOffsetSeconds",
                 "stat", "analytics", "models", "accounts", "devices", "faults", "description"});
    // These start as null and stay so when their key is absent; the is_object and is_array tests
    // below then skip the section and keep the defaults of Scenario.
    Json hosts, stat, analytics, models, accounts, devices;
    r.object("hosts", hosts);
    r.text("accessKey", scenario.accessKey);
    r.text("cloudSid", scenario.cloudSid);
    r.text("routerSid", scenario.routerSid);
    r.number("nonceWindowMinutes", scenario.nonceWindowMinutes);
    r.number("clockOffsetSeconds", scenario.clockOffset);
    r.object("stat", stat);
    r.object("analytics", analytics);
    r.object("models", models);
    r.array("accounts", accounts);
    r.array("devices", devices);
    r.array("faults", scenario.faults);
    if (!r.ok()) return std::nullopt;
    if (scenario.faults.is_null()) scenario.faults = Json::array();

    if (hosts.is_object()) {
        // The sub-readers write to the same error text as the outer one. Each is tested before the
        // next section starts, so a later section cannot replace the message.
        Reader h(hosts, "hosts", error);
        h.allowOnly({"api", "account", "token", "stats", "router", "web", "channel"});
        h.text("api", scenario.hosts.api);
        h.text("account", scenario.hosts.account);
        h.text("token", scenario.hosts.token);
        h.text("stats", scenario.hosts.stats);
        h.text("router", scenario.hosts.router);
        h.text("web", scenario.hosts.web);
        h.text("channel", scenario.hosts.channel);
        if (!h.ok()) return std::nullopt;
    }
    if (stat.is_object()) {
        Reader s(stat, "stat", error);
        s.allowOnly({"interval", "maxNumber"});
        s.number("interval", scenario.statInterval);
        s.number("maxNumber", scenario.statMaxNumber);
        if (!s.ok()) return std::nullopt;
    }
    if (analytics.is_object()) {
        Reader a(analytics, "analytics", error);
        a.allowOnly({"appId", "appKey", "realtimeNetworkData"});
        a.text("appId", scenario.analytics.appId);
        a.text("appKey", scenario.analytics.appKey);
        a.object("realtimeNetworkData", scenario.analytics.realtimeNetworkData);
        if (!a.ok()) return std::nullopt;
        if (scenario.analytics.realtimeNetworkData.is_null()) {
            scenario.analytics.realtimeNetworkData = Json::object();
        }
    }
    if (models.is_object()) {
        for (const auto& [name, spec] : models.items()) {
            ModelSpec model;
            if (!readModel(name, spec, model, error)) return std::nullopt;
            scenario.models[name] = std::move(model);
        }
    }
    if (accounts.is_array()) {
        for (std::size_t k = 0; k < accounts.size(); ++k) {
            AccountSpec account;
            if (!readAccount(accounts[k], k, account, error)) return std::nullopt;
            // Compares the ids after reading, when numbers have become text: accounts with 7 and
            // "7" count as the same user. Later lookups go by user id, so each one must be unique.
            for (const auto& other : scenario.accounts) {
                if (other.userId == account.userId) {
                    if (error) *error = "accounts: user id " + account.userId + " given twice";
                    return std::nullopt;
                }
            }
            scenario.accounts.push_back(std::move(account));
        }
    }
    if (devices.is_array()) {
        for (std::size_t k = 0; k < devices.size(); ++k) {
            DeviceSpec device;
            if (!readDevice(devices[k], k, device, error)) return std::nullopt;
            scenario.devices.push_back(std::move(device));
        }
    }
    return scenario;
}

std::optional<Scenario> loadScenario(const std::filesystem::path& file, std::string* error) {
    std::ifstream in(file, std::ios::binary);
    // A file that cannot be opened gets its own message. An empty file opens well and fails at the
    // parse instead.
    if (!in) {
        if (error) *error = "cannot read the scenario " + file.string();
        return std::nullopt;
    }
    std::ostringstream text;
    text << in.rdbuf();
    // With exceptions off, bad input comes back as a discarded value, which is tested below;
    // comments in the file are skipped as if they were blanks.
    Json json = Json::parse(text.str(), nullptr, /*allow_exceptions=*/false, /*ignore_comments=*/true);
    if (json.is_discarded()) {
        if (error) *error = "the scenario " + file.string() + " is not valid JSON";
        return std::nullopt;
    }
    // The path is made absolute before its folder is taken: "sim/a.json" started from "/work"
    // gives "/work/sim". A bare "a.json" would otherwise have an empty parent, and the folder
    // would depend on the working directory later on.
    return parseScenario(json, std::filesystem::absolute(file).parent_path(), error);
}

}  // namespace cloudsim
