/*
 * Reads a reply in two steps, code and message first and the rows after, so each early return
 * still yields a response, only without a list.
 */
#include "widget/QZUserConfigFastOperationResonse.h"

using platform::Value;

std::shared_ptr<QZUserConfigFastOperationResonse> QZUserConfigFastOperationResonse::responseWithJSONObject(
    const QZSafeDictionary& reply) {
    auto response = std::make_shared<QZUserConfigFastOperationResonse>();
    response->readCodeAndMessage(reply);
    const platform::List* result = reply.arrayForKey(kResultKey);
    if (!result || result->empty()) return response;
    const Value& first = result->front();
    if (!first.isDictionary()) return response;
    // An empty "data" list still sets operationList_, so a caller can tell no rows from no list.
    if (const Value* data = first.find(kDataKey); data && data->isList())
        response->operationList_ = QZDataBase::dataListWithJSONObjectList<QZDataFastOperation>(*data);
    return response;
}

std::shared_ptr<QZUserConfigFastOperationResonse> QZUserConfigFastOperationResonse::responseWithJSONObject(
    const Value& reply) {
    return responseWithJSONObject(QZSafeDictionary::safeDict(reply));
}
