#include <sarnvpn/connection/tunnel_statistics.hpp>

#include <sarnvpn/shell/byte_count_formatter.hpp>

#include <platform/tunnel_control/protocol.hpp>

#include <string_view>

namespace sarn::app {
namespace {

// An integer token from 0 to 2^64-1. Counters are whole bytes: a negative value would wrap and a
// fraction has no meaning, so both are refused with the rest.
std::optional<std::uint64_t> counter(const nlohmann::json& object, const char* key) {
  const auto it = object.find(key);
  if (it == object.end()) return std::nullopt;
  if (it->is_number_unsigned()) return it->get<std::uint64_t>();
  if (it->is_number_integer()) {
    const auto v = it->get<std::int64_t>();
    if (v >= 0) return static_cast<std::uint64_t>(v);
  }
  return std::nullopt;
}

}  // namespace

std::optional<TunnelCounters> parseStatsReply(std::span<const std::uint8_t> reply) {
  if (reply.empty()) return std::nullopt;
  // The control protocol's reader: bounded nesting and UTF-8 checked.
  const auto doc = platform::tunnel_control::parseDocument(
      std::string_view(reinterpret_cast<const char*>(reply.data()), reply.size()));
  if (!doc || !doc->is_object()) return std::nullopt;
  const auto tx = counter(*doc, "tx");
  const auto rx = counter(*doc, "rx");
  if (!tx || !rx) return std::nullopt;
  return TunnelCounters{*tx, *rx};
}

StatsSession::Figures StatsSession::apply(TunnelCounters sample) {
  if (!base) {
    base = sample;
    last = sample;
  }
  Figures f;
  f.txDelta = sample.tx >= last.tx ? sample.tx - last.tx : 0;
  f.rxDelta = sample.rx >= last.rx ? sample.rx - last.rx : 0;
  last = sample;
  f.sessionTx = sample.tx >= base->tx ? sample.tx - base->tx : 0;
  f.sessionRx = sample.rx >= base->rx ? sample.rx - base->rx : 0;
  return f;
}

std::string rateText(std::uint64_t bytesPerSecond) {
  return ByteCountFormatter::string(bytesPerSecond, ByteCountFormatter::CountStyle::binary) + "/s";
}

}  // namespace sarn::app
