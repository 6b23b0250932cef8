/*
 * Supplies the records' shared defaults: an empty JSON form, the "yes"/"no" text of booleans, and
 * the validity test that the default factory relies on. The test checks the top container, then
 * walks the nested values and stops at the first one JSON cannot hold.
 */
#include "cloud/QZDataBase.h"

#include <cmath>

using platform::Value;

namespace {

bool isValidJSONElement(const Value& v) {
    switch (v.type()) {
        case Value::Type::Null:
        case Value::Type::Bool:
        case Value::Type::Int:
        case Value::Type::UInt:
        case Value::Type::String:
            return true;
        case Value::Type::Double:
            // JSON cannot write NaN or infinity, so one such number at any depth rejects the whole
            // object.
            return std::isfinite(*v.asDouble());
        case Value::Type::List:
            for (const auto& e : *v.asList()) {
                if (!isValidJSONElement(e)) return false;
            }
            return true;
        case Value::Type::Dictionary:
            for (const auto& [k, e] : *v.asDictionary()) {
                if (!isValidJSONElement(e)) return false;
            }
            return true;
        case Value::Type::Data:
        case Value::Type::Date:
            return false;
    }
    return false;
}

}  // namespace

Value QZDataBase::jsonObject() const { return Value::dictionary(); }

bool QZDataBase::boolValueForString(const Value& value) {
    const auto* s = value.asString();
    // A value that is not a text, even a boolean true, gives false.
    return s && *s == "yes";
}

std::string QZDataBase::stringForBoolValue(bool flag) { return flag ? "yes" : "no"; }

bool QZDataBase::isValidJSONObject(const Value& object) {
    if (!object.isDictionary() && !object.isList()) return false;
    return isValidJSONElement(object);
}
