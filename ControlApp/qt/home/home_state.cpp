/*
 * Gives the home view in QML its values and passes the view's actions on to HomeModel. Once the
 * component is complete, a change in the tunnel, the guardian, the firewall or the settings calls
 * refresh(), which takes a new RingsHome snapshot, compares it with the last one and emits signals
 * only for the groups that differ. The getters for status and offers read that snapshot, while
 * others, such as the phase and the clock, ask the context or the model when called. The actions
 * do not refresh anything themselves; the view follows when one of those sources reports a change.
 */
#include "home/home_state.hpp"
#include "qt_text.hpp"

#include "app_context.hpp"

#include <sarnvpn/home/home_model.hpp>
#include <sarnvpn/style/spring.hpp>

#include <SarnVPNKit/guardian/message.hpp>

#include <QQmlEngine>
#include <QVariantMap>

namespace sarn::app {
namespace {


// Turns a role into the name QML uses for it. The switch has no default, so a compiler can warn
// when a role is added, and an unexpected value still falls through to ink.
QString roleName(RingsHome::Role r) {
  switch (r) {
    case RingsHome::Role::inkMuted: return QStringLiteral("inkMuted");
    case RingsHome::Role::success: return QStringLiteral("success");
    case RingsHome::Role::windowMark: return QStringLiteral("windowMark");
    case RingsHome::Role::ink: break;
  }
  return QStringLiteral("ink");
}

// One shared spring, made on first use, so that layoutSpring() and layoutDamping() describe the
// same motion.
const Spring& layoutSpringShape() {
  static const Spring spring(0.4, 0.85);
  return spring;
}

}  // namespace

// Holds the connections whose callbacks call refresh() on this object; they are kept together and
// go with it.
struct HomeState::Subscriptions {
  Signal::Subscription tunnel, guardian, firewall;
};

// The session panel's rows, updated in place: a new value changes one row's value and nothing
// else, so the panel's delegates stay.
class HomeState::Rows final : public QAbstractListModel {
 public:
  // Starting above Qt::UserRole keeps these clear of Qt's own roles. Delegates use the names from
  // roleNames().
  enum Role { symbol = Qt::UserRole + 1, label, value, monospaced, clock };
  using QAbstractListModel::QAbstractListModel;

  // The list is flat: a valid parent is a row, and rows have no children.
  int rowCount(const QModelIndex& parent) const override { return parent.isValid() ? 0 : int(rows_.size()); }
  QVariant data(const QModelIndex& index, int role) const override {
    // A view may still ask for a row that has gone, and gets an empty value.
    if (!index.isValid() || index.row() >= int(rows_.size())) return {};
    const auto& r = rows_[std::size_t(index.row())];
    switch (role) {
      case symbol: return q(r.symbol);
      case label: return q(r.label);
      case value: return q(r.value);
      case monospaced: return r.monospaced;
      case clock: return r.clock;
      default: return {};
    }
  }
  QHash<int, QByteArray> roleNames() const override {
    return {{symbol, "symbol"}, {label, "label"}, {value, "value"}, {monospaced, "monospaced"}, {clock, "clock"}};
  }
  // Whether anything changed.
  bool update(std::vector<HomeModel::SessionRow> next) {
    if (next == rows_) return false;
    // The shape is the number of rows plus each row's symbol, label and clock flag. A value going
    // from "1" to "2" keeps it, while an added row or a new label does not. The sizes are compared
    // first, so std::equal cannot run past the end of rows_.
    const bool sameShape = next.size() == rows_.size() &&
                           std::equal(next.begin(), next.end(), rows_.begin(), [](const auto& a, const auto& b) {
                             return a.symbol == b.symbol && a.label == b.label && a.clock == b.clock;
                           });
    if (!sameShape) {
      // rows_ may change shape only between these two calls, as views rely on them to drop what
      // they know of the old rows.
      beginResetModel();
      rows_ = std::move(next);
      endResetModel();
      return true;
    }
    for (std::size_t i = 0; i < rows_.size(); ++i) {
      if (rows_[i] == next[i]) continue;
      // next[i] is moved from here and not read again.
      rows_[i] = std::move(next[i]);
      const QModelIndex at = index(int(i));
      // Only these two roles are named, because symbol, label and clock are known to be equal at
      // this point.
      Q_EMIT dataChanged(at, at, {value, monospaced});
    }
    return true;
  }

 private:
  std::vector<HomeModel::SessionRow> rows_;
};

// The rows exist from the start and belong to this object as its child, so QML can bind to them
// before the model is there and sees an empty list.
HomeState::HomeState(QObject* parent) : QObject(parent), rows_(new Rows(this)) {}
HomeState::~HomeState() = default;

QAbstractItemModel* HomeState::sessionRows() const { return rows_; }

void HomeState::componentComplete() {
  context_ = AppContext::of(qmlEngine(this));
  // Without a context there is no model: the getters keep their fallbacks and readyChanged() is
  // not sent.
  if (!context_) return;
  AppContext& c = *context_;
  Settings& settings = c.settings();
  // The last source reads the setting afresh on each call through a reference, so the settings
  // must outlive the model.
  model_ = std::make_unique<HomeModel>(HomeModel::Sources{
      c.tunnel(), c.navigation(), c.guardian(), c.firewall(), c.queue(), c.brand(), c.texts(), c.homePolicy(),
      [&settings] { return settings.boolean(kit::GuardianMessage::enabledKey); }});
  subs_ = std::make_unique<Subscriptions>();
  subs_->tunnel = c.tunnel().changed().connect([this] { refresh(); });
  subs_->guardian = c.guardian().changed().connect([this] { refresh(); });
  subs_->firewall = c.firewall().changed().connect([this] { refresh(); });
  // Settings is a QObject, so Qt ends this connection when either side is destroyed, and it needs
  // no place in subs_.
  connect(&settings, &Settings::changed, this, &HomeState::refresh);
  // The first values are in place before readyChanged() tells QML to look.
  refresh();
  Q_EMIT readyChanged();
}

void HomeState::refresh() {
  if (!model_) return;
  auto next = std::make_unique<RingsHome>(model_->rings());
  // On the first pass rings_ is null. Testing first at the head of each comparison avoids reading
  // through it and makes both groups count as changed.
  const bool first = !rings_;
  const bool keyChanged = first || next->stateKey != rings_->stateKey;
  // These can change while the state key stays the same, for example when the caption shows rates,
  // so they have a signal of their own.
  const bool statusDiffers = first || next->caption != rings_->caption || next->captionIsRates != rings_->captionIsRates ||
                             next->captionAccessibility != rings_->captionAccessibility ||
                             next->protectionRow != rings_->protectionRow;
  // Replaced only after the comparisons, which need the old snapshot, and before the signals,
  // whose handlers read the new one.
  rings_ = std::move(next);

  std::vector<HomeModel::SessionRow> rows;
  // With the panel hidden the list stays empty, and update() then clears the rows shown before.
  if (model_->showsSessionPanel()) rows = model_->sessionRows(platform::Date::now());
  bool clock = false;
  for (auto& row : rows) {
    // The view advances the connected time itself; its value here would change every second.
    if (row.clock) row.value.clear();
    clock = clock || row.clock;
  }
  // update() must stand first: with the operands swapped, a change of the clock flag would skip it
  // and leave the old rows.
  const bool sessionDiffers = rows_->update(std::move(rows)) || clock != hasClock_;
  hasClock_ = clock;

  const auto card = model_->protectionCard();
  // -1 stands for no card, so a card that appears with nothing blocked still counts as a change (0
  // against -1). cardBlockedToday() reports it as 0.
  const qint64 count = card ? card->blockedToday : -1;
  const bool cardDiffers = count != cardCount_ || (card && card->connected != cardConnected_);
  cardCount_ = count;
  cardConnected_ = card && card->connected;

  // Sent only after all fields are stored, so a handler for one signal can read values of another
  // group and find them up to date.
  if (keyChanged) Q_EMIT stateKeyChanged();
  if (statusDiffers) Q_EMIT statusChanged();
  if (sessionDiffers) Q_EMIT sessionChanged();
  if (cardDiffers) Q_EMIT cardChanged();
}

// "off" gives the view a usable key before the first refresh.
QString HomeState::stateKey() const { return rings_ ? q(rings_->stateKey) : QStringLiteral("off"); }
QString HomeState::phase() const {
  // Read from the tunnel at the time of the call, not from the snapshot.
  return context_ ? q(std::string(VpnState::name(context_->tunnel().state().kind))) : QStringLiteral("disconnected");
}
QString HomeState::icon() const { return rings_ && rings_->icon ? q(*rings_->icon) : QString(); }
QString HomeState::iconRole() const { return rings_ ? roleName(rings_->iconRole) : QString(); }
QString HomeState::title() const { return rings_ ? q(rings_->title) : QString(); }
QString HomeState::titleRole() const { return rings_ ? roleName(rings_->titleRole) : QString(); }
QString HomeState::caption() const { return rings_ ? q(rings_->caption) : QString(); }
bool HomeState::captionIsRates() const { return rings_ && rings_->captionIsRates; }
QString HomeState::captionAccessibility() const { return rings_ ? q(rings_->captionAccessibility) : QString(); }
bool HomeState::hasProtectionRow() const { return rings_ && rings_->protectionRow; }
// The text is optional: hasProtectionRow() tells whether there is one, and this gives an empty
// string when there is none.
QString HomeState::protectionRow() const { return rings_ && rings_->protectionRow ? q(*rings_->protectionRow) : QString(); }
bool HomeState::tryAgain() const { return rings_ && rings_->tryAgain; }
qreal HomeState::lowerTopInset() const { return rings_ ? rings_->lowerTopInset : RingsHome::kInsetWithoutCard; }
bool HomeState::showOffers() const { return rings_ && rings_->showOffers; }
QString HomeState::tryAgainTitle() const { return rings_ ? q(rings_->tryAgainTitle) : QString(); }
QString HomeState::protectionHint() const { return rings_ ? q(rings_->protectionHint) : QString(); }
QString HomeState::offersTitle() const { return rings_ ? q(rings_->offersTitle) : QString(); }
QString HomeState::offersNote() const { return rings_ ? q(rings_->offersNote) : QString(); }

QVariantList HomeState::offers() const {
  QVariantList out;
  if (!rings_) return out;
  // Each read builds a new list of maps, whose keys are the names QML uses.
  for (const auto& o : rings_->offers) out.push_back(QVariantMap{{"icon", q(o.icon)}, {"title", q(o.title)}, {"line", q(o.line)}});
  return out;
}

// Depends on the brand alone, so it can be true while refresh() has found no card.
bool HomeState::hasProtectionCard() const { return context_ && context_->brand().protectionName().has_value(); }
bool HomeState::cardConnected() const { return cardConnected_; }
qint64 HomeState::cardBlockedToday() const { return cardCount_ < 0 ? 0 : cardCount_; }
bool HomeState::showsSessionPanel() const { return model_ && model_->showsSessionPanel(); }
QString HomeState::sessionTitle() const { return model_ ? q(model_->sessionTitle()) : QString(); }
qreal HomeState::maxWidth() const { return HomeModel::kMaxWidth; }
qreal HomeState::panelWidth() const { return HomeModel::kPanelWidth; }
qreal HomeState::layoutSpring() const { return layoutSpringShape().qtSpring(); }
qreal HomeState::layoutDamping() const { return layoutSpringShape().qtDamping(); }

QString HomeState::clockText() const {
  if (!context_) return {};
  const auto& since = context_->tunnel().fields().connectedSince;
  if (!since) return {};
  // Worked out anew on each call, so the view has to ask again to advance it. refresh() blanks the
  // value of clock rows, which makes this the source of the running time.
  return q(HomeModel::connectedClock(platform::Date::now().since(*since)));
}

void HomeState::toggle() {
  // Before completion, or without a context, there is no model and the actions do nothing.
  if (model_) model_->toggle();
}
void HomeState::regionPicked(const QString& id) {
  if (model_) model_->regionPicked(id.toStdString());
}
void HomeState::openData() {
  if (model_) model_->openData();
}
void HomeState::openNumber() {
  if (model_) model_->openNumber();
}
void HomeState::openProtection() {
  if (model_) model_->openProtection();
}
void HomeState::seeAllProtection() {
  if (model_) model_->seeAllProtection();
}

}  // namespace sarn::app
