// An eSIM's install guide for QML: set `progress` (an order's progress state whose order is
// provisioned) or `iccid` (an eSIM of the store's list), and `isNumber`, before it completes.
#pragma once

#include "esim/esim_states.hpp"

#include <sarnvpn/esim/esim_install_model.hpp>

namespace sarn::app {

class ESimInstallState : public ESimStateBase {
  Q_OBJECT
  QML_ELEMENT
  Q_PROPERTY(QObject* progress MEMBER progress_ NOTIFY inputsChanged)
  Q_PROPERTY(QString iccid MEMBER iccid_ NOTIFY inputsChanged)
  Q_PROPERTY(bool isNumber MEMBER isNumber_ NOTIFY inputsChanged)
  Q_PROPERTY(bool ready READ isReady NOTIFY changed)
  Q_PROPERTY(QVariantMap sim READ sim NOTIFY changed)  // {flag, destination, line, lpa, smdp, code, apn}
  Q_PROPERTY(bool hasInstallLink READ hasInstallLink NOTIFY changed)
  Q_PROPERTY(bool openFailed READ openFailed NOTIFY changed)
  Q_PROPERTY(QString installFooter READ installFooter NOTIFY changed)
  Q_PROPERTY(QString manualHeader READ manualHeader NOTIFY changed)
  Q_PROPERTY(QString qrCaption READ qrCaption NOTIFY changed)
  Q_PROPERTY(bool showsNumber READ showsNumber NOTIFY changed)
  Q_PROPERTY(QString number READ number NOTIFY changed)  // empty: the label of where it will appear
  Q_PROPERTY(bool showsGuideButton READ showsGuideButton NOTIFY changed)
  Q_PROPERTY(QString guide READ guide NOTIFY changed)  // the guide's web sheet; empty: none

 public:
  explicit ESimInstallState(QObject* parent = nullptr);
  ~ESimInstallState() override;
  bool isReady() const { return model_ != nullptr; }
  QVariantMap sim() const;
  bool hasInstallLink() const { return model_ && model_->installLink(); }
  bool openFailed() const { return model_ && model_->openFailed(); }
  QString installFooter() const;
  QString manualHeader() const;
  QString qrCaption() const;
  bool showsNumber() const { return model_ && model_->isNumber(); }
  QString number() const;
  bool showsGuideButton() const { return model_ && model_->showsGuideButton(); }
  QString guide() const;

  Q_INVOKABLE void appeared();
  Q_INVOKABLE void openInstallLink();
  Q_INVOKABLE void openGuide();
  Q_INVOKABLE void closeGuide();

 Q_SIGNALS:
  void inputsChanged();
  void changed();

 protected:
  void ready() override;

 private:
  QObject* progress_ = nullptr;
  QString iccid_;
  bool isNumber_ = false;
  std::unique_ptr<esim::ESimInstallModel> model_;
  Signal::Subscription sub_;
};

}  // namespace sarn::app
