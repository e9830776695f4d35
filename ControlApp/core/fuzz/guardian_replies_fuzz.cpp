// The live Guardian source's readers of the tunnel's replies (snapshot and flow report) on
// arbitrary bytes, and the first-party clearing of whatever flow report they accept: every row
// stays, and no first-party row is left blocked or unusual.
#include <sarnvpn/connection/guardian_source.hpp>

#include <cstddef>
#include <cstdint>
#include <cstdlib>

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  using sarn::app::LiveGuardianSource;
  static const auto set = [] {
    sarn::kit::FirstPartySet s;
    s.add("sarnvpn.example", true, sarn::kit::FirstPartySet::Source::brand);
    s.add("198.51.100.0/24", false, sarn::kit::FirstPartySet::Source::api);
    return s;
  }();
  const sarn::app::Bytes reply(data, data + size);
  (void)LiveGuardianSource::decodeSnapshot(reply);
  const auto flows = LiveGuardianSource::decodeFlows(reply);
  if (!flows) return 0;
  const auto cleared = sarn::app::clearFirstPartyFlows(flows, set);
  if (!cleared || cleared->flows.size() != flows->flows.size() || cleared->sinceSecs != flows->sinceSecs) std::abort();
  for (const auto& f : cleared->flows)
    if (set.matches(f.host) && (f.blocked > 0 || f.unusual)) std::abort();
  return 0;
}
