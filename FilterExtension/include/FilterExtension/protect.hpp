// What the flow decision asks of the protect data: a destination's cached score and the protect
// lists. The lists are built from the Guardian profiles elsewhere; the decision only matches.
#pragma once

#include <FilterExtension/protect_first_party.hpp>

#include <asio/any_io_executor.hpp>

#include <cstdint>
#include <functional>
#include <map>
#include <optional>
#include <string>
#include <string_view>

namespace sarn::filter {

// A destination's cached verdict from the scoring service.
struct ProtectScore {
  std::string verdict;            // "blocked", "suspicious", ...
  std::optional<std::string> cc;  // the destination's country code
  double expires = 0;             // seconds since 1970
};

// Cached scores by lower-case host.
using ScoreTable = std::map<std::string, ProtectScore, std::less<>>;

// The protect-only scorer as the filter drives it. Its calls come from the filter's queue.
class ProtectScorer {
 public:
  // The scoring settings of the remote configuration.
  struct Settings {
    bool enabled = true;
    std::int64_t intervalSecs = 600;  // between two requests
    std::int64_t batch = 100;         // hosts per request
    friend bool operator==(const Settings&, const Settings&) = default;
  };
  struct Report {
    std::int64_t pending = 0;  // hosts waiting to be scored
    std::int64_t scored = 0;   // cache entries stored from replies since the scorer was made
    std::optional<double> lastScoreAt;
    std::optional<std::string> lastError;
  };
  virtual ~ProtectScorer() = default;
  // Read again at every settings tick.
  virtual Settings settings() = 0;
  virtual void enqueue(const std::string& host, std::int64_t port, const std::string& address) = 0;
  // One scoring round at `now` (seconds since 1970). When a request went out, `done` runs on
  // `queue` once its reply is handled, with the reloaded score table after a success, else none.
  virtual void runRound(const Settings& settings, const std::string& cid, const ScoreTable& scores,
                        const ProtectFirstParty& firstParty, double now, asio::any_io_executor queue,
                        std::function<void(std::optional<ScoreTable>)> done) = 0;
  virtual Report report() = 0;
};

class ProtectListMatcher {
 public:
  virtual ~ProtectListMatcher() = default;
  // The name of a list that holds the host (or a domain above it) or the address.
  virtual std::optional<std::string> match(std::string_view host, std::string_view address) const = 0;
  // The name of a list that blocks the country `cc`.
  virtual std::optional<std::string> countryList(std::string_view cc) const = 0;
};

}  // namespace sarn::filter
