/*
 * Gets, stores and hands out the encrypted channel's token, and records until when the channel is
 * off. A caller's block is answered from the keychain if the stored token is legal; otherwise a
 * GET goes to the channel host and, on an error, a second one to the account host. The reply
 * passes through a delegate object to a callback that saves a token before the caller's block sees
 * it. The manager keeps no copy of the token in memory, so invalidating it is just another write
 * to the keychain.
 */
#include "account/KNPassportCAToken.h"

#include <cmath>
#include <utility>
#include <vector>

#include "account/KNPassport.h"
#include "account/KNPassportRequest.h"
#include "account/RYCookieUtil.h"
#include "account/RYKNPreferenceUtil.h"
#include "account/RYKeyChainUtil.h"
#include "account/RYPassportSettings.h"
#include "platform/Clock.h"
#include "platform/Context.h"
#include "platform/Url.h"

namespace {

// "host" or "host:port" of a URL; "" when it has no host.
std::string authorityOf(const std::string& url) {
    auto parsed = platform::Url::parse(url);
    if (!parsed || parsed->host().empty()) return {};
    std::string out = parsed->host();
    if (auto port = parsed->port()) out += ":" + std::to_string(*port);
    return out;
}

// Seconds become whole milliseconds, rounded down: 12.3456 gives 12345.
std::int64_t nowMilliseconds() { return static_cast<std::int64_t>(std::floor(platform::now() * 1000.0)); }

}  // namespace

// --- Token ------------------------------------------------------------------

std::shared_ptr<KNPassportCAToken> KNPassportCAToken::initWithToken(const Text& token, const Text& security) {
    // An empty text is not none: it makes a token object that isLegal() then rejects.
    if (!token || !security) return nullptr;
    return std::make_shared<KNPassportCAToken>(*token, *security);
}

std::shared_ptr<KNPassportCAToken> KNPassportCAToken::initWithString(const Text& text) {
    if (!text) return nullptr;
    std::vector<std::string> parts;
    std::size_t start = 0;
    // The last part is added before the loop ends, so "a," gives "a" and "", and "," gives two
    // empty parts.
    while (true) {
        const std::size_t comma = text->find(',', start);
        parts.push_back(text->substr(start, comma == std::string::npos ? std::string::npos : comma - start));
        if (comma == std::string::npos) break;
        start = comma + 1;
    }
    // Parts after the second are ignored.
    if (parts.size() < 2) return nullptr;
    return std::make_shared<KNPassportCAToken>(parts[0], parts[1]);
}

// --- Persistence --------------------------------------------------------------

void KNPassportCATokenExternal::saveCAToken(const std::shared_ptr<KNPassportCAToken>& token) {
    const auto& item = RYKeyChainUtil::sharedUtilForKeyChainItemIdentifierCATOKEN();
    if (!token) {
        (void)item->removeFromKeyChain();
        return;
    }
    (void)item->setToKeyChain(token->description());
}

// A missing text gives null, while a stored "," gives an object that is not legal, so a caller has
// to test for both.
std::shared_ptr<KNPassportCAToken> KNPassportCATokenExternal::loadCAToken() const {
    return KNPassportCAToken::initWithString(RYKeyChainUtil::sharedUtilForKeyChainItemIdentifierCATOKEN()->getFromKeyChain());
}

void KNPassportCATokenExternal::saveNextCAEnabledTime(std::int64_t milliseconds) {
    RYKNPreferenceUtil::setLong(milliseconds, std::string(kNextEnabledTimeKey), true);
}

std::int64_t KNPassportCATokenExternal::loadNextCAEnabledTime() const {
    return RYKNPreferenceUtil::longForKey(std::string(kNextEnabledTimeKey));
}

// --- Manager ------------------------------------------------------------------

std::shared_ptr<KNPassportCATokenManager> KNPassportCATokenManager::sharedInstance() {
    return platform::Context::current()->instance<KNPassportCATokenManager>();
}

std::string KNPassportCATokenManager::channelTokenHost() {
    auto settings = RYPassportSettings::current();
    // A configured token host is used as it stands; the base URL's authority is the fallback.
    return settings->caTokenHost.empty() ? authorityOf(settings->caBaseURL) : settings->caTokenHost;
}

std::string KNPassportCATokenManager::accountHost() { return authorityOf(RYPassportSettings::current()->accountBaseURL); }

// With a legal stored token the block runs before this method returns; otherwise it is passed on
// to the online fetch. The disable window isn't consulted here, as that is what isReady() tells.
void KNPassportCATokenManager::getPassportCAToken(TokenBlock block) {
    auto stored = external_->loadCAToken();
    if (stored && stored->isLegal()) {
        if (block) block(stored, std::nullopt);
        return;
    }
    getCATokenOnline(std::move(block));
}

void KNPassportCATokenManager::getCATokenOnline(TokenBlock block) {
    auto self = sharedInstance();
    getCATokenOnline(channelTokenHost(),
                     [self, block](const std::shared_ptr<KNPassportCAToken>& token,
                                   const std::optional<platform::Error>& error) {
                         if (error) {
                             // This goes to the single-host overload, so an error from the account
                             // host reaches the block and there is no third attempt. A reply
                             // without a token is not an error and does not lead here.
                             self->getCATokenOnline(accountHost(), block);
                             return;
                         }
                         if (block) block(token, std::nullopt);
                     });
}

void KNPassportCATokenManager::getCATokenOnline(const std::string& host, TokenBlock block) {
    const std::string url = "https://" + host + kTokenPath;
    platform::Value params = platform::Value::dictionary();
    params.set("_ver", kTokenVersion);
    KNPassportRequest::Cookies cookies;
    if (auto cookie = RYCookieUtil::newHTTPCookieWithUrl(url, std::string(KNPassport::kDeviceIdCookie),
                                                         KNPassport::uniqueDeviceId())) {
        cookies.push_back(std::move(*cookie));
    }
    // The callback holds the manager by shared pointer, so it still exists when the reply arrives.
    auto self = sharedInstance();
    auto delegate = std::make_shared<CATokenRequestDelegate>(
        [self, block](const std::shared_ptr<KNPassportCAToken>& token, const std::optional<platform::Error>& error) {
            // Saving comes first, so a block that asks for the token again already finds it in the
            // keychain.
            if (token) self->didGetCATokenOnline(token);
            if (block) block(token, error);
        });
    KNPassportRequest::initWithWithParams(std::move(params), std::string(KNPassportRequest::kGET), std::move(cookies),
                                          delegate, url, {})
        ->connect();
}

void KNPassportCATokenManager::didGetCATokenOnline(const std::shared_ptr<KNPassportCAToken>& token) {
    if (token) external_->saveCAToken(token);
}

void KNPassportCATokenManager::invalidateAllCAToken() {
    // The one object can be shared by all calls because a token has no setters.
    static const auto empty = std::make_shared<KNPassportCAToken>(std::string(), std::string());
    external_->saveCAToken(empty);
}

void KNPassportCATokenManager::onCADisabledForSeconds(std::int64_t seconds) {
    // The cap is applied before the multiplication, so a huge number can't overflow: 10000000
    // seconds become 604800, hence 604800000 ms. Zero gives an empty window.
    const std::int64_t window =
        seconds < 0 ? kDefaultDisabledMilliseconds : std::min(seconds, kMaximumDisabledSeconds) * 1000;
    external_->saveNextCAEnabledTime(nowMilliseconds() + window);
}

// A time that was never written reads as 0, which leaves the channel ready.
bool KNPassportCATokenManager::isReady() const { return nowMilliseconds() >= external_->loadNextCAEnabledTime(); }

// --- Token fetch delegate -----------------------------------------------------

void CATokenRequestDelegate::requestDidLoad(const std::shared_ptr<KNPassportRequest>&, const platform::Value& reply) {
    if (!callback_) return;
    // The token stays null if the reply is no dictionary, has no "data", or lacks one of the two
    // texts; the callback then gets neither a token nor an error.
    std::shared_ptr<KNPassportCAToken> token;
    if (reply.isDictionary() && !reply.empty()) {
        if (const platform::Value* data = reply.find("data")) {
            token = KNPassportCAToken::initWithToken(data->getString("passport_ca_token"), data->getString("casecurity"));
        }
    }
    callback_(token, std::nullopt);
}

void CATokenRequestDelegate::requestDidFailWithError(const std::shared_ptr<KNPassportRequest>&,
                                                     const platform::Error& error) {
    if (callback_) callback_(nullptr, error);
}
