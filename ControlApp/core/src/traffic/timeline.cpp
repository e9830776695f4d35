/*
 * Converts the atlas's samples, firewall flows, blocked times and hosts into chart points, ranked
 * rows and short labels. Events are first filtered by the chosen window, then floored to a bucket
 * start and summed per bucket and series. columns() regroups such points into wider steps, and
 * foldSeries() merges the smaller series into one. No results are kept between calls, so the
 * caller passes in the atlas, the window and the current time as needed.
 */
#include <sarnvpn/traffic/timeline.hpp>

#include <algorithm>
#include <charconv>
#include <cmath>
#include <cstdio>
#include <map>
#include <unordered_map>

namespace sarn::app {
namespace {

using Date = platform::Date;

// The lower edge is inclusive and there is no upper edge, so an event stamped later than `now`
// counts as inside.
bool inWindow(Date t, MacTimelinePage::Window w, Date now) { return t >= now.adding(-MacTimelinePage::span(w)); }

std::string format(const char* fmt, double v) {
  char buf[64];
  // snprintf returns the length the full text would have had, which can exceed the buffer. Capping
  // it at 63 keeps the copy within buf, and an error yields an empty string.
  const int n = std::snprintf(buf, sizeof buf, fmt, v);
  return n > 0 ? std::string(buf, static_cast<std::size_t>(std::min<int>(n, sizeof buf - 1))) : std::string();
}

// Per (bucket, series) in first-seen order, then stably by time.
class Buckets {
 public:
  void add(Date bucket, const std::string& series, double v) {
    // Keys compare the seconds exactly. That works because bucketStart() gives the identical
    // number for every time in one bucket.
    auto [it, fresh] = index_.emplace(std::make_pair(bucket.unixSeconds(), series), points_.size());
    if (fresh) points_.push_back({bucket, series, 0});
    points_[it->second].value += v;
  }
  // Call it once, after the last add(): the points are moved out while index_ still holds their
  // old positions.
  std::vector<MacTimelinePage::Point> take() {
    std::ranges::stable_sort(points_, {}, &MacTimelinePage::Point::t);
    return std::move(points_);
  }

 private:
  std::map<std::pair<double, std::string>, std::size_t> index_;
  std::vector<MacTimelinePage::Point> points_;
};

}  // namespace

std::string_view MacTimelinePage::label(Window w) {
  switch (w) {
    case Window::quarter: return "15 min";
    case Window::hour: return "1 h";
    case Window::day: break;
  }
  return "24 h";
}

std::optional<MacTimelinePage::Window> MacTimelinePage::window(std::string_view text) {
  for (const Window w : kWindows)
    if (label(w) == text) return w;
  return std::nullopt;
}

double MacTimelinePage::span(Window w) {
  switch (w) {
    case Window::quarter: return 900;
    case Window::hour: return 3600;
    case Window::day: break;
  }
  return 86400;
}

// Width of one step in seconds: 900 / 30 gives 30 steps, 3600 / 60 gives 60 and 86400 / 900 gives
// 96. Windows are not aligned to steps, so a partly covered extra one can appear at the edge.
double MacTimelinePage::bucket(Window w) {
  switch (w) {
    case Window::quarter: return 30;
    case Window::hour: return 60;
    case Window::day: break;
  }
  return 900;
}

std::string_view MacTimelinePage::perText(Window w) { return w == Window::day ? "15 min" : "minute"; }

// Column width in seconds, a whole multiple of bucket() for each window (2, 1 and 4 times). Keep
// it so, or a bucket would straddle two columns and be counted wholly in the earlier one.
double MacTimelinePage::chartUnit(Window w) { return w == Window::day ? 3600 : 60; }

Date MacTimelinePage::bucketStart(Date t, double bucket) {
  // With 900 s buckets, 1000 becomes 900 and 1800 stays 1800. Flooring, unlike truncation, also
  // moves times before 1970 to the earlier edge.
  return Date::fromUnix(std::floor(t.unixSeconds() / bucket) * bucket);
}

std::string MacTimelinePage::Point::id() const {
  char buf[64];
  const double s = t.unixSeconds();
  // The shortest fixed form that reads back as the same number, so distinct times give distinct
  // ids. Whole seconds gain ".0": time 900 in series "blocked" gives "900.0-blocked".
  const auto r = std::to_chars(buf, buf + sizeof buf, s, std::chars_format::fixed);
  std::string text(buf, r.ptr);
  if (std::isfinite(s) && text.find('.') == std::string::npos) text += ".0";
  return text + "-" + series;
}

std::vector<MacTimelinePage::Point> MacTimelinePage::throughputPoints(const MacTrafficAtlas& atlas, Window w, Date now,
                                                                      const std::string& download,
                                                                      const std::string& upload) {
  std::vector<Point> out;
  // Samples are not bucketed: each one in the window yields a download and an upload point at its
  // own time.
  for (const auto& s : atlas.throughput()) {
    if (!inWindow(s.t, w, now)) continue;
    out.push_back({s.t, download, s.rx});
    out.push_back({s.t, upload, s.tx});
  }
  return out;
}

std::vector<MacTimelinePage::Point> MacTimelinePage::connectionSeries(const MacTrafficAtlas& atlas, const AppName& name,
                                                                      Window w, Date now) {
  Buckets b;
  std::unordered_map<std::string, std::string> names;  // one lookup per app id
  for (const auto& f : atlas.firewallFlows()) {
    const Date at = Date::fromUnix(f.at);
    if (!inWindow(at, w, now)) continue;
    auto it = names.find(f.app);
    if (it == names.end()) it = names.emplace(f.app, name ? name(f.app) : f.app).first;
    // The series is the display name, not the app id, so two ids with the same name add up in one
    // series.
    b.add(bucketStart(at, bucket(w)), it->second, 1);
  }
  return b.take();
}

std::vector<MacTimelinePage::Point> MacTimelinePage::blockedSeries(const MacTrafficAtlas& atlas, Window w, Date now) {
  Buckets b;
  static const std::string kBlocked = "blocked";
  for (const Date t : atlas.blockedAt())
    if (inWindow(t, w, now)) b.add(bucketStart(t, bucket(w)), kBlocked, 1);
  return b.take();
}

std::vector<MacTimelinePage::Point> MacTimelinePage::columns(const std::vector<Point>& points, Window w) {
  Buckets b;
  for (const auto& p : points) b.add(bucketStart(p.t, chartUnit(w)), p.series, p.value);
  return b.take();
}

std::vector<MacTimelinePage::Point> MacTimelinePage::foldSeries(const std::vector<Point>& points, std::size_t keep,
                                                                const std::string& other) {
  std::vector<std::pair<std::string, double>> totals;
  std::unordered_map<std::string, std::size_t> index;
  for (const auto& p : points) {
    auto [it, fresh] = index.emplace(p.series, totals.size());
    if (fresh) totals.emplace_back(p.series, 0);
    totals[it->second].second += p.value;
  }
  // With few enough series the points come back untouched, in the order they came in.
  if (totals.size() <= keep) return points;
  std::ranges::stable_sort(totals, [](const auto& a, const auto& b) { return a.second > b.second; });
  std::unordered_map<std::string, bool> kept;
  for (std::size_t i = 0; i < totals.size(); ++i) kept.emplace(totals[i].first, i < keep);
  Buckets b;
  // With keep 2 and totals A 5, B 3, C 1 and D 1, the points of C and D are renamed to `other`,
  // and those at the same time add up to one point.
  for (const auto& p : points) b.add(p.t, kept[p.series] ? p.series : other, p.value);
  return b.take();
}

std::vector<MacTimelinePage::AppShare> MacTimelinePage::appShares(const MacTrafficAtlas& atlas, const AppName& name) {
  std::vector<AppShare> shares;
  // The keys view strings in the atlas's flows, not in `shares`, so they stay valid when `shares`
  // grows.
  std::unordered_map<std::string_view, std::size_t> index;
  for (const auto& f : atlas.firewallFlows()) {
    auto [it, fresh] = index.emplace(f.app, shares.size());
    if (fresh) shares.push_back({f.app, {}, 0, 0});
    AppShare& s = shares[it->second];
    ++s.connections;
    if (f.verdict == firewall::FWVerdict::block) ++s.blocked;
  }
  std::ranges::stable_sort(shares, [](const AppShare& a, const AppShare& b) { return a.connections > b.connections; });
  if (shares.size() > kTopRows) shares.resize(kTopRows);
  // Names are looked up after the cut, so the callback runs for at most kTopRows apps.
  for (auto& s : shares) s.name = name ? name(s.id) : s.id;
  return shares;
}

MacTimelinePage::Busiest MacTimelinePage::busiestHosts(const MacTrafficAtlas& atlas) {
  Busiest out;
  const auto& hosts = atlas.hosts();
  // No sort is needed: the atlas publishes its hosts with the most bytes first.
  out.rows.assign(hosts.begin(), hosts.begin() + static_cast<std::ptrdiff_t>(std::min(hosts.size(), kTopRows)));
  std::int64_t total = 0;
  for (const auto& h : hosts)
    if (__builtin_add_overflow(total, std::max<std::int64_t>(h.bytes, 0), &total)) total = INT64_MAX;
  out.total = total < 2 ? 1 : total;
  return out;
}

std::vector<MacSankeyView::Link> MacTimelinePage::countryLinks(const MacTrafficAtlas& atlas) {
  std::vector<MacSankeyView::Link> out;
  // appCountryLinks() returns a fresh vector, so its strings can be moved out without touching the
  // atlas.
  for (auto& l : atlas.appCountryLinks()) out.push_back({std::move(l.from), std::move(l.to), l.value});
  return out;
}

std::string MacTimelinePage::rightTitle(const MacSankeyView::Node& node,
                                        const std::function<std::optional<std::string>(std::string_view)>& regionName) {
  // The fold is tested first because its name is not a country code and must not reach regionName.
  if (node.fold) return MacSankeyView::kOther;
  if (regionName)
    if (auto name = regionName(node.name)) return *name;
  return node.name;
}

std::string MacTimelinePage::rateLabel(double v) {
  // Units step by 1024, so 1572864 bytes per second reads "1.5 MB/s".
  if (v >= 1048576) return format("%.1f MB/s", v / 1048576);
  if (v >= 1024) return format("%.0f KB/s", v / 1024);
  return format("%.0f B/s", v);
}

std::string MacTimelinePage::shareText(std::int64_t bytes, std::int64_t total) {
  return format("%.1f%%", static_cast<double>(bytes) * 100 / static_cast<double>(std::max<std::int64_t>(total, 1)));
}

double MacTimelinePage::barLength(double width, std::int64_t bytes, std::int64_t firstBytes) {
  // firstBytes is the count that fills the whole width: at width 200, 50 of 100 bytes gives 100.
  // Small or zero counts still get a length of 2, so the bar stays visible.
  if (firstBytes <= 0) return 2;
  return std::max(2.0, width * static_cast<double>(std::max<std::int64_t>(bytes, 0)) / static_cast<double>(firstBytes));
}

}  // namespace sarn::app
