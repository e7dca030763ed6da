/*
 * Loads certificates and RSA keys through OpenSSL, extracts the parts of a certificate that the
 * client needs, lists what is wrong with a peer's certificate, and creates a self-signed pair. A
 * certificate read from PEM is turned into DER and goes through Certificate::FromDer, so the
 * fields are filled in one place. GenerateSelfSigned builds and signs everything in memory before
 * it touches the disk, so a failure up to then leaves existing files as they were. OpenSSL objects
 * are mostly held by unique_ptr, which covers the many early returns.
 */
#include "ua/pki.h"

#include <cstdlib>

#include <openssl/bn.h>
#include <openssl/err.h>
#include <openssl/evp.h>
#include <openssl/pem.h>
#include <openssl/rsa.h>
#include <openssl/x509.h>
#include <openssl/x509v3.h>

#include <algorithm>
#include <cctype>
#include <cerrno>
#include <cstring>
#include <memory>

#include "common/sys/files.h"

namespace varnu::ua {
namespace {

// One deleter with an overload per OpenSSL type, so that unique_ptr<T, Free> picks the matching
// free function at compile time.
struct Free {
  void operator()(X509* p) const { X509_free(p); }
  void operator()(BIO* p) const { BIO_free(p); }
  void operator()(BIGNUM* p) const { BN_free(p); }
  void operator()(GENERAL_NAMES* p) const { GENERAL_NAMES_free(p); }
  void operator()(ASN1_INTEGER* p) const { ASN1_INTEGER_free(p); }
  void operator()(EVP_PKEY* p) const { EVP_PKEY_free(p); }
};

// A null or unreadable time becomes the epoch, which as `not_after` makes CertificateProblems
// report the certificate as expired. timegm is used because the fields are in UTC; mktime would
// apply the local time zone.
std::chrono::system_clock::time_point ToTimePoint(const ASN1_TIME* t) {
  struct tm tm {};
  if (t == nullptr || ASN1_TIME_to_tm(t, &tm) != 1) return {};
  return std::chrono::system_clock::from_time_t(timegm(&tm));
}

Result<std::string> ReadFile(const std::string& path) {
  std::unique_ptr<BIO, Free> bio(BIO_new_file(path.c_str(), "rb"));
  if (!bio) return Status::Error("cannot open " + path + ": " + std::strerror(errno));
  std::string out;
  char buf[4096];
  int n;
  while ((n = BIO_read(bio.get(), buf, sizeof buf)) > 0) {
    out.append(buf, static_cast<size_t>(n));
    if (out.size() > (1u << 20)) return Status::Error(path + " is larger than 1 MiB");
  }
  return out;
}

// The error of the seam's write ("open PATH.tmp: why", "write PATH.tmp: why", ...) in the
// words the generation reports.
Status WriteError(const std::string& path, const Status& st) {
  // "open k.pem.tmp: Permission denied" for path k.pem becomes "failed to open k.pem for writing:
  // Permission denied": the temporary name is dropped and the text after the first ": " kept. A
  // message without that separator is kept whole.
  const std::string& m = st.message();
  const size_t colon = m.find(": ");
  const std::string why = colon == std::string::npos ? m : m.substr(colon + 2);
  if (m.rfind("open ", 0) == 0) return Status::Error("failed to open " + path + " for writing: " + why);
  return Status::Error("failed to write data to " + path + ": " + why);
}

std::string BioText(BIO* bio) {
  char* data = nullptr;
  const long n = BIO_get_mem_data(bio, &data);
  return std::string(data, n > 0 ? static_cast<size_t>(n) : 0);
}

// RFC 3986: a scheme (a letter, then letters, digits, "+", "-", ".") and a colon.
bool IsUri(std::string_view s) {
  // "urn:plc:app" passes; "plc1" has no colon, and "urn:" has nothing after it. The casts to
  // unsigned char are needed because the <cctype> functions are undefined for negative values.
  const size_t colon = s.find(':');
  if (colon == std::string_view::npos || colon == 0 || !std::isalpha(static_cast<unsigned char>(s[0]))) return false;
  for (size_t i = 1; i < colon; ++i) {
    const char c = s[i];
    if (!std::isalnum(static_cast<unsigned char>(c)) && c != '+' && c != '-' && c != '.') return false;
  }
  return colon + 1 < s.size();
}

// `value` is text for each type; for GEN_IPADD it is converted to the address bytes. The set0 call
// gives the string to `name`, and a successful push gives `name` to the list, so neither is freed
// here.
bool AddName(GENERAL_NAMES* names, int type, std::string_view value) {
  GENERAL_NAME* name = nullptr;
  if (type == GEN_IPADD) {
    ASN1_OCTET_STRING* ip = a2i_IPADDRESS(std::string(value).c_str());
    if (ip == nullptr) return false;
    name = GENERAL_NAME_new();
    GENERAL_NAME_set0_value(name, GEN_IPADD, ip);
  } else {
    ASN1_IA5STRING* text = ASN1_IA5STRING_new();
    ASN1_STRING_set(text, value.data(), static_cast<int>(value.size()));
    name = GENERAL_NAME_new();
    GENERAL_NAME_set0_value(name, type, text);
  }
  return sk_GENERAL_NAME_push(names, name) > 0;
}

// The certificate is passed as both issuer and subject because it signs itself. The "hash" value
// for the subject key identifier is computed from the subject's public key, so that key must be
// set before this is called for it. X509_add_ext stores a copy, hence the free afterwards.
bool AddExtension(X509* cert, int nid, const char* value) {
  X509V3_CTX ctx;
  X509V3_set_ctx_nodb(&ctx);
  X509V3_set_ctx(&ctx, cert, cert, nullptr, nullptr, 0);
  X509_EXTENSION* ext = X509V3_EXT_conf_nid(nullptr, &ctx, nid, value);
  if (ext == nullptr) return false;
  const bool ok = X509_add_ext(cert, ext, -1) == 1;
  X509_EXTENSION_free(ext);
  return ok;
}

}  // namespace

Result<Certificate> Certificate::FromDer(std::string der) {
  const unsigned char* p = reinterpret_cast<const unsigned char*>(der.data());
  // d2i_X509 moves `p` past the bytes it consumed, which later tells where the first certificate
  // ends.
  std::unique_ptr<X509, Free> x(d2i_X509(nullptr, &p, static_cast<long>(der.size())));
  if (!x) {
    ERR_clear_error();
    return Status::Error("BadCertificateInvalid: not a DER certificate");
  }
  Certificate c;
  c.public_key = RsaKey(X509_get_pubkey(x.get()));
  c.not_before = ToTimePoint(X509_get0_notBefore(x.get()));
  c.not_after = ToTimePoint(X509_get0_notAfter(x.get()));
  // Without the extension this is null and `uris` stays empty, which is no error here;
  // CertificateProblems then reports any application URI it is asked to check.
  if (auto* names = static_cast<GENERAL_NAMES*>(X509_get_ext_d2i(x.get(), NID_subject_alt_name, nullptr, nullptr))) {
    for (int i = 0; i < sk_GENERAL_NAME_num(names); ++i) {
      const GENERAL_NAME* n = sk_GENERAL_NAME_value(names, i);
      if (n->type != GEN_URI) continue;
      const ASN1_IA5STRING* uri = n->d.uniformResourceIdentifier;
      c.uris.emplace_back(reinterpret_cast<const char*>(ASN1_STRING_get0_data(uri)), ASN1_STRING_length(uri));
    }
    GENERAL_NAMES_free(names);
  }
  // A certificate may come with its issuers behind it: only the first one is ours.
  der.resize(static_cast<size_t>(p - reinterpret_cast<const unsigned char*>(der.data())));
  // Hashed after the trim, or issuers behind the certificate would change the thumbprint: with
  // 1000 bytes of certificate and 800 of issuer, only the first 1000 count. It must also come
  // before the move, which gives the bytes away.
  c.thumbprint = Sha1(der);
  c.der = std::move(der);
  return c;
}

Result<Certificate> LoadCertificatePem(const std::string& path) {
  auto text = ReadFile(path);
  if (!text.ok()) return text.status();
  // The BIO reads the buffer in place, so `text` has to outlive it. ReadFile's 1 MiB cap keeps the
  // size within int.
  std::unique_ptr<BIO, Free> bio(BIO_new_mem_buf(text->data(), static_cast<int>(text->size())));
  std::unique_ptr<X509, Free> x(PEM_read_bio_X509(bio.get(), nullptr, nullptr, nullptr));
  if (!x) {
    ERR_clear_error();
    return Status::Error(path + ": no PEM certificate");
  }
  unsigned char* der = nullptr;
  // Given a null pointer, i2d_X509 allocates the buffer itself, and it must be released with
  // OPENSSL_free.
  const int n = i2d_X509(x.get(), &der);
  if (n <= 0) return Status::Error(path + ": " + OpenSslError());
  std::string bytes(reinterpret_cast<char*>(der), static_cast<size_t>(n));
  OPENSSL_free(der);
  return Certificate::FromDer(std::move(bytes));
}

Result<RsaKey> LoadPrivateKeyPem(const std::string& path) {
  auto text = ReadFile(path);
  if (!text.ok()) return text.status();
  SecretBytes secret(std::move(text).value());
  std::unique_ptr<BIO, Free> bio(BIO_new_mem_buf(secret.bytes().data(), static_cast<int>(secret.size())));
  EVP_PKEY* key = PEM_read_bio_PrivateKey(bio.get(), nullptr, nullptr, nullptr);
  if (key == nullptr) {
    ERR_clear_error();
    return Status::Error(path + ": no PEM private key");
  }
  return RsaKey(key);
}

Result<CertificateAndKey> LoadCertificateAndKey(const std::string& certificate_path, const std::string& key_path) {
  auto cert = LoadCertificatePem(certificate_path);
  if (!cert.ok()) return cert.status();
  auto key = LoadPrivateKeyPem(key_path);
  if (!key.ok()) return key.status();
  // Compares the public halves. Only 1 means equal; 0 and the negative results (different key
  // types, unsupported) are all refused.
  if (EVP_PKEY_eq(cert->public_key.get(), key->get()) != 1) {
    ERR_clear_error();
    return Status::Error("the private key in " + key_path + " does not belong to the certificate in " + certificate_path);
  }
  return CertificateAndKey{std::move(cert).value(), std::move(key).value()};
}

std::vector<std::string> CertificateProblems(const Certificate& certificate, std::string_view application_uri,
                                             std::chrono::system_clock::time_point now) {
  // Problems are collected instead of stopping at the first, so an expired certificate with the
  // wrong URI gives two texts. Both ends of the validity period count as valid.
  std::vector<std::string> problems;
  if (now < certificate.not_before) problems.push_back("BadCertificateTimeInvalid: the certificate is not valid yet");
  if (now > certificate.not_after) problems.push_back("BadCertificateTimeInvalid: the certificate has expired");
  if (!application_uri.empty() &&
      std::find(certificate.uris.begin(), certificate.uris.end(), application_uri) == certificate.uris.end())
    problems.push_back("BadCertificateUriInvalid: the certificate does not name the application URI " +
                       std::string(application_uri));
  if (!certificate.public_key.IsRsa()) problems.push_back("BadCertificateInvalid: the certificate has no RSA key");
  return problems;
}

Status GenerateSelfSigned(const SelfSignedOptions& options, const std::string& certificate_path,
                          const std::string& key_path, std::string* key_not_opened) {
  if (options.host.empty()) return Status::Error("Missing required host parameter");
  std::unique_ptr<EVP_PKEY, Free> key(EVP_RSA_gen(static_cast<unsigned>(options.rsa_bits)));
  if (!key) return Status::Error("failed to generate private key: " + OpenSslError());

  const std::string serial_bytes = RandomBytes(16);  // uniformly 0 .. 2^128 - 1
  std::unique_ptr<BIGNUM, Free> serial(
      BN_bin2bn(reinterpret_cast<const unsigned char*>(serial_bytes.data()), 16, nullptr));
  // A failed BN_bin2bn is passed on as null, so the one check below covers both conversions.
  std::unique_ptr<ASN1_INTEGER, Free> serial_asn1(serial ? BN_to_ASN1_INTEGER(serial.get(), nullptr) : nullptr);
  if (!serial_asn1) return Status::Error("failed to generate serial number: " + OpenSslError());

  std::unique_ptr<X509, Free> cert(X509_new());
  const auto fail = [] { return Status::Error("Failed to create certificate: " + OpenSslError()); };
  // Version numbers are zero-based: 2 means X.509 v3, which the extensions below require.
  if (!cert || X509_set_version(cert.get(), 2) != 1 || X509_set_serialNumber(cert.get(), serial_asn1.get()) != 1)
    return fail();
  // The subject name belongs to `cert`, so the entry is added in place; copying it as the issuer
  // has to wait until the entry is there.
  X509_NAME* subject = X509_get_subject_name(cert.get());
  if (X509_NAME_add_entry_by_txt(subject, "O", MBSTRING_UTF8,
                                 reinterpret_cast<const unsigned char*>(options.organization.c_str()), -1, -1, 0) != 1 ||
      X509_set_issuer_name(cert.get(), subject) != 1)
    return fail();
  const long validity = static_cast<long>(std::chrono::duration_cast<std::chrono::seconds>(options.validity).count());
  if (!X509_gmtime_adj(X509_getm_notBefore(cert.get()), 0) || !X509_gmtime_adj(X509_getm_notAfter(cert.get()), validity) ||
      X509_set_pubkey(cert.get(), key.get()) != 1)
    return fail();

  std::unique_ptr<GENERAL_NAMES, Free> names(sk_GENERAL_NAME_new_null());
  std::string_view rest = options.host;
  while (true) {
    const size_t comma = rest.find(',');
    const std::string_view part = rest.substr(0, comma);
    if (!part.empty()) {
      std::unique_ptr<ASN1_OCTET_STRING, void (*)(ASN1_OCTET_STRING*)> ip(a2i_IPADDRESS(std::string(part).c_str()),
                                                                          ASN1_OCTET_STRING_free);
      // Trying a DNS name as an IP address leaves an error in OpenSSL's queue, which a later
      // fail() could otherwise report as the cause.
      ERR_clear_error();
      if (!AddName(names.get(), ip ? GEN_IPADD : GEN_DNS, part)) return fail();
      if (IsUri(part) && !AddName(names.get(), GEN_URI, part)) return fail();
    }
    if (comma == std::string_view::npos) break;
    rest.remove_prefix(comma + 1);
  }
  // Signing comes last because the signature covers the key, names and extensions set before it.
  // X509_sign returns the signature's size, so success is any positive value and not just 1.
  if (X509_add1_ext_i2d(cert.get(), NID_subject_alt_name, names.get(), 0, X509V3_ADD_DEFAULT) != 1 ||
      !AddExtension(cert.get(), NID_key_usage,
                    "critical,digitalSignature,nonRepudiation,keyEncipherment,dataEncipherment,keyCertSign") ||
      !AddExtension(cert.get(), NID_ext_key_usage, "serverAuth,clientAuth") ||
      !AddExtension(cert.get(), NID_basic_constraints, "critical,CA:FALSE") ||
      !AddExtension(cert.get(), NID_subject_key_identifier, "hash") ||
      X509_sign(cert.get(), key.get(), EVP_sha256()) <= 0)
    return fail();

  std::unique_ptr<BIO, Free> cert_pem(BIO_new(BIO_s_mem()));
  std::unique_ptr<BIO, Free> key_pem(BIO_new(BIO_s_secmem()));  // cleared when freed
  if (PEM_write_bio_X509(cert_pem.get(), cert.get()) != 1 ||
      PEM_write_bio_PrivateKey_traditional(key_pem.get(), key.get(), nullptr, nullptr, 0, nullptr, nullptr) != 1)
    return fail();

  // One pair: both are written and synced before either replaces what is there, so a cut
  // leaves the old pair, the new pair, or files that do not belong together, which the
  // loader refuses (and the connector then makes anew).
  const std::string certificate = BioText(cert_pem.get());
  SecretBytes key_text(BioText(key_pem.get()));
  // The key entry holds a view, so `key_text` must live until the writes are done. The order
  // matters too: the fallback below takes pair[1] as the certificate.
  const sys::FileToWrite pair[] = {{key_path, key_text.view(), 0600, true}, {certificate_path, certificate, 0666, false}};
  Status written = sys::WriteFilesAtomically(pair);
  if (written.ok()) return written;
  if (written.message().rfind("open " + key_path, 0) == 0 && key_not_opened != nullptr) {
    // No key can be written there: the certificate alone, and the caller says why.
    *key_not_opened = WriteError(key_path, written).message();
    // This path can return Ok with no new key on disk, so a caller that passes `key_not_opened`
    // has to look at it as well as at the Status. With a null pointer the failure is returned as
    // an error instead.
    const sys::FileToWrite alone[] = {pair[1]};
    Status cert_only = sys::WriteFilesAtomically(alone);
    return cert_only.ok() ? cert_only : WriteError(certificate_path, cert_only);
  }
  return WriteError(written.message().find(key_path) != std::string::npos ? key_path : certificate_path, written);
}

}  // namespace varnu::ua
