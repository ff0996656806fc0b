// Reading PEM certificates and keys with OpenSSL, for the channel's TLS
// credentials. Every function leaves OpenSSL's error queue of the calling
// thread empty. Thread-safe.
#pragma once

#include <string>
#include <string_view>

namespace pubsub {

// The certificates of a PEM bundle, written out again as PEM: a block that
// does not parse as a certificate is passed over and the reading goes on to
// the end of the bundle. Empty when no certificate parses.
std::string ParseableCertificates(std::string_view bundle);

// Whether pem holds a private key that parses without a passphrase (none
// is ever asked for).
bool HasPrivateKey(std::string_view pem);

// Whether pem holds a passphrase-protected private key (PKCS #8
// "ENCRYPTED PRIVATE KEY", or a traditional key with "Proc-Type:
// 4,ENCRYPTED").
bool IsEncryptedPrivateKey(std::string_view pem);

// Whether the first certificate of chain_pem is for the private key in
// key_pem.
bool KeyMatchesCertificate(std::string_view chain_pem, std::string_view key_pem);

}  // namespace pubsub
