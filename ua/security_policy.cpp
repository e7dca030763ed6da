/*
 * Holds a fixed table of the security policies and looks entries up by URI. Every lookup hands out
 * a pointer or reference into that constant table, so results stay valid for the whole run and
 * must not be freed.
 */
#include "ua/security_policy.h"

namespace varnu::ua {
namespace {

constexpr SecurityPolicy kPolicies[] = {
    {"http://opcfoundation.org/UA/SecurityPolicy#None", "None", true, RsaSignature::kPkcs1Sha256, "",
     RsaEncryption::kOaepSha1, "", HashKind::kSha256, 0, 0, 0, 0, 0},
    {"http://opcfoundation.org/UA/SecurityPolicy#Basic128Rsa15", "Basic128Rsa15", false, RsaSignature::kPkcs1Sha1,
     "http://www.w3.org/2000/09/xmldsig#rsa-sha1", RsaEncryption::kPkcs1, "http://www.w3.org/2001/04/xmlenc#rsa-1_5",
     HashKind::kSha1, 16, 16, 16, 1024, 2048},
    {"http://opcfoundation.org/UA/SecurityPolicy#Basic256", "Basic256", false, RsaSignature::kPkcs1Sha1,
     "http://www.w3.org/2000/09/xmldsig#rsa-sha1", RsaEncryption::kOaepSha1,
     "http://www.w3.org/2001/04/xmlenc#rsa-oaep", HashKind::kSha1, 24, 32, 32, 1024, 2048},
    {"http://opcfoundation.org/UA/SecurityPolicy#Basic256Sha256", "Basic256Sha256", false, RsaSignature::kPkcs1Sha256,
     "http://www.w3.org/2001/04/xmldsig-more#rsa-sha256", RsaEncryption::kOaepSha1,
     "http://www.w3.org/2001/04/xmlenc#rsa-oaep", HashKind::kSha256, 32, 32, 32, 2048, 4096},
    {"http://opcfoundation.org/UA/SecurityPolicy#Aes128_Sha256_RsaOaep", "Aes128_Sha256_RsaOaep", false,
     RsaSignature::kPkcs1Sha256, "http://www.w3.org/2001/04/xmldsig-more#rsa-sha256", RsaEncryption::kOaepSha1,
     "http://www.w3.org/2001/04/xmlenc#rsa-oaep", HashKind::kSha256, 32, 16, 32, 2048, 4096},
    {"http://opcfoundation.org/UA/SecurityPolicy#Aes256_Sha256_RsaPss", "Aes256_Sha256_RsaPss", false,
     RsaSignature::kPssSha256, "http://opcfoundation.org/UA/security/rsa-pss-sha2-256", RsaEncryption::kOaepSha256,
     "http://opcfoundation.org/UA/security/rsa-oaep-sha2-256", HashKind::kSha256, 32, 32, 32, 2048, 4096},
};

}  // namespace

// Matches the whole URI exactly: one ending in Basic256 does not find Basic256Sha256, and the bare
// name finds nothing.
const SecurityPolicy* FindSecurityPolicy(std::string_view uri) {
  for (const SecurityPolicy& p : kPolicies)
    if (p.uri == uri) return &p;
  return nullptr;
}

const SecurityPolicy& NoSecurity() { return kPolicies[0]; }

}  // namespace varnu::ua
