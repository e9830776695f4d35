/*
 * Turns the app's state into values QML can bind to, by caching and comparing. classBegin() finds
 * the context, builds the sidebar model, subscribes to the sources and runs the first refresh().
 * After that a change in the tunnel, guardian, firewall or settings runs refresh(), which rebuilds
 * the sidebar rows, the status line and the panel and emits a signal only for a group that differs
 * from its cached copy. Page changes skip this and emit navigationChanged(), since the page is
 * read live. User actions go the other way, straight to the context's objects or window hooks.
 * Without a context the getters return empty or default values and the actions do nothing.
 */
#include "windows/window_state.hpp"
#include "qt_text.hpp"

#include "app_context.hpp"

#include <sarnvpn/home/home_model.hpp>

#include <QQmlEngine>
#include <QVariantMap>

namespace sarn::app {
namespace {


QVariantMap infoMap(const MenuBarPanel::InfoRow& r) {
  return {{"symbol", q(r.symbol)}, {"title", q(r.title)}, {"value", q(r.value)}};
}

// An absent row becomes a map with no keys, which is how QML sees that there is nothing to show.
QVariantMap linkMap(const std::optional<MenuBarPanel::LinkRow>& r) {
  if (!r) return {};
  return {{"title", q(r->title)}, {"value", q(r->value)}};
}

}  // namespace

struct WindowState::Subscriptions {
  Signal::Subscription tunnel, guardian, firewall, navigation;
};

WindowState::WindowState(QObject* parent) : QObject(parent) {}
// Defined here because destroying the unique_ptr to Subscriptions needs the complete type, which
// the header only declares.
WindowState::~WindowState() = default;

void WindowState::classBegin() {
  context_ = AppContext::of(qmlEngine(this));
  // Without a context nothing is created or connected, so sidebar_, subs_ and panel_ stay null,
  // and the other methods test for that.
  if (!context_) return;
  AppContext& c = *context_;
  // Must exist before the first refresh(), which dereferences sidebar_ after testing only
  // context_.
  sidebar_ = std::make_unique<SidebarModel>(c.brand(), c.texts());
  subs_ = std::make_unique<Subscriptions>();
  subs_->tunnel = c.tunnel().changed().connect([this] { refresh(); });
  subs_->guardian = c.guardian().changed().connect([this] { refresh(); });
  subs_->firewall = c.firewall().changed().connect([this] { refresh(); });
  // Navigation does not go through refresh(): none of the cached values depends on the current
  // page.
  subs_->navigation = c.navigation().changed().connect([this] { Q_EMIT navigationChanged(); });
  // The region choice and the configuration's region list both live in the store.
  connect(&c.settings(), &Settings::changed, this, &WindowState::refresh);
  refresh();
  Q_EMIT navigationChanged();
}

// Needs a non-null context_; refresh() checks it before calling.
BadgeCounts WindowState::counts() const {
  AppContext& c = *context_;
  return {c.tunnel().state(), c.firewall().pendingAskCount(), c.guardian().blockedToday(),
          c.firewall().isProtectOnlyActive(), c.firewall().protectBlockedToday()};
}

void WindowState::refresh() {
  if (!context_) return;
  AppContext& c = *context_;
  const BadgeCounts now = counts();

  auto rows = sidebar_->rows(now);
  if (rows != rows_) {
    // The cache is updated before the signal, because bindings read the getters again while the
    // signal is being delivered.
    rows_ = std::move(rows);
    Q_EMIT sidebarChanged();
  }

  const auto& fields = c.tunnel().fields();
  const QString text = q(app::statusText(fields.state, c.texts()));
  const QString role = q(roleName(statusColor(fields.state)));
  auto error = statusErrorLine(fields.state, fields.lastError);
  // The three values share one signal, so a new error under the same status text still updates the
  // line.
  if (text != statusText_ || role != statusRole_ || error != errorLine_) {
    statusText_ = text;
    statusRole_ = role;
    errorLine_ = std::move(error);
    Q_EMIT statusChanged();
  }

  MenuBarPanelInput in;
  in.tunnel = fields;
  in.counts = now;
  in.displayName = c.brand().displayName();
  in.protectionName = c.brand().protectionName();
  // With no region stored, the panel is built as for the automatic choice.
  in.selectedRegion = c.settings().string("selectedRegion").value_or(std::string(RegionCardModel::kAuto));
  in.regions = c.homePolicy().serverRegionList();
  auto next = std::make_unique<MenuBarPanel>(MenuBarPanel::make(in, c.texts()));
  // Compares the panels' contents, not the pointers; the first run has no old panel and so always
  // counts as a change.
  if (!panel_ || *next != *panel_) {
    panel_ = std::move(next);
    Q_EMIT panelChanged();
  }
}

QVariantList WindowState::sidebarRows() const {
  QVariantList out;
  for (const auto& r : rows_)
    out.push_back(QVariantMap{{"page", q(rawValue(r.page))}, {"title", q(r.title)}, {"symbol", q(r.symbol)},
                              {"badge", qint64(r.badge)}});
  return out;
}

QString WindowState::page() const { return context_ ? q(rawValue(context_->navigation().page())) : QString(); }
QString WindowState::highlighted() const {
  if (!sidebar_) return {};
  // context_ needs no test of its own: sidebar_ is only set in classBegin() after context_ was
  // found to be non-null.
  const auto p = sidebar_->highlighted(context_->navigation().page());
  return p ? q(rawValue(*p)) : QString();
}
QString WindowState::statusText() const { return statusText_; }
QString WindowState::statusRole() const { return statusRole_; }
QString WindowState::errorLine() const { return errorLine_ ? q(*errorLine_) : QString(); }
bool WindowState::hasErrorLine() const { return errorLine_.has_value(); }
QString WindowState::dismissTitle() const {
  return context_ ? q(context_->texts().localized("Dismiss", "Dismiss")) : QStringLiteral("Dismiss");
}
QString WindowState::displayName() const { return context_ ? q(context_->brand().displayName()) : QString(); }
QString WindowState::headerSymbol() const { return panel_ ? q(panel_->headerSymbol) : QString(); }
QString WindowState::headerRole() const { return panel_ ? q(roleName(panel_->headerRole)) : QString(); }
bool WindowState::showsTimer() const { return panel_ && panel_->showsTimer; }
QString WindowState::connectTitle() const { return panel_ ? q(panel_->connectTitle) : QString(); }
bool WindowState::connectEnabled() const { return panel_ && panel_->connectEnabled; }
QString WindowState::connectTint() const {
  // Only the secondary tint is named; other tints, and a panel not yet built, give crimson.
  return panel_ && panel_->connectTint == MenuBarPanel::Tint::secondary ? QStringLiteral("secondary")
                                                                         : QStringLiteral("crimson");
}
QVariantMap WindowState::region() const { return panel_ ? infoMap(panel_->region) : QVariantMap(); }
QVariantList WindowState::rates() const {
  // Download comes before upload, and a missing rate is left out, so the list has zero, one or two
  // entries.
  QVariantList out;
  if (panel_ && panel_->download) out.push_back(infoMap(*panel_->download));
  if (panel_ && panel_->upload) out.push_back(infoMap(*panel_->upload));
  return out;
}
QVariantMap WindowState::protection() const { return panel_ ? linkMap(panel_->protection) : QVariantMap(); }
QVariantMap WindowState::asks() const { return panel_ ? linkMap(panel_->asks) : QVariantMap(); }
QString WindowState::openTitle() const { return panel_ ? q(panel_->openTitle) : QString(); }
QString WindowState::settingsTitle() const { return panel_ ? q(panel_->settingsTitle) : QString(); }
QString WindowState::quitTitle() const { return panel_ ? q(panel_->quitTitle) : QString(); }

// Computed on each call and not cached, because passing time emits no signal; the caller has to
// ask again to see the clock move. Empty when there is no connection start.
QString WindowState::timerText() const {
  if (!context_) return {};
  const auto& since = context_->tunnel().fields().connectedSince;
  if (!since) return {};
  return q(HomeModel::connectedClock(platform::Date::now().since(*since)));
}

void WindowState::select(const QString& page) {
  if (!context_) return;
  SidebarModel::select(context_->navigation(), pageFromRaw(page.toStdString()));
}

void WindowState::dismissError() {
  if (context_) context_->tunnel().dismissError();
}

void WindowState::toggle() {
  if (context_) context_->tunnel().toggle();
}

void WindowState::openMain() {
  if (!context_) return;
  AppContext* c = context_;
  // The action captures the context and not this object, so it does not depend on this WindowState
  // staying alive. It ignores ids other than the main window's.
  c->navigation().setOpenWindowAction([c](std::string_view id) {
    if (id == kMainWindowID && c->windowHooks().openMain) c->windowHooks().openMain();
  });
  if (c->windowHooks().openMain) c->windowHooks().openMain();
  if (c->windowHooks().activate) c->windowHooks().activate();
}

void WindowState::open(const QString& page) {
  if (!context_) return;
  // An unknown page name leaves the current page as it is, but the main window still opens.
  if (const auto p = pageFromRaw(page.toStdString())) context_->navigation().setPage(*p);
  openMain();
}

void WindowState::openSettings() {
  if (context_ && context_->windowHooks().openSettings) context_->windowHooks().openSettings();
}

void WindowState::quit() {
  if (context_ && context_->windowHooks().quit) context_->windowHooks().quit();
}

}  // namespace sarn::app
