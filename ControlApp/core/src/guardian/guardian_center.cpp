/*
 * Holds the guard's current state (blocked count, acknowledgement, protection details, latest
 * notice) and tells observers when it changes. Snapshots update the state at once and pass their
 * events to the store, whose callback later brings the new count. Notes are parsed and filtered
 * into notices, which are kept and also posted as system notifications if permission is there.
 */
#include <sarnvpn/guardian/guardian_center.hpp>

#include <sarnvpn/connection/guardian_source.hpp>
#include <sarnvpn/shell/guard_store_row.hpp>

#include <SarnVPNKit/guardian/records.hpp>
#include <platform/http_session.hpp>
#include <platform/tunnel_control/protocol.hpp>

#include <nlohmann/json.hpp>

#include <algorithm>

namespace sarn::app {

// Missing services get inert replacements so they can be used without null checks.
// inertNotifications_ is a member, so the pointer to it lasts as long as this object.
LiveGuardianCenter::LiveGuardianCenter(Services services) : s_(std::move(services)) {
  if (!s_.store) s_.store = std::make_shared<InertGuardStore>();
  if (!s_.notifications) s_.notifications = &inertNotifications_;
  if (!s_.now) s_.now = platform::Date::now;
}

void LiveGuardianCenter::setBlockedToday(std::int64_t n) {
  if (blockedToday_ == n) return;
  blockedToday_ = n;
  changed().notify();
}

void LiveGuardianCenter::setAcknowledged(bool on) {
  if (acknowledged_ == on) return;
  acknowledged_ = on;
  changed().notify();
}

void LiveGuardianCenter::setProtection(std::optional<ProtectionInfo> info) {
  if (protection_ == info) return;
  protection_ = std::move(info);
  changed().notify();
}

void LiveGuardianCenter::apply(const kit::GuardianSnapshot& snapshot, platform::Date at) {
  // Both flags must be present and true; an absent one counts as false.
  setAcknowledged(snapshot.capsAcknowledged.value_or(false) && snapshot.protectionEnabled.value_or(false));
  // An absent flag clears the protection info, which differs from a present false: that is stored
  // as protection being off.
  if (!snapshot.protectionEnabled) {
    setProtection(std::nullopt);
  } else {
    setProtection(ProtectionInfo{*snapshot.protectionEnabled, snapshot.protectionListVersion.value_or(""),
                                 snapshot.protectionFeedDate.value_or("")});
  }
  if (snapshot.recent.empty()) return;
  std::vector<GuardStore::Row> rows;
  rows.reserve(snapshot.recent.size());
  for (const auto& e : snapshot.recent) {
    GuardStore::Row r;
    r.host = e.host;
    r.port = e.port;
    r.bits = e.bits;
    r.reason = e.reason.value_or(e.category);
    // An event dated after its snapshot would count as today every day and never be pruned.
    r.ts = at.adding(-static_cast<double>(std::max<std::int64_t>(e.secsAgo, 0)));
    r.refused = e.refused;
    rows.push_back(std::move(r));
  }
  // The store may answer after this object is gone, so life_ is checked before any member is
  // touched. The count is set directly rather than through setBlockedToday(): new rows must raise
  // revision_ and notify even if the count is unchanged, and the setter would notify a second
  // time.
  s_.store->append(std::move(rows), at, [this, weak = std::weak_ptr<Life>(life_)](std::int64_t n) {
    if (!weak.lock()) return;
    if (n != blockedToday_) blockedToday_ = n;
    ++revision_;
    changed().notify();
  });
}

void LiveGuardianCenter::handleNotes(std::string_view notes) {
  // Notes come from exit servers through the tunnel: the depth-bounded reader.
  const auto doc = platform::tunnel_control::parseDocument(notes);
  if (!doc || !doc->is_array()) return;
  // Checked for the whole array first, so one element that is not an object rejects the batch
  // before any notice is taken from it.
  if (!std::all_of(doc->begin(), doc->end(), [](const nlohmann::json& o) { return o.is_object(); })) return;
  // A value of another type reads as missing: a numeric title gives nullopt instead of a JSON type
  // exception.
  const auto text = [](const nlohmann::json& o, const char* key) -> std::optional<std::string> {
    const auto it = o.find(key);
    if (it == o.end() || !it->is_string()) return std::nullopt;
    return it->get<std::string>();
  };
  for (const auto& o : *doc) {
    if (text(o, "type") != "notice") continue;
    static const nlohmann::json empty = nlohmann::json::object();
    const auto p = o.find("payload");
    // A missing or malformed payload becomes an empty object, so title and body come out empty and
    // the notice is dropped below.
    const nlohmann::json& payload = p != o.end() && p->is_object() ? *p : empty;
    Notice n;
    n.title = text(payload, "title").value_or("");
    n.body = text(payload, "body").value_or("");
    // A refused link costs only the link; the notice itself is still kept and posted.
    if (const auto url = text(payload, "url")) n.url = isSafeNoticeURL(*url);
    if (n.title.empty() && n.body.empty()) continue;
    // Each notice replaces the one before, so after a batch of three the last stays here, though
    // all three went to postNotice().
    notice_ = n;
    changed().notify();
    postNotice(n);
  }
}

std::optional<std::string> LiveGuardianCenter::isSafeNoticeURL(std::string_view text) {
  const auto parts = platform::urlParts(text);
  if (!parts || parts->scheme != "https" || parts->host.empty()) return std::nullopt;
  // libcurl takes one to three slashes after the scheme and "https:///x" as the host "x"; a URL
  // without exactly two has no authority of its own.
  constexpr std::string_view kLead = "https://";
  if (text.size() <= kLead.size() || text[kLead.size() - 2] != '/' || text[kLead.size() - 1] != '/' ||
      text[kLead.size()] == '/' || text[kLead.size()] == '\\')
    return std::nullopt;
  return std::string(text);
}

// Equal title and body give an equal id within one run, so a repeated notice reuses it. std::hash
// may give other values in another run, so these ids should not be stored.
std::string LiveGuardianCenter::noticeRequestId(const Notice& notice) {
  const std::hash<std::string> hash;
  return "notice-" + std::to_string(hash(notice.title)) + "-" + std::to_string(hash(notice.body));
}

void LiveGuardianCenter::postNotice(const Notice& notice) {
  using A = AppNotifications::Authorization;
  const A status = s_.notifications->authorization();
  // Permission is only read here, not requested; in other states the notice is still held in
  // notice_.
  if (status != A::authorized && status != A::provisional) return;
  platform::NotificationContent content;
  content.title = notice.title;
  content.body = notice.body;
  s_.notifications->post(noticeRequestId(notice), std::move(content), {}, false, AppNotifications::Urgency::normal);
}

}  // namespace sarn::app
