// The checkout sheet for QML: one ESimCheckoutModel per sheet over the engine's AppContext. Set
// `destId`, `planSlug` and (for a top-up) `iccid` before the sheet completes; the plan comes from
// the store's copy of that destination. A top-up from an eSIM's page sets `topupOf` instead: the
// page's chosen plan, for its eSIM, with the destination the store holds for it (if any).
#pragma once

#include "esim/esim_states.hpp"

#include <sarnvpn/esim/esim_checkout_model.hpp>

namespace sarn::app {

class ESimCheckoutState : public ESimStateBase {
  Q_OBJECT
  QML_ELEMENT
  Q_PROPERTY(QString destId MEMBER destId_ NOTIFY inputsChanged)
  Q_PROPERTY(QString planSlug MEMBER planSlug_ NOTIFY inputsChanged)
  Q_PROPERTY(QString iccid MEMBER iccid_ NOTIFY inputsChanged)  // empty: a new eSIM
  Q_PROPERTY(QObject* topupOf MEMBER topupOf_ NOTIFY inputsChanged)  // an ESimDetailState
  Q_PROPERTY(bool ready READ isReady NOTIFY changed)            // the plan was found
  Q_PROPERTY(QString title READ title NOTIFY changed)
  Q_PROPERTY(QVariantMap summary READ summary NOTIFY changed)  // {flag, title, subtitle, rows: [{label, value}]}
  Q_PROPERTY(QString providerNote READ providerNote NOTIFY changed)
  Q_PROPERTY(QString rail READ rail NOTIFY changed)
  Q_PROPERTY(QVariantList rails READ rails NOTIFY changed)  // {id, title, subtitle, symbol, tile, mark, amount, selected}
  Q_PROPERTY(bool busy READ busy NOTIFY changed)
  Q_PROPERTY(QString error READ error NOTIFY changed)
  Q_PROPERTY(QString payLabel READ payLabel NOTIFY changed)
  Q_PROPERTY(bool showsPayBar READ showsPayBar NOTIFY changed)
  Q_PROPERTY(bool showsCryptoPanel READ showsCryptoPanel NOTIFY changed)
  Q_PROPERTY(bool showsDiscount READ showsDiscount NOTIFY changed)
  Q_PROPERTY(QString code READ code WRITE setCode NOTIFY changed)
  Q_PROPERTY(bool showCode READ showCode NOTIFY changed)
  Q_PROPERTY(bool canApply READ canApply NOTIFY changed)
  Q_PROPERTY(bool codeBusy READ codeBusy NOTIFY changed)
  Q_PROPERTY(QString appliedLine READ appliedLine NOTIFY changed)  // empty: none
  Q_PROPERTY(QString reasonLine READ reasonLine NOTIFY changed)    // empty: none
  Q_PROPERTY(QString listPrice READ listPrice NOTIFY changed)      // empty: no Price and Discount rows
  Q_PROPERTY(QString discount READ discount NOTIFY changed)
  Q_PROPERTY(QString total READ total NOTIFY changed)
  Q_PROPERTY(QVariantMap crypto READ crypto NOTIFY changed)  // the panel's texts; empty without instructions
  Q_PROPERTY(QString paidOrder READ paidOrder NOTIFY changed)
  Q_PROPERTY(QString webPage READ webPage NOTIFY changed)  // the hosted page's sheet; empty: none

 public:
  explicit ESimCheckoutState(QObject* parent = nullptr);
  ~ESimCheckoutState() override;
  bool isReady() const { return model_ != nullptr; }
  QString title() const;
  QVariantMap summary() const;
  QString providerNote() const;
  QString rail() const;
  QVariantList rails() const;
  bool busy() const { return model_ && model_->busy(); }
  QString error() const;
  QString payLabel() const;
  bool showsPayBar() const { return !model_ || model_->showsPayBar(); }
  bool showsCryptoPanel() const { return model_ && model_->showsCryptoPanel(); }
  bool showsDiscount() const { return model_ && model_->showsDiscount(); }
  QString code() const;
  void setCode(const QString& code);
  bool showCode() const { return model_ && model_->showCode(); }
  bool canApply() const { return model_ && model_->canApply(); }
  bool codeBusy() const { return model_ && model_->codeBusy(); }
  QString appliedLine() const;
  QString reasonLine() const;
  QString listPrice() const;
  QString discount() const;
  QString total() const;
  QVariantMap crypto() const;
  QString paidOrder() const;
  QString webPage() const;
  esim::ESimCheckoutModel* model() { return model_.get(); }

  Q_INVOKABLE void appeared();
  Q_INVOKABLE void select(const QString& rail);
  Q_INVOKABLE void revealCode();
  Q_INVOKABLE void applyCode();
  Q_INVOKABLE void pay();
  Q_INVOKABLE void switchRail(const QString& rail);
  Q_INVOKABLE void openOtherCoins();
  Q_INVOKABLE void closeWeb();
  Q_INVOKABLE void openWallet();

 Q_SIGNALS:
  void inputsChanged();
  void changed();
  void scrollToCrypto();

 protected:
  void ready() override;

 private:
  QString destId_, planSlug_, iccid_;
  QObject* topupOf_ = nullptr;
  std::unique_ptr<esim::ESimCheckoutModel> model_;
  Signal::Subscription sub_, scrollSub_;
};

}  // namespace sarn::app
