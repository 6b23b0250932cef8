/*
 * Creates, sets up and deletes a network namespace by running the ip tool. create() checks what it
 * needs, adds the namespace and then wires up the veth pair through ip(), while made_ tells the
 * destructor whether there is anything to delete. inside() only builds a command line; running it
 * is up to the caller.
 */
#include "testing/NetworkNamespace.h"

#include <unistd.h>

#include <cstdlib>

namespace ombrik::test {

bool NetworkNamespace::have(const char* program) {
    for (const char* dir : {"/usr/sbin/", "/usr/bin/", "/sbin/", "/bin/"})
        if (::access((std::string(dir) + program).c_str(), X_OK) == 0) return true;
    return false;
}

int NetworkNamespace::runQuietly(const std::string& command) {
    // On Linux this is the raw wait status, so an exit code of 1 comes back as 256; compare it
    // with 0 only.
    return std::system((command + " >/dev/null 2>&1").c_str());
}

std::unique_ptr<NetworkNamespace> NetworkNamespace::create(const std::string& prefix, const VethPair& veth,
                                                           std::string* whyNot) {
    auto fail = [&](std::string why) -> std::unique_ptr<NetworkNamespace> {
        if (whyNot) *whyNot = std::move(why);
        return nullptr;
    };
    if (::geteuid() != 0) return fail("network namespaces need root");
    if (!have("ip")) return fail("ip (iproute2) is not installed (scripts/install-deps.sh)");
    std::unique_ptr<NetworkNamespace> ns(new NetworkNamespace());
    ns->name_ = prefix + "-" + std::to_string(::getpid());
    ns->veth_ = veth;
    if (runQuietly("ip netns add " + ns->name_) != 0) return fail("the network namespace can't be made here");
    // Set before the links are made, so a failure below still deletes the namespace when ns is
    // destroyed.
    ns->made_ = true;
    // The chain stops at the first failure, and its order matters: the pair must exist before its
    // ends get addresses.
    if (!ns->ip("link set lo up") || !ns->ip("link add " + veth.a + " type veth peer name " + veth.b) ||
        !ns->ip("addr add " + veth.addressA + " dev " + veth.a) ||
        !ns->ip("addr add " + veth.addressB + " dev " + veth.b) || !ns->ip("link set " + veth.a + " up") ||
        !ns->ip("link set " + veth.b + " up"))
        return fail("the veth pair can't be made in the namespace");
    return ns;
}

NetworkNamespace::~NetworkNamespace() {
    if (made_) runQuietly("ip netns delete " + name_);
}

bool NetworkNamespace::ip(const std::string& arguments) const {
    return runQuietly("ip -n " + name_ + " " + arguments) == 0;
}

std::vector<std::string> NetworkNamespace::inside(const std::vector<std::string>& argv) const {
    std::vector<std::string> out = {"ip", "netns", "exec", name_};
    out.insert(out.end(), argv.begin(), argv.end());
    return out;
}

}  // namespace ombrik::test
