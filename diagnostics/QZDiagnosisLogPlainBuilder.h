#pragma once

#include <memory>
#include <optional>
#include <string_view>

#include "diagnostics/QZDiagnosisLogProtocols.h"

// Builds a record from a text: "[local time]text" and a line feed.
class QZDiagnosisLogPlainBuilder : public QZDiagnosisLogBuilderProtocol,
                                   public std::enable_shared_from_this<QZDiagnosisLogPlainBuilder> {
public:
    // Arguments: one text.
    QZDiagnosisLogBuilderSelector logBuilderSelector() const override;

    platform::Bytes buildPlainLogWithString(std::string_view text) const;
};
