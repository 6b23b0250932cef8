#pragma once

#include <memory>

#include "cloud/QZContextLink.h"
#include "cloud/QZNetworkEngine.h"

// What the session manager needs of the push bridge: to bind the phone's
// push registration to the signed-in account and to remove that binding.
// The push bridge implements it; the core context connects it.
class QZPushBinding {
public:
    virtual ~QZPushBinding() = default;
    virtual void bindDevice() = 0;
    virtual void unbindDeviceSuccess(QZNetworkEngine::Success success, QZNetworkEngine::Failure failure) = 0;

    // The installed context's push bridge; none where the context has no
    // push side connected.
    static std::shared_ptr<QZPushBinding> current() { return QZContextLink<QZPushBinding>::current(); }
};
