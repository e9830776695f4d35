// "My eSIMs", its two access-code dialogs, the phone-number page and the eSIM page's root for QML.
// Each is made by its view over the engine's AppContext and its one eSIM store.
#pragma once

#include "esim/esim_states.hpp"

#include <sarnvpn/esim/esim_mine_model.hpp>
#include <sarnvpn/esim/esim_tab_root_model.hpp>

namespace sarn::app {

class ESimMineState : public ESimStateBase {
  Q_OBJECT
  QML_ELEMENT
  Q_PROPERTY(QString block READ block NOTIFY changed)  // "loading", "list" or "empty"
  // {title, sims: [{iccid, title, flag, line, status: {text, tint}, usage: {bar, fraction, amount, validity} or null, phase}]}
  Q_PROPERTY(QVariantList sections READ sections NOTIFY changed)
  Q_PROPERTY(QString emptyText READ emptyText NOTIFY changed)
 public:
  explicit ESimMineState(QObject* parent = nullptr);
  ~ESimMineState() override;
  QString block() const;
  QVariantList sections() const { return sections_; }
  QString emptyText() const;
  Q_INVOKABLE void appeared();
  Q_INVOKABLE void reload();
 Q_SIGNALS:
  void changed();
 protected:
  void ready() override;
 private:
  std::unique_ptr<esim::ESimMineModel> model_;
  Signal::Subscription sub_;
  QVariantList sections_;
};

class ESimRestoreState : public ESimStateBase {
  Q_OBJECT
  QML_ELEMENT
  Q_PROPERTY(QString code READ code WRITE setCode NOTIFY changed)
  Q_PROPERTY(bool busy READ busy NOTIFY changed)
  Q_PROPERTY(bool done READ done NOTIFY changed)
  Q_PROPERTY(bool canRestore READ canRestore NOTIFY changed)
  Q_PROPERTY(QString message READ message NOTIFY changed)  // empty: none
 public:
  explicit ESimRestoreState(QObject* parent = nullptr);
  ~ESimRestoreState() override;
  QString code() const;
  void setCode(const QString& code);
  bool busy() const { return model_ && model_->busy(); }
  bool done() const { return model_ && model_->done(); }
  bool canRestore() const { return model_ && model_->canRestore(); }
  QString message() const;
  Q_INVOKABLE void restore();
 Q_SIGNALS:
  void changed();
 protected:
  void ready() override;
 private:
  std::unique_ptr<esim::ESimRestoreModel> model_;
  Signal::Subscription sub_;
};

// Asks for this device's code as it completes: each presentation makes a new one.
class ESimAccessCodeState : public ESimStateBase {
  Q_OBJECT
  QML_ELEMENT
  Q_PROPERTY(QString code READ code NOTIFY changed)    // empty: not yet
  Q_PROPERTY(QString error READ error NOTIFY changed)  // empty: none
 public:
  explicit ESimAccessCodeState(QObject* parent = nullptr);
  ~ESimAccessCodeState() override;
  QString code() const;
  QString error() const;
 Q_SIGNALS:
  void changed();
 protected:
  void ready() override;
 private:
  std::unique_ptr<esim::ESimAccessCodeModel> model_;
  Signal::Subscription sub_;
};

class ESimNumberState : public ESimStateBase {
  Q_OBJECT
  QML_ELEMENT
  Q_PROPERTY(bool loaded READ loaded NOTIFY changed)
  Q_PROPERTY(QString error READ error NOTIFY changed)     // empty: none
  Q_PROPERTY(QString fromText READ fromText NOTIFY changed)  // empty: none
  Q_PROPERTY(QVariantList plans READ plans NOTIFY changed)  // {slug, days, minutes, texts, data, price}
 public:
  explicit ESimNumberState(QObject* parent = nullptr);
  ~ESimNumberState() override;
  bool loaded() const { return model_ && model_->dest().has_value(); }
  QString error() const;
  QString fromText() const;
  QVariantList plans() const { return plans_; }
  Q_INVOKABLE void appeared();
  Q_INVOKABLE void load(bool refresh);
 Q_SIGNALS:
  void changed();
 protected:
  void ready() override;
 private:
  std::unique_ptr<esim::ESimNumberModel> model_;
  Signal::Subscription sub_;
  QVariantList plans_;
};

class ESimTabRootState : public ESimStateBase {
  Q_OBJECT
  QML_ELEMENT
  Q_PROPERTY(QString segment READ segment WRITE setSegment NOTIFY changed)  // "shop" or "mine"
  Q_PROPERTY(QString linkedDestination READ linkedDestination NOTIFY changed)  // empty: none pushed
  Q_PROPERTY(bool numberShown READ numberShown NOTIFY changed)
 public:
  explicit ESimTabRootState(QObject* parent = nullptr);
  ~ESimTabRootState() override;
  QString segment() const;
  void setSegment(const QString& segment);
  QString linkedDestination() const;
  bool numberShown() const { return model_ && model_->numberShown(); }
  Q_INVOKABLE void linkedClosed();
  Q_INVOKABLE void numberClosed();
  Q_INVOKABLE void openNumber();
 Q_SIGNALS:
  void changed();
 protected:
  void ready() override;
 private:
  std::unique_ptr<esim::ESimTabRootModel> model_;
  Signal::Subscription sub_;
};

// A destination named by a link: set `linkId` before the page completes.
class ESimLinkedState : public ESimStateBase {
  Q_OBJECT
  QML_ELEMENT
  Q_PROPERTY(QString linkId READ linkId WRITE setLinkId NOTIFY changed)
  Q_PROPERTY(QString destId READ destId NOTIFY changed)  // empty: not resolved
  Q_PROPERTY(bool failed READ failed NOTIFY changed)
 public:
  explicit ESimLinkedState(QObject* parent = nullptr);
  ~ESimLinkedState() override;
  QString linkId() const { return linkId_; }
  void setLinkId(const QString& id);
  QString destId() const;
  bool failed() const { return model_ && model_->failed(); }
  Q_INVOKABLE void retry();
 Q_SIGNALS:
  void changed();
 protected:
  void ready() override;
 private:
  QString linkId_;
  std::unique_ptr<esim::ESimLinkedDestinationModel> model_;
  Signal::Subscription sub_;
};

}  // namespace sarn::app
