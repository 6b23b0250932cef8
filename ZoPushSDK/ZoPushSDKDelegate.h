#pragma once

#include <cstdint>
#include <string>

#include "platform/Value.h"

// The application's receiver of the push kit's results and pushes; every
// method is optional. Called on the main thread.
class ZoPushSDKDelegate {
  public:
    virtual ~ZoPushSDKDelegate() = default;
    // A request succeeded; `data` may be null.
    virtual void zoPushRequestSuccWithSelector(const std::string& selector, const platform::Value& data) {}
    // A request failed with `code`; `data` may be null.
    virtual void zoPushRequestErrWithSelector(const std::string& selector, std::int32_t code,
                                              const platform::Value& data) {}
    // A push arrived.
    virtual void zoPushReceiveNotification(const platform::Value& notification) {}
};
