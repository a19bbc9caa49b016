/*
 * Makes a self-signed P-256 certificate and its key with OpenSSL and writes both as PEM files.
 * Each OpenSSL handle and file is held in a unique_ptr with a matching free function, so
 * everything is released on every exit, including when `require` throws. The order matters: the
 * key comes first, then the certificate fields and public key, then the extensions, then signing.
 * Signing covers all that was set before it, and the "hash" key identifier needs the public key
 * already in place.
 */
#include "support/TestCertificates.h"

#include <openssl/evp.h>
#include <openssl/pem.h>
#include <openssl/rand.h>
#include <openssl/x509.h>
#include <openssl/x509v3.h>

#include <cstdio>
#include <memory>
#include <stdexcept>
#include <string>

namespace pulsegram::testing {
namespace {

// Turns a C free function into a stateless unique_ptr deleter, one type per function.
template <auto Free>
struct Deleter {
  template <typename T>
  void operator()(T* handle) const {
    Free(handle);
  }
};
using Key = std::unique_ptr<EVP_PKEY, Deleter<EVP_PKEY_free>>;
using Certificate = std::unique_ptr<X509, Deleter<X509_free>>;
using Extension = std::unique_ptr<X509_EXTENSION, Deleter<X509_EXTENSION_free>>;
struct FileCloser {
  void operator()(FILE* file) const { std::fclose(file); }
};
using File = std::unique_ptr<FILE, FileCloser>;

// Each caller compares the OpenSSL return value with that function's own success value (1,
// non-null or > 0) and passes the result here.
void require(bool ok, const char* what) {
  if (!ok) throw std::runtime_error(std::string("making a test certificate failed: ") + what);
}

// The certificate is both issuer and subject in the context, as a self-signed certificate needs.
// Its public key must be set before the "hash" subject key identifier is added, since that value
// comes from it.
void addExtension(X509* certificate, int nid, const char* value) {
  X509V3_CTX context;
  X509V3_set_ctx_nodb(&context);
  X509V3_set_ctx(&context, certificate, certificate, nullptr, nullptr, 0);
  Extension extension(X509V3_EXT_conf_nid(nullptr, &context, nid, value));
  require(extension != nullptr, value);
  require(X509_add_ext(certificate, extension.get(), -1) == 1, value);
}

// Opened in binary mode. A failure throws rather than returning an empty handle.
File openForWriting(const std::filesystem::path& path) {
  File file(std::fopen(path.c_str(), "wb"));
  require(file != nullptr, "opening an output file");
  return file;
}

}  // namespace

CertificateFiles writeSelfSignedCertificate(const std::filesystem::path& directory, std::string_view name) {
  Key key(EVP_EC_gen("P-256"));
  require(key != nullptr, "key generation");

  Certificate certificate(X509_new());
  require(certificate != nullptr, "X509_new");
  require(X509_set_version(certificate.get(), X509_VERSION_3) == 1, "version");
  unsigned char serial[16];
  // 16 random bytes give a 128-bit serial number.
  require(RAND_bytes(serial, sizeof serial) == 1, "serial");
  serial[0] &= 0x7f;  // a positive serial number
  BIGNUM* number = BN_bin2bn(serial, sizeof serial, nullptr);
  require(number != nullptr, "serial");
  // The BIGNUM is freed before the check so that a failure does not leak it.
  const bool serialSet = BN_to_ASN1_INTEGER(number, X509_get_serialNumber(certificate.get())) != nullptr;
  BN_free(number);
  require(serialSet, "serial");
  // notBefore is set 86,400 s (one day) in the past and notAfter 2,592,000 s (30 days) ahead. A
  // verifier whose clock lags a little still accepts the certificate.
  require(X509_gmtime_adj(X509_getm_notBefore(certificate.get()), -24L * 60 * 60) != nullptr, "validity");
  require(X509_gmtime_adj(X509_getm_notAfter(certificate.get()), 30L * 24 * 60 * 60) != nullptr, "validity");

  X509_NAME* subject = X509_get_subject_name(certificate.get());
  const std::string commonName = "localhost";
  require(
      X509_NAME_add_entry_by_txt(subject, "O", MBSTRING_ASC,
                                 reinterpret_cast<const unsigned char*>("Pulsegram tests"), -1, -1, 0) == 1,
      "subject");
  require(
      X509_NAME_add_entry_by_txt(subject, "CN", MBSTRING_ASC,
                                 reinterpret_cast<const unsigned char*>(commonName.c_str()), -1, -1, 0) == 1,
      "subject");
  // Issuer equals subject, which makes the certificate self-signed.
  require(X509_set_issuer_name(certificate.get(), subject) == 1, "issuer");
  require(X509_set_pubkey(certificate.get(), key.get()) == 1, "public key");

  // A self-signed certificate that is its own trust anchor: it may sign (itself) and serve TLS.
  addExtension(certificate.get(), NID_basic_constraints, "critical,CA:TRUE");
  addExtension(certificate.get(), NID_key_usage, "critical,digitalSignature,keyCertSign");
  addExtension(certificate.get(), NID_ext_key_usage, "serverAuth");
  addExtension(certificate.get(), NID_subject_key_identifier, "hash");
  addExtension(certificate.get(), NID_subject_alt_name, "DNS:localhost,IP:127.0.0.1");
  // Signing comes last, since changes after it would not be covered by the signature.
  require(X509_sign(certificate.get(), key.get(), EVP_sha256()) > 0, "signing");

  CertificateFiles files{directory / (std::string(name) + ".crt"), directory / (std::string(name) + ".key")};
  {
    File out = openForWriting(files.certificate);
    require(PEM_write_X509(out.get(), certificate.get()) == 1, "writing the certificate");
    // The handle is released before closing so that fclose runs once and its result, which reports
    // buffered write errors, can be checked.
    require(std::fclose(out.release()) == 0, "writing the certificate");
  }
  {
    File out = openForWriting(files.privateKey);
    // The key file is restricted to its owner right after creation, before any key bytes are
    // written.
    std::filesystem::permissions(files.privateKey,
                                 std::filesystem::perms::owner_read | std::filesystem::perms::owner_write);
    require(PEM_write_PrivateKey(out.get(), key.get(), nullptr, nullptr, 0, nullptr, nullptr) == 1,
            "writing the key");
    require(std::fclose(out.release()) == 0, "writing the key");
  }
  return files;
}

}  // namespace pulsegram::testing
