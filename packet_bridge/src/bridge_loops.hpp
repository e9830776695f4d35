// The bridge's state and its two event loops, each on a thread of its own: packets (the TUN, mapped
// DNS, UDP associations) and relays (the TCP listeners and their SOCKS5 connections). bridge.cpp
// sets them up and runs them; tun_packets.cpp, tcp_relays.cpp and udp_associations.cpp handle
// their events.
#pragma once

#include "relay_flow.hpp"
#include "socks5_negotiation.hpp"

#include "packet_bridge/bridge.hpp"
#include "packet_bridge/config.hpp"
#include "packet_bridge/mapped_dns.hpp"
#include "packet_bridge/packet.hpp"
#include "packet_bridge/tcp_nat.hpp"
#include "runtime/unique_fd.hpp"

#include <netinet/in.h>
#include <sys/socket.h>

#include <atomic>
#include <deque>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <unordered_map>
#include <unordered_set>
#include <vector>

namespace sarn::bridge::detail {

constexpr const char* kLog = "packet_bridge";

// The offload header of a TUN device opened with IFF_VNET_HDR (the kernel's virtio_net_hdr, whose
// header does not compile as C++).
struct virtio_net_hdr {
  uint8_t flags;
  uint8_t gso_type;
  uint16_t hdr_len;
  uint16_t gso_size;
  uint16_t csum_start;
  uint16_t csum_offset;
};
constexpr uint8_t VIRTIO_NET_HDR_F_NEEDS_CSUM = 1;
constexpr uint8_t VIRTIO_NET_HDR_GSO_NONE = 0;
constexpr uint8_t VIRTIO_NET_HDR_GSO_ECN = 0x80;
constexpr size_t kUdpQueueBytes = 256 * 1024;
constexpr size_t kUdpMaxAssociations = 4096;
constexpr size_t kUdpRealDestinations = 256;
constexpr int kTunReadsPerWake = 256;

struct AtomicStats {
  std::atomic<uint64_t> tx_packets{0}, tx_bytes{0}, rx_packets{0}, rx_bytes{0};
};
struct AtomicDrops {
  std::atomic<uint64_t> truncated{0}, malformed{0}, fragment{0}, unsupported{0}, own_address{0}, no_flow{0},
      unmapped{0}, table_full{0}, socks_failed{0}, udp_dropped{0}, write_failed{0};
};

// The counters of the run in progress (all runs of the process share them; a run starts at zero).
extern AtomicStats g_stats;
extern AtomicDrops g_drops;

inline void bump(std::atomic<uint64_t>& c, uint64_t n = 1) { c.fetch_add(n, std::memory_order_relaxed); }

using Fd = sarn::UniqueFd;

// Closing with a zero linger sends a reset instead of a FIN.
void close_with_reset(Fd& fd);
socklen_t to_sockaddr(const Endpoint& ep, sockaddr_storage& ss);
Endpoint from_sockaddr(const sockaddr_storage& ss);

struct Watch {
  enum class Kind { tun, quit, timer, relay_timer, listener, conn_client, conn_socks, udp_ctrl, udp_data } kind;
  void* owner = nullptr;
  int fd = -1;
  int epfd = -1;
  uint32_t events = 0;
  bool registered = false;
};

struct Conn {
  Watch client{Watch::Kind::conn_client};
  Watch socks{Watch::Kind::conn_socks};
  Fd client_fd, socks_fd;
  TcpNat* nat = nullptr;
  uint16_t fake_port = 0;
  std::string target_text;
  Negotiation neg;
  Clock::time_point started;
  Flow up, down;  // up: from the application to the SOCKS5 server
  bool client_eof = false, socks_eof = false, up_shut = false, down_shut = false;
  bool dead = false;
};

struct UdpAssoc {
  Watch ctrl{Watch::Kind::udp_ctrl};
  Watch data{Watch::Kind::udp_data};
  Fd ctrl_fd, data_fd;
  Endpoint app;
  Negotiation neg;
  Clock::time_point started, last;
  std::deque<std::vector<uint8_t>> queue;  // SOCKS5 datagrams waiting for the association
  size_t queued_bytes = 0;
  std::unordered_map<uint16_t, uint32_t> mapped_by_port;  // names sent per port -> the mapped address
  std::unordered_set<Endpoint, EndpointHash> real_destinations;
  bool dead = false;
};

class Bridge {
 public:
  Bridge(const Config& c, int tun_fd, int quit_fd, const RunOptions& o) : cfg_(c), tun_(tun_fd), quit_fd_(quit_fd), opt_(o) {}

  // Gives the TUN descriptor back as it found it.
  ~Bridge();

  bool start(std::string& error);
  // Runs the packet loop on the calling thread and the relay loop on a second one until quit.
  int run(std::string& error);

 private:
  // set-up
  bool open_listener(const IpAddr& own, Fd& fd, uint16_t& port, std::string& error);
  int loop(int epfd, std::string& error);
  void watch(Watch& w, int fd, uint32_t events, Watch::Kind kind, void* owner, int epfd = -1);
  void set_events(Watch& w, uint32_t events);
  void unwatch(Watch& w);

  // packets
  bool on_tun_readable();  // false when the device failed
  void on_packet(const virtio_net_hdr* vh, uint8_t* data, size_t n);
  void on_tcp_packet(const virtio_net_hdr* vh, uint8_t* data, const Packet& p);
  void on_udp_packet(uint8_t* data, const Packet& p);
  // Writes a packet the bridge built itself.
  void write_tun(const uint8_t* data, size_t n);
  // Writes a packet read from the TUN back after its rewrite, with its offload header when it has one.
  void write_back(uint8_t* data, size_t n);
  void setup_offload();
  void send_reset(const Packet& p, bool to_user = true);  // to_user: counted as download
  bool is_own(const IpAddr& a) const;
  TcpNat* nat_for(const IpAddr& a) { return a.is_v4() ? nat4_.get() : nat6_.get(); }
  std::optional<std::string> mapped_name(const IpAddr& a);

  // TCP relays
  void on_accept(Watch& w);
  void on_conn_event(Conn& c, bool client_side, uint32_t ev);
  void conn_pump(Conn& c);
  void conn_update(Conn& c);
  void conn_close(Conn& c, bool reset);
  void conn_finish_nat(Conn& c);
  // The relay of a flow ended (or never started): its table entry may expire.
  void abandon_relay(TcpNat* nat, uint16_t fake_port);

  // UDP associations
  UdpAssoc* udp_assoc(const Endpoint& app, std::string& error);
  void on_udp_ctrl(UdpAssoc& u, uint32_t ev);
  void on_udp_data(UdpAssoc& u);
  void udp_ready(UdpAssoc& u);
  void udp_close(UdpAssoc& u, bool failed);
  void udp_update(UdpAssoc& u);

  void on_tick();
  void on_relay_tick();

  Config cfg_;
  int tun_;
  int quit_fd_;
  RunOptions opt_;
  int tun_flags_ = -1;
  size_t vnet_ = 0;  // size of the offload header before each packet (0: the device has none)
  // Two loops: packets (TUN, UDP associations) and relays (listeners, TCP connections). They share
  // the translation tables and the mapped names, under state_mu_.
  Fd epoll_, timer_;
  Fd relay_epoll_, relay_timer_;
  std::mutex state_mu_;
  Fd listen4_, listen6_;
  Watch w_tun_{Watch::Kind::tun}, w_quit_{Watch::Kind::quit}, w_timer_{Watch::Kind::timer};
  Watch w_relay_quit_{Watch::Kind::quit}, w_relay_timer_{Watch::Kind::relay_timer};
  Watch w_listen4_{Watch::Kind::listener}, w_listen6_{Watch::Kind::listener};
  std::unique_ptr<TcpNat> nat4_, nat6_;
  std::optional<MappedDns> dns_;
  IpAddr own4_, fake4_;
  std::optional<IpAddr> own6_, fake6_;
  Endpoint socks_ep_;
  std::unordered_map<Conn*, std::unique_ptr<Conn>> conns_;
  std::unordered_map<Endpoint, std::unique_ptr<UdpAssoc>, EndpointHash> udps_;
  std::vector<std::unique_ptr<Conn>> dead_conns_;
  std::vector<std::unique_ptr<UdpAssoc>> dead_udps_;
  std::vector<uint8_t> scratch_;
  std::unique_ptr<uint8_t[]> tun_buf_;
  size_t tun_buf_size_ = 0;
  Clock::time_point now_;        // packet loop
  Clock::time_point relay_now_;  // relay loop
  std::atomic<bool> stop_{false};
};

}  // namespace sarn::bridge::detail
