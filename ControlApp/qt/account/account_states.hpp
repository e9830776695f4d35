// The account for QML: the Account page's, the account card's and the sign-in sheet's states, each
// made by its view over the engine's AppContext and its one account store.
#pragma once

#include <sarnvpn/account/account_card_model.hpp>
#include <sarnvpn/account/sign_in_model.hpp>
#include <sarnvpn/shell/main_hop.hpp>
#include <sarnvpn/shell/signal.hpp>

#include <QObject>
#include <QQmlParserStatus>
#include <QString>
#include <QtQml/qqmlregistration.h>

#include <memory>
#include <optional>

namespace sarn::app {

// A forward declaration is enough, as the inline getters below reach only the models and never the
// context.
class AppContext;

// Shared start-up for the QML states. It takes part in QML's parser status protocol so that set-up
// happens after construction, when the engine is known; a subclass does its own set-up in ready(),
// not in its constructor.
class AccountStateBase : public QObject, public QQmlParserStatus {
  Q_OBJECT
  Q_INTERFACES(QQmlParserStatus)
  QML_ANONYMOUS
 public:
  using QObject::QObject;
  // Nothing to do this early, but the interface requires an override.
  void classBegin() override {}
  void componentComplete() override;
  // The text in the user's language.
  Q_INVOKABLE QString text(const QString& english) const;

 protected:
  // Called from componentComplete(), and only with context_ set, so overrides use it unchecked.
  virtual void ready() {}
  // Not owned. Null until componentComplete(), and for good when the engine has no context, so
  // whatever QML can call must check it or a model made from it.
  AppContext* context_ = nullptr;
};

// The Account page: the account row, the device id and the version.
class AccountPageState : public AccountStateBase {
  Q_OBJECT
  QML_ELEMENT
  Q_PROPERTY(bool showsAccountSection READ showsAccountSection NOTIFY readyChanged)
  Q_PROPERTY(bool signedIn READ signedIn NOTIFY accountChanged)
  Q_PROPERTY(QString email READ email NOTIFY accountChanged)
  Q_PROPERTY(QString deviceID READ deviceID NOTIFY deviceIDChanged)
  Q_PROPERTY(QString version READ version NOTIFY readyChanged)
  Q_PROPERTY(QString aboutTitle READ aboutTitle NOTIFY readyChanged)
  Q_PROPERTY(QString privacyURL READ privacyURL NOTIFY readyChanged)  // empty: no row

 public:
  using AccountStateBase::AccountStateBase;
  // Decided by whether the brand's cashier key satisfies the page's rule; false without a context.
  bool showsAccountSection() const;
  bool signedIn() const;
  QString email() const;
  // Returns the stored copy, so a binding never waits for the worker's read.
  QString deviceID() const { return deviceID_; }
  QString version() const;
  QString aboutTitle() const;
  QString privacyURL() const;
  Q_INVOKABLE void openPrivacyPolicy();

 Q_SIGNALS:
  // Emitted once set-up is done, for values taken from the brand, its texts and its links. They
  // get no further notification.
  void readyChanged();
  void accountChanged();
  void deviceIDChanged();

 protected:
  // Subscribes to the store and starts the first device id read.
  void ready() override;

 private:
  // The client id may wait on the keychain: it is read on the worker.
  void readDeviceID();

  // Empty until the first read has come back; written on the main queue only.
  QString deviceID_;
  // Carries the worker's result back to the main queue; null before ready().
  std::unique_ptr<MainHop> hop_;
  // Declared last and so destroyed first: no store change reaches this object while its other
  // members go.
  Signal::Subscription sub_;
};

// Mirrors an AccountCardModel for the account card. The confirmations, deletion and errors are the
// model's state; this class keeps none of its own.
class AccountCardState : public AccountStateBase {
  Q_OBJECT
  QML_ELEMENT
  Q_PROPERTY(bool signedIn READ signedIn NOTIFY changed)
  Q_PROPERTY(QString email READ email NOTIFY changed)
  Q_PROPERTY(QString accountCode READ accountCode NOTIFY changed)
  Q_PROPERTY(bool showsCode READ showsCode NOTIFY changed)
  Q_PROPERTY(bool confirmSignOut READ confirmSignOut NOTIFY changed)
  Q_PROPERTY(bool confirmDelete READ confirmDelete NOTIFY changed)
  Q_PROPERTY(bool confirmDeleteFinal READ confirmDeleteFinal NOTIFY changed)
  Q_PROPERTY(bool deleting READ deleting NOTIFY changed)
  Q_PROPERTY(QString deleteError READ deleteError NOTIFY changed)  // empty: none
  Q_PROPERTY(QString signOutTitle READ signOutTitle NOTIFY changed)
  Q_PROPERTY(QString deleteMessage READ deleteMessage NOTIFY changed)

 public:
  using AccountStateBase::AccountStateBase;
  // True only with both a model and an account in it; email() and accountCode() rely on that
  // before dereferencing.
  bool signedIn() const { return card_ && card_->account().has_value(); }
  QString email() const;
  QString accountCode() const;
  bool showsCode() const { return card_ && card_->showsCode(); }
  bool confirmSignOut() const { return card_ && card_->confirmSignOut(); }
  bool confirmDelete() const { return card_ && card_->confirmDelete(); }
  bool confirmDeleteFinal() const { return card_ && card_->confirmDeleteFinal(); }
  bool deleting() const { return card_ && card_->deleting(); }
  QString deleteError() const;
  QString signOutTitle() const;
  QString deleteMessage() const;

  Q_INVOKABLE void appeared();
  Q_INVOKABLE void askSignOut();
  Q_INVOKABLE void signOut();
  Q_INVOKABLE void askDelete();
  Q_INVOKABLE void continueDelete();
  Q_INVOKABLE void deleteNow();
  Q_INVOKABLE void cancel();
  Q_INVOKABLE void dismissError();
  Q_INVOKABLE void copyCode();

 Q_SIGNALS:
  // One signal serves the whole card, so any change in the model makes its bindings read again.
  void changed();
  // Sent when the model asks for the card to be closed; the view does the closing.
  void dismissRequested();

 protected:
  void ready() override;

 private:
  // Empty until ready(), because the model cannot be built without the context.
  std::optional<AccountCardModel> card_;
  // Comes after card_ so that it is released before the model it listens to.
  Signal::Subscription sub_;
};

// Mirrors a SignInModel for the two-stage sign-in sheet: email first, then code. Writing email or
// code passes the text to the model, and the result is read back through the getters.
class SignInState : public AccountStateBase {
  Q_OBJECT
  QML_ELEMENT
  Q_PROPERTY(bool codeStage READ codeStage NOTIFY changed)
  Q_PROPERTY(QString email READ email WRITE setEmail NOTIFY changed)
  Q_PROPERTY(QString code READ code WRITE setCode NOTIFY changed)
  Q_PROPERTY(bool busy READ busy NOTIFY changed)
  Q_PROPERTY(bool emailValid READ emailValid NOTIFY changed)
  Q_PROPERTY(QString error READ error NOTIFY changed)    // empty: none
  Q_PROPERTY(QString notice READ notice NOTIFY changed)  // empty: none
  Q_PROPERTY(QString focus READ focus NOTIFY changed)    // "email", "code" or ""
  Q_PROPERTY(int focusRequests READ focusRequests NOTIFY changed)
  Q_PROPERTY(int resendWait READ resendWait NOTIFY changed)
  Q_PROPERTY(QString resendText READ resendText NOTIFY changed)
  Q_PROPERTY(QString title READ title NOTIFY changed)
  Q_PROPERTY(QString subtitle READ subtitle NOTIFY changed)
  Q_PROPERTY(QString sentEmail READ sentEmail NOTIFY changed)

 public:
  using AccountStateBase::AccountStateBase;
  ~SignInState() override;
  // False also covers the time before the model exists, so the sheet starts in the email stage.
  bool codeStage() const { return sheet_ && sheet_->stage() == SignInModel::Stage::code; }
  QString email() const;
  void setEmail(const QString& email);
  QString code() const;
  void setCode(const QString& code);
  bool busy() const { return sheet_ && sheet_->busy(); }
  bool emailValid() const { return sheet_ && sheet_->isEmailValid(); }
  QString error() const;
  QString notice() const;
  QString focus() const;
  int focusRequests() const { return sheet_ ? sheet_->focusRequests() : 0; }
  int resendWait() const { return sheet_ ? sheet_->resendWait() : 0; }
  QString resendText() const;
  QString title() const;
  QString subtitle() const;
  QString sentEmail() const;

  Q_INVOKABLE void appeared();
  Q_INVOKABLE void sendCode();
  Q_INVOKABLE void resendCode();
  Q_INVOKABLE void useDifferentEmail();

 Q_SIGNALS:
  void changed();
  // Passed on from the model's onSignedIn callback, separately from dismissRequested, which asks
  // for the sheet to be closed.
  void signedIn();
  void dismissRequested();

 protected:
  void ready() override;

 private:
  // Shared ownership lets the model live past this object; the destructor detaches it for that
  // reason.
  std::shared_ptr<SignInModel> sheet_;
  // Destroyed before sheet_, so the changed signal is disconnected while this object still holds
  // the model.
  Signal::Subscription sub_;
};

}  // namespace sarn::app
