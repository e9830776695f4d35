/*
 * Collects the hosts that flows reach and, one round at a time, posts them to the scoring service
 * and merges the reply into the shared score file. enqueue screens hosts into pending_; runRound
 * picks those without a live score and performs the request on the blocking pool; finishRound,
 * posted back to the caller's queue, stores the result and hands on a fresh table. The pending
 * hosts, the round's times and the in-flight mark have no lock here, so calls must be made on the
 * queue that is given to runRound.
 */
#include <FilterExtension/protect_scorer.hpp>

#include <FilterExtension/protect_lists.hpp>
#include <FilterExtension/protect_score_file.hpp>
#include <FirewallModel/firewall_store.hpp>
#include <SarnVPNKit/guardian/endpoints.hpp>
#include <SarnVPNKit/shared_defaults.hpp>
#include <platform/net_marks.hpp>
#include <platform/shared_file.hpp>
#include <runtime/log.hpp>

#include <asio/post.hpp>

#include <nlohmann/json.hpp>

#include <algorithm>
#include <array>
#include <cmath>
#include <stdexcept>
#include <utility>

namespace sarn::filter {
namespace {

using json = nlohmann::json;

constexpr std::string_view kLog = "com.sarnvpn.filter";

// Tested in this order, as the names of a home or office network end.
constexpr std::array<std::string_view, 10> kLocalSuffixes = {".local", ".localhost", ".home",     ".home.arpa", ".internal",
                                                             ".lan",   ".arpa",      ".intranet", ".corp",      ".private"};

// No store, no container and a directory that does not open all give nothing. finishRound then
// passes a null directory on, and the merge counts the reply without writing.
std::optional<platform::SharedFiles> sharedFiles(const firewall::FirewallStore* store, std::string_view group) {
  if (!store) return std::nullopt;
  const auto dir = store->container(group);
  if (!dir) return std::nullopt;
  auto files = platform::SharedFiles::open(*dir);
  if (!files) return std::nullopt;
  return std::move(*files.value);
}

// A whole number of seconds from a JSON number, held within [low, high].
std::int64_t clampedSeconds(const json& v, double low, double high) {
  // Clamping happens on the double, before the cast, so 1e30 becomes the upper bound instead of an
  // undefined conversion. 59.9 is cut to 59 and then raised to 60 where that is the lower bound.
  // The batch size goes through here too.
  return static_cast<std::int64_t>(std::clamp(std::trunc(v.get<double>()), low, high));
}

}  // namespace

// The instance must be owned by a shared_ptr because runRound takes weak_from_this. The pool is
// checked here since a round uses it without testing.
std::shared_ptr<HttpProtectScorer> HttpProtectScorer::create(Options options) {
  if (!options.blocking) throw std::invalid_argument("the scorer needs a blocking pool");
  return std::shared_ptr<HttpProtectScorer>(new HttpProtectScorer(std::move(options)));
}

HttpProtectScorer::HttpProtectScorer(Options options) : options_(std::move(options)) {
  if (options_.url.empty()) options_.url = kit::GuardianEndpoints::score();
  if (options_.ownHost.empty()) options_.ownHost = kit::GuardianEndpoints::ownHost();
  if (!options_.http)
    options_.http = std::make_shared<platform::HttpSession>(platform::HttpSession::direct(platform::net::kOwnMark));
  // Wall-clock seconds since 1970, as the stored expiries are compared with this time, also after
  // a restart.
  if (!options_.now) {
    options_.now = [] {
      return std::chrono::duration<double>(std::chrono::system_clock::now().time_since_epoch()).count();
    };
  }
  // Has to follow the clock's default above. runRound refuses rounds before this moment.
  earliest_ = options_.now() + kFirstRoundDelay;
}

// Each setting falls back alone: a wrong type for one leaves the others in force. Numbers out of
// range are held, so an interval of 10 becomes 60 and a batch of 500 becomes 100.
ProtectScorer::Settings HttpProtectScorer::settingsFromConfig(std::string_view config) {
  Settings s;
  const auto doc = ProtectScoreFile::parseObject(config);
  if (!doc) return s;
  const auto section = doc->find("sarnshield");
  if (section == doc->end() || !section->is_object()) return s;
  if (const auto v = section->find("enabled"); v != section->end() && v->is_boolean()) s.enabled = v->get<bool>();
  if (const auto v = section->find("score_interval_secs"); v != section->end() && v->is_number())
    s.intervalSecs = clampedSeconds(*v, 60, 86400);
  if (const auto v = section->find("score_batch"); v != section->end() && v->is_number())
    s.batch = clampedSeconds(*v, 1, 100);
  return s;
}

ProtectScorer::Settings HttpProtectScorer::settingsFrom(kit::SharedDefaults* defaults) {
  if (!defaults) return {};
  const auto config = defaults->stringForKey("config");
  if (!config) return {};
  return settingsFromConfig(*config);
}

ProtectScorer::Settings HttpProtectScorer::settings() {
  return settingsFrom(options_.store ? options_.store->defaults(options_.group).get() : nullptr);
}

// The suffixes begin with a dot, so the last label must match whole: "nas.lan" is local, "my.wlan"
// is not. A name without a dot, such as "printer", is local as well.
bool HttpProtectScorer::isLocalName(std::string_view host) {
  for (const auto suffix : kLocalSuffixes)
    if (host.ends_with(suffix)) return true;
  return host == "localhost" || host.find('.') == std::string_view::npos;
}

bool HttpProtectScorer::isLocalAddress(const std::vector<std::uint8_t>& b) {
  if (b.size() == 4) {
    // Bytes are in network order. The mask 0xc0 covers 100.64 to 100.127 (100 & 0xc0 is 64, 128 &
    // 0xc0 is 128), and 0xf0 covers 172.16 to 172.31. From 224 upwards lie multicast, reserved and
    // broadcast addresses.
    return b[0] == 0 || b[0] == 10 || (b[0] == 100 && (b[1] & 0xc0) == 64) || b[0] == 127 || (b[0] == 169 && b[1] == 254) ||
           (b[0] == 172 && (b[1] & 0xf0) == 16) || (b[0] == 192 && b[1] == 168) || b[0] >= 224;
  }
  if (b.size() == 16) {
    const bool zeroHead = std::all_of(b.begin(), b.begin() + 15, [](std::uint8_t x) { return x == 0; });
    if (zeroHead && (b[15] == 0 || b[15] == 1)) return true;  // :: and ::1
    // In turn fc00::/7 (first byte fc or fd), link-local fe80::/10 (fe80 to febf) and multicast
    // ff00::/8.
    return (b[0] & 0xfe) == 0xfc || (b[0] == 0xfe && (b[1] & 0xc0) == 0x80) || b[0] == 0xff;
  }
  // Any other length is no address that can be judged, so it counts as local and enqueue drops it.
  return true;
}

json HttpProtectScorer::requestBody(std::string_view cid,
                                    const std::vector<std::pair<std::string, std::set<std::int64_t>>>& hosts) {
  json list = json::array();
  for (const auto& [host, ports] : hosts) {
    json item{{"host", host}, {"ports", json(ports)}};  // a set: ascending
    // A host that is itself an address is repeated under "ips"; a name is sent without that key.
    if (ProtectLists::addressBytes(host)) item["ips"] = json::array({host});
    list.push_back(std::move(item));
  }
  return json{{"cid", cid}, {"hosts", std::move(list)}};
}

void HttpProtectScorer::enqueue(const std::string& host, std::int64_t port, const std::string& address) {
  if (kit::GuardianEndpoints::isOwn(host, options_.ownHost)) return;
  const auto hostBytes = ProtectLists::addressBytes(host);
  if (hostBytes && isLocalAddress(*hostBytes)) return;
  if (!address.empty())
    if (const auto remote = ProtectLists::addressBytes(address); remote && isLocalAddress(*remote)) return;
  // Names alone are tested here. An IPv6 literal such as 2001:db8::2 has no dot and would
  // otherwise pass for a local name.
  if (!hostBytes && isLocalName(host)) return;
  // Looked up before the size limit, so a host already waiting still gains ports when the queue is
  // full.
  if (const auto it = pending_.find(host); it != pending_.end()) {
    it->second.insert(port);
    return;
  }
  if (pending_.size() >= kMaxPending) return;
  pending_.emplace(host, std::set<std::int64_t>{port});
}

// Does nothing unless scoring is on, no request is in flight, the start delay and the interval
// have passed and a cid exists. None of the early returns calls done.
void HttpProtectScorer::runRound(const Settings& settings, const std::string& cid, const ScoreTable& scores,
                                 const ProtectFirstParty& firstParty, double now, asio::any_io_executor queue,
                                 std::function<void(std::optional<ScoreTable>)> done) {
  if (!settings.enabled || inFlight_ || now < earliest_ || cid.empty()) return;
  if (lastRound_ && now - *lastRound_ < static_cast<double>(settings.intervalSecs)) return;

  std::int64_t withheld = 0;
  std::vector<std::pair<std::string, std::set<std::int64_t>>> selected;
  for (auto it = pending_.begin(); it != pending_.end();) {
    const auto score = scores.find(it->first);
    if (firstParty.contains(it->first)) {
      ++withheld;
    } else if (score == scores.end() || !(score->second.expires > now)) {
      selected.emplace_back(it->first, it->second);
      ++it;
      continue;
    }
    it = pending_.erase(it);
  }
  if (withheld > 0) SARN_LOG_INFO(kLog, "protect-only: {} first-party destination(s) withheld", withheld);
  if (selected.empty()) return;

  // Hosts seen on the most ports go first, and ties keep their order. With a batch of 100 and 130
  // candidates, 30 stay in pending_ for a later round.
  std::stable_sort(selected.begin(), selected.end(),
                   [](const auto& a, const auto& b) { return a.second.size() > b.second.size(); });
  if (selected.size() > static_cast<std::size_t>(settings.batch)) selected.resize(static_cast<std::size_t>(settings.batch));

  platform::HttpRequest request;
  try {
    request.body = requestBody(cid, selected).dump();
  } catch (const json::exception&) {
    return;  // a host that is not UTF-8
  }
  request.method = "POST";
  request.url = options_.url;
  request.headers = {{"Content-Type", "application/json"}, {"X-App-Key", options_.appKey}};
  request.limits.connect = options_.timeout;
  request.limits.idle = options_.timeout;
  request.limits.total = options_.timeout;
  request.limits.maxBodyBytes = kMaxReplyBytes;

  std::vector<std::string> sent;
  sent.reserve(selected.size());
  for (auto& [host, ports] : selected) sent.push_back(std::move(host));
  // Both are set before the work is handed over, so another call in the meantime returns at the
  // checks above.
  inFlight_ = true;
  lastRound_ = now;
  // The pool's work holds a weak reference, so a slow request does not keep the scorer alive. It
  // uses its own copies and touches no member; the reply is handled after the post to the queue.
  options_.blocking([weak = weak_from_this(), http = options_.http, request = std::move(request), sent = std::move(sent),
                     settings, firstParty, queue, done = std::move(done)]() mutable {
    auto result = http->perform(request);
    asio::post(queue, [weak, result = std::move(result), sent = std::move(sent), settings, firstParty = std::move(firstParty),
                       done = std::move(done)] {
      if (const auto self = weak.lock()) self->finishRound(result, sent, settings, firstParty, done);
    });
  });
}

void HttpProtectScorer::finishRound(const platform::HttpResult& result, const std::vector<std::string>& sent,
                                    const Settings& settings, const ProtectFirstParty& firstParty,
                                    const std::function<void(std::optional<ScoreTable>)>& done) {
  // Cleared first so that each outcome below lets a later round start. Success takes no transport
  // error, status 200 and a body that parses as an object.
  inFlight_ = false;
  const long status = result.response ? result.response->status : 0;
  if (result.error) {
    lastError_ = "error " + std::to_string(result.error->code);
  } else if (status == 200 && !result.response->body.empty()) {
    if (const auto reply = ProtectScoreFile::parseObject(result.response->body)) {
      const auto dir = sharedFiles(options_.store.get(), options_.group);
      const double now = options_.now();
      const auto stored = ProtectScoreFile::merge(*reply, dir ? &*dir : nullptr, firstParty, now);
      // Every host sent is removed, whether or not the reply scored it. On a failure they all stay
      // queued for the next round.
      for (const auto& host : sent) pending_.erase(host);
      scored_ += stored;
      lastScoreAt_ = now;
      lastError_.reset();
      SARN_LOG_INFO(kLog, "protect-only score: {} sent, {} stored", sent.size(), stored);
      // Read back from the file, so the table also has entries from earlier rounds; without a
      // directory it is empty.
      if (done) done(ProtectScoreFile::table(ProtectScoreFile::read(dir ? &*dir : nullptr)));
      return;
    }
    lastError_ = "status " + std::to_string(status);
  } else {
    lastError_ = "status " + std::to_string(status);
  }
  SARN_LOG_ERROR(kLog, "protect-only score: {} host(s), {}", sent.size(), *lastError_);
  // Puts the last round in the future, which doubles the wait: at time 1000 with an interval of
  // 600 it becomes 1600, and the next round may start at 2200.
  if (status == 429) lastRound_ = options_.now() + static_cast<double>(settings.intervalSecs);
  if (done) done(std::nullopt);
}

ProtectScorer::Report HttpProtectScorer::report() {
  return Report{static_cast<std::int64_t>(pending_.size()), scored_, lastScoreAt_, lastError_};
}

}  // namespace sarn::filter
