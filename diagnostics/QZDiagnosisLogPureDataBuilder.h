#pragma once

#include <memory>
#include <optional>

#include "diagnostics/QZDiagnosisLogProtocols.h"

// Takes the caller's bytes as the record.
class QZDiagnosisLogPureDataBuilder : public QZDiagnosisLogBuilderProtocol,
                                      public std::enable_shared_from_this<QZDiagnosisLogPureDataBuilder> {
public:
    // Arguments: one value of bytes.
    QZDiagnosisLogBuilderSelector logBuilderSelector() const override;

    platform::Bytes buildLogWithPureData(const platform::Bytes& data) const { return data; }
};
