/*
 * Builds a self-signed CA and a server certificate signed by it, each with its own P-256 key, and
 * writes them as PEM files. The CA is finished first because the server certificate takes its
 * issuer name, key identifier and signature from it. The CA's key is not written out, so it is
 * gone once make() returns. Smart pointers own the keys, certificates and files, so they are
 * released when check() throws.
 */
#include <platform/testing/test_certificates.hpp>

#include <arpa/inet.h>
#include <openssl/evp.h>
#include <openssl/pem.h>
#include <openssl/x509.h>
#include <openssl/x509v3.h>

#include <cstdio>
#include <memory>
#include <stdexcept>

namespace sarn::platform::testing {
namespace {

struct KeyFree {
  void operator()(EVP_PKEY* k) const { EVP_PKEY_free(k); }
};
struct CertFree {
  void operator()(X509* c) const { X509_free(c); }
};
// unique_ptr skips its deleter for null, so a failed fopen never reaches fclose.
struct FileClose {
  void operator()(FILE* f) const { std::fclose(f); }
};
using Key = std::unique_ptr<EVP_PKEY, KeyFree>;
using Cert = std::unique_ptr<X509, CertFree>;

void check(bool ok, const char* what) {
  if (!ok) throw std::runtime_error(std::string("test certificates: ") + what);
}

Key newKey() {
  Key key(EVP_EC_gen("P-256"));
  check(key != nullptr, "key generation");
  return key;
}

// `issuer` is the certificate itself for the CA; for the server it is the CA, whose key identifier
// the "keyid" value copies.
void addExtension(X509* cert, X509* issuer, int nid, const std::string& value) {
  X509V3_CTX ctx;
  X509V3_set_ctx_nodb(&ctx);
  X509V3_set_ctx(&ctx, issuer, cert, nullptr, nullptr, 0);
  X509_EXTENSION* ext = X509V3_EXT_conf_nid(nullptr, &ctx, nid, value.c_str());
  check(ext != nullptr, "extension");
  // X509_add_ext stores a copy, so `ext` is still ours to free; -1 appends it at the end.
  X509_add_ext(cert, ext, -1);
  X509_EXTENSION_free(ext);
}

// Leaves the issuer name, extensions and signature to the caller.
Cert newCert(EVP_PKEY* key, const std::string& commonName, long serial) {
  Cert cert(X509_new());
  check(cert != nullptr, "certificate");
  // The field counts from zero: 2 means X.509 version 3, which extensions need.
  X509_set_version(cert.get(), 2);
  ASN1_INTEGER_set(X509_get_serialNumber(cert.get()), serial);
  // Valid from an hour ago, which tolerates a clock slightly behind, until seven days from now.
  X509_gmtime_adj(X509_getm_notBefore(cert.get()), -3600);
  X509_gmtime_adj(X509_getm_notAfter(cert.get()), 7 * 24 * 3600);
  X509_set_pubkey(cert.get(), key);
  X509_NAME* name = X509_get_subject_name(cert.get());
  X509_NAME_add_entry_by_txt(name, "CN", MBSTRING_ASC, reinterpret_cast<const unsigned char*>(commonName.c_str()), -1,
                             -1, 0);
  return cert;
}

void writePEM(const std::filesystem::path& path, X509* cert, EVP_PKEY* key) {
  std::unique_ptr<FILE, FileClose> f(std::fopen(path.c_str(), "w"));
  check(f != nullptr, "open output file");
  if (cert) check(PEM_write_X509(f.get(), cert) == 1, "write certificate");
  // With no cipher given the key is written unencrypted, so a server can load it without a
  // passphrase.
  if (key) check(PEM_write_PrivateKey(f.get(), key, nullptr, nullptr, 0, nullptr, nullptr) == 1, "write key");
}

bool isAddress(const std::string& name) {
  // 16 bytes hold an IPv6 address, the larger of the two kinds.
  unsigned char buf[16];
  return inet_pton(AF_INET, name.c_str(), buf) == 1 || inet_pton(AF_INET6, name.c_str(), buf) == 1;
}

}  // namespace

TestCertificates TestCertificates::make(const std::filesystem::path& dir, const std::vector<std::string>& names) {
  check(!names.empty(), "no names");
  Key caKey = newKey();
  Cert ca = newCert(caKey.get(), "Sarn Test CA", 1);
  X509_set_issuer_name(ca.get(), X509_get_subject_name(ca.get()));
  addExtension(ca.get(), ca.get(), NID_basic_constraints, "critical,CA:TRUE");
  addExtension(ca.get(), ca.get(), NID_key_usage, "critical,keyCertSign,cRLSign");
  // Must be in place before the server's authority key identifier is built from it.
  addExtension(ca.get(), ca.get(), NID_subject_key_identifier, "hash");
  check(X509_sign(ca.get(), caKey.get(), EVP_sha256()) > 0, "sign CA");

  Key serverKey = newKey();
  Cert server = newCert(serverKey.get(), names.front(), 2);
  X509_set_issuer_name(server.get(), X509_get_subject_name(ca.get()));
  std::string san;
  for (const auto& n : names) san += (san.empty() ? "" : ",") + std::string(isAddress(n) ? "IP:" : "DNS:") + n;
  addExtension(server.get(), ca.get(), NID_subject_alt_name, san);
  addExtension(server.get(), ca.get(), NID_basic_constraints, "critical,CA:FALSE");
  addExtension(server.get(), ca.get(), NID_ext_key_usage, "serverAuth");
  addExtension(server.get(), ca.get(), NID_authority_key_identifier, "keyid");
  // Signing comes last because the signature covers the names and extensions set above.
  check(X509_sign(server.get(), caKey.get(), EVP_sha256()) > 0, "sign server certificate");

  TestCertificates out{dir / "ca.pem", dir / "server.pem", dir / "server-key.pem"};
  writePEM(out.caFile, ca.get(), nullptr);
  writePEM(out.certFile, server.get(), nullptr);
  writePEM(out.keyFile, nullptr, serverKey.get());
  return out;
}

}  // namespace sarn::platform::testing
