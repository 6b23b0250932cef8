/*
 * Builds the User-Agent text anew on each call from the main bundle and the device facts, unless
 * the shared instance holds a customised text, which then replaces the whole of it. The static
 * functions go through that one instance, whose mutex lets the text be set and read from different
 * threads.
 */
#include "account/RYUserAgentUtil.h"

#include "platform/Bundle.h"
#include "platform/DeviceFacts.h"

const std::shared_ptr<RYUserAgentUtil>& RYUserAgentUtil::sharedInstance() {
    static const std::shared_ptr<RYUserAgentUtil> instance = std::make_shared<RYUserAgentUtil>();
    return instance;
}

std::string RYUserAgentUtil::getUserAgent() {
    // Only none falls through to the built text; an empty customised text counts as set and is
    // returned.
    if (auto custom = sharedInstance()->customizedUserAgent()) return *custom;
    auto bundle = platform::Bundle::mainBundle();
    // Without a main bundle both parts stay empty and the text starts with "/ ".
    std::string name = bundle ? bundle->stringForInfoKey(platform::Bundle::kNameKey) : std::string();
    std::string version = bundle ? bundle->stringForInfoKey(platform::Bundle::kShortVersionKey) : std::string();
    auto facts = platform::DeviceFacts::shared();
    return name + "/" + version + " " + kKitName + "/" + kKitVersion + " " + facts->systemName() + "/" +
           facts->systemVersion();
}

void RYUserAgentUtil::setCustomizedUserAgent(std::optional<std::string> userAgent) {
    sharedInstance()->setCustomizedUserAgentValue(std::move(userAgent));
}

std::optional<std::string> RYUserAgentUtil::customizedUserAgent() const {
    std::lock_guard lock(mutex_);
    return customizedUserAgent_;
}

void RYUserAgentUtil::setCustomizedUserAgentValue(std::optional<std::string> userAgent) {
    std::lock_guard lock(mutex_);
    customizedUserAgent_ = std::move(userAgent);
}
