/*
 * Fills a reply's fields from its dictionary; the overload for a plain value wraps it in a
 * QZSafeDictionary and hands it to the other.
 */
#include "cloud/QZBaseResponse.h"

void QZBaseResponse::readCodeAndMessage(const QZSafeDictionary& reply) {
    code_ = reply.integerOfNumberForKey(kCodeKey).value_or(0);
    message_ = reply.stringForKey(kMessageKey);
}

void QZBaseResponse::parseCodeAndMessage(const QZSafeDictionary* reply) {
    if (!reply) return;
    readCodeAndMessage(*reply);
    auto frequent = reply->numberForKey(kFrequentKey);
    // A missing flag counts as zero, so parsing into the same object again clears an earlier true.
    frequent_ = frequent && *frequent != 0;
}

void QZBaseResponse::parseCodeAndMessage(const platform::Value* reply) {
    if (!reply) return;
    QZSafeDictionary safe;
    safe.setObjectsInDictionary(*reply);
    parseCodeAndMessage(&safe);
}
