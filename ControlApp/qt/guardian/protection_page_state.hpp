// The Protection page for QML: its groups as a seven-column table (destination, category, port,
// times, last, status, allow), its header texts and its two segments, made from its engine's
// AppContext over the context's refusal log, Guardian source and centre, firewall and navigation.
// A reload that leaves the rows as they were signals nothing.
#pragma once

#include "guardian/keyed_rows_update.hpp"

#include <sarnvpn/guardian/mac_protection_page.hpp>
#include <sarnvpn/shell/signal.hpp>

#include <QAbstractTableModel>
#include <QQmlParserStatus>
#include <QStringList>
#include <QtQml/qqmlregistration.h>

#include <memory>
#include <vector>

namespace sarn::app {

class AppContext;

class ProtectionPageState : public keyed_rows::Updates<QAbstractTableModel>, public QQmlParserStatus {
  Q_OBJECT
  Q_INTERFACES(QQmlParserStatus)
  QML_ELEMENT
  // The page is on screen.
  Q_PROPERTY(bool active READ active WRITE setActive NOTIFY activeChanged)
  Q_PROPERTY(QString segment READ segment WRITE setSegment NOTIFY changed)
  Q_PROPERTY(int trafficIdentity READ trafficIdentity NOTIFY changed)
  Q_PROPERTY(QString title READ title NOTIFY changed)
  Q_PROPERTY(bool protectionOn READ protectionOn NOTIFY changed)
  Q_PROPERTY(QString titleLine READ titleLine NOTIFY changed)
  Q_PROPERTY(QString countsLine READ countsLine NOTIFY changed)
  Q_PROPERTY(QString emptyText READ emptyText NOTIFY changed)
  Q_PROPERTY(bool onlyBlocked READ onlyBlocked WRITE setOnlyBlocked NOTIFY changed)
  Q_PROPERTY(QString filter READ filter WRITE setFilter NOTIFY changed)
  // Once the page knows its texts; not at every change, which would remake the header's cells.
  Q_PROPERTY(QStringList columns READ columns NOTIFY columnsChanged)

 public:
  // CellsRole: the row's seven texts, for views that draw a row at a time.
  enum Role { TextRole = Qt::UserRole + 1, RefusedRole, AllowedRole, HostRole, CellsRole };

  explicit ProtectionPageState(QObject* parent = nullptr);
  ~ProtectionPageState() override;

  void classBegin() override {}
  void componentComplete() override;

  int rowCount(const QModelIndex& parent = {}) const override;
  int columnCount(const QModelIndex& parent = {}) const override;
  QVariant data(const QModelIndex& index, int role) const override;
  QVariant headerData(int section, Qt::Orientation orientation, int role) const override;
  QHash<int, QByteArray> roleNames() const override;

  bool active() const { return active_; }
  void setActive(bool on);
  QString segment() const;
  void setSegment(const QString& segment);
  int trafficIdentity() const;
  QString title() const;
  bool protectionOn() const;
  QString titleLine() const;
  QString countsLine() const;
  QString emptyText() const;
  bool onlyBlocked() const;
  void setOnlyBlocked(bool on);
  QString filter() const;
  void setFilter(const QString& filter);
  QStringList columns() const;
  MacProtectionPage* page() const { return page_.get(); }

  Q_INVOKABLE QString text(const QString& english) const;
  Q_INVOKABLE void allow(int row);
  Q_INVOKABLE void reload();
  // The Rules sheet's page (a GuardianRulesView): bound to this page's snapshot, both ways, and
  // started with the stored mask of categories switched off.
  Q_INVOKABLE void bindRules(QObject* rulesView);

 Q_SIGNALS:
  void activeChanged();
  void changed();
  void columnsChanged();

 private:
  struct Row {
    QString host;
    QStringList cells;
    bool refused = false;
    bool allowed = false;
    friend bool operator==(const Row&, const Row&) = default;
  };
  void rebuild();
  void start();

  AppContext* context_ = nullptr;
  std::unique_ptr<MacProtectionPage> page_;
  Signal::Subscription pageChanged_;
  bool active_ = true;
  bool complete_ = false;
  std::vector<Row> rows_;
};

}  // namespace sarn::app
