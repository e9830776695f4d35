/*
 * Turns the firewall's pending questions into one notification per app and sends the pressed
 * button back as an answer. The planning half is stateless: it groups asks by app and compares
 * their ids with those last shown to find what to post and what to withdraw. The live half keeps
 * that last-shown map in shown_ and applies the plan in reconcile(), which start(), presence
 * changes, notification service changes and permission answers all lead to. A response returns
 * through the queue to handleResponse(), which matches it against the asks still pending and calls
 * the firewall.
 */
#include <sarnvpn/firewall/ask_notifier.hpp>

#include <nlohmann/json.hpp>

#include <algorithm>
#include <set>
#include <unordered_map>

namespace sarn::app {

using firewall::FWAnswer;
using firewall::FWAsk;
using firewall::FWVerdict;

std::vector<AskGroup> groupAsks(const std::vector<FWAsk>& asks) {
  // A working copy: the sort reorders it and the loop below moves its elements out.
  std::vector<FWAsk> sorted = asks;
  std::stable_sort(sorted.begin(), sorted.end(), [](const FWAsk& a, const FWAsk& b) { return a.at < b.at; });
  // Groups follow their oldest ask, and asks inside a group run oldest first. Asks A at 3, B at 1
  // and A at 2 give B with {1}, then A with {2, 3}.
  std::vector<AskGroup> groups;
  std::unordered_map<std::string, std::size_t> index;
  for (auto& ask : sorted) {
    // Offers the position a new group would take, so the map and the vector stay in step; for a
    // known app the stored position comes back instead.
    const auto [it, added] = index.try_emplace(ask.app, groups.size());
    if (added) groups.push_back(AskGroup{ask.app, {}});
    // The ask goes last, since its app is still needed above for the key and the new group.
    groups[it->second].asks.push_back(std::move(ask));
  }
  return groups;
}

namespace {
constexpr std::string_view kNobodyAnswers = ". Allowed if nobody answers in time.";
}  // namespace

AskNotificationPlan::Result AskNotificationPlan::plan(const std::vector<FWAsk>& asks, const Shown& shown, bool suppressed) {
  Result out;
  // While suppressed everything shown is withdrawn and out.shown stays empty. The next plan that
  // is not suppressed therefore finds every group new and posts it again.
  if (suppressed) {
    for (const auto& [app, ids] : shown) out.withdraw.push_back(requestId(app));
    return out;
  }
  auto groups = groupAsks(asks);
  for (auto& group : groups) {
    auto groupIds = ids(group);
    const auto before = shown.find(group.app);
    // The id lists are compared whole and in order, so an ask that joins or leaves a group posts
    // it again. With {1} shown and {1, 2} pending the app is posted; with {1, 2} in both it is
    // left alone.
    if (before == shown.end() || before->second != groupIds) out.post.push_back(group);
    out.shown[group.app] = std::move(groupIds);
  }
  // Whatever was shown for an app with no pending ask left is taken down.
  for (const auto& [app, ids] : shown)
    if (!out.shown.contains(app)) out.withdraw.push_back(requestId(app));
  return out;
}

// Names the host of the oldest ask, so the group must not be empty; groupAsks() adds an ask to
// each group it makes.
std::string AskNotificationPlan::title(std::string_view appName, const Item& item, const kit::Localizer& texts) {
  return texts.localized("%@ wants to reach %@", "%@ wants to reach %@",
                         {std::string(appName), item.asks.front().host});
}

std::string AskNotificationPlan::body(const Item& item, const kit::Localizer& texts) {
  const std::string tail(kNobodyAnswers);
  // A single ask shows its port, as in "Port 443 UDP."; the UDP part is empty for other flows.
  if (item.asks.size() == 1) {
    const auto& ask = item.asks.front();
    return texts.localized("Port %lld%@. Allowed if nobody answers in time.", "Port %lld%@" + tail,
                           {ask.port, std::string(ask.udp ? " UDP" : "")});
  }
  std::string hosts;
  // Starts at 1 because title() already names the first host. Asks for a, b and c read "And 2
  // more: b, c."; a host asked for twice is listed twice.
  for (std::size_t i = 1; i < item.asks.size(); ++i) {
    if (i > 1) hosts += ", ";
    hosts += item.asks[i].host;
  }
  return texts.localized("And %lld more: %@. Allowed if nobody answers in time.", "And %lld more: %@" + tail,
                         {static_cast<std::int64_t>(item.asks.size() - 1), hosts});
}

// The order matters: plan() compares these lists element by element.
std::vector<std::string> AskNotificationPlan::ids(const Item& item) {
  std::vector<std::string> out;
  out.reserve(item.asks.size());
  for (const auto& ask : item.asks) out.push_back(ask.id);
  return out;
}

// Written into the notification's userInfo by post() and read back by parseIds() when the response
// arrives.
std::string AskNotificationPlan::idsText(const std::vector<std::string>& ids) { return nlohmann::json(ids).dump(); }

std::vector<std::string> AskNotificationPlan::parseIds(std::string_view text) {
  // With exceptions turned off, malformed text becomes a discarded value, which the array test
  // rejects.
  const auto value = nlohmann::json::parse(text, nullptr, false);
  if (!value.is_array()) return {};
  std::vector<std::string> out;
  for (const auto& entry : value) {
    // One entry of the wrong type drops the whole list rather than leaving part of it.
    if (!entry.is_string()) return {};
    out.push_back(entry.get<std::string>());
  }
  return out;
}

const std::vector<LiveAskNotifier::ActionInfo>& LiveAskNotifier::actions() {
  // post() builds the buttons from this table in this order and handleResponse() looks the
  // returned key up in it, so each key must stay unique.
  static const std::vector<ActionInfo> table{
      {Action::allowOnce, "allow-once", "Allow", FWVerdict::allow, FWAnswer::Scope::once},
      {Action::blockOnce, "block-once", "Block", FWVerdict::block, FWAnswer::Scope::once},
      {Action::allowApp, "allow-app", "Always allow this app", FWVerdict::allow, FWAnswer::Scope::app},
      {Action::blockApp, "block-app", "Always block this app", FWVerdict::block, FWAnswer::Scope::app},
  };
  return table;
}

LiveAskNotifier::LiveAskNotifier(Services services) : s_(std::move(services)) {
  // The deleter does nothing because the shared localizer is not owned here.
  if (!s_.texts) s_.texts = std::shared_ptr<const kit::Localizer>(&kit::Localizer::shared(), [](const kit::Localizer*) {});
}

LiveAskNotifier::~LiveAskNotifier() {
  *alive_ = false;
  // Replaces the handler set in start(), which captures this, before the members go.
  if (s_.notifications) s_.notifications->setResponseHandler({});
}

std::string LiveAskNotifier::actionTitle(Action action) const {
  for (const auto& info : actions())
    if (info.action == action) return texts().localized(info.title, info.title);
  return {};
}

void LiveAskNotifier::start() {
  if (s_.presence)
    subscriptions_.push_back(s_.presence->changed().connect([this] {
      // Becoming active is where the status is read again.
      refreshAuthorization();
      reconcile();
    }));
  if (s_.notifications) {
    subscriptions_.push_back(s_.notifications->changed().connect([this] {
      // A server that went away took its notifications along; the next one gets them all again.
      shown_.clear();
      refreshAuthorization();
      reconcile();
    }));
    s_.notifications->setResponseHandler([this, alive = std::weak_ptr<bool>(alive_)](const AppNotifications::Response& r) {
      if (!s_.queue) return;
      // The answer is handled on the queue, with its own copy of the response. The notifier may be
      // gone by the time the job runs, so the weak pointer is tested first.
      s_.queue->post([this, alive, r] {
        if (alive.lock()) handleResponse(r);
      });
    });
  }
  refreshAuthorization();
  // Asks that were pending before the start are fetched here.
  if (auto* fw = s_.firewall ? s_.firewall() : nullptr) asks_ = fw->asks();
  reconcile();
}

void LiveAskNotifier::refreshAuthorization() {
  // Without a notification service this counts as denied, so reconcile() neither posts nor asks
  // for permission.
  const auto now = s_.notifications ? s_.notifications->authorization() : Authorization::denied;
  if (now == authorization_) return;
  authorization_ = now;
  changed().notify();
}

void LiveAskNotifier::requestAuthorization() {
  if (!s_.notifications) return;
  s_.notifications->requestAuthorization([this, alive = std::weak_ptr<bool>(alive_)] {
    if (!alive.lock()) return;
    // The status is read before reconcile(), which decides by it whether the groups held back so
    // far can be posted now.
    refreshAuthorization();
    reconcile();
  });
}

bool LiveAskNotifier::isMainWindowVisible() const { return s_.presence && s_.presence->mainWindowVisible(); }

void LiveAskNotifier::reconcile() {
  auto result = AskNotificationPlan::plan(asks_, shown_, isMainWindowVisible());
  // Takes the plan as done; groups that turn out not to be postable are removed again below.
  shown_ = std::move(result.shown);
  if (s_.notifications)
    for (const auto& id : result.withdraw) s_.notifications->close(id);
  if (result.post.empty()) return;
  if (authorization_ == Authorization::authorized || authorization_ == Authorization::provisional) {
    for (const auto& item : result.post) post(item);
    return;
  }
  // Forgotten again, so a later reconcile() treats them as new. This comes before the permission
  // request because its callback runs reconcile() itself.
  for (const auto& item : result.post) shown_.erase(item.app);
  // Permission is asked for when there is first something to show. After a refusal the asks just
  // stay pending without a notification.
  if (authorization_ == Authorization::notDetermined) requestAuthorization();
}

void LiveAskNotifier::post(const AskNotificationPlan::Item& item) {
  if (!s_.notifications) return;
  auto* fw = s_.firewall ? s_.firewall() : nullptr;
  const std::string name = fw ? fw->appIdentity(item.app).name : item.app;
  platform::NotificationContent content;
  content.title = AskNotificationPlan::title(name, item, texts());
  content.body = AskNotificationPlan::body(item, texts());
  content.categoryIdentifier = AskNotificationPlan::kCategory;
  content.threadIdentifier = AskNotificationPlan::kCategory;
  // Carries what handleResponse() needs to find the asks again, since the pending list may have
  // changed by then.
  content.userInfo = {{"app", item.app}, {"ids", AskNotificationPlan::idsText(AskNotificationPlan::ids(item))}};
  AppNotifications::Actions buttons;
  for (const auto& info : actions()) buttons.push_back({std::string(info.key), actionTitle(info.action)});
  // An entry without a title, whose key opens the apps page in handleResponse() instead of giving
  // an answer.
  buttons.push_back({std::string(kDefaultAction), ""});
  s_.notifications->post(AskNotificationPlan::requestId(item.app), std::move(content), std::move(buttons), true,
                         AppNotifications::Urgency::critical);
}

void LiveAskNotifier::handleResponse(const AppNotifications::Response& response) {
  const auto appIt = response.userInfo.find("app");
  if (appIt == response.userInfo.end()) return;
  const std::string& app = appIt->second;
  const auto info = std::find_if(actions().begin(), actions().end(),
                                 [&](const ActionInfo& a) { return a.key == response.actionKey; });
  if (info == actions().end()) {
    if (response.actionKey == kDefaultAction && s_.navigation) {
      s_.navigation->setPage(Page::apps);
      s_.navigation->openMain();
    }
    return;
  }
  auto* fw = s_.firewall ? s_.firewall() : nullptr;
  if (!fw) return;
  // A one-time answer covers the asks the notification carried, or all of the app's pending asks
  // when it carried no ids.
  std::set<std::string, std::less<>> carried;
  if (const auto ids = response.userInfo.find("ids"); ids != response.userInfo.end())
    for (auto& id : AskNotificationPlan::parseIds(ids->second)) carried.insert(std::move(id));
  const bool wholeApp = info->scope == FWAnswer::Scope::app;
  std::vector<FWAsk> selection;
  // Selects from the asks pending now, so answered or expired ones drop out. If the notification
  // carried 1 and 2 and 3 came later, "allow-once" answers 1 and 2 while "allow-app" answers all
  // three.
  for (const auto& ask : fw->asks())
    if (ask.app == app && (wholeApp || carried.empty() || carried.contains(ask.id))) selection.push_back(ask);
  if (!selection.empty()) fw->answer(selection, info->verdict, info->scope);
}

}  // namespace sarn::app
