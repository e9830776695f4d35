/*
 * Flattens the traffic groups into one list of headers and rows, with each item's texts and
 * colours made ahead of drawing. Once componentComplete has built the models, a change in them or
 * in the appearance runs rebuild, which has makeItems produce the new list and then picks the
 * smallest set of signals that leads to it. Row values are cached per build of the facts, so
 * filtering and folding reuse them. User actions only call the models, and the list follows
 * through their changed signal.
 */
#include "guardian/guardian_traffic_sections_state.hpp"
#include "qt_text.hpp"

#include "app_context.hpp"
#include "guardian/guardian_traffic_support.hpp"
#include "shell/appearance.hpp"
#include "style/theme.hpp"

#include <SarnVPNKit/guardian/message.hpp>

#include <QQmlEngine>

namespace sarn::app {
namespace {


// Indexed by the GuardianTrafficFilter value, and setKindFilter casts the index back, so the order
// has to match that enum.
constexpr const char* kKinds[] = {"all", "attention", "known"};

}  // namespace

GuardianTrafficSectionsState::GuardianTrafficSectionsState(QObject* parent) : QAbstractListModel(parent) {}

QString GuardianTrafficSectionsState::colorName(const std::optional<NamedColor>& c) {
  // The colour's enum value is the index, so this order has to follow NamedColor.
  static const char* const names[] = {"red",  "orange", "yellow", "green",  "mint", "teal",
                                      "blue", "indigo", "purple", "pink",   "gray"};
  return c ? QString::fromLatin1(names[static_cast<std::size_t>(*c)]) : QString();
}
GuardianTrafficSectionsState::~GuardianTrafficSectionsState() = default;

// QML calls this after the initial properties are set, so panel_ can be read here. Without a
// context nothing is built, and the getters and actions that check for a missing model fall back
// to defaults.
void GuardianTrafficSectionsState::componentComplete() {
  context_ = AppContext::of(qmlEngine(this));
  if (!context_) return;
  AppContext* ctx = context_;
  // A source without the traffic role gives null from the cast; the substitute keeps source_
  // usable for the traffic model below.
  source_ = std::dynamic_pointer_cast<GuardianTrafficSource>(ctx->guardianSource());
  if (!source_) source_ = std::make_shared<NoGuardianTraffic>();
  // Asks the settings on every call instead of holding on to one store.
  const StoreProvider store = [ctx] { return ctx->settings().store(); };
  GuardianSheetModel* sheet = panel_ ? panel_->sheet() : nullptr;
  // Inside a panel the traffic model and binding are shared with its sheet, so both work on the
  // same filters; alone, the list makes its own model and has to load it at the end.
  if (sheet) {
    traffic_ = sheet->trafficShared();
    binding_ = sheet->binding();
  } else {
    traffic_ = std::make_shared<GuardianTrafficModel>(source_, GuardianTrafficModel::Services{.store = store});
  }
  // Takes a reference to *traffic_. The member order matters: traffic_ is declared before
  // sections_ and so is destroyed after it.
  sections_ = std::make_unique<GuardianTrafficSectionsModel>(
      *traffic_,
      GuardianTrafficSectionsModel::Services{.store = store,
                                             .notify = ctx->notifyCenter(),
                                             .rules = ctx->guardianSource(),
                                             .texts = &ctx->texts()},
      binding_);
  dark_ = ctx->appearance().dark();
  connect(&ctx->appearance(), &AppearanceState::changed, this, [this] { rebuild(); });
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

// Needs context_, which is set before makeItems can run. No text gives an empty pill, and a text
// without a colour uses the muted ink.
GuardianTrafficSectionsState::Pill GuardianTrafficSectionsState::pill(const std::optional<GuardianPillText>& p) const {
  if (!p) return {};
  const Palette& palette = context_->palette();
  const auto appearance = dark_ ? Appearance::dark : Appearance::light;
  QColor tint = Theme::toQColor(p->color ? palette.named(*p->color).resolve(appearance) : palette.inkMuted().resolve(appearance));
  QColor fill = tint;
  fill.setAlphaF(0.15f);
  return {q(p->text), tint, fill};
}

std::vector<GuardianTrafficSectionsState::Item> GuardianTrafficSectionsState::makeItems() {
  const auto& facts = sections_->facts();
  // The maps are keyed by flow addresses and by views of group names inside the facts, so they
  // hold for one build only and are emptied as soon as the build number differs.
  if (sections_->builds() != rowsBuild_) {
    // New facts: every row and header gets its place in the whole list once; values follow when
    // a row is first shown.
    rows_.clear();
    headerOrdinals_.clear();
    // Headers and rows share one count, including rows that are filtered out or folded. Groups
    // with two rows and one row give header 0, rows 1 and 2, header 3, row 4.
    std::size_t ordinal = 0;
    for (const auto& group : facts.groups) {
      headerOrdinals_.emplace(group.name, ordinal++);
      for (const auto& row : group.rows) rows_.emplace(&row.flow(), RowEntry{ordinal++, nullptr});
    }
    rowsBuild_ = sections_->builds();
  }
  // Fetched at most once per pass, and only if some row still lacks its values.
  std::optional<GuardianTrafficSectionsModel::RuleSets> rules;
  std::vector<Item> out;
  const auto& groups = sections_->visible();
  for (std::size_t g = 0; g < groups.size(); ++g) {
    // Header values are made on every pass, because the caption and the open state change without
    // new facts.
    const auto header = sections_->groupHeader(groups[g]);
    const QString name = q(header.name);
    auto h = std::make_shared<Values>();
    h->header = true;
    h->key = name;
    h->title = name;
    h->flag = header.flag ? q(*header.flag) : QString();
    h->active = header.active;
    h->caption = q(header.caption);
    h->expanded = header.expanded;
    h->name = QStringLiteral("group.") + name;
    h->accessibleName = name + QStringLiteral(", ") + h->caption;
    const auto place = headerOrdinals_.find(header.name);
    out.push_back({.group = g, .row = 0, .ordinal = place == headerOrdinals_.end() ? 0 : place->second, .values = std::move(h)});
    if (!header.expanded) continue;
    for (std::size_t r = 0; r < groups[g].rows.size(); ++r) {
      const auto& row = groups[g].rows[r];
      // Found by the flow's address, so the visible groups have to refer to the same flow objects
      // as the facts.
      auto& entry = rows_[&row.flow()];
      if (!entry.values) {
        if (!rules) rules = sections_->ruleSets();
        const auto texts = sections_->rowTexts(row, *rules);
        auto v = std::make_shared<Values>();
        // The separator keeps group and host apart: without it "ab" with "c" and "a" with "bc"
        // would share a key.
        v->key = name + QChar(0x1F) + q(row.flow().host);
        v->title = q(texts.host);
        v->verdict = pill(texts.verdict);
        // Stops at the four slots: six flags fill four pills and give a flagCount of 4, while two
        // leave the last slots empty.
        for (std::size_t f = 0; f < texts.flags.size() && f < v->flags.size(); ++f) v->flags[f] = pill(texts.flags[f]);
        v->flagCount = int(std::min(texts.flags.size(), v->flags.size()));
        v->flowLine = q(texts.flowLine);
        v->detailLine = q(texts.detailLine);
        v->denied = texts.denied;
        v->allowed = texts.allowed;
        v->name = QStringLiteral("destination.") + v->title;
        v->accessibleName = v->title + QStringLiteral(", ") + v->flowLine + QStringLiteral(", ") + v->detailLine;
        entry.values = std::move(v);
      }
      out.push_back({.group = g, .row = r, .ordinal = entry.ordinal, .values = entry.values});
    }
  }
  return out;
}

// Both lists have to be sorted by ordinals from the same build, since equal ordinals are taken to
// mean the same item.
void GuardianTrafficSectionsState::applyInPlace(std::vector<Item> next) {
  struct Stretch {
    bool insert;
    std::size_t from, to, count;  // where it starts in the items before and in `next`
  };
  std::vector<Stretch> stretches;
  std::vector<std::size_t> changed;  // indexes into `next`
  // Both lists keep the order of the whole list: walk them side by side.
  std::size_t i = 0, j = 0;
  // Old ordinals 0, 3, 4 against new 0, 1, 2, 3 give an insert of two at row 1, then a removal of
  // one at row 4.
  while (i < items_.size() || j < next.size()) {
    if (j == next.size() || (i < items_.size() && items_[i].ordinal < next[j].ordinal)) {
      const std::size_t first = i;
      while (i < items_.size() && (j == next.size() || items_[i].ordinal < next[j].ordinal)) ++i;
      stretches.push_back({false, first, j, i - first});
    } else if (i == items_.size() || next[j].ordinal < items_[i].ordinal) {
      const std::size_t first = j;
      while (j < next.size() && (i == items_.size() || next[j].ordinal < items_[i].ordinal)) ++j;
      stretches.push_back({true, i, first, j - first});
    } else {
      // Cached rows share one Values object, so the pointer test settles most of them cheaply;
      // headers are new objects and need the full comparison.
      if (items_[i].values != next[j].values && !(*items_[i].values == *next[j].values)) changed.push_back(j);
      ++i, ++j;
    }
  }
  // While the stretches are signalled the list reads as `next` up to the stretch, then the items
  // before from there on: each signal sees a consistent list, and nothing is moved in memory.
  staged_ = std::move(next);
  staging_ = true;
  for (const auto& s : stretches) {
    // Moving both marks over the kept items in between leaves the count as it was, as both advance
    // equally.
    stagedDone_ = s.to;
    itemsFrom_ = s.from;
    // Removals are numbered by s.to as well, because everything before this stretch already reads
    // as the new list.
    const int first = int(s.to), last = int(s.to + s.count) - 1;
    if (s.insert) {
      beginInsertRows({}, first, last);
      // The mark moves between begin and end, so the count grows exactly where Qt expects it to.
      stagedDone_ += s.count;
      endInsertRows();
    } else {
      beginRemoveRows({}, first, last);
      itemsFrom_ += s.count;
      endRemoveRows();
    }
  }
  staging_ = false;
  // Kept items take their new group and row indexes here even if their values are equal; toggle
  // and rule depend on those.
  items_ = std::move(staged_);
  staged_.clear();
  // These are positions in the new list, so they are valid only after the swap.
  for (const auto k : changed) Q_EMIT dataChanged(index(int(k)), index(int(k)));
  if (!stretches.empty()) Q_EMIT itemsChanged();
}

// In the example at the merge, the insert starts with both marks at 1 and three old items: 1 + 3 -
// 1 = 3 rows, then 5 once the first mark is at 3.
std::size_t GuardianTrafficSectionsState::count() const {
  return staging_ ? stagedDone_ + items_.size() - itemsFrom_ : items_.size();
}

const GuardianTrafficSectionsState::Item& GuardianTrafficSectionsState::item(std::size_t k) const {
  if (!staging_) return items_[k];
  return k < stagedDone_ ? staged_[k] : items_[itemsFrom_ + (k - stagedDone_)];
}

void GuardianTrafficSectionsState::rebuild() {
  // Read before makeItems, which brings rowsBuild_ up to date and would make this true every time.
  const bool sameFacts = rowsBuild_ == sections_->builds();
  const bool dark = context_->appearance().dark();
  if (dark != dark_) {
    // The colours follow the appearance: every row's values are made again.
    dark_ = dark;
    // Only the values are dropped; the places stay valid because the facts are the same.
    for (auto& [flow, entry] : rows_) entry.values.reset();
  }
  auto next = makeItems();
  // Ordinals can be compared only within one build, so new facts are matched by key instead.
  if (sameFacts) {
    applyInPlace(std::move(next));
  } else if (next.size() == items_.size() &&
             std::equal(next.begin(), next.end(), items_.begin(),
                        [](const Item& a, const Item& b) { return a.values->key == b.values->key; })) {
    // New facts with the same items: only those whose values changed redraw.
    for (std::size_t k = 0; k < next.size(); ++k) {
      // Compared before the old item is overwritten. The item is replaced even when equal, as its
      // indexes and ordinal belong to the old facts.
      const bool same = *next[k].values == *items_[k].values;
      items_[k] = std::move(next[k]);
      if (!same) Q_EMIT dataChanged(index(int(k)), index(int(k)));
    }
  } else {
    // With new facts and other keys there is no common order to walk, so the view starts over.
    beginResetModel();
    items_ = std::move(next);
    endResetModel();
    Q_EMIT itemsChanged();
  }
  // What is drawn above the list (the map, the class bar, the chips) follows the facts and the
  // selections, not the search or the open groups: a keystroke or a toggle leaves it be.
  const auto& f = traffic_->filters();
  // The query is left out of the comparison on purpose of the rule above; the first rebuild has
  // nothing to compare with and so signals.
  const bool listOnly = sameFacts && signalled_ && signalled_->group == f.group && signalled_->protocol == f.protocol &&
                          signalled_->country == f.country && signalled_->kind == f.kind;
  signalled_ = f;
  if (!listOnly) Q_EMIT filtersChanged();
  Q_EMIT queryChanged();
}

int GuardianTrafficSectionsState::rowCount(const QModelIndex& parent) const {
  return parent.isValid() ? 0 : static_cast<int>(count());
}

// Goes through count() and item() instead of items_, so a view reading in the middle of
// applyInPlace gets the list announced so far.
QVariant GuardianTrafficSectionsState::data(const QModelIndex& index, int role) const {
  if (!index.isValid() || index.row() < 0 || std::size_t(index.row()) >= count()) return {};
  const Values& v = *item(std::size_t(index.row())).values;
  // Each slot takes three roles in the order text, tint, fill. An offset of 7 is slot 2 with
  // remainder 1, its tint; the last offset, 11, is the fill of slot 3.
  if (role >= Flag0TextRole && role <= Flag3FillRole) {
    const Pill& p = v.flags[std::size_t(role - Flag0TextRole) / 3];
    switch ((role - Flag0TextRole) % 3) {
      case 0: return p.text;
      case 1: return p.tint;
      default: return p.fill;
    }
  }
  switch (role) {
    case KindRole: return v.header ? QStringLiteral("header") : QStringLiteral("row");
    case KeyRole: return v.key;
    case TitleRole: return v.title;
    case FlagRole: return v.flag;
    case ActiveRole: return v.active;
    case CaptionRole: return v.caption;
    case ExpandedRole: return v.expanded;
    case VerdictTextRole: return v.verdict.text;
    case VerdictTintRole: return v.verdict.tint;
    case VerdictFillRole: return v.verdict.fill;
    case FlowLineRole: return v.flowLine;
    case DetailLineRole: return v.detailLine;
    case DeniedRole: return v.denied;
    case AllowedRole: return v.allowed;
    case FlagCountRole: return v.flagCount;
    case NameRole: return v.name;
    case AccessibleNameRole: return v.accessibleName;
    default: return {};
  }
}

QHash<int, QByteArray> GuardianTrafficSectionsState::roleNames() const {
  QHash<int, QByteArray> out = {{KindRole, "kind"},
                                {KeyRole, "key"},
                                {TitleRole, "title"},
                                {FlagRole, "flag"},
                                {ActiveRole, "active"},
                                {CaptionRole, "caption"},
                                {ExpandedRole, "expanded"},
                                {VerdictTextRole, "verdictText"},
                                {VerdictTintRole, "verdictTint"},
                                {VerdictFillRole, "verdictFill"},
                                {FlowLineRole, "flowLine"},
                                {DetailLineRole, "detailLine"},
                                {DeniedRole, "denied"},
                                {AllowedRole, "allowed"},
                                {FlagCountRole, "flagCount"},
                                {NameRole, "name"},
                                {AccessibleNameRole, "accessibleName"}};
  // Has to mirror the arithmetic in data(): "flag2Tint" lands on Flag0TintRole + 6, which is
  // offset 7 there.
  for (int n = 0; n < kFlagSlots; ++n) {
    const QByteArray stem = "flag" + QByteArray::number(n);
    out.insert(Flag0TextRole + 3 * n, stem + "Text");
    out.insert(Flag0TintRole + 3 * n, stem + "Tint");
    out.insert(Flag0FillRole + 3 * n, stem + "Fill");
  }
  return out;
}

QString GuardianTrafficSectionsState::kindFilter() const {
  return traffic_ ? QString::fromLatin1(kKinds[static_cast<int>(traffic_->kindFilter())]) : "all";
}

void GuardianTrafficSectionsState::setKindFilter(const QString& kind) {
  if (!traffic_) return;
  // An unknown name matches nothing and leaves the filter alone, and setting the current one again
  // doesn't reach the model.
  for (int i = 0; i < 3; ++i)
    if (kind == QLatin1String(kKinds[i]) && traffic_->kindFilter() != GuardianTrafficFilter(i))
      traffic_->setKindFilter(GuardianTrafficFilter(i));
}

QString GuardianTrafficSectionsState::query() const {
  if (queryPending_) return pendingQuery_;
  return traffic_ ? q(traffic_->query()) : QString();
}

void GuardianTrafficSectionsState::setQuery(const QString& query) {
  // Compared with the text as shown, which is the pending one while a search waits.
  if (!traffic_ || query == this->query()) return;
  pendingQuery_ = query;
  Q_EMIT queryChanged();
  // Typing "a", "ab" and "abc" within one turn of the event loop signals three times but queues
  // one call, which filters for "abc".
  if (queryPending_) return;
  queryPending_ = true;
  // With this object as the context, Qt drops the queued call if the list is destroyed first.
  QMetaObject::invokeMethod(
      this,
      [this] {
        // Cleared before the model is set, so a rebuild triggered by it reads the query from the
        // model again.
        queryPending_ = false;
        if (traffic_ && q(traffic_->query()) != pendingQuery_) traffic_->setQuery(pendingQuery_.toStdString());
      },
      Qt::QueuedConnection);
}

QString GuardianTrafficSectionsState::chipText() const {
  const auto label = sections_ ? sections_->activeFilterLabel() : std::nullopt;
  return label ? q(*label) : QString();
}

QStringList GuardianTrafficSectionsState::verdictLabels() const {
  QStringList out;
  for (const char* verdict : {"blocked", "suspicious", "known", "clear"}) {
    const auto english = GuardianTrafficSectionsModel::verdictPill(verdict).text;
    out.push_back(context_ ? q(context_->texts().localized(english, english)) : q(english));
  }
  return out;
}

// Asks the facts and not the items, so a filter that hides everything doesn't count as empty.
bool GuardianTrafficSectionsState::empty() const { return !sections_ || sections_->facts().facts.empty(); }

QString GuardianTrafficSectionsState::text(const QString& english) const {
  if (!context_) return english;
  const auto key = english.toStdString();
  return q(context_->texts().localized(key, key));
}

// Rows are ignored. The stored group index is valid only while visible() is the list the items
// were made from.
void GuardianTrafficSectionsState::toggle(int index) {
  if (index < 0 || std::size_t(index) >= items_.size()) return;
  const auto& item = items_[std::size_t(index)];
  if (!item.values->header) return;
  sections_->toggleGroup(sections_->visible()[item.group]);
}

void GuardianTrafficSectionsState::rule(int index, std::string_view verdict) {
  if (index < 0 || std::size_t(index) >= items_.size() || items_[std::size_t(index)].values->header) return;
  const auto& item = items_[std::size_t(index)];
  // A copy, because applying the rule may rebuild the groups this host is stored in.
  const std::string host = sections_->visible()[item.group].rows[item.row].flow().host;
  sections_->applyRule(verdict, host);
}

void GuardianTrafficSectionsState::block(int index) { rule(index, kit::GuardianMessage::deny); }
void GuardianTrafficSectionsState::allow(int index) { rule(index, kit::GuardianMessage::allow); }

// This and the two selections below do nothing until componentComplete has set the traffic model;
// the items change only when the next rebuild runs.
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
