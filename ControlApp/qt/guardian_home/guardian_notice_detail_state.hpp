// The notice detail for QML: made by GuardianNoticeDetail from its engine's AppContext. The card
// that opens it names itself and the row (`card`, `index`); the notice and its host's score are
// taken from the card's feed once, when the sheet is made, so a later refresh does not change the
// sheet under the user. Other presenters hand a notice in through setNotice(), or from QML through
// showNotice().
#pragma once

#include <sarnvpn/guardian_home/notice_detail_model.hpp>
#include <sarnvpn/shell/signal.hpp>

#include <QObject>
#include <QPointer>
#include <QQmlParserStatus>
#include <QVariantMap>
#include <QtQml/qqmlregistration.h>

#include <memory>

namespace sarn::app {

class AppContext;
class GuardianHomeCardState;

class GuardianNoticeDetailState : public QObject, public QQmlParserStatus {
  Q_OBJECT
  Q_INTERFACES(QQmlParserStatus)
  QML_ELEMENT
  Q_PROPERTY(QObject* card READ card WRITE setCard NOTIFY changed)
  Q_PROPERTY(int index READ index WRITE setIndex NOTIFY changed)
  // A notice from a presenter without a card; see showNotice().
  Q_PROPERTY(QVariantMap notice READ notice WRITE showNotice NOTIFY changed)
  Q_PROPERTY(bool ready READ ready NOTIFY changed)
  Q_PROPERTY(QString title READ title NOTIFY changed)
  Q_PROPERTY(QString host READ host NOTIFY changed)
  Q_PROPERTY(bool hasPill READ hasPill NOTIFY changed)
  Q_PROPERTY(QString pillLabel READ pillLabel NOTIFY changed)
  Q_PROPERTY(QString pillTone READ pillTone NOTIFY changed)
  Q_PROPERTY(QString headline READ headline NOTIFY changed)
  Q_PROPERTY(QVariantMap contextLines READ contextLines NOTIFY changed)
  Q_PROPERTY(QString summary READ summary NOTIFY changed)
  Q_PROPERTY(QString timeAgo READ timeAgo NOTIFY changed)
  Q_PROPERTY(QString trustLabel READ trustLabel NOTIFY changed)
  Q_PROPERTY(QString blockLabel READ blockLabel NOTIFY changed)
  Q_PROPERTY(QString doneLabel READ doneLabel NOTIFY changed)
  Q_PROPERTY(QString footer READ footer NOTIFY changed)
  Q_PROPERTY(int tick READ tick NOTIFY changed)

 public:
  explicit GuardianNoticeDetailState(QObject* parent = nullptr);
  ~GuardianNoticeDetailState() override;

  void classBegin() override {}
  void componentComplete() override;

  QObject* card() const;
  void setCard(QObject* card);
  int index() const { return index_; }
  void setIndex(int index);
  void setNotice(GuardianNotice notice, std::optional<kit::GuardianScore> score);
  // A notice from a presenter in another QML module: {kind: "blocked"|"flagged"|"unusual", host,
  // detail, at (a date)} and "score", the host's score as the cache writes it (JSON text; empty or
  // unreadable: none).
  void showNotice(const QVariantMap& notice);
  QVariantMap notice() const { return noticeMap_; }
  NoticeDetailModel* model() const { return model_.get(); }

  bool ready() const { return model_ != nullptr; }
  QString title() const;
  QString host() const;
  bool hasPill() const { return model_ && model_->hasPill(); }
  QString pillLabel() const;
  QString pillTone() const;
  QString headline() const;
  QVariantMap contextLines() const;
  QString summary() const;
  QString timeAgo() const;
  QString trustLabel() const;
  QString blockLabel() const;
  QString doneLabel() const;
  QString footer() const;
  int tick() const { return model_ ? int(model_->tick()) : 0; }

  Q_INVOKABLE void trust();
  Q_INVOKABLE void block();

 Q_SIGNALS:
  void changed();

 private:
  void build();

  AppContext* context_ = nullptr;
  QPointer<GuardianHomeCardState> card_;
  int index_ = -1;
  std::optional<std::pair<GuardianNotice, std::optional<kit::GuardianScore>>> given_;
  QVariantMap noticeMap_;
  std::unique_ptr<NoticeDetailModel> model_;
  Signal::Subscription modelChanged_;
};

}  // namespace sarn::app
