// One eSIM's page for QML: set `iccid` (an eSIM of the store's list) before it completes; the page
// keeps the record it was opened with. Its top-up plans are fetched once per page.
#pragma once

#include "esim/esim_states.hpp"

#include <sarnvpn/esim/esim_detail_model.hpp>

namespace sarn::app {

class ESimDetailState : public ESimStateBase {
  Q_OBJECT
  QML_ELEMENT
  Q_PROPERTY(QString iccid MEMBER iccid_ NOTIFY inputsChanged)
  Q_PROPERTY(bool ready READ isReady NOTIFY changed)
  Q_PROPERTY(QString title READ title NOTIFY changed)
  Q_PROPERTY(QString flag READ flag NOTIFY changed)
  Q_PROPERTY(QString line READ line NOTIFY changed)
  Q_PROPERTY(QString phase READ phase NOTIFY changed)
  Q_PROPERTY(QVariantMap status READ status NOTIFY changed)  // {text, tint}
  // Empty: no usage row; else {unlimited, remaining, ofTotal, fraction, validity, minutes, texts}.
  Q_PROPERTY(QVariantMap usage READ usage NOTIFY changed)
  Q_PROPERTY(QString number READ number NOTIFY changed)  // empty: none
  Q_PROPERTY(QString installLabel READ installLabel NOTIFY changed)
  Q_PROPERTY(bool installNumber READ installNumber NOTIFY changed)
  Q_PROPERTY(QVariantList detailRows READ detailRows NOTIFY changed)  // {label, value}
  Q_PROPERTY(bool showsTopups READ showsTopups NOTIFY changed)        // the fetch answered with a list
  Q_PROPERTY(bool showsTopupRows READ showsTopupRows NOTIFY changed)
  Q_PROPERTY(QVariantList topups READ topups NOTIFY changed)  // plan rows
  Q_PROPERTY(QString topupFooter READ topupFooter NOTIFY changed)  // empty: none
  Q_PROPERTY(bool installOpen READ installOpen NOTIFY changed)
  Q_PROPERTY(bool checkoutOpen READ checkoutOpen NOTIFY changed)

 public:
  explicit ESimDetailState(QObject* parent = nullptr);
  ~ESimDetailState() override;
  bool isReady() const { return model_ != nullptr; }
  QString title() const;
  QString flag() const;
  QString line() const;
  QString phase() const;
  QVariantMap status() const;
  QVariantMap usage() const;
  QString number() const;
  QString installLabel() const;
  bool installNumber() const { return model_ && model_->sim().hasCallsAndTexts(); }
  QVariantList detailRows() const;
  bool showsTopups() const { return model_ && model_->topups().has_value(); }
  bool showsTopupRows() const { return model_ && model_->showsTopupRows(); }
  QVariantList topups() const { return topupRows_; }
  QString topupFooter() const;
  bool installOpen() const { return model_ && model_->installOpen(); }
  bool checkoutOpen() const { return model_ && model_->checkout().has_value(); }
  esim::ESimDetailModel* model() { return model_.get(); }

  Q_INVOKABLE void appeared();
  Q_INVOKABLE void acceptTopup(int index);
  Q_INVOKABLE void openInstall();
  Q_INVOKABLE void closeInstall();
  Q_INVOKABLE void closeCheckout();

 Q_SIGNALS:
  void inputsChanged();
  void changed();

 protected:
  void ready() override;

 private:
  QString iccid_;
  std::unique_ptr<esim::ESimDetailModel> model_;
  Signal::Subscription sub_;
  bool rowsMade_ = false;
  QVariantList topupRows_;
};

}  // namespace sarn::app
