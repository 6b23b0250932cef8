#pragma once

#include <optional>
#include <string>
#include <string_view>

#include "platform/Value.h"

// Object to compact JSON text and back, as the kit uploads it.
class ZoStatJSONUtil {
  public:
    // The platform writer's pretty form with every tab, line feed and space
    // removed, literally (spaces inside string values are lost too; the writer
    // escapes tabs and line feeds inside strings). Nothing when the object
    // cannot be written or the result is empty.
    static std::optional<std::string> tranToJsonWithObject(const platform::Value& object);

    // The value the text holds, or a null value when it is not JSON.
    static platform::Value tranToObjectWithJson(std::string_view text);

    // Removes every tab, then every line feed, then every space of `text`.
    static std::string compact(std::string text);
};
