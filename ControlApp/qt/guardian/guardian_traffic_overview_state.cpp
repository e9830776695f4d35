/*
 * Turns the facts and filters of the destination list into rows for the map, class bar, attention
 * cards and country chips. A change of filters or facts arrives through filtersChanged and runs
 * recompute, while a new size lays out only the part that has that size. Rows go into keyed models
 * and the single texts into members that signal on a difference. Taps travel the other way, into
 * the traffic or sections model, and show here once filtersChanged comes back.
 */
#include "guardian/guardian_traffic_overview_state.hpp"

#include "app_context.hpp"
#include "guardian/guardian_context_lines_map.hpp"
#include "guardian/section_rows.hpp"
#include "style/theme.hpp"

#include <sarnvpn/style/spring.hpp>

#include <SarnVPNKit/guardian/message.hpp>
#include <SarnVPNKit/locale_formats.hpp>

#include <QQmlEngine>

namespace sarn::app {
namespace {

// An absent text becomes a null QString, which compares equal to an empty one, so layoutBar sees
// no change between the two.
QString optionalText(const std::optional<std::string>& s) { return s ? section_rows::q(*s) : QString(); }

// Built once and shared, so spring() and damping() describe the same spring, as their CONSTANT
// properties need.
const Spring& tileSpring() {
  static const Spring spring(0.45, 0.85);
  return spring;
}

}  // namespace

// The rows built below give their values by position, so each list of names has to keep the order
// used in recompute, layoutMap or layoutBar. The models are children of this object, which is why
// plain pointers are enough.
GuardianTrafficOverviewState::GuardianTrafficOverviewState(QObject* parent)
    : QObject(parent),
      tiles_(new KeyedRowsModel({"group", "tileX", "tileY", "tileW", "tileH", "percent", "fillLight", "fillDark", "shade", "outline",
                                 "labels", "nameLines", "accessibility"},
                                this)),
      segments_(new KeyedRowsModel({"proto", "title", "segX", "w", "tint", "shade"}, this)),
      legend_(new KeyedRowsModel({"proto", "label", "figures", "tint", "warning"}, this)),
      cards_(new KeyedRowsModel({"host", "accent", "symbol", "tags", "lines", "trustLabel",
                                 "blockLabel", "allowed", "denied"},
                                this)),
      chips_(new KeyedRowsModel({"cc", "label", "count", "selected", "accessibility"}, this)) {}

GuardianTrafficOverviewState::~GuardianTrafficOverviewState() = default;

// The old connection goes first, or the previous list would keep triggering recompute here.
// Without a list the layouts return early and the rows stay as they were.
void GuardianTrafficOverviewState::setSections(GuardianTrafficSectionsState* sections) {
  if (sections == sections_) return;
  disconnect(changed_);
  sections_ = sections;
  if (sections_)
    changed_ = connect(sections_, &GuardianTrafficSectionsState::filtersChanged, this,
                       &GuardianTrafficOverviewState::recompute);
  Q_EMIT sectionsChanged();
  recompute();
}

// A size setter lays out its own part only: cards and chips don't depend on a size, and the
// recompute counter isn't raised.
void GuardianTrafficOverviewState::setMapWidth(qreal w) {
  if (w == mapWidth_) return;
  mapWidth_ = w;
  Q_EMIT sizesChanged();
  layoutMap();
}

void GuardianTrafficOverviewState::setMapHeight(qreal h) {
  if (h == mapHeight_) return;
  mapHeight_ = h;
  Q_EMIT sizesChanged();
  layoutMap();
}

void GuardianTrafficOverviewState::setBarWidth(qreal w) {
  if (w == barWidth_) return;
  barWidth_ = w;
  Q_EMIT sizesChanged();
  layoutBar();
}

qreal GuardianTrafficOverviewState::spring() const { return tileSpring().qtSpring(); }
qreal GuardianTrafficOverviewState::damping() const { return tileSpring().qtDamping(); }
QColor GuardianTrafficOverviewState::tileInk() const { return Theme::toQColor(Palette::white); }

// The counter rises even when there is no model or context yet. layoutMap and layoutBar check for
// both themselves, so they can also be called from the size setters.
void GuardianTrafficOverviewState::recompute() {
  ++recomputes_;
  layoutMap();
  layoutBar();
  auto* model = sections_ ? sections_->sections() : nullptr;
  auto* context = AppContext::of(qmlEngine(this));
  if (!model || !context) return;
  const auto& facts = model->facts().facts;
  const auto rules = model->ruleSets();
  // Kept beside the rows because trust() and block() get a card's position and look it up here;
  // both have to come from the same build.
  shownCards_ = AttentionCardModel::build(facts, rules.allow, rules.deny, context->texts());
  std::vector<KeyedRowsModel::Row> cards;
  for (const auto& c : shownCards_)
    cards.push_back({section_rows::q(c.host),
                     {section_rows::q(c.host), GuardianTrafficSectionsState::colorName(c.accent), section_rows::q(c.symbol), section_rows::q(c.tags),
                      guardianContextLinesMap(c.contextLines(), context->texts()), section_rows::q(c.trustLabel), section_rows::q(c.blockLabel),
                      c.allowed, c.denied}});
  cards_->update(std::move(cards));
  std::vector<KeyedRowsModel::Row> chips;
  for (const auto& c : CountryChipModel::build(facts, model->model().countryFilter(), context->texts()))
    chips.push_back({section_rows::q(c.cc), {section_rows::q(c.cc), section_rows::q(c.label), section_rows::q(c.count), c.selected, section_rows::q(c.accessibility)}});
  chips_->update(std::move(chips));
}

void GuardianTrafficOverviewState::layoutMap() {
  auto* model = sections_ ? sections_->sections() : nullptr;
  auto* context = AppContext::of(qmlEngine(this));
  if (!model || !context) return;
  const auto map = TrafficMapModel::build(model->facts(), model->model().groupFilter(), mapWidth_, mapHeight_,
                                          context->palette(), context->texts(), kit::LocaleFormats::shared());
  // Only new byte totals spring the tiles; a new size or a selection moves them at once.
  std::vector<double> totals;
  // The shares are compared in tile order, so an added, removed or reordered tile can count as a
  // change too. Shares of 0.6 and 0.4 becoming 0.5 and 0.5 spring; the same shares after a resize
  // don't, and neither does the first fill, when totals_ is empty.
  for (const auto& t : map.tiles) totals.push_back(t.share);
  const bool springs = !totals_.empty() && totals != totals_;
  totals_ = std::move(totals);
  // Signalled before the rows are updated, so the view already knows whether to animate when the
  // tiles move.
  if (springs != springs_) {
    springs_ = springs;
    Q_EMIT springsChanged();
  }
  std::vector<KeyedRowsModel::Row> rows;
  for (const auto& t : map.tiles)
    rows.push_back({section_rows::q(t.group),
                    {section_rows::q(t.group), t.rect.x, t.rect.y, t.rect.width, t.rect.height,
                     QString::number(t.percent) + QLatin1Char('%'), Theme::toQColor(t.fill.light),
                     Theme::toQColor(t.fill.dark), t.opacity, t.outline, t.labels, t.nameLines, section_rows::q(t.accessibility)}});
  tiles_->update(std::move(rows));
  if (const auto s = section_rows::q(map.summary); s != summary_) {
    summary_ = s;
    Q_EMIT summaryChanged();
  }
}

void GuardianTrafficOverviewState::layoutBar() {
  auto* model = sections_ ? sections_->sections() : nullptr;
  auto* context = AppContext::of(qmlEngine(this));
  if (!model || !context) return;
  const auto bar =
      ClassBarModel::build(model->facts(), model->model().protocolFilter(), barWidth_, context->texts(),
                           context->brand().displayName());
  std::vector<KeyedRowsModel::Row> segments, legend;
  // Placed here rather than by a Row, whose second layout pass would draw a change twice.
  double x = 0;
  // Each start is the previous start plus its width plus the gap of 2: widths 100, 50 and 30 start
  // at 0, 102 and 154.
  for (const auto& s : bar.segments) {
    // The index serves as the row's key and is the same kind of number selectProtocol takes.
    const int proto = static_cast<int>(guardian_protocol::index(s.proto));
    segments.push_back({QString::number(proto),
                        {proto, section_rows::q(s.title), x, s.width,
                         Theme::toQColor(guardian_protocol::color(s.proto)), s.opacity}});
    x += s.width + 2;
  }
  for (const auto& e : bar.legend) {
    const int proto = static_cast<int>(guardian_protocol::index(e.proto));
    legend.push_back({QString::number(proto),
                      {proto, section_rows::q(e.label), section_rows::q(e.figures), Theme::toQColor(guardian_protocol::color(e.proto)), e.warning}});
  }
  segments_->update(std::move(segments));
  legend_->update(std::move(legend));
  // Both lines share one signal, so they are stored together before it is sent and a reader never
  // sees one new and one old.
  const QString http = optionalText(bar.httpLine), ipv6 = optionalText(bar.ipv6Line);
  if (http != httpLine_ || ipv6 != ipv6Line_) {
    httpLine_ = http;
    ipv6Line_ = ipv6;
    Q_EMIT linesChanged();
  }
}

void GuardianTrafficOverviewState::selectGroup(const QString& group) {
  if (sections_ && sections_->traffic()) sections_->traffic()->selectGroup(group.toStdString());
}

// The number comes from QML and indexes allCases directly, so negative values and values from
// count upwards are dropped first.
void GuardianTrafficOverviewState::selectProtocol(int proto) {
  if (!sections_ || !sections_->traffic() || proto < 0 || proto >= int(guardian_protocol::count)) return;
  sections_->traffic()->selectProtocol(guardian_protocol::allCases[std::size_t(proto)]);
}

void GuardianTrafficOverviewState::selectCountry(const QString& code) {
  if (sections_ && sections_->traffic()) sections_->traffic()->selectCountry(code.toStdString());
}

void GuardianTrafficOverviewState::rule(int card, bool trust) {
  auto* model = sections_ ? sections_->sections() : nullptr;
  if (!model || card < 0 || std::size_t(card) >= shownCards_.size()) return;
  // A copy, since applying the rule may lead back to recompute, which replaces shownCards_ while
  // the host and verdict are still in use.
  const auto c = shownCards_[std::size_t(card)];
  model->applyRule(trust ? c.trustVerdict : c.blockVerdict, c.host);
}

void GuardianTrafficOverviewState::trust(int card) { rule(card, true); }
void GuardianTrafficOverviewState::block(int card) { rule(card, false); }

}  // namespace sarn::app
