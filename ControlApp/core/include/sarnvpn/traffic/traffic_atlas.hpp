// The traffic atlas: where this computer's traffic goes. Each pass merges the tunnel's flow table
// (bytes), the filter's flow records (apps), the score cache (country, organisation, verdict) and the
// refused-connection log into per-destination and per-country figures, and samples the tunnel's
// session counters into a day of throughput. One per process; main thread only.
#pragma once

#include <sarnvpn/shell/main_queue.hpp>
#include <sarnvpn/shell/signal.hpp>

#include <FirewallModel/records.hpp>
#include <platform/date.hpp>

#include <cstdint>
#include <deque>
#include <functional>
#include <memory>
#include <optional>
#include <set>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

namespace sarn::kit {
class FirstPartySet;
struct GuardianFlow;
struct GuardianScoreCache;
}  // namespace sarn::kit

namespace sarn::app {

class GuardianTrafficSource;
class GuardStore;
class MacFirewall;
class TunnelControl;

class MacTrafficAtlas {
 public:
  struct Host {
    std::string host;               // exact text, no case folding: the key
    std::optional<std::string> cc;  // the score's code as stored
    std::optional<std::string> org; // the score's service, else its label
    std::int64_t bytes = 0;         // tunnel bytes up + down
    std::int64_t connections = 0;
    std::int64_t blocked = 0;
    std::set<std::string> apps;
    bool flagged = false;
    friend bool operator==(const Host&, const Host&) = default;
  };
  struct Place {
    std::string id;  // upper-case code of the centroid table
    std::string name;
    double lat = 0;
    double lon = 0;
    std::int64_t hosts = 0;
    std::int64_t bytes = 0;
    std::int64_t connections = 0;
    std::int64_t blocked = 0;
    std::set<std::string> apps;
    friend bool operator==(const Place&, const Place&) = default;
  };
  struct Sample {
    platform::Date t;
    double rx = 0;  // bytes per second
    double tx = 0;
    friend bool operator==(const Sample&, const Sample&) = default;
  };
  struct AppCountryLink {
    std::string from;  // app id
    std::string to;    // upper-case country code
    double value = 0;  // firewall rows
    friend bool operator==(const AppCountryLink&, const AppCountryLink&) = default;
  };
  struct Centroid {
    std::string_view code;
    double lat;
    double lon;
  };

  static constexpr std::int64_t kLogRows = 2000;
  static constexpr double kSampleDays = 86400;
  static constexpr double kMinSampleInterval = 0.5;

  struct Sources {
    MainQueue* queue = nullptr;  // required: the loop's timer
    // The tunnel's flow table and the score cache; null: neither.
    std::shared_ptr<GuardianTrafficSource> traffic;
    const MacFirewall* firewall = nullptr;  // null: no firewall rows
    // The refused-connection log; null: none. Its completion must come (an inert log never answers).
    std::shared_ptr<GuardStore> guardStore;
    const TunnelControl* tunnel = nullptr;  // null: never connected
    // The locale's name of a region code; null or none: the code.
    std::function<std::optional<std::string>(std::string_view)> regionName;
    std::function<platform::Date()> now = platform::Date::now;
    // Default: the kit's current set.
    std::function<std::shared_ptr<const kit::FirstPartySet>()> firstParty;
    MainQueue::Clock::duration interval = std::chrono::seconds(5);
  };

  explicit MacTrafficAtlas(Sources sources);
  ~MacTrafficAtlas();
  MacTrafficAtlas(const MacTrafficAtlas&) = delete;
  MacTrafficAtlas& operator=(const MacTrafficAtlas&) = delete;

  const std::vector<Host>& hosts() const { return hosts_; }
  const std::vector<Place>& places() const { return places_; }
  const std::vector<firewall::FWFlow>& firewallFlows() const { return firewallFlows_; }
  const std::optional<platform::Date>& updatedAt() const { return updatedAt_; }
  const std::deque<Sample>& throughput() const { return throughput_; }
  const std::vector<platform::Date>& blockedAt() const { return blockedAt_; }
  // Whether the sampler holds a reading of the tunnel's counters to take the next rates from.
  bool hasCounterBaseline() const { return lastCounters_.has_value(); }
  // Emitted once per pass that publishes.
  Signal& changed() { return changed_; }

  // Counted: the loop runs while more starts than stops were made, so a page that is shown before
  // the one it replaces is hidden keeps the loop going. A start from zero runs a pass at once.
  void start();
  void stop();
  bool running() const { return starts_ > 0; }

  // One pass; `done` runs on the main queue after it, also when a newer pass published first (the
  // newer figures are what it then reads). Not called when the atlas is destroyed meanwhile.
  void refresh(std::function<void()> done = {});

  // Firewall rows per (app, upper-case country) of the published figures, most first.
  std::vector<AppCountryLink> appCountryLinks() const;

  // The fixed table of 80 centroids, by code; `code` is compared exactly (upper case).
  static const Centroid* centroid(std::string_view code);
  static const std::vector<Centroid>& centroids();

  // The merge of one pass's rows, in the published order. `tunnel` null: no tunnel rows; the
  // scores of `firstParty` hosts (null: none) are not used.
  static std::vector<Host> mergeHosts(const std::vector<kit::GuardianFlow>* tunnel,
                                      const std::vector<firewall::FWFlow>& firewall,
                                      const kit::GuardianScoreCache& scores, const kit::FirstPartySet* firstParty);
  std::vector<Place> groupPlaces(const std::vector<Host>& hosts) const;
  // The tunnel's counters read now: a sample, a new baseline, or nothing.
  void sampleThroughput();

 private:
  struct Life {};
  struct Pass;
  struct Counters {
    platform::Date at;
    std::uint64_t rx = 0;
    std::uint64_t tx = 0;
  };

  void afterFlows(const std::shared_ptr<Pass>& pass);
  void finish(const std::shared_ptr<Pass>& pass);
  void loopPass(std::uint64_t epoch);
  bool superseded(const Pass& pass) const;

  Sources s_;
  std::vector<Host> hosts_;
  std::vector<Place> places_;
  std::vector<firewall::FWFlow> firewallFlows_;
  std::optional<platform::Date> updatedAt_;
  std::deque<Sample> throughput_;
  std::vector<platform::Date> blockedAt_;
  std::optional<Counters> lastCounters_;
  Signal changed_;

  std::int64_t starts_ = 0;
  std::uint64_t loopEpoch_ = 0;  // a new loop each start from zero; an old loop's pass ends there
  MainQueue::TimerId sleep_ = 0;
  std::uint64_t passes_ = 0;     // generation of the newest pass started
  std::uint64_t published_ = 0;  // generation of the newest pass that published
  std::shared_ptr<Life> life_ = std::make_shared<Life>();
};

}  // namespace sarn::app
