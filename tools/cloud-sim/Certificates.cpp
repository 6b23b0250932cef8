/*
 * Makes, loads and stores a test certificate authority and signs server certificates with it,
 * using OpenSSL. An authority is held only as PEM text: create builds a new one, while fromFiles
 * reads two files and hands them to fromPem, which checks that they belong together.
 * loadOrCreateIn picks between these two routes by what the folder holds. issueServer parses the
 * PEM text again on each call and leaves the authority unchanged. Failures come back as an empty
 * optional, with the reason in the caller's error string if one was given.
 */
#include "cloud-sim/Certificates.h"

#include <openssl/bio.h>
#include <openssl/bn.h>
#include <openssl/err.h>
#include <openssl/evp.h>
#include <openssl/pem.h>
#include <openssl/rand.h>
#include <openssl/x509.h>
#include <openssl/x509v3.h>

#include <sys/stat.h>

#include <fstream>
#include <sstream>

namespace cloudsim {

// The deleters are defined here, where the OpenSSL headers are included, so that the header can do
// with forward declarations of the two structs.
void X509Deleter::operator()(X509* cert) const { X509_free(cert); }
void KeyDeleter::operator()(EVP_PKEY* key) const { EVP_PKEY_free(key); }

namespace {

void fail(std::string* error, const std::string& what) {
    if (!error) return;
    *error = what;
    // ERR_get_error takes the oldest queued error, usually the root cause. The rest of the queue
    // is cleared below so that a later failure does not report leftovers from this one.
    unsigned long code = ERR_get_error();
    if (code != 0) {
        char buffer[256];
        ERR_error_string_n(code, buffer, sizeof buffer);
        *error += ": ";
        *error += buffer;
    }
    ERR_clear_error();
}

// A failed key generation gives an empty KeyPtr, which both callers test before use.
KeyPtr makeKey() { return KeyPtr(EVP_PKEY_Q_keygen(nullptr, nullptr, "EC", "P-256")); }

std::string certToPem(X509* cert) {
    BIO* bio = BIO_new(BIO_s_mem());
    PEM_write_bio_X509(bio, cert);
    char* data = nullptr;
    long length = BIO_get_mem_data(bio, &data);
    // BIO_get_mem_data only points into the BIO's own buffer, so the text must be copied before
    // BIO_free.
    std::string out(data, static_cast<std::size_t>(length));
    BIO_free(bio);
    return out;
}

std::string keyToPem(EVP_PKEY* key) {
    BIO* bio = BIO_new(BIO_s_mem());
    // With no cipher and no passphrase the key is written as unencrypted PEM, which is why
    // loadOrCreateIn restricts the folder and the key file.
    PEM_write_bio_PrivateKey(bio, key, nullptr, nullptr, 0, nullptr, nullptr);
    char* data = nullptr;
    long length = BIO_get_mem_data(bio, &data);
    std::string out(data, static_cast<std::size_t>(length));
    BIO_free(bio);
    return out;
}

bool addExtension(X509* cert, X509* issuer, int nid, const std::string& value) {
    X509V3_CTX ctx;
    X509V3_set_ctx_nodb(&ctx);
    // The context tells OpenSSL where values such as "hash" and "keyid:always" take their keys
    // from: the subject key identifier from cert, the authority key identifier from issuer. The
    // public key of cert must therefore be set before those extensions are added.
    X509V3_set_ctx(&ctx, issuer, cert, nullptr, nullptr, 0);
    X509_EXTENSION* ext = X509V3_EXT_conf_nid(nullptr, &ctx, nid, value.c_str());
    if (!ext) return false;
    // X509_add_ext stores a copy, so the extension is freed here whether or not the call worked.
    // The -1 appends it after the existing ones.
    bool ok = X509_add_ext(cert, ext, -1) == 1;
    X509_EXTENSION_free(ext);
    return ok;
}

bool setRandomSerial(X509* cert) {
    unsigned char bytes[16];
    if (RAND_bytes(bytes, sizeof bytes) != 1) return false;
    // Clearing the top bit keeps the serial within 16 bytes when encoded as a positive integer: a
    // first byte of 0xff becomes 0x7f, and no leading zero byte is needed.
    bytes[0] &= 0x7f;
    BIGNUM* bn = BN_bin2bn(bytes, sizeof bytes, nullptr);
    if (!bn) return false;
    bool ok = BN_to_ASN1_INTEGER(bn, X509_get_serialNumber(cert)) != nullptr;
    BN_free(bn);
    return ok;
}

bool setName(X509_NAME* name, const std::string& commonName) {
    return X509_NAME_add_entry_by_txt(name, "O", MBSTRING_UTF8,
                                      reinterpret_cast<const unsigned char*>("Ombrik cloud-sim"),
                                      -1, -1, 0) == 1 &&
           X509_NAME_add_entry_by_txt(name, "CN", MBSTRING_UTF8,
                                      reinterpret_cast<const unsigned char*>(commonName.c_str()),
                                      -1, -1, 0) == 1;
}

// Gives nullopt only when the file cannot be opened. An empty file gives an empty string, which
// fromPem then rejects.
std::optional<std::string> readFile(const std::filesystem::path& path) {
    std::ifstream in(path, std::ios::binary);
    if (!in) return std::nullopt;
    std::ostringstream text;
    text << in.rdbuf();
    return text.str();
}

bool writePrivateFile(const std::filesystem::path& path, const std::string& text) {
    // The text goes to a neighbouring ".tmp" file first, so a reader of the final path finds the
    // old file or the new one, not a half-written one.
    std::filesystem::path temp = path;
    temp += ".tmp";
    {
        std::ofstream out(temp, std::ios::binary | std::ios::trunc);
        if (!out) return false;
        ::chmod(temp.c_str(), 0600);
        // The mode is narrowed before this write, so that the key text is not put into a file
        // still open to other users.
        out << text;
        if (!out) return false;
    }
    std::error_code ec;
    // The stream was closed at the end of the block above, so its buffer is flushed before the
    // file takes its final name.
    std::filesystem::rename(temp, path, ec);
    return !ec;
}

}  // namespace

// The BIO reads straight from the string without copying it, so pem must stay alive until
// BIO_free. Text with no certificate in it gives an empty pointer.
X509Ptr parseCertificate(const std::string& pem) {
    BIO* bio = BIO_new_mem_buf(pem.data(), static_cast<int>(pem.size()));
    X509* cert = PEM_read_bio_X509(bio, nullptr, nullptr, nullptr);
    BIO_free(bio);
    return X509Ptr(cert);
}

KeyPtr parsePrivateKey(const std::string& pem) {
    BIO* bio = BIO_new_mem_buf(pem.data(), static_cast<int>(pem.size()));
    EVP_PKEY* key = PEM_read_bio_PrivateKey(bio, nullptr, nullptr, nullptr);
    BIO_free(bio);
    return KeyPtr(key);
}

std::optional<CertificateAuthority> CertificateAuthority::create(const std::string& commonName,
                                                                 std::string* error) {
    KeyPtr key = makeKey();
    X509Ptr cert(X509_new());
    if (!key || !cert) {
        fail(error, "cannot make the authority's key");
        return std::nullopt;
    }
    // The field counts from zero, so 2 means X.509 version 3, the version that allows extensions.
    X509_set_version(cert.get(), 2);
    // The chain stops at the first failure and its order matters: the subject name is set before
    // it is copied as issuer, the public key before its hash is taken, and the signature comes
    // last because it covers all the rest. Validity starts 86400 seconds back, so a client whose
    // clock is up to a day slow still accepts the certificate, and it ends after 3650 days.
    bool ok = setRandomSerial(cert.get()) &&
              X509_gmtime_adj(X509_getm_notBefore(cert.get()), -86400) != nullptr &&
              X509_gmtime_adj(X509_getm_notAfter(cert.get()), 10L * 365 * 86400) != nullptr &&
              X509_set_pubkey(cert.get(), key.get()) == 1 &&
              setName(X509_get_subject_name(cert.get()), commonName) &&
              X509_set_issuer_name(cert.get(), X509_get_subject_name(cert.get())) == 1 &&
              addExtension(cert.get(), cert.get(), NID_basic_constraints, "critical,CA:TRUE") &&
              addExtension(cert.get(), cert.get(), NID_key_usage,
                           "critical,keyCertSign,cRLSign,digitalSignature") &&
              addExtension(cert.get(), cert.get(), NID_subject_key_identifier, "hash") &&
              X509_sign(cert.get(), key.get(), EVP_sha256()) > 0;
    if (!ok) {
        fail(error, "cannot make the authority's certificate");
        return std::nullopt;
    }
    CertificateAuthority ca;
    ca.pem_ = {certToPem(cert.get()), keyToPem(key.get())};
    return ca;
}

std::optional<CertificateAuthority> CertificateAuthority::fromPem(const PemPair& pem,
                                                                  std::string* error) {
    X509Ptr cert = parseCertificate(pem.certPem);
    KeyPtr key = parsePrivateKey(pem.keyPem);
    if (!cert || !key) {
        fail(error, "the authority's certificate or key cannot be read");
        return std::nullopt;
    }
    // Both parts can parse and still belong to different pairs. Without this test the mistake
    // would only show once clients rejected the issued certificates.
    if (X509_check_private_key(cert.get(), key.get()) != 1) {
        fail(error, "the authority's key does not match its certificate");
        return std::nullopt;
    }
    CertificateAuthority ca;
    ca.pem_ = pem;
    return ca;
}

std::optional<CertificateAuthority> CertificateAuthority::fromFiles(
    const std::filesystem::path& certFile, const std::filesystem::path& keyFile,
    std::string* error) {
    auto cert = readFile(certFile);
    auto key = readFile(keyFile);
    if (!cert || !key) {
        // When both files are unreadable, the message names the certificate file.
        if (error) *error = "cannot read " + (!cert ? certFile : keyFile).string();
        return std::nullopt;
    }
    return fromPem({*cert, *key}, error);
}

std::optional<CertificateAuthority> CertificateAuthority::loadOrCreateIn(
    const std::filesystem::path& dir, std::string* error) {
    const auto certFile = dir / "ca.pem";
    const auto keyFile = dir / "ca.key";
    std::error_code ec;
    // Both files must exist for the stored authority to be used. If one is missing, a new pair is
    // made and replaces the one that is left; if both exist but cannot be parsed, the call fails
    // and leaves them as they are.
    if (std::filesystem::exists(certFile, ec) && std::filesystem::exists(keyFile, ec)) {
        return fromFiles(certFile, keyFile, error);
    }
    std::filesystem::create_directories(dir, ec);
    if (ec) {
        if (error) *error = "cannot make " + dir.string() + ": " + ec.message();
        return std::nullopt;
    }
    ::chmod(dir.c_str(), 0700);
    auto ca = create("Ombrik cloud-sim test authority", error);
    if (!ca) return std::nullopt;
    // The key goes first: in a new folder, a failure on the certificate leaves no "ca.pem", so the
    // next call makes a fresh pair. Both files are written with mode 0600, and the certificate is
    // then opened to other readers.
    if (!writePrivateFile(keyFile, ca->pem().keyPem) ||
        !writePrivateFile(certFile, ca->pem().certPem)) {
        if (error) *error = "cannot write the authority into " + dir.string();
        return std::nullopt;
    }
    ::chmod(certFile.c_str(), 0644);
    return ca;
}

// Each call makes a new key and serial, so two calls with the same names give different
// certificates.
std::optional<PemPair> CertificateAuthority::issueServer(
    const std::vector<std::string>& dnsNames, const std::vector<std::string>& ipAddresses,
    std::string* error) const {
    X509Ptr caCert = parseCertificate(pem_.certPem);
    KeyPtr caKey = parsePrivateKey(pem_.keyPem);
    KeyPtr key = makeKey();
    X509Ptr cert(X509_new());
    if (!caCert || !caKey || !key || !cert) {
        fail(error, "cannot make the server key");
        return std::nullopt;
    }
    std::string altNames;
    for (const auto& name : dnsNames) altNames += (altNames.empty() ? "" : ",") + ("DNS:" + name);
    for (const auto& ip : ipAddresses) altNames += (altNames.empty() ? "" : ",") + ("IP:" + ip);
    X509_set_version(cert.get(), 2);
    // The same order rules hold as in create, but the issuer name, the authority key identifier
    // and the signing key come from the authority, which is what links the two certificates. The
    // common name is the first DNS name, or "cloud-sim" when there is none, and the alternative
    // names are left out when both lists are empty.
    bool ok = setRandomSerial(cert.get()) &&
              X509_gmtime_adj(X509_getm_notBefore(cert.get()), -86400) != nullptr &&
              X509_gmtime_adj(X509_getm_notAfter(cert.get()), 365L * 86400) != nullptr &&
              X509_set_pubkey(cert.get(), key.get()) == 1 &&
              setName(X509_get_subject_name(cert.get()),
                      dnsNames.empty() ? std::string("cloud-sim") : dnsNames.front()) &&
              X509_set_issuer_name(cert.get(), X509_get_subject_name(caCert.get())) == 1 &&
              addExtension(cert.get(), caCert.get(), NID_basic_constraints, "critical,CA:FALSE") &&
              addExtension(cert.get(), caCert.get(), NID_key_usage,
                           "critical,digitalSignature,keyEncipherment") &&
              addExtension(cert.get(), caCert.get(), NID_ext_key_usage, "serverAuth") &&
              addExtension(cert.get(), caCert.get(), NID_subject_key_identifier, "hash") &&
              addExtension(cert.get(), caCert.get(), NID_authority_key_identifier,
                           "keyid:always") &&
              (altNames.empty() ||
               addExtension(cert.get(), caCert.get(), NID_subject_alt_name, altNames)) &&
              X509_sign(cert.get(), caKey.get(), EVP_sha256()) > 0;
    if (!ok) {
        fail(error, "cannot issue the server certificate");
        return std::nullopt;
    }
    return PemPair{certToPem(cert.get()), keyToPem(key.get())};
}

}  // namespace cloudsim
