/*
 * Puts the engine's account data and models within reach of QML, with text converted to QString on
 * the way out and to UTF-8 on the way in. The path starts in componentComplete(), which finds the
 * AppContext and calls ready(); that subscribes to the account store or to a model it builds, then
 * emits the notify signals so that bindings evaluated earlier read again. Later changes arrive
 * through the subscription and leave as Qt signals. Until ready() has run, or when the engine
 * carries no context, getters give empty or false values and the actions do nothing.
 */
#include "account/account_states.hpp"
#include "qt_text.hpp"

#include "app_context.hpp"

#include <sarnvpn/account/account_page.hpp>

#include <QQmlEngine>

namespace sarn::app {
namespace {
// Folds "no value" into an empty string, which the QML properties use to mean none.
QString qOptional(const std::optional<std::string>& s) { return s ? q(*s) : QString(); }
}  // namespace

void AccountStateBase::componentComplete() {
  // The lookup waits for completion because the object's engine is needed to find the context.
  // Without one, ready() never runs and context_ stays null.
  context_ = AppContext::of(qmlEngine(this));
  if (context_) ready();
}

QString AccountStateBase::text(const QString& english) const {
  if (!context_) return english;
  const std::string e = english.toStdString();
  // The English text is passed for both arguments, so callers need no separate key.
  return q(context_->texts().localized(e, e));
}

// ------------------------------------------------------------------------------------------------

void AccountPageState::ready() {
  // The hop must exist before readDeviceID(), which takes a poster from it.
  hop_ = std::make_unique<MainHop>(&context_->queue());
  sub_ = context_->account().changed().connect([this] {
    Q_EMIT accountChanged();
    readDeviceID();
  });
  readDeviceID();
  Q_EMIT readyChanged();
  // Emitted although nothing has changed in the store: bindings may already have read signedIn and
  // email while context_ was null.
  Q_EMIT accountChanged();
}

void AccountPageState::readDeviceID() {
  // The worker job touches only the shared client id it captured. It carries this along without
  // using it; members are read and written in the posted step, back on the main queue.
  context_->blocking()([post = hop_->poster(), clientID = context_->clientIDShared(), this] {
    const std::string text = account_page::deviceIDText(clientID->current());
    post([this, text] {
      const QString id = q(text);
      // The id is read again on each account change, so an unchanged one must not notify QML.
      if (id == deviceID_) return;
      deviceID_ = id;
      Q_EMIT deviceIDChanged();
    });
  });
}

bool AccountPageState::showsAccountSection() const {
  return context_ && account_page::showsAccountSection(context_->brand().cashierKey());
}

bool AccountPageState::signedIn() const { return context_ && context_->account().account().has_value(); }

QString AccountPageState::email() const {
  if (!context_ || !context_->account().account()) return {};
  return q(context_->account().account()->email);
}

QString AccountPageState::version() const {
  return context_ ? q(account_page::versionText(context_->brand().bundle())) : QString();
}

QString AccountPageState::aboutTitle() const {
  if (!context_) return {};
  constexpr std::string_view about = "About %@";
  // The brand's display name fills %@: with the name "Example" the English title is "About
  // Example".
  return q(context_->texts().localized(about, about, {context_->brand().displayName()}));
}

QString AccountPageState::privacyURL() const {
  return context_ ? qOptional(context_->webLinks()->privacyURL()) : QString();
}

void AccountPageState::openPrivacyPolicy() {
  if (!context_) return;
  // Asks the router again at the moment of the click and opens nothing when the brand has no such
  // link.
  if (const auto url = context_->webLinks()->privacyURL()) context_->urlOpener().open(*url);
}

// ------------------------------------------------------------------------------------------------

void AccountCardState::ready() {
  // Built in place, since the model needs the account store and texts that only the context can
  // give.
  card_.emplace(context_->account(), context_->texts(), [this] { Q_EMIT dismissRequested(); });
  sub_ = card_->changed().connect([this] { Q_EMIT changed(); });
  Q_EMIT changed();
}

// signedIn() covers both the missing model and the missing account, so the dereferences behind it
// hold.
QString AccountCardState::email() const { return signedIn() ? q(card_->account()->email) : QString(); }
QString AccountCardState::accountCode() const { return signedIn() ? qOptional(card_->account()->accountCode) : QString(); }
QString AccountCardState::deleteError() const { return card_ ? qOptional(card_->deleteError()) : QString(); }
QString AccountCardState::signOutTitle() const { return card_ ? q(card_->signOutTitle()) : QString(); }
QString AccountCardState::deleteMessage() const { return card_ ? q(card_->deleteMessage()) : QString(); }

void AccountCardState::appeared() {
  if (card_) card_->appeared();
}
void AccountCardState::askSignOut() {
  if (card_) card_->askSignOut();
}
void AccountCardState::signOut() {
  if (card_) card_->signOut();
}
void AccountCardState::askDelete() {
  if (card_) card_->askDelete();
}
void AccountCardState::continueDelete() {
  if (card_) card_->continueDelete();
}
void AccountCardState::deleteNow() {
  if (card_) card_->deleteNow();
}
void AccountCardState::cancel() {
  if (card_) card_->cancel();
}
void AccountCardState::dismissError() {
  if (card_) card_->dismissError();
}
void AccountCardState::copyCode() {
  // Both dereferences rest on showsCode(): it must be true only while there is an account that has
  // a code.
  if (showsCode()) context_->clipboard().setText(*card_->account()->accountCode);
}

// ------------------------------------------------------------------------------------------------

SignInState::~SignInState() {
  // The model is shared and can outlive this object, while its callbacks capture this; it has to
  // be detached first.
  if (sheet_) sheet_->detach();
}

void SignInState::ready() {
  // The client id is passed as a function, so it is read when the model asks for it. The texts
  // pointer has a deleter that does nothing: the context keeps ownership and must outlive the
  // model's use of them.
  sheet_ = SignInModel::make({
      .cashier = context_->cashier(),
      .clientID = [id = context_->clientIDShared()] { return id->current(); },
      .store = &context_->account(),
      .worker = context_->blocking(),
      .main = &context_->queue(),
      .post = context_->mainPoster(),
      .texts = std::shared_ptr<const kit::Localizer>(&context_->texts(), [](const kit::Localizer*) {}),
      .displayName = context_->brand().displayName(),
      .siteHost = context_->webLinks()->siteHost().value_or(""),
      .onSignedIn = [this] { Q_EMIT signedIn(); },
      .dismiss = [this] { Q_EMIT dismissRequested(); },
  });
  sub_ = sheet_->changed().connect([this] { Q_EMIT changed(); });
  Q_EMIT changed();
}

QString SignInState::email() const { return sheet_ ? q(sheet_->email()) : QString(); }
void SignInState::setEmail(const QString& email) {
  if (sheet_) sheet_->setEmail(email.toStdString());
}
QString SignInState::code() const { return sheet_ ? q(sheet_->code()) : QString(); }
void SignInState::setCode(const QString& code) {
  // Typed text goes in through codeChanged(), not a plain setter, so code() returns whatever the
  // model made of it.
  if (sheet_) sheet_->codeChanged(code.toStdString());
}
QString SignInState::error() const { return sheet_ ? qOptional(sheet_->error()) : QString(); }
QString SignInState::notice() const { return sheet_ ? qOptional(sheet_->notice()) : QString(); }

QString SignInState::focus() const {
  if (!sheet_) return {};
  switch (sheet_->focus()) {
    case SignInModel::Field::email: return QStringLiteral("email");
    case SignInModel::Field::code: return QStringLiteral("code");
    // Leaves the switch for the empty string, the same answer as before the model exists.
    case SignInModel::Field::none: break;
  }
  return {};
}

QString SignInState::resendText() const { return sheet_ ? q(sheet_->resendText()) : QString(); }
QString SignInState::title() const { return sheet_ ? q(sheet_->title()) : QString(); }
QString SignInState::subtitle() const { return sheet_ ? q(sheet_->subtitle()) : QString(); }
QString SignInState::sentEmail() const { return sheet_ ? q(sheet_->sentEmail()) : QString(); }

void SignInState::appeared() {
  if (sheet_) sheet_->appeared();
}
void SignInState::sendCode() {
  if (sheet_) sheet_->sendCode();
}
void SignInState::resendCode() {
  if (sheet_) sheet_->resendCode();
}
void SignInState::useDifferentEmail() {
  if (sheet_) sheet_->useDifferentEmail();
}

}  // namespace sarn::app
