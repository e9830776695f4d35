// One atlas pass over arbitrary bytes: a flows reply, a score cache and a firewall flows file,
// split at the first two NUL bytes. Whatever comes in, no figure is negative, each host appears
// once, and each place's sums are those of the hosts placed in it.
#include <sarnvpn/traffic/traffic_atlas.hpp>

#include <sarnvpn/connection/guardian_source.hpp>
#include <sarnvpn/shell/app_services.hpp>
#include <sarnvpn/testing/manual_main_queue.hpp>
#include <sarnvpn/testing/scripted_traffic.hpp>

#include <FirewallModel/json.hpp>
#include <SarnVPNKit/guardian/first_party.hpp>
#include <SarnVPNKit/guardian/score_cache.hpp>

#include <cctype>
#include <cstdlib>
#include <limits>
#include <set>
#include <string_view>

namespace {

using namespace sarn;
using namespace sarn::app;

// Clamps on overflow so the sums recomputed below saturate instead of wrapping: the maximum plus 1
// stays the maximum. Overflow in either direction gives the maximum, which suits only the
// non-negative figures that the host loop has already checked.
std::int64_t sat(std::int64_t a, std::int64_t b) {
  std::int64_t r = 0;
  return __builtin_add_overflow(a, b, &r) ? std::numeric_limits<std::int64_t>::max() : r;
}

// Returns the text before the first NUL and moves `rest` past it: on "a\0b\0c" two calls give "a"
// and "b" and leave "c". Without a NUL the whole text is returned and `rest` becomes empty, so
// later parts are empty too.
std::string_view cut(std::string_view& rest) {
  const auto at = rest.find('\0');
  const auto part = rest.substr(0, at);
  rest = at == std::string_view::npos ? std::string_view() : rest.substr(at + 1);
  return part;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  std::string_view rest(reinterpret_cast<const char*>(data), size);
  const auto flowsText = cut(rest);
  const auto scoresText = cut(rest);
  const auto firewallText = rest;

  auto traffic = std::make_shared<sarn::app::testing::ScriptedTrafficSource>();
  traffic->reply = LiveGuardianSource::decodeFlows(Bytes(flowsText.begin(), flowsText.end()));
  // A part that does not parse leaves its source as constructed, so the pass still runs on the
  // others.
  if (auto cache = kit::GuardianScoreCache::fromJSONText(scoresText)) traffic->cache = std::move(*cache);
  sarn::app::testing::FlowRowsFirewall fw;
  if (auto rows = firewall::decode<firewall::FWFlows>(firewallText)) fw.setFlows(std::move(rows.value->flows));

  sarn::app::testing::ManualMainQueue queue;
  // The atlas holds plain pointers to `queue` and `fw`, so both are declared before it and outlive
  // it.
  MacTrafficAtlas atlas({.queue = &queue, .traffic = traffic, .firewall = &fw,
                         .firstParty = [] { return std::make_shared<const kit::FirstPartySet>(); }});
  atlas.refresh();
  // Runs what the refresh queued before the results are read.
  queue.drain();

  std::set<std::string_view> seen;
  for (const auto& h : atlas.hosts()) {
    if (!seen.insert(h.host).second) std::abort();
    if (h.bytes < 0 || h.connections < 0 || h.blocked < 0) std::abort();
  }
  for (const auto& p : atlas.places()) {
    std::int64_t hosts = 0, bytes = 0, connections = 0, blocked = 0;
    for (const auto& h : atlas.hosts()) {
      if (!h.cc) continue;
      std::string code = *h.cc;
      // Host codes may come in either case, so "de" counts towards the place "DE".
      for (char& c : code) c = static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
      if (code != p.id) continue;
      hosts = sat(hosts, 1);
      bytes = sat(bytes, h.bytes);
      connections = sat(connections, h.connections);
      blocked = sat(blocked, h.blocked);
    }
    // With no negative terms, the clamped sums do not depend on the order of the hosts.
    if (!MacTrafficAtlas::centroid(p.id) || p.hosts != hosts || p.bytes != bytes || p.connections != connections ||
        p.blocked != blocked)
      std::abort();
  }
  for (const auto& l : atlas.appCountryLinks())
    if (!(l.value > 0) || l.to.empty()) std::abort();
  return 0;
}
