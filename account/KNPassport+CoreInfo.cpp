/*
 * Fetches a user's profile from the account service and turns the JSON reply into a
 * RYUserCoreInfo. A fetch normally runs on a partial copy of the session bound to the user API's
 * sid, the working session. Blocks are chained: one obtains a service token, the next sends the
 * encrypted GET with it, and the parser's result goes to the caller's success or failure block on
 * the session's delegate queue. A retry runs the same chain again on the working session, without
 * another copy. The caller's raw blocks are kept beside their wrapped forms so that a retry can
 * wrap them afresh.
 */
#include <string>
#include <utility>

#include "account/KNPassport.h"
#include "account/KNPassportError.h"
#include "account/KNPassportRequest.h"
#include "account/RYAESCoder.h"
#include "account/RYPassportRequestDelegateInterface.h"
#include "account/RYPassportSettings.h"
#include "account/RYUserCoreInfo.h"
#include "platform/DispatchQueue.h"
#include "platform/Log.h"

namespace {

constexpr const char* kLogTag = "account";
constexpr const char* kCoreInfoPath = "/pass/v2/safe/user/coreInfo";
constexpr std::int64_t kVerified = 1;
constexpr std::int64_t kPhoneType = 1;
constexpr std::int64_t kEmailType = 2;
// A bit mask, not a value to compare with: flags 3 (binary 11) has the bit set, flags 1 does not.
constexpr std::int64_t kSecureFlag = 2;

// Null becomes "(null)", a text is shown without quotes, and other values appear as JSON, or as an
// empty string when they have no JSON form.
std::string textOf(const platform::Value& value) {
    if (value.isNull()) return "(null)";
    if (auto text = value.asString()) return *text;
    auto json = value.toJson();
    return json ? *json : std::string();
}

// The reason tells the kinds of malformed reply apart, since they share one error code.
platform::Error parseError(const char* reason) {
    platform::Value info = platform::Value::dictionary();
    info.set("reason", reason);
    info.set("description", "");
    return KNPassportMakeError(KNPassportErrorMalformedReply, std::move(info));
}

// A missing member and one that is not an integer both count as 0, so an address without
// "verified" is treated as unverified.
std::int64_t integerOf(const platform::Value* value) { return value ? value->integerValue().value_or(0) : 0; }

// A missing member comes back as a null value, so the caller needs no pointer check.
platform::Value memberOf(const platform::Value& dict, const char* key) {
    const platform::Value* found = dict.find(key);
    return found ? *found : platform::Value();
}

}  // namespace

std::string RYUserCoreInfo::description() const {
    return "userId:" + textOf(userId_) + ", userName:" + textOf(userName_) + ", iconUrl:" + textOf(iconUrl_) +
           ", local:" + textOf(userLocale_) + ", region:" + textOf(userRegion_) +
           ", securePhone:" + textOf(securePhone_) + ", secureEmail:" + textOf(secureEmail_) +
           ", phones:" + textOf(phones_) + ", email:" + textOf(email_);
}

// Trailing slashes are cut from the base because the path brings its own: bases ending in "/" or
// "//" give the same URL. The setting is read at each call, so a change takes effect on the next
// request.
std::string KNPassport::coreInfoURL() {
    std::string base = RYPassportSettings::current()->userApiBaseURL;
    while (!base.empty() && base.back() == '/') base.pop_back();
    return base + kCoreInfoPath;
}

void KNPassport::startFetchCoreInfo(CoreInfoBlock success, ErrorBlock failure) {
    startFetchCoreInfo(std::move(success), std::move(failure), true);
}

// With newPassportInstance the fetch works on a copy, so this session's sid and service token stay
// as they are. Without it the session itself is used, which is how the retry below continues on
// the copy made the first time. The session must be owned by a shared_ptr for that case.
void KNPassport::startFetchCoreInfo(CoreInfoBlock success, ErrorBlock failure, bool newPassportInstance) {
    std::shared_ptr<KNPassport> working = newPassportInstance ? partialCopyWithSid(std::string(kUserApiSid))
                                                              : shared_from_this();
    auto queue = working->delegateQueue();
    // The blocks are copied here and not moved, because the retry below still needs the originals.
    auto joinedSuccess = joinBlockAndQueue(success, queue);
    auto joinedFailure = joinFailBlockAndQueue(failure, queue);
    // The working session holds the blocks through its delegate, and they
    // hold it: an outcome lets go of them.
    std::weak_ptr<KNPassport> weakWorking = working;
    // A weak pointer keeps this helper from adding another strong link to the ring described
    // above; if the working session is already gone there is nothing to release.
    auto release = [weakWorking] {
        if (auto w = weakWorking.lock()) w->setStrongSessionDelegate(nullptr);
    };
    CoreInfoBlock wrappedSuccess = [joinedSuccess, release](const std::shared_ptr<RYUserCoreInfo>& info) {
        release();
        joinedSuccess(info);
    };
    ErrorBlock wrappedFailure = [joinedFailure, release](const platform::Error& error) {
        release();
        joinedFailure(error);
    };
    // Starts over with the caller's own blocks. Passing the wrapped ones would wrap them twice and
    // queue the outcome twice.
    std::function<void()> retry = [working, success, failure] {
        working->startFetchCoreInfo(success, failure, false);
    };
    auto parse = getBlockToParseCoreInfo();
    FetchedBlock fetched = [parse, wrappedSuccess, wrappedFailure](const std::shared_ptr<KNPassportRequest>&,
                                                                   const platform::Value& reply) {
        std::optional<platform::Error> error;
        // The parser sets an error wherever it returns null, so the fallback error below is only a
        // guard.
        auto info = parse(reply, error);
        if (info) {
            wrappedSuccess(info);
        } else {
            wrappedFailure(error.value_or(parseError("coreinfo result is not dictionary")));
        }
    };
    auto delegate = buildRequestDelegateForST(working, newPassportInstance, retry, wrappedFailure, fetched);
    // The returned block is called at once by the trailing parentheses. Once a service token is
    // there, the visiting block sends the request; if none can be had, the failure block ends the
    // fetch.
    getBlockToFetchServiceTokenAndUseIt(working, getBlockToVisitCoreInfo(delegate), wrappedFailure)();
}

// Copies the user's identity, the pass token and the queue, but no callbacks or delegate.
std::shared_ptr<KNPassport> KNPassport::partialCopyWithSid(const Text& sid) const {
    auto copy = initWithUserId(userId(), sid, {});
    copy->setPassToken(passToken());
    copy->setCUserId(cUserId());
    copy->setDelegateQueue(delegateQueue());
    copy->setForTest(forTest());
    // A service token and its security belong to one sid, so they are carried over only when the
    // copy is for the same one. Otherwise the copy starts without them and has to fetch its own.
    if (sid == this->sid()) {
        copy->setServiceToken(serviceToken());
        copy->setSSecurity(sSecurity());
    }
    return copy;
}

// Returns a block that can be called even if the caller gave none: the check happens at the call,
// logs a warning and drops the result. Without a queue the result goes to the main queue.
KNPassport::CoreInfoBlock KNPassport::joinBlockAndQueue(CoreInfoBlock block,
                                                        std::shared_ptr<platform::DispatchQueue> queue) {
    if (!queue) queue = platform::DispatchQueue::main();
    return [block, queue](const std::shared_ptr<RYUserCoreInfo>& info) {
        if (!block) {
            platform::log::warning(kLogTag, "block is null...");
            return;
        }
        // The queued work holds its own copies of the block and the result, so both outlive the
        // request that produced them.
        queue->async([block, info] { block(info); });
    };
}

KNPassport::ErrorBlock KNPassport::joinFailBlockAndQueue(ErrorBlock block, std::shared_ptr<platform::DispatchQueue> queue) {
    if (!queue) queue = platform::DispatchQueue::main();
    return [block, queue](const platform::Error& error) {
        if (!block) {
            platform::log::warning(kLogTag, "block is null...");
            return;
        }
        queue->async([block, error] { block(error); });
    };
}

KNPassport::ServiceTokenConsumerBlock KNPassport::getBlockToVisitCoreInfo(
    std::shared_ptr<KNPassportRequestDelegate> delegate) {
    // A missing user id goes out as an empty parameter, while the cookies get the optional value
    // unchanged.
    return [delegate](const Text& userId, const Text& serviceToken, const Text& security) {
        const std::string url = coreInfoURL();
        platform::Value params = platform::Value::dictionary();
        params.set("userId", userId.value_or(""));
        auto request = KNPassportRequest::requestWithParams(std::move(params), std::string(KNPassportRequest::kGET),
                                                            buildCookiesForST(url, userId, serviceToken), delegate,
                                                            url);
        // A value that cannot be encrypted fails the request when it connects.
        (void)request->cryptWithCoder(RYAESCoder::initWithKey(security), security);
        // Connecting comes last because the coder has to be in place before the parameters are
        // sent.
        request->connect();
    };
}

// The returned block uses nothing of the session. It gives either a profile and no error, or null
// and an error.
KNPassport::CoreInfoParseBlock KNPassport::getBlockToParseCoreInfo() {
    return [](const platform::Value& reply, std::optional<platform::Error>& error) -> std::shared_ptr<RYUserCoreInfo> {
        // Clears what an earlier parse may have left, so that after a success the error is empty.
        error.reset();
        if (!reply.isDictionary()) {
            error = parseError("coreinfo result is not dictionary");
            return nullptr;
        }
        const platform::Value* code = reply.find("code");
        // A missing or non-integer code is read as -1 and refused; only 0 passes.
        if (!code || code->integerValue().value_or(-1) != 0) {
            error = parseError("code != 0");
            return nullptr;
        }
        const platform::Value* found = reply.find("data");
        if (!found || found->isNull()) {
            error = parseError("!data");
            return nullptr;
        }
        // A "data" that is not an object counts as one without members.
        const platform::Value data = found->isDictionary() ? *found : platform::Value::dictionary();
        platform::Value phones = platform::Value::list();
        platform::Value securePhone, secureEmail, email;
        // A missing "userAddresses" and one that is not a list both skip the loop, which leaves an
        // empty phone list and null for the other three.
        if (const platform::List* addresses = data.find("userAddresses") ? data.find("userAddresses")->asList() : nullptr) {
            for (const auto& entry : *addresses) {
                if (!entry.isDictionary()) continue;
                auto address = entry.getString("address");
                // Entries without an address text or not marked verified are skipped, so they
                // reach neither the lists nor the secure fields.
                if (!address || address->empty() || integerOf(entry.find("verified")) != kVerified) continue;
                const bool secure = (integerOf(entry.find("flags")) & kSecureFlag) != 0;
                const std::int64_t type = integerOf(entry.find("addressType"));
                if (type == kPhoneType) {
                    phones.push_back(platform::Value(*address));
                    // With several secure phones the last one in the reply wins.
                    if (secure) securePhone = platform::Value(*address);
                } else if (type == kEmailType) {
                    // This is the last verified email, secure or not, so it can differ from
                    // secureEmail.
                    email = platform::Value(*address);
                    if (secure) secureEmail = platform::Value(*address);
                }
            }
        }
        // Puts the secure phone first: with phones A, B, C and B secure, the list becomes B, A, C.
        // Further copies of B are dropped by the comparison, while repeats among the other phones
        // stay.
        if (auto secure = securePhone.asString()) {
            platform::Value ordered = platform::Value::list();
            ordered.push_back(securePhone);
            for (const auto& phone : *phones.asList()) {
                if (phone.asString() && *phone.asString() != *secure) ordered.push_back(phone);
            }
            phones = std::move(ordered);
        }
        return std::make_shared<RYUserCoreInfo>(memberOf(data, "userId"), memberOf(data, "userName"),
                                                memberOf(data, "icon"), memberOf(data, "locale"),
                                                memberOf(data, "region"), securePhone, secureEmail, phones, email);
    };
}
