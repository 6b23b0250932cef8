#pragma once

#include <memory>
#include <mutex>
#include <optional>
#include <string>

// Keeps two small texts of the phone in generic-password keychain items: the
// phone's unique id and the push registration id.
class QZKeychainManager {
public:
    using Text = std::optional<std::string>;

    static constexpr const char* kService = "OmbrikService";
    static constexpr const char* kUniqueIdentifierAccount = "UniqueIdentifier";
    static constexpr const char* kRegIdentifierAccount = "RegIdentifier";

    static std::shared_ptr<QZKeychainManager> sharedInstance();

    QZKeychainManager();

    void saveUUID(const Text& uuid);
    // The stored unique id; when none is stored, the vendor identifier, stored first.
    Text getUUID();
    void saveRegId(const Text& regId);
    // The stored registration id, empty when none was stored.
    std::string loadRegId() const;
    // The analytics kit's device identifier, unchanged.
    static std::string getZoStatDeviceID();

    // One generic-password item, kept in memory and written through at once.
    class ItemWrapper {
    public:
        ItemWrapper(std::string account, std::string service);
        std::string value() const;
        void setValue(const std::string& value);

    private:
        std::string account_;
        std::string service_;
        mutable std::mutex mutex_;
        std::string value_;
    };

private:
    ItemWrapper uuidItem_;
    ItemWrapper regIdItem_;
};
