/*
 * Fetches Guardian data from the tunnel, the score cache and the scorer service, and filters
 * first-party hosts out of it. LiveGuardianSource sends its tunnel messages through raw(), and
 * runs a scan as an HTTP request on a background queue with the answer posted to the main queue.
 * FirstPartyFiltered wraps a base source for snapshots and notes and a traffic source for flows,
 * scores and scans. GuardianCenter::refresh() asks a source for the snapshot first and then for
 * the notes.
 */
#include <sarnvpn/connection/guardian_source.hpp>

#include <algorithm>

#include <SarnVPNKit/guardian/message.hpp>
#include <SarnVPNKit/guardian/scorer.hpp>
#include <platform/shared_file.hpp>
#include <platform/tunnel_control/protocol.hpp>
#include <runtime/log.hpp>
#include <runtime/utf8.hpp>

namespace sarn::app {

LiveGuardianSource::LiveGuardianSource(std::shared_ptr<VpnPreferences> preferences,
                                       std::shared_ptr<TunnelSession> session, std::string tunnelBundleID,
                                       Services services)
    : preferences_(std::move(preferences)),
      session_(std::move(session)),
      bundleID_(std::move(tunnelBundleID)),
      services_(std::move(services)) {
  if (!services_.http) services_.http = std::make_shared<platform::HttpSession>(kit::GuardianScorer::baseConfiguration());
}

void LiveGuardianSource::raw(std::string_view message, std::function<void(std::optional<Bytes>)> done) {
  // The bytes are copied now, because the view may be gone by the time the list arrives.
  Bytes data(message.begin(), message.end());
  // The answer may wait in the main queue after the controller is gone: it must not keep the
  // session, whose client belongs to a run time that goes with the controller.
  preferences_->loadAll([weak = std::weak_ptr<TunnelSession>(session_), bundle = bundleID_, data = std::move(data),
                         done = std::move(done)](ControlResult<VpnPreferences::Configurations> list) mutable {
    const auto session = weak.lock();
    if (!list || !session) return done(std::nullopt);
    // Only the first of the tunnel's configurations is asked; a second one is never tried.
    const TunnelConfiguration* c = VpnPreferences::firstTunnel(list.value(), bundle);
    // A failed load, a lost session, no matching configuration and a tunnel that is not connected
    // all end in nullopt, so the caller cannot tell them apart.
    if (!c || session->status(c->identifier).status != VpnStatus::connected) return done(std::nullopt);
    session->sendMessage(c->identifier, std::move(data), std::move(done));
  });
}

std::optional<kit::GuardianSnapshot> LiveGuardianSource::decodeSnapshot(const Bytes& reply) {
  const auto doc = platform::tunnel_control::parseDocument(
      std::string_view(reinterpret_cast<const char*>(reply.data()), reply.size()));
  if (!doc) return std::nullopt;
  return kit::GuardianSnapshot::fromJSON(*doc);
}

void LiveGuardianSource::snapshot(std::string_view message, SnapshotDone done) {
  raw(message, [done = std::move(done)](std::optional<Bytes> reply) {
    done(reply ? decodeSnapshot(*reply) : std::nullopt);
  });
}

void LiveGuardianSource::notes(NotesDone done) {
  raw(kNotes, [done = std::move(done)](std::optional<Bytes> reply) {
    if (!reply) return done(std::nullopt);
    std::string text(reply->begin(), reply->end());
    // Text that is not valid UTF-8 is treated like a missing reply.
    if (!sarn::utf8::valid(text)) return done(std::nullopt);
    done(std::move(text));  // an empty reply is the empty text, not none
  });
}

std::optional<kit::GuardianFlows> LiveGuardianSource::decodeFlows(const Bytes& reply) {
  const auto doc = platform::tunnel_control::parseDocument(
      std::string_view(reinterpret_cast<const char*>(reply.data()), reply.size()));
  if (!doc) return std::nullopt;
  return kit::GuardianFlows::fromJSON(*doc);
}

void LiveGuardianSource::flows(FlowsDone done) {
  raw(kit::GuardianMessage::flows, [done = std::move(done)](std::optional<Bytes> reply) {
    done(reply ? decodeFlows(*reply) : std::nullopt);
  });
}

void LiveGuardianSource::clear(FlowsDone done) {
  raw(kit::GuardianMessage::flowsClear, [done = std::move(done)](std::optional<Bytes> reply) {
    done(reply ? decodeFlows(*reply) : std::nullopt);
  });
}

void LiveGuardianSource::scoreNow() {
  // The answer is dropped, so without a connected tunnel this does nothing and reports nothing.
  raw(kit::GuardianMessage::scoreNow, [](std::optional<Bytes>) {});
}

kit::GuardianScoreCache LiveGuardianSource::cachedScores() {
  kit::GuardianScoreCache copy;
  // The copy is made inside the callback, because the reference may be to a temporary, such as the
  // empty cache used when the directory cannot be opened.
  readCachedScores([&](const kit::GuardianScoreCache& cache) { copy = cache; });
  return copy;
}

void LiveGuardianSource::readCachedScores(const std::function<void(const kit::GuardianScoreCache&)>& read) {
  if (!services_.scoresDirectory) return read(scores_.load());
  auto dir = platform::SharedFiles::open(*services_.scoresDirectory);
  // A directory that was given but cannot be opened means an empty cache; it does not fall back to
  // the load without a directory.
  if (!dir) return read(kit::GuardianScoreCache{});
  read(scores_.load(*dir.value));
}

// Checks in order the transport error, the presence of a response, the status, the body size and
// the report itself; the first that fails decides the error. Thus 429 gives quota, 503 gives busy
// and 404 gives failed, and a 200 whose body is not a report gives failed too.
LiveGuardianSource::ScanResult LiveGuardianSource::scanResult(const platform::HttpResult& result) {
  namespace ue = platform::url_error;
  if (result.error) {
    switch (result.error->code) {
      case ue::kTimedOut: return GuardianScanError::timedOut;
      case ue::kNotConnectedToInternet:
      case ue::kNetworkConnectionLost:
      case ue::kCannotConnectToHost:
      case ue::kCannotFindHost: return GuardianScanError::offline;
      default: return GuardianScanError::failed;
    }
  }
  if (!result.response) return GuardianScanError::failed;
  switch (result.response->status) {
    case 200: break;
    case 429: return GuardianScanError::quota;
    case 503: return GuardianScanError::busy;
    default: return GuardianScanError::failed;
  }
  // The session already refuses a body over the scorer's bound; this keeps a partial report out
  // whatever session carried it.
  if (result.response->body.size() > kit::GuardianScorer::maxReplyBytes) return GuardianScanError::failed;
  auto report = kit::GuardianScanReport::fromJSONText(result.response->body);
  if (!report) return GuardianScanError::failed;
  return std::move(*report);
}

void LiveGuardianSource::scan(std::vector<kit::GuardianFlow> flows, ScanDone done) {
  MainQueue* main = services_.main;
  // Without both queues the answer cannot be brought back to the main queue, so done gets its
  // failure at once, inside this call.
  if (!services_.queue || !main) return done(GuardianScanError::failed);
  std::string cid;
  if (const auto store = services_.store ? services_.store() : nullptr)
    cid = store->stringForKey("cid").value_or("");
  // Cuts the language tag at its first hyphen: "pt-BR" gives "pt". Without a hyphen find() returns
  // npos and substr() keeps the whole tag, so "de" stays "de".
  std::string lang = services_.language.substr(0, services_.language.find('-'));
  if (lang.empty()) lang = "en";
  const auto firstParty = kit::FirstParty::current();
  auto request = kit::GuardianScorer::scanRequest(cid, flows, lang, firstParty ? *firstParty : kit::FirstPartySet());
  if (!request) return done(GuardianScanError::failed);
  // The job holds the session, the request and a weak token, but not this, so it may run after the
  // source is gone. The main queue is held by plain pointer and has to outlive the job. perform()
  // returns its result directly, which is why it runs here and not on the main queue.
  services_.queue([http = services_.http, request = std::move(*request), main, alive = std::weak_ptr<Alive>(alive_),
                   done = std::move(done)]() mutable {
    auto result = scanResult(http->perform(request));
    main->post([alive, done = std::move(done), result = std::move(result)]() mutable {
      // The token is looked at on delivery, not when the request ends. If the source has gone by
      // then, done is not called at all.
      if (alive.lock()) done(std::move(result));
    });
  });
}

std::optional<kit::GuardianFlows> clearFirstPartyFlows(std::optional<kit::GuardianFlows> flows,
                                                       const kit::FirstPartySet& firstParty) {
  // A missing report stays missing and does not turn into an empty one, which would read as a
  // tunnel without flows.
  if (!flows) return std::nullopt;
  auto [clean, cleared] = firstParty.sanitize(std::move(*flows));
  if (cleared > 0) SARN_LOG_INFO("sarnvpn", "[firstparty] flows: {} first-party row(s) cleared", cleared);
  // A structured binding is not moved by a plain return, so without the explicit move the whole
  // report would be copied.
  return std::move(clean);
}

// Takes the cache by value and purges that value; a cache it was copied from keeps its entries.
kit::GuardianScoreCache purgeFirstPartyScores(kit::GuardianScoreCache cache, const kit::FirstPartySet& firstParty) {
  if (const auto removed = cache.purge(firstParty); removed > 0)
    SARN_LOG_INFO("sarnvpn", "[firstparty] scores: {} cached first-party verdict(s) ignored", removed);
  return cache;
}

std::optional<kit::GuardianFlows> clearFirstPartyFlows(std::optional<kit::GuardianFlows> flows) {
  const auto set = kit::FirstParty::current();
  // Without a set there is nothing to match against, and the flows pass through unchanged.
  if (!set) return flows;
  return clearFirstPartyFlows(std::move(flows), *set);
}

// Gives a function and not a set, so that the set is looked up at each use.
FirstPartyFiltered::SetProvider FirstPartyFiltered::defaultSet() {
  return [] { return kit::FirstParty::current(); };
}

std::shared_ptr<const kit::FirstPartySet> FirstPartyFiltered::currentSet() const {
  return firstParty_ ? firstParty_() : nullptr;
}

void FirstPartyFiltered::snapshot(std::string_view message, SnapshotDone done) {
  if (!base_) return done(std::nullopt);
  // The callback holds a copy of the provider and not this, since the answer may come after the
  // filter is gone. The set is asked for when the snapshot arrives, unlike in flows(), which takes
  // it when the request is made.
  base_->snapshot(message, [provider = firstParty_, done = std::move(done)](std::optional<kit::GuardianSnapshot> snap) {
    if (!snap) return done(std::nullopt);
    const auto set = provider ? provider() : nullptr;
    if (!set) return done(std::move(snap));
    auto [clean, hidden] = set->sanitize(std::move(*snap));
    if (!hidden.empty())
      SARN_LOG_INFO("sarnvpn", "[firstparty] snapshot: {} block event host(s) hidden", hidden.size());
    done(std::move(clean));
  });
}

void FirstPartyFiltered::notes(NotesDone done) {
  if (!base_) return done(std::nullopt);
  base_->notes(std::move(done));
}

// Replies pass through unfiltered, so a caller sees the tunnel's bytes as they came, first-party
// hosts included.
void FirstPartyFiltered::raw(std::string_view message, std::function<void(std::optional<Bytes>)> done) {
  if (!base_) return done(std::nullopt);
  base_->raw(message, std::move(done));
}

void FirstPartyFiltered::flows(FlowsDone done) {
  if (!traffic_) return done(std::nullopt);
  // The set is taken here and kept by the callback, which then needs nothing of this object. The
  // report is filtered by the set that was current at the request, even if it changes meanwhile.
  traffic_->flows([set = currentSet(), done = std::move(done)](std::optional<kit::GuardianFlows> report) {
    done(set ? clearFirstPartyFlows(std::move(report), *set) : std::move(report));
  });
}

void FirstPartyFiltered::clear(FlowsDone done) {
  if (!traffic_) return done(std::nullopt);
  traffic_->clear([set = currentSet(), done = std::move(done)](std::optional<kit::GuardianFlows> report) {
    done(set ? clearFirstPartyFlows(std::move(report), *set) : std::move(report));
  });
}

void FirstPartyFiltered::scoreNow() {
  if (traffic_) traffic_->scoreNow();
}

kit::GuardianScoreCache FirstPartyFiltered::cachedScores() {
  kit::GuardianScoreCache cache = traffic_ ? traffic_->cachedScores() : kit::GuardianScoreCache{};
  const auto set = currentSet();
  return set ? purgeFirstPartyScores(std::move(cache), *set) : cache;
}

void FirstPartyFiltered::readCachedScores(const std::function<void(const kit::GuardianScoreCache&)>& read) {
  if (!traffic_) return read(kit::GuardianScoreCache{});
  // The capture by reference relies on the source calling back before it returns, as
  // LiveGuardianSource does. A source that put the call off would leave read and this dangling.
  traffic_->readCachedScores([&](const kit::GuardianScoreCache& cache) {
    const auto set = currentSet();
    // Matching is cheap next to copying thousands of scores: copy only when something goes.
    if (!set || std::ranges::none_of(cache.entries, [&](const auto& e) { return set->matches(e.first); }))
      return read(cache);
    // The source's cache is handed out as const, so the purge works on a copy and the source keeps
    // its entries.
    kit::GuardianScoreCache copy = cache;
    if (const auto removed = copy.purge(*set); removed > 0)
      SARN_LOG_INFO("sarnvpn", "[firstparty] scores: {} cached first-party verdict(s) ignored", removed);
    read(copy);
  });
}

void FirstPartyFiltered::scan(std::vector<kit::GuardianFlow> flows, ScanDone done) {
  if (const auto set = currentSet()) {
    const auto given = flows.size();
    // First-party destinations are dropped before the traffic source builds its request, so the
    // scan does not send them out. Of five flows with two matches, three go on and the log says
    // two; a list left empty is still passed on.
    std::erase_if(flows, [&](const kit::GuardianFlow& f) { return set->matches(f.host); });
    if (flows.size() < given)
      SARN_LOG_INFO("sarnvpn", "[firstparty] scan: {} first-party destination(s) withheld", given - flows.size());
  }
  if (!traffic_) return done(GuardianScanError::failed);
  traffic_->scan(std::move(flows), std::move(done));
}

// Applies a snapshot and then the notes, and calls done after both. The chain ends without done
// when the source is null, when the centre has gone, or when the source goes between the two
// steps. The source is held weakly, so that a waiting answer does not keep it alive.
void GuardianCenter::refresh(const std::shared_ptr<GuardianSource>& source, std::function<void()> done) {
  if (!source) return;
  std::weak_ptr<int> life = life_;
  std::weak_ptr<GuardianSource> weakSource = source;
  source->snapshot([this, life, weakSource, done = std::move(done)](std::optional<kit::GuardianSnapshot> snapshot) mutable {
    if (!life.lock()) return;
    // A missing snapshot changes nothing here, and the notes are asked for all the same.
    if (snapshot) apply(*snapshot, clock());
    const auto source = weakSource.lock();
    if (!source) return;
    source->notes([this, life, done = std::move(done)](std::optional<std::string> notes) {
      if (!life.lock()) return;
      if (notes) handleNotes(*notes);
      if (done) done();
    });
  });
}

}  // namespace sarn::app
