/*
 * Produces the text forms of a statistics point: textOfValue() converts a single value,
 * valueText() applies it to the point's own value, and description() joins the fields into one
 * line, with a span describing itself.
 */
#include "diagnostics/ZoAnalyticsSDK/ZoAPointLocalModel.h"

#include <charconv>
#include <cmath>
#include <cstdio>

using platform::Value;

std::string ZoAPointLocalModel::textOfValue(const Value& value) {
    switch (value.type()) {
        case Value::Type::String:
            return *value.asString();
        case Value::Type::Int:
            return std::to_string(*value.asInt());
        case Value::Type::UInt:
            return std::to_string(*value.asUInt());
        case Value::Type::Bool:
            return *value.asBool() ? "1" : "0";
        case Value::Type::Double: {
            const double d = *value.asDouble();
            // Below 9.0e15, under 2 to the 53rd, a double holds whole numbers exactly and the cast
            // fits. So 5.0 gives "5", while 2.5, NaN and larger values go to to_chars.
            if (std::isfinite(d) && d == std::trunc(d) && std::fabs(d) < 9.0e15) {
                return std::to_string(static_cast<long long>(d));
            }
            char buf[64];
            // to_chars writes no terminating zero, so the string ends at r.ptr.
            auto r = std::to_chars(buf, buf + sizeof buf, d);
            return std::string(buf, r.ptr);
        }
        default:
            return {};
    }
}

std::string ZoAPointLocalModel::sessionText(double sessionStart) {
    // The largest double has 309 digits before the point, which fits. 1700000000.6 gives
    // "1700000001".
    char buf[400];
    std::snprintf(buf, sizeof buf, "%.0f", sessionStart);
    return buf;
}

std::string ZoAPointLocalModel::valueText() const {
    if (const auto* v = std::get_if<Value>(&objValue_)) return textOfValue(*v);
    return {};
}

std::string ZoAPointLocalModel::description() const {
    std::string value;
    if (const auto* span = timeValue()) {
        value = span->description();
    } else {
        value = valueText();
    }
    char tail[1024];
    std::snprintf(tail, sizeof tail, " (type:%d upload:%d time:%f)-(flag:%d) param:", nPointType_,
                  nUploadType_, nTime_, nSendFlag_);
    return "category:" + strCategory_.value_or("(null)") + " key:" + strKey_ + ", value:" + value +
           tail + (dicParam_.isNull() ? std::string("(null)") : dicParam_.debugDescription());
}
