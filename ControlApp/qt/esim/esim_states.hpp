// The eSIM shop for QML: the store's state, the market page's state with its rows (built once per
// change of the store or the page), and the copy action of the shared copy row. Each is made by
// its view over the engine's AppContext and its one eSIM store.
#pragma once

#include <sarnvpn/esim/esim_collection_model.hpp>
#include <sarnvpn/esim/esim_destination_model.hpp>
#include <sarnvpn/esim/esim_market_model.hpp>
#include <sarnvpn/shell/main_hop.hpp>
#include <sarnvpn/shell/signal.hpp>

#include <QAbstractListModel>
#include <array>
#include <QColor>
#include <QObject>
#include <QQmlParserStatus>
#include <QString>
#include <QStringList>
#include <QVariantList>
#include <QVariantMap>
#include <QtQml/qqmlregistration.h>

#include <memory>
#include <optional>
#include <vector>

namespace sarn::app {

class AppContext;

class ESimStateBase : public QObject, public QQmlParserStatus {
  Q_OBJECT
  Q_INTERFACES(QQmlParserStatus)
  QML_ANONYMOUS
 public:
  using QObject::QObject;
  void classBegin() override {}
  void componentComplete() override;
  // The text in the user's language; `arg` fills its one placeholder when given.
  Q_INVOKABLE QString text(const QString& english) const;
  Q_INVOKABLE QString textWith(const QString& english, const QString& arg) const;
  // Translated by the original text `key`, shown in English as `english` (see EsimLocale::keyed).
  Q_INVOKABLE QString keyed(const QString& key, const QString& english) const;

 protected:
  virtual void ready() {}
  // An analytics event with its destination, sent from the blocking pool (the client id may wait
  // on the keychain the first time). Main thread; only once the state is ready.
  std::function<void(std::string name, std::string dest, nlohmann::json props)> eventSender() const;
  AppContext* context_ = nullptr;
};

// The store as a page sees it.
class ESimStoreState : public ESimStateBase {
  Q_OBJECT
  QML_ELEMENT
  Q_PROPERTY(bool catalogLoading READ catalogLoading NOTIFY changed)
  Q_PROPERTY(QString catalogError READ catalogError NOTIFY changed)  // empty: none
  Q_PROPERTY(int countryCount READ countryCount NOTIFY changed)
  Q_PROPERTY(int regionCount READ regionCount NOTIFY changed)
  Q_PROPERTY(int collectionCount READ collectionCount NOTIFY changed)

 public:
  using ESimStateBase::ESimStateBase;
  bool catalogLoading() const;
  QString catalogError() const;
  int countryCount() const;
  int regionCount() const;
  int collectionCount() const;

 Q_SIGNALS:
  void changed();

 protected:
  void ready() override;

 private:
  Signal::Subscription sub_;
};

// One flat list of what the market shows below its header: section titles, destination rows,
// the promotion, loading rows and the empty answer.
class ESimMarketRows : public QAbstractListModel {
  Q_OBJECT
  QML_ANONYMOUS
 public:
  enum Role { kind = Qt::UserRole + 1, title, subtitle, flag, country, regionId, price, destId, first, last, symbol, tint };
  struct Row {
    QString kind;  // "section", "destination", "promo", "skeleton", "empty", "busy"
    QString title, subtitle, flag, regionId, price, destId, symbol;
    bool country = false, first = false, last = false;
    QColor tint;
    bool operator==(const Row&) const = default;
  };
  using QAbstractListModel::QAbstractListModel;
  int rowCount(const QModelIndex& parent = {}) const override { return parent.isValid() ? 0 : int(rows_.size()); }
  QVariant data(const QModelIndex& index, int role) const override;
  QHash<int, QByteArray> roleNames() const override;
  // Replaces the rows, telling views only what changed at the ends of the list.
  void replace(std::vector<Row> rows);
  const std::vector<Row>& rows() const { return rows_; }

 private:
  std::vector<Row> rows_;
};

class ESimMarketState : public ESimStateBase {
  Q_OBJECT
  QML_ELEMENT
  Q_PROPERTY(QString query READ query WRITE setQuery NOTIFY changed)
  Q_PROPERTY(bool searching READ searching NOTIFY changed)
  Q_PROPERTY(bool isSearching READ isSearching NOTIFY changed)
  Q_PROPERTY(bool showsError READ showsError NOTIFY changed)
  Q_PROPERTY(QString errorMessage READ errorMessage NOTIFY changed)
  Q_PROPERTY(bool browsing READ browsing NOTIFY changed)  // the catalogue is here and no search runs
  Q_PROPERTY(QString category READ category WRITE setCategory NOTIFY changed)
  Q_PROPERTY(QStringList categoryItems READ categoryItems NOTIFY changed)
  Q_PROPERTY(QString explanation READ explanation NOTIFY changed)
  Q_PROPERTY(QString filter READ filter NOTIFY changed)  // "", "near" or a continent's raw value
  // Both change seldom and feed views that remake their items on each change, so they say so apart.
  Q_PROPERTY(QVariantList chips READ chips NOTIFY chipsChanged)   // {id, title, symbol}
  Q_PROPERTY(QVariantList collections READ collections NOTIFY collectionsChanged)  // {id, title, dates, image}
  Q_PROPERTY(QObject* rows READ rows CONSTANT)
  Q_PROPERTY(qreal pillSpring READ pillSpring CONSTANT)
  Q_PROPERTY(qreal pillDamping READ pillDamping CONSTANT)

 public:
  explicit ESimMarketState(QObject* parent = nullptr);
  ~ESimMarketState() override;
  QString query() const;
  void setQuery(const QString& query);
  bool searching() const { return model_ && model_->searching(); }
  bool isSearching() const { return model_ && model_->isSearching(); }
  bool showsError() const;
  QString errorMessage() const;
  bool browsing() const;
  QString category() const;
  void setCategory(const QString& category);
  QStringList categoryItems() const;
  QString explanation() const;
  QString filter() const;
  QVariantList chips() const { return chips_; }
  QVariantList collections() const { return collections_; }
  QObject* rows() { return &rows_; }
  qreal pillSpring() const;
  qreal pillDamping() const;

  Q_INVOKABLE QString categoryTitle(const QString& category) const;
  Q_INVOKABLE void appeared();
  Q_INVOKABLE void disappeared();
  Q_INVOKABLE void refresh();
  Q_INVOKABLE void retryCatalog();
  Q_INVOKABLE void clearQuery();
  Q_INVOKABLE void toggleChip(const QString& id);

 Q_SIGNALS:
  void changed();
  void chipsChanged();
  void collectionsChanged();

 protected:
  void ready() override;

 private:
  void rebuild();
  // The collection cards, remade (their date texts are costly) only when the store's differ.
  void rebuildCollections();
  ESimMarketRows::Row destinationRow(const esim::Destination& d) const;

  std::unique_ptr<esim::ESimMarketModel> model_;
  Signal::Subscription sub_;
  ESimMarketRows rows_;
  QVariantList chips_, collections_;
  std::vector<std::array<std::string, 5>> shownCollections_;  // id, title, starts, ends, image
  bool landed_ = false;
};

// A trip collection's page: set `collectionId` before the page completes.
class ESimCollectionState : public ESimStateBase {
  Q_OBJECT
  QML_ELEMENT
  Q_PROPERTY(QString collectionId READ collectionId WRITE setCollectionId NOTIFY changed)
  Q_PROPERTY(QString title READ title NOTIFY changed)
  Q_PROPERTY(QString subtitle READ subtitle NOTIFY changed)
  Q_PROPERTY(QString dates READ dates NOTIFY changed)
  Q_PROPERTY(QString image READ image NOTIFY changed)
  Q_PROPERTY(QString error READ error NOTIFY changed)
  Q_PROPERTY(bool listed READ listed NOTIFY changed)  // the destinations are known
  Q_PROPERTY(QVariantList rows READ rows NOTIFY changed)

 public:
  explicit ESimCollectionState(QObject* parent = nullptr);
  ~ESimCollectionState() override;
  QString collectionId() const { return collectionId_; }
  void setCollectionId(const QString& id);
  QString title() const;
  QString subtitle() const;
  QString dates() const;
  QString image() const;
  QString error() const;
  bool listed() const { return model_ && model_->destinations().has_value(); }
  QVariantList rows() const;
  // The record the destination page of `id` starts from.
  std::optional<esim::Destination> seedFor(const std::string& id) const;

  Q_INVOKABLE void load();

 Q_SIGNALS:
  void changed();

 protected:
  void ready() override;

 private:
  QString collectionId_;
  std::unique_ptr<esim::ESimCollectionModel> model_;
  Signal::Subscription sub_;
};

// The destination page: set `destId` (and `collection` when a collection opens it) before the
// page completes.
class ESimDestinationState : public ESimStateBase {
  Q_OBJECT
  QML_ELEMENT
  Q_PROPERTY(QString destId READ destId WRITE setDestId NOTIFY changed)
  Q_PROPERTY(QObject* collection READ collection WRITE setCollection NOTIFY changed)
  Q_PROPERTY(QString title READ title NOTIFY changed)
  Q_PROPERTY(QString flag READ flag NOTIFY changed)
  Q_PROPERTY(bool country READ country NOTIFY changed)
  Q_PROPERTY(QString image READ image NOTIFY changed)  // the banner's picture; empty: none
  Q_PROPERTY(QString priceLine READ priceLine NOTIFY changed)  // empty: none
  Q_PROPERTY(bool showsChips READ showsChips NOTIFY changed)
  // The lists feed views that remake their items on each change, so each says when it changed.
  Q_PROPERTY(QVariantList chips READ chips NOTIFY chipsChanged)  // {text, symbol, accent}
  Q_PROPERTY(QString error READ error NOTIFY changed)
  Q_PROPERTY(bool loaded READ loaded NOTIFY changed)
  Q_PROPERTY(QVariantList dataPlans READ dataPlans NOTIFY plansChanged)
  Q_PROPERTY(QVariantList numberPlans READ numberPlans NOTIFY plansChanged)
  Q_PROPERTY(int dayIndex READ dayIndex WRITE setDayIndex NOTIFY changed)
  Q_PROPERTY(QString tripText READ tripText NOTIFY changed)
  Q_PROPERTY(QString usage READ usage WRITE setUsage NOTIFY changed)
  Q_PROPERTY(QVariantMap rec READ rec NOTIFY recChanged)  // empty: none
  Q_PROPERTY(bool recLoading READ recLoading NOTIFY changed)
  Q_PROPERTY(QString buyText READ buyText NOTIFY changed)  // empty: no Buy bar
  Q_PROPERTY(QString providerFooter READ providerFooter NOTIFY changed)  // known once the state is ready

 public:
  explicit ESimDestinationState(QObject* parent = nullptr);
  ~ESimDestinationState() override;
  QString destId() const { return destId_; }
  void setDestId(const QString& id);
  QObject* collection() const { return collection_; }
  void setCollection(QObject* collection);
  QString title() const;
  QString flag() const;
  bool country() const;
  QString image() const;
  QString priceLine() const;
  bool showsChips() const { return model_ && model_->showsChips(); }
  QVariantList chips() const { return chips_; }
  QString error() const;
  bool loaded() const { return model_ && model_->dest().has_value(); }
  QVariantList dataPlans() const { return dataRows_; }
  QVariantList numberPlans() const { return numberRows_; }
  int dayIndex() const { return model_ ? model_->dayIndex() : 2; }
  void setDayIndex(int index);
  QString tripText() const;
  QString usage() const;
  void setUsage(const QString& usage);
  QVariantMap rec() const { return rec_; }
  bool recLoading() const { return model_ && model_->recLoading(); }
  QString buyText() const;
  QString providerFooter() const;

  Q_INVOKABLE void appeared();
  Q_INVOKABLE void disappeared();
  Q_INVOKABLE void refresh();
  Q_INVOKABLE void select(const QString& slug);
  Q_INVOKABLE void buy();

 Q_SIGNALS:
  void changed();
  void chipsChanged();
  void plansChanged();
  void recChanged();
  void checkoutRequested(const QString& planSlug);

 protected:
  void ready() override;

 private:
  // Brings the lists up to the model, telling of those that differ; then `changed`.
  void sync();
  QVariantList chipRows() const;
  QVariantMap recRow() const;
  QVariantMap planRow(const esim::Plan& plan) const;
  QVariantList rows(const std::vector<esim::Plan>& plans) const;

  QVariantList chips_, dataRows_, numberRows_;
  QVariantMap rec_;
  std::optional<std::uint64_t> plansVersion_;

  QString destId_;
  QObject* collection_ = nullptr;
  std::unique_ptr<esim::ESimDestinationModel> model_;
  Signal::Subscription sub_;
};

// A plan as the shared plan row shows it: {slug, dataText, daysText, calls, unit, price}.
QVariantMap esimPlanRow(const AppContext& context, const esim::Plan& plan);

// The copy row's action: the value to the app's clipboard.
class ESimClipboard : public ESimStateBase {
  Q_OBJECT
  QML_ELEMENT
 public:
  using ESimStateBase::ESimStateBase;
  Q_INVOKABLE void copy(const QString& text);
};

// Whether the engine's picture provider holds a decoded picture, so a view shows it at once
// instead of fading it in.
class ESimPictures : public QObject {
  Q_OBJECT
  QML_ELEMENT
 public:
  using QObject::QObject;
  Q_INVOKABLE bool inMemory(const QString& url) const;
};

}  // namespace sarn::app
