#pragma once

#include <functional>
#include <memory>
#include <optional>
#include <string>

#include "platform/Value.h"

// A builder method of the diagnosis log, bound to the object that owns it:
// called with the arguments of one record (element 0 is the method's first
// argument); answers the record, or none when the arguments don't fit the
// method (a wrong count or kind), in which case nothing is written. The
// owner is kept alive by whoever holds the method with it.
using QZDiagnosisLogBuilderSelector =
    std::function<std::optional<platform::Bytes>(const platform::List& arguments)>;

// A front-end builder: names its one build method, bound to itself without
// keeping itself alive.
class QZDiagnosisLogBuilderProtocol {
public:
    virtual ~QZDiagnosisLogBuilderProtocol() = default;
    virtual QZDiagnosisLogBuilderSelector logBuilderSelector() const = 0;
};

// A back end that stores records. Writes and clears return at once; a read
// waits for the work issued before it.
class QZDiagnosisLogBasicTargetProtocol {
public:
    virtual ~QZDiagnosisLogBasicTargetProtocol() = default;
    virtual void asyncWriteData(const platform::Bytes& record) = 0;
    virtual std::optional<platform::Bytes> syncReadAllData() = 0;
    virtual void asyncClear() = 0;
};
