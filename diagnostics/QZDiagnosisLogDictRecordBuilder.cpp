/*
 * Serialises a dictionary into one line of JSON, through a selector that checks the argument list
 * before it calls the builder.
 */
#include "diagnostics/QZDiagnosisLogDictRecordBuilder.h"

#include "platform/Error.h"

QZDiagnosisLogBuilderSelector QZDiagnosisLogDictRecordBuilder::logBuilderSelector() const {
    // The weak reference means the selector doesn't keep its builder alive; once the builder is
    // gone it gives no record.
    return [weakSelf = weak_from_this()](const platform::List& arguments) -> std::optional<platform::Bytes> {
        auto self = weakSelf.lock();
        if (!self || arguments.size() != 1) return std::nullopt;
        const platform::Value& argument = arguments[0];
        if (!argument.isNull() && !argument.isDictionary()) return std::nullopt;
        return self->buildRecordWithDict(argument.isNull() ? nullptr : &argument);
    };
}

std::optional<platform::Bytes> QZDiagnosisLogDictRecordBuilder::buildRecordWithDict(
    const platform::Value* dict) const {
    // Empty bytes still count as a record and go on to the targets; only nullopt means none was
    // built.
    if (!dict) return platform::Bytes{};
    if (!dict->isDictionary()) return std::nullopt;
    auto json = dict->toJson();
    if (!json) return std::nullopt;
    std::string text = json.value() + "\n";
    return platform::Bytes(text.begin(), text.end());
}
