// What the Ask assistant knows when it answers one question: a snapshot of this computer's traffic
// (destinations, countries, apps and their rules, the filter's records, today's refusals, the
// cached scores, the firewall's state and the user's rules), taken once per question so that every
// number the model can quote comes from one moment. A plain value; the gatherer builds it on the
// main queue from the atlas, the tunnel's flow table, the firewall controller and the refusal log.
#pragma once

#include <sarnvpn/shell/guard_store_row.hpp>

#include <SarnVPNKit/guardian/first_party.hpp>
#include <SarnVPNKit/guardian/records.hpp>
#include <SarnVPNKit/guardian/score_cache.hpp>
#include <platform/date.hpp>

#include <cstddef>
#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <set>
#include <string>
#include <string_view>
#include <vector>

namespace sarn::kit {
class Localizer;
class SharedDefaults;
}  // namespace sarn::kit

namespace sarn::app {

class GuardianTrafficSource;
class GuardStore;
class MacFirewall;
class MacTrafficAtlas;

struct MacAskFacts {
  // Names, organisations and app texts enter cut to this many characters.
  static constexpr std::size_t kCut = 80;
  static constexpr std::int64_t kLogRows = 2000;

  struct Host {
    std::string host;
    std::optional<std::string> cc;  // upper case
    std::optional<std::string> org;
    std::int64_t bytes = 0;
    std::int64_t connections = 0;
    std::int64_t blocked = 0;
    std::vector<std::string> apps;  // display names, in ascending order of the apps' ids
    bool flagged = false;
    friend bool operator==(const Host&, const Host&) = default;
  };
  struct Place {
    std::string cc;
    std::string name;
    std::int64_t hosts = 0;
    std::int64_t bytes = 0;
    std::int64_t connections = 0;
    std::int64_t blocked = 0;
    friend bool operator==(const Place&, const Place&) = default;
  };
  struct App {
    std::string id;
    std::string name;
    std::int64_t flows = 0;
    std::int64_t blocked = 0;
    std::string policy = "default";  // "default", "allow", "ask" or "block"
    std::string route = "auto";      // "auto", "direct" or "vpn"
    std::vector<std::string> allowHosts;
    std::vector<std::string> denyHosts;
    friend bool operator==(const App&, const App&) = default;
  };
  struct Flow {
    std::string app;
    std::string host;
    std::int64_t port = 0;
    bool udp = false;
    std::string verdict;  // "allow", "block" or "learned"
    std::string reason;
    platform::Date at;
    friend bool operator==(const Flow&, const Flow&) = default;
  };
  struct Refused {
    std::string host;
    std::string category;
    std::int64_t times = 0;
    platform::Date last;
    friend bool operator==(const Refused&, const Refused&) = default;
  };

  std::vector<Host> hosts;
  std::vector<Place> places;
  std::vector<App> apps;
  std::vector<Flow> flows;
  std::vector<Refused> refusedToday;  // newest refusal first
  kit::GuardianScoreCache scores;     // first-party hosts purged
  std::string firewallMode;           // "learn" or "enforce"; "" before the first snapshot
  bool firewallActive = false;
  bool protectInFirewall = true;
  std::vector<std::string> allowList;  // the user's rules for every app
  std::vector<std::string> denyList;
  std::int64_t sinceSecs = 0;
  std::optional<kit::GuardianFlows> tunnelFlows;  // none: the tunnel did not answer
  std::vector<GuardStoreRow> refusedRows;         // since local midnight, newest first

  // The one-line state the model reads with every question (fixed English).
  std::string stateLine() const;
  // Every host of `hosts`, `flows` and `refusedToday`, lower-cased.
  std::set<std::string> knownHosts() const;
  // The id of the app the text names: an exact id first, then an id or name ignoring case.
  std::optional<std::string> resolveApp(std::string_view text) const;
  // The cached score of exactly this key in one line ("not scored yet" without one).
  std::string scoreText(std::string_view host, const kit::Localizer& texts) const;
  // The name of the first app with exactly this id, else the id.
  std::string appName(std::string_view id) const;
  // One destination as the destinations tool writes it.
  std::string hostLine(const Host& host, const kit::Localizer& texts) const;

  // Where a snapshot comes from. Only the atlas is required; a missing source gives that part's
  // empty value.
  struct Sources {
    MacTrafficAtlas* atlas = nullptr;
    std::shared_ptr<GuardianTrafficSource> traffic;  // the tunnel's flow table and the score cache
    MacFirewall* firewall = nullptr;
    std::shared_ptr<GuardStore> guardStore;
    std::shared_ptr<kit::SharedDefaults> rulesStore;  // the user's rules for every app
    // The configuration's protection categories (key to bit), for the refusals' texts.
    std::function<std::map<std::string, int>()> categories;
    std::shared_ptr<const kit::Localizer> texts;  // none: the English texts
    std::function<platform::Date()> now = platform::Date::now;
    // The start of the local day; default: the user's calendar.
    std::function<std::optional<platform::Date>(platform::Date)> startOfDay;
    // Default: the kit's current set.
    std::function<std::shared_ptr<const kit::FirstPartySet>()> firstParty;
  };

  // Gathers snapshots on the main queue. Destroying it ends a gathering under way: its completion
  // then never runs, and no source is touched again.
  class Gatherer {
   public:
    using Done = std::function<void(MacAskFacts)>;
    explicit Gatherer(Sources sources);
    ~Gatherer();
    Gatherer(const Gatherer&) = delete;
    Gatherer& operator=(const Gatherer&) = delete;

    // Waits for an atlas pass, then the tunnel's flow table, then up to 2000 log rows, and hands a
    // fresh snapshot to `done` on the main queue. Never fails.
    void gather(Done done);

   private:
    struct Life {};
    struct Run;
    void afterAtlas(const std::shared_ptr<Run>& run);
    void afterFlows(const std::shared_ptr<Run>& run);
    void finish(const std::shared_ptr<Run>& run, std::vector<GuardStoreRow> rows);

    Sources s_;
    std::shared_ptr<Life> life_ = std::make_shared<Life>();
  };

  // The refusals since `startOfDay` grouped per exact host, newest first; `reasonText` names each.
  static std::vector<Refused> groupRefusals(const std::vector<GuardStoreRow>& refusedRows,
                                            const std::function<std::string(const GuardStoreRow&)>& reasonText);

  friend bool operator==(const MacAskFacts&, const MacAskFacts&) = default;
};

// The English texts, for a caller without a Localizer.
const kit::Localizer& askEnglishTexts();
// A data amount in tool texts: the file count style, a value below 0 as 0.
std::string askDataAmount(std::int64_t bytes);
// A country in tool texts: the locale's name of the code, else the code.
std::string askCountryName(std::string_view cc, const kit::Localizer& texts);

}  // namespace sarn::app
