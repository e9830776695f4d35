// The exit's address echo: an HTTPS server answering every GET with the caller's address as plain
// text (a line), the way the public echo services an exit reaches answer the exit's public
// address. The tunnel's exit test fetches it through the tunnel, so the address it reports is the
// one the exit dials from. Other methods get 405; every answer closes the connection.
#pragma once

#include <cstdint>
#include <filesystem>
#include <memory>
#include <string>

namespace sarn::exitsim {

struct EchoOptions {
  std::string address = "127.0.0.1";
  std::uint16_t port = 0;              // 0: any free port
  std::filesystem::path certificate;   // PEM: the server's certificate (chain)
  std::filesystem::path key;           // PEM: its private key
};

class EchoServer {
 public:
  // Loads the certificate, binds and starts serving on a thread of its own. Throws
  // std::system_error when the address cannot be bound, std::runtime_error for a bad certificate.
  explicit EchoServer(EchoOptions options);
  ~EchoServer();
  EchoServer(const EchoServer&) = delete;
  EchoServer& operator=(const EchoServer&) = delete;

  std::uint16_t port() const { return port_; }
  const std::string& address() const { return options_.address; }
  std::size_t answered() const;  // echo answers written so far

  // Stops listening and ends every connection. Also done by the destructor.
  void stop();

  struct Impl;

 private:
  EchoOptions options_;
  std::uint16_t port_ = 0;
  std::unique_ptr<Impl> impl_;
};

}  // namespace sarn::exitsim
