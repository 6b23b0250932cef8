/*
 * Gathers the parts of a push message and lays them out as one flat dictionary of form entries,
 * with a separate layout for each phone platform. Setters only store values; getMessage builds a
 * new dictionary from them on each call. Extra items are added last, under prefixed keys.
 */
#include "ZoPushSDK/ZoPushMessage.h"

#include "ZoPushSDK/ZoPushSDKCoreParam.h"

using platform::Value;

namespace {

void setIfText(Value& form, const char* key, const std::optional<std::string>& text) {
    if (text && !text->empty()) form.set(key, Value(*text));
}

// The extras must be a dictionary, as the pointer is used unchecked; dicExtra_ starts as one.
void addExtras(Value& form, const Value& extras) {
    for (const auto& [key, value] : *extras.asDictionary()) form.set(key, value);
}

// A set number stays an integer, even 0, while an unset one goes out as the text "0".
Value numberOrZero(const std::optional<std::int32_t>& number) {
    return number ? Value(static_cast<std::int64_t>(*number)) : Value(std::string("0"));
}

}  // namespace

ZoPushMessage::ZoPushMessage(std::optional<std::string> title, std::optional<std::string> description)
    : strTitle_(std::move(title)), strDescription_(std::move(description)) {}

void ZoPushMessage::setTTL(double seconds) { nTimeToLive_ = seconds * 1000; }

void ZoPushMessage::addExtraItem(const std::string& name, const std::string& value) {
    if (name.empty() || value.empty()) return;
    // The prefix keeps extras apart from the form's own keys: "title" is stored as "extra.title".
    dicExtra_.set(kExtraPrefix + name, Value(value));
}

// A badge of 0 becomes the non-empty text "0", so addExtraItem keeps it.
void ZoPushIOSMessage::setBadge(std::int32_t badge) { addExtraItem("badge", std::to_string(badge)); }

void ZoPushIOSMessage::setSound(const std::string& sound) { addExtraItem("sound_url", sound); }

Value ZoPushIOSMessage::getMessage() const {
    Value form = Value::dictionary();
    setIfText(form, "description", strDescription_);
    // An unset time to live goes out as "0", as in the Android form.
    form.set("timeToLive", Value(nTimeToLive_ ? ZoPushSDKCoreParam::textForm(Value(*nTimeToLive_))
                                              : std::string("0")));
    addExtras(form, dicExtra_);
    return form;
}

Value ZoPushAndroidMessage::getMessage() const {
    Value form = Value::dictionary();
    setIfText(form, "collapse_key", collapseKey_);
    setIfText(form, "payload", payload_);
    setIfText(form, "title", strTitle_);
    setIfText(form, "description", strDescription_);
    setIfText(form, "restricted_package_name", restrictedPackageName_);
    form.set("notify_type", numberOrZero(notifyType_));
    form.set("time_to_live", nTimeToLive_ ? Value(*nTimeToLive_) : Value(std::string("0")));
    form.set("pass_through", numberOrZero(passThrough_));
    form.set("notify_id", numberOrZero(notifyId_));
    addExtras(form, dicExtra_);
    return form;
}
