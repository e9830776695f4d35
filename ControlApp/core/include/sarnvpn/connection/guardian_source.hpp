// Sources of the tunnel's Guardian state: the snapshot half (snapshot and notes) and the traffic
// half (the flow report, clearing it, scoring now, the cached scores and the on-demand scan). The
// live source sends provider messages to the connected tunnel and the scan to the scoring service;
// the first-party filter hides the system's own hosts from whatever a source returns. Completions
// run on the main queue.
#pragma once

#include <sarnvpn/settings/settings_store.hpp>
#include <sarnvpn/shell/app_services.hpp>
#include <sarnvpn/shell/main_queue.hpp>
#include <sarnvpn/connection/vpn_preferences.hpp>

#include <SarnVPNKit/guardian/first_party.hpp>
#include <SarnVPNKit/guardian/records.hpp>
#include <SarnVPNKit/guardian/score_cache.hpp>
#include <SarnVPNKit/guardian/score_reply.hpp>
#include <platform/http_session.hpp>

#include <concepts>
#include <filesystem>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

namespace sarn::app {

class GuardianSource {
 public:
  using SnapshotDone = std::function<void(std::optional<kit::GuardianSnapshot>)>;
  using NotesDone = std::function<void(std::optional<std::string>)>;
  static constexpr std::string_view kGet = "guardian-get";
  static constexpr std::string_view kNotes = "guardian-notes";

  virtual ~GuardianSource() = default;
  // Sends `message` and decodes the reply as a snapshot; none when there is none.
  virtual void snapshot(std::string_view message, SnapshotDone done) = 0;
  // The tunnel's pending notes as text; none when there are none.
  virtual void notes(NotesDone done) = 0;
  // Sends `message` and hands back the reply's bytes undecoded; none when nothing came back.
  // A source that reaches no tunnel answers none.
  virtual void raw(std::string_view message, std::function<void(std::optional<Bytes>)> done) {
    (void)message;
    done(std::nullopt);
  }
  void snapshot(SnapshotDone done) { snapshot(kGet, std::move(done)); }
};

// Why an on-demand scan gave no report.
enum class GuardianScanError { offline, busy, timedOut, quota, failed };

class GuardianTrafficSource {
 public:
  using FlowsDone = std::function<void(std::optional<kit::GuardianFlows>)>;
  using ScanResult = std::variant<kit::GuardianScanReport, GuardianScanError>;
  using ScanDone = std::function<void(ScanResult)>;

  virtual ~GuardianTrafficSource() = default;
  // The tunnel's flow report; none when there is none.
  virtual void flows(FlowsDone done) = 0;
  // Clears the tunnel's flow table (and its scores); the emptied report, or none.
  virtual void clear(FlowsDone done) = 0;
  // Asks the tunnel to score its destinations now; nothing comes back.
  virtual void scoreNow() = 0;
  // The shared score cache as it is now; empty when it cannot be read. Main thread.
  virtual kit::GuardianScoreCache cachedScores() = 0;
  // The same cache lent to `read` for lookups, without a copy where the source can; the reference
  // lives only during the call. Main thread.
  virtual void readCachedScores(const std::function<void(const kit::GuardianScoreCache&)>& read) { read(cachedScores()); }
  // Sends up to 100 of the destinations to the scoring service; the report or why not.
  virtual void scan(std::vector<kit::GuardianFlow> flows, ScanDone done) = 0;
};

// The report with the blocked counts and unusual marks of first-party rows cleared (every row kept),
// and one log line with how many rows changed; none for none.
std::optional<kit::GuardianFlows> clearFirstPartyFlows(std::optional<kit::GuardianFlows> flows,
                                                       const kit::FirstPartySet& firstParty);
std::optional<kit::GuardianFlows> clearFirstPartyFlows(std::optional<kit::GuardianFlows> flows);
// The cache without first-party entries, and one log line with how many were removed.
kit::GuardianScoreCache purgeFirstPartyScores(kit::GuardianScoreCache cache, const kit::FirstPartySet& firstParty);

// What the live source's cached scores and scan need beyond the tunnel.
struct GuardianSourceServices {
  StoreProvider store;  // the settings store ("cid"); none: an empty client id
  BlockingQueue queue;  // where the scan's request runs
  MainQueue* main = nullptr;  // where the scan's result goes; must outlive every scan
  // The Localizer's language; a scan sends it up to its first "-", "en" when that is empty.
  std::string language = "en";
  // Where the scan is sent (default: the scorer's direct session). Tests reroute it.
  std::shared_ptr<const platform::HttpClient> http;
  // The score cache's directory; none: the process's shared directory.
  std::optional<std::filesystem::path> scoresDirectory;
};

class LiveGuardianSource final : public GuardianSource, public GuardianTrafficSource {
 public:
  using Services = GuardianSourceServices;

  LiveGuardianSource(std::shared_ptr<VpnPreferences> preferences, std::shared_ptr<TunnelSession> session,
                     std::string tunnelBundleID, Services services = {});

  // Sends a message to the first of the tunnel's configurations, only while its session is
  // connected; the reply bytes, or none. Every call reads the configurations anew.
  void raw(std::string_view message, std::function<void(std::optional<Bytes>)> done) override;
  void snapshot(std::string_view message, SnapshotDone done) override;
  void notes(NotesDone done) override;

  void flows(FlowsDone done) override;
  void clear(FlowsDone done) override;
  void scoreNow() override;
  // Through one reader per source, which parses the file again only when its bytes changed.
  kit::GuardianScoreCache cachedScores() override;
  // The reader's own table.
  void readCachedScores(const std::function<void(const kit::GuardianScoreCache&)>& read) override;
  // Without a queue and a main queue, or when no request can be built: `failed`, nothing sent.
  // A result that arrives after the source is gone is dropped.
  void scan(std::vector<kit::GuardianFlow> flows, ScanDone done) override;

  // A reply read as a snapshot: a JSON object of the snapshot's form, else none.
  static std::optional<kit::GuardianSnapshot> decodeSnapshot(const Bytes& reply);
  // A reply read as a flow report, with the same depth bound; else none.
  static std::optional<kit::GuardianFlows> decodeFlows(const Bytes& reply);
  // What the scoring service's answer to a scan means.
  static ScanResult scanResult(const platform::HttpResult& result);

 private:
  struct Alive {};

  std::shared_ptr<VpnPreferences> preferences_;
  std::shared_ptr<TunnelSession> session_;
  const std::string bundleID_;
  Services services_;
  kit::GuardianScoreCacheReader scores_;
  std::shared_ptr<Alive> alive_ = std::make_shared<Alive>();
};

class FirstPartyFiltered final : public GuardianSource, public GuardianTrafficSource {
 public:
  using SetProvider = std::function<std::shared_ptr<const kit::FirstPartySet>()>;
  // `firstParty`: the current set, taken anew at each call (default: the kit's current one).
  explicit FirstPartyFiltered(std::shared_ptr<GuardianSource> base, SetProvider firstParty = defaultSet())
      : base_(std::move(base)), firstParty_(std::move(firstParty)) {}
  // Either role may be missing (null); its operations then give their empty answers.
  FirstPartyFiltered(std::shared_ptr<GuardianSource> base, std::shared_ptr<GuardianTrafficSource> traffic,
                     SetProvider firstParty = defaultSet())
      : base_(std::move(base)), traffic_(std::move(traffic)), firstParty_(std::move(firstParty)) {}
  // A source in both roles.
  template <typename Source>
    requires std::derived_from<Source, GuardianSource> && std::derived_from<Source, GuardianTrafficSource>
  explicit FirstPartyFiltered(const std::shared_ptr<Source>& base, SetProvider firstParty = defaultSet())
      : base_(base), traffic_(base), firstParty_(std::move(firstParty)) {}

  using GuardianSource::snapshot;
  // The base's snapshot without the block events of first-party hosts.
  void snapshot(std::string_view message, SnapshotDone done) override;
  // The base's notes, unchanged.
  void notes(NotesDone done) override;
  // The base's reply, unchanged.
  void raw(std::string_view message, std::function<void(std::optional<Bytes>)> done) override;

  // The base's report with first-party rows no longer blocked or unusual.
  void flows(FlowsDone done) override;
  void clear(FlowsDone done) override;
  void scoreNow() override;
  // The base's cache without first-party entries (the file is not written).
  kit::GuardianScoreCache cachedScores() override;
  // The base's table itself when it holds no first-party entry; else a purged copy.
  void readCachedScores(const std::function<void(const kit::GuardianScoreCache&)>& read) override;
  // The flows without first-party rows go to the base; without a base, `failed`.
  void scan(std::vector<kit::GuardianFlow> flows, ScanDone done) override;

  static SetProvider defaultSet();

 private:
  std::shared_ptr<const kit::FirstPartySet> currentSet() const;

  std::shared_ptr<GuardianSource> base_;
  std::shared_ptr<GuardianTrafficSource> traffic_;
  SetProvider firstParty_;
};

}  // namespace sarn::app
