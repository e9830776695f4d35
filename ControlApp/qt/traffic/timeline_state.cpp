/*
 * Computes what a timeline page shows from the traffic atlas and the firewall's app names.
 * componentComplete() finds the context and subscribes; after that an atlas, firewall or window
 * change runs recompute(), which builds a new Data, puts it in place and emits changed(). The
 * chart getters read that stored result and compute no traffic figures themselves. started_
 * records that this page holds a start of the atlas, so that going inactive or being destroyed
 * gives back exactly that one.
 */
#include "traffic/timeline_state.hpp"
#include "qt_text.hpp"

#include "app_context.hpp"

#include <sarnvpn/shell/byte_count_formatter.hpp>
#include <sarnvpn/traffic/traffic_atlas.hpp>

#include <QQmlEngine>
#include <QVariantMap>

namespace sarn::app {
TimelineState::TimelineState(QObject* parent) : QObject(parent) {}

TimelineState::~TimelineState() {
  if (started_ && context_) context_->trafficAtlas().stop();
}

void TimelineState::componentComplete() {
  context_ = AppContext::of(qmlEngine(this));
  if (!context_) return;
  atlasChanged_ = context_->trafficAtlas().changed().connect([this] { recompute(); });
  // App names may differ after the firewall's change.
  firewallChanged_ = context_->firewall().changed().connect([this] { recompute(); });
  // setActive(true) may have come before there was a context, when it could only set active_; the
  // start it asked for is made here.
  if (active_ && !started_) {
    started_ = true;
    context_->trafficAtlas().start();
  }
  recompute();
}

QString TimelineState::window() const { return q(MacTimelinePage::label(window_)); }

void TimelineState::setWindow(const QString& label) {
  // A label that names no window gives an empty result, and the current window stays.
  const auto w = MacTimelinePage::window(label.toStdString());
  if (!w || *w == window_) return;
  window_ = *w;
  Q_EMIT windowChanged();
  recompute();
}

QVariantList TimelineState::windowOptions() const {
  QVariantList out;
  for (const auto w : MacTimelinePage::kWindows)
    out.push_back(QVariantMap{{"value", q(MacTimelinePage::label(w))}, {"title", q(MacTimelinePage::label(w))}});
  return out;
}

void TimelineState::setActive(bool on) {
  if (on == active_) return;
  active_ = on;
  if (context_) {
    if (on && !started_) {
      started_ = true;
      // Shown again: the window starts at "1 h".
      if (window_ != MacTimelinePage::Window::hour) {
        // Set directly and not through setWindow(), so the signal and the recompute have to follow
        // here.
        window_ = MacTimelinePage::Window::hour;
        Q_EMIT windowChanged();
        recompute();
      }
      context_->trafficAtlas().start();
    } else if (!on && started_) {
      started_ = false;
      context_->trafficAtlas().stop();
    }
  }
  // Sent last, so a handler already finds the window reset and its data recomputed.
  Q_EMIT activeChanged();
}

QString TimelineState::text(const QString& english) const {
  const auto e = english.toStdString();
  return context_ ? q(context_->texts().localized(e, e)) : english;
}

QString TimelineState::connectionsSubtitle() const {
  const auto per = std::string(MacTimelinePage::perText(window_));
  // The text with its placeholder is the lookup key, so the unit is passed separately and not
  // joined in beforehand.
  return context_ ? q(context_->texts().localized("new connections per %@, by app", "new connections per %@, by app", {per}))
                  : QString();
}

QString TimelineState::blockedSubtitle() const {
  const auto per = std::string(MacTimelinePage::perText(window_));
  return context_ ? q(context_->texts().localized("refused per %@", "refused per %@", {per})) : QString();
}

QString TimelineState::downloadName() const { return text(QStringLiteral("Download")); }
QString TimelineState::uploadName() const { return text(QStringLiteral("Upload")); }

QVariantList TimelineState::apps() const {
  QVariantList out;
  for (const auto& a : data_.apps)
    out.push_back(QVariantMap{{"name", q(a.name)}, {"connections", qint64(a.connections)}, {"blocked", qint64(a.blocked)}});
  return out;
}

QVariantList TimelineState::connectionLegend() const {
  QVariantList out;
  // With more series than palette colours the index wraps round to 0 and colours repeat.
  for (std::size_t i = 0; i < data_.connectionSeries.size(); ++i)
    out.push_back(QVariantMap{{"name", q(data_.connectionSeries[i])}, {"colorIndex", int(i % MacSankeyView::kPaletteSize)}});
  return out;
}

void TimelineState::recompute() {
  if (!context_) return;
  // Counted after the context test, so calls made before completion do not show in recomputes().
  ++recomputes_;
  const MacTrafficAtlas& atlas = context_->trafficAtlas();
  MacFirewall& fw = context_->firewall();
  const MacTimelinePage::AppName name = [&fw](const std::string& id) { return fw.appIdentity(id).name; };
  Data d;
  // One reading of the clock serves the whole pass, so throughput, connections and blocked are all
  // taken against the same moment.
  d.now = context_->wallClock();
  d.window = window_;
  d.throughput = MacTimelinePage::throughputPoints(atlas, window_, d.now, downloadName().toStdString(),
                                                   uploadName().toStdString());
  // Columns are made per app first and folded afterwards, with the translated "Other apps" handed
  // over as a series name.
  d.connections = MacTimelinePage::foldSeries(
      MacTimelinePage::columns(MacTimelinePage::connectionSeries(atlas, name, window_, d.now), window_),
      MacTimelinePage::kMaxSeries, text(QStringLiteral("Other apps")).toStdString());
  // Series are listed in order of first appearance: points of A, B, A, C give A, B, C. The legend
  // takes its colour indexes from this order.
  for (const auto& p : d.connections)
    if (std::ranges::find(d.connectionSeries, p.series) == d.connectionSeries.end()) d.connectionSeries.push_back(p.series);
  d.blocked = MacTimelinePage::columns(MacTimelinePage::blockedSeries(atlas, window_, d.now), window_);
  d.apps = MacTimelinePage::appShares(atlas, name);
  d.sankey = MacSankeyView::layout(MacTimelinePage::countryLinks(atlas), MacTimelinePage::kMaxLeft, MacTimelinePage::kMaxRight);
  const auto& texts = context_->texts();
  // Titles are added in node order, so leftTitles[i] belongs to sankey.left[i], and likewise on
  // the right. Left nodes carry app ids, right ones are titled through region codes.
  for (const auto& n : d.sankey.left) d.leftTitles.push_back(name(n.name));
  for (const auto& n : d.sankey.right)
    d.rightTitles.push_back(
        MacTimelinePage::rightTitle(n, [&texts](std::string_view code) { return texts.knownRegionName(code); }));
  // The result is built aside and moved in whole, so the getters never see new series beside old
  // titles.
  data_ = std::move(d);

  const auto busiest = MacTimelinePage::busiestHosts(atlas);
  busiest_.clear();
  // Fractions are measured against the first row, shares against the total: rows of 400 and 100
  // bytes in a total of 1000 get fractions 1 and 0.25, while their shares are worked out from
  // 1000. A first row of zero or less gives 0.0 throughout, which avoids the division. Negative
  // counts are raised to 0 because the cast to unsigned would turn them into huge numbers.
  const std::int64_t first = busiest.rows.empty() ? 0 : busiest.rows.front().bytes;
  for (const auto& h : busiest.rows)
    busiest_.push_back(QVariantMap{
        {"host", q(h.host)},
        {"share", q(MacTimelinePage::shareText(h.bytes, busiest.total))},
        {"fraction", first > 0 ? double(std::max<std::int64_t>(h.bytes, 0)) / double(first) : 0.0},
        {"bytes", q(ByteCountFormatter::string(std::uint64_t(std::max<std::int64_t>(h.bytes, 0)),
                                               ByteCountFormatter::CountStyle::binary))},
        {"blocked", h.blocked > 0}});
  Q_EMIT changed();
}

}  // namespace sarn::app
