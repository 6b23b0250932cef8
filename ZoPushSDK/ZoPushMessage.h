#pragma once

#include <cstdint>
#include <optional>
#include <string>

#include "platform/Value.h"

// A message of the server-side send API: title, description, extra items
// ("extra.<name>" → text) and a time to live in milliseconds.
class ZoPushMessage {
  public:
    static constexpr const char* kExtraPrefix = "extra.";

    ZoPushMessage() = default;
    ZoPushMessage(std::optional<std::string> title, std::optional<std::string> description);
    virtual ~ZoPushMessage() = default;

    // Seconds; kept as milliseconds.
    void setTTL(double seconds);
    // Both must be non-empty texts; a second value replaces the first.
    void addExtraItem(const std::string& name, const std::string& value);
    // The message's form entries; null for a plain message.
    virtual platform::Value getMessage() const { return platform::Value(); }
    virtual bool isIOS() const { return false; }

    const std::optional<std::string>& strTitle() const { return strTitle_; }
    const std::optional<std::string>& strDescription() const { return strDescription_; }
    const platform::Value& dicExtra() const { return dicExtra_; }
    const std::optional<double>& nTimeToLive() const { return nTimeToLive_; }

  protected:
    std::optional<std::string> strTitle_;
    std::optional<std::string> strDescription_;
    platform::Value dicExtra_ = platform::Value::dictionary();
    std::optional<double> nTimeToLive_;
};

// A message to phones of this platform; badge and sound are extra items.
class ZoPushIOSMessage : public ZoPushMessage {
  public:
    using ZoPushMessage::ZoPushMessage;
    void setBadge(std::int32_t badge);
    void setSound(const std::string& sound);
    // "description" when set, "timeToLive" (milliseconds as text; "0" while
    // unset) and the extra items.
    platform::Value getMessage() const override;
    bool isIOS() const override { return true; }
};

// A message to Android phones.
class ZoPushAndroidMessage : public ZoPushMessage {
  public:
    using ZoPushMessage::ZoPushMessage;
    void setCollapseKey(std::optional<std::string> key) { collapseKey_ = std::move(key); }
    void setPayload(std::optional<std::string> payload) { payload_ = std::move(payload); }
    void setRestrictedPackage(std::optional<std::string> package) { restrictedPackageName_ = std::move(package); }
    void setPassThrough(std::int32_t value) { passThrough_ = value; }
    void setNotifyType(std::int32_t value) { notifyType_ = value; }
    void setNotifyId(std::int32_t value) { notifyId_ = value; }
    platform::Value getMessage() const override;

  private:
    std::optional<std::string> collapseKey_;
    std::optional<std::string> payload_;
    std::optional<std::string> restrictedPackageName_;
    std::optional<std::int32_t> notifyType_;
    std::optional<std::int32_t> passThrough_;
    std::optional<std::int32_t> notifyId_;
};
