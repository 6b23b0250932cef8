// Push message structs: any bytes decode to a struct or an error, never a
// crash or an allocation the input cannot back. The first byte picks the
// struct; what decodes must encode and decode again to the same bytes.

#include <cstddef>
#include <cstdint>
#include <functional>
#include <memory>

#include "ZoPushSDK/protocol/knpush.h"
#include "fuzz/FuzzSupport.h"

namespace {

template <class T>
std::unique_ptr<KnPushStruct> make() {
    return std::make_unique<T>();
}

using Factory = std::unique_ptr<KnPushStruct> (*)();

// Seed files start with the index into this table.
const Factory kFactories[] = {
    make<KnPushActionContainer>,          // 0: the envelope, what the channel decodes first
    make<KnPushActionSendMessage>,        // 1
    make<KnPushActionRegistrationResult>, // 2
    make<KnPushActionUnRegistrationResult>,
    make<KnPushActionSubscriptionResult>,
    make<KnPushActionUnSubscriptionResult>,
    make<KnPushActionNotification>,
    make<KnPushActionCommandResult>,
    make<Target>,
    make<PushMetaInfo>,
    make<PushMessage>,
    make<KnPushActionAckMessage>,
    make<KnPushActionRegistration>,
    make<KnPushActionUnRegistration>,
    make<KnPushActionSubscription>,
    make<KnPushActionUnSubscription>,
    make<KnPushActionCommand>,
    make<KnPushActionAckNotification>,
    make<KnPushActionSendFeedback>,
    make<KnPushActionSendFeedbackResult>,
    make<KnPushActionPresence>,
};

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    if (size == 0) return 0;
    const std::size_t count = sizeof kFactories / sizeof kFactories[0];
    auto value = kFactories[data[0] % count]();
    const bool decoded = value->decode(platform::ByteView(data + 1, size - 1)).ok();

    // Whatever was stored before an error is a struct that still encodes
    // and prints.
    auto bytes = value->encode();
    fuzz::check(bytes.ok(), "a decoded struct encodes");
    (void)value->text();
    if (!decoded) return 0;

    auto again = kFactories[data[0] % count]();
    fuzz::check(again->decode(*bytes).ok(), "our own encoding decodes");
    auto second = again->encode();
    fuzz::check(second.ok() && *second == *bytes, "decode and encode is stable");
    return 0;
}
