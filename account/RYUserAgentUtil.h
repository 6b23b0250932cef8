#pragma once

#include <memory>
#include <mutex>
#include <optional>
#include <string>

// The User-Agent text of every account request.
class RYUserAgentUtil {
public:
    static const std::shared_ptr<RYUserAgentUtil>& sharedInstance();

    // The customised text when one is set; otherwise "bundle/version
    // zadUzodovorARI/0.1.9 system/version" with the main bundle's name and
    // short version and the system's name and version.
    static std::string getUserAgent();
    static void setCustomizedUserAgent(std::optional<std::string> userAgent);

    std::optional<std::string> customizedUserAgent() const;
    void setCustomizedUserAgentValue(std::optional<std::string> userAgent);

    static constexpr const char* kKitName = "zadUzodovorARI";
    static constexpr const char* kKitVersion = "0.1.9";

private:
    mutable std::mutex mutex_;
    std::optional<std::string> customizedUserAgent_;
};
