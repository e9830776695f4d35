/*
 * Builds the app list and the destination list of one app from recorded flows. Both builders walk
 * the flows once, fold repeats into one row through a hash map from key to row index, and end with
 * a stable newest-first sort. The app list also takes in apps that have a rule but no flow, and
 * reads each policy from the rules.
 */
#include <sarnvpn/firewall/apps_model.hpp>

#include <FirewallModel/names.hpp>

#include <algorithm>
#include <limits>
#include <unordered_map>
#include <unordered_set>

namespace sarn::app {

using firewall::FWFlow;
using firewall::FWVerdict;

namespace {

// Newest first; none counts as the earliest time. Stable, so equal times keep the build order.
template <typename Row, typename Last>
void sortNewestFirst(std::vector<Row>& rows, Last last) {
  std::stable_sort(rows.begin(), rows.end(), [&](const Row& a, const Row& b) { return last(a) > last(b); });
}

}  // namespace

// Takes the last non-empty piece between dots: "org.example.Viewer" and "org.example.Viewer." both
// give "Viewer". An id made only of dots is returned whole.
std::string fallbackAppName(std::string_view id) {
  std::string_view last;
  std::size_t start = 0;
  while (start <= id.size()) {
    const auto dot = id.find('.', start);
    const auto piece = id.substr(start, dot == std::string_view::npos ? std::string_view::npos : dot - start);
    if (!piece.empty()) last = piece;
    if (dot == std::string_view::npos) break;
    start = dot + 1;
  }
  return std::string(last.empty() ? id : last);
}

AppRows buildAppRows(const std::vector<FWFlow>& flows, const firewall::FWRules& rules,
                     const std::function<MacFirewall::AppIdentity(const std::string&)>& identity, double todayStart) {
  AppRows out;
  std::unordered_map<std::string_view, std::size_t> index;  // app id to row
  std::vector<std::unordered_set<std::string_view>> hosts;  // per row; views into `flows`
  for (const auto& f : flows) {
    auto [it, fresh] = index.try_emplace(f.app, out.apps.size());
    if (fresh) {
      auto who = identity(f.app);
      out.apps.push_back({.id = f.app, .name = std::move(who.name), .icon = std::move(who.icon)});
      hosts.emplace_back();
    }
    // Looked up by index after the push_back above, which may have moved the rows in memory.
    auto& row = out.apps[it->second];
    ++row.flows;
    if (f.verdict == FWVerdict::block) ++row.blocked;
    if (!row.last || *row.last < f.at) row.last = f.at;
    hosts[it->second].insert(f.host);
    // The reason is matched as a prefix, so a longer reason that begins with it counts as well.
    if (f.verdict == FWVerdict::block && f.at >= todayStart && f.reason.starts_with(firewall::reasons::protect))
      ++out.protectBlockedToday;
  }
  for (const auto& [id, rule] : rules.apps) {
    if (index.contains(id)) continue;
    auto who = identity(id);
    out.apps.push_back({.id = id, .name = rule.name.value_or(std::move(who.name)), .icon = std::move(who.icon)});
    // hosts must grow together with out.apps, since the loop below reads both with one index.
    hosts.emplace_back();
  }
  // Has to run before the sort, which reorders the rows but not hosts.
  for (std::size_t i = 0; i < out.apps.size(); ++i) {
    auto& row = out.apps[i];
    row.hosts = static_cast<std::int64_t>(hosts[i].size());
    const auto rule = rules.apps.find(row.id);
    row.policy = rule == rules.apps.end() ? firewall::FWAppRule::Policy::default_ : rule->second.policy;
  }
  sortNewestFirst(out.apps, [](const MacFirewall::AppInfo& r) { return r.last.value_or(-std::numeric_limits<double>::infinity()); });
  return out;
}

std::vector<MacFirewall::Destination> destinationsOf(const std::vector<FWFlow>& flows, std::string_view app) {
  std::vector<MacFirewall::Destination> rows;
  std::unordered_map<std::string, std::size_t> index;
  std::string key;
  for (const auto& f : flows) {
    if (f.app != app) continue;
    // The key joins host and port, so example.org:443 and example.org:80 become separate rows.
    key.assign(f.host).append(":").append(std::to_string(f.port));
    auto [it, fresh] = index.try_emplace(key, rows.size());
    if (fresh) rows.push_back({.host = f.host, .port = f.port, .udp = f.udp, .last = f.at, .reason = f.reason});
    auto& row = rows[it->second];
    ++row.count;
    if (f.verdict == FWVerdict::learned) ++row.learned;
    if (f.verdict == FWVerdict::block) ++row.blocked;
    // With equal times the flow that comes later in the list supplies the reason.
    if (f.at >= row.last) {
      row.last = f.at;
      row.reason = f.reason;
    }
  }
  sortNewestFirst(rows, [](const MacFirewall::Destination& d) { return d.last; });
  return rows;
}

}  // namespace sarn::app
