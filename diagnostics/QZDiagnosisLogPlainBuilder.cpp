/*
 * Turns one text argument into a time-stamped line, rejecting any other argument list before the
 * text is read.
 */
#include "diagnostics/QZDiagnosisLogPlainBuilder.h"

#include "diagnostics/QZDiagnosisLogUtility.h"

QZDiagnosisLogBuilderSelector QZDiagnosisLogPlainBuilder::logBuilderSelector() const {
    return [weakSelf = weak_from_this()](const platform::List& arguments) -> std::optional<platform::Bytes> {
        // Locking the weak reference keeps the builder alive for this call only.
        auto self = weakSelf.lock();
        if (!self || arguments.size() != 1) return std::nullopt;
        auto text = arguments[0].asString();
        if (!text) return std::nullopt;
        return self->buildPlainLogWithString(*text);
    };
}

platform::Bytes QZDiagnosisLogPlainBuilder::buildPlainLogWithString(std::string_view text) const {
    // No space follows the bracket: "hello" becomes "[", the time, "]hello" and a line feed.
    std::string record = "[" + QZDiagnosisLogUtility::currentTimeString() + "]";
    record.append(text);
    record += "\n";
    return platform::Bytes(record.begin(), record.end());
}
