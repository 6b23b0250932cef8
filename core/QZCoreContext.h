#pragma once

#include <memory>

#include "platform/Context.h"

class QZNetworkEngine;
class QZPassportManager;
class QZDeviceListManager;
class QZBonjourDeviceListManager;
class QZStatReportManager;
class QZPushManager;
class ZoStatSDKController;
class ZoStatCrashController;

// The core's composition root: one context owns the network engine, the
// session manager, the device lists, the statistics manager, the analytics
// and crash controllers, the push manager and every other shared object of
// the core and its kits.
//
// Code reaches these objects only through their own accessors
// (QZNetworkEngine::sharedInstance(), QZPassportManager::sharedSingleton(),
// QZDeviceListManager::sharedManager(), ...), which answer the object of the
// context that is installed, making it on first use. A program makes one
// context and installs it for its whole run; each test makes a fresh one and
// installs it for its own length (Scope), so nothing is ever reset in place:
// the test's objects go when its context goes.
class QZCoreContext {
public:
    QZCoreContext();
    ~QZCoreContext();
    QZCoreContext(const QZCoreContext&) = delete;
    QZCoreContext& operator=(const QZCoreContext&) = delete;

    // The store of shared instances behind this context.
    const std::shared_ptr<platform::Context>& instances() const { return instances_; }

    // Gives the context an object of its own before anything asks for one
    // (a test's statistics manager with its own sender, say). False, changing
    // nothing, when the context already has one.
    template <typename T>
    bool put(std::shared_ptr<T> object) {
        return instances_->put<T>(std::move(object));
    }

    // This context's objects. While the context is installed each is made on
    // first use, exactly as its own accessor would make it; otherwise only an
    // object already made (or put) is answered, else nullptr.
    std::shared_ptr<QZNetworkEngine> networkEngine() const;
    std::shared_ptr<QZPassportManager> passportManager() const;
    std::shared_ptr<QZDeviceListManager> deviceListManager() const;
    std::shared_ptr<QZBonjourDeviceListManager> localDeviceListManager() const;
    std::shared_ptr<QZStatReportManager> statReportManager() const;
    std::shared_ptr<QZPushManager> pushManager() const;
    std::shared_ptr<ZoStatSDKController> analyticsController() const;
    std::shared_ptr<ZoStatCrashController> crashController() const;

    bool isInstalled() const;

    // Installs a context for the length of a scope and puts back the one
    // that was installed before.
    class Scope {
    public:
        explicit Scope(const QZCoreContext& context) : installed_(context.instances_) {}

    private:
        platform::CurrentContext installed_;
    };

private:
    std::shared_ptr<platform::Context> instances_;
};
