// Inbound IP packets from the tunnel are outside input: the stack must drop or handle anything.
// Input: a sequence of [u16 length][packet] items fed to one stack with an open connection.
#include "wgtcp/netstack.hpp"

#include <cstddef>
#include <cstdint>

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  using namespace wgtcp;
  const auto t0 = StackTime{} + std::chrono::hours(1);
  const bool v6 = size > 0 && (data[0] & 1);
  auto r = NetStack::create(asio::ip::make_address(v6 ? "fd00:66::2" : "10.66.0.2"), v6 ? 64 : 24,
                            asio::ip::make_address(v6 ? "fd00:66::1" : "10.66.0.1"), 1380, t0);
  auto& stack = *std::get<0>(r);
  (void)stack.connect({asio::ip::make_address(v6 ? "fd00:66::1" : "10.66.0.1"), 80});
  std::size_t i = size > 0 ? 1 : 0;
  int step = 0;
  while (i + 2 <= size) {
    const std::size_t n = std::min<std::size_t>(size - i - 2, std::size_t(data[i]) << 8 | data[i + 1]);
    stack.device().push_inbound(Packet(data + i + 2, data + i + 2 + n));
    i += 2 + n;
    stack.poll(t0 + std::chrono::milliseconds(10 * ++step));
    while (stack.device().pop_outbound()) {
    }
  }
  return 0;
}
