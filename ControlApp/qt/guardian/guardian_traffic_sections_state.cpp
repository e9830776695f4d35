#include "guardian/guardian_traffic_sections_state.hpp"

#include "app_context.hpp"
#include "guardian/guardian_traffic_support.hpp"

#include <SarnVPNKit/guardian/message.hpp>

#include <QQmlEngine>
#include <QVariantMap>

namespace sarn::app {
namespace {

QString q(std::string_view s) { return QString::fromUtf8(s.data(), qsizetype(s.size())); }

constexpr const char* kKinds[] = {"all", "attention", "known"};

}  // namespace

GuardianTrafficSectionsState::GuardianTrafficSectionsState(QObject* parent) : QAbstractListModel(parent) {}

QString GuardianTrafficSectionsState::colorName(const std::optional<NamedColor>& c) {
  static const char* const names[] = {"red",  "orange", "yellow", "green",  "mint", "teal",
                                      "blue", "indigo", "purple", "pink",   "gray"};
  return c ? QString::fromLatin1(names[static_cast<std::size_t>(*c)]) : QString();
}
GuardianTrafficSectionsState::~GuardianTrafficSectionsState() = default;

void GuardianTrafficSectionsState::componentComplete() {
  context_ = AppContext::of(qmlEngine(this));
  if (!context_) return;
  AppContext* ctx = context_;
  source_ = std::dynamic_pointer_cast<GuardianTrafficSource>(ctx->guardianSource());
  if (!source_) source_ = std::make_shared<NoGuardianTraffic>();
  const StoreProvider store = [ctx] { return ctx->settings().store(); };
  GuardianSheetModel* sheet = panel_ ? panel_->sheet() : nullptr;
  if (sheet) {
    traffic_ = sheet->trafficShared();
    binding_ = sheet->binding();
  } else {
    traffic_ = std::make_shared<GuardianTrafficModel>(source_, GuardianTrafficModel::Services{.store = store});
  }
  sections_ = std::make_unique<GuardianTrafficSectionsModel>(
      *traffic_,
      GuardianTrafficSectionsModel::Services{.store = store,
                                             .notify = ctx->notifyCenter(),
                                             .rules = ctx->guardianSource(),
                                             .texts = &ctx->texts()},
      binding_);
  sectionsChanged_ = sections_->changed().connect([this] { rebuild(); });
  rebuild();
  if (!sheet) reload();
}

void GuardianTrafficSectionsState::setPanel(GuardianPanelState* panel) {
  if (panel == panel_) return;
  // Taken when the list is made; the panel sets it before that.
  panel_ = panel;
  Q_EMIT panelChanged();
}

void GuardianTrafficSectionsState::reload() {
  if (traffic_) traffic_->reload();
}

std::vector<GuardianTrafficSectionsState::Item> GuardianTrafficSectionsState::makeItems() {
  if (sections_->builds() != rowValuesBuild_) {
    rowValues_.clear();
    rowValuesBuild_ = sections_->builds();
  }
  std::vector<Item> out;
  const auto& groups = sections_->visible();
  for (std::size_t g = 0; g < groups.size(); ++g) {
    const auto header = sections_->groupHeader(groups[g]);
    Item h{.header = true, .group = g, .row = 0, .key = q(header.name), .values = {}};
    h.values = {{"kind", "header"},
                {"title", q(header.name)},
                {"flag", header.flag ? q(*header.flag) : QString()},
                {"active", header.active},
                {"caption", q(header.caption)},
                {"expanded", header.expanded}};
    out.push_back(std::move(h));
    if (!header.expanded) continue;
    for (std::size_t r = 0; r < groups[g].rows.size(); ++r) {
      const auto& facts = groups[g].rows[r];
      auto cached = rowValues_.find(&facts.flow());
      if (cached == rowValues_.end()) {
        const auto texts = sections_->rowTexts(facts);
        QVariantList flags;
        for (const auto& f : texts.flags) flags.push_back(guardianPillMap(f));
        cached = rowValues_.insert(&facts.flow(), {{"kind", "row"},
                                                   {"title", q(texts.host)},
                                                   {"verdictText", texts.verdict ? q(texts.verdict->text) : QString()},
                                                   {"verdictColor", texts.verdict ? colorName(texts.verdict->color) : QString()},
                                                   {"flags", flags},
                                                   {"flowLine", q(texts.flowLine)},
                                                   {"detailLine", q(texts.detailLine)},
                                                   {"denied", texts.denied},
                                                   {"allowed", texts.allowed}});
      }
      out.push_back({.header = false,
                     .group = g,
                     .row = r,
                     .key = q(header.name) + QChar(0x1F) + q(facts.flow().host),
                     .values = *cached});
    }
  }
  return out;
}

void GuardianTrafficSectionsState::rebuild() {
  auto next = makeItems();
  const bool sameKeys = next.size() == items_.size() &&
                        std::equal(next.begin(), next.end(), items_.begin(),
                                   [](const Item& a, const Item& b) { return a.key == b.key; });
  if (sameKeys) {
    for (std::size_t i = 0; i < next.size(); ++i) {
      const bool same = next[i] == items_[i];
      items_[i] = std::move(next[i]);  // the indexes into the groups may have moved
      if (!same) Q_EMIT dataChanged(index(int(i)), index(int(i)));
    }
  } else {
    beginResetModel();
    items_ = std::move(next);
    endResetModel();
    Q_EMIT itemsChanged();
  }
  Q_EMIT filtersChanged();
}

int GuardianTrafficSectionsState::rowCount(const QModelIndex& parent) const {
  return parent.isValid() ? 0 : static_cast<int>(items_.size());
}

QVariant GuardianTrafficSectionsState::data(const QModelIndex& index, int role) const {
  if (!index.isValid() || index.row() < 0 || std::size_t(index.row()) >= items_.size()) return {};
  const auto& item = items_[std::size_t(index.row())];
  static const QHash<int, QString> keys = {
      {KindRole, "kind"},       {TitleRole, "title"},         {FlagRole, "flag"},         {ActiveRole, "active"},
      {CaptionRole, "caption"}, {ExpandedRole, "expanded"},   {VerdictTextRole, "verdictText"}, {VerdictColorRole, "verdictColor"}, {FlagsRole, "flags"},
      {FlowLineRole, "flowLine"}, {DetailLineRole, "detailLine"}, {DeniedRole, "denied"}, {AllowedRole, "allowed"}};
  if (role == KeyRole) return item.key;
  return item.values.value(keys.value(role));
}

QHash<int, QByteArray> GuardianTrafficSectionsState::roleNames() const {
  return {{KindRole, "kind"},       {KeyRole, "key"},           {TitleRole, "title"},
          {FlagRole, "flag"},       {ActiveRole, "active"},     {CaptionRole, "caption"},
          {ExpandedRole, "expanded"}, {VerdictTextRole, "verdictText"}, {VerdictColorRole, "verdictColor"}, {FlagsRole, "flags"},
          {FlowLineRole, "flowLine"}, {DetailLineRole, "detailLine"}, {DeniedRole, "denied"},
          {AllowedRole, "allowed"}};
}

QString GuardianTrafficSectionsState::kindFilter() const {
  return traffic_ ? QString::fromLatin1(kKinds[static_cast<int>(traffic_->kindFilter())]) : "all";
}

void GuardianTrafficSectionsState::setKindFilter(const QString& kind) {
  if (!traffic_) return;
  for (int i = 0; i < 3; ++i)
    if (kind == QLatin1String(kKinds[i]) && traffic_->kindFilter() != GuardianTrafficFilter(i))
      traffic_->setKindFilter(GuardianTrafficFilter(i));
}

QString GuardianTrafficSectionsState::query() const { return traffic_ ? q(traffic_->query()) : QString(); }

void GuardianTrafficSectionsState::setQuery(const QString& query) {
  if (traffic_ && query != this->query()) traffic_->setQuery(query.toStdString());
}

QString GuardianTrafficSectionsState::chipText() const {
  const auto label = sections_ ? sections_->activeFilterLabel() : std::nullopt;
  return label ? q(*label) : QString();
}

bool GuardianTrafficSectionsState::empty() const { return !sections_ || sections_->facts().facts.empty(); }

QString GuardianTrafficSectionsState::text(const QString& english) const {
  if (!context_) return english;
  const auto key = english.toStdString();
  return q(context_->texts().localized(key, key));
}

void GuardianTrafficSectionsState::toggle(int index) {
  if (index < 0 || std::size_t(index) >= items_.size()) return;
  const auto& item = items_[std::size_t(index)];
  sections_->toggleGroup(sections_->visible()[item.group]);
}

void GuardianTrafficSectionsState::rule(int index, std::string_view verdict) {
  if (index < 0 || std::size_t(index) >= items_.size() || items_[std::size_t(index)].header) return;
  const auto& item = items_[std::size_t(index)];
  const std::string host = sections_->visible()[item.group].rows[item.row].flow().host;
  sections_->applyRule(verdict, host);
}

void GuardianTrafficSectionsState::block(int index) { rule(index, kit::GuardianMessage::deny); }
void GuardianTrafficSectionsState::allow(int index) { rule(index, kit::GuardianMessage::allow); }

void GuardianTrafficSectionsState::clearFilters() {
  if (traffic_) traffic_->clearFilters();
}

void GuardianTrafficSectionsState::selectGroup(const QString& group) {
  if (traffic_) traffic_->selectGroup(group.toStdString());
}

void GuardianTrafficSectionsState::selectCountry(const QString& code) {
  if (traffic_) traffic_->selectCountry(code.toStdString());
}

}  // namespace sarn::app
