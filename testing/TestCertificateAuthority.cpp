/*
 * Builds X.509 certificates for tests with OpenSSL: the constructor makes a self-signed CA, and
 * issue() makes server certificates signed with the CA's key. Both start from newKey() and
 * newCertificate(), add their extensions, and sign last, because the signature covers all that was
 * set before it. The CA's key and certificate stay in keys_ for the object's lifetime, while an
 * issued pair lives just long enough to be written out as PEM. A failed check ends the process
 * through fail(), so callers have no error to handle.
 */
#include "testing/TestCertificateAuthority.h"

#include <openssl/bio.h>
#include <openssl/evp.h>
#include <openssl/pem.h>
#include <openssl/rand.h>
#include <openssl/x509.h>
#include <openssl/x509v3.h>

#include <cstdio>
#include <cstdlib>

namespace ombrik::test {

namespace {

[[noreturn]] void fail(const char* what) {
    std::fprintf(stderr, "test CA: %s\n", what);
    std::abort();
}

EVP_PKEY* newKey() {
    EVP_PKEY* key = EVP_EC_gen("P-256");
    if (!key) fail("key generation failed");
    return key;
}

void setRandomSerial(X509* cert) {
    unsigned char bytes[16];
    if (RAND_bytes(bytes, sizeof bytes) != 1) fail("no random bytes");
    // With the top bit clear the DER integer needs no leading zero byte: a first byte of 0xFF
    // becomes 0x7F, and the serial stays within 16 bytes.
    bytes[0] &= 0x7F;
    BIGNUM* bn = BN_bin2bn(bytes, sizeof bytes, nullptr);
    BN_to_ASN1_INTEGER(bn, X509_get_serialNumber(cert));
    BN_free(bn);
}

// The context names both certificates so that values such as "hash" and "keyid:always" can be
// computed, from the subject's public key and the issuer's key identifier. The public key must
// therefore be set first.
void addExtension(X509* cert, X509* issuer, int nid, const std::string& value) {
    X509V3_CTX ctx;
    X509V3_set_ctx_nodb(&ctx);
    X509V3_set_ctx(&ctx, issuer, cert, nullptr, nullptr, 0);
    X509_EXTENSION* ext = X509V3_EXT_conf_nid(nullptr, &ctx, nid, value.c_str());
    if (!ext) fail("bad extension");
    // X509_add_ext stores a copy (-1 appends it), so the extension is still ours to free.
    X509_add_ext(cert, ext, -1);
    X509_EXTENSION_free(ext);
}

// Returns an unsigned certificate owned by the caller, who still has to set the issuer name.
X509* newCertificate(EVP_PKEY* key, const std::string& commonName) {
    X509* cert = X509_new();
    // Versions count from zero: 2 means X.509 v3, which extensions require.
    X509_set_version(cert, 2);
    setRandomSerial(cert);
    X509_gmtime_adj(X509_getm_notBefore(cert), -24L * 3600);
    X509_gmtime_adj(X509_getm_notAfter(cert), 30L * 24 * 3600);
    X509_set_pubkey(cert, key);
    X509_NAME* name = X509_get_subject_name(cert);
    X509_NAME_add_entry_by_txt(name, "O", MBSTRING_ASC, reinterpret_cast<const unsigned char*>("Ombrik tests"), -1,
                               -1, 0);
    X509_NAME_add_entry_by_txt(name, "CN", MBSTRING_ASC, reinterpret_cast<const unsigned char*>(commonName.c_str()),
                               -1, -1, 0);
    return cert;
}

std::string pemOf(X509* cert) {
    BIO* bio = BIO_new(BIO_s_mem());
    PEM_write_bio_X509(bio, cert);
    char* data = nullptr;
    // The pointer leads into the BIO's own memory, so the text is copied before BIO_free.
    long length = BIO_get_mem_data(bio, &data);
    std::string out(data, static_cast<std::size_t>(length));
    BIO_free(bio);
    return out;
}

std::string pemOf(EVP_PKEY* key) {
    BIO* bio = BIO_new(BIO_s_mem());
    // No cipher is given, so the key is written unencrypted.
    PEM_write_bio_PrivateKey(bio, key, nullptr, nullptr, 0, nullptr, nullptr);
    char* data = nullptr;
    long length = BIO_get_mem_data(bio, &data);
    std::string out(data, static_cast<std::size_t>(length));
    BIO_free(bio);
    return out;
}

}  // namespace

struct TestCertificateAuthority::Keys {
    EVP_PKEY* key = nullptr;
    X509* cert = nullptr;
    ~Keys() {
        X509_free(cert);
        EVP_PKEY_free(key);
    }
};

TestCertificateAuthority::TestCertificateAuthority(const std::string& commonName) : keys_(std::make_unique<Keys>()) {
    keys_->key = newKey();
    keys_->cert = newCertificate(keys_->key, commonName);
    X509_set_issuer_name(keys_->cert, X509_get_subject_name(keys_->cert));
    addExtension(keys_->cert, keys_->cert, NID_basic_constraints, "critical,CA:TRUE");
    addExtension(keys_->cert, keys_->cert, NID_key_usage, "critical,keyCertSign,cRLSign");
    // issue() depends on this identifier: "keyid:always" copies it into the certificates signed
    // here.
    addExtension(keys_->cert, keys_->cert, NID_subject_key_identifier, "hash");
    if (X509_sign(keys_->cert, keys_->key, EVP_sha256()) == 0) fail("signing the CA failed");
    certificatePem_ = pemOf(keys_->cert);
}

// Defined here, where Keys is complete, as unique_ptr needs for deletion.
TestCertificateAuthority::~TestCertificateAuthority() = default;

TestCertificateAuthority::Issued TestCertificateAuthority::issue(const std::vector<std::string>& dnsNames,
                                                                 const std::vector<std::string>& ipAddresses) const {
    EVP_PKEY* key = newKey();
    std::string commonName = dnsNames.empty() ? (ipAddresses.empty() ? "localhost" : ipAddresses.front())
                                              : dnsNames.front();
    X509* cert = newCertificate(key, commonName);
    X509_set_issuer_name(cert, X509_get_subject_name(keys_->cert));
    addExtension(cert, keys_->cert, NID_basic_constraints, "critical,CA:FALSE");
    addExtension(cert, keys_->cert, NID_key_usage, "critical,digitalSignature,keyEncipherment");
    addExtension(cert, keys_->cert, NID_ext_key_usage, "serverAuth");
    addExtension(cert, keys_->cert, NID_subject_key_identifier, "hash");
    addExtension(cert, keys_->cert, NID_authority_key_identifier, "keyid:always");
    std::string san;
    for (const auto& name : dnsNames) san += (san.empty() ? "" : ",") + std::string("DNS:") + name;
    for (const auto& ip : ipAddresses) san += (san.empty() ? "" : ",") + std::string("IP:") + ip;
    if (!san.empty()) addExtension(cert, keys_->cert, NID_subject_alt_name, san);
    if (X509_sign(cert, keys_->key, EVP_sha256()) == 0) fail("signing a certificate failed");
    Issued issued{pemOf(cert), pemOf(key)};
    X509_free(cert);
    EVP_PKEY_free(key);
    return issued;
}

}  // namespace ombrik::test
