// wgtcp-test-server: a WireGuard-over-TCP server for tests and demonstrations. Reads a TOML file:
//
//   private_key = "<base64>"          # the server's static key
//   tun = "wgsrv0"                    # optional: TUN device for inner packets
//   [[listen]]
//   addr = "127.0.0.1:7443"
//   transport = "tcp"
//   [[peer]]
//   public_key = "<base64>"
//   inner_ip = "10.66.0.2"
//   preshared_key = "<base64>"        # optional
//
// Prints "listening <addr>/tcp" per listener and "ready" on standard output, then serves until
// SIGINT or SIGTERM. Addresses and routes of the TUN device are the operator's to set.
#include "wgtcp/server/listener.hpp"
#include "wgtcp_server/carrier_server.hpp"
#include "wgtcp_server/tun_offload.hpp"

#include <asio/io_context.hpp>
#include <asio/post.hpp>
#include <asio/posix/stream_descriptor.hpp>
#include <asio/signal_set.hpp>
#include <runtime/log.hpp>
#include <runtime/process_signals.hpp>
#include <toml++/toml.h>

#include <fcntl.h>
#include <linux/if_tun.h>
#include <net/if.h>
#include <sys/ioctl.h>
#include <sys/uio.h>
#include <unistd.h>

#include <cstring>
#include <iostream>

using namespace wgtcp;
using namespace wgtcp::server;

namespace {


int open_tun(const std::string& name, std::string& error) {
  int fd = open("/dev/net/tun", O_RDWR | O_CLOEXEC | O_NONBLOCK);
  if (fd < 0) {
    error = std::string("open /dev/net/tun: ") + std::strerror(errno);
    return -1;
  }
  ifreq ifr{};
  ifr.ifr_flags = IFF_TUN | IFF_NO_PI | IFF_VNET_HDR;
  std::strncpy(ifr.ifr_name, name.c_str(), IFNAMSIZ - 1);
  if (ioctl(fd, TUNSETIFF, &ifr) != 0) {
    error = "TUNSETIFF " + name + ": " + std::strerror(errno);
    close(fd);
    return -1;
  }
  // Segmentation and checksums left to us (tun::split); without them every read is one packet.
  (void)ioctl(fd, TUNSETOFFLOAD, TUN_F_CSUM | TUN_F_TSO4 | TUN_F_TSO6);
  return fd;
}

int fail(const std::string& text) {
  std::cerr << "wgtcp-test-server: " << text << "\n";
  return 1;
}

}  // namespace

int main(int argc, char** argv) {
  sarn::ignoreBrokenPipes();
  if (argc != 2) return fail("usage: wgtcp-test-server <config.toml>");
  // First made, last destroyed: peers' carrier queues still post to it while they are released.
  asio::io_context io;
  toml::table doc;
  try {
    doc = toml::parse_file(argv[1]);
  } catch (const toml::parse_error& e) {
    return fail(std::string("parse config TOML: ") + std::string(e.description()));
  }
  if (const char* lvl = std::getenv("WGTCP_SERVER_LOG")) {
    sarn::log::set_sink(sarn::log::stderr_sink());
    sarn::log::set_max_level(std::string(lvl) == "debug" ? sarn::log::Level::debug : sarn::log::Level::info);
  }
  auto priv = wg::parse_key(doc["private_key"].value_or(std::string()));
  if (!priv) return fail("private_key: " + priv.error().full());

  std::vector<ListenerConfig> entries;
  if (auto* arr = doc["listen"].as_array()) {
    for (auto& n : *arr) {
      auto* t = n.as_table();
      if (t == nullptr) return fail("[[listen]] entries must be tables");
      std::string transport = (*t)["transport"].value_or(std::string("tcp"));
      if (transport != "tcp" && transport != "udp") return fail("unknown transport \"" + transport + "\"");
      entries.push_back({(*t)["addr"].value_or(std::string()), transport == "tcp" ? Transport::tcp : Transport::udp});
    }
  }
  auto listeners = listener::validate(entries);
  if (!listeners) return fail(listeners.error().full());

  auto registry = std::make_shared<PeerRegistry>(*priv);
  if (auto* peers = doc["peer"].as_array()) {
    for (auto& n : *peers) {
      auto* t = n.as_table();
      if (t == nullptr) return fail("[[peer]] entries must be tables");
      auto pub = wg::parse_key((*t)["public_key"].value_or(std::string()));
      if (!pub) return fail("peer public_key: " + pub.error().full());
      std::error_code ec;
      auto inner = asio::ip::make_address((*t)["inner_ip"].value_or(std::string()), ec);
      if (ec) return fail("peer inner_ip: invalid IP address syntax");
      std::optional<Key> psk;
      if (auto text = (*t)["preshared_key"].value<std::string>()) {
        auto k = wg::parse_key(*text);
        if (!k) return fail("peer preshared_key: " + k.error().full());
        psk = *k;
      }
      auto added = registry->add_peer(*pub, inner, psk);
      if (!added) return fail(added.error().full());
    }
  }

  auto engine = std::make_shared<Engine>(registry);
  int tun_fd = -1;
  std::string tun_name = doc["tun"].value_or(std::string());
  if (!tun_name.empty()) {
    std::string error;
    tun_fd = open_tun(tun_name, error);
    if (tun_fd < 0) return fail(error);
  }
  auto deliver = [tun_fd](const std::shared_ptr<Peer>&, std::vector<std::uint8_t> packet) {
    if (tun_fd < 0) return;
    std::uint8_t none[tun::kVnetHeader] = {};  // no offload asked: checksums are complete
    iovec parts[2] = {{none, sizeof none}, {packet.data(), packet.size()}};
    (void)!writev(tun_fd, parts, 2);
  };
  auto server = std::make_shared<CarrierServer>(io.get_executor(), engine, deliver);
  for (const auto& l : *listeners) {
    auto bound = l.transport == Transport::tcp ? server->listen_tcp(l.addr) : server->listen_udp(l.addr);
    if (!bound) return fail(bound.error().full());
    std::cout << "listening " << bound->to_string() << "/" << to_string(l.transport) << std::endl;
  }
  server->start_timers(std::chrono::milliseconds(250));

  std::unique_ptr<asio::posix::stream_descriptor> tun;
  std::vector<std::uint8_t> tun_buf(tun::kVnetHeader + 65536);
  std::vector<std::uint8_t> segment;
  auto from_tun = [&](std::size_t n) {
    tun::split(std::span<const std::uint8_t>(tun_buf.data(), n), segment,
               [&](std::span<const std::uint8_t> packet) { server->send_packet(packet); });
  };
  std::function<void()> read_tun;
  if (tun_fd >= 0) {
    tun = std::make_unique<asio::posix::stream_descriptor>(io, tun_fd);
    // One read brings a whole burst (segmentation offload). The next read is posted behind the
    // carrier's writer, so the burst is on its way to the client before more is read.
    read_tun = [&] {
      tun->async_read_some(asio::buffer(tun_buf), [&](std::error_code ec, std::size_t n) {
        if (ec) return;
        from_tun(n);
        asio::post(io, read_tun);
      });
    };
    read_tun();
  }

  asio::signal_set signals(io, SIGINT, SIGTERM);
  signals.async_wait([&](std::error_code, int) {
    server->stop();
    io.stop();
  });
  std::cout << "ready" << std::endl;
  io.run();
  return 0;
}
