// The simulator's throw-away certificate authority and the server certificate
// it issues for the simulated host names.
#pragma once

#include <string>
#include <vector>

namespace pushsim {

struct PemPair {
    std::string certPem;
    std::string keyPem;
};

struct Certificates {
    PemPair authority;
    PemPair server;
};

// A new P-256 authority and a server certificate for the names (DNS names;
// texts that are IPv4 addresses go in as IP addresses). Empty PEMs when
// OpenSSL refuses.
Certificates makeCertificates(const std::vector<std::string>& names);

}  // namespace pushsim
