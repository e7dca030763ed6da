// Certificates for tests of mutual TLS: a CA of the test's own and the certificates it
// issues (P-256 keys, names localhost and 127.0.0.1), valid when the test says, written as
// PEM files (keys 0600).
#pragma once

#include <openssl/evp.h>
#include <openssl/pem.h>
#include <openssl/x509.h>
#include <openssl/x509v3.h>

#include <filesystem>
#include <fstream>
#include <memory>
#include <string>

namespace varnu::testing {

// Where Issue() put the PEM files, not their contents.
struct TlsPaths {
  std::string ca, cert, key;
};

// The CA's own key and certificate stay in memory; Issue() signs with them. Each object makes a
// fresh key, so a certificate issued by one TestCa does not verify against another, even one of
// the same name.
class TestCa {
 public:
  explicit TestCa(const std::string& name) : key_(NewKey(), EVP_PKEY_free), cert_(X509_new(), X509_free) {
    Fill(cert_.get(), name, -3600, 10 * 365 * 86400L, key_.get());
    // Self-signed: the issuer is its own subject, which Fill() must have set before this.
    X509_set_issuer_name(cert_.get(), X509_get_subject_name(cert_.get()));
    Extend(cert_.get(), cert_.get(), NID_basic_constraints, "critical,CA:TRUE");
    Extend(cert_.get(), cert_.get(), NID_key_usage, "critical,keyCertSign,cRLSign");
    Extend(cert_.get(), cert_.get(), NID_subject_key_identifier, "hash");
    // Signing comes last because the signature covers the names, dates, key and extensions set
    // above.
    X509_sign(cert_.get(), key_.get(), EVP_sha256());
  }

  std::string pem() const { return CertPem(cert_.get()); }

  // Writes <dir>/<name>.crt and .key for `name`, valid from now + `from_s` to now + `to_s`
  // (seconds), and <dir>/<name>-ca.pem (this CA); the three paths.
  TlsPaths Issue(const std::string& dir, const std::string& name, long from_s = -3600, long to_s = 86400) const {
    std::unique_ptr<EVP_PKEY, decltype(&EVP_PKEY_free)> key(NewKey(), EVP_PKEY_free);
    std::unique_ptr<X509, decltype(&X509_free)> cert(X509_new(), X509_free);
    Fill(cert.get(), name, from_s, to_s, key.get());
    X509_set_issuer_name(cert.get(), X509_get_subject_name(cert_.get()));
    Extend(cert_.get(), cert.get(), NID_basic_constraints, "critical,CA:FALSE");
    Extend(cert_.get(), cert.get(), NID_key_usage, "critical,digitalSignature,keyEncipherment");
    Extend(cert_.get(), cert.get(), NID_ext_key_usage, "serverAuth,clientAuth");
    // TLS clients match the host they connect to against these names, so `name` need not be a host
    // name; it only becomes the CN and the file names.
    Extend(cert_.get(), cert.get(), NID_subject_alt_name, "DNS:localhost,IP:127.0.0.1");
    X509_sign(cert.get(), key_.get(), EVP_sha256());

    std::filesystem::create_directories(dir);
    TlsPaths paths{dir + "/" + name + "-ca.pem", dir + "/" + name + ".crt", dir + "/" + name + ".key"};
    std::ofstream(paths.ca) << pem();
    std::ofstream(paths.cert) << CertPem(cert.get());
    std::ofstream(paths.key) << KeyPem(key.get());
    // Each stream above is a temporary that closes at the end of its statement, so the key is
    // fully written before its mode is set.
    std::filesystem::permissions(paths.key, std::filesystem::perms::owner_read | std::filesystem::perms::owner_write);
    return paths;
  }

 private:
  static EVP_PKEY* NewKey() { return EVP_PKEY_Q_keygen(nullptr, nullptr, "EC", "P-256"); }
  static void Fill(X509* cert, const std::string& name, long from_s, long to_s, EVP_PKEY* key) {
    // Shared by all CAs in the process, so each certificate gets a serial number of its own.
    static long serial = 1;
    // The field counts from zero: 2 means X.509 v3, the version that allows extensions.
    X509_set_version(cert, 2);
    ASN1_INTEGER_set(X509_get_serialNumber(cert), serial++);
    // Both times are offsets from now and may be negative: from_s = -7200 with to_s = -3600 gives
    // a certificate that expired an hour ago.
    X509_gmtime_adj(X509_getm_notBefore(cert), from_s);
    X509_gmtime_adj(X509_getm_notAfter(cert), to_s);
    X509_set_pubkey(cert, key);
    X509_NAME_add_entry_by_txt(X509_get_subject_name(cert), "CN", MBSTRING_ASC,
                               reinterpret_cast<const unsigned char*>(name.c_str()), -1, -1, 0);
  }
  // Builds an extension from OpenSSL's config-file syntax. "hash" is computed from the subject's
  // public key, so Fill() has to run first. X509_add_ext stores a copy, hence the free here.
  static void Extend(X509* issuer, X509* cert, int nid, const char* value) {
    X509V3_CTX ctx;
    X509V3_set_ctx(&ctx, issuer, cert, nullptr, nullptr, 0);
    if (X509_EXTENSION* ext = X509V3_EXT_conf_nid(nullptr, &ctx, nid, value)) {
      X509_add_ext(cert, ext, -1);
      X509_EXTENSION_free(ext);
    }
  }
  template <class F>
  static std::string ToPem(F write) {
    BIO* bio = BIO_new(BIO_s_mem());
    write(bio);
    char* data = nullptr;
    // `data` points into the BIO's own buffer, so the text is copied out before BIO_free.
    const long n = BIO_get_mem_data(bio, &data);
    std::string out(data, static_cast<size_t>(n));
    BIO_free(bio);
    return out;
  }
  static std::string CertPem(X509* cert) {
    return ToPem([cert](BIO* b) { PEM_write_bio_X509(b, cert); });
  }
  static std::string KeyPem(EVP_PKEY* key) {
    // No cipher and no passphrase: the key is written unencrypted, so a daemon can load it without
    // a prompt.
    return ToPem([key](BIO* b) { PEM_write_bio_PrivateKey(b, key, nullptr, nullptr, 0, nullptr, nullptr); });
  }

  std::unique_ptr<EVP_PKEY, decltype(&EVP_PKEY_free)> key_;
  std::unique_ptr<X509, decltype(&X509_free)> cert_;
};

}  // namespace varnu::testing
