#pragma once

#include <memory>
#include <string>
#include <vector>

namespace ombrik::test {

// A throw-away certificate authority made in memory: a fresh P-256 key and a
// self-signed CA certificate, valid from a day ago for thirty days. It signs
// server certificates for the host names and addresses a test needs.
class TestCertificateAuthority {
public:
    explicit TestCertificateAuthority(const std::string& commonName = "Ombrik Test CA");
    ~TestCertificateAuthority();
    TestCertificateAuthority(const TestCertificateAuthority&) = delete;
    TestCertificateAuthority& operator=(const TestCertificateAuthority&) = delete;

    struct Issued {
        std::string certificatePem;
        std::string privateKeyPem;
    };
    // A server certificate (and its new key) whose subject alternative
    // names are the given DNS names and IP addresses.
    Issued issue(const std::vector<std::string>& dnsNames, const std::vector<std::string>& ipAddresses = {}) const;

    const std::string& certificatePem() const { return certificatePem_; }

private:
    struct Keys;
    std::unique_ptr<Keys> keys_;
    std::string certificatePem_;
};

}  // namespace ombrik::test
