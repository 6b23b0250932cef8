#pragma once

#include <memory>
#include <string>
#include <vector>

namespace ombrik::test {

// A network namespace of a test's own, with its loopback up and a veth pair
// whose two ends both sit inside it, so that nothing a test sends there can
// reach a real network. Deleted with the object. Needs root and iproute2.
class NetworkNamespace {
public:
    struct VethPair {
        std::string a = "va";
        std::string addressA = "10.77.0.1/24";
        std::string b = "vb";
        std::string addressB = "10.77.0.2/24";
    };

    // A namespace named prefix + "-" + the process id; none, with the reason
    // in `whyNot`, where it can't be made here.
    static std::unique_ptr<NetworkNamespace> create(const std::string& prefix, const VethPair& veth,
                                                    std::string* whyNot);
    ~NetworkNamespace();
    NetworkNamespace(const NetworkNamespace&) = delete;
    NetworkNamespace& operator=(const NetworkNamespace&) = delete;

    const std::string& name() const { return name_; }
    const VethPair& veth() const { return veth_; }

    // Runs "ip -n NAME <arguments>" quietly; true when it succeeded.
    bool ip(const std::string& arguments) const;
    // The command line that runs `argv` inside the namespace.
    std::vector<std::string> inside(const std::vector<std::string>& argv) const;

    // Whether a program is installed (in the usual system folders).
    static bool have(const char* program);
    // Runs a shell command with its output dropped; its exit status.
    static int runQuietly(const std::string& command);

private:
    NetworkNamespace() = default;
    std::string name_;
    VethPair veth_;
    bool made_ = false;
};

}  // namespace ombrik::test
