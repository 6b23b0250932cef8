#pragma once

#include <functional>
#include <memory>
#include <utility>

#include "platform/Context.h"

// A way from one folder of the core to an object of a folder that builds on
// it (from the cloud to the statistics manager and the push bridge, from the
// device classes to the local network's side) without including it: the
// lower folder names what it needs as a small interface, that object
// implements it, and the composition root (the core context) connects the
// two in its store of shared instances. The link answers the installed
// context's object, made on first use as that object's own accessor makes
// it; none where nothing was connected.
template <typename Interface>
class QZContextLink {
public:
    using Provider = std::function<std::shared_ptr<Interface>()>;

    static std::shared_ptr<Interface> current() {
        auto slot = platform::Context::current()->find<Slot>();
        return slot && slot->provider ? slot->provider() : nullptr;
    }

    // False, changing nothing, when the context is already connected.
    static bool connect(platform::Context& context, Provider provider) {
        return context.put(std::make_shared<Slot>(Slot{std::move(provider)}));
    }

private:
    struct Slot {
        Provider provider;
    };
};
