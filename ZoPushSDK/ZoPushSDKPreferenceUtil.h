#pragma once

#include <optional>
#include <string>
#include <string_view>

#include "platform/Value.h"

// The push kit's persistent store: texts, doubles, lists of texts and
// dictionaries under text keys in the standard user defaults, except the
// entries that hold secrets, which live in the bundle's protected storage
// under the same names. Every write reaches the disk before it returns. A key
// that is empty makes every operation do nothing and every read answer
// nothing (0 for a double). The selectors' second keywords tell the
// operations apart (setKeyStringValue for setKey:stringValue:, and so on).
class ZoPushSDKPreferenceUtil {
  public:
    // What the push service assigned.
    static constexpr const char* kUserId = "ZOPUSH_SDK_S_ASSIGNED_USER_ID";
    static constexpr const char* kUserSecurity = "ZOPUSH_SDK_S_ASSIGNED_USER_SECURITY";
    static constexpr const char* kUserToken = "ZOPUSH_SDK_S_ASSIGNED_USER_TOKEN";
    static constexpr const char* kRegAt = "ZOPUSH_SDK_S_ASSIGNED_REG_AT";
    static constexpr const char* kRegId = "ZOPUSH_SDK_S_ASSIGNED_REG_ID";
    static constexpr const char* kRegSecret = "ZOPUSH_SDK_S_ASSIGNED_REG_SECRET";
    // The kit's own bookkeeping.
    static constexpr const char* kDeviceToken = "ZOPUSH_SDK_C_ASSIGNED_DEVICE_TOKEN";
    static constexpr const char* kAliasList = "ZOPUSH_SDK_C_REGISTER_ALIAS_LIST";
    static constexpr const char* kAliasListTTL = "ZOPUSH_SDK_C_REGISTER_ALIAS_LIST_TTL";
    static constexpr const char* kTopicList = "ZOPUSH_SDK_C_REGISTER_TOPIC_LIST";
    static constexpr const char* kTopicListTTL = "ZOPUSH_SDK_C_REGISTER_TOPIC_LIST_TTL";
    static constexpr const char* kAccountList = "ZOPUSH_SDK_C_REGISTER_ACCOUNT_LIST";
    static constexpr const char* kAccountListTTL = "ZOPUSH_SDK_C_REGISTER_ACCOUNT_LIST_TTL";
    static constexpr const char* kServiceUrlFlag = "ZOPUSH_SDK_C_ASSIGNED_SERVICE_URL_FLAG";
    static constexpr const char* kSdkVersion = "ZOPUSH_SDK_C_ASSIGNED_SDK_VERSION";
    static constexpr const char* kResourceId = "ZOPUSH_SDK_C_ASSIGNED_RESOURCE_ID";
    static constexpr const char* kHostCacheList = "ZOPUSH_SDK_C_HOST_CACHE_LIST";

    // Whether the entry lives in protected storage.
    static bool isSecretKey(std::string_view key);

    // A non-empty text is stored; anything else removes the key.
    static void setKeyStringValue(std::string_view key, const std::optional<std::string>& value);
    // The text; a number stored under the key reads as its decimal text.
    static std::optional<std::string> getStringWithKey(std::string_view key);
    static void setKeyDoubleValue(std::string_view key, double value);
    static double getDoubleWithKey(std::string_view key);
    // A list with at least one entry is stored; anything else removes the key.
    static void setKeyArrayValue(std::string_view key, const platform::Value& list);
    // Adds a non-empty text unless the list already holds it.
    static void setKeyAppendArrayItem(std::string_view key, const std::string& item);
    // Takes every equal text out; the (possibly empty) list is written back.
    static void setKeyRemoveArrayItem(std::string_view key, const std::string& item);
    static std::optional<platform::List> getArrayWithKey(std::string_view key);
    // Stored as given.
    static void setKeyDictionaryValue(std::string_view key, const platform::Value& dictionary);
    static std::optional<platform::Value> getDictionaryWithKey(std::string_view key);
};
