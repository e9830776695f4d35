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
#include <QQmlParserStatus>
#include <QVariantList>
#include <QtQml/qqmlregistration.h>

#include <memory>
#include <vector>

namespace sarn::app {

class AppContext;

class GuardianTrafficSectionsState : public QAbstractListModel, public QQmlParserStatus {
  Q_OBJECT
  Q_INTERFACES(QQmlParserStatus)
  QML_ELEMENT
  Q_PROPERTY(QString kindFilter READ kindFilter WRITE setKindFilter NOTIFY filtersChanged)
  Q_PROPERTY(QString query READ query WRITE setQuery NOTIFY filtersChanged)
  // The active-filter chip; empty: no chip.
  Q_PROPERTY(QString chipText READ chipText NOTIFY filtersChanged)
  // No destination at all: the empty state takes the list's place.
  Q_PROPERTY(bool empty READ empty NOTIFY itemsChanged)
  // Inside the Guardian panel: the panel's traffic model and snapshot, which the panel loads.
  Q_PROPERTY(sarn::app::GuardianPanelState* panel READ panel WRITE setPanel NOTIFY panelChanged)

 public:
  enum Role {
    KindRole = Qt::UserRole + 1,  // "header" or "row"
    KeyRole,                      // the group's name, or the group and host
    TitleRole,                    // the group's name or the host
    FlagRole,                     // the header's country flag
    ActiveRole,
    CaptionRole,                  // the header's caption
    ExpandedRole,
    VerdictTextRole,              // the verdict pill's text, "" for none
    VerdictColorRole,             // its named colour
    FlagsRole,                    // [{text, color}], color "" for the muted ink
    FlowLineRole,
    DetailLineRole,
    DeniedRole,
    AllowedRole,
  };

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
  void itemsChanged();
  void panelChanged();

 private:
  struct Item {
    bool header = false;
    std::size_t group = 0;  // index into the visible groups
    std::size_t row = 0;    // index into the group's rows
    QString key;
    QVariantMap values;
    friend bool operator==(const Item& a, const Item& b) { return a.key == b.key && a.values == b.values; }
  };
  void rebuild();
  std::vector<Item> makeItems();
  void rule(int index, std::string_view verdict);

  AppContext* context_ = nullptr;
  std::shared_ptr<GuardianTrafficSource> source_;
  GuardianPanelState* panel_ = nullptr;
  std::shared_ptr<GuardianTrafficModel> traffic_;
  std::shared_ptr<GuardianBinding> binding_ = std::make_shared<GuardianBinding>();
  std::unique_ptr<GuardianTrafficSectionsModel> sections_;
  Signal::Subscription sectionsChanged_;
  std::vector<Item> items_;
  // A row's values by its flow, for the facts of one build: a search or a filter reuses them
  // instead of writing every kept row's texts again.
  QHash<const void*, QVariantMap> rowValues_;
  std::uint64_t rowValuesBuild_ = 0;
};

}  // namespace sarn::app
