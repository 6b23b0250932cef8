/*
 * Passes the unreserved set to the platform's percent coder, so a space becomes "%20".
 */
#include "ZoPushSDK/ZoPushUrlUtil.h"

#include "platform/Url.h"

std::string ZoPushUrlUtil::urlEncode(std::string_view text) {
    return platform::url::percentEncode(text, platform::url::unreservedCharacters());
}

std::optional<std::string> ZoPushUrlUtil::urlDecode(std::string_view text) {
    return platform::url::percentDecode(text);
}
