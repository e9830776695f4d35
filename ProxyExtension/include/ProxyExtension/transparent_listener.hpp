// The TCP relay's listener: a transparent socket on 127.0.0.1 or ::1 to which TPROXY hands the
// taken flows. Every accepted socket is a flow whose local address is the destination the app
// connected to.
#pragma once

#include <runtime/unique_fd.hpp>

#include <asio/any_io_executor.hpp>
#include <asio/ip/tcp.hpp>

#include <cstdint>
#include <functional>
#include <memory>
#include <string>
#include <system_error>

namespace sarn::proxy {

struct AcceptedFlow {
  UniqueFd socket;
  std::string sourceAddress;
  std::uint16_t sourcePort = 0;
  std::string destinationAddress;
  std::uint16_t destinationPort = 0;
};

class TransparentListener {
 public:
  using Handler = std::function<void(AcceptedFlow)>;
  // Listens on `address`:`port` (0: a free port) with IP_TRANSPARENT (needs CAP_NET_ADMIN).
  static std::unique_ptr<TransparentListener> open(const asio::any_io_executor& ex, const std::string& address,
                                                   std::uint16_t port, std::error_code& error);
  ~TransparentListener();

  std::uint16_t port() const { return port_; }
  // Accepts until stop(); every flow goes to `handler` on the listener's executor.
  void start(Handler handler);
  void stop();

 private:
  explicit TransparentListener(asio::ip::tcp::acceptor acceptor);
  std::shared_ptr<asio::ip::tcp::acceptor> acceptor_;
  std::uint16_t port_ = 0;
};

// Both ends of a connected socket as address texts and ports; false when they cannot be read.
bool socketEnds(int fd, AcceptedFlow& out);

}  // namespace sarn::proxy
