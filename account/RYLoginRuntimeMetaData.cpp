/*
 * Both setters replace all four texts together, so no value of an earlier login survives.
 */
#include "account/RYLoginRuntimeMetaData.h"

void RYLoginRuntimeMetaData::resetWithSid(const Text& sid, const Text& callback) {
    // An empty sid is treated like none.
    Text useSid = (sid && !sid->empty()) ? sid : Text(kPassportSid);
    updateWithSid(std::move(useSid), std::nullopt, std::nullopt, callback);
}

void RYLoginRuntimeMetaData::updateWithSid(Text sid, Text qs, Text sign, Text callback) {
    sid_ = std::move(sid);
    qs_ = std::move(qs);
    sign_ = std::move(sign);
    callback_ = std::move(callback);
}
