/*
 * Turns values into JSON text without whitespace and parses such text back, reporting failure as
 * an empty result.
 */
#include "diagnostics/ZoAnalyticsSDK/ZoStatJSONUtil.h"

#include <algorithm>

#include "platform/Error.h"

std::string ZoStatJSONUtil::compact(std::string text) {
    for (char c : {'\t', '\n', ' '}) {
        // remove shifts the kept characters forward and erase cuts off the leftover tail, so "a b"
        // becomes "ab".
        text.erase(std::remove(text.begin(), text.end(), c), text.end());
    }
    return text;
}

std::optional<std::string> ZoStatJSONUtil::tranToJsonWithObject(const platform::Value& object) {
    auto pretty = object.toPrettyJson();
    if (!pretty.ok()) return std::nullopt;
    std::string text = compact(std::move(pretty.value()));
    if (text.empty()) return std::nullopt;
    return text;
}

platform::Value ZoStatJSONUtil::tranToObjectWithJson(std::string_view text) {
    auto parsed = platform::Value::fromJson(text);
    if (!parsed.ok()) return {};
    return std::move(parsed.value());
}
