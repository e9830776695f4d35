// A paid order's progress for QML: set `checkout` (the sheet's state, for its order and plan)
// before it completes; `start` when the screen shows, `stop` when it goes.
#pragma once

#include "esim/esim_states.hpp"

#include <sarnvpn/esim/esim_order_progress_model.hpp>

namespace sarn::app {

class ESimOrderProgressState : public ESimStateBase {
  Q_OBJECT
  QML_ELEMENT
  Q_PROPERTY(QObject* checkout MEMBER checkout_ NOTIFY inputsChanged)
  Q_PROPERTY(QString screen READ screen NOTIFY changed)  // "progress", "install" or "failure"
  Q_PROPERTY(QString title READ title NOTIFY changed)
  Q_PROPERTY(QString headline READ headline NOTIFY changed)
  Q_PROPERTY(QVariantList steps READ steps NOTIFY changed)  // {title, status: "done" | "inProgress" | "waiting", value}
  Q_PROPERTY(QString lastError READ lastError NOTIFY changed)
  Q_PROPERTY(QString orderLine READ orderLine NOTIFY changed)
  Q_PROPERTY(QString failureTitle READ failureTitle NOTIFY changed)
  Q_PROPERTY(QString failureDetail READ failureDetail NOTIFY changed)
  Q_PROPERTY(QString supportNote READ supportNote NOTIFY changed)
  Q_PROPERTY(bool canMailSupport READ canMailSupport NOTIFY changed)
  Q_PROPERTY(QVariantMap sim READ sim NOTIFY changed)  // the install screen's eSIM: {iccid, lpa, smdp, code, apn}
  Q_PROPERTY(bool isNumber READ isNumber NOTIFY changed)

 public:
  explicit ESimOrderProgressState(QObject* parent = nullptr);
  ~ESimOrderProgressState() override;
  QString screen() const;
  QString title() const;
  QString headline() const;
  QVariantList steps() const;
  QString lastError() const;
  QString orderLine() const;
  QString failureTitle() const;
  QString failureDetail() const;
  QString supportNote() const;
  bool canMailSupport() const { return model_ && !model_->supportMailURL().empty(); }
  QVariantMap sim() const;
  bool isNumber() const { return model_ && model_->isNumber(); }
  esim::ESimOrderProgressModel* model() { return model_.get(); }

  Q_INVOKABLE void start();
  Q_INVOKABLE void stop();
  Q_INVOKABLE void mailSupport();

 Q_SIGNALS:
  void inputsChanged();
  void changed();

 protected:
  void ready() override;

 private:
  QObject* checkout_ = nullptr;
  std::unique_ptr<esim::ESimOrderProgressModel> model_;
  Signal::Subscription sub_;
};

}  // namespace sarn::app
