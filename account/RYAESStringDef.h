#pragma once

#include <optional>
#include <string>
#include <string_view>

// The random-IV form of an encrypted text: version, IV and cipher text
// joined by colons ("1:" + URL-safe Base64 IV + ":" + Base64 cipher text).
class RYAESStringDef {
public:
    // None unless all three are non-empty.
    static std::optional<RYAESStringDef> initWithVersion(std::string version, std::string iv,
                                                         std::string data);
    // None unless the text splits at ":" into exactly three non-empty parts.
    static std::optional<RYAESStringDef> initWithAESString(std::string_view text);

    const std::string& asd_version() const { return version_; }
    const std::string& asd_iv() const { return iv_; }
    const std::string& asd_data() const { return data_; }

    // "version:iv:data".
    std::string description() const;

    static constexpr const char* kVersion1 = "1";

private:
    RYAESStringDef(std::string version, std::string iv, std::string data)
        : version_(std::move(version)), iv_(std::move(iv)), data_(std::move(data)) {}

    std::string version_;
    std::string iv_;
    std::string data_;
};
