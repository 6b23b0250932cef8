#include "cloud/QZNetworkUtils.h"

#include <cstdio>
#include <vector>

#include "platform/Log.h"

namespace {

constexpr const char* kLogTag = "QZNetworkUtils";

}  // namespace

int macStrToMacNum(const char* text, std::uint8_t* mac) {
    if (!text || !mac) {
        platform::log::warning(kLogTag, "mac null !");
        return -1;
    }
    bool ended = false;
    for (int i = 0; i < 6; ++i) {
        // The pair as a short text that ends at the first zero character.
        char pair[3] = {0, 0, 0};
        for (int k = 0; k < 2 && !ended; ++k) {
            char c = text[2 * i + k];
            if (c == 0) ended = true;
            else pair[k] = c;
        }
        mac[i] = 0;
        int digits = pair[0] == 0 ? 0 : (pair[1] == 0 ? 1 : 2);
        for (int j = digits - 1, shift = 0; j >= 0; --j, shift += 4) {
            char c = pair[j];
            if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
            int value;
            if (c >= '0' && c <= '9') value = c - '0';
            else if (c >= 'a' && c <= 'f') value = c - 'a' + 10;
            else {
                char line[32];
                std::snprintf(line, sizeof line, "error str_tmp[j]=%c \n!", c);
                platform::log::warning(kLogTag, line);
                return -1;
            }
            mac[i] = static_cast<std::uint8_t>(mac[i] | (value << shift));
        }
    }
    return 0;
}

int macNumToStr(const std::uint8_t* mac, char* text) {
    if (!mac || !text) return -1;
    std::snprintf(text, 13, "%2.2x%2.2x%2.2x%2.2x%2.2x%2.2x", mac[0], mac[1], mac[2], mac[3],
                  mac[4], mac[5]);
    return 0;
}

std::string QZNetworkUtils::macStringFromData(const std::optional<platform::Bytes>& data) {
    if (!data) return {};
    std::uint8_t mac[6] = {0, 0, 0, 0, 0, 0};
    for (std::size_t i = 0; i < 6 && i < data->size(); ++i) mac[i] = (*data)[i];
    char text[20] = {0};
    macNumToStr(mac, text);
    return text;
}

platform::Bytes QZNetworkUtils::macDataFromString(std::string_view text) {
    platform::Bytes mac(6, 0);
    std::string copy(text);  // zero-terminated
    macStrToMacNum(copy.c_str(), mac.data());
    return mac;
}

std::optional<std::string> QZNetworkUtils::validateBSSID(const std::optional<std::string>& bssid) {
    if (!bssid) return std::nullopt;
    std::vector<std::string> groups;
    std::size_t start = 0;
    while (true) {
        std::size_t colon = bssid->find(':', start);
        groups.push_back(bssid->substr(start, colon - start));
        if (colon == std::string::npos) break;
        start = colon + 1;
    }
    bool padded = false;
    for (auto& g : groups) {
        if (g.size() == 1) {
            g.insert(g.begin(), '0');
            padded = true;
        }
    }
    if (!padded) return bssid;
    std::string out;
    for (std::size_t i = 0; i < groups.size(); ++i) {
        if (i) out += ':';
        out += groups[i];
    }
    return out;
}
