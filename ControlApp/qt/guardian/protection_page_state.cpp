/*
 * Shows a MacProtectionPage to QML as a table. componentComplete() builds the page from the
 * engine's AppContext and connects its change signal to rebuild(), which turns the page's groups
 * into rows of seven cells and applies them as a keyed update. The table calls answer from those
 * stored rows, while the header texts are read from the page at each call. Until the page exists,
 * the getters give defaults and the page's setters do nothing.
 */
#include "guardian/protection_page_state.hpp"
#include "qt_text.hpp"

#include "app_context.hpp"
#include "guardian/guardian_rules_state.hpp"

#include <sarnvpn/connection/config_policy.hpp>

#include <SarnVPNKit/brand_runtime.hpp>
#include <SarnVPNKit/localizer.hpp>

#include <QQmlEngine>

namespace sarn::app {
namespace {


// The English headings are also what text() looks up. Their order must match the cells that
// rebuild() fills; the last column, which holds the allow text, has no heading.
constexpr const char* kColumns[] = {"Destination", "Category", "Port", "Times", "Last", "Status", ""};
// Must equal the length of kColumns: headerData() checks a section against it before indexing, and
// a changed row signals columns 0 to 6 from it.
constexpr int kColumnCount = 7;

}  // namespace

ProtectionPageState::ProtectionPageState(QObject* parent) : Updates(parent) {}

ProtectionPageState::~ProtectionPageState() {
  if (page_) page_->disappear();
}

void ProtectionPageState::componentComplete() {
  complete_ = true;
  context_ = AppContext::of(qmlEngine(this));
  // Without a context page_ stays null, so the table stays empty and start() does nothing.
  if (!context_) return;
  AppContext* ctx = context_;
  // Asks the settings for the store at each call instead of holding on to one.
  const StoreProvider store = [ctx] { return ctx->settings().store(); };
  // Shared because the categories callback below keeps using the policy after this method has
  // returned.
  auto policy = std::make_shared<ConfigPolicy>(store, ConfigPolicy::installedFallbackFile());
  page_ = std::make_unique<MacProtectionPage>(MacProtectionPage::Services{
      .queue = &ctx->queue(),
      .log = ctx->guardStore(),
      .source = ctx->guardianSource(),
      .center = &ctx->guardian(),
      .firewall = &ctx->firewall(),
      .navigation = &ctx->navigation(),
      .store = store,
      .notify = ctx->notifyCenter(),
      .scoringEnabled = {},
      .categories = [policy] { return policy->current().protectionCategories; },
      .protectionName = ctx->brand().protectionName(),
      .texts = &ctx->texts()});
  // Connected before start(), so a change the page signals while it appears already reaches
  // rebuild().
  pageChanged_ = page_->changed().connect([this] { rebuild(); });
  // The headings are translated through the context, which is known only now, so a view that read
  // them earlier has to read them again.
  Q_EMIT columnsChanged();
  rebuild();
  start();
}

void ProtectionPageState::start() {
  // A QML binding can set active before completion; then only active_ is kept, and the call at the
  // end of componentComplete() acts on it.
  if (!page_ || !complete_) return;
  if (active_) page_->appear();
  else page_->disappear();
}

void ProtectionPageState::setActive(bool on) {
  if (on == active_) return;
  active_ = on;
  Q_EMIT activeChanged();
  start();
}

void ProtectionPageState::rebuild() {
  std::vector<Row> next;
  next.reserve(page_->groups().size());
  // The fixed words once per rebuild, not once per row.
  const QString allowedText = text("Allowed"), allowText = text("Allow");
  // One sample group of each kind yields the two status texts. A row then picks by whether its
  // refused count is above zero, so counts of 1 and 5 read the same.
  const MacProtectionPage::Group refused{.refused = 1}, noticed;
  const QString blockedText = q(page_->statusText(refused)), noticedText = q(page_->statusText(noticed));
  for (const auto& g : page_->groups()) {
    const bool allowed = page_->isAllowed(g);
    next.push_back(Row{q(g.host),
                       {q(g.host), q(page_->categoryText(g)), q(MacProtectionPage::portsText(g)),
                        QString::number(g.count), q(page_->lastText(g)), g.refused > 0 ? blockedText : noticedText,
                        allowed ? allowedText : allowText},
                       g.refused > 0, allowed});
  }
  // Keyed by host: a filter keystroke removes and inserts the rows it hides and shows, and the
  // list keeps the delegates of the rest.
  keyed_rows::update(
      rows_, std::move(next), [](const Row& r) -> const QString& { return r.host; },
      [](const Row& a, const Row& b) { return a == b; },
      changes(kColumnCount - 1));
  // Sent even when no row differs, since the filter, segment and header texts also notify through
  // it.
  Q_EMIT changed();
}

int ProtectionPageState::rowCount(const QModelIndex& parent) const {
  return parent.isValid() ? 0 : static_cast<int>(rows_.size());
}

int ProtectionPageState::columnCount(const QModelIndex& parent) const { return parent.isValid() ? 0 : kColumnCount; }

QVariant ProtectionPageState::data(const QModelIndex& index, int role) const {
  if (!index.isValid() || index.row() < 0 || std::size_t(index.row()) >= rows_.size()) return {};
  const auto& r = rows_[std::size_t(index.row())];
  switch (role) {
    case Qt::DisplayRole:
    // Only the text roles look at the column; the roles below answer for the whole row, whichever
    // cell is asked.
    case TextRole: return r.cells.value(index.column());
    case RefusedRole: return r.refused;
    case AllowedRole: return r.allowed;
    case HostRole: return r.host;
    case CellsRole: return r.cells;
    default: return {};
  }
}

QVariant ProtectionPageState::headerData(int section, Qt::Orientation orientation, int role) const {
  if (orientation != Qt::Horizontal || role != Qt::DisplayRole || section < 0 || section >= kColumnCount) return {};
  return text(QString::fromLatin1(kColumns[section]));
}

QHash<int, QByteArray> ProtectionPageState::roleNames() const {
  return {{Qt::DisplayRole, "display"}, {TextRole, "text"}, {RefusedRole, "refused"}, {AllowedRole, "allowed"},
          {HostRole, "host"}, {CellsRole, "cells"}};
}

QString ProtectionPageState::segment() const {
  return page_ && page_->segment() == MacProtectionPage::Segment::traffic ? "traffic" : "blocked";
}

// Any word other than "traffic" selects the blocked segment.
void ProtectionPageState::setSegment(const QString& segment) {
  if (page_)
    page_->setSegment(segment == "traffic" ? MacProtectionPage::Segment::traffic : MacProtectionPage::Segment::blocked);
}

int ProtectionPageState::trafficIdentity() const { return page_ ? static_cast<int>(page_->trafficIdentity()) : 0; }

QString ProtectionPageState::title() const {
  if (!context_) return {};
  const auto name = context_->brand().protectionName();
  return name ? q(*name) : text("Protection");
}

bool ProtectionPageState::protectionOn() const { return page_ && page_->protectionOn(); }
QString ProtectionPageState::titleLine() const { return page_ ? q(page_->titleLine()) : QString(); }
QString ProtectionPageState::countsLine() const { return page_ ? q(page_->countsLine()) : QString(); }
QString ProtectionPageState::emptyText() const { return page_ ? q(page_->emptyText()) : QString(); }
// True without a page, unlike protectionOn(), which is then false.
bool ProtectionPageState::onlyBlocked() const { return !page_ || page_->onlyBlocked(); }
void ProtectionPageState::setOnlyBlocked(bool on) {
  if (page_) page_->setOnlyBlocked(on);
}
QString ProtectionPageState::filter() const { return page_ ? q(page_->filter()) : QString(); }
void ProtectionPageState::setFilter(const QString& filter) {
  if (page_) page_->setFilter(filter.toStdString());
}

QStringList ProtectionPageState::columns() const {
  QStringList out;
  for (const char* c : kColumns) out.push_back(text(QString::fromLatin1(c)));
  return out;
}

QString ProtectionPageState::text(const QString& english) const {
  // Without a context the English comes back as it is, and an empty heading is returned without a
  // lookup.
  if (!context_ || english.isEmpty()) return english;
  const auto key = english.toStdString();
  return q(context_->texts().localized(key, key));
}

void ProtectionPageState::allow(int row) {
  // The row indexes the page's groups, not rows_. The two agree because rebuild() makes one row
  // per group in the same order.
  if (!page_ || row < 0 || std::size_t(row) >= page_->groups().size()) return;
  // A copy, so the argument stays valid even if the page replaces its groups while allowing this
  // one.
  const auto group = page_->groups()[std::size_t(row)];
  page_->allow(group);
}

void ProtectionPageState::reload() {
  if (page_) page_->reload();
}

void ProtectionPageState::bindRules(QObject* rulesView) {
  // A null view, a missing rulesState property or an object of another type all end as a null
  // pointer here, and the call then does nothing.
  auto* rules = rulesView ? qobject_cast<GuardianRulesState*>(rulesView->property("rulesState").value<QObject*>()) : nullptr;
  if (!rules || !page_) return;
  rules->setBinding(page_->snapBinding());
  rules->setOffMask(int(page_->rulesOffMask()));
}

}  // namespace sarn::app
