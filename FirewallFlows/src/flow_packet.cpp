/*
 * Turns the headers of an outgoing IP packet into a flow tuple, with the sender as the local end,
 * and prints a tuple's remote address as text.
 */
#include <FirewallFlows/flow_packet.hpp>

#include <packet_bridge/packet.hpp>

#include <arpa/inet.h>
#include <netinet/in.h>

#include <cstring>

namespace sarn::flows {

std::optional<platform::FlowTuple> flowOfPacket(std::span<const std::uint8_t> packet, int outInterface) {
  bridge::Packet p;
  if (bridge::parse_packet(packet, p) != bridge::ParseStatus::ok) return std::nullopt;
  platform::FlowTuple flow;
  flow.family = p.version == 4 ? AF_INET : AF_INET6;
  // Whatever is not TCP is called UDP, so this relies on parse_packet refusing other protocols
  // such as ICMP.
  flow.protocol = p.proto == bridge::kProtoTcp ? IPPROTO_TCP : IPPROTO_UDP;
  std::memcpy(flow.local.address.data(), p.src.b.data(), p.src.size());
  std::memcpy(flow.remote.address.data(), p.dst.b.data(), p.dst.size());
  flow.local.port = p.sport;
  flow.remote.port = p.dport;
  flow.interfaceIndex = outInterface;
  return flow;
}

std::string remoteAddressText(const platform::FlowTuple& flow) {
  char text[INET6_ADDRSTRLEN] = {};
  // A family that inet_ntop does not know gives an empty string.
  if (!::inet_ntop(flow.family, flow.remote.address.data(), text, sizeof text)) return {};
  return text;
}

}  // namespace sarn::flows
