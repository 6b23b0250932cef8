#pragma once

#include <cstdint>
#include <string>
#include <vector>

#include "platform/Value.h"

// Small conversions the device requests and replies share when they build or
// read their JSON.
namespace device_json {

// The texts as a JSON list of strings.
inline platform::Value textList(const std::vector<std::string>& texts) {
    platform::List out;
    out.reserve(texts.size());
    for (const auto& t : texts) out.emplace_back(t);
    return platform::Value(std::move(out));
}

// An integer from a number or from a text of digits; 0 otherwise.
inline std::int64_t integerOf(const platform::Value* value) {
    if (!value) return 0;
    if (value->isNumber()) return value->asIntOrBool().value_or(0);
    if (const auto* text = value->asString()) return platform::integerFromText(*text);
    return 0;
}

}  // namespace device_json
