#pragma once

#include <memory>
#include <optional>
#include <string>

#include "cloud/QZContextLink.h"
#include "platform/Value.h"

// Where the cloud side's usage events go (network address look-ups, location
// reports, social logins). The statistics manager implements it; the core
// context connects it.
class QZStatEventSink {
public:
    virtual ~QZStatEventSink() = default;
    // Nothing is recorded without a type, a value or a signed-in user.
    virtual void appendEventStatType(const std::optional<std::string>& type, const platform::Value& value,
                                     const platform::Value& extra) = 0;

    // The installed context's sink; none (the event is dropped) where the
    // context has no statistics side connected.
    static std::shared_ptr<QZStatEventSink> current() { return QZContextLink<QZStatEventSink>::current(); }
};
