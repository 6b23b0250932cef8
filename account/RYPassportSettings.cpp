/*
 * Holds the one settings object in force for the process and fills it from the main bundle when it
 * is first needed. A reader gets a shared pointer to const settings, so a later setCurrent swaps
 * the object without disturbing anyone still using the old one. Both ways in make sure that the
 * initialisation vector has 16 characters.
 */
#include "account/RYPassportSettings.h"

#include <mutex>

#include "platform/Bundle.h"

namespace {

std::mutex& settingsMutex() {
    static std::mutex m;
    return m;
}

// Null means that nothing is installed yet. Touch it only with settingsMutex held.
std::shared_ptr<const RYPassportSettings>& installed() {
    static std::shared_ptr<const RYPassportSettings> settings;
    return settings;
}

std::shared_ptr<const RYPassportSettings> readMainBundle() {
    auto settings = std::make_shared<RYPassportSettings>();
    if (auto bundle = platform::Bundle::mainBundle()) {
        // The field's present value is passed as the fallback, which is how the defaults in the
        // struct apply.
        auto read = [&](const char* key, std::string& field) { field = bundle->stringForInfoKey(key, field); };
        read("ZoPassportAccountURL", settings->accountBaseURL);
        read("ZoPassportAccountTestURL", settings->accountTestBaseURL);
        read("ZoPassportCookieDomain", settings->accountCookieDomain);
        read("ZoPassportCAURL", settings->caBaseURL);
        read("ZoPassportCATokenHost", settings->caTokenHost);
        read("ZoPassportUserAPIURL", settings->userApiBaseURL);
        // A comma-separated list, blanks around the items dropped.
        auto readList = [&](const char* key, std::vector<std::string>& field) {
            std::string text;
            read(key, text);
            std::size_t start = 0;
            // The text "a, b,," gives "a" and "b": the empty items at positions 5 and 6 are
            // dropped, and start then becomes 7, past the size of 6, which ends the loop.
            while (start <= text.size()) {
                std::size_t comma = text.find(',', start);
                if (comma == std::string::npos) comma = text.size();
                std::string item = text.substr(start, comma - start);
                // For an item of blanks only, the search gives npos and this erases everything.
                // The next line then computes npos + 1, which is 0, and stays in range.
                item.erase(0, item.find_first_not_of(' '));
                item.erase(item.find_last_not_of(' ') + 1);
                if (!item.empty()) field.push_back(item);
                start = comma + 1;
            }
        };
        readList("ZoPassportSSOCallbackSchemes", settings->ssoCallbackSchemes);
        readList("ZoPassportServiceTokenDomains", settings->serviceTokenDomains);
        read("ZoPassportCATokenAccessGroup", settings->caTokenAccessGroup);
        read("ZoPassportAESIV", settings->aesBuiltInIV);
    }
    if (settings->aesBuiltInIV.size() != 16) settings->aesBuiltInIV = RYPassportSettings::kDefaultAESIV;
    return settings;
}

}  // namespace

std::shared_ptr<const RYPassportSettings> RYPassportSettings::current() {
    std::lock_guard lock(settingsMutex());
    auto& settings = installed();
    // The bundle is read under the lock, so threads arriving together on first use share one
    // object.
    if (!settings) settings = readMainBundle();
    return settings;
}

void RYPassportSettings::setCurrent(std::shared_ptr<const RYPassportSettings> settings) {
    std::lock_guard lock(settingsMutex());
    if (settings && settings->aesBuiltInIV.size() != 16) {
        // The caller's object is const and may be shared, so the correction goes into a copy.
        auto fixed = std::make_shared<RYPassportSettings>(*settings);
        fixed->aesBuiltInIV = kDefaultAESIV;
        settings = fixed;
    }
    installed() = std::move(settings);
}
