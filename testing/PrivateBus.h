#pragma once

#include <memory>
#include <string>
#include <vector>

#include "testing/ChildProcess.h"

namespace ombrik::test {

// A D-Bus daemon of the test's own (a session-style bus on a socket in a
// temporary folder, no root needed), and mock services on it through
// python3-dbusmock. The daemon and the mocks end, and the folder goes, with
// the object.
class PrivateBus {
public:
    PrivateBus() = default;
    ~PrivateBus();
    PrivateBus(const PrivateBus&) = delete;
    PrivateBus& operator=(const PrivateBus&) = delete;

    // Starts the daemon; false with the reason when it can't (dbus-daemon
    // missing).
    bool start(std::string* whyNot);
    // "unix:path=/tmp/.../bus"
    const std::string& address() const { return address_; }

    // The Python interpreter that has dbusmock; empty when none has.
    static std::string dbusmockPython();
    // Starts `python3 -m dbusmock ARGS...` on this bus (as its system and
    // session bus) and waits until it owns `name`; false with the reason.
    bool startMock(const std::vector<std::string>& args, const std::string& name, std::string* whyNot);
    // Waits (real time, for a process to come up) until the name has an
    // owner on the bus.
    bool waitForName(const std::string& name, double seconds = 20.0) const;

private:
    std::string folder_;
    std::string address_;
    std::vector<std::unique_ptr<ChildProcess>> children_;
};

}  // namespace ombrik::test
