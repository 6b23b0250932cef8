#pragma once

#include <memory>
#include <string>
#include <vector>

// Settings of the account kit: the hosts of the account service, the cookie
// domain, keychain access groups and the built-in key material. They are read
// once from the information file of the main bundle (keys below), each with
// the default given here; nothing secret is compiled in beyond those defaults.
struct RYPassportSettings {
    // "ZoPassportAccountURL": base of the account service, HTTPS, no path.
    std::string accountBaseURL = "https://account.ombrik.example";
    // "ZoPassportAccountTestURL": the test base (plain HTTP), used when a
    // session is marked for test.
    std::string accountTestBaseURL = "http://account.preview.ombrik.example";
    // "ZoPassportCookieDomain": the parent domain, with a leading dot, that
    // carries the account cookies.
    std::string accountCookieDomain = ".ombrik.example";
    // "ZoPassportCAURL": base of the encrypted channel (plain HTTP).
    std::string caBaseURL = "http://c.account.ombrik.example";
    // "ZoPassportUserAPIURL": base of the user API (the core info). HTTPS:
    // the request carries the service token as a cookie.
    std::string userApiBaseURL = "https://api.account.ombrik.example";
    // "ZoPassportSSOCallbackSchemes": the applications (URL schemes,
    // comma-separated) that single sign-on answers; none by default.
    std::vector<std::string> ssoCallbackSchemes;
    // "ZoPassportServiceTokenDomains": the hosts or parent domains (comma-
    // separated) that may serve the service-token step besides the account
    // service and the step's own callback host; none by default.
    std::vector<std::string> serviceTokenDomains;
    // "ZoPassportCATokenHost": the HTTPS host ("host" or "host:port") of the
    // channel token; empty means the host of caBaseURL.
    std::string caTokenHost;
    // "ZoPassportCATokenAccessGroup": keychain access group of the channel token.
    std::string caTokenAccessGroup = "example.ombrik.passport.catoken";
    // "ZoPassportAESIV": the 16-character initialisation vector of the
    // fixed-IV AES form. A value of another length falls back to the default.
    std::string aesBuiltInIV = "9386152047318529";

    static constexpr const char* kDefaultAESIV = "9386152047318529";

    // The settings in force: read from the main bundle on first use.
    static std::shared_ptr<const RYPassportSettings> current();
    // Replaces the settings in force (host programs and tests); nullptr goes
    // back to reading the main bundle.
    static void setCurrent(std::shared_ptr<const RYPassportSettings> settings);
};
