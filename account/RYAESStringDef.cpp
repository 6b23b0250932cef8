/*
 * Takes an encrypted text apart at its colons and joins the parts again in description. Both
 * factories end in the same check for empty parts; the version is not compared with kVersion1
 * here.
 */
#include "account/RYAESStringDef.h"

#include <vector>

std::optional<RYAESStringDef> RYAESStringDef::initWithVersion(std::string version, std::string iv,
                                                              std::string data) {
    if (version.empty() || iv.empty() || data.empty()) return std::nullopt;
    return RYAESStringDef(std::move(version), std::move(iv), std::move(data));
}

std::optional<RYAESStringDef> RYAESStringDef::initWithAESString(std::string_view text) {
    std::vector<std::string_view> parts;
    std::size_t start = 0;
    while (true) {
        std::size_t colon = text.find(':', start);
        if (colon == std::string_view::npos) {
            parts.push_back(text.substr(start));
            break;
        }
        parts.push_back(text.substr(start, colon - start));
        // Gives up early on texts with many colons: "1:a:b:c:d" stops at its fourth colon, while
        // "1:a:b:c" leaves the loop with four parts and fails the count below.
        if (parts.size() > 3) return std::nullopt;
        start = colon + 1;
    }
    if (parts.size() != 3) return std::nullopt;
    return initWithVersion(std::string(parts[0]), std::string(parts[1]), std::string(parts[2]));
}

std::string RYAESStringDef::description() const { return version_ + ":" + iv_ + ":" + data_; }
