#pragma once

#include <filesystem>
#include <string_view>

namespace pulsegram::testing {

/// PEM files of a certificate and its unencrypted private key.
struct CertificateFiles {
  std::filesystem::path certificate;
  std::filesystem::path privateKey;
};

/// Writes a new self-signed certificate (its own trust anchor: no separate CA) and its private
/// key into `directory` as `<name>.crt` and `<name>.key`. The certificate names "localhost" and
/// 127.0.0.1 as subject alternative names, so a client that trusts this very file verifies a
/// loopback server presenting it; one that doesn't (or trusts another such file) rejects it.
/// Valid from a day ago for 30 days; every call makes a fresh key. Throws std::runtime_error when
/// OpenSSL or the file system fails.
CertificateFiles writeSelfSignedCertificate(const std::filesystem::path& directory,
                                            std::string_view name = "server");

}  // namespace pulsegram::testing
