#include "kelm-link/pubsub/pem.h"

#include <openssl/bio.h>
#include <openssl/err.h>
#include <openssl/evp.h>
#include <openssl/pem.h>
#include <openssl/x509.h>

#include <memory>

namespace pubsub {
namespace {

struct BioFree {
  void operator()(BIO* bio) const { BIO_free(bio); }
};
struct X509Free {
  void operator()(X509* cert) const { X509_free(cert); }
};
struct KeyFree {
  void operator()(EVP_PKEY* key) const { EVP_PKEY_free(key); }
};
using BioHolder = std::unique_ptr<BIO, BioFree>;
using X509Holder = std::unique_ptr<X509, X509Free>;
using KeyHolder = std::unique_ptr<EVP_PKEY, KeyFree>;

BioHolder ReadOnly(std::string_view pem) {
  return BioHolder(BIO_new_mem_buf(pem.data(), static_cast<int>(pem.size())));
}

// OpenSSL's passphrase callback: there is none, so an encrypted key fails
// to read instead of prompting on a terminal.
int NoPassphrase(char*, int, int, void*) { return 0; }

KeyHolder FirstKey(std::string_view pem) {
  BioHolder in = ReadOnly(pem);
  return KeyHolder(PEM_read_bio_PrivateKey(in.get(), nullptr, NoPassphrase, nullptr));
}

}  // namespace

std::string ParseableCertificates(std::string_view bundle) {
  BioHolder in = ReadOnly(bundle);
  BioHolder out(BIO_new(BIO_s_mem()));
  // Each attempt consumes at least the block it looked at; one that
  // consumes nothing has reached the end.
  for (long left = BIO_pending(in.get()); left > 0;) {
    if (X509Holder cert{PEM_read_bio_X509(in.get(), nullptr, nullptr, nullptr)}) {
      PEM_write_bio_X509(out.get(), cert.get());
    }
    long now_left = BIO_pending(in.get());
    if (now_left >= left) break;
    left = now_left;
  }
  ERR_clear_error();
  char* data = nullptr;
  long size = BIO_get_mem_data(out.get(), &data);
  return std::string(data, size_t(size));
}

bool IsEncryptedPrivateKey(std::string_view pem) {
  return pem.find("-----BEGIN ENCRYPTED PRIVATE KEY-----") != std::string_view::npos ||
         pem.find("Proc-Type: 4,ENCRYPTED") != std::string_view::npos;
}

bool HasPrivateKey(std::string_view pem) {
  bool found = FirstKey(pem) != nullptr;
  ERR_clear_error();
  return found;
}

bool KeyMatchesCertificate(std::string_view chain_pem, std::string_view key_pem) {
  BioHolder in = ReadOnly(chain_pem);
  X509Holder cert(PEM_read_bio_X509(in.get(), nullptr, nullptr, nullptr));
  KeyHolder key = FirstKey(key_pem);
  bool matches = cert && key && X509_check_private_key(cert.get(), key.get()) == 1;
  ERR_clear_error();
  return matches;
}

}  // namespace pubsub
