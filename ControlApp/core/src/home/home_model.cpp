/*
 * Collects what the home screen shows from the tunnel, firewall, guardian, policy and brand
 * services held in s_, and forwards its taps to navigation. The getters read the services afresh
 * on each call, so a caller asks again after a change. rings() passes one snapshot of these values
 * to RingsHome::make(), which picks the wording.
 */
#include <sarnvpn/home/home_model.hpp>

#include <sarnvpn/shell/byte_count_formatter.hpp>
#include <sarnvpn/shell/ui_language.hpp>

#include <cmath>
#include <cstdio>

namespace sarn::app {
namespace {
constexpr const char* kNoRate = "\u2013";  // en dash
}

// A connected tunnel takes precedence: its guardian count is used even if protect-only mode is
// active too.
std::int64_t HomeModel::blockedTodayCount() const {
  if (connected()) return s_.guardian.blockedToday();
  if (s_.firewall.isProtectOnlyActive()) return s_.firewall.protectBlockedToday();
  return 0;
}

// Nothing means there is no count to show, which differs from a count of 0. It takes active
// protection, enabled scoring and a guardian that is not explicitly off.
std::optional<std::int64_t> HomeModel::protectedCount() const {
  if (!connected() && !s_.firewall.isProtectOnlyActive()) return std::nullopt;
  if (!s_.policy.scoringEnabled()) return std::nullopt;
  const auto guardianOn = s_.guardianEnabled ? s_.guardianEnabled() : std::nullopt;
  if (guardianOn == false) return std::nullopt;  // unset counts as on
  return blockedTodayCount();
}

std::optional<HomeModel::CardArgs> HomeModel::protectionCard() const {
  if (!s_.brand.protectionName()) return std::nullopt;
  return CardArgs{connected() || s_.firewall.isProtectOnlyActive(), blockedTodayCount()};
}

RingsHomeInput HomeModel::ringsInput() const {
  const TunnelFields& f = s_.tunnel.fields();
  RingsHomeInput in;
  in.state = f.state;
  // The route status text is therefore requested for attempt 0.
  in.connectPhase = 0;
  in.downRate = f.downRate;
  in.upRate = f.upRate;
  in.showOffers = s_.brand.featureESIM();
  in.protectedCount = protectedCount();
  in.hasProtectionCard = s_.brand.protectionName().has_value();
  in.protectionName = s_.brand.protectionName();
  in.usesEnglishUI = usesEnglishUI(s_.texts);
  return in;
}

RingsHome HomeModel::rings() const {
  return RingsHome::make(ringsInput(), s_.texts, [this](int attempt) { return s_.policy.routeStatusText(attempt); });
}

std::string HomeModel::sessionTitle() const { return s_.texts.localized("Session", "Session"); }

std::string HomeModel::connectedClock(double seconds) {
  // Negative, NaN and infinite durations count as 0. Fractions are dropped: 65.9 shows as 1:05 and
  // 3725 as 1:02:05.
  const long long total = seconds > 0 && std::isfinite(seconds) ? static_cast<long long>(seconds) : 0;
  char buf[48];
  if (total < 3600) std::snprintf(buf, sizeof buf, "%lld:%02lld", total / 60, total % 60);
  else std::snprintf(buf, sizeof buf, "%lld:%02lld:%02lld", total / 3600, total / 60 % 60, total % 60);
  return buf;
}

std::vector<HomeModel::SessionRow> HomeModel::sessionRows(platform::Date now) const {
  const TunnelFields& f = s_.tunnel.fields();
  const auto l = [&](const char* key) { return s_.texts.localized(key, key); };
  const auto rate = [](const std::string& r) { return r.empty() ? std::string(kNoRate) : r; };
  using B = ByteCountFormatter;
  std::vector<SessionRow> rows;
  if (f.connectedSince)
    rows.push_back({"clock", l("Connected for"), connectedClock(now.since(*f.connectedSince)), true, true});
  rows.push_back({"arrow.down", l("Download"), rate(f.downRate), true, false});
  rows.push_back({"arrow.up", l("Upload"), rate(f.upRate), true, false});
  rows.push_back({"arrow.down.circle", l("Received"), B::string(f.sessionRx, B::CountStyle::binary), true, false});
  rows.push_back({"arrow.up.circle", l("Sent"), B::string(f.sessionTx, B::CountStyle::binary), true, false});
  if (const auto name = s_.brand.protectionName())
    rows.push_back({"checkmark.shield", *name,
                    s_.texts.localized("%lld blocked today", "%lld blocked today", {s_.guardian.blockedToday()}), false, false});
  return rows;
}

void HomeModel::openData() {
  // Cleared before the page changes, so an earlier openNumber() does not carry over into this
  // visit.
  s_.navigation.setEsimOpenNumber(false);
  s_.navigation.setPage(Page::esim);
}

void HomeModel::openNumber() {
  s_.navigation.setPage(Page::esim);
  // The page is switched first and the number opened after kNumberDelay. The queued call keeps a
  // reference to the navigation object, which must live until it has run.
  s_.queue.postAfter(kNumberDelay, [&nav = s_.navigation] { nav.setEsimOpenNumber(true); });
}

void HomeModel::seeAllProtection() {
  s_.navigation.setProtectionTraffic(true);
  s_.navigation.setPage(Page::protection);
}

}  // namespace sarn::app
