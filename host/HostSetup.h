#pragma once

#include <memory>
#include <string>

#include "host/HostOptions.h"
#include "host/WidgetHost.h"
#include "platform/Bundle.h"
#include "platform/Error.h"
#include "platform/TlsSettings.h"

namespace ombrik::host {

// Information keys of the widget bundle that the host itself reads.
inline constexpr const char* kCaFileKey = "OmbrikCAFile";
inline constexpr const char* kHostMapKey = "OmbrikHostMap";
inline constexpr const char* kGroupIdentifierKey = "OmbrikAppGroupIdentifier";
inline constexpr const char* kDefaultGroupIdentifier = "group.example.ombrik";
// The file in the widget's caches folder that keeps the widths of its texts.
inline constexpr const char* kTextWidthsFileName = "TextWidths";

struct HostSetup {
    std::shared_ptr<platform::Bundle> bundle;
    ImageRoots roots;
};

// Makes the process look like the widget's extension: the root folder, the
// widget bundle as the current bundle, the main screen of the given width,
// the bundle's trust settings applied to the shared TLS settings, and the
// text widths kept in the widget's caches folder. A
// missing bundle, a CA file that can't be read or a host mapped to anything
// but a loopback address is an error.
platform::Result<HostSetup> prepareHost(const HostOptions& options);

// OmbrikCAFile (a PEM file of trust anchors) and OmbrikHostMap (host name ->
// loopback address) of the bundle, applied to `tls`.
platform::Status applyTrustSettings(const platform::Bundle& bundle, platform::TlsSettings& tls);

}  // namespace ombrik::host
