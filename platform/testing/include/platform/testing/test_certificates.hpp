// A throw-away certificate authority for tests of TLS clients: a CA and one server certificate
// for the given names (DNS names or IP literals), written as PEM files.
#pragma once

#include <filesystem>
#include <string>
#include <vector>

namespace sarn::platform::testing {

struct TestCertificates {
  std::filesystem::path caFile;    // the CA's certificate, for the client to trust
  std::filesystem::path certFile;  // the server's certificate
  std::filesystem::path keyFile;   // the server's private key

  // Writes ca.pem, server.pem and server-key.pem into `dir`. Throws std::runtime_error on failure.
  static TestCertificates make(const std::filesystem::path& dir, const std::vector<std::string>& names);
};

}  // namespace sarn::platform::testing
