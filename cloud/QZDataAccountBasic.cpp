/*
 * Builds an account record from a profile reply or from archived fields, and writes it back as
 * fields for the archive. The reply route gives a record for any input and also accepts a numeric
 * id, while the archive route gives none unless the fields are a dictionary.
 */
#include "cloud/QZDataAccountBasic.h"

#include <charconv>
#include <cmath>

using platform::Value;

namespace {

// The decimal text a number gives of itself; none for anything else.
std::optional<std::string> decimalText(const Value& v) {
    if (auto b = v.asBool()) return std::string(*b ? "1" : "0");
    if (auto i = v.asInt()) return std::to_string(*i);
    if (auto u = v.asUInt()) return std::to_string(*u);
    if (auto d = v.asDouble()) {
        char buf[64];
        // Without a format argument this writes the shortest text that reads back as the same
        // number, whatever the locale: 12.5 becomes "12.5".
        auto [end, ec] = std::to_chars(buf, buf + sizeof buf, *d);
        if (ec != std::errc()) return std::nullopt;
        return std::string(buf, end);
    }
    return std::nullopt;
}

// Exists for its side effect: static initialisation registers the factory under the archive class
// name.
[[maybe_unused]] const bool registered = [] {
    platform::KeyedUnarchiver::registerClass(
        QZDataAccountBasic::kArchiveClassName,
        [](const Value& fields) -> std::shared_ptr<platform::KeyedCoding> {
            return QZDataAccountBasic::initWithCoder(fields);
        });
    return true;
}();

}  // namespace

std::shared_ptr<QZDataAccountBasic> QZDataAccountBasic::dataWithJSONObject(const Value& object) {
    auto record = std::make_shared<QZDataAccountBasic>();
    if (!object.isDictionary()) return record;
    if (const Value* userId = object.find(kUserIdKey)) {
        // The number 1001 and the text "1001" both end as the text "1001".
        if (auto text = decimalText(*userId)) record->userId_ = std::move(text);
        else if (const auto* s = userId->asString()) record->userId_ = *s;
    }
    record->nickName_ = object.getString(kNickNameKey);
    record->imageUrl_ = object.getString(kIconKey);
    return record;
}

Value QZDataAccountBasic::encodeWithCoder() const {
    Value fields = Value::dictionary();
    // The archive keys differ from the reply's ("userid") and must match those in initWithCoder,
    // or the stored values are not found again.
    if (userId_) fields.set("userId", *userId_);
    if (nickName_) fields.set("nickName", *nickName_);
    if (imageUrl_) fields.set("imageUrl", *imageUrl_);
    return fields;
}

std::shared_ptr<QZDataAccountBasic> QZDataAccountBasic::initWithCoder(const Value& fields) {
    if (!fields.isDictionary()) return nullptr;
    auto record = std::make_shared<QZDataAccountBasic>();
    record->userId_ = fields.getString("userId");
    record->nickName_ = fields.getString("nickName");
    record->imageUrl_ = fields.getString("imageUrl");
    return record;
}
