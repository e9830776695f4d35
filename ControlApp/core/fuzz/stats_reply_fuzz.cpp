// The "get-stats" reply reader, and the session figures it feeds, on arbitrary bytes.
#include <sarnvpn/connection/tunnel_statistics.hpp>

#include <cstddef>
#include <cstdint>
#include <cstdlib>

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  static sarn::app::StatsSession session;
  const auto counters = sarn::app::parseStatsReply(std::span(data, size));
  if (!counters) return 0;
  const auto f = session.apply(*counters);
  // A delta or a total can never exceed the counter it came from.
  if (f.txDelta > counters->tx || f.rxDelta > counters->rx || f.sessionTx > counters->tx || f.sessionRx > counters->rx)
    std::abort();
  (void)sarn::app::rateText(f.txDelta);
  return 0;
}
