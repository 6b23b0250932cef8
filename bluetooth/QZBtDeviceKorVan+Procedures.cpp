// The family device's procedures: register, login and bind with their
// cancellation, and the automatic reconnection.
#include "bluetooth/QZBtDeviceKorVan.h"
#include "bluetooth/QZKorVanBleBindFiniteStateMachine.h"
#include "bluetooth/QZKorVanBleLoginFiniteStateMachine.h"
#include "bluetooth/QZKorVanBleRegisterFiniteStateMachine.h"
#include "platform/NotificationCenter.h"

// Only the name is sent, with no object attached. The login and register names carry this object's
// number, which is how an observer tells one device from another.
void QZBtDeviceKorVan::post(const std::string& name) const {
    platform::NotificationCenter::defaultCenter().post(name);
}

// ---- register ----------------------------------------------------------------

void QZBtDeviceKorVan::registerWithErrorCodeCallback(ResultBlock callback, double timeoutInterval, Block timeoutBlock) {
    if (registering_) cancelRegisterWithCallback(nullptr);
    auto machine = QZKorVanBleRegisterFiniteStateMachine::make();
    registerFSM_ = machine;
    machine->setIotDevice(sharedKorVan());
    // The machine starts from the token the device holds now. The blocks below copy the machine's
    // token back into loginToken_ when it ends.
    machine->setLoginToken(loginToken_);
    // The device owns the machine through registerFSM_ and the machine holds these blocks, so
    // strong captures here would close a cycle and keep both alive.
    std::weak_ptr<QZBtDeviceKorVan> weak = sharedKorVan();
    std::weak_ptr<QZKorVanBleRegisterFiniteStateMachine> weakMachine = machine;
    machine->setResultCallback([weak, weakMachine, callback](bool succeeded, std::int64_t code) {
        auto device = weak.lock();
        if (!device) return;
        device->registering_ = false;
        if (auto m = weakMachine.lock()) {
            // Runs for a failure as well as a success: the device takes whatever token the machine
            // holds at the end.
            device->loginToken_ = m->loginToken();
            m->setIotDevice(nullptr);
        }
        // Compared before clearing, because a later registration may already have put its own
        // machine here, and that one must stay.
        if (device->registerFSM_ == weakMachine.lock()) device->registerFSM_ = nullptr;
        // Flag, token and machine are settled before this call, so the caller may start another
        // registration from inside it.
        if (callback) callback(succeeded, code);
        device->post(succeeded ? device->notificationNameForRegisterSuccess()
                               : device->notificationNameForRegisterFailed());
    });
    // Zero or a negative value such as kNoTimeout hands over no interval, which leaves the
    // machine's own setting in place.
    if (timeoutInterval > 0) machine->setTimeoutInterval(timeoutInterval);
    if (timeoutBlock) {
        machine->setTimeoutBlock([weak, weakMachine, timeoutBlock] {
            auto device = weak.lock();
            if (!device) return;
            device->registering_ = false;
            // The device keeps the token it had: the new one was not confirmed.
            if (auto m = weakMachine.lock()) device->loginToken_ = m->loginToken();
            timeoutBlock();
        });
    }
    // Set before restart(), so that a result arriving during that call can clear it. Set
    // afterwards, it would stay true with nothing running.
    registering_ = true;
    machine->restart();
}

void QZBtDeviceKorVan::registerWithCallback(BoolBlock callback, double timeoutInterval, Block timeoutBlock) {
    registerWithErrorCodeCallback(
        [callback](bool succeeded, std::int64_t) {
            // The wrapper itself is never empty, so a null callback has to be caught here; calling
            // an empty std::function throws.
            if (callback) callback(succeeded);
        },
        timeoutInterval, std::move(timeoutBlock));
}

void QZBtDeviceKorVan::registerWithCallback(BoolBlock callback) {
    registerWithCallback(std::move(callback), kDefaultTimeoutInterval, nullptr);
}

// kNoTimeout is -1.0, so it fails the "> 0" test in registerWithErrorCodeCallback() and no
// interval is set.
void QZBtDeviceKorVan::registerWithoutTimeoutWithCallback(BoolBlock callback) {
    registerWithCallback(std::move(callback), kNoTimeout, nullptr);
}

void QZBtDeviceKorVan::cancelRegisterWithCallback(Block callback) {
    // With nothing to cancel the block still runs, so a caller can chain its next step on it
    // without asking first. No cancelled notification is posted then.
    if (!registering_ || !registerFSM_) {
        if (callback) callback();
        return;
    }
    // The strong reference keeps the device alive until the machine reports the cancellation;
    // registering_ is cleared only at that point.
    auto self = sharedKorVan();
    registerFSM_->cancelWithCallback([self, callback] {
        self->registering_ = false;
        self->post(self->notificationNameForRegisterCanceled());
        if (callback) callback();
    });
}

// ---- login -------------------------------------------------------------------

void QZBtDeviceKorVan::loginWithErrorCodeCallback(ResultBlock callback, double timeoutInterval, Block timeoutBlock) {
    if (logining_) cancelLoginWithCallback(nullptr);
    logining_ = true;
    // A login counts as an ordinary one at first. reconnectInfinite() sets the mark itself after
    // this method has returned.
    reconnectLoginRunning_ = false;
    auto machine = QZKorVanBleLoginFiniteStateMachine::make();
    loginFSM_ = machine;
    machine->setIotDevice(sharedKorVan());
    machine->setLoginToken(loginToken_);
    std::weak_ptr<QZBtDeviceKorVan> weak = sharedKorVan();
    std::weak_ptr<QZKorVanBleLoginFiniteStateMachine> weakMachine = machine;
    machine->setResultCallback([weak, weakMachine, callback](bool succeeded, std::int64_t code) {
        auto device = weak.lock();
        if (!device) return;
        // The flags and loginFSM_ must be cleared before the callback runs: the reconnection's
        // callback may start the next login at once, and clearing later would wipe the state of
        // that new login.
        device->logining_ = false;
        device->reconnectLoginRunning_ = false;
        if (auto m = weakMachine.lock()) m->setIotDevice(nullptr);
        if (device->loginFSM_ == weakMachine.lock()) device->loginFSM_ = nullptr;
        if (callback) callback(succeeded, code);
        // Posted after the callback, so during a reconnection the next login may already have been
        // started when the failure of the last one is announced.
        device->post(succeeded ? device->notificationNameForLoginSuccess() : device->notificationNameForLoginFailed());
    });
    // Unlike registration, the time-out block is attached only together with a positive interval;
    // with kNoTimeout a given block is ignored.
    if (timeoutInterval > 0) {
        machine->setTimeoutInterval(timeoutInterval);
        if (timeoutBlock) {
            machine->setTimeoutBlock([weak, timeoutBlock] {
                auto device = weak.lock();
                if (!device) return;
                device->logining_ = false;
                device->reconnectLoginRunning_ = false;
                timeoutBlock();
            });
        }
    }
    machine->restart();
}

void QZBtDeviceKorVan::loginWithCallback(BoolBlock callback, double timeoutInterval, Block timeoutBlock) {
    loginWithErrorCodeCallback(
        [callback](bool succeeded, std::int64_t) {
            if (callback) callback(succeeded);
        },
        timeoutInterval, std::move(timeoutBlock));
}

void QZBtDeviceKorVan::loginWithCallback(BoolBlock callback) {
    loginWithCallback(std::move(callback), kDefaultTimeoutInterval, nullptr);
}

void QZBtDeviceKorVan::loginWithoutTimeoutWithCallback(BoolBlock callback) {
    loginWithCallback(std::move(callback), kNoTimeout, nullptr);
}

void QZBtDeviceKorVan::cancelLoginWithCallback(Block callback) {
    if (!logining_ || !loginFSM_) {
        if (callback) callback();
        return;
    }
    auto self = sharedKorVan();
    loginFSM_->cancelWithCallback([self, callback] {
        // Cleared before the caller's block, because the reconnection passes a block that starts a
        // new login, which sets these flags again.
        self->logining_ = false;
        self->reconnectLoginRunning_ = false;
        self->post(self->notificationNameForLoginCanceled());
        if (callback) callback();
    });
}

// ---- bind --------------------------------------------------------------------

void QZBtDeviceKorVan::bindWithErrorCodeCallback(ResultBlock callback) {
    // A bind still running ends without a result; the new one takes its place.
    if (auto running = std::move(bindFSM_)) running->cancelWithCallback(nullptr);
    auto machine = QZKorVanBleBindFiniteStateMachine::make();
    bindFSM_ = machine;
    machine->setIotDevice(sharedKorVan());
    machine->setLoginToken(loginToken_);
    machine->setTimeoutInterval(kBindTimeoutInterval);
    std::weak_ptr<QZBtDeviceKorVan> weak = sharedKorVan();
    std::weak_ptr<QZKorVanBleBindFiniteStateMachine> weakMachine = machine;
    machine->setResultCallback([weak, weakMachine, callback](bool succeeded, std::int64_t code) {
        if (auto m = weakMachine.lock()) m->setIotDevice(nullptr);
        if (auto device = weak.lock()) {
            device->binding_ = false;
            if (device->bindFSM_ == weakMachine.lock()) device->bindFSM_ = nullptr;
        }
        // Outside the device check: unlike register and login, the caller gets the result even
        // when the device object is gone. A bind posts no notification.
        if (callback) callback(succeeded, code);
    });
    binding_ = true;
    machine->restart();
}

void QZBtDeviceKorVan::bindWithCallback(BoolBlock callback) {
    bindWithErrorCodeCallback([callback](bool succeeded, std::int64_t) {
        if (callback) callback(succeeded);
    });
}

void QZBtDeviceKorVan::cancelBindWithCallback(Block callback) {
    // Falls at once, without waiting for the machine to report the cancellation as login and
    // register do.
    binding_ = false;
    // Moving the pointer out empties bindFSM_ before the cancel starts. The callback is moved only
    // in this branch, so the other one can still call it.
    if (auto running = std::move(bindFSM_)) running->cancelWithCallback(std::move(callback));
    else if (callback) callback();
}

// ---- automatic reconnection --------------------------------------------------

void QZBtDeviceKorVan::reconnectInfinite() {
    // Captured strongly, so the device stays alive while its reconnection login is pending.
    auto self = sharedKorVan();
    // Without a time-out: the connect stays pending while the device is away
    // and completes when it is back.
    loginWithErrorCodeCallback(
        [self](bool succeeded, std::int64_t) {
            if (!succeeded) {
                ++self->autoReconnectCount_;
                // With a cap of 5, failures 1 to 5 each start another login and the sixth (6 > 5)
                // gives up. A success does not reset the count; only resumeAutoReconnect() does.
                if (self->autoReconnectCount_ > kAutoReconnectMaxFailures) {
                    // With the switch off, later disconnects are ignored until it is turned on
                    // again.
                    self->autoReconnectEnabled_ = false;
                    self->cancelLogin();
                    return;
                }
                self->reconnectInfinite();
            }
            self->post(notificationNameForAutoReconnectUpdateUI());
        },
        kNoTimeout, nullptr);
    // Must follow the call above, which clears the mark. It copies logining_ instead of setting
    // true, because the login may already have ended during that call.
    reconnectLoginRunning_ = logining_;
}

void QZBtDeviceKorVan::centralManagerDidDisconnectPeripheral(const std::shared_ptr<platform::bt::Central>&,
                                                             const std::shared_ptr<platform::bt::Peripheral>& p,
                                                             const platform::bt::OptionalError&) {
    if (!autoReconnectEnabled_ || !p || p != peripheral()) return;
    // Read back: the drop of an earlier attempt that lands once a newer one
    // is up or under way needs no reconnection.
    const auto state = p->state();
    if (state == platform::bt::PeripheralState::Connected || state == platform::bt::PeripheralState::Connecting)
        return;
    post(notificationNameForAutoReconnectUpdateUI());
    // A reconnection login that loses the link fails by itself and counts
    // towards the cap; only another login is cancelled to make room.
    if (reconnectLoginRunning_ && logining_) return;
    auto self = sharedKorVan();
    // The new login starts from the cancellation's block, so it never overlaps the old one. With
    // no login running the block runs at once.
    cancelLoginWithCallback([self] { self->reconnectInfinite(); });
}

void QZBtDeviceKorVan::resumeAutoReconnect() {
    autoReconnectEnabled_ = true;
    autoReconnectCount_ = 0;
    // A device that is online only gets the switch and a fresh count; the login then waits for the
    // next disconnect.
    if (isOnline()) return;
    auto self = sharedKorVan();
    cancelLoginWithCallback([self] { self->reconnectInfinite(); });
}

void QZBtDeviceKorVan::stopAutoReconnect() {
    // When the switch is already off, a login the app started itself is left running. When it is
    // on, whichever login is running gets cancelled.
    if (!autoReconnectEnabled_) return;
    // Turned off before the cancel, so that a disconnect caused by cancelling is not answered with
    // a new login.
    autoReconnectEnabled_ = false;
    cancelLogin();
}
