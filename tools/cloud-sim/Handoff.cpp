/*
 * Turns one scenario account into the files a widget starts from, all below the given root unless
 * a separate bundle path is set. The account is chosen and the names are checked before anything
 * is written. The record then goes through the platform's defaults writer under a temporary root,
 * which also yields the group container path that the picture copies need. The bundle's Info.json
 * and its icons come last. The first failure ends the run with a message in error, and files
 * written before it stay in place.
 */
#include "cloud-sim/Handoff.h"

#include <algorithm>
#include <chrono>
#include <fstream>
#include <sstream>

#include "cloud-sim/Crypto.h"
#include "cloud-sim/Simulator.h"
#include "platform/Environment.h"
#include "platform/Files.h"
#include "platform/UserDefaults.h"
#include "platform/Value.h"

namespace cloudsim {

namespace {

constexpr const char* kHandoffKey = "passport";
constexpr mode_t kPublicFileMode = 0644;

// Points the platform's root at a folder for as long as it lives.
class RootScope {
public:
    // The old root is saved before the new one is set, and the destructor puts it back on every
    // way out of the block, early returns included.
    explicit RootScope(const std::filesystem::path& root) : previous_(platform::Environment::root()) {
        platform::Environment::setRoot(root.string());
    }
    ~RootScope() { platform::Environment::setRoot(previous_); }

private:
    std::string previous_;
};

// Always returns false, so that bool helpers can report and leave in one statement; a null error
// just drops the message.
bool fail(std::string* error, const std::string& message) {
    if (error) *error = message;
    return false;
}

// Both steps share one error code, so the copy is tried only once the folder exists. Overwriting
// lets the hand-off be repeated over an earlier one.
bool copyFile(const std::filesystem::path& from, const std::filesystem::path& to, std::string* error) {
    std::error_code ec;
    std::filesystem::create_directories(to.parent_path(), ec);
    if (!ec) std::filesystem::copy_file(from, to, std::filesystem::copy_options::overwrite_existing, ec);
    return ec ? fail(error, "cannot copy " + from.string() + " to " + to.string() + ": " + ec.message())
              : true;
}

// The information file of the bundle with the simulator's settings merged in.
bool writeBundleSettings(const std::filesystem::path& file, const Json& settings, std::string* error) {
    Json info = Json::object();
    std::error_code ec;
    if (std::filesystem::exists(file, ec)) {
        std::ifstream in(file, std::ios::binary);
        std::ostringstream text;
        text << in.rdbuf();
        // With exceptions off, bad JSON comes back as a discarded value. Stopping there keeps a
        // damaged or unexpected file from being replaced by the simulator's settings alone.
        info = Json::parse(text.str(), nullptr, false);
        if (info.is_discarded() || !info.is_object()) {
            return fail(error, file.string() + " is not a JSON object; left as it is");
        }
    }
    // The merge is by top-level key: other keys of the file survive, while a nested value such as
    // the host map is replaced whole.
    for (const auto& [key, value] : settings.items()) info[key] = value;
    std::filesystem::create_directories(file.parent_path(), ec);
    if (ec) return fail(error, "cannot make " + file.parent_path().string() + ": " + ec.message());
    auto status = platform::files::writeFileAtomically(file.string(), info.dump(2) + "\n", kPublicFileMode);
    return status.ok() ? true : fail(error, "cannot write " + file.string() + ": " + status.error().description());
}

}  // namespace

std::optional<HandoffResult> writeHandoff(const Scenario& scenario, const HandoffOptions& options,
                                          std::string* error) {
    const AccountSpec* account = nullptr;
    for (const auto& candidate : scenario.accounts) {
        if (options.userId.empty() || candidate.userId == options.userId) {
            account = &candidate;
            break;
        }
    }
    if (!account) {
        fail(error, options.userId.empty() ? "the scenario has no account"
                                           : "the scenario has no account " + options.userId);
        return std::nullopt;
    }
    if (options.root.empty()) {
        fail(error, "no root folder");
        return std::nullopt;
    }
    // Both identifiers are checked even when bundlePath is set, since they otherwise become names
    // of files and folders below the root.
    if (!platform::files::checkFileName(options.groupIdentifier).ok() ||
        !platform::files::checkFileName(options.bundleIdentifier).ok()) {
        fail(error, "the group or bundle identifier is not a plain name");
        return std::nullopt;
    }

    HandoffResult result;
    result.userId = account->userId;
    const Hosts& hosts = scenario.hosts;
    const int port = options.port;
    const double now = options.now != 0
                           ? options.now
                           : std::chrono::duration<double>(
                                 std::chrono::system_clock::now().time_since_epoch()).count();

    {
        // Only the platform calls need the changed root, so it lasts for this block. Later steps
        // use options.root and the paths kept in result.
        RootScope scope(options.root);

        // The record, as the main application stores it after a login.
        platform::Value record = platform::Value::dictionary();
        record.set("userId", account->userId);
        record.set("cUserId", account->cUserId);
        record.set("sid", scenario.cloudSid);
        record.set("callbackUrl", "https://" + authorityOf(hosts.token, port) + "/sts");
        if (!account->deviceId.empty()) record.set("deviceId", account->deviceId);
        record.set("passToken", account->passToken);
        record.set("serviceToken", account->serviceToken);
        record.set("sSecurity", account->ssecurity);
        if (!account->maskedPhone.empty()) record.set("maskedPhone", account->maskedPhone);
        record.set("serverDate", platform::Date{now});
        // Drawn anew on each run, so fixing options.now does not make two records identical.
        record.set("nonce", static_cast<long long>(randomPositiveInt64()));
        if (!account->country.empty()) record.set("countryCode", account->country);

        auto defaults = platform::UserDefaults::withSuiteName(options.groupIdentifier);
        if (!defaults) {
            fail(error, "the shared defaults of " + options.groupIdentifier + " cannot be opened");
            return std::nullopt;
        }
        auto status = defaults->setObject(record, kHandoffKey);
        if (!status.ok()) {
            fail(error, "cannot write the hand-off record: " + status.error().description());
            return std::nullopt;
        }
        result.groupDefaultsFile = defaults->path();

        auto container = platform::Environment::groupContainerDirectory(options.groupIdentifier);
        if (!container.ok()) {
            fail(error, "no group container: " + container.error().description());
            return std::nullopt;
        }
        result.groupContainer = container.value();
    }

    // The pictures the widget reads from the group container: "<model>/<name>".
    auto copyPicture = [&](const std::string& model, const std::string& name) {
        // Nothing to copy counts as success, so devices without a picture do not stop the
        // hand-off. An unsafe name does, because model and name become parts of the target path.
        if (model.empty() || name.empty()) return true;
        if (!isSafeFileName(model) || !isSafeFileName(name)) {
            return fail(error, "picture " + model + "/" + name + " is not a plain file name");
        }
        auto from = scenario.dir / "pictures" / name;
        std::error_code ec;
        if (!std::filesystem::exists(from, ec)) return true;  // the widget falls back to its bundle
        return copyFile(from, result.groupContainer / model / name, error);
    };
    for (const auto& device : scenario.devices) {
        // Pictures are copied for devices the account owns or has been given a share in; other
        // devices of the scenario are passed over.
        bool visible = device.owner == account->userId ||
                       std::find(device.sharedWith.begin(), device.sharedWith.end(), account->userId) !=
                           device.sharedWith.end();
        if (visible && !copyPicture(device.model, device.picture)) return std::nullopt;
    }
    for (const auto& row : account->fastOperations) {
        if (!row.is_object() || !row.contains("deviceImage") || !row["deviceImage"].is_string()) continue;
        std::string model = row.value("model", "");
        // A row without a model borrows it from the device with the same did, visible to the
        // account or not. If none matches, the model stays empty and copyPicture skips the row.
        if (model.empty() && row.contains("did") && row["did"].is_string()) {
            for (const auto& device : scenario.devices) {
                if (device.did == row["did"].get<std::string>()) model = device.model;
            }
        }
        if (!copyPicture(model, row["deviceImage"].get<std::string>())) return std::nullopt;
    }

    // The widget bundle: its settings, and the command icons among its images.
    std::filesystem::path bundle = options.bundlePath.empty()
                                       ? options.root / "bundles" / options.bundleIdentifier
                                       : options.bundlePath;
    Json hostMap = Json::object();
    for (const auto& name : hostNamesOf(scenario)) hostMap[name] = "127.0.0.1";
    // Addresses to connect to carry the port through authorityOf, while the cookie and token
    // domains are bare host names, since cookies are not tied to a port.
    Json settings{
        {handoff_keys::kGroupIdentifier, options.groupIdentifier},
        {handoff_keys::kAccountUrl, "https://" + authorityOf(hosts.account, port)},
        {handoff_keys::kAccountCookieDomain, "." + hosts.account},
        {handoff_keys::kIoTCloudHost, authorityOf(hosts.api, port)},
        {handoff_keys::kAccountServiceHost, authorityOf(hosts.account, port)},
        {handoff_keys::kAnalyticsHost, authorityOf(hosts.stats, port)},
        {handoff_keys::kRouterApiBaseUrl, "https://" + authorityOf(hosts.router, port)},
        {handoff_keys::kStoreStatHost, authorityOf(hosts.web, port)},
        {handoff_keys::kRouterTokenDomain, hosts.token},
        {handoff_keys::kServiceTokenDomains, hosts.token},
        {handoff_keys::kAccessKey, scenario.accessKey},
        {handoff_keys::kHostMap, hostMap},
    };
    // The analytics application the scenario expects, when it names one.
    if (!scenario.analytics.appId.empty()) settings[handoff_keys::kAnalyticsAppId] = scenario.analytics.appId;
    if (!scenario.analytics.appKey.empty()) settings[handoff_keys::kAnalyticsAppKey] = scenario.analytics.appKey;
    // An empty option adds no key, and the merge removes none, so a value already in Info.json
    // stays. The path is made absolute because a relative one would depend on the working
    // directory of whoever reads the settings.
    if (!options.caCertFile.empty()) {
        settings[handoff_keys::kCaFile] = std::filesystem::absolute(options.caCertFile).string();
    }
    result.bundleSettingsFile = bundle / "Info.json";
    if (!writeBundleSettings(result.bundleSettingsFile, settings, error)) return std::nullopt;
    std::error_code ec;
    // With an error code passed in, a missing icons folder gives an empty loop instead of an
    // exception, so icons are optional. Subfolders are not entered, and the extension must be
    // lower-case .png.
    for (const auto& entry : std::filesystem::directory_iterator(scenario.dir / "icons", ec)) {
        if (entry.is_regular_file() && entry.path().extension() == ".png" &&
            !copyFile(entry.path(), bundle / entry.path().filename(), error)) {
            return std::nullopt;
        }
    }
    return result;
}

}  // namespace cloudsim
