/*
 * Turns each record into a text, bytes or null value on the target's queue, then renders that
 * value as one string for the log. The type chosen at construction decides only the conversion;
 * the rendering depends on the value alone.
 */
#include "diagnostics/QZDiagnosisLogConsoleTarget.h"

#include "platform/DispatchQueue.h"
#include "platform/Encoding.h"
#include "platform/Log.h"
#include "platform/Url.h"

namespace {

// The view borrows the record's bytes, so it must not outlive the record.
std::string_view textOf(const platform::Bytes& record) {
    return {reinterpret_cast<const char*>(record.data()), record.size()};
}

}  // namespace

QZDiagnosisLogConsoleTarget::QZDiagnosisLogConsoleTarget(std::int32_t type)
    : QZDiagnosisLogConsoleTarget(kDefaultTargetName, type) {}

QZDiagnosisLogConsoleTarget::QZDiagnosisLogConsoleTarget(std::string targetName, std::int32_t type)
    : QZDiagnosisLogBasicTarget(std::move(targetName)), type_(type) {}

platform::Value QZDiagnosisLogConsoleTarget::outputString(const platform::Bytes& record) {
    if (!platform::url::isValidUtf8(textOf(record))) return platform::Value();
    return platform::Value(std::string(textOf(record)));
}

platform::Value QZDiagnosisLogConsoleTarget::outputData(const platform::Bytes& record) {
    return platform::Value(platform::Bytes(record));
}

platform::Value QZDiagnosisLogConsoleTarget::outputMix(const platform::Bytes& record) {
    // Null from the text converter means invalid UTF-8 and is the signal to fall back to bytes.
    platform::Value text = outputString(record);
    return text.isNull() ? outputData(record) : text;
}

platform::Value QZDiagnosisLogConsoleTarget::convert(const platform::Bytes& record) const {
    switch (type_) {
        case kOutputStringType: return outputString(record);
        case kOutputDataType: return outputData(record);
        default: return outputMix(record);
    }
}

std::string QZDiagnosisLogConsoleTarget::consoleText(const platform::Value& converted) {
    if (const auto* text = converted.asString()) {
        std::string line = *text;
        // Just one line feed is dropped: "a\n" prints as "a", while "a\n\n" keeps its first.
        if (!line.empty() && line.back() == '\n') line.pop_back();
        return line;
    }
    if (const auto* data = converted.asData()) return "<" + platform::hexEncode(*data) + ">";
    return "(null)";
}

void QZDiagnosisLogConsoleTarget::asyncWriteData(const platform::Bytes& record) {
    // The lambda owns a copy of the record and a reference to the target, so both last until the
    // queue gets to them.
    queue()->async([self = std::static_pointer_cast<QZDiagnosisLogConsoleTarget>(shared_from_this()), record] {
        platform::log::info(self->targetName(), consoleText(self->convert(record)));
    });
}
