/*
 * Builds the JSON bodies of two linked requests and reads their replies. The first reply yields a
 * sid, a polling interval and a retry limit; the second request carries a sid and a retry time
 * back. Nothing here sends, waits or counts retries.
 */
#include "cloud/QZThirdAPIMessages.h"

using platform::Value;

Value QZThirdAPIFirstRequest::jsonObject() const {
    Value json = Value::dictionary();
    if (appId) json.set("app_id", Value(*appId));
    // A list that is set but empty still goes out as an empty array; only an unset one leaves the
    // key out.
    if (dids) {
        platform::List list;
        for (const auto& did : *dids) list.push_back(Value(did));
        json.set("dids", Value(std::move(list)));
    }
    if (p) json.set("params", *p);
    return json;
}

std::shared_ptr<QZThirdAPIFirstResponse> QZThirdAPIFirstResponse::responseWithJSONObject(
    const QZSafeDictionary& reply) {
    auto response = std::make_shared<QZThirdAPIFirstResponse>();
    response->readCodeAndMessage(reply);
    // With no result dictionary an empty one is read instead, so the three fields become 0 while
    // code and message are kept.
    const QZSafeDictionary result = reply.dictionaryForKey(kResultKey).value_or(QZSafeDictionary());
    response->sid = result.integerOfNumberForKey("sid").value_or(0);
    response->interval = static_cast<float>(result.numberForKey("interval").value_or(0));
    response->maxRetry = result.integerOfNumberForKey("max_retry").value_or(0);
    return response;
}

Value QZThirdAPIResultRequest::jsonObject() const {
    Value json = Value::dictionary();
    if (sid != 0) json.set("sid", Value(sid));
    if (retryTime != 0) json.set("retry_time", Value(retryTime));
    return json;
}

std::shared_ptr<QZThirdAPIResultResponse> QZThirdAPIResultResponse::responseWithJSONObject(
    const QZSafeDictionary& reply) {
    auto response = std::make_shared<QZThirdAPIResultResponse>();
    response->readCodeAndMessage(reply);
    if (const Value* result = reply.objectForKey(kResultKey)) response->result = *result;
    return response;
}
