// Aliases, accounts and topics with their cached lists, and the click report.
#include "ZoPushSDK/ZoPushNetWorkUtils.h"
#include "ZoPushSDK/ZoPushSDKController.h"
#include "ZoPushSDK/ZoPushSDKCoreParam.h"
#include "ZoPushSDK/ZoPushSDKPreferenceUtil.h"
#include "platform/Clock.h"

using platform::Value;
using Prefs = ZoPushSDKPreferenceUtil;

// What differs between aliases and accounts, so that requestTag() can serve both. The form field
// and the reported field are separate because an account is sent as "useraccount" but handed to
// the delegate as "account".
struct ZoPushSDKController::TagKind {
    const char* setEndpoint;
    const char* unsetEndpoint;
    const char* formField;
    const char* outputField;
    const char* listKey;
    const char* timeKey;
};

// What differs between the three list requests: the endpoint, and the preference keys of the
// cached list and of the time it was fetched.
struct ZoPushSDKController::ListKind {
    const char* endpoint;
    const char* listKey;
    const char* timeKey;
};

namespace {

// An empty stored id counts as absent, so callers need a single check for being registered.
std::optional<std::string> storedRegId() {
    auto text = Prefs::getStringWithKey(Prefs::kRegId);
    if (text && text->empty()) return std::nullopt;
    return text;
}

// The common entries and the stored registration id.
Value registeredForm() {
    // Called from the form builders, which run on the task queue. The id is read again there and
    // may have been reset since the caller's check, hence the empty text as a fallback.
    Value form = ZoPushSDKController::commonForm();
    form.set("regid", Value(storedRegId().value_or("")));
    return form;
}

std::string trimmed(const std::string& text) {
    constexpr const char* kBlank = " \t\n\r\v\f";
    // For " a b " followed by a newline, first is 1 and last is 3, so three characters, "a b", are
    // kept; inner blanks stay. Text made only of blanks gives an empty string.
    const auto first = text.find_first_not_of(kBlank);
    if (first == std::string::npos) return {};
    const auto last = text.find_last_not_of(kBlank);
    return text.substr(first, last - first + 1);
}

}  // namespace

void ZoPushSDKController::requestSetAlias(const std::optional<std::string>& alias, const std::string& logName) {
    static const TagKind kind{ZoPushNetWorkUtils::kRequestSetAlias, ZoPushNetWorkUtils::kRequestUnsetAlias,
                              "alias", "alias", Prefs::kAliasList, Prefs::kAliasListTTL};
    requestTag(kind, true, alias, logName);
}

void ZoPushSDKController::requestUnSetAlias(const std::optional<std::string>& alias, const std::string& logName) {
    static const TagKind kind{ZoPushNetWorkUtils::kRequestSetAlias, ZoPushNetWorkUtils::kRequestUnsetAlias,
                              "alias", "alias", Prefs::kAliasList, Prefs::kAliasListTTL};
    requestTag(kind, false, alias, logName);
}

void ZoPushSDKController::requestSetAccount(const std::optional<std::string>& account, const std::string& logName) {
    static const TagKind kind{ZoPushNetWorkUtils::kRequestSetAccount, ZoPushNetWorkUtils::kRequestUnsetAccount,
                              "useraccount", "account", Prefs::kAccountList, Prefs::kAccountListTTL};
    requestTag(kind, true, account, logName);
}

void ZoPushSDKController::requestUnSetAccount(const std::optional<std::string>& account,
                                              const std::string& logName) {
    static const TagKind kind{ZoPushNetWorkUtils::kRequestSetAccount, ZoPushNetWorkUtils::kRequestUnsetAccount,
                              "useraccount", "account", Prefs::kAccountList, Prefs::kAccountListTTL};
    requestTag(kind, false, account, logName);
}

// Sets or removes one alias or account. The argument is checked before the registration id, and
// both refusals are reported within the call itself, whereas the outcome of a request arrives
// later on the main queue.
void ZoPushSDKController::requestTag(const TagKind& kind, bool set, const std::optional<std::string>& value,
                                     const std::string& logName) {
    if (!value || value->empty()) {
        zoPushRequestResult(kResultBadArgument, logName, Value());
        return;
    }
    if (!storedRegId()) {
        zoPushRequestResult(kResultNoRegId, logName, Value());
        return;
    }
    auto self = shared_from_this();
    const std::string item = *value;
    // The callbacks run after this method has returned, so they hold their own copies of the kind
    // and the item instead of references to the caller's.
    const TagKind k = kind;
    perform(
        set ? kind.setEndpoint : kind.unsetEndpoint,
        [k, item] {
            Value form = registeredForm();
            form.set(k.formField, Value(item));
            return form;
        },
        [self, k, set, item, logName](std::int32_t code, Value& output) {
            // Added on failure too, so the delegate can tell which item the result belongs to.
            output.set(k.outputField, Value(item));
            if (code == kResultOK) {
                if (set) Prefs::setKeyAppendArrayItem(k.listKey, item);
                else Prefs::setKeyRemoveArrayItem(k.listKey, item);
                // A time of 0 makes the age in requestList() equal to the whole clock value, so
                // the list no longer passes as fresh and the next list request goes to the
                // service.
                Prefs::setKeyDoubleValue(k.timeKey, 0);
            }
            // Reported after the cache is updated, so a delegate that reads the cached list from
            // its callback already sees the change.
            self->zoPushRequestResult(code, logName, output);
        });
}

void ZoPushSDKController::requestSubscribe(const Value& topics, const std::string& logName) {
    requestTopics(true, topics, logName);
}

void ZoPushSDKController::requestUnsubscribe(const Value& topics, const std::string& logName) {
    requestTopics(false, topics, logName);
}

// Sends all the topics in one request as a comma-separated text, then updates the cached list item
// by item once the service has accepted them.
void ZoPushSDKController::requestTopics(bool subscribe, const Value& topics, const std::string& logName) {
    // Null for a value that is not a list, such as the null that splitTopics() returns for absent
    // text; this ends as a bad argument.
    const platform::List* items = topics.asList();
    if (!items || items->empty()) {
        zoPushRequestResult(kResultBadArgument, logName, Value());
        return;
    }
    if (!storedRegId()) {
        zoPushRequestResult(kResultNoRegId, logName, Value());
        return;
    }
    std::string joined;
    for (const Value& item : *items) {
        const std::string* text = item.asString();
        // Items that are not text or are empty are left out. Subscribing with "news,, sport"
        // arrives as "news", "" and " sport" and is sent as "news,sport".
        if (!text || text->empty()) continue;
        const std::string piece = subscribe ? trimmed(*text) : *text;
        if (joined.empty()) joined = piece;
        else joined += "," + piece;
    }
    // A list can have items and still yield nothing to send: the text "," is split into two empty
    // items, both are skipped, and the call is refused here.
    if (joined.empty()) {
        zoPushRequestResult(kResultBadArgument, logName, Value());
        return;
    }
    auto self = shared_from_this();
    // Copied because items points into the caller's value, which may be gone by the time the reply
    // is handled.
    const platform::List given = *items;
    perform(
        subscribe ? ZoPushNetWorkUtils::kRequestSubscribe : ZoPushNetWorkUtils::kRequestUnsubscribe,
        [joined] {
            Value form = registeredForm();
            form.set("topic", Value(joined));
            return form;
        },
        [self, subscribe, joined, given, logName](std::int32_t code, Value& output) {
            output.set("topic", Value(joined));
            if (code == kResultOK) {
                for (const Value& item : given) {
                    const std::string* text = item.asString();
                    if (!text) continue;
                    if (subscribe) Prefs::setKeyAppendArrayItem(Prefs::kTopicList, *text);
                    else Prefs::setKeyRemoveArrayItem(Prefs::kTopicList, *text);
                }
                Prefs::setKeyDoubleValue(Prefs::kTopicListTTL, 0);
            }
            self->zoPushRequestResult(code, logName, output);
        });
}

void ZoPushSDKController::requestAliasListWithLogName(const std::string& logName) {
    static const ListKind kind{ZoPushNetWorkUtils::kRequestAliasList, Prefs::kAliasList, Prefs::kAliasListTTL};
    requestList(kind, logName);
}

void ZoPushSDKController::requestTopicListWithLogName(const std::string& logName) {
    static const ListKind kind{ZoPushNetWorkUtils::kRequestTopicList, Prefs::kTopicList, Prefs::kTopicListTTL};
    requestList(kind, logName);
}

void ZoPushSDKController::requestAccountListWithLogName(const std::string& logName) {
    static const ListKind kind{ZoPushNetWorkUtils::kRequestAccountList, Prefs::kAccountList,
                               Prefs::kAccountListTTL};
    requestList(kind, logName);
}

// Answers from the cached list while it is fresh and otherwise fetches it. The registration id is
// required in both cases, so an unregistered caller never gets a cached list from here.
void ZoPushSDKController::requestList(const ListKind& kind, const std::string& logName) {
    if (!storedRegId()) {
        zoPushRequestResult(kResultNoRegId, logName, Value());
        return;
    }
    const double age = platform::now() - Prefs::getDoubleWithKey(kind.timeKey);
    // A saved time later than the present clock, as after the clock was set back, gives a negative
    // age: saved 1000 and now 990 make -10. Such a list is fetched again rather than trusted until
    // the clock catches up.
    if (age > 0 && age < kListCacheSeconds) {
        auto cached = Prefs::getArrayWithKey(kind.listKey);
        Value data = Value::dictionary();
        // A missing cached list is reported as an empty one, so the delegate finds "list" in every
        // answer served from the cache.
        data.set("list", cached && !cached->empty() ? Value(*cached) : Value::list());
        zoPushRequestResult(kResultOK, logName, data);
        return;
    }
    auto self = shared_from_this();
    const ListKind k = kind;
    perform(
        kind.endpoint,
        [] {
            // Built by hand instead of from commonForm(), because this request names the
            // application token "appkey" and carries neither the application version nor the
            // resource id.
            Value form = Value::dictionary();
            form.set("regid", Value(storedRegId().value_or("")));
            form.set("appid", Value(ZoPushSDKCoreParam::getAppID()));
            form.set("appkey", Value(ZoPushSDKCoreParam::getAppToken()));
            form.set("packagename", Value(ZoPushSDKCoreParam::getAppPackageName()));
            return form;
        },
        [self, k, logName](std::int32_t code, Value& output) {
            if (code == kResultOK && !output.empty()) {
                // Cleared first, so that a reply with an empty or absent list empties the cache
                // instead of leaving old entries under a new time. A failed request or a reply
                // without entries leaves both the cache and its time untouched.
                Prefs::setKeyArrayValue(k.listKey, Value());
                if (const platform::List* list = output.getList("list"); list && !list->empty()) {
                    Prefs::setKeyArrayValue(k.listKey, Value(*list));
                }
                Prefs::setKeyDoubleValue(k.timeKey, platform::now());
            }
            self->zoPushRequestResult(code, logName, output);
        });
}

// Reports that a notification was clicked. Unlike the alias and account requests, a missing or
// empty message id does not stop it; the form just goes out without "messageid".
void ZoPushSDKController::requestAppNotifyMsgID(const std::optional<std::string>& messageId,
                                                const std::string& logName) {
    if (!storedRegId()) {
        zoPushRequestResult(kResultNoRegId, logName, Value());
        return;
    }
    auto self = shared_from_this();
    perform(
        ZoPushNetWorkUtils::kRequestNotify,
        [messageId] {
            Value form = registeredForm();
            form.set("type", Value(std::string(kNotifyClickType)));
            if (messageId && !messageId->empty()) form.set("messageid", Value(*messageId));
            return form;
        },
        [self, logName](std::int32_t code, Value& output) { self->zoPushRequestResult(code, logName, output); });
}
