/*
 * Picks the localized texts that describe a device's light and the help for each connection
 * status. Both lookups switch on the status, and for the two provisioning states also on the
 * firmware type, to choose key suffixes that localized() resolves in the main bundle. They keep no
 * state between calls and return no value for combinations they don't cover.
 */
#include "devices/QZDeviceLightManager.h"

#include <vector>

#include "platform/Bundle.h"

namespace {

// Without a main bundle this gives an empty text, so callers still receive a value, only with
// nothing to show.
std::string localized(const std::string& key) {
    auto bundle = platform::Bundle::mainBundle();
    return bundle ? bundle->localizedString(key, "") : std::string();
}

const std::string kLight = "devcnnt.lightstatus.";
const std::string kFaq = "devcnnt.lightstatus.faq.";

// {localized question: localized answer}.
platform::Value pair(const std::string& question, const std::string& answer) {
    platform::Dictionary d;
    d[localized(kFaq + question)] = localized(kFaq + answer);
    return platform::Value(std::move(d));
}

platform::Value highlights(const std::vector<const char*>& keys) {
    platform::List list;
    for (const char* key : keys) list.emplace_back(localized(kFaq + "highlightext." + key));
    return platform::Value(std::move(list));
}

}  // namespace

// Joins kLight with a suffix chosen by status, firmware type and light colour: kConnecting with
// kLightOneColour gives "devcnnt.lightstatus.flicker.uniformspeed.3ps". The firmware type must be
// 0 to 2 even for the statuses that don't otherwise use it.
std::optional<std::string> QZDeviceLightManager::getLightStatusOfConnectStatus(std::int64_t connectStatus,
                                                                               std::int64_t firmwareVersionType,
                                                                               std::int64_t lightType) {
    if (firmwareVersionType < 0 || firmwareVersionType > 2) return std::nullopt;
    if (lightType != kLightOneColour && lightType != kLightBlueYellow) return std::nullopt;
    const bool blueYellow = lightType == kLightBlueYellow;
    const char* key = nullptr;
    switch (connectStatus) {
    case kConnected:
        key = blueYellow ? "blue.on" : "on";
        break;
    case kConnecting:
        key = blueYellow ? "blue.flicker" : "flicker.uniformspeed.3ps";
        break;
    case kBroadcastProvisioning:
    case kAccessPointProvisioning:
        // For kFirmwareNew both ways of provisioning share one text; the other types have a
        // separate text for each.
        if (firmwareVersionType == kFirmwareNew) {
            key = blueYellow ? "yellow.flicker" : "others";
        } else if (connectStatus == kBroadcastProvisioning) {
            key = blueYellow ? "yellow.flicker.uniformspeed" : "flicker.uniformspeed.1ps";
        } else {
            key = blueYellow ? "yellow.flicker.31" : "flicker.31";
        }
        break;
    default:
        return std::nullopt;
    }
    // key is set by now: each case above assigns it, and the default has already returned.
    return localized(kLight + key);
}

// The result is a dictionary holding question and answer pairs under kFaqCheck or kFaqAction, plus
// a list of phrases under kFaqHighlightText. Which entries exist depends on the status: kConnected
// has no kFaqAction and provisioning has no kFaqCheck, so readers must allow for a missing one.
std::optional<platform::Value> QZDeviceLightManager::getDeviceConnectFaqOfConnectStatus(
    std::int64_t connectStatus, std::int64_t firmwareVersionType) {
    platform::Value faq = platform::Value::dictionary();
    switch (connectStatus) {
    case kConnected:
        faq.set(kFaqCheck, pair("cnnted.check.key", "cnnted.check.value"));
        faq.set(kFaqHighlightText, highlights({"refresh", "reset"}));
        return faq;
    case kConnecting:
        faq.set(kFaqCheck, pair("cnnting.check.key", "cnnting.check.value"));
        faq.set(kFaqAction, pair("cnnting.action.key", "cnnting.action.value"));
        faq.set(kFaqHighlightText, highlights({"refresh", "reset"}));
        return faq;
    case kBroadcastProvisioning:
    case kAccessPointProvisioning:
        if (firmwareVersionType == kFirmwareNew) {
            faq.set(kFaqAction, pair("broadcast.action.key", "broadcast.action.value.newver"));
            faq.set(kFaqHighlightText, highlights({"reset"}));
            return faq;
        }
        // Stricter than the light text, which accepts any type from 0 to 2: besides kFirmwareNew,
        // only type 2 has provisioning help. The connected and connecting cases above don't look
        // at the type at all.
        if (firmwareVersionType != 2) return std::nullopt;
        if (connectStatus == kBroadcastProvisioning) {
            faq.set(kFaqAction, pair("broadcast.action.key", "broadcast.action.value"));
            faq.set(kFaqHighlightText, highlights({"ap", "retry"}));
        } else {
            faq.set(kFaqAction, pair("ap.action.key", "ap.action.value"));
            faq.set(kFaqHighlightText, highlights({"go", "back"}));
        }
        return faq;
    default:
        return std::nullopt;
    }
}
