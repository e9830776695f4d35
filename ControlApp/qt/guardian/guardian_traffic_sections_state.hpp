// The destination list for QML: one flat list model of group headers and the rows of expanded
// groups, for one lazy ListView, so thousands of destinations are never made at once. Made from
// its engine's AppContext over the context's Guardian source (in its traffic role) and the user
// rules in the settings store. A rebuild that leaves the items as they were signals nothing; one
// that keeps their order signals only the items whose texts changed.
#pragma once

#include "guardian/guardian_panel_state.hpp"

#include <sarnvpn/guardian/guardian_traffic_sections_model.hpp>
#include <sarnvpn/shell/signal.hpp>

#include <QAbstractListModel>
#include <QColor>
#include <QQmlParserStatus>
#include <QStringList>
#include <QtQml/qqmlregistration.h>

#include <array>
#include <memory>
#include <string_view>
#include <unordered_map>
#include <vector>

namespace sarn::app {

class AppContext;

class GuardianTrafficSectionsState : public QAbstractListModel, public QQmlParserStatus {
  Q_OBJECT
  Q_INTERFACES(QQmlParserStatus)
  QML_ELEMENT
  Q_PROPERTY(QString kindFilter READ kindFilter WRITE setKindFilter NOTIFY filtersChanged)
  // The search as typed; its filter runs once for all keys that arrive before it does.
  Q_PROPERTY(QString query READ query WRITE setQuery NOTIFY queryChanged)
  // The verdict pills' texts in the user's language, so the list can keep the widest one's room.
  Q_PROPERTY(QStringList verdictLabels READ verdictLabels CONSTANT)
  // The active-filter chip; empty: no chip.
  Q_PROPERTY(QString chipText READ chipText NOTIFY filtersChanged)
  // No destination at all: the empty state takes the list's place.
  Q_PROPERTY(bool empty READ empty NOTIFY itemsChanged)
  // Inside the Guardian panel: the panel's traffic model and snapshot, which the panel loads.
  Q_PROPERTY(sarn::app::GuardianPanelState* panel READ panel WRITE setPanel NOTIFY panelChanged)

 public:
  // Every text and colour a row draws, made once per report (and per filter for a header's
  // caption), so a reused row only takes plain values: no conversions or colour bindings per frame.
  enum Role {
    KindRole = Qt::UserRole + 1,  // "header" or "row"
    KeyRole,                      // the group's name, or the group and host
    TitleRole,                    // the group's name or the host
    FlagRole,                     // the header's country flag
    ActiveRole,
    CaptionRole,                  // the header's caption
    ExpandedRole,
    VerdictTextRole,              // the verdict pill's text, "" for none
    VerdictTintRole,              // its text colour for the current appearance
    VerdictFillRole,              // its capsule: the tint at 15 %
    FlowLineRole,
    DetailLineRole,
    DeniedRole,
    AllowedRole,
    FlagCountRole,                // how many warning flags are shown, up to four
    NameRole,                     // the item's object name: "group." or "destination." and the title
    AccessibleNameRole,           // the title and the caption, or the host and its two lines
    // Warning flag n (0 to 3): text, tint and fill, "" and transparent past the last.
    Flag0TextRole,
    Flag0TintRole,
    Flag0FillRole,
    Flag3FillRole = Flag0FillRole + 9,
  };
  static constexpr int kFlagSlots = 4;

  explicit GuardianTrafficSectionsState(QObject* parent = nullptr);
  ~GuardianTrafficSectionsState() override;

  void classBegin() override {}
  void componentComplete() override;

  int rowCount(const QModelIndex& parent = {}) const override;
  QVariant data(const QModelIndex& index, int role) const override;
  QHash<int, QByteArray> roleNames() const override;

  QString kindFilter() const;
  void setKindFilter(const QString& kind);
  QString query() const;
  void setQuery(const QString& query);
  QString chipText() const;
  QStringList verdictLabels() const;
  bool empty() const;
  GuardianPanelState* panel() const { return panel_; }
  void setPanel(GuardianPanelState* panel);

  // Theme.named's name of a colour; "" for the muted ink.
  static QString colorName(const std::optional<NamedColor>& c);

  GuardianTrafficModel* traffic() const { return traffic_.get(); }
  GuardianTrafficSectionsModel* sections() const { return sections_.get(); }

  // A fixed text of the list in the user's language.
  Q_INVOKABLE QString text(const QString& english) const;
  Q_INVOKABLE void toggle(int index);
  Q_INVOKABLE void block(int index);
  Q_INVOKABLE void allow(int index);
  Q_INVOKABLE void clearFilters();
  // A second selection of the same value deselects it.
  Q_INVOKABLE void selectGroup(const QString& group);
  Q_INVOKABLE void selectCountry(const QString& code);
  Q_INVOKABLE void reload();

 Q_SIGNALS:
  void filtersChanged();
  void queryChanged();
  void itemsChanged();
  void panelChanged();

 private:
  struct Pill {
    QString text;
    QColor tint, fill;
    friend bool operator==(const Pill&, const Pill&) = default;
  };
  // One list item's roles.
  struct Values {
    bool header = false;
    QString key;
    QString name;
    QString accessibleName;
    QString title;
    QString flag;
    bool active = false;
    QString caption;
    bool expanded = false;
    Pill verdict;
    std::array<Pill, kFlagSlots> flags;
    int flagCount = 0;
    QString flowLine;
    QString detailLine;
    bool denied = false;
    bool allowed = false;
    friend bool operator==(const Values&, const Values&) = default;
  };
  struct Item {
    std::size_t group = 0;    // index into the visible groups
    std::size_t row = 0;      // index into the group's rows
    std::size_t ordinal = 0;  // place in the whole list of the current facts (headers and all rows)
    std::shared_ptr<const Values> values;
  };
  // A row's place and (once it was shown) values, for the facts of one build: a search or a
  // filter reuses them instead of making every kept row's texts again.
  struct RowEntry {
    std::size_t ordinal = 0;
    std::shared_ptr<const Values> values;
  };
  void rebuild();
  std::vector<Item> makeItems();
  // Over the same facts (so both lists keep the whole list's order): turns the items into `next`
  // with one signal per stretch that comes or goes and one per changed item, so the view keeps
  // its place and reuses its rows.
  void applyInPlace(std::vector<Item> next);
  // The items as the view reads them, also while a change is being signalled.
  std::size_t count() const;
  const Item& item(std::size_t k) const;
  Pill pill(const std::optional<GuardianPillText>& p) const;
  void rule(int index, std::string_view verdict);

  AppContext* context_ = nullptr;
  std::shared_ptr<GuardianTrafficSource> source_;
  GuardianPanelState* panel_ = nullptr;
  std::shared_ptr<GuardianTrafficModel> traffic_;
  std::shared_ptr<GuardianBinding> binding_ = std::make_shared<GuardianBinding>();
  std::unique_ptr<GuardianTrafficSectionsModel> sections_;
  Signal::Subscription sectionsChanged_;
  std::vector<Item> items_;
  std::vector<Item> staged_;  // while a change is signalled: the items to be
  bool staging_ = false;
  std::size_t stagedDone_ = 0;  // ...which the view has up to here,
  std::size_t itemsFrom_ = 0;   // ...followed by items_ from here
  std::unordered_map<const void*, RowEntry> rows_;  // by flow
  std::unordered_map<std::string_view, std::size_t> headerOrdinals_;  // by group name
  std::uint64_t rowsBuild_ = 0;
  bool dark_ = false;  // the appearance the cached colours are for
  // A search typed faster than the list filters: the text shown, and whether its filter is still
  // to run (once, on the next turn of the event loop, for all keys that came before it).
  QString pendingQuery_;
  bool queryPending_ = false;
  std::optional<TrafficFilters> signalled_;  // the filters as of the last rebuild
};

}  // namespace sarn::app
