// The observable state of the Guardian traffic screens: the tunnel's flow report and the score
// cache as last fetched, the on-demand scan of up to 100 destinations and its kept report, and the
// filters and expanded groups the views read and write. Main queue only; the source's completions
// come there too. A reply that arrives after the model is gone is dropped.
#pragma once

#include <sarnvpn/connection/guardian_source.hpp>
#include <sarnvpn/guardian/guardian_facts.hpp>
#include <sarnvpn/guardian/guardian_report_store.hpp>
#include <sarnvpn/guardian/traffic_filters.hpp>
#include <sarnvpn/shell/signal.hpp>

#include <SarnVPNKit/guardian/records.hpp>
#include <SarnVPNKit/guardian/score_cache.hpp>
#include <SarnVPNKit/guardian/score_reply.hpp>
#include <platform/date.hpp>

#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

namespace sarn::app {

class GuardianTrafficModel {
 public:
  static constexpr std::size_t kMaxScanHosts = 100;
  using Done = std::function<void()>;

  struct Services {
    StoreProvider store;  // where the scan report is kept; none: nothing is kept or loaded
    std::function<platform::Date()> now;  // default: the clock
    // The scoring service's host, whose names are never scanned; default: the endpoints' own.
    std::optional<std::string> ownHost;
  };

  // Loads the saved report; fetches nothing.
  GuardianTrafficModel(std::shared_ptr<GuardianTrafficSource> source, Services services);
  ~GuardianTrafficModel();
  GuardianTrafficModel(const GuardianTrafficModel&) = delete;
  GuardianTrafficModel& operator=(const GuardianTrafficModel&) = delete;

  GuardianTrafficSource& source() const { return *source_; }
  const std::optional<kit::GuardianFlows>& flows() const { return flows_; }
  const kit::GuardianScoreCache& cache() const { return cache_; }
  bool scanning() const { return scanning_; }
  const std::optional<GuardianScanError>& scanError() const { return scanError_; }
  const std::optional<kit::GuardianScanReport>& report() const { return report_; }
  const std::optional<platform::Date>& reportAt() const { return reportAt_; }
  bool confirming() const { return confirming_; }
  bool asking() const { return asking_; }
  bool openReport() const { return openReport_; }
  // groupFilter, protocolFilter, countryFilter, kindFilter and query as the list reads them.
  const TrafficFilters& filters() const { return filters_; }
  const std::optional<std::string>& groupFilter() const { return filters_.group; }
  const std::optional<GuardianProtocol>& protocolFilter() const { return filters_.protocol; }
  const std::optional<std::string>& countryFilter() const { return filters_.country; }
  GuardianTrafficFilter kindFilter() const { return filters_.kind; }
  const std::string& query() const { return filters_.query; }
  const std::map<std::string, bool, std::less<>>& toggled() const { return toggled_; }
  // Advances whenever `flows` or `cache` is written: what the destination facts are built from.
  std::uint64_t dataRevision() const { return dataRevision_; }

  // The fields the views write.
  void setConfirming(bool on);
  void setAsking(bool on);
  void setOpenReport(bool on);
  void setKindFilter(GuardianTrafficFilter kind);
  void setQuery(std::string query);
  void setToggled(std::map<std::string, bool, std::less<>> toggled);
  void setToggled(std::string_view group, bool expanded);

  // The flow report (none when the tunnel gives none), then the score cache.
  void reload(Done done = {});
  // Asks the tunnel to clear its flow table; its report replaces `flows` when there is one.
  void clear(Done done = {});
  // Rare and unusual rows first, then every row whose host is not among them.
  std::vector<kit::GuardianFlow> scanCandidates() const;
  // The candidates without the scoring service's own hosts, at most 100.
  std::vector<kit::GuardianFlow> scanHosts() const;
  // Sends scanHosts() as they are now; nothing without a flow report or while a scan runs.
  void scan(Done done = {});

  void clearFilters();
  // A second selection of the same value deselects it.
  void selectGroup(const std::string& group);
  void selectProtocol(GuardianProtocol protocol);
  void selectCountry(const std::string& code);
  // The user's toggle, else open when a row needs attention, else open while selected.
  bool isExpanded(std::string_view group, std::span<const GuardianFlowFacts> rows) const;

  // After every write of a published field.
  Signal& changed() { return changed_; }

 private:
  struct Life {};
  template <typename F>
  auto guarded(F f);
  void loadCache();
  // The group, class and country selections, without notifying.
  void clearSelections();

  const std::shared_ptr<GuardianTrafficSource> source_;
  Services s_;
  std::optional<kit::GuardianFlows> flows_;
  kit::GuardianScoreCache cache_;
  bool scanning_ = false;
  std::optional<GuardianScanError> scanError_;
  std::optional<kit::GuardianScanReport> report_;
  std::optional<platform::Date> reportAt_;
  bool confirming_ = false;
  bool asking_ = false;
  bool openReport_ = false;
  TrafficFilters filters_;
  std::map<std::string, bool, std::less<>> toggled_;
  std::uint64_t dataRevision_ = 0;
  Signal changed_;
  std::shared_ptr<Life> life_ = std::make_shared<Life>();
};

}  // namespace sarn::app
