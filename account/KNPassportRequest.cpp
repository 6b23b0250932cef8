#include "account/KNPassportRequest.h"

#include <algorithm>
#include <charconv>
#include <string_view>
#include <vector>

#include "account/RYKNEnDecryptUtil.h"
#include "platform/Log.h"
#include "platform/Url.h"

namespace {

constexpr const char* kLogTag = "account";

// Keys are ordered by UTF-16 code units, character by character. A byte that
// does not start a well-formed UTF-8 sequence stands for itself.
std::u16string utf16(std::string_view s) {
    std::u16string out;
    out.reserve(s.size());
    std::size_t i = 0;
    while (i < s.size()) {
        unsigned char lead = static_cast<unsigned char>(s[i]);
        std::size_t length = lead < 0x80 ? 1 : lead >= 0xF0 ? 4 : lead >= 0xE0 ? 3 : lead >= 0xC0 ? 2 : 1;
        char32_t cp = length == 1 ? lead : lead & (0x7F >> length);
        bool wellFormed = i + length <= s.size();
        for (std::size_t k = 1; wellFormed && k < length; ++k) {
            unsigned char next = static_cast<unsigned char>(s[i + k]);
            wellFormed = (next & 0xC0) == 0x80;
            cp = (cp << 6) | (next & 0x3F);
        }
        if (!wellFormed) {
            length = 1;
            cp = lead;
        }
        if (cp >= 0x10000) {
            cp -= 0x10000;
            out.push_back(char16_t(0xD800 + (cp >> 10)));
            out.push_back(char16_t(0xDC00 + (cp & 0x3FF)));
        } else {
            out.push_back(char16_t(cp));
        }
        i += length;
    }
    return out;
}

// The decoded path of a request URL, as the signature takes it.
std::string signedPath(const std::string& urlText) {
    std::string raw;
    if (auto url = platform::Url::parse(urlText)) {
        raw = url->path();
    } else if (!urlText.empty() && urlText.front() == '/') {
        // A bare path: everything up to the query or fragment.
        raw = urlText.substr(0, urlText.find_first_of("?#"));
    } else {
        // Text that is no URL has no path.
        return {};
    }
    std::string path = platform::url::percentDecode(raw).value_or(raw);
    if (path.size() > 1 && path.back() == '/') path.pop_back();
    return path;
}

}  // namespace

std::string KNPassportRequest::signatureValueText(const platform::Value& value) {
    using Type = platform::Value::Type;
    switch (value.type()) {
        case Type::String:
            return *value.asString();
        case Type::Int:
            return std::to_string(*value.asInt());
        case Type::UInt:
            return std::to_string(*value.asUInt());
        case Type::Bool:
            return *value.asBool() ? "1" : "0";
        case Type::Double: {
            char buffer[64];
            auto result = std::to_chars(buffer, buffer + sizeof buffer, *value.asDouble());
            return std::string(buffer, result.ptr);
        }
        default:
            return value.debugDescription();
    }
}

KNPassportRequest::Text KNPassportRequest::signatureBaseString(const Text& method,
                                                               const Text& requestUrl,
                                                               const platform::Value& params,
                                                               const Text& security) {
    if (!security || security->empty()) return std::nullopt;
    std::vector<std::string> parts;
    if (method && !method->empty()) {
        std::string upper = *method;
        std::transform(upper.begin(), upper.end(), upper.begin(),
                       [](unsigned char c) { return char(std::toupper(c)); });
        parts.push_back(std::move(upper));
    }
    if (requestUrl && !requestUrl->empty()) parts.push_back(signedPath(*requestUrl));
    if (const auto* dict = params.asDictionary(); dict && !dict->empty()) {
        std::vector<std::pair<std::u16string, const platform::Dictionary::value_type*>> entries;
        entries.reserve(dict->size());
        for (const auto& entry : *dict) entries.emplace_back(utf16(entry.first), &entry);
        std::sort(entries.begin(), entries.end(),
                  [](const auto& a, const auto& b) { return a.first < b.first; });
        for (const auto& [key16, entry] : entries) {
            parts.push_back(entry->first + "=" + signatureValueText(entry->second));
        }
    }
    parts.push_back(*security);
    std::string joined;
    for (std::size_t i = 0; i < parts.size(); ++i) {
        if (i) joined += '&';
        joined += parts[i];
    }
    return joined;
}

KNPassportRequest::Text KNPassportRequest::generateSignatureWithMethod(const Text& method,
                                                                       const Text& requestUrl,
                                                                       const platform::Value& params,
                                                                       const Text& security) {
    auto base = signatureBaseString(method, requestUrl, params, security);
    if (!base) {
        platform::log::warning(kLogTag, "security is not nullable");
        return std::nullopt;
    }
    return RYKNEnDecryptUtil::buildSHA1AndBase64(base);
}
