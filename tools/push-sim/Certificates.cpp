#include "push-sim/Certificates.h"

#include <arpa/inet.h>

#include "cloud-sim/Certificates.h"

namespace pushsim {

Certificates makeCertificates(const std::vector<std::string>& names) {
    std::vector<std::string> dnsNames;
    std::vector<std::string> addresses;
    for (const std::string& entry : names) {
        in_addr address{};
        (inet_pton(AF_INET, entry.c_str(), &address) == 1 ? addresses : dnsNames).push_back(entry);
    }
    std::string error;
    auto authority = cloudsim::CertificateAuthority::create("push-sim authority", &error);
    if (!authority) return {};
    auto server = authority->issueServer(dnsNames, addresses, &error);
    if (!server) return {};
    return Certificates{{authority->pem().certPem, authority->pem().keyPem}, {server->certPem, server->keyPem}};
}

}  // namespace pushsim
