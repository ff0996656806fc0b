/*
 * Reads the PEM files named by the TLS settings and checks that they fit together before a client
 * gets them. Root certificates come first, then the certificate and key pair, and the first
 * failure ends the work with a message that starts with the setting's key. The options are built
 * in a local and returned whole, so a failed reload passes nothing half-filled to the running
 * client.
 */
#include "internal/clients/tls_files.h"

#include "internal/common/read_file.h"
#include "kelm-link/pubsub/pem.h"

namespace clients {
namespace {

// Certificate and key files are a few KiB; trust bundles a few hundred.
constexpr size_t kMaxPemFileBytes = 64 << 20;

common::Result<std::string> ReadSetting(const std::string& key, const std::string& path) {
  auto content = common::ReadWholeFile(path, kMaxPemFileBytes);
  if (!content) return common::Fail(key + ": " + content.error().message());
  return content;
}

}  // namespace

common::Result<pubsub::TlsOptions> LoadTlsFiles(const config::KelmLinkClientTls& settings) {
  const std::string ca_key = "kelm_link_client.tls.ca_file";
  const std::string cert_key = "kelm_link_client.tls.cert_file";
  const std::string key_key = "kelm_link_client.tls.key_file";
  pubsub::TlsOptions tls;
  tls.server_name = settings.ServerName;
  // Without a ca_file, root_certs_pem stays empty.
  if (!settings.CaFile.empty()) {
    auto bundle = ReadSetting(ca_key, settings.CaFile);
    if (!bundle) return std::unexpected(bundle.error());
    tls.root_certs_pem = pubsub::ParseableCertificates(*bundle);
    if (tls.root_certs_pem.empty()) return common::Fail(ca_key + ": no certificate in " + settings.CaFile);
  }
  // True when exactly one of the two is set. With neither, the next check returns options that
  // hold no client certificate.
  if (settings.CertFile.empty() != settings.KeyFile.empty()) {
    if (settings.KeyFile.empty())
      return common::Fail(key_key + ": required with " + cert_key + " " + settings.CertFile);
    return common::Fail(cert_key + ": required with " + key_key + " " + settings.KeyFile);
  }
  if (settings.CertFile.empty()) return tls;
  auto chain = ReadSetting(cert_key, settings.CertFile);
  if (!chain) return std::unexpected(chain.error());
  tls.cert_chain_pem = pubsub::ParseableCertificates(*chain);
  if (tls.cert_chain_pem.empty()) return common::Fail(cert_key + ": no certificate in " + settings.CertFile);
  auto key = ReadSetting(key_key, settings.KeyFile);
  if (!key) return std::unexpected(key.error());
  // Tested before HasPrivateKey so that an encrypted key is reported as such, not as missing.
  if (pubsub::IsEncryptedPrivateKey(*key)) {
    return common::Fail(key_key + ": encrypted private keys are not supported: " + settings.KeyFile);
  }
  if (!pubsub::HasPrivateKey(*key)) return common::Fail(key_key + ": no private key in " + settings.KeyFile);
  // Needs cert_chain_pem filled above; catches a pair of which only one file was renewed.
  if (!pubsub::KeyMatchesCertificate(tls.cert_chain_pem, *key)) {
    return common::Fail(key_key + ": the key in " + settings.KeyFile + " does not match the certificate in " +
                        settings.CertFile);
  }
  tls.private_key_pem = std::move(*key);
  return tls;
}

}  // namespace clients
