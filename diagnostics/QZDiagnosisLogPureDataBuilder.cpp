/*
 * Hands out the build method as a closure that locks its owner at each call and answers none once
 * that owner is gone.
 */
#include "diagnostics/QZDiagnosisLogPureDataBuilder.h"

QZDiagnosisLogBuilderSelector QZDiagnosisLogPureDataBuilder::logBuilderSelector() const {
    return [weakSelf = weak_from_this()](const platform::List& arguments) -> std::optional<platform::Bytes> {
        auto self = weakSelf.lock();
        if (!self || arguments.size() != 1) return std::nullopt;
        auto data = arguments[0].asData();
        if (!data) return std::nullopt;
        return self->buildLogWithPureData(*data);
    };
}
