#pragma once

#include <memory>
#include <mutex>
#include <optional>
#include <string>

// The server region: a lower-case code among "cn", "sg", "tw", "in" and "hk"
// (anything else becomes "cn"), kept in the plist cache and announced with
// "kNotificationCountryChanged" (sender: the manager) each time it changes.
class QZCountryManager : public std::enable_shared_from_this<QZCountryManager> {
public:
    static constexpr const char* kCacheName = "ombrik_country_code";
    static constexpr const char* kNotificationCountryChanged = "kNotificationCountryChanged";

    // The current context's manager, holding the cached code (or none).
    static std::shared_ptr<QZCountryManager> sharedInstance();
    QZCountryManager();

    // Empty or no code changes nothing; a new code is saved and announced.
    void setCurCountryCode(const std::optional<std::string>& code);
    // The stored code, with "hk" answered as "sg".
    std::optional<std::string> curCountryCode() const;
    std::optional<std::string> curCountryName() const;
    // "cn", or no code at all.
    bool isInChinaNow() const;
    static bool isChina(const std::optional<std::string>& code);
    // "china", "singapore", "taiwan", "hongkong", "india"; none for other
    // codes; "china" for no code.
    static std::optional<std::string> countryNameFromCode(const std::optional<std::string>& code);

    // Sets "cn", then the region of the phone's location when it can be had.
    void reset();
    bool isLocateSucceed() const;
    void setIsLocateSucceed(bool succeeded);

private:
    mutable std::mutex mutex_;
    std::optional<std::string> code_;
    bool locateSucceed_ = false;
};
