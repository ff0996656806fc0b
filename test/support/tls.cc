/*
 * Builds key pairs and X.509 certificates in memory with OpenSSL and hands them out as PEM text.
 * The constructor makes a self-signed CA, whose key and certificate stay in Impl; Issue then signs
 * a new leaf with them on each call. Both paths fill in the certificate, add extensions and sign
 * last, because the signature covers everything set before it.
 */
#include "test/support/tls.h"

#include <openssl/evp.h>
#include <openssl/pem.h>
#include <openssl/x509.h>
#include <openssl/x509v3.h>

#include <atomic>
#include <stdexcept>

namespace testsupport {
namespace {

// Shared by all authorities in the process, so certificates of the same issuer name still get
// different serial numbers.
std::atomic<long> g_serial{1};

EVP_PKEY* NewKey() {
  EVP_PKEY* key = EVP_EC_gen("P-256");
  if (key == nullptr) throw std::runtime_error("EVP_EC_gen failed");
  return key;
}

std::string CertPem(X509* cert) {
  BIO* bio = BIO_new(BIO_s_mem());
  PEM_write_bio_X509(bio, cert);
  char* data = nullptr;
  long size = BIO_get_mem_data(bio, &data);
  // data points into the BIO's own buffer, so the text is copied before BIO_free.
  std::string pem(data, size_t(size));
  BIO_free(bio);
  return pem;
}

std::string KeyPem(EVP_PKEY* key) {
  BIO* bio = BIO_new(BIO_s_mem());
  PEM_write_bio_PrivateKey(bio, key, nullptr, nullptr, 0, nullptr, nullptr);
  char* data = nullptr;
  long size = BIO_get_mem_data(bio, &data);
  std::string pem(data, size_t(size));
  BIO_free(bio);
  return pem;
}

void AddExtension(X509* cert, X509* issuer, int nid, const std::string& value) {
  X509V3_CTX ctx;
  X509V3_set_ctx_nodb(&ctx);
  // "hash" is computed from the subject's public key and "keyid" is copied from the issuer's key
  // identifier, so both certificates must already hold these.
  X509V3_set_ctx(&ctx, issuer, cert, nullptr, nullptr, 0);
  X509_EXTENSION* ext = X509V3_EXT_conf_nid(nullptr, &ctx, nid, value.c_str());
  if (ext == nullptr) throw std::runtime_error("bad extension " + value);
  X509_add_ext(cert, ext, -1);
  X509_EXTENSION_free(ext);
}

X509* NewCert(const std::string& common_name, EVP_PKEY* key, long from, long until) {
  X509* cert = X509_new();
  // The field counts from zero: 2 means version 3, which extensions require.
  X509_set_version(cert, 2);
  ASN1_INTEGER_set(X509_get_serialNumber(cert), g_serial++);
  X509_gmtime_adj(X509_getm_notBefore(cert), from);
  X509_gmtime_adj(X509_getm_notAfter(cert), until);
  X509_set_pubkey(cert, key);
  X509_NAME* name = X509_get_subject_name(cert);
  X509_NAME_add_entry_by_txt(name, "CN", MBSTRING_ASC, reinterpret_cast<const unsigned char*>(common_name.c_str()), -1,
                             -1, 0);
  return cert;
}

}  // namespace

struct TestAuthority::Impl {
  EVP_PKEY* key = nullptr;
  X509* cert = nullptr;
  // Also runs when the constructor throws midway; the free functions accept null.
  ~Impl() {
    X509_free(cert);
    EVP_PKEY_free(key);
  }
};

TestAuthority::TestAuthority() : impl_(std::make_unique<Impl>()) {
  impl_->key = NewKey();
  impl_->cert = NewCert("kelm test CA", impl_->key, -3600, 86400);
  // Issuer equals subject, which makes this a root.
  X509_set_issuer_name(impl_->cert, X509_get_subject_name(impl_->cert));
  AddExtension(impl_->cert, impl_->cert, NID_basic_constraints, "critical,CA:TRUE");
  AddExtension(impl_->cert, impl_->cert, NID_key_usage, "critical,keyCertSign,cRLSign");
  AddExtension(impl_->cert, impl_->cert, NID_subject_key_identifier, "hash");
  X509_sign(impl_->cert, impl_->key, EVP_sha256());
  ca_.cert_pem = CertPem(impl_->cert);
  ca_.key_pem = KeyPem(impl_->key);
}

TestAuthority::~TestAuthority() = default;

KeyPair TestAuthority::Issue(const CertificateRequest& request) const {
  EVP_PKEY* key = NewKey();
  X509* cert = NewCert("kelm test server", key, request.valid_from_seconds, request.valid_until_seconds);
  X509_set_issuer_name(cert, X509_get_subject_name(impl_->cert));
  std::string names;
  for (const auto& n : request.names) names += (names.empty() ? "" : ",") + n;
  AddExtension(cert, impl_->cert, NID_subject_alt_name, names);
  AddExtension(cert, impl_->cert, NID_ext_key_usage, request.usage);
  AddExtension(cert, impl_->cert, NID_authority_key_identifier, "keyid");
  X509_sign(cert, impl_->key, EVP_sha256());
  KeyPair pair{CertPem(cert), KeyPem(key)};
  X509_free(cert);
  EVP_PKEY_free(key);
  return pair;
}

}  // namespace testsupport
