// The simulator's certificate authority and the server certificate it issues for
// every simulated host name.
#pragma once

#include <filesystem>
#include <memory>
#include <optional>
#include <string>
#include <vector>

typedef struct x509_st X509;
typedef struct evp_pkey_st EVP_PKEY;

namespace cloudsim {

struct X509Deleter {
    void operator()(X509* cert) const;
};
struct KeyDeleter {
    void operator()(EVP_PKEY* key) const;
};
using X509Ptr = std::unique_ptr<X509, X509Deleter>;
using KeyPtr = std::unique_ptr<EVP_PKEY, KeyDeleter>;

// A certificate and its private key, both held in PEM text.
struct PemPair {
    std::string certPem;
    std::string keyPem;
};

class CertificateAuthority {
public:
    // A new self-signed authority with an EC P-256 key.
    static std::optional<CertificateAuthority> create(const std::string& commonName,
                                                      std::string* error);
    static std::optional<CertificateAuthority> fromPem(const PemPair& pem, std::string* error);
    static std::optional<CertificateAuthority> fromFiles(const std::filesystem::path& certFile,
                                                         const std::filesystem::path& keyFile,
                                                         std::string* error);
    // The authority kept in a folder as "ca.pem" and "ca.key" (mode 0600), made there
    // on first use.
    static std::optional<CertificateAuthority> loadOrCreateIn(const std::filesystem::path& dir,
                                                              std::string* error);

    const PemPair& pem() const { return pem_; }

    // A server certificate for the names and addresses, valid from a day ago for
    // a year, signed by this authority.
    std::optional<PemPair> issueServer(const std::vector<std::string>& dnsNames,
                                       const std::vector<std::string>& ipAddresses,
                                       std::string* error) const;

private:
    PemPair pem_;
};

X509Ptr parseCertificate(const std::string& pem);
KeyPtr parsePrivateKey(const std::string& pem);

}  // namespace cloudsim
