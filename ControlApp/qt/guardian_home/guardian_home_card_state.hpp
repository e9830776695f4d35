// The home page's protection card for QML: made by GuardianHomeCard from its engine's AppContext,
// over the context's settings store, Guardian source, refusal log and texts. The home page hands
// it `connected` and `blockedToday`; the card says whether it is on screen (`shown`).
#pragma once

#include <sarnvpn/guardian_home/guardian_home_card_model.hpp>
#include <sarnvpn/shell/signal.hpp>

#include <QObject>
#include <QQmlParserStatus>
#include <QVariantList>
#include <QtQml/qqmlregistration.h>

#include <memory>

namespace sarn::app {

class AppContext;

// QML writes four properties, connected, blockedToday, shown and paneShown; the others are
// read-only. The switch too is set through setOn() and not by writing `on`, so its value stays the
// model's to give.
class GuardianHomeCardState : public QObject, public QQmlParserStatus {
  Q_OBJECT
  Q_INTERFACES(QQmlParserStatus)
  QML_ELEMENT
  Q_PROPERTY(bool connected READ connected WRITE setConnected NOTIFY changed)
  Q_PROPERTY(qint64 blockedToday READ blockedToday WRITE setBlockedToday NOTIFY changed)
  Q_PROPERTY(bool shown READ shown WRITE setShown NOTIFY changed)
  Q_PROPERTY(bool paneShown READ paneShown WRITE setPaneShown NOTIFY changed)
  Q_PROPERTY(bool on READ on NOTIFY changed)
  Q_PROPERTY(bool active READ active NOTIFY changed)
  Q_PROPERTY(bool switchEnabled READ switchEnabled NOTIFY changed)
  Q_PROPERTY(QString icon READ icon NOTIFY changed)
  Q_PROPERTY(QString title READ title NOTIFY changed)
  Q_PROPERTY(QString status READ status NOTIFY changed)
  Q_PROPERTY(bool showsCount READ showsCount NOTIFY changed)
  Q_PROPERTY(QString count READ count NOTIFY changed)
  Q_PROPERTY(QString countCaption READ countCaption NOTIFY changed)
  Q_PROPERTY(bool showsNotices READ showsNotices NOTIFY changed)
  Q_PROPERTY(QString latestTitle READ latestTitle NOTIFY changed)
  Q_PROPERTY(QString askTitle READ askTitle NOTIFY changed)
  Q_PROPERTY(QString seeAllTitle READ seeAllTitle NOTIFY changed)
  // The latest notices: [{index, kind, symbol, tone, title, detail, time}].
  Q_PROPERTY(QVariantList rows READ rows NOTIFY rowsChanged)
  Q_PROPERTY(bool refreshing READ refreshing NOTIFY changed)

 public:
  explicit GuardianHomeCardState(QObject* parent = nullptr);
  ~GuardianHomeCardState() override;

  // The model is not made here, because the inputs bound in QML have not been set yet.
  void classBegin() override {}
  void componentComplete() override;

  bool connected() const { return connected_; }
  void setConnected(bool on);
  qint64 blockedToday() const { return blockedToday_; }
  void setBlockedToday(qint64 n);
  bool shown() const { return shown_; }
  void setShown(bool on);
  bool paneShown() const { return paneShown_; }
  void setPaneShown(bool on);

  // True without a model, while active() and switchEnabled() are then false: before completion the
  // card reads as on, but its switch is disabled.
  bool on() const { return model_ ? model_->on() : true; }
  bool active() const { return model_ && model_->active(); }
  bool switchEnabled() const { return model_ && model_->switchEnabled(); }
  QString icon() const;
  QString title() const;
  QString status() const;
  bool showsCount() const { return model_ && model_->showsCount(); }
  QString count() const;
  QString countCaption() const;
  bool showsNotices() const { return model_ && model_->showsNotices(); }
  QString latestTitle() const;
  QString askTitle() const;
  QString seeAllTitle() const;
  // The kept copy, not a call to the model; it is replaced only when the new list differs.
  QVariantList rows() const { return rows_; }
  bool refreshing() const { return model_ && model_->refreshing(); }
  // Owned by this object. Null until completion, and after it too when the engine has no context.
  GuardianHomeCardModel* model() const { return model_.get(); }

  Q_INVOKABLE void setOn(bool on);
  Q_INVOKABLE void pressSeeAll();

 Q_SIGNALS:
  // One signal for every property but rows, so a single change makes QML read all of those bound
  // to it again.
  void changed();
  void rowsChanged();
  // "See all" outside a protection pane: the home page's action.
  void seeAll();

 private:
  // Pushes all four inputs together, whichever of them changed; does nothing while there is no
  // model.
  void sync();
  void refreshRows();

  // The model's callbacks hold this same pointer, so the context must outlive the model.
  AppContext* context_ = nullptr;
  std::unique_ptr<GuardianHomeCardModel> model_;
  Signal::Subscription modelChanged_;
  // This and the next three fields hold what QML last set, so a value that comes before the model
  // is not lost.
  bool connected_ = false;
  qint64 blockedToday_ = 0;
  bool shown_ = false;
  bool paneShown_ = false;
  QVariantList rows_;
};

}  // namespace sarn::app
