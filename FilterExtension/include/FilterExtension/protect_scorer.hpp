// The protect-only scorer: while the tunnel is down it collects the destinations without a fresh
// score, sends them in batches to the scoring service straight over this machine's network (its
// socket carries the own mark, so neither the filter's queue nor the tunnel's routes take it), and
// merges the replies into the shared score cache. Every field is used on the provider's queue only.
#pragma once

#include <FilterExtension/protect.hpp>
#include <FilterExtension/protect_first_party.hpp>
#include <platform/http_session.hpp>

#include <nlohmann/json_fwd.hpp>

#include <asio/any_io_executor.hpp>

#include <chrono>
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

namespace sarn::firewall {
class FirewallStore;
}
namespace sarn::kit {
class SharedDefaults;
}

namespace sarn::filter {

class HttpProtectScorer final : public ProtectScorer, public std::enable_shared_from_this<HttpProtectScorer> {
 public:
  static constexpr std::size_t kMaxPending = 2000;
  static constexpr double kFirstRoundDelay = 30;  // seconds after creation
  static constexpr std::chrono::milliseconds kTimeout{15'000};
  static constexpr std::size_t kMaxReplyBytes = std::size_t{4} << 20;

  struct Options {
    std::shared_ptr<firewall::FirewallStore> store;  // the settings and the shared directory
    std::string group;
    std::string appKey;  // "X-App-Key"; never logged
    // The score endpoint and the host whose names are never queued; the scoring host setting's
    // (GuardianEndpoints) when left empty.
    std::string url;
    std::string ownHost;
    // A direct session with the own mark when none.
    std::shared_ptr<const platform::HttpClient> http;
    // Runs a job on the blocking pool; the request blocks there.
    std::function<void(std::function<void()>)> blocking;
    std::function<double()> now;  // seconds since 1970
    std::chrono::milliseconds timeout = kTimeout;  // connect, idle and whole request
  };

  static std::shared_ptr<HttpProtectScorer> create(Options options);

  // The "sarnshield" section of the remote configuration ("config"), clamped; defaults where a
  // value is missing or of another type.
  static Settings settingsFrom(kit::SharedDefaults* defaults);
  static Settings settingsFromConfig(std::string_view config);

  // Local names: the ten private suffixes, "localhost" and single labels.
  static bool isLocalName(std::string_view host);
  // Loopback, private, shared, link-local, multicast and reserved ranges; any length but 4 or 16.
  static bool isLocalAddress(const std::vector<std::uint8_t>& bytes);
  // The request body for these hosts in this order: {"cid", "hosts": [{"host", "ports"[, "ips"]}]}.
  static nlohmann::json requestBody(std::string_view cid, const std::vector<std::pair<std::string, std::set<std::int64_t>>>& hosts);

  Settings settings() override;
  void enqueue(const std::string& host, std::int64_t port, const std::string& address) override;
  void runRound(const Settings& settings, const std::string& cid, const ScoreTable& scores, const ProtectFirstParty& firstParty,
                double now, asio::any_io_executor queue, std::function<void(std::optional<ScoreTable>)> done) override;
  Report report() override;

  // For tests: the pending hosts and their ports, and whether a request is out.
  const std::map<std::string, std::set<std::int64_t>, std::less<>>& pending() const { return pending_; }
  bool inFlight() const { return inFlight_; }
  std::optional<double> lastRound() const { return lastRound_; }

 private:
  explicit HttpProtectScorer(Options options);
  void finishRound(const platform::HttpResult& result, const std::vector<std::string>& sent, const Settings& settings,
                   const ProtectFirstParty& firstParty, const std::function<void(std::optional<ScoreTable>)>& done);

  Options options_;
  std::map<std::string, std::set<std::int64_t>, std::less<>> pending_;
  bool inFlight_ = false;
  std::optional<double> lastRound_;
  double earliest_ = 0;
  std::int64_t scored_ = 0;
  std::optional<double> lastScoreAt_;
  std::optional<std::string> lastError_;
};

}  // namespace sarn::filter
