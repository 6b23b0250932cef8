#pragma once

#include <optional>
#include <string>

#include "platform/Value.h"

// The signed-in user's core information from the user API. Every field keeps
// the reply's value as it came (a number stays a number); any may be absent.
class RYUserCoreInfo {
public:
    RYUserCoreInfo(platform::Value userId, platform::Value userName, platform::Value iconUrl,
                   platform::Value userLocale, platform::Value userRegion, platform::Value securePhone,
                   platform::Value secureEmail, platform::Value phones, platform::Value email)
        : userId_(std::move(userId)),
          userName_(std::move(userName)),
          iconUrl_(std::move(iconUrl)),
          userLocale_(std::move(userLocale)),
          userRegion_(std::move(userRegion)),
          securePhone_(std::move(securePhone)),
          secureEmail_(std::move(secureEmail)),
          phones_(std::move(phones)),
          email_(std::move(email)) {}

    const platform::Value& userName() const { return userName_; }
    const platform::Value& userId() const { return userId_; }
    const platform::Value& iconUrl() const { return iconUrl_; }
    const platform::Value& userLocale() const { return userLocale_; }
    const platform::Value& userRegion() const { return userRegion_; }
    const platform::Value& securePhone() const { return securePhone_; }
    const platform::Value& secureEmail() const { return secureEmail_; }
    // A list of texts, the secure phone first.
    const platform::Value& phones() const { return phones_; }
    const platform::Value& email() const { return email_; }

    std::string description() const;

private:
    platform::Value userId_;
    platform::Value userName_;
    platform::Value iconUrl_;
    platform::Value userLocale_;
    platform::Value userRegion_;
    platform::Value securePhone_;
    platform::Value secureEmail_;
    platform::Value phones_;
    platform::Value email_;
};
