#include <sarnvpn/guardian/guardian_feed_model.hpp>

#include <sarnvpn/guardian/guardian_rules.hpp>

#include <SarnVPNKit/guardian/context_text.hpp>
#include <SarnVPNKit/locale_formats.hpp>
#include <SarnVPNKit/localizer.hpp>
#include <sarnsocket/text.hpp>

#include <algorithm>
#include <unordered_map>
#include <utility>

namespace sarn::app {
namespace {

// now − seconds, the seconds held to 0 … now: a broken or hostile report places no notice in the
// future or before 1970.
platform::Date secondsBefore(platform::Date now, std::int64_t secsAgo) {
  const double limit = std::max(0.0, now.unixSeconds());
  const double ago = std::clamp(static_cast<double>(secsAgo), 0.0, limit);
  return now.adding(-ago);
}

}  // namespace

template <typename F>
auto GuardianFeedModel::guarded(F f) {
  return [weak = std::weak_ptr<Life>(life_), f = std::move(f)](auto&&... args) mutable {
    if (weak.lock()) f(std::forward<decltype(args)>(args)...);
  };
}

GuardianFeedModel::GuardianFeedModel(Services services) : s_(std::move(services)) {
  if (!s_.firstParty) s_.firstParty = [] { return kit::FirstParty::current(); };
  if (!s_.categories) s_.categories = [] { return std::map<std::string, int>{}; };
  if (!s_.texts) s_.texts = &kit::Localizer::shared();
  if (!s_.formats) s_.formats = &kit::LocaleFormats::shared();
  if (!s_.now) s_.now = [] { return platform::Date::now(); };
}

GuardianFeedModel::~GuardianFeedModel() = default;

void GuardianFeedModel::poll(GuardianTrafficSource& source, Done done) {
  source.flows(guarded([this, &source, done = std::move(done)](std::optional<kit::GuardianFlows> reply) mutable {
    const auto set = s_.firstParty();
    const kit::FirstPartySet none;
    const auto& firstParty = set ? *set : none;
    auto flows = clearFirstPartyFlows(std::move(reply), firstParty).value_or(kit::GuardianFlows{}).flows;
    scores_ = purgeFirstPartyScores(source.cachedScores(), firstParty);
    changed_.notify();

    const auto now = s_.now();
    const auto& texts = *s_.texts;
    std::vector<GuardianNotice> notices;
    for (const auto& flow : flows) {
      const auto* score = scores_.score(flow.host);
      if (score && score->isFlagged()) {
        const auto& ctx = score->ctx;
        const auto english = ctx && ctx->reason ? ctx->reason : score->label;
        auto detail = kit::GuardianContextText::localizedReason(ctx ? ctx->reasonKey : std::nullopt, english, texts);
        notices.push_back({.kind = GuardianNotice::Kind::flagged,
                           .host = flow.host,
                           .detail = detail ? std::move(*detail) : texts.localized("Flagged", "Flagged"),
                           .at = secondsBefore(now, flow.lastSecsAgo),
                           .ctx = kit::GuardianContext::record(score, flow.cc),
                           .cc = flow.cc});
      } else if (flow.unusual) {
        const auto count = s_.formats->integer(std::max<std::int64_t>(flow.connections, 0));
        notices.push_back({.kind = GuardianNotice::Kind::unusual,
                           .host = flow.host,
                           .detail = texts.localized("guardian_flow_connections", "%lld connections", {count}),
                           .at = secondsBefore(now, flow.lastSecsAgo),
                           .ctx = kit::GuardianContext::record(score, flow.cc),
                           .cc = flow.cc});
      }
    }
    if (!s_.log) {
      finish(std::move(notices), flows, {}, now);
      if (done) done();
      return;
    }
    s_.log->load(kLogRows, guarded([this, notices = std::move(notices), flows = std::move(flows), now,
                                    done = std::move(done)](std::vector<GuardStore::Row> rows) mutable {
      finish(std::move(notices), flows, std::move(rows), now);
      if (done) done();
    }));
  }));
}

void GuardianFeedModel::finish(std::vector<GuardianNotice> notices, const std::vector<kit::GuardianFlow>& flows,
                               std::vector<GuardStore::Row> rows, platform::Date now) {
  // A store that ignores the limit still gives the feed no more than it asked for.
  if (rows.size() > static_cast<std::size_t>(kLogRows)) rows.resize(static_cast<std::size_t>(kLogRows));
  std::unordered_map<std::string_view, const std::optional<std::string>*> countryOf;
  for (const auto& flow : flows) countryOf.try_emplace(flow.host, &flow.cc);
  const auto categories = rows.empty() ? std::map<std::string, int>{} : s_.categories();
  for (auto& row : rows) {
    if (!row.refused || row.host.empty()) continue;
    const auto it = countryOf.find(row.host);
    std::optional<std::string> cc = it == countryOf.end() ? std::nullopt : *it->second;
    auto ctx = row.ctx ? std::move(row.ctx)
                       : kit::GuardianContext::record(scores_.score(ss::text::ascii_lower_copy(row.host)), cc);
    notices.push_back({.kind = GuardianNotice::Kind::blocked,
                       .host = std::move(row.host),
                       .detail = guardianReasonText(static_cast<std::uint64_t>(row.bits), row.reason, categories,
                                                    *s_.texts),
                       // A clock that ran ahead when the row was logged does not pin it to the top.
                       .at = row.ts.sinceReference > now.sinceReference ? now : row.ts,
                       .ctx = std::move(ctx),
                       .cc = std::move(cc)});
  }

  // One per exact host: a strictly later one replaces, so of equal times the first walked stays.
  std::vector<GuardianNotice> kept;
  std::unordered_map<std::string, std::size_t> slot;
  for (auto& n : notices) {
    const auto [it, fresh] = slot.try_emplace(n.host, kept.size());
    if (fresh) kept.push_back(std::move(n));
    else if (n.at.sinceReference > kept[it->second].at.sinceReference) kept[it->second] = std::move(n);
  }
  std::stable_sort(kept.begin(), kept.end(), [](const GuardianNotice& a, const GuardianNotice& b) {
    return a.at.sinceReference > b.at.sinceReference;
  });
  if (kept == notices_) return;
  notices_ = std::move(kept);
  noticesChanged_.notify();
  changed_.notify();
}

}  // namespace sarn::app
