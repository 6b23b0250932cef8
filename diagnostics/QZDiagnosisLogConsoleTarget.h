#pragma once

#include <cstdint>
#include <string>

#include "diagnostics/QZDiagnosisLogBasicTarget.h"
#include "platform/Value.h"

// Prints records on the console (the program's log), converted by the type
// given at creation: 0 as UTF-8 text, 1 as bytes, anything else as text when
// the record is valid UTF-8 and as bytes otherwise. Stores nothing.
class QZDiagnosisLogConsoleTarget : public QZDiagnosisLogBasicTarget {
public:
    static constexpr const char* kDefaultTargetName = "console";
    static constexpr std::int32_t kOutputStringType = 0;
    static constexpr std::int32_t kOutputDataType = 1;

    explicit QZDiagnosisLogConsoleTarget(std::int32_t type);
    QZDiagnosisLogConsoleTarget(std::string targetName, std::int32_t type);

    std::int32_t type() const { return type_; }

    // The converters: a text, bytes, or null (a record that is not UTF-8,
    // asked as text).
    static platform::Value outputString(const platform::Bytes& record);
    static platform::Value outputData(const platform::Bytes& record);
    static platform::Value outputMix(const platform::Bytes& record);
    // The converter of this target's type applied to the record.
    platform::Value convert(const platform::Bytes& record) const;
    // How a converted record reads on the console: a text as it stands
    // without its final line feed, bytes as "<hex>", null as "(null)".
    static std::string consoleText(const platform::Value& converted);

    void asyncWriteData(const platform::Bytes& record) override;

private:
    const std::int32_t type_;
};
