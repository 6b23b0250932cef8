#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include "platform/Value.h"

// Typed accessors of the kit's preferences, kept in the standard user
// defaults of the running bundle. A key must be a non-empty text: with an
// empty one every operation does nothing and every getter answers its empty
// result. Every setter writes through at once.
//
// The (key, text) operations differ only in what they do with the text, so
// each operation carries its own name.
class ZoStatPreferenceUtil {
  public:
    // Stores the text; an empty text removes the key instead.
    static void setKeyStringValue(std::string_view key, const std::string& value);
    static std::optional<std::string> getStringWithKey(std::string_view key);

    static void setKeyDoubleValue(std::string_view key, double value);
    // 0 when absent.
    static double getDoubleWithKey(std::string_view key);

    static void setKeyIntValue(std::string_view key, std::int32_t value);
    // 0 when absent.
    static std::int32_t getIntWithKey(std::string_view key);

    // Stores the list; anything but a non-empty list removes the key instead.
    static void setKeyArrayValue(std::string_view key, const platform::Value& list);
    // For a non-empty text that the stored list doesn't hold yet: stores the
    // stored items followed by it. Otherwise nothing is written.
    static void setKeyAppendArrayItem(std::string_view key, const std::string& item);
    // For a non-empty text: stores the stored items without every one equal
    // to it, even when that leaves the list empty.
    static void setKeyRemoveArrayItem(std::string_view key, const std::string& item);
    static std::optional<platform::List> getArrayWithKey(std::string_view key);

    // Stores the value as it is.
    static void setKeyDictionaryValue(std::string_view key, const platform::Value& dictionary);
    static std::optional<platform::Value> getDictionaryWithKey(std::string_view key);
};
