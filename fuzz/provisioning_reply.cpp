// The replies a Wi-Fi provisioning run reads: the IoT cloud's list of devices
// that newly came online on the phone's network ("/home/device_new", polled
// every few seconds of a run), read by the request's own reply class and the
// device list reader, each record made into a device object by the device
// factory as the run does; and the answer of a device on its own access
// point to the question whether it is online yet. Nothing may crash; a
// device made from a record is the record's.
//
// The first byte picks the reply (modulo 3): 0, the cloud's list as JSON;
// 1, the device's answer (its message's JSON); 2, the cloud's list as sent:
// a line with the request's session security (Base64), a line with the
// status, then the sealed body, opened as the engine opens it.

#include <memory>

#include "Ivok/IvokConnect.h"
#include "Ivok/QZDeviceConnectManager.h"
#include "cloud/QZCodingService.h"
#include "cloud/QZSafeDictionary.h"
#include "devices/QZDataDevice.h"
#include "devices/QZDevFactory.h"
#include "devices/QZDevice.h"
#include "devices/QZDeviceListRequests.h"
#include "fuzz/FuzzSupport.h"

namespace {

void readNewDevices(std::string_view text) {
    auto json = platform::Value::fromJson(text);
    if (!json) return;
    const QZSafeDictionary reply = json->isDictionary() ? QZSafeDictionary(*json->asDictionary()) : QZSafeDictionary();
    static const auto readReply = QZGetNewDeviceListRequest().responseClass();
    fuzz::check(readReply(reply) != nullptr, "the request's reply class reads every reply");
    auto response = QZGetDeviceListResponse::responseWithJSONObject(reply);
    fuzz::check(response != nullptr, "the list reader reads every reply");
    if (response->code() != 0) return;
    for (const auto& record : response->result()) {
        if (!record) continue;
        auto device = QZDevFactory::deviceFromModelId(record->model().value_or(""), record);
        if (!device) continue;
        fuzz::check(device->did() == record->did(), "a device is its record's");
        (void)device->isNeedAutoBindAfterDiscovery();
        (void)device->adminFlag();
    }
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    if (size == 0) return 0;
    const std::string_view text = fuzz::textOf(data + 1, size - 1);
    switch (data[0] % 3) {
        case 0: readNewDevices(text); break;
        case 1: (void)IvokConnect::isOnlineStateReply(platform::Bytes(text.begin(), text.end())); break;
        default: {
            std::string_view rest = text;
            const auto securityEnd = rest.find('\n');
            if (securityEnd == std::string_view::npos) return 0;
            const std::string security(rest.substr(0, securityEnd));
            rest.remove_prefix(securityEnd + 1);
            const auto statusEnd = rest.find('\n');
            if (statusEnd == std::string_view::npos) return 0;
            rest.remove_prefix(statusEnd + 1);
            auto plain = QZCodingService::decryptResponseData(platform::Bytes(rest.begin(), rest.end()), nullptr, security);
            if (plain) readNewDevices(std::string_view(reinterpret_cast<const char*>(plain->data()), plain->size()));
            break;
        }
    }
    return 0;
}
