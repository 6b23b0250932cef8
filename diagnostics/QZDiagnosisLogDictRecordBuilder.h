#pragma once

#include <memory>
#include <optional>

#include "diagnostics/QZDiagnosisLogProtocols.h"

// Builds a record from a dictionary: its compact JSON text and a line feed.
class QZDiagnosisLogDictRecordBuilder : public QZDiagnosisLogBuilderProtocol,
                                        public std::enable_shared_from_this<QZDiagnosisLogDictRecordBuilder> {
public:
    // Arguments: one dictionary (null for none).
    QZDiagnosisLogBuilderSelector logBuilderSelector() const override;

    // Without a dictionary the record is empty; a dictionary that has no JSON
    // form (bytes or dates in it) gives none.
    std::optional<platform::Bytes> buildRecordWithDict(const platform::Value* dict) const;
};
