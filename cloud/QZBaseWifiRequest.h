#pragma once

#include <optional>
#include <string>

#include "cloud/QZBaseRequest.h"
#include "platform/Value.h"

// The base of router-cloud requests: an IoT-style request that names the
// router it addresses. The router road sends its jsonObject (not the
// envelope) coded with the router service's own session security.
class QZBaseWifiRequest : public QZBaseRequest {
public:
    // {"payload": compact JSON text of the dictionary}; none when it can't
    // be written as JSON or the text is empty.
    static std::optional<platform::Dictionary> payloadFromParams(const platform::Value& params);

    // The router's id; may carry a prefix separated by "." ("prefix.12345").
    const std::optional<std::string>& zowifiId() const { return zowifiId_; }
    void setZowifiId(std::optional<std::string> id) { zowifiId_ = std::move(id); }

private:
    std::optional<std::string> zowifiId_;
};
